// Analog output streaming on the three kinds of module: stream modules (frames queued in
// DAC blocks and sent to bulk pipe 2 by a worker, or a whole waveform loaded into the
// module's memory), modules whose analog output rides in the digital stream, and slow-wave
// modules (samples straight to bulk pipe 6).
#include "dac_stream.h"

#include "dac.h"
#include "digital_stream.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/caller_memory.h"
#include "pause_points.h"
#include "requests.h"
#include "result_codes.h"
#include "slot_threads.h"
#include "storage.h"
#include "transport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace korix {

namespace {

enum class TDACKind { dkNone, dkStream, dkDIOStream, dkSlowWave };

constexpr std::uint32_t kMaxFramePoints = 6400;
// More blocks than this waiting: the application must wait (21).
constexpr std::size_t kMaxWaitingBlocks = 32;
// Bytes the worker sends before it starts output by itself.
constexpr std::int64_t kPrimingBytes = 163840;
// Points of outputs on a stream module, and samples of a memory load, at most.
constexpr std::uint32_t kMaxStreamOutputs = 8;
constexpr std::uint32_t kMaxLoadSamples = 0x1FFFF;
// A memory load is sent in pieces of this many words.
constexpr std::uint32_t kLoadPieceWords = 15872;
// The clock stream and slow-wave modules divide.
constexpr double kDACBaseClock = 12e6;
// The word that ends a stream when nothing else is left to send: code 0 and all marks.
constexpr std::uint16_t kLoneEndWord = req::kDACPointMark | req::kDACFrameMark | req::kDACEndMark;
// The most bytes one bulk write carries (an even number).
constexpr std::uint64_t kMaxWrite = 0x7FFFFFFE;

// The worker whose thread is the calling one, if any.
thread_local const TDACWorker* tCurrentWorker = nullptr;

TDACKind KindOf(const TDeviceData& d) {
    if (d.bDACStream) return TDACKind::dkStream;
    if (d.bDACDIOStream) return TDACKind::dkDIOStream;
    if (d.bDACSlowWaveStream) return TDACKind::dkSlowWave;
    return TDACKind::dkNone;
}

// Samples a point has: DACsUsed, at least 1.
std::uint32_t SamplesPerPoint(const TDeviceData& d) {
    return static_cast<std::uint32_t>(std::max(d.DACsUsed, 1));
}

// Resolves and opens the module (a slot whose worker found the module gone is closed
// there) and finds its kind (1349 for none).
std::uint32_t OpenDAC(std::uint32_t deviceIndex, std::uint32_t& slot, TDACKind& kind) {
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    kind = KindOf(Device(slot));
    return kind == TDACKind::dkNone ? rc::kNoCapability : rc::kSuccess;
}

// Whether the caller's `bytes` bytes can be read; more than the address space holds cannot.
bool FrameReadable(const void* p, std::uint64_t bytes) {
    return bytes <= SIZE_MAX && norvex::CallerReadable(p, static_cast<std::size_t>(bytes));
}

// Writes `bytes` bytes to a bulk pipe, again from where the module stopped taking them
// until all are taken; a write that takes nothing ends it with 29.
std::uint32_t WriteAll(std::uint32_t slot, std::uint8_t pipe, const void* data,
                       std::uint64_t bytes) {
    auto* p = static_cast<std::uint8_t*>(const_cast<void*>(data));
    while (bytes > 0) {
        const auto piece = static_cast<std::uint32_t>(std::min(bytes, kMaxWrite));
        std::uint32_t taken = 0;
        if (const std::uint32_t r = BulkTransfer(slot, pipe, p, piece, taken)) return r;
        if (taken == 0) return rc::kWriteFault;
        taken = std::min(taken, piece);
        p += taken;
        bytes -= taken;
    }
    return rc::kSuccess;
}

// Hands `words` words to the module's digital output stream, again from where it stopped
// taking them until all are taken.  A failure (a stream that takes nothing: 29) closes the
// digital stream.
std::uint32_t DigitalStreamAll(std::uint32_t slot, std::uint32_t words, const std::uint16_t* data) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    std::uint32_t r = rc::kSuccess;
    while (words > 0) {
        std::uint64_t moved = 0;
        r = DioStreamFrame(slot, words, const_cast<std::uint8_t*>(p), moved);
        const auto taken = static_cast<std::uint32_t>(std::min<std::uint64_t>(moved / 2, words));
        if (r == rc::kSuccess && taken == 0) r = rc::kWriteFault;
        if (r != rc::kSuccess) break;
        p += 2 * std::size_t{taken};
        words -= taken;
    }
    if (r != rc::kSuccess) DioStreamClose(slot);
    return r;
}

