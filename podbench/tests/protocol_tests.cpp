// The pod protocol end to end against podsim: answer slot rules, retry limits of the composite
// operations and the address and baud search.
#include "pod_protocol.h"
#include "podsim_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace podbench {
namespace {

using namespace std::chrono_literals;
using test::TPodSim;
using Lines = std::vector<std::string>;

// Drives TPodProtocol through a TInterCOM link to a running podsim and checks what a call
// returned, which lines the pod heard and in what state the pod ended. Start() launches podsim,
// puts its terminal path into PODBENCH_COM5 and opens port 5, which leads the link to that
// terminal. A typical test then sets a fault with Control(), makes a protocol call and compares
// Heard() with the exact list of sends, so one retry too few and one too many both fail. The
// search tests also hook OnProgress, which runs inside FindPod(), and post messages to the shared
// loop to act as clicks.
constexpr int kPort = 5;

class PodTest : public testing::Test {
  protected:
    // Starts the pod and opens the link at the given rate.
    void Start(std::vector<std::string> args = {}, std::uint32_t baud = 9600) {
        // A second Start() in the same test builds the new podsim before the assignment destroys
        // the old one, so the link has to be closed first or it would still be on the old
        // terminal.
        sim = std::make_unique<TPodSim>(std::move(args));
        ::setenv("PODBENCH_COM5", sim->Path().c_str(), 1);
        // ASSERT_TRUE returns from the enclosing function on failure and therefore needs Start()
        // to return void.
        ASSERT_TRUE(link.Open(kPort, baud));
    }
    // Closes the link while podsim still runs, and removes the variable so that the next test
    // cannot open this pod's terminal by accident.
    void TearDown() override {
        link.Close();
        ::unsetenv("PODBENCH_COM5");
    }

