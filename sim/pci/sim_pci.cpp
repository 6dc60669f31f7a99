/*
 * Simulates PCI cards in memory behind the platform interface, answering device paths, handles and
 * I/O control requests from register bytes, hooks and a list of pending requests. A request enters
 * through DeviceIoControl, which checks the caller's buffers, runs the card's tap, then offers it
 * to HandleOverlapped (interrupt waits and DMA) and, if it is not taken there, to Answer (device
 * ID, BAR and port requests). Whatever stays pending is later ended through Finish, which writes
 * the caller's overlapped record. No thread runs in the background: scheduled events and paced
 * transfers move on when a caller enters the platform functions. One recursive mutex guards the
 * shared state and is released while a tap runs or a caller waits.
 */
#include "sim_pci.h"

#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "norvex/lines.h"
#include "norvex/text.h"
#include "overlapped.h"
#include "talmor_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace talmorsim {

namespace os = talmor::os;
namespace err = talmor::os::err;
namespace wire = talmor::wire;

namespace {

// Simulated handles are 1 more than a multiple of 4, system handles multiples of 4.
constexpr Handle kFirstHandle = 0x50430001;
// Stepping by 4 keeps the remainder at 1 (0x50430001, 0x50430005, ...), which is what OwnsHandle
// tests.
constexpr Handle kHandleStep = 4;
// MakePath writes this same text into a card's path and OwnsPath searches for it, so the two must
// change together.
constexpr const char16_t* kPathTag = u"#talmorsim";
// Bytes 4-7 of the device-ID reply; the library ignores them.
constexpr std::uint32_t kReplyTail = 0x494F5043;
// Register 32: the chunk size in bytes that a stream asks for.
constexpr std::uint16_t kChunkSizeRegister = 32;
// 65536 bytes are 16384 samples of 4 bytes.
constexpr std::uint32_t kDefaultChunkSize = 65536;
// The first input byte of a DMA control request: a start restarts the analog stream, a stop aborts
// the card's pending transfers.
constexpr std::uint8_t kDmaStart = 0x11;
constexpr std::uint8_t kDmaStop = 0x10;
// The poll request's answer when no interrupt came (WAIT_TIMEOUT).
constexpr std::uint32_t kNoInterrupt = 258;

// Fills a transfer's buffer with `samples` samples of the card's sequencer 0 (zeros for a
// card without one).  DMA writes bytes: a buffer at any address takes them.
void FillTransfer(AnalogModel* analog, void* out, std::uint32_t samples) {
    if (samples == 0) return;
    if (!analog) {
        std::memset(out, 0, std::size_t{samples} * 4);
    } else if (reinterpret_cast<std::uintptr_t>(out) % alignof(std::uint32_t) == 0) {
        analog->FillStream(static_cast<std::uint32_t*>(out), samples);
    } else {
        // FillStream writes through a uint32_t pointer, which must be aligned, so a misaligned
        // buffer gets its samples by way of an aligned copy.
        std::vector<std::uint32_t> aligned(samples);
        analog->FillStream(aligned.data(), samples);
        std::memcpy(out, aligned.data(), std::size_t{samples} * 4);
    }
}

// The steady clock does not jump when the system time is set, so due times computed from it stay
// valid.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Recursive because locked methods call each other: RunDueEvents calls StallDma, and TransferNs
// calls Peek, with the lock already held. A function-local static exists from the first call on,
// whatever the order in which other statics are built.
std::recursive_mutex& BusMutex() {
    static std::recursive_mutex m;
    return m;
}

// Whether the process is exiting.  On Windows the system has then ended every other
// thread, perhaps inside the bus lock or the heap's, before the library's exit code
// runs; the simulated cards go with the process and answer nothing from then on, with
// no lock taken and nothing allocated or freed.
#ifdef _WIN32
using ShutdownQuery = BOOLEAN(WINAPI*)();
// ntdll's own flag, looked up while the library loads.
const ShutdownQuery g_shutdownInProgress = reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(
    ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
bool ProcessExiting() {
    // If the lookup found no such function, the process counts as still running.
    return g_shutdownInProgress != nullptr && g_shutdownInProgress() != FALSE;
}
#else
bool ProcessExiting() {
    return false;
}
#endif

// Turns each byte into one UTF-16 unit, which is right for ASCII text such as MakePath builds.
WString Widen(const std::string& s) {
    return WString(s.begin(), s.end());
}

// Only the low 16 bits of the device ID show in the path; the serial keeps the paths of equal
// cards apart. Device 0x0C40 with serial 2 gives "dev_0c40" and "#talmorsim2#".
WString MakePath(std::uint32_t deviceId, unsigned serial) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "\\\\?\\pci#ven_1bf4&dev_%04x&subsys_00000000&rev_01#talmorsim%u#"
                  "{e77894a2-697f-11d0-958e-af1fdadb2f1b}",
                  static_cast<unsigned>(deviceId & 0xFFFF), serial);
    return Widen(buf);
}

// Without a NUL, find gives npos and substr takes the whole string. Listing and opening both cut,
// so a path set with text after a NUL still matches what was listed.
WString CutAtNul(const WString& s) {
    return s.substr(0, s.find(u'\0'));
}

// Lays the value out lowest byte first: 0x12345678 becomes 78 56 34 12. The buffer must already
// hold at + 4 bytes.
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t{b[at + i]} << (8 * i);
    return v;
}

