// Bulk acquisition: ADC_BulkAcquire arms the module and returns at once; a worker thread
// reads pipe 0x86 until the caller's block is full; ADC_BulkPoll watches it and
// ADC_BulkAbort stops it.  ADC_Initialize applies a configuration block and a
// calibration in one call.
#include "bulk_acquire.h"

#include "adc.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/caller_memory.h"
#include "platform.h"
#include "requests.h"
#include "result_codes.h"
#include "slot_threads.h"
#include "transport.h"

#include <algorithm>
#include <limits>
#include <new>

namespace korix {

namespace {

// Request 0xBC: the 32-bit word that arms the scanning ADC; value 3 starts the digital
// stream; value 0, index 0 and no data stops.
// Reads are at least this long, so that the module streams without waiting for the host.
constexpr std::uint32_t kMinRead = 1048576;
// StreamingBlockSize bit 8 on the ADC-in-digital-stream module: 256 more bytes a block.
constexpr std::uint32_t kStreamBlockExtraBit = 0x100;
// An abort waits this long for the worker to end (its read in progress ends at once).
constexpr auto kAbortWait = std::chrono::milliseconds(1000);

// The worker whose thread is the calling one, if any.
thread_local const TADCWorker* tCurrentWorker = nullptr;

} // namespace

TADCWorker::TADCWorker(std::uint32_t slot, TBCStyle style, std::uint32_t blockSize,
                       std::uint32_t bytes, void* target)
    : DI(slot), TargetPipe(req::kEndpointIn86), BytesLeft_(static_cast<std::int32_t>(bytes)),
      pTar(static_cast<std::uint8_t*>(target)), BCStyle(style), BlockSize(blockSize) {}

TADCWorker::~TADCWorker() {
    if (thread_) End(norvex::JoinMode::kNormal);
}

void TADCWorker::Start() {
    if (!thread_) thread_ = std::make_unique<norvex::LibraryThread>([this] { Execute(); });
}

bool TADCWorker::Finished() const {
    std::lock_guard lock(stateMutex_);
    return finished_;
}

std::uint32_t TADCWorker::Result() const {
    std::lock_guard lock(stateMutex_);
    return result_;
}

bool TADCWorker::WaitFinished(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [this] { return finished_; });
}

bool TADCWorker::WaitArmed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [this] { return armed_ || finished_; });
}

bool TADCWorker::IsCurrentThread() const {
    return tCurrentWorker == this;
}

void TADCWorker::End(norvex::JoinMode mode) {
    bAbort = true;
    if (!thread_) return;
    if (mode != norvex::JoinMode::kProcessExit) {
        // An abort reaches only a read already waiting: repeat it until the worker is done.
        while (!WaitFinished(std::chrono::milliseconds(1)))
            SendAbortPipe(DI, static_cast<std::uint8_t>(TargetPipe));
    }
    thread_->Join(mode);
    thread_.reset();
}

// The result and the end are published before the bytes left reach 0: ADC_BulkPoll, which
// sees 0, finds the worker finished with its result.  The busy rule reads the end itself.
void TADCWorker::Finish(std::uint32_t result) {
    {
        std::lock_guard lock(stateMutex_);
        result_ = result;
        finished_ = true;
    }
    BytesLeft_ = 0;
    stateChanged_.notify_all();
}

void TADCWorker::Execute() {
    tCurrentWorker = this;
    std::uint32_t result = rc::kSuccess;
    {
        // A removed module is only marked; the thread's own handle goes with the scope,
        // before the end is published.
        LibraryThreadScope scope;
        result = Acquire();
    }
    Finish(result);
}

