#include "stream.h"

#include "analog.h"
#include "boundary.h"
#include "norvex/last_error.h"
#include "overlapped.h"
#include "talmor.h"
#include "talmor_wire.h"
#include "transport.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace talmor {

namespace {

// Card registers a stream uses.
constexpr std::uint32_t kChunkSizeRegister = 32; // the chunk size in bytes
constexpr std::uint32_t kStreamEnableRegister = 64;
constexpr std::uint32_t kStreamEnableOn = 16;
constexpr std::uint32_t kStreamTemplateBits = analog::kWide | analog::kStreamBit; // 0x20020
// DMA control commands.
constexpr std::uint8_t kDmaStart = 0x11;
constexpr std::uint8_t kDmaStop = 0x10;
// The stream's chunk size before the card is asked again: larger than any it gives.
constexpr std::uint32_t kPresetFactor = 8;
// Chunk sizes a stream takes: at least one sample, and small enough that the preset
// (kPresetFactor times the size) is still a byte count of 32 bits.
constexpr std::uint32_t kMinChunkSize = 4;
constexpr std::uint32_t kMaxChunkSize = 0xFFFFFFFF / kPresetFactor;
bool ChunkSizeFits(std::uint32_t size) {
    return size >= kMinChunkSize && size <= kMaxChunkSize;
}

constexpr std::uint32_t kSemaphoreMaximum = 0xFFFFFF;

// Sends a one-byte DMA control command, with no reply buffer.
std::uint32_t DmaControl(std::uint64_t iBoard, std::uint8_t command) {
    return DriverIoControl(Board(iBoard).hDevice, wire::ioctl::kDmaControl, &command,
                           sizeof command, &command, 0, nullptr, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Chunks and pools

Chunk::Chunk(std::uint32_t capacityBytes)
    : data(new std::uint32_t[static_cast<std::size_t>((std::uint64_t{capacityBytes} + 3) / 4)]),
      capacity(capacityBytes) {}

TChunkPool::TChunkPool(bool withSemaphore)
    : hPoolSem(withSemaphore ? std::make_unique<TSemaphore>(kSemaphoreMaximum) : nullptr) {}

TChunkPool::~TChunkPool() {
    for (Chunk* c : list_)
        delete c;
}

void TChunkPool::PushLast(Chunk* chunk) {
    {
        std::lock_guard lock(hPoolMutex);
        list_.push_back(chunk);
    }
    if (hPoolSem) hPoolSem->Release();
}

void TChunkPool::PushFirst(Chunk* chunk) {
    {
        std::lock_guard lock(hPoolMutex);
        list_.push_front(chunk);
    }
    if (hPoolSem) hPoolSem->Release();
}

Chunk* TChunkPool::PopFirst() {
    if (hPoolSem) hPoolSem->Wait();
    std::lock_guard lock(hPoolMutex);
    if (list_.empty()) return nullptr;
    Chunk* c = list_.front();
    list_.pop_front();
    return c;
}

Chunk* TChunkPool::PopLast() {
    if (hPoolSem) hPoolSem->Wait();
    std::lock_guard lock(hPoolMutex);
    if (list_.empty()) return nullptr;
    Chunk* c = list_.back();
    list_.pop_back();
    return c;
}

void TChunkPool::PushKill() {
    if (hPoolSem) hPoolSem->Release();
}

bool TChunkPool::bGotData() {
    std::lock_guard lock(hPoolMutex);
    return !list_.empty();
}

std::deque<Chunk*> TChunkPool::DetachAll() {
    std::lock_guard lock(hPoolMutex);
    std::deque<Chunk*> out;
    out.swap(list_);
    return out;
}

// ---------------------------------------------------------------------------------------
// The callback thread

namespace {
// The callback thread the calling thread is (null on every other thread).
thread_local const void* t_callbackThread = nullptr;
} // namespace

class TPoolCallbackThread {
  public:
    TPoolCallbackThread(std::uint64_t board, std::uint32_t sequencer, std::uint32_t type,
                        TALMOR_PCALLBACK callback, std::shared_ptr<TChunkPool> recycle)
        : iBoard(board), iSequencer(sequencer), CallbackType(type), pCallback(callback),
          recycle_(std::move(recycle)) {}
    // Waits for the thread: it delivers every chunk queued before its kill request.
    ~TPoolCallbackThread() { Join(); }

    void Start() {
        thread_ = os::StartThread([this] { Execute(); });
    }
    void Kill() { DataChunkPool.PushKill(); }
    void Join() {
        if (thread_) thread_->Join();
        thread_.reset();
    }
    // Whether its body has returned (joining it then waits for nothing).
    bool Finished() const { return finished_.load(); }
    // Whether the calling thread is a callback thread (of any stream).
    static bool OnCallbackThread() { return t_callbackThread != nullptr; }

    TChunkPool DataChunkPool{true};

  private:
    void Execute() {
        t_callbackThread = this;
        while (Chunk* chunk = DataChunkPool.PopFirst()) {
            DeliverChunk(*chunk);
            recycle_->PushLast(chunk);
        }
        finished_.store(true);
    }

    void DeliverChunk(const Chunk& chunk) {
        const std::uint32_t n = chunk.bytes / 4;
        if (n == 0) return;
        const std::uint32_t* raw = chunk.data.get();
        try {
            if (CallbackType == TALMOR_CALLBACK_RAW) {
                // The chunk itself: it is the application's to read (or change) during the
                // call, and is refilled only after it returns.
                reinterpret_cast<TPCallbackProcSRaw>(pCallback)(iBoard, iSequencer, n,
                                                                chunk.data.get());
                return;
            }
            status_.resize(n);
            timestamps_.assign(n, 0);
            for (std::uint32_t i = 0; i < n; ++i)
                status_[i] = static_cast<std::uint16_t>(raw[i] >> 16);
            if (CallbackType == TALMOR_CALLBACK_COUNTS) {
                counts_.resize(n);
                for (std::uint32_t i = 0; i < n; ++i)
                    counts_[i] = static_cast<std::uint16_t>(raw[i]);
                reinterpret_cast<TPCallbackProcSCounts>(pCallback)(
                    iBoard, iSequencer, n, counts_.data(), status_.data(), timestamps_.data());
            } else {
                volts_.resize(n);
                for (std::uint32_t i = 0; i < n; ++i)
                    volts_[i] = analog::CountsToVolts(raw[i]);
                reinterpret_cast<TPCallbackProcSV>(pCallback)(iBoard, iSequencer, n, volts_.data(),
                                                              status_.data(), timestamps_.data());
            }
        } catch (...) {
            // A failure inside the application's callback ends only that delivery.
        }
    }

    const std::uint64_t iBoard;
    const std::uint32_t iSequencer;
    const std::uint32_t CallbackType;
    const TALMOR_PCALLBACK pCallback;
    // Where delivered chunks go back to (the stream's empty pool; shared, as the stream
    // may be ended from inside the callback while this thread still delivers).
    const std::shared_ptr<TChunkPool> recycle_;
    std::vector<std::uint16_t> counts_, status_, timestamps_;
    std::vector<double> volts_;
    std::atomic<bool> finished_{false};
    std::unique_ptr<os::Thread> thread_;
};

namespace {

// Callback threads whose stream was ended from inside a callback: they finish
// delivering and are waited for later, by a call from an application thread or by
// shut-down.
//
// Who waits for whom: a callback may end and start streams, so a callback thread may be
// waiting for another; to keep every wait one-way, a callback thread never waits for a
// callback thread.  It waits only for acquisition and fill threads, which wait for
// nothing but the driver and each other; application threads wait for callback threads.
std::mutex g_orphansMutex;
std::vector<std::unique_ptr<TPoolCallbackThread>> g_orphans;

void Orphan(std::unique_ptr<TPoolCallbackThread> thread) {
    std::lock_guard lock(g_orphansMutex);
    g_orphans.push_back(std::move(thread));
}

} // namespace

void EndOrphans() {
    // A callback thread takes only the orphans that have finished: any other may be
    // waiting for it.
    const bool mayWait = !TPoolCallbackThread::OnCallbackThread();
    std::vector<std::unique_ptr<TPoolCallbackThread>> ending;
    {
        std::lock_guard lock(g_orphansMutex);
        for (auto it = g_orphans.begin(); it != g_orphans.end();) {
            if (mayWait || (*it)->Finished()) {
                ending.push_back(std::move(*it));
                it = g_orphans.erase(it);
            } else {
                ++it;
            }
        }
    }
    ending.clear(); // waits for each
}

// ---------------------------------------------------------------------------------------
// The stream

TPoolAcquireThread::TPoolAcquireThread(std::uint64_t board, std::uint32_t presetChunkSize,
                                       std::uint32_t streamTemplate, TAcquireMode mode,
                                       std::uint32_t blockSampleCt, std::uint32_t callbackType,
                                       TALMOR_PCALLBACK callback)
    : iBoard(board), ChunkSize(presetChunkSize),
      EmptyChunkPool(std::make_shared<TChunkPool>(false)), AcquireMode(mode),
      BlockSampleCt(blockSampleCt), template_(streamTemplate) {
    if (callbackType == kNoCallback)
        FinalChunkPool_ = std::make_unique<TChunkPool>(false);
    else
        CallbackThread =
            std::make_unique<TPoolCallbackThread>(board, 0, callbackType, callback, EmptyChunkPool);
    // Signalled at first: the fill thread allocates two chunks before it first waits.
    hFillEvent = os::NewEvent(false, true);
    if (hFillEvent == os::kInvalidHandle) throw std::bad_alloc();
}

TPoolAcquireThread::~TPoolAcquireThread() {
    Terminate();
    Join();
    os::FreeEvent(hFillEvent);
}

void TPoolAcquireThread::Start() {
    fillThread_ = os::StartThread([this] { FillExecute(); });
    if (CallbackThread) CallbackThread->Start();
    thread_ = os::StartThread([this] { Execute(); });
}

void TPoolAcquireThread::Terminate() {
    terminated_.store(true);
}

void TPoolAcquireThread::StopFillThread() {
    fillTerminated_.store(true);
    os::SignalEvent(hFillEvent);
    if (fillThread_) fillThread_->Join();
    fillThread_.reset();
}

void TPoolAcquireThread::Join() {
    if (thread_) {
        thread_->Join();
        thread_.reset();
    } else if (CallbackThread) {
        // Never started the stream: nothing will send the callback thread its kill.
        CallbackThread->Kill();
    }
    StopFillThread();
    if (CallbackThread) {
        // A callback thread (this stream's or another's) never waits for one: it is left
        // to deliver what is queued and waited for later.
        if (TPoolCallbackThread::OnCallbackThread())
            Orphan(std::move(CallbackThread));
        else
            CallbackThread.reset();
    }
}

Chunk* TPoolAcquireThread::TakeEmptyChunk() {
    const std::uint32_t size = ChunkSize.load();
    Chunk* chunk = EmptyChunkPool->PopLast();
    if (chunk != nullptr && chunk->capacity < size) {
        delete chunk;
        chunk = nullptr;
    }
    if (chunk == nullptr) chunk = new Chunk(size);
    if (!EmptyChunkPool->bGotData()) os::SignalEvent(hFillEvent);
    return chunk;
}

void TPoolAcquireThread::FillExecute() {
    while (!fillTerminated_.load()) {
        // Memory that cannot be had ends only the allocation ahead of need: the stream
        // allocates for itself when no spare chunk is left.
        try {
            auto* chunk = new Chunk(ChunkSize.load());
            os::SetCurrentThreadPriority(2);
            EmptyChunkPool->PushLast(chunk);
            os::SetCurrentThreadPriority(0);
        } catch (const std::bad_alloc&) {
        }
        os::WaitForEvent(hFillEvent, os::kInfinite);
    }
}

void TPoolAcquireThread::StopStream() {
    WritePort(iBoard, analog::ControlRegister(0), 4, template_ & ~analog::kConvertBit);
    WritePort(iBoard, kStreamEnableRegister, 4, 0);
    DmaControl(iBoard, kDmaStop);
}

void TPoolAcquireThread::Execute() {
    const os::Handle device = Board(iBoard).hDevice;
    Chunk* chunk = nullptr;
    try {
        os::OwnOverlapped overlapped(false);
        os::SetCurrentThreadPriority(os::kPriorityTimeCritical);
        // The start found the chunk size fit; a card that now gives another that does not
        // fit has nothing to stream.
        const std::uint32_t size = ReadPort(iBoard, kChunkSizeRegister, 4);
        if (norvex::LastError() != rc::kSuccess || !ChunkSizeFits(size))
            throw std::runtime_error("chunk size");
        ChunkSize.store(size);
        DmaControl(iBoard, kDmaStart);

        // Issues the next transfer; a stream told to end meanwhile stops it at once (the
        // request to end may have come just before the transfer was issued).
        std::uint32_t returned = 0;
        auto issue = [&]() -> std::uint32_t {
            chunk = TakeEmptyChunk();
            returned = 0;
            const std::uint32_t r =
                DriverIoControl(device, wire::ioctl::kDmaIn, nullptr, 0, chunk->data.get(),
                                ChunkSize.load(), &returned, overlapped.get());
            if (terminated_.load()) DmaControl(iBoard, kDmaStop);
            return r;
        };
        std::uint32_t result = issue();
        WritePort(iBoard, kStreamEnableRegister, 4, kStreamEnableOn);
        WritePort(iBoard, analog::ControlRegister(1), 4, template_ & ~analog::kConvertBit);
        WritePort(iBoard, analog::ControlRegister(0), 4, template_ | analog::kConvertBit);
        for (;;) {
            if (result == rc::kIoPending) {
                if (os::platform().GetOverlappedResult(device, overlapped.get(), &returned, true)) {
                    result = rc::kSuccess;
                } else {
                    result = norvex::LastError();
                    if (result == rc::kSuccess) result = rc::kGenFailure;
                }
            }
            if (result != rc::kSuccess) break;
            chunk->bytes = (std::min)(returned, ChunkSize.load());
            const std::uint32_t n = chunk->bytes / 4;
            Chunk* filled = chunk;
            chunk = nullptr;
            if (FinalChunkPool_)
                FinalChunkPool_->PushLast(filled);
            else
                CallbackThread->DataChunkPool.PushLast(filled);
            if (AcquireMode == amBlock) {
                if (n >= BlockSampleCt) break;
                BlockSampleCt -= n;
            }
            if (terminated_.load()) break;
            result = issue();
        }
    } catch (...) {
    }
    // A transfer that failed leaves its chunk here.
    if (chunk != nullptr) EmptyChunkPool->PushLast(chunk);
    try {
        StopStream();
    } catch (...) {
    }
    // The callback thread delivers what is queued, then ends.
    if (CallbackThread) CallbackThread->Kill();
    os::SetCurrentThreadPriority(0);
}

// ---------------------------------------------------------------------------------------
// The exported functions

namespace {

bool ValidCallbackType(std::uint32_t type) {
    return type == TALMOR_CALLBACK_RAW || type == TALMOR_CALLBACK_COUNTS ||
           type == TALMOR_CALLBACK_VOLTS;
}

// Set while the library unloads: no stream starts (21).
std::atomic<bool> g_refuseStarts{false};

std::uint32_t StartStream(std::uint64_t iBoard, std::uint32_t iSequencer, TAcquireMode mode,
                          std::uint32_t sampleCt) {
    EndOrphans();
    const std::uint32_t check = CheckBoard(iBoard);
    if (check != rc::kSuccess) return check;
    if (iSequencer != 0) return rc::kInvalidIndex;
    TDeviceData& d = Board(iBoard);
    if (d.RegisterMap != rmADIO && d.RegisterMap != rmHMAIO) return rc::kBadDevType;
    const std::uint32_t size = ReadPort(iBoard, kChunkSizeRegister, 4);
    const std::uint32_t sizeError = norvex::LastError();
    std::uint32_t status = rc::kInternalError;
    RunOnSequencer(iBoard, 0, [&] {
        TSequencerAcq& s = d.SequencerAcq[0];
        if (s.AcquireThread != nullptr) {
            status = rc::kBusy;
            return;
        }
        if (g_refuseStarts.load()) {
            status = rc::kNotReady;
            return;
        }
        // A card that cannot say its chunk size, or gives one that holds no sample or
        // that no buffer can hold, cannot stream.
        if (sizeError != rc::kSuccess) {
            status = sizeError;
            return;
        }
        if (!ChunkSizeFits(size)) {
            status = rc::kInvalidData;
            return;
        }
        // The sequencer's set-up, kept in the stream's control words; a register that
        // cannot be read starts nothing.
        std::uint32_t readError = rc::kSuccess;
        const std::uint32_t control =
            analog::Read(iBoard, analog::ControlRegister(0), 4, &readError);
        if (readError != rc::kSuccess) {
            status = readError;
            return;
        }
        const std::uint32_t type =
            ValidCallbackType(s.CallbackType) && s.pCallback ? s.CallbackType : kNoCallback;
        auto stream = std::make_unique<TPoolAcquireThread>(iBoard, kPresetFactor * size,
                                                           control | kStreamTemplateBits, mode,
                                                           sampleCt, type, s.pCallback);
        stream->Start();
        s.AcquireThread = stream.release();
        status = rc::kSuccess;
    });
    return status;
}

std::uint32_t EndStream(std::uint64_t iBoard, std::uint32_t iSequencer) {
    const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
    if (check != rc::kSuccess) return check;
    // The stream stays the sequencer's (busy, 170) until its teardown has made its last
    // writes to the card; only then can another stream or a set-up change take it.  The
    // sequencer's mutex is not held while the threads end.
    TPoolAcquireThread* stream = nullptr;
    RunOnSequencer(iBoard, iSequencer, [&] {
        TPoolAcquireThread* s = Board(iBoard).SequencerAcq[iSequencer].AcquireThread;
        if (s != nullptr && s->MarkEnding()) stream = s;
    });
    if (stream == nullptr) return rc::kNotReady; // none, or another call is ending it
    try {
        stream->Terminate();
        DmaControl(iBoard, kDmaStop);
        stream->Join();
    } catch (...) {
        // Ending goes on: the destructor below ends what still runs.
    }
    RunOnSequencer(iBoard, iSequencer,
                   [&] { Board(iBoard).SequencerAcq[iSequencer].AcquireThread = nullptr; });
    delete stream; // frees its pools
    EndOrphans();
    return rc::kSuccess;
}

// The stream's queue, for the polling functions; 21 or 1427 when there is none.
template <class F> std::uint32_t OnQueue(std::uint64_t iBoard, std::uint32_t iSequencer, F f) {
    const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
    if (check != rc::kSuccess) return check;
    std::uint32_t status = rc::kInternalError;
    RunOnSequencer(iBoard, iSequencer, [&] {
        TPoolAcquireThread* stream = Board(iBoard).SequencerAcq[iSequencer].AcquireThread;
        if (stream == nullptr)
            status = rc::kNotReady;
        else if (stream->FinalChunkPool() == nullptr)
            status = rc::kInvalidFilterProc;
        else
            status = f(*stream->FinalChunkPool());
    });
    return status;
}

} // namespace

void AllowStreams() {
    g_refuseStarts.store(false);
}

namespace {
// The core starts and stops the streams through its subsystem hooks: registered while the
// program (or the library) initialises, before anything can start the library.
[[maybe_unused]] const bool g_registered = [] {
    RegisterThreadedSubsystem({&AllowStreams, &EndStreamsOnShutdown});
    return true;
}();
} // namespace

void EndStreamsOnShutdown(std::size_t boardCount) {
    // From now on no stream starts, also not from a callback: once the callback threads
    // of ended streams are waited for and the streams are ended, nothing runs.
    g_refuseStarts.store(true);
    try {
        EndOrphans();
    } catch (...) {
    }
    for (std::uint64_t b = 0; b < boardCount; ++b) {
        try {
            // Nothing else starts a stream while the library unloads: a sequencer without
            // one needs no lock taken.
            if (Board(b).SequencerAcq[0].AcquireThread != nullptr) EndStream(b, 0);
        } catch (...) {
        }
    }
    try {
        EndOrphans();
    } catch (...) {
    }
}

} // namespace talmor

using namespace talmor;

extern "C" {

uint32_t ADC_SetCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t CallbackType,
                         TALMOR_PCALLBACK pCallback) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        if (CallbackType == kNoCallback)
            pCallback = nullptr;
        else if (!ValidCallbackType(CallbackType))
            return rc::kInvalidHookFilter;
        if (pCallback == nullptr) CallbackType = kNoCallback;
        std::uint32_t status = rc::kInternalError;
        RunOnSequencer(iBoard, iSequencer, [&] {
            TSequencerAcq& s = Board(iBoard).SequencerAcq[iSequencer];
            if (s.AcquireThread != nullptr) {
                status = rc::kBusy;
                return;
            }
            s.CallbackType = CallbackType;
            s.pCallback = pCallback;
            status = rc::kSuccess;
        });
        return status;
    });
}

