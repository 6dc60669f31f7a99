// The library's log: any code posts a line; a background thread writes the lines,
// numbered, into the current user's registry.  Posting never waits for the writer.
#pragma once

#include "platform.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace talmor {

// Where the log goes: HKEY_CURRENT_USER, this key (64-bit view).
inline constexpr const char16_t* kLogKey = u"Software\\NORVEX\\TALMOR\\";

struct TLogLink {
    TLogLink* pNext = nullptr;
    os::WString LogStr;
};

// A counting semaphore: Release adds one, Wait takes one or waits for it.
class TSemaphore {
  public:
    explicit TSemaphore(std::uint32_t maximum) : maximum_(maximum) {}
    bool Release();
    void Wait();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint32_t count_ = 0;
    const std::uint32_t maximum_;
};

class TLogThread {
  public:
    // Creates the locks and the semaphore and starts the thread at once.
    explicit TLogThread(os::Hive hive = os::Hive::CurrentUser, os::WString key = kLogKey);
    // Posts a kill request behind every queued line, waits for the thread to end and
    // frees every link.
    ~TLogThread();
    TLogThread(const TLogThread&) = delete;
    TLogThread& operator=(const TLogThread&) = delete;

    void PostLog(const os::WString& LogStr);
    void PostKill();
    // The process is exiting and the system has ended the thread: nothing is waited
    // for or freed (the thread may have died holding a lock).
    void Abandon();

    // Spare links and queued lines now (for tests).
    std::size_t SpareLinks();
    std::size_t QueuedLines();

  private:
    TLogLink* TakeEmptyLink();
    TLogLink* DequeueLink();
    void RecycleLink(TLogLink* link);
    void Execute();
    static void FreeLinks(TLogLink* first);

    const os::Hive hive_;
    const os::WString key_;
    TLogLink* pEmptyLink = nullptr;
    std::mutex hEmptyMutex;
    TLogLink* pFirstLink = nullptr;
    TLogLink* pLastLink = nullptr;
    std::mutex hQueueMutex;
    TSemaphore hQueueSem{0xFFFFFFF};
    std::unique_ptr<os::Thread> thread_;
};

// The library's log thread, created by start-up and destroyed by shut-down.
void StartLog();
// exiting: the process is ending (see TLogThread::Abandon).
void StopLog(bool exiting);
// Posts a line to the library's log thread; nothing when there is none.
void PostLog(const os::WString& LogStr);
// The library's log thread, or null.
TLogThread* LogThread();

} // namespace talmor
