// The window's behaviour against podsim, through a view that records what the window would
// show and answers its message boxes and save dialog as a user would.
#include "input_log.h"
#include "pod_bench.h"
#include "podsim_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace podbench {
namespace {

using namespace std::chrono_literals;
using test::TPodSim;
using Lines = std::vector<std::string>;
using enum TControl;

// Runs TPodBench without a window: tests call its handlers as the controls would, and TTestView
// records what it shows and answers its dialogs from prepared values. The bench talks to a real
// podsim, so a test can compare three sides of one action: the view's recorded state, the lines
// the pod heard and the log file on disk. Time is under the test's control, because the clock is
// fixed and the poll timer is a flag that RunTimerUntil() acts on. The last tests check the log's
// text format and TInputLog without pod or window.
struct TShownMessage {
    std::string Text;
    std::string Title;
    TMessageKind Kind;
};

// Keeps the latest value of each control and a list of every message, dialog and console line, so
// a test can check both the final state and the order of events.
class TTestView : public TPodBenchView {
  public:
    std::string Text(TControl control) const override {
        // The two rate lists hold a choice and no text of their own: index 3 reads as 9600, and no
        // choice reads as an empty string. Tests set them with Choose().
        if (control == ctBaudCombo || control == ctBaudBox) {
            const int index = ChosenIndex(control);
            return index < 0 ? "" : std::string(kBaudRates[static_cast<std::size_t>(index)]);
        }
        const auto it = texts.find(control);
        return it == texts.end() ? "" : it->second;
    }
    void SetText(TControl control, const std::string& text) override { texts[control] = text; }
    // Returns -1 for a list in which nothing was chosen yet, the value that Text() turns into an
    // empty string.
    int ChosenIndex(TControl list) const override {
        const auto it = chosen.find(list);
        return it == chosen.end() ? -1 : it->second;
    }
    void Choose(TControl list, int index) override { chosen[list] = index; }
    void Show(TControl control, bool isVisible) override { visible[control] = isVisible; }
    void Enable(TControl control, bool isEnabled) override { enabled[control] = isEnabled; }
    // The row is used directly as an index, so TRow's values have to stay 0 to 2 to fit the array.
    void ShowSymbol(TRow row, int channel, int symbol) override {
        symbols[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)] = symbol;
    }
    void EnableSymbols(bool isEnabled) override { symbolsEnabled = isEnabled; }
    void AppendConsole(const std::string& line) override { console.push_back(line); }
    bool Message(const std::string& text, const std::string& title, TMessageKind kind) override {
        messages.push_back({text, title, kind});
        // Notices and errors have a single button and use up no prepared answer, so confirmAnswers
        // lists replies to questions alone.
        if (kind != TMessageKind::mkConfirm) return true;
        // Taken as a plain bool before the entry is erased, because front() of a vector<bool> is a
        // proxy into the vector. With no answer prepared the question is accepted.
        const bool answer = confirmAnswers.empty() || confirmAnswers.front();
        if (!confirmAnswers.empty()) confirmAnswers.erase(confirmAnswers.begin());
        return answer;
    }
    // Records the path the dialog would open on, then replies with the prepared one; no value
    // means that the user cancelled.
    std::optional<std::string> AskSaveFile(const std::string& fileName) override {
        dialogOpenedOn.push_back(fileName);
        return saveAnswer;
    }
    void SetCountTimer(bool running) override { timer = running; }

    int Symbol(TRow row, int channel) const {
        return symbols[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)];
    }
    // The one symbol every column of the row shows, or -1 when they differ.
    int RowSymbol(TRow row) const {
        // Compares every column with the first, so a single channel that was not redrawn gives -1.
        const auto& line = symbols[static_cast<std::size_t>(row)];
        for (int symbol : line) {
            if (symbol != line[0]) return -1;
        }
        return line[0];
    }
    bool GroupsShown() const {
        // at() throws for a control that was never shown or hidden, so a group the bench forgot to
        // set fails the test instead of counting as hidden.
        return visible.at(ctCommandGroup) && visible.at(ctDetectGroup) &&
               visible.at(ctSettingsGroup);
    }
    // Not the opposite of GroupsShown(): when the three groups differ, both are false.
    bool GroupsHidden() const {
        return !visible.at(ctCommandGroup) && !visible.at(ctDetectGroup) &&
               !visible.at(ctSettingsGroup);
    }
    Lines MessageTitles() const {
        Lines titles;
        for (const auto& message : messages)
            titles.push_back(message.Title);
        return titles;
    }

    std::map<TControl, std::string> texts;
    std::map<TControl, int> chosen;
    std::map<TControl, bool> visible;
    std::map<TControl, bool> enabled;
    std::array<std::array<int, kChannelCount>, 3> symbols{};
    // Starts as true so that a test sees the bench switch the symbols off itself.
    bool symbolsEnabled = true;
    Lines console;
    std::vector<TShownMessage> messages;
    std::vector<bool> confirmAnswers; // OK / Cancel, in order; OK when empty
    // Empty until a test sets it, so by default the save dialog is cancelled.
    std::optional<std::string> saveAnswer;
    Lines dialogOpenedOn;
    bool timer = false;
};