// Keeps the low `width` bytes: width 2 masks with 0xFFFF. Width 4 is handled apart because
// shifting a 32-bit value by 32 is undefined.
std::uint32_t Cut(std::uint32_t v, unsigned width) {
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Card

Card::Card(std::uint32_t deviceId, unsigned serial)
    : deviceId_(deviceId), path_(MakePath(deviceId, serial)),
      registers_(0x10000 + 4, 0), bars_{0xF7E00000u, 0x0000E001u, 0xF7D00000u, 0, 0, 0} {
    // The registers start at zero, in 0x10000 + 4 bytes: a 4-byte access at the highest offset,
    // 0xFFFF, ends at byte 0x10002 and stays inside. TransferNs divides by this clock register.
    Poke(12, 4, kDefaultBaseClock);
    Poke(kChunkSizeRegister, 4, kDefaultChunkSize);
    // For an ID without analog parts analog_ stays null, and the DMA code then fills transfers
    // with zeros.
    if (const auto kind = AnalogModel::KindOf(deviceId)) {
        analog_ = std::make_unique<AnalogModel>(*kind);
        analog_->Attach(*this);
    }
}

WString Card::Path() const {
    std::lock_guard lock(BusMutex());
    return path_;
}
void Card::SetPath(const WString& path) {
    std::lock_guard lock(BusMutex());
    path_ = path;
}

// Reads the stored bytes, lowest first, without running a read hook; ReadRegister is the path that
// runs hooks. A hook can therefore peek at its own register without calling itself.
std::uint32_t Card::Peek(std::uint16_t offset, unsigned width) const {
    std::lock_guard lock(BusMutex());
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= std::uint32_t{registers_[offset + i]} << (8 * i);
    return v;
}
// Stores the bytes without running a write hook, so a hook can use it to keep the value it was
// given.
void Card::Poke(std::uint16_t offset, unsigned width, std::uint32_t value) {
    std::lock_guard lock(BusMutex());
    for (unsigned i = 0; i < width; ++i)
        registers_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Hooks are found by the exact starting offset of an access, whatever its width: one at 48 does
// not see a read that starts at 50. A second hook for an offset replaces the first.
void Card::OnRead(std::uint16_t offset, ReadHook hook) {
    std::lock_guard lock(BusMutex());
    readHooks_[offset] = std::move(hook);
}
// A write hook takes the place of the store: the register bytes change only if the hook pokes
// them.
void Card::OnWrite(std::uint16_t offset, WriteHook hook) {
    std::lock_guard lock(BusMutex());
    writeHooks_[offset] = std::move(hook);
}
void Card::SetBarBase(unsigned bar, std::uint32_t base) {
    std::lock_guard lock(BusMutex());
    bars_[bar] = base;
}
// Arms one failure. With onCode 0 the next request of any kind takes it; otherwise requests with
// other codes pass and leave it armed. It shares its state with FailRequests, so the later call
// wins.
void Card::FailNext(std::uint32_t error, std::uint32_t onCode) {
    std::lock_guard lock(BusMutex());
    failNext_ = std::make_pair(error, onCode);
    failsLeft_ = 1;
}
void Card::FailRequests(unsigned count, std::uint32_t error) {
    std::lock_guard lock(BusMutex());
    // A count of 0 leaves an armed failure as it is. Storing 0 in failsLeft_ would make the later
    // decrement wrap round and keep failing requests.
    if (count == 0) return;
    failNext_ = std::make_pair(error, 0u);
    failsLeft_ = count;
}
// Work is done only on the change from stalled to running; stalling, or resuming a card that was
// not stalled, just stores the flag.
void Card::StallDma(bool stalled) {
    std::lock_guard lock(BusMutex());
    const bool resumed = dmaStalled_ && !stalled;
    dmaStalled_ = stalled;
    if (!resumed) return;
    // The time spent stalled does not count: a pending transfer gets its full duration again,
    // measured from the resume.
    if (dmaMode_ == DmaMode::kPaced)
        for (Pending& p : pending_)
            if (p.kind == Pending::Kind::kDma) p.dueNs = NowNs() + TransferNs(p.size);
    if (dmaMode_ != DmaMode::kInstant) return;
    // Transfers that would have ended at once end now, oldest first.
    std::vector<Pending> ending;
    // Transfers are moved off the list first and finished afterwards, so the loop is not
    // disturbed. Hung ones stay pending.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->kind == Pending::Kind::kDma && !it->hung) {
            ending.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Pending& p : ending)
        Finish(p, p.error);
}
// Fails one single-port read that starts at exactly this offset; string reads do not look at it.
void Card::FailNextRead(std::uint16_t offset, std::uint32_t error) {
    std::lock_guard lock(BusMutex());
    failRead_ = std::make_pair(offset, error);
}
void Card::OnRequest(RequestTap tap) {
    std::lock_guard lock(BusMutex());
    tap_ = std::move(tap);
}
// Cuts the reply of the next request that Answer completes successfully. Failed requests, and
// those HandleOverlapped takes, leave it armed; a reply that is already short enough still uses it
// up.
void Card::ShortNext(std::uint32_t bytes) {
    std::lock_guard lock(BusMutex());
    shortNext_ = bytes;
}
// Unlike the one-shot failures this lasts until it is set back to 0.
void Card::FailOpen(std::uint32_t error) {
    std::lock_guard lock(BusMutex());
    failOpen_ = error;
}
// Leaves the card out of the interface listing; opening it by a known path still works.
void Card::FailDetail(bool fail) {
    std::lock_guard lock(BusMutex());
    failDetail_ = fail;
}
std::vector<Request> Card::Transcript() const {
    std::lock_guard lock(BusMutex());
    return transcript_;
}
void Card::ClearTranscript() {
    std::lock_guard lock(BusMutex());
    transcript_.clear();
}
void Card::RecordTranscript(bool on) {
    std::lock_guard lock(BusMutex());
    recording_ = on;
}
unsigned Card::OpenHandles() const {
    std::lock_guard lock(BusMutex());
    return openHandles_;
}
// Transfers already pending keep their due time. One queued in an unpaced mode has due time 0, so
// after a switch to paced it ends at the next EndDue.
void Card::SetDmaMode(DmaMode mode) {
    std::lock_guard lock(BusMutex());
    dmaMode_ = mode;
}
// Hung transfers are counted too.
unsigned Card::PendingDma() const {
    std::lock_guard lock(BusMutex());
    return static_cast<unsigned>(std::count_if(
        pending_.begin(), pending_.end(), [](auto& p) { return p.kind == Pending::Kind::kDma; }));
}
// Counts transfers that ended without error, including empty ones.
std::uint64_t Card::CompletedDma() const {
    std::lock_guard lock(BusMutex());
    return completedDma_;
}
std::vector<std::uint8_t> Card::DmaCommands() const {
    std::lock_guard lock(BusMutex());
    return dmaCommands_;
}
bool Card::IrqWaitPending() const {
    std::lock_guard lock(BusMutex());
    return std::any_of(pending_.begin(), pending_.end(),
                       [](auto& p) { return p.kind == Pending::Kind::kIrq; });
}
// The error goes with the next DMA transfer instead of the request: a transfer that stays pending
// is accepted first and reports the error when it ends.
void Card::FailNextDma(std::uint32_t error) {
    std::lock_guard lock(BusMutex());
    failNextDma_ = error;
}
// With filling off, a transfer still reports its byte count, but the buffer is untouched and the
// analog stream does not advance.
void Card::SetDmaFill(bool on) {
    std::lock_guard lock(BusMutex());
    dmaFill_ = on;
}
// CompleteDma, EndDue and a resume pass over a hung transfer; it ends by a stop command, the
// closing of its handle, removal of the card or a bus reset.
void Card::HangNextDma() {
    std::lock_guard lock(BusMutex());
    hangNextDma_ = true;
}

// Ends up to n transfers, oldest first, even while the card is stalled, and returns how many it
// ended. With a hung transfer, A and B pending, n = 1 ends A and returns 1.
unsigned Card::CompleteDma(unsigned n) {
    std::lock_guard lock(BusMutex());
    unsigned done = 0;
    for (auto it = pending_.begin(); it != pending_.end() && done < n;) {
        if (it->kind != Pending::Kind::kDma || it->hung) {
            ++it;
            continue;
        }
        // Copied before the erase, which destroys the element.
        const Pending p = *it;
        it = pending_.erase(it);
        Finish(p, p.error);
        ++done;
    }
    return done;
}

// One interrupt ends one wait, the oldest. With no wait pending it is counted instead, so two
// early interrupts satisfy two later waits or polls.
void Card::RaiseIrq() {
    std::lock_guard lock(BusMutex());
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->kind != Pending::Kind::kIrq) continue;
        const Pending p = *it;
        pending_.erase(it);
        // The driver ends an interrupt wait with a status the system reports as 18.
        Finish(p, 18);
        return;
    }
    ++irqLatched_;
}

