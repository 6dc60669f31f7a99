// Library threads: Win32 threads with a release step on Windows, std::thread elsewhere.
#include "norvex/library_thread.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <new>
#include <time.h>

// The start of this module's image: its module handle, known without asking the loader.
extern "C" IMAGE_DOS_HEADER __ImageBase;
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace norvex {

#ifdef _WIN32

namespace {

// Set while the library unloads: a thread that has yet to begin is given up.
HANDLE UnloadingEvent() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}
std::atomic<bool> g_unloading{false};
// Threads given up since the last unload began, each owed a reference to the library.
std::atomic<long> g_abandoned{0};

// A thread's phase: made, running its body (and then waiting for release), given up
// (before it began, or after its release while the unload held the loader lock), or on
// its way out by the system's ordinary exit.
enum : LONG { kCreated = 0, kRunning = 1, kAbandoned = 2, kExiting = 3 };

HMODULE ThisLibrary() {
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

} // namespace

void SetLibraryUnloading(bool unloading) {
    g_unloading = unloading;
    if (const HANDLE event = UnloadingEvent()) {
        if (unloading)
            ::SetEvent(event);
        else
            ::ResetEvent(event);
    }
}

void KeepLibraryForAbandonedThreads() {
    // The unload holds the loader lock, so no abandoned thread can yet have begun and
    // dropped a reference not taken.
    for (long n = g_abandoned.exchange(0); n > 0; --n) {
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&__ImageBase), &self);
    }
}

struct LibraryThread::State {
    std::function<void()> body;
    volatile LONG phase = kCreated;
    HANDLE started = nullptr;
    HANDLE finished = nullptr;
    HANDLE release = nullptr;
    HANDLE thread = nullptr;

    ~State() {
        for (HANDLE h : {started, finished, release, thread})
            if (h != nullptr) ::CloseHandle(h);
    }
    static DWORD WINAPI Entry(void* p) {
        auto* s = static_cast<State*>(p);
        if (::InterlockedCompareExchange(&s->phase, kRunning, kCreated) != kCreated) {
            // Given up by an unload that began first (its state is left to this thread,
            // which never frees it: nothing else of the library may run here).
            ::FreeLibraryAndExitThread(ThisLibrary(), 0);
        }
        ::SetEvent(s->started);
        try {
            s->body();
        } catch (...) {
        }
        ::SetEvent(s->finished);
        ::WaitForSingleObject(s->release, INFINITE);
        // Released.  A joiner that stopped waiting for this exit because the library began
        // to unload meanwhile has taken a reference to the library for this thread: it is
        // dropped on the way out, so the library stays mapped until the thread has left it.
        if (::InterlockedCompareExchange(&s->phase, kExiting, kRunning) != kRunning)
            ::FreeLibraryAndExitThread(ThisLibrary(), 0);
        return 0;
    }
};

LibraryThread::LibraryThread(std::function<void()> body) : state_(new State{std::move(body)}) {
    // The threads library of the C runtime, linked into each library, looks up the
    // system's precise clock (GetModuleHandle, GetProcAddress: the loader lock) the first
    // time anything in that library reads the real-time clock, as every timed wait does.
    // Were that a library thread's first timed wait while the library is being unloaded,
    // the thread would stop there, holding the lock it waits under, until the unload is
    // over, and the unload waits for that lock or that thread.  So the clock is read here,
    // before the thread exists, by a thread that may take the loader lock.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    State& s = *state_;
    s.started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s.started != nullptr && s.finished != nullptr && s.release != nullptr)
        s.thread = ::CreateThread(nullptr, 0, &State::Entry, state_, 0, nullptr);
    if (s.thread == nullptr) {
        delete state_;
        throw std::bad_alloc();
    }
    // Either it has begun, or it died on the way (then there is nothing to end), or the
    // library began to unload first: then it may be waiting for the unload's loader lock.
    const HANDLE unloading = UnloadingEvent();
    const HANDLE any[3] = {s.started, s.thread, unloading};
    if (::WaitForMultipleObjects(unloading != nullptr ? 3 : 2, any, FALSE, INFINITE) ==
            WAIT_OBJECT_0 + 2 &&
        ::InterlockedCompareExchange(&s.phase, kAbandoned, kCreated) == kCreated) {
        ++g_abandoned;
        state_ = nullptr; // the thread's now
        throw LibraryUnloading();
    }
}

void LibraryThread::Join(JoinMode mode) {
    if (state_ == nullptr) return;
    State* s = state_;
    state_ = nullptr;
    if (mode == JoinMode::kProcessExit) return; // the thread is gone; so is the process soon
    // While the library unloads no thread can exit: the unload holds the loader lock.
    if (mode == JoinMode::kUnderLoaderLock || g_unloading) {
        const HANDLE either[2] = {s->finished, s->thread};
        if (::WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0)
            ::TerminateThread(s->thread, 0);
    } else {
        ::SetEvent(s->release);
        // Its exit takes the loader lock.  Should an unload take that lock first (a callback
        // ending its acquisition while FreeLibrary ends the library's threads), the exit
        // cannot finish until the unload is over, and the unload waits for this very join:
        // the thread is then given up as one that could not begin is, and its state left
        // to it.
        const HANDLE unloading = UnloadingEvent();
        const HANDLE any[2] = {s->thread, unloading};
        if (unloading != nullptr &&
            ::WaitForMultipleObjects(2, any, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 &&
            ::WaitForSingleObject(s->thread, 0) != WAIT_OBJECT_0) {
            if (::InterlockedCompareExchange(&s->phase, kAbandoned, kRunning) == kRunning)
                ++g_abandoned;
            // Else it has already chosen the ordinary exit: it touches its state no more and
            // is a few instructions from leaving the library's code for the system's.
            return;
        }
    }
    ::WaitForSingleObject(s->thread, INFINITE);
    delete s;
}

#else

void SetLibraryUnloading(bool) {}
void KeepLibraryForAbandonedThreads() {}

struct LibraryThread::State {
    std::mutex mutex;
    std::condition_variable startedSignal;
    bool started = false;
    std::thread thread;
};

LibraryThread::LibraryThread(std::function<void()> body) : state_(new State) {
    State& s = *state_;
    try {
        s.thread = std::thread([&s, body = std::move(body)] {
            {
                std::lock_guard lock(s.mutex);
                s.started = true;
            }
            s.startedSignal.notify_one();
            try {
                body();
            } catch (...) {
            }
        });
    } catch (...) {
        delete state_;
        throw;
    }
    std::unique_lock lock(s.mutex);
    s.startedSignal.wait(lock, [&s] { return s.started; });
}

void LibraryThread::Join(JoinMode mode) {
    if (state_ == nullptr) return;
    State* s = state_;
    state_ = nullptr;
    if (mode == JoinMode::kProcessExit) {
        s->thread.detach(); // its state stays with it
        return;
    }
    s->thread.join();
    delete s;
}

#endif

LibraryThread::~LibraryThread() {
    Join(JoinMode::kNormal);
}

} // namespace norvex