// The oscillator word of an output stream's clock; hz becomes the clock achieved.  An
// output stream has no stopped clock: a rate not above 0 (or not a number) gives 87, where
// the oscillator itself would run at its slowest and report 0 for a request of 0.
std::uint32_t OutputOscillatorWord(double& hz, std::uint16_t& word) {
    if (!(hz > 0)) return rc::kInvalidParameter;
    word = OscillatorClockWord(hz);
    return rc::kSuccess;
}

// Opens the digital output stream at the write clock nearest `hz` (hz becomes the clock
// achieved); a failed clock request closes it again.
std::uint32_t OpenDigitalStream(std::uint32_t slot, double& hz) {
    if (Device(slot).bDIOOpen) return rc::kBusy;
    std::uint16_t word = 0;
    if (const std::uint32_t r = OutputOscillatorWord(hz, word)) return r;
    if (const std::uint32_t r = DioStreamOpen(slot, false)) return r;
    const std::uint32_t r = SendStreamClocks(slot, 0, word, 0);
    if (r != rc::kSuccess) DioStreamClose(slot);
    return r;
}

// The caller's clock variable: readable and writable (998 otherwise), and its value.
std::uint32_t ReadClock(double* pClockHz, double& hz) {
    if (!norvex::CallerWritable(pClockHz, sizeof *pClockHz) || !norvex::ReadArg(pClockHz, &hz))
        return rc::kNoAccess;
    return rc::kSuccess;
}

// A stream module's clock divisor: 12 MHz / hz rounded, halves to even, kept within 1 to
// 65535 (a rate below 183.1 Hz gets the slowest clock, one above 24 MHz the fastest); hz
// becomes the rate achieved.  87 for a rate that is not above 0 (or not a number).
std::uint32_t StreamDivisor(double& hz, std::uint16_t& divisor) {
    if (!(hz > 0)) return rc::kInvalidParameter;
    const double d = std::clamp(std::nearbyint(kDACBaseClock / hz), 1.0, 65535.0);
    divisor = static_cast<std::uint16_t>(d);
    hz = kDACBaseClock / d;
    return rc::kSuccess;
}

// A slow-wave module's clock, through the module's tick divisor: 0 Hz gives the slowest
// clock and reports 0; a rate above 24 MHz gets the fastest clock (12 MHz) rather than a
// divisor of 0; a negative, infinite or unknown rate gives 87 with nothing sent.
std::uint32_t SetSlowWaveClock(std::uint32_t slot, double& hz) {
    if (!std::isfinite(hz) || hz < 0) return rc::kInvalidParameter;
    if (hz > 0 && kDACBaseClock / hz <= 0.5) hz = kDACBaseClock;
    return SetTickRate(slot, hz);
}

// Requests 0xB0 (prepare), 0xB1 and 0xB2 (the clock) of a stream module's stream or
// memory load; hz becomes the rate achieved.
std::uint32_t PrepareStream(std::uint32_t slot, double& hz) {
    std::uint16_t divisor = 0;
    if (const std::uint32_t r = StreamDivisor(hz, divisor)) return r;
    if (const std::uint32_t r =
            ControlOut(slot, req::kDACStreamControl, req::kDACPrepareValue, 0, 0, nullptr))
        return r;
    if (const std::uint32_t r = ControlOut(slot, req::kDACStreamSecondStep, 0, 0, 0, nullptr))
        return r;
    if (const std::uint32_t r = ControlOut(slot, req::kDACStreamDivisor, 0, divisor, 0, nullptr))
        return r;
    Device(slot).CtrDivisor = divisor;
    return rc::kSuccess;
}