// The handles stay known to the bus, so later requests on them fail as not connected and not as an
// invalid handle.
void Card::Remove() {
    std::lock_guard lock(BusMutex());
    removed_ = true;
    EndPending(Pending::Kind::kIrq, os::kInvalidHandle, err::kDeviceNotConnected);
    EndPending(Pending::Kind::kDma, os::kInvalidHandle, err::kDeviceNotConnected);
}

// Ends one request that the caller has already taken off pending_. DMA samples are made here, at
// the end of the transfer, so they follow the registers as they stand now and not as they stood
// when the transfer was requested.
void Card::Finish(const Pending& p, std::uint32_t error) {
    std::uint32_t bytes = 0;
    if (error == 0 && p.kind == Pending::Kind::kDma && p.size != 0 && !dmaFill_) {
        bytes = p.size;
    } else if (error == 0 && p.kind == Pending::Kind::kDma && p.size != 0) {
        // The buffer was checked when the request came in, but the caller may have freed it while
        // the transfer was pending.
        if (!norvex::CallerWritable(p.out, p.size)) {
            error = err::kNoAccess;
        } else {
            FillTransfer(analog_.get(), p.out, p.size / 4);
            bytes = p.size;
        }
    }
    // Tested after the fill, since an unwritable buffer has turned the success into an error by
    // then.
    if (error == 0 && p.kind == Pending::Kind::kDma) ++completedDma_;
    if (p.overlapped == nullptr) return; // no record to end
    auto* f = os::Fields(p.overlapped);
    f->InternalHigh = bytes;
    // Read before the status is stored: once the status is no longer pending, the caller may reuse
    // or free the record. The low bit is a flag Windows lets callers set in hEvent, not part of
    // the handle.
    const os::Handle event = f->hEvent & ~os::Handle{1};
    // Stored after the samples and the byte count, with release order, so a waiter whose acquire
    // load sees the request ended also sees both.
    os::Status(p.overlapped).store(os::ErrorToStatus(error), std::memory_order_release);
    if (event != 0) os::SignalEvent(event);
}

// Ends the pending requests of one kind, hung ones included; os::kInvalidHandle stands for the
// requests of all handles. Callers pass an error, so a DMA buffer is not filled.
void Card::EndPending(Pending::Kind kind, Handle handle, std::uint32_t error) {
    std::vector<Pending> ending;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->kind == kind && (handle == os::kInvalidHandle || it->handle == handle)) {
            ending.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Pending& p : ending)
        Finish(p, error);
}

