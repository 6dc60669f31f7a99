// Analog output streaming: what the rest of the library needs of it.
//
// A stream module's frames are cut into 8192-byte DAC blocks on the application's thread
// and queued; its worker (TDACWorker) sends them to bulk pipe 2, one bulk write each, and
// starts output by itself once 163840 bytes have gone.  The worker belongs to the stream:
// the close waits for it to send everything and end; a close of the module (every close
// path: KORIX_CloseDevice, reload, discovery of a removed module's slot) and library unload
// end it at once, the queued blocks dropped.  A worker that meets a removed module or a
// failed write ends its own work and leaves the error for the application's next call.
//
// The slot's worker is kept in a table of shared references (the record's WorkerThread
// points at it): every call that hands the worker blocks or waits on it holds a reference
// for its whole run, so a worker taken out of the slot meanwhile (the module closed on
// another thread, which is the way out of a close that waits for a module that takes
// nothing) lives until that call has done with it.
#pragma once
#include "device_table.h"
#include "norvex/library_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace korix {

// A DAC block: 4096 words (8192 bytes), the last of a stream may hold fewer.  Blocks move
// between the frame being cut, the queue, the write and the spares as the nodes of lists,
// spliced: once a frame's blocks are had, queuing and sending them allocate nothing.
inline constexpr std::uint32_t kDACBlockWords = 4096;
struct TDACBlock {
    std::unique_ptr<std::uint16_t[]> words;
    std::uint32_t count = 0;
};
using TDACBlocks = std::list<TDACBlock>;

class TDACWorker {
  public:
    explicit TDACWorker(std::uint32_t index);
    ~TDACWorker();
    TDACWorker(const TDACWorker&) = delete;
    TDACWorker& operator=(const TDACWorker&) = delete;

    // Starts the thread (once).
    void Start();

    // The application's side (one thread at a time).  Blocks waiting to be sent.
    std::size_t Waiting();
    // Appends the words to the stream: whole blocks are queued (one semaphore count each),
    // the rest waits in PendingDACData.  With marks, every word's bits 12-15 are cleared,
    // bit 13 is set on every `used`-th word of the frame and bit 14 on its last word.  8
    // when memory for the frame's blocks cannot be had: nothing of it is queued then.
    std::uint32_t QueueFrame(const std::uint16_t* words, std::size_t count, bool marks,
                             std::uint32_t used);
    // Queues what is pending and, with endMark, marks the last word that will be sent with
    // bit 15 (a lone word 0xE000 when nothing is left to send); the worker then ends once
    // everything is sent.  8 when memory for the lone word cannot be had: the stream is as
    // it was.
    std::uint32_t QueueEnd(bool endMark);
    // Waits until the worker's work has ended: everything sent after QueueEnd, a failure,
    // or End from another thread.
    void WaitFinished();

    // Starts output (request 0xB0 value 1) unless it has been started, or a start is under
    // way: 183 then.  The application's DACOutputStart.
    std::uint32_t StartOutput();

    // Ends the thread at once, dropping what is queued: it stops at its next wake-up, and
    // a write waiting for the module is ended by aborting pipe 2.  Work left undone ends
    // with 995.  Joins as the mode allows.
    void End(norvex::JoinMode mode);
    // Whether the worker's work has ended (all sent after a close, or a failure); the error
    // that ended it (0 when none: 1617 when the module has gone).
    bool Finished();
    std::uint32_t Result();
    bool IsCurrentThread() const;

  private:
    enum class TStart { stIdle, stStarting, stStarted };

    void Execute();
    // The worker's start once the module's buffer is primed: a start the application has
    // under way is waited for, and output is started here unless that one started it.
    std::uint32_t PrimingStart();
    // Sends the start request once the start state has been moved to stStarting.
    std::uint32_t SendStart();
    // Blocks to fill: spare ones first.
    TDACBlocks NewBlocks(std::size_t n);
    void Fail(std::uint32_t result);

    const std::uint32_t Index; // the slot
    std::mutex hDACDataMutex;
    std::condition_variable semaphoreSignal_;
    std::uint32_t hDACDataSem = 0; // the semaphore's count
    TDACBlocks DACData;
    TDACBlocks spares_;        // whole blocks sent, for reuse
    bool closing_ = false;     // the close's wake-up may end the worker
    bool bDACAborting = false; // End: the worker stops at its next wake-up
    // bDACStarted, and a start request on its way (the application's or the worker's): a
    // start that fails leaves output to the other.
    TStart startState_ = TStart::stIdle;
    bool finished_ = false;
    std::uint32_t result_ = 0;
    TDACBlocks PendingDACData;                      // the application's thread only: 0 or 1
    std::unique_ptr<norvex::LibraryThread> thread_; // last: its body uses the fields above
};

// Ends the slot's stream, whatever its state: its worker at once, the open and closing
// flags cleared (EndSlotThreads: a close of the module, removal, library unload; at process
// exit the worker is left to the system).  On the worker's own thread it does nothing.  A
// close waiting on the worker meanwhile returns once it has ended.
void EndDACStream(std::uint32_t slot, norvex::JoinMode mode = norvex::JoinMode::kNormal);

} // namespace korix
