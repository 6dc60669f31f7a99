// A thread that a library starts and must be able to end on every path, including the
// library's unload.
//
// On Windows the unload notification runs under the system's loader lock.  A thread that
// returns from its start routine takes that lock to deliver its detach notifications,
// and a thread that is still starting waits for it to deliver its attach notifications,
// so under the loader lock neither may be waited for, and a thread inside that system
// code must never be terminated.  Hence:
//   - the constructor returns only once the new thread runs its body, so a
//     LibraryThread that exists is past the system's start-up (never construct one under
//     the loader lock);
//   - when its body is done the thread marks itself finished and waits to be released;
//   - Join(kNormal) releases it and waits for it to exit normally;
//   - Join(kUnderLoaderLock) waits for the body to return (the body must need nothing
//     the unloading thread holds) and then terminates the thread where it waits for
//     release: in its own start routine, holding no lock, about to run no library code;
//   - Join(kProcessExit) waits for nothing: at process exit the system has already ended
//     every other thread, possibly inside a lock, and the remains are left to it;
//   - the constructor also settles what the C runtime binds lazily on a thread's first use
//     and binds under the loader lock (the real-time clock that timed waits read), so that
//     no library thread meets the loader lock in a wait while the library unloads.
// A thread that one of the library's own threads starts (a callback restarting its
// acquisition) may be made just as an unload takes the loader lock: it cannot begin until
// the unload is over, and the unload waits for the thread that made it.  So the unload
// first calls SetLibraryUnloading(true): a constructor still waiting for its thread to
// begin then gives it up and throws LibraryUnloading, and from then on a join never waits
// for a thread's exit (it ends the thread as Join(kUnderLoaderLock) does).  At the end of
// the unload, under the loader lock still, KeepLibraryForAbandonedThreads() takes one
// reference to the library for each thread given up: such a thread, when it begins, runs
// nothing of the library but drops its reference and exits, and the library unloads then.
// A join that released a thread just before the unload took the loader lock cannot see it
// exit either (its exit needs that lock): it gives that thread up the same way, and the
// thread drops its reference as it exits.
// Elsewhere threads exit normally in every mode but kProcessExit, which detaches.
#pragma once

#include <exception>
#include <functional>

namespace norvex {

enum class JoinMode { kNormal, kUnderLoaderLock, kProcessExit };

// A thread could not be made because the library is being unloaded.
struct LibraryUnloading : std::exception {
    const char* what() const noexcept override { return "the library is being unloaded"; }
};

// Set by the unload notification before it ends the library's threads (Windows), cleared
// at load; elsewhere they do nothing.
void SetLibraryUnloading(bool unloading);
void KeepLibraryForAbandonedThreads();

class LibraryThread {
  public:
    // Starts the body; throws std::bad_alloc or std::system_error when no thread can be
    // made, LibraryUnloading when the library began to unload before the thread began.
    explicit LibraryThread(std::function<void()> body);
    // Joins normally when still joinable.
    ~LibraryThread();
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    // Ends the thread once its body has returned (the owner asks the body to return
    // first); a second call does nothing.
    void Join(JoinMode mode = JoinMode::kNormal);

  private:
    struct State;
    State* state_;
};

} // namespace norvex