std::uint32_t TADCWorker::Acquire() {
    os::platform().RaiseToTimeCritical();
    std::uint32_t left = static_cast<std::uint32_t>(BytesLeft_.load());
    // Reads of the block size, but at least 1 MiB.
    std::uint32_t readSize = std::max(std::min(left, BlockSize), kMinRead);
    try {
        ADBuf.resize(readSize);
    } catch (const std::bad_alloc&) {
        return rc::kNotEnoughMemory;
    }
    if (BCStyle == bsADC) {
        // An odd byte count takes one more sample, of which the first byte is kept.
        const std::uint32_t samples = (left + 1) / 2;
        const std::uint8_t arm[4] = {req::kADCArmWord, 0, 0, 0};
        ControlOut(DI, req::kADCStartStop, static_cast<std::uint16_t>(samples >> 16),
                   static_cast<std::uint16_t>(samples & 0xFFFF), sizeof arm, arm);
    } else {
        ControlOut(DI, req::kADCStartStop, req::kADCDigitalStreamStart, 0, 0, nullptr);
    }
    {
        std::lock_guard lock(stateMutex_);
        armed_ = true;
        stateChanged_.notify_all();
    }
    for (;;) {
        if (bAbort) return rc::kOperationAborted;
        std::uint32_t n = 0;
        if (const std::uint32_t r =
                BulkTransfer(DI, static_cast<std::uint8_t>(TargetPipe), ADBuf.data(), readSize, n))
            return r;
        n = std::min(n, left);
        // The caller's buffer may have been freed under the acquisition: a write that would
        // fault ends it instead, with the module stopped.
        if (!norvex::SafeWrite(pTar, ADBuf.data(), n)) {
            ControlOut(DI, req::kADCStartStop, 0, 0, 0, nullptr);
            return rc::kNoAccess;
        }
        pTar += n;
        left -= n;
        if (left == 0) break;
        BytesLeft_ = static_cast<std::int32_t>(left);
        if (left < readSize && readSize != kMinRead) readSize = std::max(left, kMinRead);
    }
    // Stopped before the end is published, so that no acquisition started after this one
    // is stopped by it.
    ControlOut(DI, req::kADCStartStop, 0, 0, 0, nullptr);
    return rc::kSuccess;
}

// Running until the end is published: an acquisition that ADC_BulkPoll has reported ended
// (with its error, before its bytes left read 0) no longer holds the module.
bool BulkAcquisitionRunning(const TDeviceData& d) {
    const TADCWorker* w = d.ADCWorker;
    return w != nullptr && !w->Finished();
}

void DropFinishedBulkWorker(TDeviceData& d) {
    TADCWorker* w = d.ADCWorker;
    if (w == nullptr || !w->Finished()) return;
    if (!d.ADCWorker.compare_exchange_strong(w, nullptr)) return; // another thread took it
    delete w; // joins the thread, whose work is done
}

void EndBulkWorker(TDeviceData& d, norvex::JoinMode mode) {
    TADCWorker* w = d.ADCWorker;
    if (w == nullptr) return;
    if (w->IsCurrentThread()) return;
    // Closes of the slot may overlap (a discovery and a call both closing a removed
    // module): one of them takes the worker.
    if (!d.ADCWorker.compare_exchange_strong(w, nullptr)) return;
    w->End(mode);
    // At process exit the thread may have died holding the worker's lock: leave it be.
    if (mode != norvex::JoinMode::kProcessExit) delete w;
}

namespace {

// Resolves, opens and checks for a bulk ADC (scanning or in the digital stream).
std::uint32_t OpenBulk(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    return d.bADCBulk || d.bADCDIOStream ? rc::kSuccess : rc::kNoCapability;
}

} // namespace

