// ADC sequencer streams: sequencer 0 of a card with 32-bit sequencer registers streams
// its raw samples by ping-pong DMA, chunk by chunk, to the application's callback or into
// a queue the application polls and clears.
//
// A stream's work runs on three threads of its card:
//   - the acquisition thread keeps one DMA transfer pending and hands every filled chunk
//     on, at time-critical priority;
//   - the fill thread allocates empty chunks ahead of need;
//   - with a callback, the delivery (callback) thread converts each chunk and calls the
//     application, then gives the chunk back for the next transfer.
// The threads belong to the card, not to one stream: they are made by the first start
// from an application thread (for every card that streams) and kept until shut-down, and
// each stream runs its parts as jobs on them.  So a callback that ends its stream and
// starts the next starts no thread: a thread started from one of the library's own
// threads could not begin while the system's loader lock is held by an unload (on
// Windows), and the unload could then neither wait for it nor end it.  The delivery
// thread runs its jobs in order: a stream ended from inside a callback still delivers
// what it queued before the next stream's first chunk.
//
// Chunks move between threads only through pools, and every chunk has one holder at a
// time: a pool, the acquisition thread (while its transfer is pending) or the delivery
// thread (while it delivers it); whoever holds it last frees it.
#pragma once

#include "board_table.h"
#include "log_thread.h"
#include "system.h"
#include "talmor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace talmor {

// A block of raw samples that one DMA transfer fills.
struct Chunk {
    explicit Chunk(std::uint32_t capacity);
    std::unique_ptr<std::uint32_t[]> data;
    std::uint32_t capacity;  // bytes
    std::uint32_t bytes = 0; // bytes the transfer filled
};

// A queue of chunks under its own lock; with a semaphore, PopFirst waits for a chunk (or
// a kill request, which makes it return null).
class TChunkPool {
  public:
    explicit TChunkPool(bool withSemaphore);
    // Frees every chunk still queued.
    ~TChunkPool();
    TChunkPool(const TChunkPool&) = delete;
    TChunkPool& operator=(const TChunkPool&) = delete;

    void PushLast(Chunk* chunk);
    void PushFirst(Chunk* chunk);
    Chunk* PopFirst();
    Chunk* PopLast();
    void PushKill();
    bool bGotData();
    // Takes every queued chunk out at once (the caller frees them).
    std::deque<Chunk*> DetachAll();

  private:
    std::unique_ptr<TSemaphore> hPoolSem;
    std::mutex hPoolMutex;
    std::deque<Chunk*> list_;
};

enum TAcquireMode : std::uint8_t { amBlock = 0, amStream = 1 };

// A piece of work for a TWorker; whoever waits for it holds it.
class TJob {
  public:
    explicit TJob(std::function<void()> body) : body_(std::move(body)) {}
    TJob(const TJob&) = delete;
    TJob& operator=(const TJob&) = delete;
    // Runs the body (a failure in it ends only the body), then marks the job done.
    void Run();
    // Waits until the job is done.
    void Wait();

  private:
    std::function<void()> body_;
    std::mutex mutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;
};

// A thread of the library that runs jobs one after another, in the order they come.
// Waiting for one of its jobs is waiting for a flag, never for the thread itself.
class TWorker {
  public:
    // Starts the thread (never from a thread of the library: see os::StartThread);
    // throws when none can be made.
    TWorker();
    // Runs the jobs still queued, then ends the thread (os::Thread::Join).
    ~TWorker();
    TWorker(const TWorker&) = delete;
    TWorker& operator=(const TWorker&) = delete;

    std::shared_ptr<TJob> Post(std::function<void()> body);

  private:
    void Run();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<TJob>> jobs_;
    bool ending_ = false;
    std::unique_ptr<os::Thread> thread_;
};

// The threads of a card that streams (see the top of this file).  Destroyed in reverse:
// the delivery thread ends first, once it has delivered every ended stream's chunks.
struct TStreamThreads {
    TWorker acquisition;
    TWorker fill;
    TWorker delivery;
};

class TPoolCallbackThread;

// One stream: its pools and its jobs on the card's threads.  The sequencer's
// AcquireThread points to it from the start until ADC_AcquireEnd.
class TPoolAcquireThread {
  public:
    // streamTemplate: the sequencer control word of the stream (its start sets bit 16
    // in it, its stop writes it as it is).
    TPoolAcquireThread(std::uint64_t iBoard, std::uint32_t presetChunkSize,
                       std::uint32_t streamTemplate, TAcquireMode mode, std::uint32_t blockSampleCt,
                       std::uint32_t callbackType, TALMOR_PCALLBACK callback);
    // Ends what still runs (without waiting for the delivery) and frees the pools with
    // every chunk in them.
    ~TPoolAcquireThread();
    TPoolAcquireThread(const TPoolAcquireThread&) = delete;
    TPoolAcquireThread& operator=(const TPoolAcquireThread&) = delete;

    // Gives the card's threads the fill job, the delivery job (if any) and the stream.
    void Start(TStreamThreads& threads);
    // Asks the stream to end: a transfer issued from now on is stopped at once.
    void Terminate();
    // Waits for the acquisition and fill jobs to end; with waitForDelivery also for the
    // delivery of every chunk queued (never from a thread of the library: a delivery
    // waits for nothing, so nothing a callback waits for may wait for a delivery).
    void Join(bool waitForDelivery);
    // The stream's stop writes (sequencer 0 stopped, register 64 cleared, DMA stopped),
    // with no lock taken and nothing waited for.
    void StopStream();
    // Claims the ending of the stream for one ADC_AcquireEnd; false when another call has
    // it already.  Under the sequencer's mutex.
    bool MarkEnding() {
        if (ending_) return false;
        ending_ = true;
        return true;
    }

    TChunkPool* FinalChunkPool() { return FinalChunkPool_.get(); }

  private:
    void Execute();
    void FillExecute();
    Chunk* TakeEmptyChunk();
    void StopFillJob();

    const std::uint64_t iBoard;
    std::atomic<std::uint32_t> ChunkSize;
    std::shared_ptr<TChunkPool> EmptyChunkPool;
    std::unique_ptr<TChunkPool> FinalChunkPool_;
    // Shared with its job: a stream ended from inside a callback is freed while its
    // delivery goes on.
    std::shared_ptr<TPoolCallbackThread> CallbackThread;
    const TAcquireMode AcquireMode;
    std::uint32_t BlockSampleCt;
    const std::uint32_t template_;
    bool ending_ = false; // under the sequencer's mutex

    std::atomic<bool> terminated_{false};
    std::atomic<bool> fillTerminated_{false};
    os::Handle hFillEvent = os::kInvalidHandle;
    std::shared_ptr<TJob> acquireJob_, fillJob_, deliveryJob_;
};

// Shut-down: refuses every start from now on (21), ends the sequencer-0 stream of every
// board (also one whose ending another call, perhaps a callback, has begun: it is waited
// for), then ends the cards' threads once they have delivered what ended streams queued.
// The board table is still whole until it returns.
void EndStreamsOnShutdown(std::size_t boardCount);
// Process exit: the system has ended every other thread already, perhaps inside one of
// the library's locks.  Each running stream gets its stop writes, with no lock taken and
// nothing waited for; nothing is freed.
void StopStreamsAtExit(std::size_t boardCount);
// Start-up: streams may start (again, after a shut-down in the same process).
void AllowStreams();
// Whether shut-down has begun refusing starts (for tests that act out an unload).
bool StartsRefused();

} // namespace talmor