    std::unique_ptr<TPodSim> sim;
    // Declared before the link and the protocol because both are built on it; members are
    // destroyed in reverse order, so the loop also outlives them.
    TEventLoop loop;
    TInterCOM link{loop};
    TPodProtocol pod{link, loop};
};

Lines Repeat(const std::string& line, int times) {
    return Lines(static_cast<std::size_t>(times), line);
}

// Joins the parts in the order given, which lets a case write one irregular first round followed
// by a run of equal resends.
Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The answers to the three direction commands may be missing without failing the check; the answer
// to O000000 decides alone. Both runs hear O000000 once, so CheckPod() does not retry.
TEST_F(PodTest, CheckPodMakesAllInputsAndReleasesAllSinks) {
    Start();
    sim->Control("silent 3"); // the first three are sent for their effect only
    EXPECT_TRUE(pod.CheckPod());
    EXPECT_EQ(sim->Heard(), (Lines{"Ml00", "Mm00", "Mh00", "O000000"}));
    sim->Forget();
    // Silences just the commands that begin with O, so the three M lines are answered this time
    // and the result is still false.
    sim->Control("silent on O");
    EXPECT_FALSE(pod.CheckPod());
    EXPECT_EQ(sim->Heard(), (Lines{"Ml00", "Mm00", "Mh00", "O000000"}));
}

struct RetryCase {
    const char* name;
    const char* fault; // podsim control command, or "" for none
    TOperationResult result;
    // Counts every time the pod hears the command, the first send included: five failures and then
    // an acknowledgement make 6.
    int sends;
};

class SendSinksRetry : public PodTest, public testing::WithParamInterface<RetryCase> {};

// The number of sends alone cannot tell success on the last try from a lost link, since both give
// 6, so each case checks the result and the sends together.
TEST_P(SendSinksRetry, ResendsUntilAckOrTheSixthFailure) {
    Start();
    // Tests the first character of the text; an empty fault means that no control command goes to
    // podsim.
    if (*GetParam().fault) sim->Control(GetParam().fault);
    // Bits 23 and 0 are the two ends of the 24-bit image, so an image written with its bytes or
    // digits in the wrong order would not read O800001.
    EXPECT_EQ(pod.SendSinks(0x800001), GetParam().result); // channels 23 and 0
    EXPECT_EQ(sim->Heard(), Repeat("O800001", GetParam().sends));
    if (GetParam().result == TOperationResult::orSuccess) {
        // The spaces around the field make the search match the whole value and not part of a
        // longer one.
        EXPECT_NE(sim->State().find(" sink=800001 "), std::string::npos);
    }
}

// Five failures leave the sixth send to succeed, while a sixth failure ends the operation with
// orLinkLost and no seventh send. An answer of ERROR counts exactly as silence does: the line is
// alive, but the command was not acknowledged.
INSTANTIATE_TEST_SUITE_P(
    Faults, SendSinksRetry,
    testing::Values(RetryCase{"Acked", "", TOperationResult::orSuccess, 1},
                    RetryCase{"FiveSilent", "silent 5", TOperationResult::orSuccess, 6},
                    RetryCase{"SixSilent", "silent 6", TOperationResult::orLinkLost, 6},
                    RetryCase{"FiveErrorTexts", "reply 5 ERROR", TOperationResult::orSuccess, 6},
                    RetryCase{"ErrorTextsOnly", "reply on ERROR", TOperationResult::orLinkLost, 6}),
    [](const auto& param) { return std::string(param.param.name); });

class SendAllSinksRetry : public PodTest, public testing::WithParamInterface<RetryCase> {};

// Sinking all channels sends the fixed image OFFFFFF, and the limit is the same as for
// SendSinks(): the sixth failure loses the link.
TEST_P(SendAllSinksRetry, DrainsThenResendsUntilAckOrTheSixthFailure) {
    Start();
    if (*GetParam().fault) sim->Control(GetParam().fault);
    EXPECT_EQ(pod.SendAllSinks(true), GetParam().result);
    EXPECT_EQ(sim->Heard(), Repeat("OFFFFFF", GetParam().sends));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SendAllSinksRetry,
    testing::Values(RetryCase{"Acked", "", TOperationResult::orSuccess, 1},
                    RetryCase{"FiveSilent", "silent 5", TOperationResult::orSuccess, 6},
                    RetryCase{"Silent", "silent on", TOperationResult::orLinkLost, 6}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PodTest, SendAllSinksReleasesWithO000000AfterALateLineIsDrained) {
    Start();
    // Puts a line into the link's input before the command is sent. If it were taken for the
    // answer to O000000, it would be a failed try and the pod would hear the command twice;
    // hearing it once shows that the line was discarded first.
    sim->Control("send LATE\\r");
    EXPECT_EQ(pod.SendAllSinks(false), TOperationResult::orSuccess);
    EXPECT_EQ(sim->Heard(), Lines{"O000000"});
}

struct DirectionCase {
    const char* name;
    const char* fault;
    TOperationResult result;
    // The complete sequence of lines over all rounds, so a byte resent after its acknowledgement
    // would fail the comparison.
    Lines sent;
};

class SendDirectionsRounds : public PodTest, public testing::WithParamInterface<DirectionCase> {};

// The image is split into three bytes sent low, middle, high: 0x00FF00 becomes Ml00, MmFF, Mh00. A
// later round repeats just the bytes that were not acknowledged.
TEST_P(SendDirectionsRounds, ResendOnlyWhatFailedWithOneSharedCount) {
    Start();
    if (*GetParam().fault) sim->Control(GetParam().fault);
    EXPECT_EQ(pod.SendDirections(0x00FF00), GetParam().result); // channels 8-15 outputs
    EXPECT_EQ(sim->Heard(), GetParam().sent);
}

// With two silent answers Ml00 and MmFF fail and Mh00 is acknowledged, so the second round holds
// two lines. With the high byte silent, Ml00 and MmFF go out once and Mh00 six times, the sixth
// failure losing the link.
INSTANTIATE_TEST_SUITE_P(
    Faults, SendDirectionsRounds,
    testing::Values(
        DirectionCase{"Acked", "", TOperationResult::orSuccess, {"Ml00", "MmFF", "Mh00"}},
        DirectionCase{"TwoSilent",
                      "silent 2",
                      TOperationResult::orSuccess,
                      {"Ml00", "MmFF", "Mh00", "Ml00", "MmFF"}},
        DirectionCase{"HighByteSilent", "silent on Mh", TOperationResult::orLinkLost,
                      Concat({{"Ml00", "MmFF"}, Repeat("Mh00", 6)})}),
    [](const auto& param) { return std::string(param.param.name); });

class SendAllDirectionsRounds : public PodTest,
                                public testing::WithParamInterface<DirectionCase> {};

// Here the limit depends on the byte. The low byte is sent 4 times before the link is given up,
// the middle byte 7 times and the high byte 10 times, so the loss is declared by the failure that
// follows the third, sixth or ninth.
TEST_P(SendAllDirectionsRounds, DeclareLinkLostAfterThreeSixOrNineFailures) {
    Start();
    if (*GetParam().fault) sim->Control(GetParam().fault);
    EXPECT_EQ(pod.SendAllDirections(true), GetParam().result);
    EXPECT_EQ(sim->Heard(), GetParam().sent);
}

// Three silent answers fail each byte once, which is within every limit, so the whole round is
// repeated and succeeds. In the other cases the first round sends all three bytes and the later
// rounds just the silent one: MlFF is heard once and then 3 times more.
INSTANTIATE_TEST_SUITE_P(
    Faults, SendAllDirectionsRounds,
    testing::Values(
        DirectionCase{"Acked", "", TOperationResult::orSuccess, {"MlFF", "MmFF", "MhFF"}},
        DirectionCase{"ThreeSilent", "silent 3", TOperationResult::orSuccess,
                      Concat({Repeat("MlFF", 1), {"MmFF", "MhFF", "MlFF", "MmFF", "MhFF"}})},
        DirectionCase{"LowByteSilent", "silent on Ml", TOperationResult::orLinkLost,
                      Concat({{"MlFF", "MmFF", "MhFF"}, Repeat("MlFF", 3)})},
        DirectionCase{"MiddleByteSilent", "silent on Mm", TOperationResult::orLinkLost,
                      Concat({{"MlFF", "MmFF", "MhFF"}, Repeat("MmFF", 6)})},
        DirectionCase{"HighByteSilent", "silent on Mh", TOperationResult::orLinkLost,
                      Concat({{"MlFF", "MmFF"}, Repeat("MhFF", 10)})}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PodTest, SendAllDirectionsToInputs) {
    Start();
    EXPECT_EQ(pod.SendAllDirections(false), TOperationResult::orSuccess);
    EXPECT_EQ(sim->Heard(), (Lines{"Ml00", "Mm00", "Mh00"}));
}

// Answered and Image are separate results: a line that arrives but is not a valid image is still
// an answer, and its text is kept in Answer. Callers must test Image before they use it.
TEST_F(PodTest, PollInputsTakesOnlyWellFormedAnswers) {
    Start();
    sim->Control("input 0F0001");
    TPollResult result = pod.PollInputs();
    EXPECT_TRUE(result.Answered);
    EXPECT_EQ(result.Image, 0x0F0001u);

    sim->Control("reply 1 0f0001"); // a lower-case digit
    result = pod.PollInputs();
    EXPECT_TRUE(result.Answered);
    EXPECT_EQ(result.Answer, "0f0001");
    EXPECT_FALSE(result.Image);

    sim->Control("silent 1");
    result = pod.PollInputs();
    EXPECT_FALSE(result.Answered);
    EXPECT_EQ(sim->Heard(), Repeat("I", 3));
}

TEST_F(PodTest, SetPodAddressNeedsANonEmptyAnswer) {
    Start();
    std::vector<std::string> console;
    pod.OnConsole = [&](const std::string& line) { console.push_back(line); };
    EXPECT_TRUE(pod.SetPodAddress(0x1F));
    // SetPodAddress() switches the echo on itself; the test did not, and the pod's answer reaches
    // OnConsole because of it.
    EXPECT_TRUE(pod.EchoToConsole);
    EXPECT_EQ(console, Lines{"ADDRESS 1F"});
    EXPECT_NE(sim->State().find("addr=1F "), std::string::npos);

    sim->Control("reply 1 "); // an empty line is no answer
    EXPECT_FALSE(pod.SetPodAddress(0x20));
    EXPECT_EQ(sim->Heard(), (Lines{"POD=1F", "POD=20"}));
}

// Index 5 stands for 19200 and is written as the digit three times, 555. Changing the pod's rate
// does not touch the link, so the caller has to reopen the port at the new rate to be heard again.
TEST_F(PodTest, SetPodBaudWritesTheIndexThreeTimesAndTheLinkKeepsItsRate) {
    Start();
    EXPECT_TRUE(pod.SetPodBaud(5));
    EXPECT_NE(sim->State().find(" baud=19200 "), std::string::npos);
    EXPECT_FALSE(pod.AwaitAnswer("H", 500)); // the link still runs at 9600
    ASSERT_TRUE(link.Open(kPort, 19200));
    // The result says that some non-empty answer came, not that the rate was accepted: a refusal
    // text also gives true. The index is not checked before it is sent, so -1 goes out as -1-1-1.
    EXPECT_TRUE(pod.SetPodBaud(-1)); // the pod rejects it with a text
    // The H sent at 9600 is absent because the pod was already listening at 19200 and Heard()
    // holds just what came at its own rate.
    EXPECT_EQ(sim->Heard(), (Lines{"BAUD=555", "BAUD=-1-1-1"}));
}

// AwaitAnswer() takes the next line that arrives and does not match it to its command. The answer
// to V comes 700 ms after its send, about 200 ms into the second wait, and is returned as if it
// answered I.
TEST_F(PodTest, ALateAnswerEndsTheNextWait) {
    Start();
    sim->Control("delay 700");
    EXPECT_FALSE(pod.AwaitAnswer("V", 500));
    EXPECT_TRUE(pod.AwaitAnswer("I", 500));
    EXPECT_EQ(pod.PodReply, "VMD-24 SIM 1.0");
}

TEST_F(PodTest, ConsoleCommandsEchoTheirAnswers) {
    Start();
    std::vector<std::string> console;
    pod.OnConsole = [&](const std::string& line) { console.push_back(line); };
    // This answer must not reach the console, or the wait for one console line below would be over
    // before the answer to Hello() arrived.
    ASSERT_TRUE(pod.AwaitAnswer("V", 500)); // echo is off at start
    pod.Hello();
    EXPECT_TRUE(pod.EchoToConsole);
    // Hello() does not wait for its answer, so the loop is pumped here. The answer has to be in
    // before Resend(), which asks the pod to repeat its last one.
    ASSERT_TRUE(test::PumpUntil(loop, [&] { return console.size() == 1; }));
    pod.Resend();
    pod.SendText("O000000");
    ASSERT_TRUE(test::PumpUntil(loop, [&] { return console.size() == 3; }));
    // The last entry is empty because the pod acknowledges O000000 with an empty line, and the
    // echo passes that on too.
    EXPECT_EQ(console, (Lines{"VMD-24 HELLO", "VMD-24 HELLO", ""}));
    EXPECT_EQ(sim->Heard(), (Lines{"V", "H", "N", "O000000"}));
}

// A bad line, rehearsed with podsim's options: answers lost, garbled, or none once the cable
// is cut.
TEST_F(PodTest, EveryAnswerDroppedLosesTheLinkThoughThePodHearsEverything) {
    Start({"--drop", "1"});
    EXPECT_FALSE(pod.CheckPod());
    EXPECT_EQ(sim->Heard(), (Lines{"Ml00", "Mm00", "Mh00", "O000000"}));
    EXPECT_FALSE(pod.AwaitAnswer("V", 300));
}

TEST_F(PodTest, AGarbledAnswerDiffersInOneCharacter) {
    Start({"--garble", "1"});
    ASSERT_TRUE(pod.AwaitAnswer("V", 500));
    const std::string good = "VMD-24 SIM 1.0";
    // Stops the test on a length mismatch, since the loop below indexes PodReply by the length of
    // the expected text.
    ASSERT_EQ(pod.PodReply.size(), good.size());
    int differ = 0;
    for (std::size_t i = 0; i < good.size(); ++i)
        differ += pod.PodReply[i] != good[i];
    EXPECT_EQ(differ, 1) << pod.PodReply;
}

// The same seed gives the same faults on the same lines; the rate lets some answers through.
TEST_F(PodTest, DroppedAnswersFollowTheSeed) {
    std::vector<bool> runs[2];
    for (auto& answered : runs) {
        // Frees the terminal of the previous pod before Start() replaces it; in the first round
        // this closes a link that was not open yet.
        link.Close();
        Start({"--drop", "0.5", "--seed", "7"});
        for (int i = 0; i < 12; ++i)
            answered.push_back(pod.AwaitAnswer("V", 300));
    }
    EXPECT_EQ(runs[0], runs[1]);
    // Two equal runs would also come from an option that drops nothing or everything, so both
    // outcomes have to occur among the 12 answers.
    EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), true), 0);
    EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), false), 0);
}