uint32_t ADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt) {
    return Exported([&]() -> std::uint32_t {
        if (SampleCt == 0) return rc::kSuccess;
        return StartStream(iBoard, iSequencer, amBlock, SampleCt);
    });
}

uint32_t ADC_AcquireStream(uint64_t iBoard, uint32_t iSequencer) {
    return Exported([&] { return StartStream(iBoard, iSequencer, amStream, 0); });
}

uint32_t ADC_AcquireEnd(uint64_t iBoard, uint32_t iSequencer) {
    return Exported([&] { return EndStream(iBoard, iSequencer); });
}

uint32_t ADC_PollData(uint64_t iBoard, uint32_t iSequencer) {
    return Exported([&] {
        return OnQueue(iBoard, iSequencer, [](TChunkPool& pool) {
            return pool.bGotData() ? rc::kSuccess : rc::kHandleEof;
        });
    });
}

uint32_t ADC_ClearData(uint64_t iBoard, uint32_t iSequencer) {
    return Exported([&]() -> std::uint32_t {
        std::deque<Chunk*> detached;
        const std::uint32_t r = OnQueue(iBoard, iSequencer, [&](TChunkPool& pool) {
            detached = pool.DetachAll();
            return rc::kSuccess;
        });
        if (r != rc::kSuccess) return r;
        if (detached.empty()) return rc::kHandleEof;
        while (!detached.empty()) {
            delete detached.back();
            detached.pop_back();
        }
        return rc::kSuccess;
    });
}

uint32_t ADC_ConfigureAcquire(uint64_t, uint32_t, uint32_t, uint32_t) {
    return Exported([] { return rc::kNotSupported; });
}

uint32_t ADC_GetDataV(uint64_t iBoard, uint32_t iSequencer, uint32_t, double*, uint16_t*, uint16_t*,
                      uint32_t*) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        return check != rc::kSuccess ? check : rc::kNotSupported;
    });
}

uint32_t ADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer, uint32_t, uint16_t*, uint16_t*,
                           uint16_t*, uint32_t*) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        return check != rc::kSuccess ? check : rc::kNotSupported;
    });
}

uint32_t ADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t, uint32_t*, uint32_t*) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        return check != rc::kSuccess ? check : rc::kNotSupported;
    });
}

} // extern "C"
