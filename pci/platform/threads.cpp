// The library's threads, on every system: norvex::LibraryThread (the one mechanism both
// libraries use to end their threads safely, also from the unload notification under
// the loader lock), joined as the flag set around the load and unload notifications says.
#include "system.h"

#include "norvex/library_thread.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

namespace talmor::os {

namespace {

std::atomic<bool> g_underLoaderLock{false};
thread_local bool t_libraryThread = false;

class LibraryOwnedThread final : public Thread {
  public:
    explicit LibraryOwnedThread(std::function<void()> body) : thread_(std::move(body)) {}
    void Join() override {
        thread_.Join(g_underLoaderLock ? norvex::JoinMode::kUnderLoaderLock
                                       : norvex::JoinMode::kNormal);
    }
    void Abandon() override { thread_.Join(norvex::JoinMode::kProcessExit); }

  private:
    norvex::LibraryThread thread_;
};

} // namespace

// On Windows start-up sets the flag around the load and unload notifications; elsewhere
// only tests that act out a Windows load set it.
void SetUnderLoaderLock(bool held) {
    g_underLoaderLock = held;
}
bool UnderLoaderLock() {
    return g_underLoaderLock;
}

std::unique_ptr<Thread> StartThread(std::function<void()> body) {
    if (t_libraryThread) throw std::logic_error("a thread of the library starts no thread");
    return std::make_unique<LibraryOwnedThread>([body = std::move(body)] {
        t_libraryThread = true;
        body();
    });
}

bool OnLibraryThread() {
    return t_libraryThread;
}

} // namespace talmor::os
