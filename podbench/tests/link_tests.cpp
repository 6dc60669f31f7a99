// The serial link end to end over a pseudo-terminal, with podsim at the other end.
#include "inter_com.h"
#include "podsim_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace podbench {
namespace {

using namespace std::chrono_literals;
using test::PumpFor;
using test::PumpUntil;
using test::TPodSim;

// SetUp names this port's device in PODBENCH_COM5, and the hang-up test expects "COM5" in its
// message, so the number and both texts change together.
constexpr int kPort = 5;

// Gives each test a podsim, a loop and a link that is still closed. The handler runs only while a
// test pumps the loop, so lines stays empty until then.
class LinkTest : public testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PODBENCH_COM5", sim.Path().c_str(), 1);
        link.OnReadCOM = [this](const std::string& Data) {
            lines.push_back(Data);
            threads.push_back(std::this_thread::get_id());
        };
    }
    void TearDown() override { ::unsetenv("PODBENCH_COM5"); }

    TPodSim sim;
    TEventLoop loop;
    // Built from loop, so loop has to be declared before it.
    TInterCOM link{loop};
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
};

struct ArrivalCase {
    const char* name;
    // Each piece is written by the pod on its own; after it, these lines must have arrived.
    std::vector<std::pair<std::string, std::vector<std::string>>> pieces;
};

class LineArrival : public LinkTest, public testing::WithParamInterface<ArrivalCase> {};

TEST_P(LineArrival, ReachesOnReadCOMLineByLine) {
    ASSERT_TRUE(link.Open(kPort, 9600));
    // lines is never cleared during a case, so the expected lines add up over the pieces too.
    std::vector<std::string> expected;
    for (const auto& [piece, after] : GetParam().pieces) {
        sim.Control("send " + piece);
        expected.insert(expected.end(), after.begin(), after.end());
        // A piece that completes no line, such as "0F0", meets this condition at once; only the
        // fixed pump after it gives an unexpected line time to show up.
        PumpUntil(loop, [&] { return lines.size() >= expected.size(); });
        PumpFor(loop, 300ms); // nothing more may come
        EXPECT_EQ(lines, expected) << "after piece " << piece;
    }
}

