// Bulk acquisition: a background worker reads a caller-sized block of raw ADC samples
// from pipe 0x86 into the caller's buffer.  What the rest of the library needs of it: the
// worker (its progress and its end), starting one for a fast scan, and ending workers on
// close, removal and unload.
#pragma once

#include "device_table.h"
#include "norvex/library_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace korix {

// How the module is armed: the scanning ADC with a sample count, or the ADC samples
// inside the digital stream.
enum TBCStyle : std::uint8_t { bsADC = 0, bsDIO = 1 };

// The worker of one bulk acquisition.  Created idle, filled, then started; its thread arms
// the module, reads pipe 0x86 until the block is full (reads of at least 1 MiB into its
// own buffer, each copied into the caller's buffer without faulting) and sends the stop
// request.  The object outlives its thread: the record keeps it, with its result, until
// the next acquisition, close, removal or unload ends and frees it.
class TADCWorker {
  public:
    TADCWorker(std::uint32_t slot, TBCStyle style, std::uint32_t blockSize, std::uint32_t bytes,
               void* target);
    ~TADCWorker();
    TADCWorker(const TADCWorker&) = delete;
    TADCWorker& operator=(const TADCWorker&) = delete;

    // Starts the thread (once).
    void Start();
    // Bytes still to acquire; 0 once the worker has finished, failed or been aborted.
    std::int32_t BytesLeft() const { return BytesLeft_.load(); }
    // Whether the thread's work is done; its result (0 after a complete acquisition, 995
    // after an abort, else the error that ended it).
    bool Finished() const;
    std::uint32_t Result() const;
    // Waits for the end, or for the arm request to have been sent; false on time-out.
    bool WaitFinished(std::chrono::milliseconds timeout) const;
    bool WaitArmed(std::chrono::milliseconds timeout) const;
    // Asks the worker to stop before its next read.
    void Abort() { bAbort = true; }
    // Ends the thread: asks it to stop, aborts pipe 0x86 until it has (a read waiting for
    // data that never comes ends with it), and joins it as the mode allows.
    void End(norvex::JoinMode mode);
    // Whether the calling thread is this worker's own.
    bool IsCurrentThread() const;

  private:
    void Execute();
    // Arms, reads and stops; the result.
    std::uint32_t Acquire();
    void Finish(std::uint32_t result);

    const std::uint32_t DI;         // the slot, resolved at the start
    const std::uint32_t TargetPipe; // always 0x86
    std::atomic<std::int32_t> BytesLeft_;
    std::uint8_t* pTar;
    const TBCStyle BCStyle;
    const std::uint32_t BlockSize;
    std::atomic<bool> bAbort{false};
    std::vector<std::uint8_t> ADBuf;

    mutable std::mutex stateMutex_;
    mutable std::condition_variable stateChanged_;
    bool armed_ = false;
    bool finished_ = false;
    std::uint32_t result_ = 0;
    std::unique_ptr<norvex::LibraryThread> thread_; // last: its body uses the fields above
};

// Whether the module's bulk worker has not yet published its end (the busy rule).
bool BulkAcquisitionRunning(const TDeviceData& d);

// Destroys a finished bulk worker and clears ADCWorker; does nothing when there is none or
// it is still running.
void DropFinishedBulkWorker(TDeviceData& d);

// Ends and frees the slot's bulk worker, running or not (EndSlotThreads, and the next
// acquisition for a finished one); at process exit it is left to the system.  On the
// worker's own thread it does nothing (the worker never ends itself).
void EndBulkWorker(TDeviceData& d, norvex::JoinMode mode);

// ADC_BulkAcquire's body: starts an acquisition of `bufSize` bytes into `pBuf`.  On
// success `worker` (when given) is the started worker, which the record owns.
std::uint32_t StartBulkAcquire(std::uint32_t deviceIndex, std::uint32_t bufSize, void* pBuf,
                               TADCWorker** worker = nullptr);

} // namespace korix