// Finishes the paced transfers whose time has come and returns the due time of the one to wait
// for, or 0 if there is none or the card is stalled. The oldest holds back the others: at time
// 600, with A due at 900 and B, asked for later, at 500, nothing ends and 900 is returned.
std::uint64_t Card::EndDue() {
    if (dmaMode_ != DmaMode::kPaced || dmaStalled_) return 0;
    const std::uint64_t now = NowNs();
    std::uint64_t next = 0;
    // Transfers end in the order they were asked for.
    while (!pending_.empty()) {
        // A hung transfer is passed over, so it does not block those behind it.
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [](auto& p) { return p.kind == Pending::Kind::kDma && !p.hung; });
        if (it == pending_.end()) break;
        if (it->dueNs > now) {
            next = it->dueNs;
            break;
        }
        const Pending p = *it;
        pending_.erase(it);
        Finish(p, p.error);
    }
    return next;
}

// The time to convert the samples: their number times the divisor (register 16) over the base
// clock (register 12). For example, 65536 bytes are 16384 samples; with divisor 1000 and a 50 MHz
// clock they take about 328 ms.
std::uint64_t Card::TransferNs(std::uint32_t bytes) {
    const std::uint32_t divisor = Peek(16, 4);
    const std::uint32_t clock = Peek(12, 4);
    // With no rate the transfer should practically not come due. Half the range is used because
    // callers add NowNs() to it, and the full maximum would wrap round to a time already past.
    if (divisor == 0 || clock == 0) return ~std::uint64_t{0} / 2;
    const double seconds = (bytes / 4) * static_cast<double>(divisor) / clock;
    return static_cast<std::uint64_t>(seconds * 1e9);
}

// The requests that may stay pending, and those that end them.  True when handled (the
// result is then in r).
bool Card::HandleOverlapped(Handle h, std::uint32_t code, const std::vector<std::uint8_t>& in,
                            void* out, std::uint32_t outSize, std::uint32_t* returned,
                            os::Overlapped* overlapped, Request& r) {
    // Returns true because the request was handled; whether it succeeded is in r.ok.
    auto fail = [&](std::uint32_t error) {
        r.ok = false;
        r.error = error;
        return true;
    };
    // A request the driver ends at once also ends its overlapped record, as the system
    // does.
    auto doneAtOnce = [&](std::uint32_t bytes) {
        *returned = bytes;
        if (overlapped) {
            os::Fields(overlapped)->InternalHigh = bytes;
            os::Status(overlapped).store(os::kStatusSuccess, std::memory_order_release);
            const os::Handle event = os::Fields(overlapped)->hEvent & ~os::Handle{1};
            if (event != 0) os::SignalEvent(event);
        }
        return true;
    };
    // Goes through fail with kIoPending, so DeviceIoControl returns false with that error, as
    // Windows reports an overlapped request that has started but not ended.
    auto leavePending = [&](Pending p) {
        auto* f = os::Fields(overlapped);
        f->InternalHigh = 0;
        os::Status(overlapped).store(os::kStatusPending, std::memory_order_release);
        // The system clears the record's event when a request is issued.
        if ((f->hEvent & ~os::Handle{1}) != 0) os::ClearEvent(f->hEvent & ~os::Handle{1});
        pending_.push_back(p);
        return fail(err::kIoPending);
    };
    switch (code) {
    case wire::ioctl::kWaitForIrq:
        if (!in.empty()) return fail(err::kInvalidParameter);
        // An interrupt that came before the wait is used up here, and the wait ends at once, with
        // or without a record.
        if (irqLatched_ != 0) {
            --irqLatched_;
            return doneAtOnce(0);
        }
        if (overlapped == nullptr) return fail(err::kInvalidParameter);
        return leavePending({Pending::Kind::kIrq, h, overlapped, nullptr, 0, 0, false, 0});
    case wire::ioctl::kPollForIrq:
        // A poll does not stay pending: it takes a latched interrupt or reports that there is
        // none.
        if (irqLatched_ == 0) return fail(kNoInterrupt);
        --irqLatched_;
        return doneAtOnce(0);
    case wire::ioctl::kAbortIrqWait:
        // Ends the interrupt waits of all the card's handles, not only those of the handle that
        // asks.
        EndPending(Pending::Kind::kIrq, os::kInvalidHandle, err::kOperationAborted);
        return doneAtOnce(0);
    case wire::ioctl::kDmaControl:
        if (!in.empty()) {
            dmaCommands_.push_back(in[0]);
            // Makes the next fill begin a new scan with its count at 0.
            if (in[0] == kDmaStart && analog_) analog_->RestartStream();
            if (in[0] == kDmaStop)
                EndPending(Pending::Kind::kDma, os::kInvalidHandle, err::kOperationAborted);
        }
        return doneAtOnce(0);
    case wire::ioctl::kDmaIn: {
        // The input may be absent or a block of exactly this size; its contents do not affect the
        // transfer.
        if (!in.empty() && in.size() != wire::kDmaChannelSize) return fail(err::kInvalidParameter);
        Pending p{Pending::Kind::kDma, h, overlapped, out, outSize, 0, false, 0};
        // An armed error or hang is moved into this transfer, so the next one is not affected.
        if (failNextDma_) {
            p.error = *failNextDma_;
            failNextDma_.reset();
        }
        if (hangNextDma_) {
            p.hung = true;
            hangNextDma_ = false;
        }
        if (overlapped == nullptr && (dmaMode_ != DmaMode::kInstant || p.hung)) {
            // The handle is open for overlapped I/O: a transfer asked for without a record
            // still runs in the driver, but the call has nothing to wait on and returns
            // before it ends (the system's wait on the handle ends with any request of the
            // handle).  The buffer is filled whenever the transfer ends, and nothing tells
            // the caller.
            if (dmaMode_ == DmaMode::kPaced) p.dueNs = NowNs() + TransferNs(outSize);
            pending_.push_back(p);
            return fail(err::kIoPending);
        }
        // In instant mode the transfer ends within the call, so an armed error or an unwritable
        // buffer fails the request itself and nothing is counted as completed.
        if (dmaMode_ == DmaMode::kInstant && !p.hung && !dmaStalled_) {
            if (p.error != 0) return fail(p.error);
            if (outSize != 0 && dmaFill_ && !norvex::CallerWritable(out, outSize))
                return fail(err::kNoAccess);
            if (outSize != 0 && dmaFill_) FillTransfer(analog_.get(), out, outSize / 4);
            ++completedDma_;
            // Rounded down to whole samples: 10 bytes asked for report 8.
            return doneAtOnce(outSize / 4 * 4);
        }
        if (dmaMode_ == DmaMode::kPaced) p.dueNs = NowNs() + TransferNs(outSize);
        return leavePending(p);
    }
    default:
        // Not handled here: DeviceIoControl passes the request on to Answer.
        return false;
    }
}