// Copies n frame words keeping only their code bits, four words at a time.
void CopyCodes(std::uint16_t* dst, const std::uint8_t* src, std::size_t n) {
    constexpr std::uint64_t kCodes = 0x0001000100010001 * std::uint64_t{req::kDACCodeBits};
    std::size_t k = 0;
    for (; n - k >= 4; k += 4) {
        std::uint64_t x;
        std::memcpy(&x, src + 2 * k, 8);
        x &= kCodes;
        std::memcpy(dst + k, &x, 8);
    }
    for (; k < n; ++k) {
        std::uint16_t w;
        std::memcpy(&w, src + 2 * k, 2);
        dst[k] = static_cast<std::uint16_t>(w & req::kDACCodeBits);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// The worker of a stream module.

TDACWorker::TDACWorker(std::uint32_t index) : Index(index) {}

TDACWorker::~TDACWorker() {
    if (thread_) End(norvex::JoinMode::kNormal);
}

void TDACWorker::Start() {
    if (!thread_) thread_ = std::make_unique<norvex::LibraryThread>([this] { Execute(); });
}

std::uint32_t TDACWorker::StartOutput() {
    {
        std::lock_guard lock(hDACDataMutex);
        if (startState_ != TStart::stIdle) return rc::kAlreadyExists;
        startState_ = TStart::stStarting;
    }
    return SendStart();
}

std::uint32_t TDACWorker::PrimingStart() {
    {
        std::unique_lock lock(hDACDataMutex);
        semaphoreSignal_.wait(lock,
                              [this] { return startState_ != TStart::stStarting || bDACAborting; });
        if (bDACAborting || startState_ == TStart::stStarted) return rc::kSuccess;
        startState_ = TStart::stStarting;
    }
    return SendStart();
}

std::uint32_t TDACWorker::SendStart() {
    std::uint32_t r = rc::kInternalError;
    try {
        r = ControlOut(Index, req::kDACStreamControl, req::kDACStartValue, 0, 0, nullptr);
    } catch (...) {
        // Not started: the state is idle again below, and the failure goes on.
        {
            std::lock_guard lock(hDACDataMutex);
            startState_ = TStart::stIdle;
        }
        semaphoreSignal_.notify_all();
        throw;
    }
    {
        std::lock_guard lock(hDACDataMutex);
        startState_ = r == rc::kSuccess ? TStart::stStarted : TStart::stIdle;
    }
    semaphoreSignal_.notify_all();
    return r;
}

bool TDACWorker::IsCurrentThread() const {
    return tCurrentWorker == this;
}

std::size_t TDACWorker::Waiting() {
    std::lock_guard lock(hDACDataMutex);
    return DACData.size();
}

bool TDACWorker::Finished() {
    std::lock_guard lock(hDACDataMutex);
    return finished_;
}

std::uint32_t TDACWorker::Result() {
    std::lock_guard lock(hDACDataMutex);
    return result_;
}

TDACBlocks TDACWorker::NewBlocks(std::size_t n) {
    TDACBlocks out;
    {
        std::lock_guard lock(hDACDataMutex);
        while (out.size() < n && !spares_.empty())
            out.splice(out.end(), spares_, spares_.begin());
    }
    while (out.size() < n) {
        TDACBlocks one(1);
        one.front().words.reset(new std::uint16_t[kDACBlockWords]);
        out.splice(out.end(), one);
    }
    for (TDACBlock& b : out)
        b.count = 0;
    return out;
}

std::uint32_t TDACWorker::QueueFrame(const std::uint16_t* words, std::size_t count, bool marks,
                                     std::uint32_t used) {
    // Every block the frame needs is had first: a failure then leaves the stream as it was.
    const std::size_t pending = PendingDACData.empty() ? 0 : PendingDACData.front().count;
    const std::size_t room = PendingDACData.empty() ? 0 : kDACBlockWords - pending;
    const std::size_t needed =
        count > room ? (count - room + kDACBlockWords - 1) / kDACBlockWords : 0;
    TDACBlocks fresh;
    try {
        fresh = NewBlocks(needed);
    } catch (const std::bad_alloc&) {
        return rc::kNotEnoughMemory;
    }
    const auto* src = reinterpret_cast<const std::uint8_t*>(words);
    TDACBlocks full;
    std::uint16_t* last = nullptr;
    for (std::size_t done = 0; done < count;) {
        if (PendingDACData.empty())
            PendingDACData.splice(PendingDACData.end(), fresh, fresh.begin());
        TDACBlock& b = PendingDACData.front();
        const std::size_t n = std::min<std::size_t>(count - done, kDACBlockWords - b.count);
        std::uint16_t* dst = b.words.get() + b.count;
        if (marks) {
            CopyCodes(dst, src + 2 * done, n);
            // Frame word j ends a point when (j + 1) is a multiple of the samples per point.
            for (std::size_t k = used - 1 - done % used; k < n; k += used)
                dst[k] |= req::kDACPointMark;
        } else {
            std::memcpy(dst, src + 2 * done, 2 * n);
        }
        last = dst + n - 1;
        b.count += static_cast<std::uint32_t>(n);
        done += n;
        if (b.count == kDACBlockWords) full.splice(full.end(), PendingDACData);
    }
    if (marks && last != nullptr) *last |= req::kDACFrameMark;
    if (full.empty()) return rc::kSuccess;
    {
        std::lock_guard lock(hDACDataMutex);
        hDACDataSem += static_cast<std::uint32_t>(full.size());
        DACData.splice(DACData.end(), full);
    }
    semaphoreSignal_.notify_all();
    return rc::kSuccess;
}

std::uint32_t TDACWorker::QueueEnd(bool endMark) {
    const bool pending = !PendingDACData.empty();
    // The lone end word is needed when nothing else is left to send, which only the queue
    // under its lock tells: it is had beforehand.
    TDACBlocks lone;
    if (endMark && !pending) {
        try {
            lone.emplace_back();
            lone.front().words.reset(new std::uint16_t[1]{kLoneEndWord});
            lone.front().count = 1;
        } catch (const std::bad_alloc&) {
            return rc::kNotEnoughMemory;
        }
    }
    {
        std::lock_guard lock(hDACDataMutex);
        std::uint32_t counts = 1; // the wake-up that lets the worker end
        if (pending) {
            TDACBlock& tail = PendingDACData.front();
            if (endMark) tail.words[tail.count - 1] |= req::kDACEndMark;
            DACData.splice(DACData.end(), PendingDACData);
            counts = 2;
        } else if (endMark && !DACData.empty()) {
            TDACBlock& newest = DACData.back();
            newest.words[newest.count - 1] |= req::kDACEndMark;
        } else if (endMark) {
            DACData.splice(DACData.end(), lone);
            counts = 2;
        }
        closing_ = true;
        hDACDataSem += counts;
    }
    semaphoreSignal_.notify_all();
    return rc::kSuccess;
}

void TDACWorker::WaitFinished() {
    // The close returns once the module has taken everything (or the worker failed, or was
    // ended from another thread).
    std::unique_lock lock(hDACDataMutex);
    semaphoreSignal_.wait(lock, [this] { return finished_; });
}

void TDACWorker::Fail(std::uint32_t result) {
    std::lock_guard lock(hDACDataMutex);
    if (result_ == rc::kSuccess) result_ = result;
}

void TDACWorker::End(norvex::JoinMode mode) {
    if (mode == norvex::JoinMode::kProcessExit) {
        // The thread may have died holding the worker's lock: take nothing, wait for nothing.
        if (thread_) thread_->Join(mode);
        return;
    }
    {
        std::lock_guard lock(hDACDataMutex);
        bDACAborting = true;
        // What was still to be sent is dropped: a close waiting for it is told so.
        if (!finished_ && result_ == rc::kSuccess) result_ = rc::kOperationAborted;
    }
    semaphoreSignal_.notify_all();
    if (!thread_) return;
    {
        // A write waiting for the module to take a block ends when its pipe is aborted.
        std::unique_lock lock(hDACDataMutex);
        while (!semaphoreSignal_.wait_for(lock, std::chrono::milliseconds(1),
                                          [this] { return finished_; })) {
            lock.unlock();
            SendAbortPipe(Index, req::kEndpointOut02);
            lock.lock();
        }
    }
    thread_->Join(mode);
    thread_.reset();
}

void TDACWorker::Execute() {
    tCurrentWorker = this;
    // A module that has gone ends this worker; its slot is closed by the application's
    // next call.
    const LibraryThreadScope scope;
    std::int64_t beforeStart = kPrimingBytes;
    TDACBlocks current; // the block being sent
    for (;;) {
        {
            std::unique_lock lock(hDACDataMutex);
            // A whole block sent is kept for the frames to come; a short one (a stream's
            // last) goes.
            if (!current.empty() && current.front().count == kDACBlockWords)
                spares_.splice(spares_.end(), current);
            current.clear();
            semaphoreSignal_.wait(lock, [&] { return hDACDataSem > 0 || bDACAborting; });
            if (bDACAborting) break;
            --hDACDataSem;
            if (!DACData.empty()) {
                current.splice(current.end(), DACData, DACData.begin());
            } else if (closing_) {
                break;
            } else {
                continue;
            }
        }
        const TDACBlock& block = current.front();
        const std::uint64_t bytes = 2 * std::uint64_t{block.count};
        if (const std::uint32_t r =
                WriteAll(Index, req::kEndpointOut02, block.words.get(), bytes)) {
            Fail(r);
            break;
        }
        if (beforeStart > 0 && (beforeStart -= static_cast<std::int64_t>(bytes)) <= 0) {
            PauseAt(TPausePoint::ppDACPrimingStart);
            // Output has been started already when the application did it.
            const std::uint32_t r = PrimingStart();
            PauseAt(TPausePoint::ppDACPrimingStarted);
            if (r != rc::kSuccess) {
                Fail(r);
                break;
            }
        }
    }
    {
        std::lock_guard lock(hDACDataMutex);
        current.clear();
        DACData.clear();
        spares_.clear();
        finished_ = true;
    }
    semaphoreSignal_.notify_all();
}

// ---------------------------------------------------------------------------------------
// The slots' workers, and ending streams from outside.

namespace {

// The workers by slot; the record's WorkerThread points at them, and both are written
// together under the lock, with the stream's open and closing flags.  A call that uses a
// worker holds a reference to it (WorkerOf) for its whole run.
struct DACWorkers {
    std::mutex mutex;
    std::array<std::shared_ptr<TDACWorker>, kMaxDevices> slots;
};
DACWorkers& Workers() {
    static auto* w = new DACWorkers; // lives until the process ends, as library threads may
    return *w;
}

std::shared_ptr<TDACWorker> WorkerOf(std::uint32_t slot) {
    DACWorkers& table = Workers();
    std::lock_guard lock(table.mutex);
    return table.slots[slot];
}

// The stream's flags, written as the table's lock is held.
void SetStreamFlags(TDeviceData& d, bool open, bool closing) {
    d.bDACOpen = open;
    d.bDACClosing = closing;
}

// Puts a stream module's new worker in its slot, the stream open.
void InstallWorker(std::uint32_t slot, std::shared_ptr<TDACWorker> w) {
    DACWorkers& table = Workers();
    std::lock_guard lock(table.mutex);
    TDeviceData& d = Device(slot);
    d.WorkerThread = w.get();
    SetStreamFlags(d, true, false);
    table.slots[slot] = std::move(w);
}

// Takes the worker out of its slot, the stream closed, when it is still the slot's (another
// thread may have ended the stream meanwhile); whether it was.
bool ReleaseWorker(std::uint32_t slot, const TDACWorker& w) {
    DACWorkers& table = Workers();
    std::lock_guard lock(table.mutex);
    if (table.slots[slot].get() != &w) return false;
    table.slots[slot].reset();
    TDeviceData& d = Device(slot);
    d.WorkerThread = nullptr;
    SetStreamFlags(d, false, false);
    return true;
}

} // namespace

void EndDACStream(std::uint32_t slot, norvex::JoinMode mode) {
    TDeviceData& d = Device(slot);
    if (mode == norvex::JoinMode::kProcessExit) {
        // The other threads are gone, maybe holding the table's or the worker's lock: the
        // remains are left to the system.
        if (d.WorkerThread != nullptr) d.WorkerThread->End(mode);
        d.WorkerThread = nullptr;
        SetStreamFlags(d, false, false);
        return;
    }
    std::shared_ptr<TDACWorker> w;
    {
        DACWorkers& table = Workers();
        std::lock_guard lock(table.mutex);
        if (table.slots[slot] && table.slots[slot]->IsCurrentThread()) return;
        w = std::move(table.slots[slot]);
        table.slots[slot].reset();
        d.WorkerThread = nullptr;
        SetStreamFlags(d, false, false);
    }
    // A close waiting on the worker holds it too: it wakes as the worker ends, and the
    // worker is freed by whichever lets it go last.
    if (w) w->End(mode);
}

// ---------------------------------------------------------------------------------------
// The exported functions' bodies.

namespace {

std::uint32_t OpenImpl(std::uint32_t deviceIndex, double* pClockHz, std::uint32_t& slot) {
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    TDeviceData& d = Device(slot);
    if (d.bDACOpen || d.bDACClosing) return rc::kBusy;
    double hz = 0;
    if (const std::uint32_t r = ReadClock(pClockHz, hz)) return r;
    switch (kind) {
    case TDACKind::dkDIOStream: {
        if (const std::uint32_t r = OpenDigitalStream(slot, hz)) return r;
        norvex::WriteArg(pClockHz, hz);
        d.bDACOpen = true;
        return rc::kSuccess;
    }
    case TDACKind::dkSlowWave: {
        if (!std::isfinite(hz) || hz < 0) return rc::kInvalidParameter;
        if (const std::uint32_t r =
                ControlOut(slot, req::kDACSlowWaveOpen, req::kDACSlowWaveOpenValue, 0, 0, nullptr))
            return r;
        if (const std::uint32_t r = SetSlowWaveClock(slot, hz)) return r;
        norvex::WriteArg(pClockHz, hz);
        d.bDACOpen = true;
        return rc::kSuccess;
    }
    case TDACKind::dkStream: {
        if (const std::uint32_t r = PrepareStream(slot, hz)) return r;
        norvex::WriteArg(pClockHz, hz);
        auto w = std::make_shared<TDACWorker>(slot);
        w->Start();
        InstallWorker(slot, std::move(w));
        return rc::kSuccess;
    }
    default:
        return rc::kNotSupported;
    }
}

std::uint32_t SetCountImpl(std::uint32_t deviceIndex, std::uint32_t newCount) {
    std::uint32_t slot = 0;
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    TDeviceData& d = Device(slot);
    if (!d.bDACOpen) return rc::kFileNotFound;
    if (newCount == 0) return rc::kInvalidParameter;
    const std::uint32_t limit = kind == TDACKind::dkDIOStream  ? 1
                                : kind == TDACKind::dkSlowWave ? d.ImmDACs
                                                               : kMaxStreamOutputs;
    if (newCount > limit) return rc::kOutOfMemory;
    d.DACsUsed = static_cast<std::int32_t>(newCount);
    return rc::kSuccess;
}

// A frame for the stream module's queue: the checks every frame passes first.
std::uint32_t QueueStreamFrame(std::uint32_t slot, std::uint32_t framePoints,
                               const std::uint16_t* pFrameData, bool marks) {
    TDeviceData& d = Device(slot);
    if (framePoints > kMaxFramePoints) return rc::kOutOfMemory;
    const std::shared_ptr<TDACWorker> w = WorkerOf(slot);
    if (!w) return rc::kFileNotFound;
    // A worker that failed has dropped the queue: the stream plays nothing more.
    if (w->Finished()) return w->Result();
    if (w->Waiting() > kMaxWaitingBlocks) return rc::kNotReady;
    const std::uint32_t used = SamplesPerPoint(d);
    const std::size_t words = std::size_t{framePoints} * used;
    if (!norvex::CallerReadable(pFrameData, 2 * words)) return rc::kNoAccess;
    return w->QueueFrame(pFrameData, words, marks, used);
}

std::uint32_t FrameRawOn(std::uint32_t slot, TDACKind kind, std::uint32_t framePoints,
                         const std::uint16_t* pFrameData) {
    TDeviceData& d = Device(slot);
    if (!d.bDACOpen) return rc::kFileNotFound;
    if (framePoints == 0) return rc::kInvalidParameter;
    switch (kind) {
    case TDACKind::dkDIOStream:
        // One sample a point: the frame's points are its words.
        if (!FrameReadable(pFrameData, 2 * std::uint64_t{framePoints})) return rc::kNoAccess;
        return DigitalStreamAll(slot, framePoints, pFrameData);
    case TDACKind::dkSlowWave: {
        const std::uint64_t bytes = 2 * std::uint64_t{framePoints} * SamplesPerPoint(d);
        if (!FrameReadable(pFrameData, bytes)) return rc::kNoAccess;
        return WriteAll(slot, req::kEndpointOut06, pFrameData, bytes);
    }
    case TDACKind::dkStream:
        return QueueStreamFrame(slot, framePoints, pFrameData, false);
    default:
        return rc::kNotSupported;
    }
}

std::uint32_t FrameImpl(std::uint32_t deviceIndex, std::uint32_t framePoints,
                        const std::uint16_t* pFrameData, bool raw) {
    std::uint32_t slot = 0;
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    if (raw || kind != TDACKind::dkStream) return FrameRawOn(slot, kind, framePoints, pFrameData);
    if (!Device(slot).bDACOpen) return rc::kFileNotFound;
    if (framePoints == 0) return rc::kInvalidParameter;
    return QueueStreamFrame(slot, framePoints, pFrameData, true);
}

std::uint32_t CloseOn(std::uint32_t slot, TDACKind kind, bool endMark) {
    TDeviceData& d = Device(slot);
    if (!d.bDACOpen) return rc::kFileNotFound;
    switch (kind) {
    case TDACKind::dkDIOStream: {
        d.bDACOpen = false;
        const std::uint32_t r = DioStreamClose(slot);
        // A frame that failed closed the digital stream already.
        return r == rc::kFileNotFound ? rc::kSuccess : r;
    }
    case TDACKind::dkSlowWave:
        d.bDACOpen = false;
        return rc::kSuccess;
    case TDACKind::dkStream: {
        // Held until the close is done with the worker, whoever else ends the stream.
        const std::shared_ptr<TDACWorker> w = WorkerOf(slot);
        if (!w) return rc::kFileNotFound;
        if (!w->Finished())
            if (const std::uint32_t r = w->QueueEnd(endMark)) return r;
        {
            std::lock_guard lock(Workers().mutex);
            SetStreamFlags(d, false, true);
        }
        PauseAt(TPausePoint::ppDACCloseWaits);
        w->WaitFinished();
        PauseAt(TPausePoint::ppDACCloseWaited);
        const std::uint32_t r = w->Result();
        // Closed meanwhile on another thread (the module closed, reloaded or found
        // removed), which ended the stream and has the slot's state to itself.
        if (!ReleaseWorker(slot, *w)) return r;
        w->End(norvex::JoinMode::kNormal);
        // The worker met the module gone: its slot is closed now.
        return CloseIfMarkedRemoved(slot) ? rc::kDeviceRemoved : r;
    }
    default:
        return rc::kNotSupported;
    }
}

std::uint32_t CloseImpl(std::uint32_t deviceIndex, bool endMark) {
    std::uint32_t slot = 0;
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    return CloseOn(slot, kind, endMark);
}

std::uint32_t StartImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    if (kind != TDACKind::dkStream) return rc::kNoCapability;
    TDeviceData& d = Device(slot);
    if (!d.bDACOpen) return rc::kFileNotFound;
    const std::shared_ptr<TDACWorker> w = WorkerOf(slot);
    return w ? w->StartOutput() : rc::kFileNotFound;
}

std::uint32_t SetInterlockImpl(std::uint32_t deviceIndex, std::uint32_t bInterlock) {
    std::uint32_t slot = 0;
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    if (kind != TDACKind::dkStream) return rc::kNoCapability;
    if (!Device(slot).bDACOpen) return rc::kFileNotFound;
    return ControlOut(slot, req::kDACStreamControl,
                      bInterlock != 0 ? req::kDACInterlockOnValue : req::kDACInterlockOffValue, 0,
                      0, nullptr);
}

std::uint32_t SetClockImpl(std::uint32_t deviceIndex, double* pClockHz) {
    std::uint32_t slot = 0;
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    double hz = 0;
    if (const std::uint32_t r = ReadClock(pClockHz, hz)) return r;
    std::uint32_t r = rc::kNotSupported;
    switch (kind) {
    case TDACKind::dkDIOStream: {
        std::uint16_t word = 0;
        if ((r = OutputOscillatorWord(hz, word)) != rc::kSuccess) return r;
        r = SendStreamClocks(slot, 0, word, 0);
        break;
    }
    case TDACKind::dkSlowWave:
        r = SetSlowWaveClock(slot, hz);
        break;
    case TDACKind::dkStream: {
        std::uint16_t divisor = 0;
        if ((r = StreamDivisor(hz, divisor)) != rc::kSuccess) return r;
        r = ControlOut(slot, req::kDACStreamDivisor, 0, divisor, 0, nullptr);
        if (r == rc::kSuccess) Device(slot).CtrDivisor = divisor;
        break;
    }
    default:
        break;
    }
    if (r == rc::kSuccess) norvex::WriteArg(pClockHz, hz);
    return r;
}

std::uint32_t LoadProcessImpl(std::uint32_t deviceIndex, double* pClockHz, std::uint32_t numSamples,
                              const std::uint16_t* pSampleData, std::uint32_t& slot) {
    TDACKind kind{};
    if (const std::uint32_t r = OpenDAC(deviceIndex, slot, kind)) return r;
    TDeviceData& d = Device(slot);
    if (d.bDACOpen || d.bDACClosing) return rc::kBusy;
    // Nothing is sent for a waveform of no samples or one that cannot be read.
    if (numSamples == 0) return rc::kInvalidParameter;
    if (kind == TDACKind::dkStream && numSamples > kMaxLoadSamples) return rc::kOutOfMemory;
    if (!FrameReadable(pSampleData, 2 * std::uint64_t{numSamples})) return rc::kNoAccess;
    switch (kind) {
    case TDACKind::dkDIOStream: {
        double hz = 0;
        if (const std::uint32_t r = ReadClock(pClockHz, hz)) return r;
        if (const std::uint32_t r = OpenDigitalStream(slot, hz)) return r;
        norvex::WriteArg(pClockHz, hz);
        if (const std::uint32_t r = DigitalStreamAll(slot, numSamples, pSampleData)) return r;
        return DioStreamClose(slot);
    }
    case TDACKind::dkSlowWave: {
        std::uint32_t ignored = 0;
        if (const std::uint32_t r = OpenImpl(slot, pClockHz, ignored)) return r;
        const std::int32_t used = d.DACsUsed;
        d.DACsUsed = 1;
        std::uint32_t r = rc::kSuccess;
        try {
            r = FrameRawOn(slot, kind, numSamples, pSampleData);
        } catch (...) {
            d.DACsUsed = used;
            CloseOn(slot, kind, true);
            throw;
        }
        d.DACsUsed = used;
        const std::uint32_t closed = CloseOn(slot, kind, true);
        return r != rc::kSuccess ? r : closed;
    }
    case TDACKind::dkStream: {
        double hz = 0;
        if (const std::uint32_t r = ReadClock(pClockHz, hz)) return r;
        if (const std::uint32_t r = PrepareStream(slot, hz)) return r;
        norvex::WriteArg(pClockHz, hz);
        for (std::uint32_t done = 0; done < numSamples;) {
            const std::uint32_t n = std::min(numSamples - done, kLoadPieceWords);
            if (const std::uint32_t r =
                    WriteAll(slot, req::kEndpointOut02, pSampleData + done, 2 * std::uint64_t{n}))
                return r;
            done += n;
        }
        return rc::kSuccess;
    }
    default:
        return rc::kNotSupported;
    }
}

} // namespace

namespace {

std::uint32_t ProcessImpl(std::uint32_t deviceIndex, double* pClockHz, std::uint32_t numSamples,
                          const std::uint16_t* pSampleData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r =
            LoadProcessImpl(deviceIndex, pClockHz, numSamples, pSampleData, slot))
        return r;
    return ControlOut(slot, req::kDACStreamControl, req::kDACStartValue, 0, 0, nullptr);
}

} // namespace

