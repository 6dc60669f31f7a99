#include "board_table.h"

#include "log_thread.h"
#include "norvex/last_error.h"
#include "talmor_wire.h"
#include "transport.h"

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
    norvex::SetLastError(r);
    return r;
}

std::uint32_t CheckBoardSequencer(std::uint64_t iBoard, std::uint32_t iSequencer) {
    std::uint32_t r = CheckBoard(iBoard);
    if (r == rc::kSuccess && iSequencer > 1) r = rc::kInvalidIndex;
    norvex::SetLastError(r);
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
    // Taken board, sequencer 0, sequencer 1 (the library's one lock order); released
    // sequencer 0, sequencer 1, then the board, also when the operation fails.
    std::lock_guard board(*d.hThreadingMutex);
    std::unique_lock seq0(*d.SequencerAcq[0].hSequencerMutex);
    std::unique_lock seq1(*d.SequencerAcq[1].hSequencerMutex);
    try {
        operation();
    } catch (...) {
        seq0.unlock();
        seq1.unlock();
        throw;
    }
    seq0.unlock();
    seq1.unlock();
}

namespace {

// Probes the card of entry k; true when it is accepted (its mutexes are then created).
bool ProbeBoard(std::size_t k) {
    TDeviceData& d = Board(k);
    d.hDevice = os::platform().OpenDevicePath(d.SymbolicLink);
    if (d.hDevice == os::kInvalidHandle) return false;
    std::uint8_t reply[wire::kDeviceIdReplySize] = {};
    std::uint32_t returned = 0;
    if (DriverIoControl(d.hDevice, wire::ioctl::kGetDeviceId, nullptr, 0, reply, sizeof reply,
                        &returned, nullptr) != rc::kSuccess ||
        returned < sizeof reply)
        return false;
    // Bytes 0-3, little-endian; the rest is the driver's.
    d.DeviceID = 0;
    for (int i = 3; i >= 0; --i)
        d.DeviceID = (d.DeviceID << 8) | reply[wire::kDeviceIdAt + static_cast<std::size_t>(i)];
    TDeviceKind kind;
    if (!LookUpDevice(d.DeviceID, &kind)) return false;
    d.ImmediateMode = kind.ImmediateMode;
    d.RegisterMap = kind.RegisterMap;
    d.BaseClock = kind.BaseClock;
    if (kind.ReadsBaseClock) {
        // A card whose clock register cannot be read is not answering: it is skipped
        // rather than kept with the read-failure marker as its clock.
        d.BaseClock = ReadPort(k, kBaseClockRegister, 4);
        if (norvex::LastError() != rc::kSuccess) return false;
    }
    if (kind.UnlocksRegisters) {
        for (std::uint32_t reg : kUnlockRegisters)
            if (WritePort(k, reg, 2, kUnlockValue) != rc::kSuccess) return false;
    }
    d.hThreadingMutex = std::make_unique<TMutex>();
    for (auto& s : d.SequencerAcq)
        s.hSequencerMutex = std::make_unique<TMutex>();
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
    const std::vector<os::WString> paths =
        os::platform().ListInterfacePaths(wire::kBoardInterfaceClass);
    g_Boards->resize(paths.size());
    std::size_t k = 0;
    try {
        for (const os::WString& path : paths) {
            TDeviceData& d = Board(k);
            d = TDeviceData{};
            d.SymbolicLink = path.substr(0, path.find(u'\0'));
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

namespace {
// Constant-initialised: registration from another file's initialiser finds it ready.
constinit TThreadedSubsystem g_subsystem{};
} // namespace

void RegisterThreadedSubsystem(TThreadedSubsystem subsystem) {
    g_subsystem = subsystem;
}

void LibraryStart() {
    if (g_subsystem.start != nullptr) g_subsystem.start();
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
        // locks, and closes every handle of the process itself: a running stream gets
        // its stop writes (the card would stream on), and nothing else is touched.
        if (g_Boards != nullptr && g_subsystem.exit != nullptr) g_subsystem.exit(g_Boards->size());
        StopLog(true);
        return;
    }
    if (g_Boards != nullptr) {
        // Each board's stream ends before its handles close.
        if (g_subsystem.stop != nullptr) g_subsystem.stop(g_Boards->size());
        for (TDeviceData& d : *g_Boards)
            CloseBoard(d);
        delete g_Boards;
        g_Boards = nullptr;
    }
    StopLog(false);
}

} // namespace talmor
