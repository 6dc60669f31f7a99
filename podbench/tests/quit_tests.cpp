// A window program asked to quit while PodBench waits for the pod: the wait ends and the quit
// request stays in the thread's queue, with its exit code, for the program's own message loop.
#include "pod_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace podbench {
namespace {

class QuitDuringAWait : public testing::Test {
  protected:
    // A quit left behind would end every wait of the tests that follow.
    void TearDown() override { TakeQuit(); }

    // The exit code of the quit request waiting in the thread's queue, taken off it.
    static std::optional<WPARAM> TakeQuit() {
        MSG message;
        if (!PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return std::nullopt;
        return message.wParam;
    }

    TEventLoop loop;
    TInterCOM link{loop}; // never opened here: no answer ever comes
    TPodProtocol pod{link, loop};
};

TEST_F(QuitDuringAWait, EndsTheWaitAndLeavesTheRequestQueued) {
    PostQuitMessage(42);
    const std::uint32_t start = TickCount();
    EXPECT_FALSE(pod.AwaitAnswer("H", 20000));
    // Well before its 20 s are up (a dropped request leaves the wait to run them all).
    EXPECT_LT(TickCount() - start, 10000u);
    EXPECT_TRUE(loop.QuitRequested());
    EXPECT_EQ(TakeQuit(), WPARAM{42});
}

TEST_F(QuitDuringAWait, EndsTheSearchAfterThatWaitWithoutReopeningThePort) {
    std::vector<std::string> progress;
    int reopenFailures = 0; // port 0 does not exist: every reopen fails
    pod.OnConnectFailed = [&](std::uint32_t) { ++reopenFailures; };
    pod.OnProgress = [&](const std::string& text) {
        progress.push_back(text);
        if (progress.size() == 1) PostQuitMessage(3);
        if (progress.size() == 3) pod.StopSearch(); // a search that misses the quit ends too
    };
    EXPECT_FALSE(pod.FindPod());
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_EQ(reopenFailures, 1); // the search's first open only
    EXPECT_FALSE(pod.Detecting);
    EXPECT_EQ(TakeQuit(), WPARAM{3});
}

} // namespace
} // namespace podbench