std::uint32_t DacOutputProcess(std::uint32_t slot, double& clockHz, std::uint32_t numSamples,
                               const std::uint16_t* samples) {
    return ProcessImpl(slot, &clockHz, numSamples, samples);
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC DACOutputOpen(uint32_t DeviceIndex, double* pClockHz) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        return OpenImpl(DeviceIndex, pClockHz, slot);
    });
}

KORIX_API uint32_t KORIX_CC DACOutputClose(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return CloseImpl(DeviceIndex, true); });
}

KORIX_API uint32_t KORIX_CC DACOutputCloseNoEnd(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return CloseImpl(DeviceIndex, false); });
}

KORIX_API uint32_t KORIX_CC DACOutputAbort(uint32_t) {
    return rc::kNotSupported;
}

KORIX_API uint32_t KORIX_CC DACOutputStatus(uint32_t) {
    return rc::kNotSupported;
}

KORIX_API uint32_t KORIX_CC DACOutputSetCount(uint32_t DeviceIndex, uint32_t NewCount) {
    return norvex::Guarded([&] { return SetCountImpl(DeviceIndex, NewCount); });
}

KORIX_API uint32_t KORIX_CC DACOutputFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                           uint16_t* pFrameData) {
    return norvex::Guarded([&] { return FrameImpl(DeviceIndex, FramePoints, pFrameData, false); });
}