constexpr int kPort = 5;

// Holds one bench with its view and loop per test. A test calls StartPod() before Connect(), since
// the port's terminal path must be known when the port is opened.
class WindowTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder = std::filesystem::temp_directory_path() /
                 ("podbench-window-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // A fixed time makes the proposed file name, Log241214.CSV, and the time in every log line
        // predictable.
        bench.Clock = [] { return TStamp{2024, 12, 14, 9, 5, 7}; };
        view.SetText(ctPortEdit, std::to_string(kPort));
    }
    void TearDown() override {
        ::unsetenv("PODBENCH_COM5");
        std::filesystem::remove_all(folder);
    }
    void StartPod(std::vector<std::string> args = {}) {
        sim = std::make_unique<TPodSim>(std::move(args));
        ::setenv("PODBENCH_COM5", sim->Path().c_str(), 1);
    }
    // Connects as a click would and then drops the lines of the first connection's pod check, so
    // that Heard() in a test starts with the test's own action.
    void Connect() {
        bench.ConnectButtonClick();
        ASSERT_TRUE(bench.Connected());
        sim->Heard(); // everything heard so far is reported
        sim->Forget();
    }
    // Presses and releases with no move in between, which the bench treats as a release inside the
    // symbol.
    void ClickSink(int channel) {
        bench.SinkMouseDown(channel);
        bench.SinkMouseUp(channel);
    }
    // Starts acquiring into the file.
    void BeginAcquiring(const std::string& fileName) {
        // The name may contain a folder that does not exist; the bench does not notice until it
        // saves.
        view.saveAnswer = (folder / fileName).string();
        bench.AcquireButtonClick();
        ASSERT_TRUE(bench.Acquiring());
    }
    // Runs the poll timer, as the window's timer would, until done() or the timer stops.
    bool RunTimerUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before the timer, so one that already holds gives true even when
        // the timer is off.
        while (!done()) {
            if (!view.timer || std::chrono::steady_clock::now() >= deadline) return false;
            test::PumpFor(loop, 10ms);
            // Asked again because a message handled while pumping may have stopped the timer, and
            // a stopped timer must not fire.
            if (view.timer) bench.CountTimerTimer();
        }
        return true;
    }
    static std::string ReadFile(const std::filesystem::path& path) {
        // Binary mode keeps the line ends as they were written, which the comparison with Joined()
        // depends on.
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The expected file content: each line ends with a carriage return and line feed, the last one
    // too, and no lines give an empty text.
    static std::string Joined(const Lines& lines) {
        std::string text;
        for (const auto& line : lines)
            text += line + "\r\n";
        return text;
    }

    std::filesystem::path folder;
    std::unique_ptr<TPodSim> sim;
    TEventLoop loop;
    TTestView view;
    // Declared last because it is built on the view and the loop, and so it is also destroyed
    // before them.
    TPodBench bench{view, loop};
};

TEST_F(WindowTest, StartsDisconnectedWithTheInitialTexts) {
    EXPECT_EQ(view.Text(ctStatus), "Disconnected");
    EXPECT_EQ(view.Text(ctConnectButton), "Connect");
    EXPECT_EQ(view.Text(ctAcquireButton), "Begin acquiring data");
    EXPECT_FALSE(view.enabled[ctAcquireButton]);
    EXPECT_EQ(view.Text(ctBaudCombo), "9600");
    EXPECT_EQ(view.Text(ctBaudStatic), "9600");
    // The list for the pod's own rate starts without a choice, unlike the link's list, which
    // starts at 9600.
    EXPECT_EQ(view.ChosenIndex(ctBaudBox), -1);
    EXPECT_TRUE(view.GroupsHidden());
    EXPECT_FALSE(view.visible[ctSinkAllButton]);
    EXPECT_FALSE(view.symbolsEnabled);
    EXPECT_EQ(view.RowSymbol(TRow::rwSink), sySinkDisconnected);
    EXPECT_EQ(view.RowSymbol(TRow::rwDirection), syDirectionDisconnected);
    EXPECT_EQ(view.RowSymbol(TRow::rwInput), syInputUnknown);
}

