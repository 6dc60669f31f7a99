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
// The card's threads

void TJob::Run() {
    try {
        body_();
    } catch (...) {
    }
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    doneSignal_.notify_all();
}

void TJob::Wait() {
    std::unique_lock lock(mutex_);
    doneSignal_.wait(lock, [this] { return done_; });
}

TWorker::TWorker() : thread_(os::StartThread([this] { Run(); })) {}

TWorker::~TWorker() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    queued_.notify_one();
    thread_->Join();
}

std::shared_ptr<TJob> TWorker::Post(std::function<void()> body) {
    auto job = std::make_shared<TJob>(std::move(body));
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
    }
    queued_.notify_one();
    return job;
}

void TWorker::Run() {
    for (;;) {
        std::shared_ptr<TJob> job;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            if (jobs_.empty()) return; // ending, and every job has run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job->Run();
    }
}

// ---------------------------------------------------------------------------------------
// The delivery of a stream's chunks to its callback (its job on the delivery thread)

class TPoolCallbackThread {
  public:
    TPoolCallbackThread(std::uint64_t board, std::uint32_t sequencer, std::uint32_t type,
                        TALMOR_PCALLBACK callback, std::shared_ptr<TChunkPool> recycle)
        : iBoard(board), iSequencer(sequencer), CallbackType(type), pCallback(callback),
          recycle_(std::move(recycle)) {}

    // Ends the delivery once every chunk queued before it is delivered.
    void Kill() { DataChunkPool.PushKill(); }

    // The job: delivers chunks until the kill request.
    void Execute() {
        while (Chunk* chunk = DataChunkPool.PopFirst()) {
            DeliverChunk(*chunk);
            recycle_->PushLast(chunk);
        }
    }

    TChunkPool DataChunkPool{true};

  private:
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
    // may be ended from inside the callback while its delivery goes on).
    const std::shared_ptr<TChunkPool> recycle_;
    std::vector<std::uint16_t> counts_, status_, timestamps_;
    std::vector<double> volts_;
};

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
            std::make_shared<TPoolCallbackThread>(board, 0, callbackType, callback, EmptyChunkPool);
    // Signalled at first: the fill thread allocates two chunks before it first waits.
    hFillEvent = os::NewEvent(false, true);
    if (hFillEvent == os::kInvalidHandle) throw std::bad_alloc();
}

TPoolAcquireThread::~TPoolAcquireThread() {
    Terminate();
    Join(false);
    os::FreeEvent(hFillEvent);
}

void TPoolAcquireThread::Start(TStreamThreads& threads) {
    fillJob_ = threads.fill.Post([this] { FillExecute(); });
    if (CallbackThread)
        deliveryJob_ = threads.delivery.Post([c = CallbackThread] { c->Execute(); });
    acquireJob_ = threads.acquisition.Post([this] { Execute(); });
}

void TPoolAcquireThread::Terminate() {
    terminated_.store(true);
}

void TPoolAcquireThread::StopFillJob() {
    fillTerminated_.store(true);
    os::SignalEvent(hFillEvent);
    if (fillJob_) fillJob_->Wait();
}