TEST_F(PodTest, ACutCableHearsNothing) {
    // Unlike a dropped answer, where the pod still hears the command, a cut cable stops both
    // directions, so Heard() stays empty.
    Start({"--silent-after", "0"});
    EXPECT_FALSE(pod.AwaitAnswer("V", 300));
    EXPECT_TRUE(sim->Heard().empty());
    link.Close();
    Start({"--silent-after", "3600"});
    EXPECT_TRUE(pod.AwaitAnswer("V", 500));
}

struct SearchCase {
    const char* name;
    std::vector<std::string> podArgs;
    // The exact progress lines in order, which show the rates and addresses tried and where the
    // search stopped.
    Lines progress;
    const char* result;
};

// The seven progress lines of a complete first pass. The rates start at 9600, rise to 28800, then
// wrap round to 1200 and end at 4800.
Lines FirstPass() {
    Lines lines;
    for (const char* rate : {"9600", "14400", "19200", "28800", "1200", "2400", "4800"}) {
        lines.push_back(std::string("Looking for Pod Address at 00 on Baud ") + rate);
    }
    return lines;
}

class FindPodSearch : public PodTest, public testing::WithParamInterface<SearchCase> {};

TEST_P(FindPodSearch, TriesTheRatesInOrderAndReportsWhereThePodAnswered) {
    Start(GetParam().podArgs, 9600);
    Lines progress;
    pod.OnProgress = [&](const std::string& text) { progress.push_back(text); };
    // Switched on so that the check after the search can show that FindPod() turns it off.
    pod.EchoToConsole = true;
    const auto result = pod.FindPod();
    EXPECT_FALSE(pod.EchoToConsole);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, GetParam().result);
    EXPECT_EQ(progress, GetParam().progress);
    EXPECT_TRUE(link.Connected());
    // The rate is the word after the last space, so "Found Pod Address at 00 on Baud 4800" gives
    // 4800. It is compared with the terminal's own rate to show that the link was left open at the
    // rate found.
    const std::string rate = std::string(*result).substr(std::string(*result).rfind(' ') + 1);
    EXPECT_NE(sim->State().find(" term=" + rate + " "), std::string::npos);
}

