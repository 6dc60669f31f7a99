// ADC sequencer streams: sequencer 0 of a card with 32-bit sequencer registers streams
// its raw samples by ping-pong DMA, chunk by chunk, to the application's callback or into
// a queue the application polls and clears.
//
// A stream has three threads, all started by the call that starts the stream (never by
// another of the library's threads, so none is ever started while the system's loader
// lock may be held):
//   - the acquisition thread keeps one DMA transfer pending and hands every filled chunk
//     on, at time-critical priority;
//   - the fill thread allocates empty chunks ahead of need;
//   - with a callback, the callback thread converts each chunk and calls the application,
//     then gives the chunk back for the next transfer.
// Chunks move between threads only through pools, and every chunk has one holder at a
// time: a pool, the acquisition thread (while its transfer is pending) or the callback
// thread (while it delivers it); whoever holds it last frees it.
#pragma once

#include "board_table.h"
#include "log_thread.h"
#include "system.h"
#include "talmor.h"

#include <atomic>
#include <cstdint>
#include <deque>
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

class TPoolCallbackThread;

// One stream: its pools and threads.  The sequencer's AcquireThread points to it from
// the start until ADC_AcquireEnd.
class TPoolAcquireThread {
  public:
    // streamTemplate: the sequencer control word of the stream (its start sets bit 16
    // in it, its stop writes it as it is).
    TPoolAcquireThread(std::uint64_t iBoard, std::uint32_t presetChunkSize,
                       std::uint32_t streamTemplate, TAcquireMode mode, std::uint32_t blockSampleCt,
                       std::uint32_t callbackType, TALMOR_PCALLBACK callback);
    // Ends what still runs and frees the pools with every chunk in them.
    ~TPoolAcquireThread();
    TPoolAcquireThread(const TPoolAcquireThread&) = delete;
    TPoolAcquireThread& operator=(const TPoolAcquireThread&) = delete;

    // Starts the fill thread, the callback thread (if any) and the stream.
    void Start();
    // Asks the stream to end: a transfer issued from now on is stopped at once.
    void Terminate();
    // Waits for the acquisition and fill threads to end; the callback thread too, unless
    // the caller is a callback thread (it is then kept until EndOrphans, as it may still
    // be delivering).
    void Join();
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
    void StopStream();
    void StopFillThread();

    const std::uint64_t iBoard;
    std::atomic<std::uint32_t> ChunkSize;
    std::shared_ptr<TChunkPool> EmptyChunkPool;
    std::unique_ptr<TChunkPool> FinalChunkPool_;
    std::unique_ptr<TPoolCallbackThread> CallbackThread;
    const TAcquireMode AcquireMode;
    std::uint32_t BlockSampleCt;
    const std::uint32_t template_;
    bool ending_ = false; // under the sequencer's mutex

    std::atomic<bool> terminated_{false};
    std::atomic<bool> fillTerminated_{false};
    os::Handle hFillEvent = os::kInvalidHandle;
    std::unique_ptr<os::Thread> fillThread_;
    std::unique_ptr<os::Thread> thread_;
};

// Shut-down: refuses every start from now on (21), then ends the sequencer-0 streams of
// the boards and waits for every callback thread.
void EndStreamsOnShutdown(std::size_t boardCount);
// Start-up: streams may start (again, after a shut-down in the same process).
void AllowStreams();
// Waits for callback threads whose stream was ended from inside a callback (called from a
// callback thread: only for those that have finished).
void EndOrphans();

} // namespace talmor