// The pod check puts all channels to input and releases all sinks. It belongs to the first
// successful connection, so reconnecting later does not disturb what the pod is doing.
TEST_F(WindowTest, OnlyTheFirstConnectionChecksThePodAndDisconnectRestoresTheStart) {
    StartPod();
    bench.ConnectButtonClick();
    ASSERT_TRUE(bench.Connected());
    EXPECT_EQ(sim->Heard(), (Lines{"Ml00", "Mm00", "Mh00", "O000000"}));
    EXPECT_EQ(view.Text(ctStatus), "Connected on COM5");
    EXPECT_EQ(view.Text(ctConnectButton), "Disconnect");
    EXPECT_TRUE(view.GroupsShown());
    EXPECT_TRUE(view.enabled[ctAcquireButton]);
    EXPECT_TRUE(view.symbolsEnabled);
    EXPECT_EQ(view.RowSymbol(TRow::rwSink), syNotSinking);
    EXPECT_EQ(view.RowSymbol(TRow::rwDirection), syDirectionInput);
    // The inputs are drawn high on connecting, before any poll has been sent.
    EXPECT_EQ(view.RowSymbol(TRow::rwInput), syInputHigh);

    bench.ConnectButtonClick();
    EXPECT_FALSE(bench.Connected());
    EXPECT_FALSE(bench.Link().Connected());
    EXPECT_EQ(view.Text(ctStatus), "Disconnected");
    EXPECT_EQ(view.Text(ctConnectButton), "Connect");
    EXPECT_EQ(view.Text(ctAcquireButton), "Begin aquiring data");
    EXPECT_FALSE(view.enabled[ctAcquireButton]);
    EXPECT_TRUE(view.GroupsHidden());
    EXPECT_FALSE(view.symbolsEnabled);
    EXPECT_EQ(view.RowSymbol(TRow::rwSink), sySinkDisconnected);

    sim->Forget();
    bench.ConnectButtonClick();
    EXPECT_TRUE(bench.Connected());
    // The pod heard nothing on the second connection, so the check was not repeated.
    EXPECT_EQ(sim->Heard(), Lines{});
    EXPECT_TRUE(view.messages.empty());
}

// A connection whose check fails does not count as the first one: the port is closed again, and
// the next click sends the same four commands.
TEST_F(WindowTest, ADeadLineOnFirstConnectLeavesThePortClosedAndChecksAgainNextTime) {
    StartPod();
    sim->Control("silent on");
    bench.ConnectButtonClick();
    EXPECT_FALSE(bench.Connected());
    EXPECT_FALSE(bench.Link().Connected());
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].Title, "Error Communicating with Pod.");
    EXPECT_EQ(view.messages[0].Text, "Program could not communicate with the Pod. Please check "
                                     "connections and power for the Pod card.");
    EXPECT_EQ(view.Text(ctStatus), "Disconnected");

    sim->Control("silent off");
    sim->Forget();
    bench.ConnectButtonClick();
    EXPECT_TRUE(bench.Connected());
    EXPECT_EQ(sim->Heard(), (Lines{"Ml00", "Mm00", "Mh00", "O000000"}));
}

struct PortCase {
    const char* name;
    const char* portText;
    const char* title;
    // Just the beginning of the message is given, since the rest may come from the system's error
    // text.
    const char* textStart;
    TMessageKind kind;
};

class WindowPortText : public WindowTest, public testing::WithParamInterface<PortCase> {};

// Both kinds of bad port end in one message and no connection, but they fail at different steps: a
// text that is no number is refused before any port is opened, while 9 is a valid number whose
// terminal path is missing.
TEST_P(WindowPortText, IsReportedAndNothingChanges) {
    ::setenv("PODBENCH_COM9", "/nonexistent/podbench-tty", 1);
    view.SetText(ctPortEdit, GetParam().portText);
    bench.ConnectButtonClick();
    ::unsetenv("PODBENCH_COM9");
    EXPECT_FALSE(bench.Connected());
    EXPECT_FALSE(bench.Link().Connected());
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].Title, GetParam().title);
    // A search with rfind that may start at position 0 alone succeeds just when the text begins
    // with the expected words.
    EXPECT_EQ(view.messages[0].Text.rfind(GetParam().textStart, 0), 0u) << view.messages[0].Text;
    EXPECT_EQ(view.messages[0].Kind, GetParam().kind);
    const std::string& text = view.messages[0].Text;
    // The message may carry a system error text, which must not leave a line end or a space at its
    // end.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), ' ');
    EXPECT_EQ(view.Text(ctStatus), "Disconnected");
}