// A hook may return a full 32-bit value; it is cut to the width asked for, so a 2-byte read gives
// at most 0xFFFF.
std::uint32_t Card::ReadRegister(std::uint16_t offset, unsigned width) {
    auto hook = readHooks_.find(offset);
    if (hook != readHooks_.end()) return Cut(hook->second(*this, offset, width), width);
    return Peek(offset, width);
}

void Card::WriteRegister(std::uint16_t offset, unsigned width, std::uint32_t value) {
    auto hook = writeHooks_.find(offset);
    if (hook != writeHooks_.end())
        hook->second(*this, offset, width, value);
    else
        Poke(offset, width, value);
}

// Returns 0 with the reply in `out`, or an error code. It sees only the copied input and a reply
// vector; DeviceIoControl does the copying to the caller's memory.
std::uint32_t Card::Answer(std::uint32_t code, const std::vector<std::uint8_t>& in,
                           std::uint32_t outSize, std::vector<std::uint8_t>& out) {
    // A port request block.
    auto portBlock = [&](std::uint16_t* offset, unsigned* width) {
        // Checks the size before any field is read, then the constant byte. Rejecting widths other
        // than 1, 2 and 4 also keeps the string read's remainder from dividing by 0.
        if (in.size() != wire::kPortRequestSize || in[wire::kPortConstantAt] != wire::kPortConstant)
            return false;
        *width = in[wire::kPortWidthAt];
        if (*width != 1 && *width != 2 && *width != 4) return false;
        *offset = static_cast<std::uint16_t>(in[wire::kPortOffsetAt] |
                                             (in[wire::kPortOffsetAt + 1] << 8));
        return true;
    };
    std::uint16_t offset = 0;
    unsigned width = 0;
    switch (code) {
    case wire::ioctl::kGetDeviceId:
        if (!in.empty() || outSize < wire::kDeviceIdReplySize) return err::kInvalidParameter;
        out.assign(wire::kDeviceIdReplySize, 0);
        Put32(out, wire::kDeviceIdAt, deviceId_);
        Put32(out, 4, kReplyTail);
        return 0;
    case wire::ioctl::kQueryBarBase: {
        if (in.size() != wire::kBarQuerySize || outSize < wire::kBarQuerySize)
            return err::kInvalidParameter;
        const std::uint32_t bar = Get32(in, 0);
        // Checked before the value is used as an index into bars_.
        if (bar >= wire::kBarCount) return err::kInvalidParameter;
        out.assign(wire::kBarQuerySize, 0);
        Put32(out, 0, bars_[bar]);
        return 0;
    }
    case wire::ioctl::kReadPort:
        if (!portBlock(&offset, &width) || outSize < wire::kPortRequestSize)
            return err::kInvalidParameter;
        // The failure comes before ReadRegister, so a read hook does not run and a FIFO keeps its
        // oldest sample for the next read.
        if (failRead_ && failRead_->first == offset) {
            const std::uint32_t error = failRead_->second;
            failRead_.reset();
            return error;
        }
        // The reply is the request block with its data field replaced.
        out = in;
        Put32(out, wire::kPortDataAt, ReadRegister(offset, width));
        return 0;
    case wire::ioctl::kReadPortString:
        if (!portBlock(&offset, &width) || outSize % width != 0) return err::kInvalidParameter;
        out.assign(outSize, 0);
        // Each step reads the same offset again, so a FIFO register gives its successive samples:
        // 16 bytes at width 4 are four reads.
        for (std::uint32_t at = 0; at < outSize; at += width) {
            const std::uint32_t v = ReadRegister(offset, width);
            for (unsigned i = 0; i < width; ++i)
                out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return 0;
    case wire::ioctl::kWritePort:
        if (!portBlock(&offset, &width) || outSize < wire::kPortRequestSize)
            return err::kInvalidParameter;
        // The data field has 4 bytes whatever the width, so the bytes beyond the width are
        // dropped: 0x12345678 at width 2 writes 0x5678.
        WriteRegister(offset, width, Cut(Get32(in, wire::kPortDataAt), width));
        out = in;
        return 0;
    default:
        return err::kInvalidFunction;
    }
}

// ---------------------------------------------------------------------------------------
// The platform side of the simulated cards

class SimPlatform final : public os::Platform {
  public:
    explicit SimPlatform(Bus& bus) : bus_(bus) {}

    std::vector<WString> ListInterfacePaths(const os::Guid& cls) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        std::vector<WString> paths;
        // Another interface class gets an empty list, not an error.
        if (cls != wire::kBoardInterfaceClass) return paths;
        for (const auto& card : bus_.cards_)
            if (!card->failDetail_) paths.push_back(CutAtNul(card->path_));
        return paths;
    }

    Handle OpenDevicePath(const WString& path) override {
        std::lock_guard lock(BusMutex());
        for (auto& card : bus_.cards_) {
            // The comparison is exact, including upper and lower case, against the path as it is
            // listed.
            if (CutAtNul(card->path_) != path) continue;
            if (card->failOpen_ != 0) {
                norvex::SetLastError(card->failOpen_);
                return os::kInvalidHandle;
            }
            ++card->openHandles_;
            const Handle h = bus_.nextHandle_;
            // Numbers only go up, even across a bus reset, so a stale handle does not come to mean
            // a newer one.
            bus_.nextHandle_ += kHandleStep;
            bus_.handles_[h] = card;
            return h;
        }
        norvex::SetLastError(err::kFileNotFound);
        return os::kInvalidHandle;
    }

    bool CloseHandle(Handle h) override {
        if (ProcessExiting()) return Fail(err::kDeviceNotConnected);
        std::lock_guard lock(BusMutex());
        auto it = bus_.handles_.find(h);
        if (it == bus_.handles_.end()) return Fail(err::kInvalidHandle);
        // Closing the handle ends its pending requests.
        it->second->EndPending(Card::Pending::Kind::kIrq, h, err::kOperationAborted);
        it->second->EndPending(Card::Pending::Kind::kDma, h, err::kOperationAborted);
        --it->second->openHandles_;
        bus_.handles_.erase(it);
        return true;
    }

    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned,
                         os::Overlapped* overlapped) override {
        if (ProcessExiting()) return Fail(err::kDeviceNotConnected);
        // A unique_lock, since the lock has to be dropped while a tap runs.
        std::unique_lock lock(BusMutex());
        bus_.RunDueEvents();
        auto it = bus_.handles_.find(h);
        if (it == bus_.handles_.end()) return Fail(err::kInvalidHandle);
        Card& card = *it->second;
        Request r;
        r.code = code;
        r.outSize = outSize;
        r.overlapped = overlapped != nullptr;
        // The input is checked whole before it is copied, as the system probes it: a
        // length the buffer does not have fails at once, with nothing allocated for it.
        std::uint32_t error = 0;
        if (inSize != 0 && (in == nullptr || !norvex::CallerReadable(in, inSize))) {
            error = err::kNoAccess;
        } else {
            r.in.resize(inSize);
            // Other threads of the caller can change the mapping after the check, so the copy
            // itself can still fail.
            if (inSize != 0 && !norvex::SafeRead(r.in.data(), in, inSize)) error = err::kNoAccess;
        }
        // So is the output buffer, for the length the caller gives it.
        if (error == 0 && outSize != 0 && !norvex::CallerWritable(out, outSize))
            error = err::kNoAccess;
        if (error == 0 && card.removed_) error = err::kDeviceNotConnected;
        if (error == 0 && card.tap_) {
            // Taken out while it runs: requests it makes itself are not tapped.
            // It runs without the bus lock, as an application thread would: a tap may call
            // the library, whose locks are always taken before the bus lock.
            Card::RequestTap tap = std::move(card.tap_);
            // Cleared by hand, as a move need not leave the source empty.
            card.tap_ = nullptr;
            lock.unlock();
            const bool keep = tap(card, code, r.in);
            lock.lock();
            // The tap goes back only if it returned true and no other tap was installed while it
            // ran.
            if (keep && !card.tap_) card.tap_ = std::move(tap);
            // Looked up again because the handle may have been closed while the lock was free.
            if (bus_.handles_.find(h) == bus_.handles_.end()) return Fail(err::kInvalidHandle);
        }
        std::uint32_t n = 0;
        // A request that an armed failure applies to skips HandleOverlapped, so no transfer starts
        // and no latched interrupt is used up for it.
        if (error == 0 &&
            !(card.failNext_ && (card.failNext_->second == 0 || card.failNext_->second == code)) &&
            card.HandleOverlapped(h, code, r.in, out, outSize, &n, overlapped, r)) {
            if (card.recording_) card.transcript_.push_back(r);
            // A request left pending counts as not ok here, so it reports 0 bytes for now; its
            // real count comes later through GetOverlappedResult.
            if (returned) *returned = r.ok ? n : 0;
            if (!r.ok) return Fail(r.error);
            norvex::SetLastError(0);
            return true;
        }
        if (error == 0 && card.failNext_ &&
            (card.failNext_->second == 0 || card.failNext_->second == code)) {
            error = card.failNext_->first;
            // FailRequests(3) fails three requests; the third clears the failure.
            if (--card.failsLeft_ == 0) card.failNext_.reset();
            r.ok = false;
            r.error = error;
            if (card.recording_) card.transcript_.push_back(r);
            if (returned) *returned = 0;
            norvex::SetLastError(error);
            return false;
        }
        std::vector<std::uint8_t> reply;
        // The system checks a buffered request's whole output buffer before the driver sees
        // the request.
        if (error == 0 && outSize != 0 && (out == nullptr || !norvex::CallerWritable(out, outSize)))
            error = err::kNoAccess;
        if (error == 0) error = card.Answer(code, r.in, outSize, reply);
        if (error == 0 && card.shortNext_) {
            if (reply.size() > *card.shortNext_) reply.resize(*card.shortNext_);
            card.shortNext_.reset();
        }
        if (error == 0 && reply.size() > outSize) reply.resize(outSize);
        if (error == 0 && !reply.empty() &&
            (out == nullptr || !norvex::SafeWrite(out, reply.data(), reply.size())))
            error = err::kNoAccess;
        r.ok = error == 0;
        r.error = error;
        if (r.ok) r.out = reply;
        if (card.recording_) card.transcript_.push_back(r);
        n = static_cast<std::uint32_t>(r.ok ? reply.size() : 0);
        if (returned) *returned = n;
        if (overlapped && r.ok) {
            // Ended at once: the record says so, as the system leaves it.
            os::Fields(overlapped)->InternalHigh = n;
            os::Status(overlapped).store(os::kStatusSuccess, std::memory_order_release);
        }
        if (!r.ok) return Fail(error);
        norvex::SetLastError(0);
        return true;
    }

    // As the system's: waits (when asked) for the record's request to end, then reports
    // its status and byte count.  Paced transfers end here when they are due.
    bool GetOverlappedResult(Handle h, os::Overlapped* overlapped, std::uint32_t* returned,
                             bool wait) override {
        if (overlapped == nullptr) return Fail(err::kInvalidParameter);
        if (ProcessExiting()) return Fail(err::kDeviceNotConnected);
        // Shared ownership keeps the card alive through the wait, during which the lock is not
        // held.
        std::shared_ptr<Card> card;
        {
            std::lock_guard lock(BusMutex());
            auto it = bus_.handles_.find(h);
            if (it == bus_.handles_.end()) return Fail(err::kInvalidHandle);
            card = it->second;
        }
        const os::Handle event = os::Fields(overlapped)->hEvent & ~os::Handle{1};
        // Each pass ends what is due under the lock, looks at the status, then waits with the lock
        // released so that other threads can end the request.
        for (;;) {
            std::uint64_t due = 0;
            {
                std::lock_guard lock(BusMutex());
                bus_.RunDueEvents();
                due = card->EndDue();
                // A scheduled event may end the wait (a stall resumed).
                if (const std::uint64_t next = bus_.NextEventNs();
                    next != 0 && (due == 0 || next < due))
                    due = next;
            }
            // The acquire load pairs with the release store in Finish: once the status has
            // changed, the byte count and samples are visible.
            if (os::Status(overlapped).load(std::memory_order_acquire) != os::kStatusPending) break;
            if (!wait) {
                if (returned) *returned = 0;
                return Fail(kIoIncomplete);
            }
            // Until the next paced transfer is due, or the record's event comes.
            std::uint32_t ms = os::kInfinite;
            if (due != 0) {
                const std::uint64_t now = NowNs();
                // Rounded up, so the wait does not wake just short of the due time and spin: 2.5
                // ms left waits 3 ms. The limit of one second makes the loop look again at due
                // times far off.
                ms = due > now ? static_cast<std::uint32_t>(
                                     std::min<std::uint64_t>((due - now) / 1000000 + 1, 1000))
                               : 0;
            }
            // Without an event only the status can tell that the request has ended, so it is
            // polled, every millisecond when nothing has a due time.
            if (event != 0)
                os::WaitForEvent(event, ms);
            else
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(ms == os::kInfinite ? 1 : ms));
        }
        if (event != 0 && wait) {
            // Leave a manual-reset event as the system does (signalled); take an
            // auto-reset event's signal, which the wait above may not have taken.
            os::WaitForEvent(event, 0);
        }
        const auto status =
            static_cast<std::uint32_t>(os::Status(overlapped).load(std::memory_order_acquire));
        // The byte count is given even when the request ended with an error.
        if (returned) *returned = static_cast<std::uint32_t>(os::Fields(overlapped)->InternalHigh);
        if (status != os::kStatusSuccess) return Fail(os::StatusToError(status));
        return true;
    }

  private:
    static constexpr std::uint32_t kIoIncomplete = 996;
    static bool Fail(std::uint32_t error) {
        norvex::SetLastError(error);
        return false;
    }
    Bus& bus_;
};