// The doubled backslashes make Control send a backslash and a letter, which keeps the command on
// one line. The expected "\nCD" holds a real line feed: only the carriage return ends a line.
INSTANTIATE_TEST_SUITE_P(
    Pieces, LineArrival,
    testing::Values(
        ArrivalCase{"SplitAcrossReads", {{"0F0", {}}, {"001\\r", {"0F0001"}}}},
        ArrivalCase{"TwoLinesInOneRead", {{"0F0001\\r000000\\r", {"0F0001", "000000"}}}},
        ArrivalCase{"BareCarriageReturn", {{"\\r", {""}}}},
        ArrivalCase{"TextAfterTheLastReturnWaits", {{"AB\\rCD", {"AB"}}, {"\\r", {"CD"}}}},
        ArrivalCase{"LineFeedIsText", {{"AB\\r\\nCD\\r", {"AB", "\nCD"}}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Sleeping instead of pumping separates reading from delivery: a handler called straight from the
// reader would already have filled lines.
TEST_F(LinkTest, DeliversOnlyOnTheLoopThreadWhileItPumps) {
    ASSERT_TRUE(link.Open(kPort, 9600));
    sim.Control("send HELLO\\r");
    std::this_thread::sleep_for(300ms); // the reader has the text by now
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(PumpUntil(loop, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines, std::vector<std::string>{"HELLO"});
    EXPECT_EQ(threads.front(), std::this_thread::get_id());
}

TEST_F(LinkTest, WriteLineEndsTheCommandWithACarriageReturn) {
    ASSERT_TRUE(link.Open(kPort, 9600));
    // One character of command and the carriage return make 2.
    EXPECT_EQ(link.WriteLine("V"), 2u);
    ASSERT_TRUE(PumpUntil(loop, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines.front(), "VMD-24 SIM 1.0");
    EXPECT_EQ(sim.Heard(), std::vector<std::string>{"V"});
}

TEST_F(LinkTest, WritesNothingWhileClosed) {
    // Covers a link that was never opened; the last check covers one that was opened and closed
    // again.
    EXPECT_EQ(link.Write("H\r"), 0u);
    ASSERT_TRUE(link.Open(kPort, 9600));
    link.Close();
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(link.WriteLine("H"), 0u);
}

class LinkRate : public LinkTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(LinkRate, IsSetOnTheTerminal) {
    ASSERT_TRUE(link.Open(kPort, GetParam()));
    // The blank after the number keeps a longer rate with the same leading digits from matching.
    EXPECT_NE(sim.State().find(" term=" + std::to_string(GetParam()) + " "), std::string::npos);
}

// 14400 and 28800 have no speed constant in Linux termios, unlike the other three.
INSTANTIATE_TEST_SUITE_P(Rates, LinkRate, testing::Values(1200u, 9600u, 14400u, 19200u, 28800u));

TEST_F(LinkTest, OpenOfAMissingPortFailsAndLeavesTheLinkClosed) {
    ::setenv("PODBENCH_COM6", "/nonexistent/pod", 1);
    EXPECT_FALSE(link.Open(6, 9600));
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(link.LastOpenError(), static_cast<std::uint32_t>(ENOENT));
    ::unsetenv("PODBENCH_COM6");
    // Port 0 is refused as well.
    EXPECT_FALSE(link.Open(0, 9600));
}

// The port is exclusive, as the next test shows with EBUSY, so the second Open can succeed only if
// the first hold was given up.
TEST_F(LinkTest, OpenOfAnOpenLinkClosesItFirst) {
    ASSERT_TRUE(link.Open(kPort, 9600));
    ASSERT_TRUE(link.Open(kPort, 19200)); // the port is not held twice
    EXPECT_NE(sim.State().find(" term=19200 "), std::string::npos);
}

TEST_F(LinkTest, APortIsNotShared) {
    ASSERT_TRUE(link.Open(kPort, 9600));
    TInterCOM second(loop);
    EXPECT_FALSE(second.Open(kPort, 9600));
    EXPECT_EQ(second.LastOpenError(), static_cast<std::uint32_t>(EBUSY));
    link.Close();
    EXPECT_TRUE(second.Open(kPort, 9600));
}

// Once the pod's side of the pseudo-terminal is gone, the read fails with EIO. The error reaches
// the loop's error handler during a pump, not the caller of Open.
TEST_F(LinkTest, HangUpEndsTheReaderWithTheReadErrorText) {
    std::vector<std::string> errors;
    loop.SetErrorHandler([&](const std::exception& error) { errors.push_back(error.what()); });
    ASSERT_TRUE(link.Open(kPort, 9600));
    sim.Quit();
    ASSERT_TRUE(PumpUntil(loop, [&] { return !errors.empty(); }));
    EXPECT_EQ(errors.front(), std::string("Failed to read from COM5: ") + std::strerror(EIO));
    EXPECT_TRUE(link.Connected()); // until the owner closes it
    // Keeps pumping after the first error to show that it is reported once and not repeated.
    PumpFor(loop, 200ms);
    EXPECT_EQ(errors.size(), 1u);
    link.Close();
    EXPECT_FALSE(link.Connected());
}

// Close has to cancel delivery of what was already read: the text is queued before Close, and
// pumping afterwards must not call the handler.
TEST_F(LinkTest, TextQueuedWhenTheLinkClosesIsDropped) {
    ASSERT_TRUE(link.Open(kPort, 9600));
    sim.Control("send LATE\\r");
    std::this_thread::sleep_for(300ms);
    link.Close(); // the reader's message is still queued
    PumpFor(loop, 200ms);
    EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace podbench