std::uint32_t StartBulkAcquire(std::uint32_t deviceIndex, std::uint32_t bufSize, void* pBuf,
                               TADCWorker** worker) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenBulk(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (ADCAcquisitionRunning(d)) return rc::kBusy;
    // Nothing to read would wait for ever; the byte count is a signed 32-bit number.
    if (bufSize == 0 ||
        bufSize > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return rc::kInvalidParameter;
    if (!norvex::CallerWritable(pBuf, bufSize)) return rc::kNoAccess;
    std::uint32_t blockSize = d.StreamingBlockSize;
    TBCStyle style = bsADC;
    if (d.bADCDIOStream) {
        style = bsDIO;
        if (blockSize & kStreamBlockExtraBit) blockSize += 256;
    }
    auto w = std::make_unique<TADCWorker>(slot, style, blockSize, bufSize, pBuf);
    // The previous worker has finished (the busy check passed: its end is published); it
    // is ended and freed before the new one starts, so that nothing of it reaches the
    // module after the new arm.
    EndBulkWorker(d, norvex::JoinMode::kNormal);
    // In the record before its thread starts: the thread looks for itself there when its
    // read finds the module gone.
    d.ADCWorker = w.get();
    try {
        w->Start();
    } catch (...) {
        d.ADCWorker = nullptr;
        throw;
    }
    w.release();
    if (worker) *worker = d.ADCWorker;
    return rc::kSuccess;
}

namespace {

std::uint32_t InitializeImpl(std::uint32_t deviceIndex, void* pConfigBuf,
                             std::uint32_t* pConfigBufSize, const char* calFileName) {
    // A block without its size cannot be applied, and skipping it would report it applied.
    if (pConfigBuf != nullptr && pConfigBufSize == nullptr) return rc::kInvalidParameter;
    std::uint32_t size = 0;
    if (pConfigBuf != nullptr && !norvex::ReadArg(pConfigBufSize, &size)) return rc::kNoAccess;
    const bool config = pConfigBuf != nullptr && size != 0;
    // Nothing to apply: no module is touched, the index not even resolved.
    if (!config && calFileName == nullptr) return rc::kSuccess;
    // Resolved once for both steps: siReloadOnly reloads the table once a call.
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    if (config)
        if (const std::uint32_t r = ADC_SetConfig(slot, pConfigBuf, pConfigBufSize)) return r;
    if (calFileName != nullptr) return ADC_SetCal(slot, calFileName);
    return rc::kSuccess;
}

std::uint32_t PollImpl(std::uint32_t deviceIndex, std::uint32_t* pBytesLeft) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenBulk(deviceIndex, slot)) return r;
    const TADCWorker* w = Device(slot).ADCWorker;
    if (w == nullptr) return rc::kFileNotFound;
    // The bytes left first: once they read 0 the result is there to be read.
    const auto left = static_cast<std::uint32_t>(w->BytesLeft());
    if (w->Finished() && w->Result() != rc::kSuccess) return w->Result();
    return norvex::WriteArg(pBytesLeft, left) ? rc::kSuccess : rc::kNoAccess;
}

std::uint32_t AbortImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenBulk(deviceIndex, slot)) return r;
    TADCWorker* w = Device(slot).ADCWorker;
    if (w == nullptr) return rc::kFileNotFound;
    if (w->Finished()) return w->Result();
    // The flag stops the worker before its next read; a read waiting for data that may
    // never come (an acquisition whose start never came) is ended by aborting the pipe.
    w->Abort();
    const auto deadline = std::chrono::steady_clock::now() + kAbortWait;
    while (!w->WaitFinished(std::chrono::milliseconds(1)) &&
           std::chrono::steady_clock::now() < deadline)
        SendAbortPipe(slot, req::kEndpointIn86);
    return rc::kSuccess;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ADC_Initialize(uint32_t DeviceIndex, void* pConfigBuf,
                                           uint32_t* pConfigBufSize, const char* CalFileName) {
    return norvex::Guarded(
        [&] { return InitializeImpl(DeviceIndex, pConfigBuf, pConfigBufSize, CalFileName); });
}

KORIX_API uint32_t KORIX_CC ADC_BulkAcquire(uint32_t DeviceIndex, uint32_t BufSize, void* pBuf) {
    return norvex::Guarded([&] { return StartBulkAcquire(DeviceIndex, BufSize, pBuf); });
}

KORIX_API uint32_t KORIX_CC ADC_BulkPoll(uint32_t DeviceIndex, uint32_t* pBytesLeft) {
    return norvex::Guarded([&] { return PollImpl(DeviceIndex, pBytesLeft); });
}

KORIX_API uint32_t KORIX_CC ADC_BulkAbort(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return AbortImpl(DeviceIndex); });
}

KORIX_API uint32_t KORIX_CC ADC_BulkMode(uint32_t, uint32_t) {
    return rc::kNotSupported;
}

KORIX_API uint32_t KORIX_CC ADC_Start(uint32_t) {
    return rc::kNotSupported;
}

KORIX_API uint32_t KORIX_CC ADC_Stop(uint32_t) {
    return rc::kNotSupported;
}

} // extern "C"