// ---------------------------------------------------------------------------------------
// Bus

Bus::Bus() : nextHandle_(kFirstHandle), platform_(new SimPlatform(*this)) {}

Bus& Bus::Instance() {
    // Made on first use (at the latest while the library loads), so freed only after the
    // library's shut-down has run; left to the system when the process exits.
    static Bus* const bus = new Bus;
    static const struct Freer {
        ~Freer() {
            if (!ProcessExiting()) delete bus;
        }
    } freer;
    return *bus;
}

// A card's place in cards_ is the number that event and input lists use for it. Serials go on
// counting after a reset, so a new card does not get an old card's path.
std::shared_ptr<Card> Bus::Plug(std::uint32_t deviceId) {
    std::lock_guard lock(BusMutex());
    auto card = std::make_shared<Card>(deviceId, nextSerial_++);
    cards_.push_back(card);
    return card;
}

void Bus::Reset() {
    std::lock_guard lock(BusMutex());
    // Nothing stays pending on a record that nobody will end.
    for (auto& card : cards_) {
        card->EndPending(Card::Pending::Kind::kIrq, os::kInvalidHandle, err::kOperationAborted);
        card->EndPending(Card::Pending::Kind::kDma, os::kInvalidHandle, err::kOperationAborted);
    }
    cards_.clear();
    handles_.clear();
    // The events hold indexes into cards_, so they must go when the cards do.
    events_.clear();
    nextEvent_ = 0;
}

