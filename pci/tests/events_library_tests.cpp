// The built library with events from the environment, as an application meets them:
// TALMOR_SIMULATE=C0E8 and TALMOR_SIMULATE_EVENTS failing one request of card 0 at 0.3 s
// after the library started, stalling its transfers at 0.6 s, failing one more request at
// 0.9 s, and at 1.5 s resuming the transfers and then failing one request, with a bad entry
// that does not stop the rest.  What is checked is the order of what the program sees and
// each event's outcome, not the times.
#include "talmor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// A request of card 0: sets sequencer 0's rate divisor to 40000 (1000 samples a second at
// the 40 MHz base clock), so that the transfers below are paced.
std::uint32_t Request() {
    return PIO_Out32(0, 16, 40000);
}

// Sends requests until one fails with 31 (a scheduled failure), true then; false when the
// patience runs out.  Any other result than 0 or 31 fails the test.
bool WaitForFailedRequest() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        const std::uint32_t r = Request();
        if (r == 31) return true;
        EXPECT_EQ(r, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(LibraryEvents, FailStallAndResumeComeInTheirOrder) {
    std::uint32_t data[8] = {};
    ASSERT_EQ(BRD_GetHighestBoardIndex(), 0);
    // fail:0:1: one request fails, the next works.
    ASSERT_TRUE(WaitForFailedRequest());
    EXPECT_EQ(Request(), 0u);
    // The second failure comes after the stall began: a transfer now waits for the resume,
    // which arms the last failure as it ends the stall, so the transfer cannot end before
    // that failure is there for the next request.
    ASSERT_TRUE(WaitForFailedRequest());
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, nullptr), 0u);
    EXPECT_EQ(Request(), 31u) << "the transfer ended before the resume";
    // After the resume, requests and transfers run as before.
    EXPECT_EQ(Request(), 0u);
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, nullptr), 0u);
}

} // namespace
