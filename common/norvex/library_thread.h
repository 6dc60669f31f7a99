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
// Elsewhere threads exit normally in every mode but kProcessExit, which detaches.
#pragma once

#include <functional>

namespace norvex {

enum class JoinMode { kNormal, kUnderLoaderLock, kProcessExit };

class LibraryThread {
  public:
    // Starts the body; throws std::bad_alloc or std::system_error when no thread can be made.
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