void TPoolAcquireThread::Join(bool waitForDelivery) {
    if (acquireJob_) acquireJob_->Wait();
    // The acquisition sends the delivery its kill as it ends; this one is for a stream
    // whose acquisition never ran (one more kill finds the delivery ended already).
    if (CallbackThread) CallbackThread->Kill();
    StopFillJob();
    if (waitForDelivery && deliveryJob_) deliveryJob_->Wait();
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
    // The callback gets every chunk queued; then its delivery ends.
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

// The streams' library-wide state, under `mutex`: whether shut-down has begun (no stream
// starts then: 21), the threads of each card that streams (by board index; null for a
// card that does not stream or whose threads could not be made), and how many streams
// have been ended (shut-down waits for the count to change).  Lock order: a sequencer's
// mutex, then `mutex`.  `making` is held by the one application thread that makes
// threads, never by a thread of the library and never together with another lock.
//
// Made by start-up and freed by shut-down once no thread is left, never by static
// destruction: at process exit (Windows) that runs after the system has ended every other
// thread, whose workers could then be neither locked nor waited for.
struct TStreams {
    std::mutex mutex;
    std::condition_variable streamEnded;
    bool stopping = false;
    std::vector<std::unique_ptr<TStreamThreads>> threads;
    std::uint64_t endedStreams = 0;
    std::mutex making;
};
std::atomic<TStreams*> g_streams{nullptr};

bool Streams(std::uint64_t iBoard) {
    const TRegisterMap map = Board(iBoard).RegisterMap;
    return map == rmADIO || map == rmHMAIO;
}

// Makes the threads of every card that streams and has none yet.  Only an application
// thread makes them, outside every lock a callback may need, so that no start from a
// callback has to (see the top of stream.h).  A card whose threads cannot be made is
// left without: its starts fail (1359) until a later start makes them.
void MakeStreamThreads() {
    TStreams* streams = g_streams.load();
    if (streams == nullptr || os::OnLibraryThread() || os::UnderLoaderLock()) return;
    std::lock_guard making(streams->making);
    const std::size_t count = BoardCount();
    std::vector<bool> missing(count, false);
    bool any = false;
    {
        std::lock_guard lock(streams->mutex);
        if (streams->stopping) return;
        streams->threads.resize(count);
        for (std::size_t b = 0; b < count; ++b) {
            missing[b] = streams->threads[b] == nullptr && Streams(b);
            any = any || missing[b];
        }
    }
    if (!any) return;
    std::vector<std::unique_ptr<TStreamThreads>> made(count);
    for (std::size_t b = 0; b < count; ++b) {
        if (!missing[b]) continue;
        try {
            made[b] = std::make_unique<TStreamThreads>();
        } catch (...) {
        }
    }
    std::lock_guard lock(streams->mutex);
    if (streams->stopping) return; // the made threads end as `made` goes, outside the lock
    for (std::size_t b = 0; b < count; ++b)
        if (made[b]) streams->threads[b] = std::move(made[b]);
}

std::uint32_t StartStream(std::uint64_t iBoard, std::uint32_t iSequencer, TAcquireMode mode,
                          std::uint32_t sampleCt) {
    const std::uint32_t check = CheckBoard(iBoard);
    if (check != rc::kSuccess) return check;
    if (iSequencer != 0) return rc::kInvalidIndex;
    TDeviceData& d = Board(iBoard);
    if (d.RegisterMap != rmADIO && d.RegisterMap != rmHMAIO) return rc::kBadDevType;
    MakeStreamThreads();
    const std::uint32_t size = ReadPort(iBoard, kChunkSizeRegister, 4);
    const std::uint32_t sizeError = norvex::LastError();
    std::uint32_t status = rc::kInternalError;
    RunOnSequencer(iBoard, 0, [&] {
        TSequencerAcq& s = d.SequencerAcq[0];
        if (s.AcquireThread != nullptr) {
            status = rc::kBusy;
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
        // Shut-down sets `stopping` under this lock and only then ends the streams (each
        // under its sequencer's mutex, held here): a stream either starts before and is
        // ended by it, or is refused.
        TStreams* streams = g_streams.load();
        if (streams == nullptr) {
            status = rc::kNotReady;
            return;
        }
        std::lock_guard lock(streams->mutex);
        if (streams->stopping) {
            status = rc::kNotReady;
            return;
        }
        TStreamThreads* threads =
            iBoard < streams->threads.size() ? streams->threads[iBoard].get() : nullptr;
        if (threads == nullptr) return; // 1359: no thread could be made for the card
        stream->Start(*threads);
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
    // sequencer's mutex is not held while the jobs end.
    TPoolAcquireThread* stream = nullptr;
    RunOnSequencer(iBoard, iSequencer, [&] {
        TPoolAcquireThread* s = Board(iBoard).SequencerAcq[iSequencer].AcquireThread;
        if (s != nullptr && s->MarkEnding()) stream = s;
    });
    if (stream == nullptr) return rc::kNotReady; // none, or another call is ending it
    try {
        stream->Terminate();
        DmaControl(iBoard, kDmaStop);
        // A callback ending a stream does not wait for its delivery, which may be the
        // callback's own or may be waiting for this one's.
        stream->Join(!os::OnLibraryThread());
    } catch (...) {
        // Ending goes on: the destructor below ends what still runs.
    }
    RunOnSequencer(iBoard, iSequencer,
                   [&] { Board(iBoard).SequencerAcq[iSequencer].AcquireThread = nullptr; });
    delete stream; // frees its pools
    if (TStreams* streams = g_streams.load()) {
        {
            std::lock_guard lock(streams->mutex);
            ++streams->endedStreams;
        }
        streams->streamEnded.notify_all();
    }
    return rc::kSuccess;
}

// Shut-down's end of the stream of one board: one it ends itself, or one whose ending
// another call has begun, which it waits for.
void EndOnShutdown(TStreams& streams, std::uint64_t iBoard) {
    for (;;) {
        std::uint64_t ended = 0;
        {
            std::lock_guard lock(streams.mutex);
            ended = streams.endedStreams;
        }
        if (EndStream(iBoard, 0) == rc::kSuccess) return;
        bool busy = false;
        RunOnSequencer(iBoard, 0,
                       [&] { busy = Board(iBoard).SequencerAcq[0].AcquireThread != nullptr; });
        if (!busy) return;
        std::unique_lock lock(streams.mutex);
        streams.streamEnded.wait(lock, [&] { return streams.endedStreams != ended; });
    }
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
    TStreams* streams = g_streams.load();
    if (streams == nullptr) {
        g_streams = new TStreams;
        return;
    }
    std::lock_guard lock(streams->mutex);
    streams->stopping = false;
}

bool StartsRefused() {
    TStreams* streams = g_streams.load();
    if (streams == nullptr) return true;
    std::lock_guard lock(streams->mutex);
    return streams->stopping;
}

namespace {
// The core starts and stops the streams through its subsystem hooks: registered while the
// program (or the library) initialises, before anything can start the library.
[[maybe_unused]] const bool g_registered = [] {
    RegisterThreadedSubsystem({&AllowStreams, &EndStreamsOnShutdown, &StopStreamsAtExit});
    return true;
}();
} // namespace

void EndStreamsOnShutdown(std::size_t boardCount) {
    TStreams* streams = g_streams.load();
    if (streams == nullptr) return;
    // From now on no stream starts, also not from a callback (see StartStream).
    {
        std::lock_guard lock(streams->mutex);
        streams->stopping = true;
    }
    for (std::uint64_t b = 0; b < boardCount; ++b) {
        try {
            EndOnShutdown(*streams, b);
        } catch (...) {
        }
    }
    // No stream is left and none can start: the threads run what is queued (the
    // delivery of ended streams, whose callbacks may still call the library) and end.
    std::vector<std::unique_ptr<TStreamThreads>> threads;
    {
        std::lock_guard lock(streams->mutex);
        threads.swap(streams->threads);
    }
    threads.clear();
    delete g_streams.exchange(nullptr);
}

void StopStreamsAtExit(std::size_t boardCount) {
    for (std::uint64_t b = 0; b < boardCount; ++b) {
        // Read without its lock: the thread that held it may have died holding it.  A
        // stream is the sequencer's from its start until its ending has freed it.
        TPoolAcquireThread* stream = Board(b).SequencerAcq[0].AcquireThread;
        if (stream != nullptr) stream->StopStream();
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
