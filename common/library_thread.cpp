// Library threads: Win32 threads with a release step on Windows, std::thread elsewhere.
#include "norvex/library_thread.h"

#ifdef _WIN32
#include <windows.h>

#include <new>
#include <time.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace norvex {

#ifdef _WIN32

struct LibraryThread::State {
    std::function<void()> body;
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
        ::SetEvent(s->started);
        try {
            s->body();
        } catch (...) {
        }
        ::SetEvent(s->finished);
        ::WaitForSingleObject(s->release, INFINITE);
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
    // Either it has begun, or it died on the way (then there is nothing to end).
    const HANDLE either[2] = {s.started, s.thread};
    ::WaitForMultipleObjects(2, either, FALSE, INFINITE);
}

void LibraryThread::Join(JoinMode mode) {
    if (state_ == nullptr) return;
    State* s = state_;
    state_ = nullptr;
    if (mode == JoinMode::kProcessExit) return; // the thread is gone; so is the process soon
    if (mode == JoinMode::kUnderLoaderLock) {
        const HANDLE either[2] = {s->finished, s->thread};
        if (::WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0)
            ::TerminateThread(s->thread, 0);
    } else {
        ::SetEvent(s->release);
    }
    ::WaitForSingleObject(s->thread, INFINITE);
    delete s;
}

#else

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
