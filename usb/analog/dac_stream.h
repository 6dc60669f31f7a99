// Analog output streaming: what the rest of the library needs of it.
//
// A stream module's frames are cut into 8192-byte DAC blocks on the application's thread
// and queued; its worker (TDACWorker) sends them to bulk pipe 2, one bulk write each, and
// starts output by itself once 163840 bytes have gone.  The worker's owner is the stream:
// the close waits for it to send everything and end; a close of the module (every close
// path: KORIX_CloseDevice, reload, discovery of a removed module's slot) and library unload
// end it at once, the queued blocks dropped.  A worker that meets a removed module or a
// failed write ends its own work and leaves the error for the application's next call.
#pragma once

#include "device_table.h"
#include "norvex/library_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace korix {

// A DAC block: 4096 words (8192 bytes), the last of a stream may hold fewer.  An empty
// block owns no words: blocks are made by TDACWorker::NewBlock, which reuses sent ones.
inline constexpr std::uint32_t kDACBlockWords = 4096;
struct TDACBlock {
    std::unique_ptr<std::uint16_t[]> words;
    std::uint32_t count = 0;
};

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
    // bit 13 is set on every `used`-th word of the frame and bit 14 on its last word.
    void QueueFrame(const std::uint16_t* words, std::size_t count, bool marks, std::uint32_t used);
    // Queues what is pending and, with endMark, marks the last word that will be sent with
    // bit 15 (a lone word 0xE000 when nothing is left to send); then lets the worker end
    // once everything is sent, and waits for that.
    void Close(bool endMark);

    // Starts output (request 0xB0 value 1) unless it has been started: 183 then.  The
    // application's DACOutputStart, and the worker once the module's buffer is primed.
    std::uint32_t StartOutput();

    // Ends the thread at once, dropping what is queued: it stops at its next wake-up, and
    // a write waiting for the module is ended by aborting pipe 2.  Joins as the mode allows.
    void End(norvex::JoinMode mode);
    // Whether the worker's work has ended (all sent after a close, or a failure); the error
    // that ended it (0 when none: 1617 when the module has gone).
    bool Finished();
    std::uint32_t Result();
    bool IsCurrentThread() const;

  private:
    void Execute();
    // A block to fill: a spare one when there is one.
    TDACBlock NewBlock();
    void Queue(std::vector<TDACBlock>& blocks, std::uint32_t extraCounts);
    void Fail(std::uint32_t result);

    const std::uint32_t Index; // the slot
    std::mutex hDACDataMutex;
    std::condition_variable semaphoreSignal_;
    std::uint32_t hDACDataSem = 0; // the semaphore's count
    std::deque<TDACBlock> DACData;
    std::vector<TDACBlock> spares_; // blocks sent, for reuse
    bool closing_ = false;          // the close's wake-up may end the worker
    bool bDACAborting = false;      // End: the worker stops at its next wake-up
    std::atomic<bool> bDACStarted{false};
    bool finished_ = false;
    std::uint32_t result_ = 0;
    TDACBlock PendingDACData;                       // the application's thread only
    std::unique_ptr<norvex::LibraryThread> thread_; // last: its body uses the fields above
};

// Ends the slot's stream, whatever its state: its worker at once, the open and closing
// flags cleared (EndSlotThreads: a close of the module, removal, library unload; at process
// exit the worker is left to the system).  On the worker's own thread it does nothing.
void EndDACStream(std::uint32_t slot, norvex::JoinMode mode = norvex::JoinMode::kNormal);

} // namespace korix
