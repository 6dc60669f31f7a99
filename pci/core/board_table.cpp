#include "board_table.h"

#include "interface_class.h"
#include "log_thread.h"
#include "transport.h"

#include <cstring>

namespace talmor {

namespace {

// The table: created by start-up, emptied by shut-down.  While FindBoards probes the
// cards it holds one entry per interface path; afterwards only the accepted cards.
std::vector<TDeviceData>* g_Boards = nullptr;

bool InRange(std::uint32_t id, std::uint32_t first) {
    return id >= first && id <= first + 2;
}
bool InAny(std::uint32_t id, std::initializer_list<std::uint32_t> firsts) {
    for (std::uint32_t f : firsts)
        if (InRange(id, f)) return true;
    return false;
}

void CloseHandleOf(os::Handle& h) {
    if (h == os::kInvalidHandle) return;
    os::platform().CloseHandle(h);
    h = os::kInvalidHandle;
}

// The thread runs at time-critical priority while it waits for and holds a mutex.
class TimeCritical {
  public:
    TimeCritical() : old_(os::GetCurrentThreadPriority()) {
        if (old_ != os::kPriorityTimeCritical)
            raised_ = os::SetCurrentThreadPriority(os::kPriorityTimeCritical);
    }
    ~TimeCritical() {
        if (raised_) os::SetCurrentThreadPriority(old_);
    }
    TimeCritical(const TimeCritical&) = delete;
    TimeCritical& operator=(const TimeCritical&) = delete;

