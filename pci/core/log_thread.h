// The library's log: any code posts a line; a background thread writes the lines,
// numbered, into the current user's registry.  Posting never waits for the writer.
//
// The writer thread is not started while the system's loader lock is held (the library's
// load and unload notifications on Windows), since a thread that is still starting there
// could neither be waited for nor safely ended at unload.  Start-up makes the log record;
// the thread starts on the first call from the application (or the first line posted
// outside the loader lock).  Lines posted before are queued and written once it runs, or
// by shut-down itself when it never ran.
#pragma once

#include "system.h"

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
    // Creates the locks and the semaphore; the thread starts with Start.
    explicit TLogThread(os::Hive hive = os::Hive::CurrentUser, os::WString key = kLogKey);
    // Posts a kill request behind every queued line and waits for the thread to end (or,
    // when it never started, writes the queued lines itself), then frees every link.
    ~TLogThread();

    // Starts the writer thread unless it runs already; returns once it runs.  Never
    // called with the loader lock held.  Throws when no thread can be made.
    void Start();
    bool Started();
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
    std::mutex threadMutex_;
    std::unique_ptr<os::Thread> thread_;
};

// The library's log, made by start-up (without its thread) and destroyed by shut-down.
void StartLog();
// exiting: the process is ending (see TLogThread::Abandon).
void StopLog(bool exiting);
// Starts the library's log thread unless it runs, there is no log, or the loader lock is
// held.  Never fails: without a thread the lines stay queued for shut-down.  Keeps the
// thread's last error.
void EnsureLogRunning() noexcept;
// Posts a line to the library's log (and starts its thread as EnsureLogRunning does);
// nothing when there is no log.
void PostLog(const os::WString& LogStr);
// The library's log, or null.
TLogThread* LogThread();

} // namespace talmor