// The title and the kind tell the two failures apart: a failed open is a warning, a text that is
// no integer is an error under the program's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPortText,
    testing::Values(PortCase{"Missing", "9", "Can't Connect", "Failed to connect: No such file",
                             TMessageKind::mkWarning},
                    PortCase{"NotANumber", "COM9", "PodBench", "'COM9' is not a valid integer",
                             TMessageKind::mkError},
                    PortCase{"Empty", "", "PodBench", "'' is not a valid integer",
                             TMessageKind::mkError}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(WindowTest, ClickingASymbolTogglesItsChannel) {
    StartPod();
    Connect();
    ClickSink(5);
    // Channel 5 is bit 5, so the image is 0x20. The whole image of all 24 channels is sent with
    // every click.
    EXPECT_EQ(sim->Heard(), Lines{"O000020"});
    EXPECT_EQ(view.Symbol(TRow::rwSink, 5), sySinking);
    EXPECT_TRUE(bench.Sinking(5));
    EXPECT_NE(sim->State().find(" sink=000020 "), std::string::npos);

    // Released outside the symbol: no flip, but the image is sent all the same.
    sim->Forget();
    // A press changes the picture alone. Whether the channel flips is decided on release, by the
    // last reported position of the pointer.
    bench.SinkMouseDown(23);
    EXPECT_EQ(view.Symbol(TRow::rwSink, 23), sySinkPressed);
    bench.SinkMouseMove(23, false);
    // While the pointer is outside, the symbol shows the channel's real state again, as a hint
    // that a release now changes nothing.
    EXPECT_EQ(view.Symbol(TRow::rwSink, 23), syNotSinking);
    bench.SinkMouseUp(23);
    EXPECT_FALSE(bench.Sinking(23));
    EXPECT_EQ(sim->Heard(), Lines{"O000020"});

    // Moved back inside before the release: flips.
    sim->Forget();
    bench.SinkMouseDown(23);
    bench.SinkMouseMove(23, false);
    bench.SinkMouseMove(23, true);
    EXPECT_EQ(view.Symbol(TRow::rwSink, 23), sySinkPressed);
    bench.SinkMouseUp(23);
    // Bit 23 is added to the image that still has bit 5: 0x800000 and 0x20 give 800020.
    EXPECT_EQ(sim->Heard(), Lines{"O800020"});

    sim->Forget();
    bench.DirectionMouseDown(9);
    EXPECT_EQ(view.Symbol(TRow::rwDirection, 9), syDirectionPressed);
    bench.DirectionMouseUp(9);
    EXPECT_EQ(view.Symbol(TRow::rwDirection, 9), syDirectionOutput);
    EXPECT_TRUE(bench.Output(9));
    // Channel 9 is bit 1 of the middle byte, hence Mm02. The other two bytes are sent as well
    // although they did not change.
    EXPECT_EQ(sim->Heard(), (Lines{"Ml00", "Mm02", "Mh00"}));
    EXPECT_FALSE(view.timer); // not acquiring: the poll timer stays off
}

TEST_F(WindowTest, SymbolsTakeNoClicksWhileDisconnected) {
    StartPod();
    // The pod is running but the port was not opened, so the press must be refused by the bench
    // itself; the pod hears nothing and the symbol stays as it was.
    bench.SinkMouseDown(5);
    bench.SinkMouseUp(5);
    EXPECT_FALSE(bench.Sinking(5));
    EXPECT_EQ(view.Symbol(TRow::rwSink, 5), sySinkDisconnected);
    EXPECT_EQ(sim->Heard(), Lines{});
}

TEST_F(WindowTest, AllButtonsToggleEveryChannel) {
    StartPod();
    Connect();
    // Each click turns all channels the opposite way: the first one sinks them, the second
    // releases them. Channels 0 and 23 stand for the ends of the range.
    bench.SinkAllButtonClick();
    EXPECT_EQ(view.RowSymbol(TRow::rwSink), sySinking);
    EXPECT_TRUE(bench.Sinking(0) && bench.Sinking(23));
    bench.SinkAllButtonClick();
    EXPECT_EQ(view.RowSymbol(TRow::rwSink), syNotSinking);
    EXPECT_FALSE(bench.Sinking(0) || bench.Sinking(23));
    EXPECT_EQ(sim->Heard(), (Lines{"OFFFFFF", "O000000"}));

    sim->Forget();
    bench.DirectionAllButtonClick();
    EXPECT_EQ(view.RowSymbol(TRow::rwDirection), syDirectionOutput);
    EXPECT_TRUE(bench.Output(12));
    bench.DirectionAllButtonClick();
    EXPECT_EQ(view.RowSymbol(TRow::rwDirection), syDirectionInput);
    // The two clicks send three lines each, low byte first, and none is repeated because the pod
    // acknowledged them.
    EXPECT_EQ(sim->Heard(), (Lines{"MlFF", "MmFF", "MhFF", "Ml00", "Mm00", "Mh00"}));
    EXPECT_TRUE(view.messages.empty());
}

struct LostCase {
    const char* name;
    // A function that takes the bench, because the cases are built before any fixture exists.
    std::function<void(TPodBench&)> action;
    Lines sent;
};

class WindowLinkLost : public WindowTest, public testing::WithParamInterface<LostCase> {};

// The pod is silenced after Connect(), so the check passes and the loss comes from the operation.
// The user gets one message, and the port is closed along with the connection.
TEST_P(WindowLinkLost, DisconnectsAfterTheMessage) {
    StartPod();
    Connect();
    sim->Control("silent on");
    GetParam().action(bench);
    EXPECT_EQ(sim->Heard(), GetParam().sent);
    EXPECT_EQ(view.MessageTitles(), Lines{"Lost connection!"});
    EXPECT_EQ(view.messages[0].Text,
              "Connection with Pod lost. Please check all connections and power then try again.");
    EXPECT_FALSE(bench.Connected());
    EXPECT_FALSE(bench.Link().Connected());
    EXPECT_EQ(view.Text(ctStatus), "Disconnected");
}

// Both operations give up after six unanswered sends, the limit of the protocol's retry count.
INSTANTIATE_TEST_SUITE_P(
    Operations, WindowLinkLost,
    testing::Values(LostCase{"Sink",
                             [](TPodBench& bench) {
                                 bench.SinkMouseDown(0);
                                 // The release sends the image; the press before it sent nothing,
                                 // so the six lines all carry channel 0's new state, 000001.
                                 bench.SinkMouseUp(0);
                             },
                             Lines(6, "O000001")},
                    LostCase{"AllSinks", [](TPodBench& bench) { bench.SinkAllButtonClick(); },
                             Lines(6, "OFFFFFF")}),
    [](const auto& param) { return std::string(param.param.name); });

// Follows two runs from start to saved file. A line is added just when a valid answer differs from
// the image logged last, and the lines stay in memory from one run to the next.
TEST_F(WindowTest, AcquisitionLogsEveryChangeAndSavesWhenStopped) {
    StartPod();
    Connect();
    sim->Control("input 0F0001");
    BeginAcquiring("first.csv");
    // With no file chosen before, the dialog opens in the current folder; the name is built from
    // the fixed clock.
    EXPECT_EQ(view.dialogOpenedOn, Lines{".\\Log241214.CSV"});
    EXPECT_EQ(view.Text(ctAcquireButton), "Stop aquiring data");
    EXPECT_TRUE(view.visible[ctSinkAllButton] && view.visible[ctDirectionAllButton]);
    EXPECT_TRUE(view.GroupsHidden());
    EXPECT_TRUE(view.timer);

    const std::string time = FormatLogTime(bench.Clock());
    // The first valid answer is logged as a change, since there is no earlier image to equal.
    ASSERT_TRUE(RunTimerUntil([&] { return bench.LogLines().size() == 1; }));
    EXPECT_EQ(bench.LogLines()[0], LogLine(time, 0x0F0001));
    EXPECT_EQ(view.Symbol(TRow::rwInput, 0), syInputHigh);
    // 0x0F0001 has bits 0 and 16 to 19 set, so channels 0 and 19 are the last high ones beside low
    // neighbours 1 and 20.
    EXPECT_EQ(view.Symbol(TRow::rwInput, 1), syInputLow);
    EXPECT_EQ(view.Symbol(TRow::rwInput, 19), syInputHigh);
    EXPECT_EQ(view.Symbol(TRow::rwInput, 20), syInputLow);

    // Equal answers and malformed ones add nothing.
    sim->Forget();
    // Three polls heard means that the same image came back at least twice more without a new line
    // in the log.
    ASSERT_TRUE(RunTimerUntil([&] { return sim->Heard().size() >= 3; }));
    sim->Control("reply 2 0f0002");
    // Nothing was forgotten in between, so six lines are three more polls. Two of them are
    // answered with lower-case digits, which is no valid image and must not be logged.
    ASSERT_TRUE(RunTimerUntil([&] { return sim->Heard().size() >= 6; }));
    EXPECT_EQ(bench.LogLines().size(), 1u);

    sim->Control("input 800000");
    ASSERT_TRUE(RunTimerUntil([&] { return bench.LogLines().size() == 2; }));
    EXPECT_EQ(bench.LogLines()[1], LogLine(time, 0x800000));

    // A click during the acquisition stops the timer around its exchange and restarts it.
    ClickSink(3);
    // The click's own exchange must not be mixed with a poll's answer, and the acquisition has to
    // go on afterwards.
    EXPECT_TRUE(view.timer);

    bench.AcquireButtonClick();
    EXPECT_FALSE(bench.Acquiring());
    EXPECT_FALSE(view.timer);
    EXPECT_EQ(view.Text(ctAcquireButton), "Begin aquiring data");
    EXPECT_FALSE(view.visible[ctSinkAllButton]);
    EXPECT_TRUE(view.GroupsShown());
    // Stopping writes the file. Comparing it with all log lines shows that no line is lost or
    // doubled.
    EXPECT_EQ(ReadFile(folder / "first.csv"), Joined(bench.LogLines()));

    // A second run goes on with the same lines; its file holds the first run's lines too.
    sim->Control("input 000000");
    BeginAcquiring("second.csv");
    // The proposed name is the same, but the folder is now that of first.csv, the file chosen
    // last.
    EXPECT_EQ(view.dialogOpenedOn.back(), (folder / "Log241214.CSV").string());
    ASSERT_TRUE(RunTimerUntil([&] { return bench.LogLines().size() == 3; }));
    bench.AcquireButtonClick();
    const std::string second = ReadFile(folder / "second.csv");
    EXPECT_EQ(second, Joined(bench.LogLines()));
    // The second file begins with both lines of the first run, followed by the new one for the
    // image 000000.
    EXPECT_EQ(second.rfind(Joined({bench.LogLines()[0], bench.LogLines()[1]}), 0), 0u);
    EXPECT_TRUE(view.messages.empty());
}

// Closing counts as stopping: the timer goes off and the lines are written without a further
// click.
TEST_F(WindowTest, ClosingTheWindowWhileAcquiringSavesTheLog) {
    StartPod();
    Connect();
    sim->Control("input 00F000");
    BeginAcquiring("closed.csv");
    ASSERT_TRUE(RunTimerUntil([&] { return bench.LogLines().size() == 1; }));
    bench.FormClose();
    EXPECT_FALSE(view.timer);
    EXPECT_EQ(ReadFile(folder / "closed.csv"), Joined(bench.LogLines()));
}

TEST_F(WindowTest, APodThatFallsSilentWhileAcquiringLosesTheLinkOnTheFourthMissAndTheLogIsSaved) {
    StartPod();
    Connect();
    sim->Control("input 000100");
    BeginAcquiring("lost.csv");
    ASSERT_TRUE(RunTimerUntil([&] { return bench.LogLines().size() == 1; }));

    // Three misses are forgiven when an answer follows.
    sim->Control("silent 3");
    sim->Forget();
    // The first three polls go unanswered and the fourth is answered. Hearing a fifth shows that
    // polling went on, so the answer cleared the run of misses.
    ASSERT_TRUE(RunTimerUntil([&] { return sim->Heard().size() >= 5; }));
    EXPECT_TRUE(view.messages.empty());

    sim->Control("silent on");
    sim->Forget();
    // The condition never holds, so this runs until the bench stops the timer on losing the link.
    EXPECT_FALSE(RunTimerUntil([] { return false; }));
    // A missed poll is not repeated inside the poll: four timer ticks give four sends, and the
    // fourth miss in a row ends the connection.
    EXPECT_EQ(sim->Heard(), Lines(4, "I"));
    EXPECT_EQ(view.MessageTitles(), Lines{"Lost connection!"});
    EXPECT_FALSE(bench.Connected());
    EXPECT_FALSE(bench.Acquiring());
    EXPECT_EQ(ReadFile(folder / "lost.csv"), Joined(bench.LogLines()));
    EXPECT_EQ(bench.LogLines().size(), 1u);
}

TEST_F(WindowTest, ALostLinkSavesTheLogOnce) {
    StartPod();
    Connect();
    sim->Control("input 000100");
    // A folder that does not exist: every save fails and says so.
    BeginAcquiring("missing/lost.csv");
    ASSERT_TRUE(RunTimerUntil([&] { return bench.LogLines().size() == 1; }));
    sim->Control("silent on");
    EXPECT_FALSE(RunTimerUntil([] { return false; }));
    // The failing save makes each attempt visible as a message. One such message, ahead of the one
    // about the connection, shows that the log is saved once and before the user is told of the
    // loss.
    EXPECT_EQ(view.MessageTitles(), (Lines{"Can't Save Log", "Lost connection!"}));
    EXPECT_FALSE(bench.Connected());
    EXPECT_FALSE(bench.Acquiring());
}

TEST_F(WindowTest, TheSaveDialogAndTheOverwriteQuestionCanBeCancelled) {
    StartPod();
    Connect();
    view.saveAnswer.reset();
    bench.AcquireButtonClick();
    EXPECT_FALSE(bench.Acquiring());
    EXPECT_EQ(view.dialogOpenedOn, Lines{".\\Log241214.CSV"});

    const auto existing = folder / "existing.csv";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // bench looks for the file.
    std::ofstream(existing) << "keep\n";
    view.saveAnswer = existing.string();
    view.confirmAnswers = {false};
    bench.AcquireButtonClick();
    EXPECT_FALSE(bench.Acquiring());
    // Cancelling the save dialog gave no message; the first one is the overwrite question.
    EXPECT_EQ(view.MessageTitles(), Lines{"File already Exists"});
    EXPECT_EQ(view.messages[0].Text, "A file with that name already exists - Overwrite?");
    EXPECT_EQ(view.messages[0].Kind, TMessageKind::mkConfirm);

    // A refused file is never written, not even when the link goes.
    bench.ConnectButtonClick();
    EXPECT_EQ(ReadFile(existing), "keep\n");
    // The refused name was not kept, so disconnecting has no file to write to.
    EXPECT_TRUE(bench.LogFileName().empty());

    Connect();
    view.confirmAnswers = {true};
    bench.AcquireButtonClick();
    EXPECT_TRUE(bench.Acquiring());
    // The dialog starts in the folder of the file chosen last.
    EXPECT_EQ(view.dialogOpenedOn.back(), (folder / "Log241214.CSV").string());
    bench.AcquireButtonClick();
    // Overwriting is done even though no poll ran: the log has no lines, so the old text is
    // replaced by an empty file.
    EXPECT_EQ(ReadFile(existing), "");
}

// A failed save still ends the acquisition but does not clear the log, so choosing another file is
// enough to recover the data.
TEST_F(WindowTest, ALogFileThatCannotBeWrittenIsReportedAndTheLinesAreKept) {
    StartPod();
    Connect();
    sim->Control("input 000001");
    view.saveAnswer = (folder / "no-such-folder" / "log.csv").string();
    bench.AcquireButtonClick();
    ASSERT_TRUE(bench.Acquiring());
    ASSERT_TRUE(RunTimerUntil([&] { return bench.LogLines().size() == 1; }));
    bench.AcquireButtonClick();
    ASSERT_EQ(view.MessageTitles(), Lines{"Can't Save Log"});
    // The message names the path, so that the user can see which folder is missing.
    EXPECT_NE(view.messages[0].Text.find("no-such-folder"), std::string::npos);
    EXPECT_EQ(bench.LogLines().size(), 1u);

    // The next file gets them.
    BeginAcquiring("good.csv");
    bench.AcquireButtonClick();
    // No poll ran in this second acquisition; the file holds the line logged before the failed
    // save.
    EXPECT_EQ(ReadFile(folder / "good.csv"), Joined(bench.LogLines()));
}

struct AddressCase {
    const char* name;
    const char* text;
    const char* fault;
    Lines sent;
    Lines console;
    Lines titles;
};

class WindowPodAddress : public WindowTest, public testing::WithParamInterface<AddressCase> {};

// The text is read as hexadecimal and has to lie between 00 and FF. All bad values are stopped
// before anything is sent.
TEST_P(WindowPodAddress, SendsOnlyValidAddresses) {
    StartPod();
    Connect();
    if (*GetParam().fault) sim->Control(GetParam().fault);
    view.SetText(ctPodBox, GetParam().text);
    bench.PODButtonClick();
    EXPECT_EQ(sim->Heard(), GetParam().sent);
    EXPECT_EQ(view.console, GetParam().console);
    EXPECT_EQ(view.MessageTitles(), GetParam().titles);
}

// The text 100 is 256 in hexadecimal, one above the limit, and a is padded to 0A. 3G is no number
// at all and is reported under the program's name. A silent pod is asked once and leaves nothing
// on the console.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPodAddress,
    testing::Values(
        AddressCase{"Hex", "1F", "", {"POD=1F"}, {"ADDRESS 1F", "Pod now set to Address 1F"}, {}},
        AddressCase{
            "LowerCase", "a", "", {"POD=0A"}, {"ADDRESS 0A", "Pod now set to Address 0A"}, {}},
        AddressCase{"TooLarge", "100", "", {}, {}, {"Invalid Pod Address Value."}},
        AddressCase{"Negative", "-1", "", {}, {}, {"Invalid Pod Address Value."}},
        AddressCase{"NotANumber", "3G", "", {}, {}, {"PodBench"}},
        AddressCase{"NoAnswer", "20", "silent 1", {"POD=20"}, {}, {"Error talking to Pod."}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(WindowTest, BaudChangesGoToThePodOnlyWhileConnected) {
    StartPod();
    view.Choose(ctBaudCombo, 4);
    bench.BaudComboChange();
    // Without a connection the change is shown on the label and goes no further.
    EXPECT_EQ(view.Text(ctBaudStatic), "14400");
    // Back to index 3, 9600, the rate at which the pod listens.
    view.Choose(ctBaudCombo, 3);
    bench.BaudComboChange();
    Connect();

    // Nothing chosen in the pod's list: the link's rate changes, the pod is told nothing.
    view.Choose(ctBaudCombo, 2);
    bench.BaudComboChange();
    EXPECT_EQ(view.Text(ctBaudStatic), "4800");
    EXPECT_TRUE(sim->Heard().empty());
    EXPECT_TRUE(view.messages.empty());
    // The button sends the choice of the pod's own list, and with none made it does nothing and
    // shows no message.
    bench.BaudRateButtonClick();
    EXPECT_TRUE(sim->Heard().empty());
    EXPECT_TRUE(view.messages.empty());

    view.Choose(ctBaudBox, 5);
    bench.BaudRateButtonClick();
    // Index 5 is 19200 and goes to the pod as three equal digits.
    EXPECT_EQ(sim->Heard(), Lines{"BAUD=555"});
    EXPECT_EQ(view.console, (Lines{"BAUD 19200", "Pod now set to Baud 19200"}));

    // The pod now listens at 19200; the link still runs at 9600.
    sim->Forget();
    view.Choose(ctBaudCombo, 5);
    bench.BaudComboChange();
    EXPECT_EQ(view.MessageTitles(), Lines{"Error talking to Pod."});
    // The label follows the chosen rate even though the pod gave no answer.
    EXPECT_EQ(view.Text(ctBaudStatic), "19200");
}

TEST_F(WindowTest, ConsoleCommandsShowTheirAnswers) {
    StartPod();
    Connect();
    bench.HelloButtonClick();
    // The commands do not wait for their answers, so each one is awaited here before the next is
    // sent; otherwise N could repeat the wrong answer.
    ASSERT_TRUE(test::PumpUntil(loop, [&] { return view.console.size() == 1; }));
    view.SetText(ctSendEdit, "V");
    bench.SendButtonClick();
    ASSERT_TRUE(test::PumpUntil(loop, [&] { return view.console.size() == 2; }));
    bench.ResendButtonClick();
    ASSERT_TRUE(test::PumpUntil(loop, [&] { return view.console.size() == 3; }));
    EXPECT_EQ(view.console, (Lines{"VMD-24 HELLO", "VMD-24 SIM 1.0", "VMD-24 SIM 1.0"}));
    EXPECT_EQ(sim->Heard(), (Lines{"H", "V", "N"}));
}

TEST_F(WindowTest, TheSearchReportsThePodInTheStatusBar) {
    StartPod({"--address", "3C"});
    Connect();
    // Moves the pod away from the link's rate after connecting, so the search has to get past 9600
    // before it is answered.
    sim->Control("baud 14400");
    bench.DetectPBClick();
    // The address reads 00 although the pod is at 3C, because it answered the first pass, which
    // asks without an address.
    EXPECT_EQ(view.Text(ctStatus), "Found Pod Address at 00 on Baud 14400");
    EXPECT_EQ(view.Text(ctDetectLabel), "Looking for Pod Address at 00 on Baud 14400");
    EXPECT_TRUE(view.GroupsShown());
    EXPECT_TRUE(bench.Link().Connected());
}

// The click is queued before the search starts and is handled inside its first wait. When the
// search returns, it must not show the groups again or replace the status text that disconnecting
// has set.
TEST_F(WindowTest, DisconnectingDuringTheSearchEndsItWithTheGroupsHidden) {
    StartPod();
    Connect();
    sim->Control("silent on");
    // The stop arrives through the loop, as a click would during a wait.
    TMessageTarget click(loop, [&](std::uintptr_t) { bench.ConnectButtonClick(); });
    click.Post(1);
    bench.DetectPBClick();
    EXPECT_FALSE(bench.Connected());
    EXPECT_FALSE(bench.Link().Connected());
    EXPECT_EQ(view.Text(ctStatus), "Disconnected");
    EXPECT_TRUE(view.GroupsHidden());
}

TEST(LogFormat, FileNameAndLineLayout) {
    // The year is cut to two digits, and month and day are padded to two: 2003, 1, 2 gives 030102.
    EXPECT_EQ(LogFileName({2024, 12, 14}), "Log241214.CSV");
    EXPECT_EQ(LogFileName({2003, 1, 2}), "Log030102.CSV");
    // Channels 16-23 first, then 8-15, then 0-7, each from its lowest bit.
    EXPECT_EQ(LogLine("t", 0x0F0001), "t,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0");
    // Bits 23 and 7 are the highest of their bytes, so each is the last value of its group of
    // eight.
    EXPECT_EQ(LogLine("t", 0x800080), "t,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1");
}

// Outcomes depend on what came before: an image equal to the last one is unchanged, and an answer
// of any form is not a miss.
TEST(InputLog, CountsMissesInARowAndLogsOnlyWellFormedChanges) {
    using enum TInputLog::TOutcome;
    TInputLog log;
    const TStamp stamp{};
    const TPollResult none;
    const TPollResult first{true, "000001", 0x000001};
    // An answer that arrived without a valid image: it proves the line is alive but adds no log
    // line.
    const TPollResult malformed{true, "00001", std::nullopt};
    EXPECT_EQ(log.Take(first, stamp), ocLogged);
    EXPECT_EQ(log.Take(first, stamp), ocUnchanged);
    EXPECT_EQ(log.Take(malformed, stamp), ocUnchanged);
    for (int miss = 0; miss < 3; ++miss)
        EXPECT_EQ(log.Take(none, stamp), ocMissed);
    EXPECT_EQ(log.Take(first, stamp), ocUnchanged); // an answer ends the run of misses
    for (int miss = 0; miss < 3; ++miss)
        EXPECT_EQ(log.Take(none, stamp), ocMissed);
    // The second run of misses starts from zero after the answer, so three are tolerated again and
    // the fourth reports the lost link.
    EXPECT_EQ(log.Take(none, stamp), ocLinkLost);
    EXPECT_EQ(log.Lines().size(), 1u);
}

} // namespace
} // namespace podbench
