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
    : data(new std::uint32_t[(capacityBytes + 3) / 4]), capacity(capacityBytes) {}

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
    bool IsCallingThread() const { return t_callbackThread == this; }

    TChunkPool DataChunkPool{true};

  private:
    void Execute() {
        t_callbackThread = this;
        while (Chunk* chunk = DataChunkPool.PopFirst()) {
            DeliverChunk(*chunk);
            recycle_->PushLast(chunk);
        }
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
    std::unique_ptr<os::Thread> thread_;
};

namespace {

// Callback threads whose stream was ended from inside their own callback: they finish
// delivering and are waited for later, by a call from another thread or by shut-down.
std::mutex g_orphansMutex;
std::vector<std::unique_ptr<TPoolCallbackThread>> g_orphans;

} // namespace

void EndOrphans() {
    std::vector<std::unique_ptr<TPoolCallbackThread>> ending;
    {
        std::lock_guard lock(g_orphansMutex);
        for (auto it = g_orphans.begin(); it != g_orphans.end();) {
            if ((*it)->IsCallingThread()) {
                ++it;
            } else {
                ending.push_back(std::move(*it));
                it = g_orphans.erase(it);
            }
        }
    }
    ending.clear(); // waits for each
}

// ---------------------------------------------------------------------------------------
// The stream

TPoolAcquireThread::TPoolAcquireThread(std::uint64_t board, std::uint32_t presetChunkSize,
                                       TAcquireMode mode, std::uint32_t blockSampleCt,
                                       std::uint32_t callbackType, TALMOR_PCALLBACK callback)
    : iBoard(board), ChunkSize(presetChunkSize),
      EmptyChunkPool(std::make_shared<TChunkPool>(false)), AcquireMode(mode),
      BlockSampleCt(blockSampleCt) {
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
        if (CallbackThread->IsCallingThread()) {
            std::lock_guard lock(g_orphansMutex);
            g_orphans.push_back(std::move(CallbackThread));
        } else {
            CallbackThread.reset();
        }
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
        auto* chunk = new Chunk(ChunkSize.load());
        os::SetCurrentThreadPriority(2);
        EmptyChunkPool->PushLast(chunk);
        os::SetCurrentThreadPriority(0);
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
        template_ = ReadPort(iBoard, analog::ControlRegister(0), 4) | kStreamTemplateBits;
        os::OwnOverlapped overlapped(false);
        os::SetCurrentThreadPriority(os::kPriorityTimeCritical);
        const std::uint32_t size = ReadPort(iBoard, kChunkSizeRegister, 4);
        // A card that gives no chunk size of at least one sample has nothing to stream.
        if (norvex::LastError() != rc::kSuccess || size < 4) throw std::runtime_error("chunk size");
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
    const std::uint64_t preset = std::uint64_t{kPresetFactor} * size;
    std::uint32_t status = rc::kInternalError;
    RunOnSequencer(iBoard, 0, [&] {
        TSequencerAcq& s = d.SequencerAcq[0];
        if (s.AcquireThread != nullptr) {
            status = rc::kBusy;
            return;
        }
        // A card that cannot say its chunk size cannot stream.
        if (sizeError != rc::kSuccess) {
            status = sizeError;
            return;
        }
        const std::uint32_t type =
            ValidCallbackType(s.CallbackType) && s.pCallback ? s.CallbackType : kNoCallback;
        auto stream = std::make_unique<TPoolAcquireThread>(
            iBoard, static_cast<std::uint32_t>(std::min<std::uint64_t>(preset, 0xFFFFFFFF)), mode,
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
    TPoolAcquireThread* stream = nullptr;
    RunOnSequencer(iBoard, iSequencer, [&] {
        TSequencerAcq& s = Board(iBoard).SequencerAcq[iSequencer];
        stream = s.AcquireThread;
        s.AcquireThread = nullptr;
    });
    if (stream == nullptr) return rc::kNotReady;
    stream->Terminate();
    DmaControl(iBoard, kDmaStop);
    delete stream; // waits for its threads, frees its pools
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

void EndStreamOnShutdown(std::uint64_t iBoard) {
    try {
        // Nothing else calls into the library while it unloads: a sequencer without a
        // stream needs no lock taken.
        if (Board(iBoard).SequencerAcq[0].AcquireThread != nullptr) EndStream(iBoard, 0);
    } catch (...) {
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