// The first pass sends H without an address and reports 00 whatever the pod's address is, as the
// pod at 3C shows. An unselected pod ignores that H, so all seven rates fail and the second pass
// starts at 9600 and counts up the addresses.
INSTANTIATE_TEST_SUITE_P(
    Pods, FindPodSearch,
    testing::Values(
        SearchCase{"FirstPassAt9600", {}, {FirstPass()[0]}, "Found Pod Address at 00 on Baud 9600"},
        SearchCase{"FirstPassAt4800",
                   {"--baud", "4800", "--address", "3C"},
                   FirstPass(),
                   "Found Pod Address at 00 on Baud 4800"},
        SearchCase{"SecondPassByAddress",
                   {"--address", "02", "--unselected"},
                   Concat({FirstPass(),
                           {"Looking for Pod Address at 00 on Baud 9600",
                            "Looking for Pod Address at 01 on Baud 9600",
                            "Looking for Pod Address at 02 on Baud 9600"}}),
                   "Found Pod Address at 02 on Baud 9600"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PodTest, FindPodSecondPassAsksByAddressThenHello) {
    Start({"--address", "01", "--unselected"});
    ASSERT_TRUE(pod.FindPod());
    const Lines heard = sim->Heard();
    // At 9600: the first pass's "H", then "!00" and "H" (the deselected pod is silent), "!01".
    EXPECT_EQ(heard, (Lines{"H", "!00", "H", "!01"}));
}

TEST_F(PodTest, StoppingTheSearchDuringAWaitEndsItAfterThatWait) {
    Start({"--address", "05", "--unselected"});
    Lines progress;
    TMessageTarget stopButton(loop, [&](std::uintptr_t) { pod.StopSearch(); });
    pod.OnProgress = [&](const std::string& text) {
        progress.push_back(text);
        // Clicked while the second pass waits for "!00": handled inside that wait.
        if (progress.size() == 8) stopButton.Post(1);
    };
    EXPECT_FALSE(pod.FindPod());
    // Seven lines of the first pass and one of the second. The stop takes effect once the wait for
    // !00 is over, so the H that would normally follow it is not sent.
    EXPECT_EQ(progress.size(), 8u);
    EXPECT_EQ(sim->Heard(), (Lines{"H", "!00"}));
}

struct StopCase {
    const char* name;
    bool disconnect; // the user disconnected, which also stops the search
};

class FindPodStoppedInTheFirstPass : public PodTest,
                                     public testing::WithParamInterface<StopCase> {};

TEST_P(FindPodStoppedInTheFirstPass, LeavesThePortAsTheUserLeftIt) {
    Start({"--baud", "19200"}); // silent at 9600
    Lines progress;
    // Posting defers the click until FindPod() pumps the loop. Calling StopSearch() straight from
    // OnProgress would stop the search before the wait and not during it.
    TMessageTarget window(loop, [&](std::uintptr_t) {
        pod.StopSearch();
        if (GetParam().disconnect) link.Close();
    });
    pod.OnProgress = [&](const std::string& text) {
        progress.push_back(text);
        // Clicked while the first pass waits for "H" at 9600: handled inside that wait.
        if (progress.size() == 1) window.Post(1);
    };
    EXPECT_FALSE(pod.FindPod());
    EXPECT_EQ(progress, Lines{"Looking for Pod Address at 00 on Baud 9600"});
    // Index 3 is 9600: the search was ended before it moved on to the next rate.
    EXPECT_EQ(pod.DetectBaudIndex, 3);
    // Not reopened at 14400, nor at all after a disconnect.
    EXPECT_EQ(link.Connected(), !GetParam().disconnect);
    EXPECT_NE(sim->State().find(" term=9600 "), std::string::npos) << sim->State();
}

INSTANTIATE_TEST_SUITE_P(Clicks, FindPodStoppedInTheFirstPass,
                         testing::Values(StopCase{"StopButton", false},
                                         StopCase{"Disconnect", true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PodTest, SearchGoesOnWhenAPortCannotBeReopened) {
    Start({"--baud", "19200"});
    std::vector<std::uint32_t> failures;
    Lines progress;
    pod.OnConnectFailed = [&](std::uint32_t error) { failures.push_back(error); };
    // Each rate is opened before its progress line is reported. The path broken at the first line
    // therefore hits the open at 14400, and the second line repairs it in time for 19200.
    pod.OnProgress = [&](const std::string& text) {
        progress.push_back(text);
        // The port disappears for one reopen, as a pulled adapter would.
        if (progress.size() == 1)
            ::setenv("PODBENCH_COM5", "/nonexistent/pod", 1);
        else
            ::setenv("PODBENCH_COM5", sim->Path().c_str(), 1);
    };
    const auto result = pod.FindPod();
    // Exactly one failure, carrying the system's own error number for a missing path.
    EXPECT_EQ(failures, std::vector<std::uint32_t>{ENOENT});
    ASSERT_TRUE(result);
    // 14400 could not be opened; the search passed it and went on to the pod at 19200.
    EXPECT_EQ(*result, "Found Pod Address at 00 on Baud 19200");
    EXPECT_EQ(progress.size(), 3u);
}

} // namespace
} // namespace podbench