std::vector<std::shared_ptr<Card>> Bus::Cards() const {
    std::lock_guard lock(BusMutex());
    return cards_;
}

// Replaces the whole schedule and returns the number of events kept. Times count from this call,
// so an event at 1.5 s is due 1,500,000,000 ns after it, and the cards it names must already be
// plugged.
unsigned Bus::ScheduleEvents(const std::string& list, std::string* diagnostics) {
    const std::vector<norvex::SimEvent> parsed =
        norvex::ParseEventList(list, kEventActions, kEventsVariable, "BOARD", diagnostics);
    std::lock_guard lock(BusMutex());
    const std::uint64_t start = NowNs();
    events_.clear();
    nextEvent_ = 0;
    for (const norvex::SimEvent& e : parsed) {
        // Dropping such events here lets RunDueEvents index cards_ without a check.
        if (e.target >= cards_.size()) {
            if (diagnostics)
                *diagnostics += std::string(kEventsVariable) + ": ignoring \"" + e.text + "\" (" +
                                e.where + ": no simulated card " + std::to_string(e.target) + ")\n";
            continue;
        }
        // RunDueEvents and NextEventNs look only at the first event not yet run, so they rely on
        // this list being in time order.
        events_.push_back({start + static_cast<std::uint64_t>(e.seconds * 1e9),
                           static_cast<unsigned>(e.action), e.target, e.argument});
    }
    return static_cast<unsigned>(events_.size());
}