  private:
    int old_;
    bool raised_ = false;
};

} // namespace

bool LookUpDevice(std::uint32_t id, TDeviceKind* kind) {
    if (id == 0x0C40) {
        *kind = {false, 10000000, imNative16, rmAIO, false};
    } else if (InAny(id, {0x8058, 0x80E8, 0xC058, 0xC0E8, 0x825C, 0x82EC, 0xC25C, 0xC2EC})) {
        *kind = {true, 0, imNative32, rmHMAIO, false};
    } else if (InAny(id, {0x805C, 0x80EC, 0xC05C, 0xC0EC})) {
        *kind = {true, 0, imNative32, rmADIO, false};
    } else if (InAny(id, {0x8258, 0x82E8, 0xC258, 0xC2E8})) {
        *kind = {true, 0, imNative16, rmAIO, true};
    } else {
        return false;
    }
    return true;
}

std::size_t BoardCount() {
    return g_Boards ? g_Boards->size() : 0;
}
TDeviceData& Board(std::uint64_t iBoard) {
    return (*g_Boards)[static_cast<std::size_t>(iBoard)];
}

std::uint32_t CheckBoard(std::uint64_t iBoard) {
    const std::uint32_t r = iBoard < BoardCount() ? rc::kSuccess : rc::kInvalidIndex;
    os::SetLastError(r);
    return r;
}

std::uint32_t CheckBoardSequencer(std::uint64_t iBoard, std::uint32_t iSequencer) {
    std::uint32_t r = CheckBoard(iBoard);
    if (r == rc::kSuccess && iSequencer > 1) r = rc::kInvalidIndex;
    os::SetLastError(r);
    return r;
}

void RunOnSequencer(std::uint64_t iBoard, std::uint32_t iSequencer,
                    const std::function<void()>& operation) {
    TimeCritical priority;
    std::lock_guard lock(*Board(iBoard).SequencerAcq.at(iSequencer).hSequencerMutex);
    operation();
}

void RunOnBoard(std::uint64_t iBoard, const std::function<void()>& operation) {
    TimeCritical priority;
    TDeviceData& d = Board(iBoard);
    std::lock_guard board(*d.hThreadingMutex);
    // Released in reverse order of taking: sequencer 1, sequencer 0, board.  Releasing
    // never waits, so the order of release cannot deadlock; the order of taking is the
    // library's one lock order.
    std::lock_guard seq0(*d.SequencerAcq[0].hSequencerMutex);
    std::lock_guard seq1(*d.SequencerAcq[1].hSequencerMutex);
    operation();
}

std::vector<os::WString> ListInterfacePaths(const os::Guid& cls) {
    std::vector<os::WString> paths;
    os::Platform& p = os::platform();
    const os::DevInfo set = p.GetClassDevs(cls, os::kDigcfPresent | os::kDigcfDeviceInterface);
    if (set == os::kInvalidDevInfo) return paths;
    try {
        for (std::uint32_t index = 0;; ++index) {
            os::InterfaceData data;
            if (!p.EnumDeviceInterfaces(set, cls, index, &data)) break;
            std::uint32_t required = 0;
            p.GetDeviceInterfaceDetail(set, data, nullptr, 0, &required);
            if (required <= os::kDetailPathOffset) continue;
            // Twice the size asked for; 8-byte units keep the record aligned.
            const std::size_t bytes = 2 * std::size_t{required};
            std::vector<std::uint64_t> buffer((bytes + 7) / 8, 0);
            const std::uint32_t cbSize = os::kDetailRecordSize;
            std::memcpy(buffer.data(), &cbSize, sizeof cbSize);
            if (!p.GetDeviceInterfaceDetail(set, data, buffer.data(),
                                            static_cast<std::uint32_t>(bytes), nullptr))
                continue;
            const auto* raw = reinterpret_cast<const std::uint8_t*>(buffer.data());
            const std::size_t chars = (bytes - os::kDetailPathOffset) / sizeof(char16_t);
            os::WString path(chars, u'\0');
            std::memcpy(path.data(), raw + os::kDetailPathOffset, chars * sizeof(char16_t));
            path.resize(path.find(u'\0') == os::WString::npos ? chars : path.find(u'\0'));
            paths.push_back(std::move(path));
        }
    } catch (...) {
        p.DestroyDeviceInfoList(set);
        throw;
    }
    p.DestroyDeviceInfoList(set);
    return paths;
}

namespace {

// Probes the card of entry k; true when it is accepted (its mutexes are then created).
bool ProbeBoard(std::size_t k) {
    TDeviceData& d = Board(k);
    os::Platform& p = os::platform();
    d.hDevice = p.CreateFileW(d.SymbolicLink, os::kGenericRead | os::kGenericWrite,
                              os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting,
                              os::kFileFlagOverlapped);
    if (d.hDevice == os::kInvalidHandle) return false;
    std::uint8_t reply[8] = {};
    std::uint32_t returned = 0;
    if (DriverIoControl(d.hDevice, ioctl::kGetDeviceId, nullptr, 0, reply, sizeof reply, &returned,
                        nullptr) != rc::kSuccess ||
        returned < sizeof reply)
        return false;
    std::memcpy(&d.DeviceID, reply, sizeof d.DeviceID); // bytes 4-7 are the driver's
    TDeviceKind kind;
    if (!LookUpDevice(d.DeviceID, &kind)) return false;
    d.ImmediateMode = kind.ImmediateMode;
    d.RegisterMap = kind.RegisterMap;
    d.BaseClock = kind.BaseClock;
    if (kind.ReadsBaseClock) {
        // A card whose clock register cannot be read is not answering: it is skipped
        // rather than kept with the read-failure marker as its clock.
        d.BaseClock = PIO_In32(k, kBaseClockRegister);
        if (os::LastError() != rc::kSuccess) return false;
    }
    if (kind.UnlocksRegisters) {
        for (std::uint32_t reg : kUnlockRegisters)
            if (PIO_Out16(k, reg, kUnlockValue) != rc::kSuccess) return false;
    }
    d.hThreadingMutex = std::make_unique<std::recursive_mutex>();
    for (auto& s : d.SequencerAcq)
        s.hSequencerMutex = std::make_unique<std::recursive_mutex>();
    return true;
}

void CloseBoard(TDeviceData& d) {
    CloseHandleOf(d.hDevice);
    d.hThreadingMutex.reset();
    for (auto& s : d.SequencerAcq)
        s.hSequencerMutex.reset();
}

} // namespace

void FindBoards() {
    const std::vector<os::WString> paths = ListInterfacePaths(kBoardInterfaceClass);
    g_Boards->resize(paths.size());
    std::size_t k = 0;
    try {
        for (const os::WString& path : paths) {
            TDeviceData& d = Board(k);
            d = TDeviceData{};
            d.SymbolicLink = path;
            if (ProbeBoard(k)) {
                ++k;
            } else {
                CloseBoard(d);
            }
        }
    } catch (...) {
        if (k < g_Boards->size()) CloseBoard(Board(k));
        g_Boards->resize(k);
        throw;
    }
    g_Boards->resize(k);
}

void LibraryStart() {
    try {
        StartLog();
    } catch (...) {
    }
    try {
        if (g_Boards == nullptr) g_Boards = new std::vector<TDeviceData>;
        FindBoards();
    } catch (...) {
    }
}

void LibraryStop(bool exiting) {
    if (exiting) {
        // The system has ended every other thread, perhaps inside one of the library's
        // locks, and closes every handle of the process itself: nothing is touched.
        g_Boards = nullptr;
        StopLog(true);
        return;
    }
    if (g_Boards != nullptr) {
        // No sequencer stream can exist yet; when streams exist, each board's stream on
        // sequencer 0 ends here before its handles close.
        for (TDeviceData& d : *g_Boards)
            CloseBoard(d);
        delete g_Boards;
        g_Boards = nullptr;
    }
    StopLog(false);
}

} // namespace talmor
