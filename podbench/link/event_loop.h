// The window thread's message loop, reduced to what the serial link needs: a message target
// that any thread may post to, and a pump that runs the target's handler on the thread that
// owns the loop. On Windows the target is a hidden message window and the loop is the
// thread's own message queue, so a window toolkit running on that thread dispatches the
// messages too; elsewhere the loop is a queue.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace podbench {

// The message the serial reader posts to its owner: wParam 0 = new text, else a system error.
inline constexpr unsigned kReadComMessage = 0x400 + 0xC0; // WM_USER + 0xC0

class TEventLoop;

// Receives posted messages on the loop's thread. Create and destroy it on that thread.
class TMessageTarget {
  public:
    using THandler = std::function<void(std::uintptr_t wParam)>;

    TMessageTarget(TEventLoop& loop, THandler handler);
    ~TMessageTarget();
    TMessageTarget(const TMessageTarget&) = delete;
    TMessageTarget& operator=(const TMessageTarget&) = delete;

    // Callable from any thread; the handler runs later on the loop's thread.
    void Post(std::uintptr_t wParam);

    TEventLoop& Loop() const { return loop_; }

    struct TImpl;

  private:
    friend class TEventLoop;
    void Dispatch(std::uintptr_t wParam);

    TEventLoop& loop_;
    THandler handler_;
    std::unique_ptr<TImpl> impl_;
};

class TEventLoop {
  public:
    // Errors raised by handlers; by default the text goes to standard error (the toolkit's
    // default error display in a windowed program).
    using TErrorHandler = std::function<void(const std::exception& error)>;

    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // Waits up to waitMs for a message, then runs every pending one. Returns whether any ran.
    bool Pump(unsigned waitMs);

    // Runs what is pending without waiting.
    bool ProcessMessages() { return Pump(0); }

    // The thread was asked to quit (WM_QUIT came off the Windows queue while pumping). The
    // request is posted again, with its exit code, for the thread's own message loop, which
    // ends the program; waits built on this loop end at once from then on.
    bool QuitRequested() const { return quitRequested_; }

    void SetErrorHandler(TErrorHandler handler) { onError_ = std::move(handler); }

    // Runs a target's handler on the calling (loop) thread under the loop's error handling.
    static void Deliver(TMessageTarget& target, std::uintptr_t wParam);

    struct TImpl;

  private:
    friend class TMessageTarget;
    void HandleError(const std::exception& error);

    std::unique_ptr<TImpl> impl_;
    TErrorHandler onError_;
    bool quitRequested_ = false;
};

} // namespace podbench