KORIX_API uint32_t KORIX_CC DACOutputFrameRaw(uint32_t DeviceIndex, uint32_t FramePoints,
                                              uint16_t* pFrameData) {
    return norvex::Guarded([&] { return FrameImpl(DeviceIndex, FramePoints, pFrameData, true); });
}

KORIX_API uint32_t KORIX_CC DACOutputStart(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return StartImpl(DeviceIndex); });
}

KORIX_API uint32_t KORIX_CC DACOutputSetInterlock(uint32_t DeviceIndex, uint32_t bInterlock) {
    return norvex::Guarded([&] { return SetInterlockImpl(DeviceIndex, bInterlock); });
}

KORIX_API uint32_t KORIX_CC DACOutputSetClock(uint32_t DeviceIndex, double* pClockHz) {
    return norvex::Guarded([&] { return SetClockImpl(DeviceIndex, pClockHz); });
}

KORIX_API uint32_t KORIX_CC DACOutputLoadProcess(uint32_t DeviceIndex, double* pClockHz,
                                                 uint32_t NumSamples, uint16_t* pSampleData) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        return LoadProcessImpl(DeviceIndex, pClockHz, NumSamples, pSampleData, slot);
    });
}

KORIX_API uint32_t KORIX_CC DACOutputProcess(uint32_t DeviceIndex, double* pClockHz,
                                             uint32_t NumSamples, uint16_t* pSampleData) {
    return norvex::Guarded(
        [&] { return ProcessImpl(DeviceIndex, pClockHz, NumSamples, pSampleData); });
}

} // extern "C"