std::size_t Bus::PendingEvents() const {
    // Events that have run stay in the list; nextEvent_ marks where the rest begin.
    std::lock_guard lock(BusMutex());
    return events_.size() - nextEvent_;
}

// 0 means that no event is left, and GetOverlappedResult reads it so.
std::uint64_t Bus::NextEventNs() const {
    return nextEvent_ < events_.size() ? events_[nextEvent_].dueNs : 0;
}

// Runs events that have come due, in order; several missed since the last call run together.
// Callers hold the bus lock.
void Bus::RunDueEvents() {
    if (nextEvent_ >= events_.size()) return;
    const std::uint64_t now = NowNs();
    while (nextEvent_ < events_.size() && events_[nextEvent_].dueNs <= now) {
        // Copied and counted as done before it acts, so it cannot run twice.
        const Event e = events_[nextEvent_++];
        Card& card = *cards_[e.board];
        switch (e.action) {
        case kFail:
            // The error a device request the card did not answer gives.
            card.FailRequests(static_cast<unsigned>(e.argument), err::kGenFailure);
            break;
        case kDmaStall:
            card.StallDma(true);
            break;
        case kResume:
            card.StallDma(false);
            break;
        default:
            break;
        }
    }
}

talmor::os::Platform& Bus::Platform() {
    return *platform_;
}

bool Bus::OwnsPath(const WString& path) {
    return path.find(kPathTag) != WString::npos;
}

// Tests only the remainder by 4, so a closed simulated handle is still recognised: 0x50430005
// leaves 1, while a system handle leaves 0.
bool Bus::OwnsHandle(Handle h) {
    return h % kHandleStep == kFirstHandle % kHandleStep;
}

std::optional<std::uint16_t> ParseEntry(const std::string& entry) {
    const auto id = norvex::ParseHex(norvex::Trim(entry), 4, true);
    if (!id) return std::nullopt;
    return static_cast<std::uint16_t>(*id);
}

// A bad entry is reported and skipped, and the rest are still plugged. The order of the valid
// entries sets the cards' numbers.
unsigned Bus::PlugList(const std::string& list, std::string* diagnostics) {
    unsigned plugged = 0;
    for (const std::string& entry : norvex::SplitList(list)) {
        if (auto id = ParseEntry(entry)) {
            Plug(*id);
            ++plugged;
        } else if (diagnostics) {
            *diagnostics += "TALMOR_SIMULATE: ignoring \"" + entry +
                            "\" (expected a PCI device ID in hexadecimal, such as 0C40)\n";
        }
    }
    return plugged;
}

void Bus::SetInputsList(const std::string& list, std::string* diagnostics) {
    // A snapshot taken once: the card numbers in the entries index it, so the cards must be
    // plugged before this call.
    const auto cards = Cards();
    // One entry; `where` names the file line it came from, if any.
    const auto apply = [&](const std::string& entry, const std::string& where) {
        const auto setting = ParseInputSetting(entry);
        AnalogModel* analog = nullptr;
        // analog stays null for a malformed entry, an unknown card and a card without analog
        // parts, so one message covers all three.
        if (setting && setting->card < cards.size()) analog = cards[setting->card]->Analog();
        if (analog == nullptr || setting->sequencer >= analog->kind().sequencers) {
            if (diagnostics)
                *diagnostics += "TALMOR_SIMULATE_INPUTS: ignoring \"" + entry + "\"" + where +
                                " (expected CARD/SEQUENCER/CHANNEL=VOLTS, =sine AMPLITUDE HZ "
                                "[PHASE [OFFSET]], =counting or =dacN for an analog input of "
                                "a simulated card)\n";
            return;
        }
        if (const auto* waveform = std::get_if<norvex::Waveform>(&setting->signal))
            analog->SetInput(setting->sequencer, setting->channel, *waveform);
        else
            analog->LoopToDac(setting->sequencer, setting->channel,
                              std::get<unsigned>(setting->signal));
    };
    for (const std::string& entry : norvex::SplitList(list)) {
        // An empty entry also goes to apply, so it is not taken for a file name.
        if (entry.empty() || entry.find('=') != std::string::npos) {
            apply(entry, "");
            continue;
        }
        // An entry without "=" names a file of entries, one a line.
        unsigned lineNumber = 0;
        const bool read = norvex::ForEachLine(entry, [&](std::string_view line) {
            // Counted before comments and blank lines are skipped, so the number in a message
            // matches the file. The lines go straight to apply, so a file cannot name another
            // file.
            ++lineNumber;
            if (line.empty() || line.front() == '#') return;
            apply(std::string(line), " (" + entry + " line " + std::to_string(lineNumber) + ")");
        });
        if (!read && diagnostics)
            *diagnostics += "TALMOR_SIMULATE_INPUTS: ignoring \"" + entry +
                            "\" (neither CARD/SEQUENCER/CHANNEL=... nor a file that can be "
                            "read)\n";
    }
}

} // namespace talmorsim
