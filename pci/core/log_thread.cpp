#include "log_thread.h"

#include "norvex/last_error.h"

#include <atomic>
#include <cstdio>

namespace talmor {

bool TSemaphore::Release() {
    {
        std::lock_guard lock(mutex_);
        if (count_ >= maximum_) return false;
        ++count_;
    }
    cv_.notify_one();
    return true;
}

void TSemaphore::Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

TLogThread::TLogThread(os::Hive hive, os::WString key) : hive_(hive), key_(std::move(key)) {}

TLogThread::~TLogThread() {
    PostKill();
    if (thread_) {
        thread_->Join();
    } else {
        // Never started: the queued lines are written here, up to the kill request.
        Execute();
    }
    FreeLinks(pEmptyLink);
    FreeLinks(pFirstLink);
}

void TLogThread::Start() {
    std::lock_guard lock(threadMutex_);
    if (!thread_) thread_ = os::StartThread([this] { Execute(); });
}

bool TLogThread::Started() {
    std::lock_guard lock(threadMutex_);
    return thread_ != nullptr;
}

void TLogThread::Abandon() {
    // Nothing is freed either (the record stays, and the thread's with it): the threads
    // the system ended may have held the heap's lock.
    if (thread_) thread_->Abandon();
}

TLogLink* TLogThread::TakeEmptyLink() {
    {
        std::lock_guard lock(hEmptyMutex);
        if (TLogLink* link = pEmptyLink) {
            pEmptyLink = link->pNext;
            link->pNext = nullptr;
            return link;
        }
    }
    return new TLogLink;
}

void TLogThread::RecycleLink(TLogLink* link) {
    link->LogStr.clear();
    std::lock_guard lock(hEmptyMutex);
    link->pNext = pEmptyLink;
    pEmptyLink = link;
}

void TLogThread::PostLog(const os::WString& LogStr) {
    TLogLink* link = TakeEmptyLink();
    try {
        link->LogStr = LogStr;
    } catch (...) {
        RecycleLink(link);
        throw;
    }
    link->pNext = nullptr;
    {
        std::lock_guard lock(hQueueMutex);
        if (pLastLink)
            pLastLink->pNext = link;
        else
            pFirstLink = link;
        pLastLink = link;
    }
    hQueueSem.Release();
}

void TLogThread::PostKill() {
    hQueueSem.Release();
}

TLogLink* TLogThread::DequeueLink() {
    hQueueSem.Wait();
    std::lock_guard lock(hQueueMutex);
    TLogLink* link = pFirstLink;
    if (link) {
        pFirstLink = link->pNext;
        if (pFirstLink == nullptr) pLastLink = nullptr;
        link->pNext = nullptr;
    }
    return link;
}

void TLogThread::Execute() {
    std::uint32_t counter = 0;
    os::RegKey key = 0;
    bool open = false;
    try {
        while (TLogLink* link = DequeueLink()) {
            if (!open) {
                if (os::OpenRegKey(hive_, key_, true, &key) != 0) {
                    // The line goes back to the front of the queue for destroy to free.
                    std::lock_guard lock(hQueueMutex);
                    link->pNext = pFirstLink;
                    pFirstLink = link;
                    if (pLastLink == nullptr) pLastLink = link;
                    break;
                }
                open = true;
            }
            char name[9];
            std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(counter));
            const os::WString valueName(name, name + 8);
            const os::WString& text = link->LogStr;
            const auto bytes = static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t));
            const bool written =
                os::SetRegValue(key, valueName, os::kRegSz, text.c_str(), bytes) == 0;
            RecycleLink(link);
            if (!written) break;
            ++counter;
            if (os::SetRegValue(key, u"", os::kRegDword, &counter, sizeof counter) != 0) break;
        }
    } catch (...) {
        // Ends quietly; destroy frees what is still queued.
    }
    if (open) os::CloseRegKey(key);
}

void TLogThread::FreeLinks(TLogLink* first) {
    while (first) {
        TLogLink* next = first->pNext;
        delete first;
        first = next;
    }
}

std::size_t TLogThread::SpareLinks() {
    std::lock_guard lock(hEmptyMutex);
    std::size_t n = 0;
    for (TLogLink* l = pEmptyLink; l; l = l->pNext)
        ++n;
    return n;
}

std::size_t TLogThread::QueuedLines() {
    std::lock_guard lock(hQueueMutex);
    std::size_t n = 0;
    for (TLogLink* l = pFirstLink; l; l = l->pNext)
        ++n;
    return n;
}

namespace {
std::atomic<TLogThread*> g_LogThread{nullptr};
// Whether the thread of the current log was asked for already (it is asked for once:
// a system that cannot make it now is not asked on every call).
std::atomic<bool> g_LogStartTried{false};
} // namespace

void StartLog() {
    if (g_LogThread.load() == nullptr) {
        g_LogStartTried = false;
        g_LogThread = new TLogThread;
    }
}

void StopLog(bool exiting) {
    TLogThread* log = g_LogThread.exchange(nullptr);
    if (log == nullptr) return;
    if (exiting) {
        log->Abandon(); // and the record stays: the dead thread may hold its locks
        return;
    }
    delete log;
}

void EnsureLogRunning() noexcept {
    if (g_LogStartTried.load(std::memory_order_acquire)) return;
    TLogThread* log = g_LogThread.load();
    if (log == nullptr || os::UnderLoaderLock()) return;
    norvex::LastErrorKeeper keep;
    try {
        log->Start();
    } catch (...) {
        // No thread: the lines stay queued and shut-down writes them.
    }
    g_LogStartTried.store(true, std::memory_order_release);
}

void PostLog(const os::WString& LogStr) {
    TLogThread* log = g_LogThread.load();
    if (log == nullptr) return;
    log->PostLog(LogStr);
    EnsureLogRunning();
}

TLogThread* LogThread() {
    return g_LogThread;
}

} // namespace talmor
