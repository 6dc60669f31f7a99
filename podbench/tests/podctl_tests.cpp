// podctl as a user runs it, against podsim.
#include "podsim_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace podbench {
namespace {

using test::RunProgram;
using test::TPodSim;

// RunProgram starts this with execve, which does not search PATH, so the fallback name is found
// only in the current directory.
std::string PodCtl() {
    const char* path = std::getenv("PODCTL");
    return path != nullptr ? path : "podctl";
}

struct CtlCase {
    const char* name;
    // Passed to podsim itself; {"--baud", "4800"} puts the pod at a rate that podctl does not use
    // unless its own args say so.
    std::vector<std::string> podArgs;
    std::vector<std::string> control; // podsim commands before the run
    std::vector<std::string> args;
    // In these tests 0 is success, 1 a run that failed or found no usable answer, 2 refused
    // arguments, 3 a port that cannot be opened and 4 a lost connection.
    int exitCode;
    std::string out; // standard output, exactly
    std::string err; // start of the one-line message on standard error
    // Commands as the pod received them, without their carriage return and with repeats kept.
    // Empty when the arguments are refused before sending, or when the two ends use different
    // rates.
    std::vector<std::string> heard;
};

class PodCtlRun : public testing::TestWithParam<CtlCase> {};

TEST_P(PodCtlRun, PrintsAndExitsAsDocumented) {
    const CtlCase& c = GetParam();
    TPodSim sim(c.podArgs);
    for (const auto& command : c.control)
        sim.Control(command);
    // The device comes before the row's own arguments, so a row may begin with further options
    // such as --baud.
    std::vector<std::string> argv = {PodCtl(), "--device", sim.Path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = RunProgram(argv);
    EXPECT_EQ(result.ExitCode, c.exitCode) << result.Err;
    EXPECT_EQ(result.Out, c.out);
    // Compares only as many characters as the row gives, so a row can stop before the variable
    // part of a message. An empty err therefore accepts any text.
    EXPECT_EQ(result.Err.substr(0, c.err.size()), c.err);
    if (!c.err.empty()) {
        // The first line break must also be the last character, which rules out a second line.
        EXPECT_EQ(result.Err.find('\n'), result.Err.size() - 1) << "one line: " << result.Err;
    }
    EXPECT_EQ(sim.Heard(), c.heard);
}

// Ends with its line break, because the log test compares it with the whole of standard error.
const char kLost[] = "podctl: Connection with Pod lost. Please check all connections and power "
                     "then try again.\n";

// Some rows fix how arguments become commands. "00ff00" is accepted in lower case and split low
// byte first into Ml00, MmFF and Mh00. Rate 14400 has index 4 in the baud table and goes out as
// BAUD=444. A silent pod hears O000020 six times before podctl gives up with code 4. Find ignores
// its --baud 2400 and starts at 9600; the pod at 19200 hears a single H, since those sent at 9600
// and 14400 do not reach it.
INSTANTIATE_TEST_SUITE_P(
    Commands, PodCtlRun,
    testing::Values(
        CtlCase{"Hello", {}, {}, {"hello"}, 0, "VMD-24 HELLO\n", "", {"H"}},
        CtlCase{"Version", {}, {}, {"version"}, 0, "VMD-24 SIM 1.0\n", "", {"V"}},
        CtlCase{"FreeText", {}, {}, {"send", "Mh0F"}, 0, "\n", "", {"Mh0F"}},
        CtlCase{"Poll", {}, {"input 0F0001"}, {"poll"}, 0, "0F0001\n", "", {"I"}},
        CtlCase{"PollLowerCase",
                {},
                {"reply 1 0f0001"},
                {"poll"},
                1,
                "",
                "podctl: answer not well formed: 0f0001\n",
                {"I"}},
        CtlCase{"PollAtAnotherRate",
                {"--baud", "4800"},
                {},
                {"poll"},
                1,
                "",
                "podctl: no answer from the pod\n",
                {}},
        CtlCase{"PollAtTheRightRate",
                {"--baud", "28800"},
                {"input 123456"},
                {"--baud", "28800", "poll"},
                0,
                "123456\n",
                "",
                {"I"}},
        CtlCase{"Sinks", {}, {}, {"sinks", "800001"}, 0, "Sinks set to 800001\n", "", {"O800001"}},
        CtlCase{"AllSinks", {}, {}, {"sinks", "all"}, 0, "Sinks set to FFFFFF\n", "", {"OFFFFFF"}},
        CtlCase{"SinksLinkLost",
                {},
                {"silent on"},
                {"sinks", "000020"},
                4,
                "",
                kLost,
                std::vector<std::string>(6, "O000020")},
        CtlCase{"Directions",
                {},
                {},
                {"directions", "00ff00"},
                0,
                "Directions set to 00FF00\n",
                "",
                {"Ml00", "MmFF", "Mh00"}},
        CtlCase{"NoDirections",
                {},
                {},
                {"directions", "none"},
                0,
                "Directions set to 000000\n",
                "",
                {"Ml00", "Mm00", "Mh00"}},
        CtlCase{"Address",
                {},
                {},
                {"address", "1F"},
                0,
                "ADDRESS 1F\nPod now set to Address 1F\n",
                "",
                {"POD=1F"}},
        CtlCase{"AddressOutOfRange",
                {},
                {},
                {"address", "100"},
                2,
                "",
                "podctl: Invalid Pod Address value",
                {}},
        CtlCase{"AddressNoAnswer",
                {},
                {"reply 1 "},
                {"address", "1F"},
                1,
                "\n", // the empty line, echoed
                "podctl: Incorrect Pod Address/Baud",
                {"POD=1F"}},
        CtlCase{"Baud",
                {},
                {},
                {"baud", "14400"},
                0,
                "BAUD 14400\nPod now set to Baud 14400\n",
                "",
                {"BAUD=444"}},
        CtlCase{"Find",
                {"--baud", "19200"},
                {},
                {"--baud", "2400", "find"},
                0,
                "Looking for Pod Address at 00 on Baud 9600\n"
                "Looking for Pod Address at 00 on Baud 14400\n"
                "Looking for Pod Address at 00 on Baud 19200\n"
                "Found Pod Address at 00 on Baud 19200\n",
                "",
                {"H"}},
        CtlCase{"Usage", {}, {}, {"fly"}, 2, "", "podctl: unknown command \"fly\"", {}},
        CtlCase{"UsageArgumentCount",
                {},
                {},
                {"poll", "now"},
                2,
                "",
                "podctl: poll does not take 1 argument(s)",
                {}},
        CtlCase{"UsageBadImage",
                {},
                {},
                {"sinks", "12345G"},
                2,
                "",
                "podctl: sinks takes HHMMLL (six hexadecimal digits), all or none, not "
                "\"12345G\"",
                {}},
        CtlCase{"UsageBadRate",
                {},
                {},
                {"--baud", "1234", "hello"},
                2,
                "",
                "podctl: --baud takes one of 1200 2400 4800 9600 14400 19200 28800, not \"1234\"",
                {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PodCtl, PortThatCannotBeOpened) {
    // The variable is set for the child only, so this process's environment stays as it was.
    const auto result =
        RunProgram({PodCtl(), "--port", "7", "hello"}, {{"PODBENCH_COM7", "/nonexistent/pod"}});
    EXPECT_EQ(result.ExitCode, 3);
    EXPECT_EQ(result.Err, "podctl: Failed to connect: No such file or directory "
                          "(/nonexistent/pod)\n");
}

TEST(PodCtl, PortNumberFindsTheDeviceThroughTheEnvironment) {
    TPodSim sim;
    const auto result =
        RunProgram({PodCtl(), "--port", "12", "hello"}, {{"PODBENCH_COM12", sim.Path()}});
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(result.Out, "VMD-24 HELLO\n");
}

// Only the first progress line is compared, as the number of rates tried within one second depends
// on timing.
TEST(PodCtl, FindStopsAtItsTimeLimit) {
    TPodSim sim;
    sim.Control("silent on");
    const auto result = RunProgram({PodCtl(), "--device", sim.Path(), "--timeout", "1", "find"});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Out.rfind("Looking for Pod Address at 00 on Baud 9600\n", 0), 0u);
    EXPECT_EQ(result.Err, "podctl: search stopped, no pod found\n");
}

TEST(PodCtl, LinkHungUpDuringACommand) {
    TPodSim sim;
    // Without an answer podctl is still waiting when the device goes away, so the hang-up falls
    // inside the command.
    sim.Control("silent on");
    // Has to run beside RunProgram, which blocks until podctl ends. The loop gives up after about
    // 10 seconds (1000 waits of 10 ms), so the test cannot hang here.
    std::thread quit([&] {
        // Hang up as soon as the pod heard the command.
        for (int i = 0; i < 1000 && sim.Heard().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sim.Quit();
    });
    const auto result = RunProgram({PodCtl(), "--device", sim.Path(), "poll"});
    // Joined before the checks, and before sim is destroyed, because the thread uses sim.
    quit.join();
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Err.rfind("podctl: Failed to read from COM1: ", 0), 0u) << result.Err;
}

// Splits the log at CR LF. A file that does not exist yet gives no lines, which lets the tests
// below poll for the first one.
std::vector<std::string> CsvLines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find("\r\n", start);
        if (end == std::string::npos) {
            // Makes a cut-off last line visible in a comparison: "a\r\nb" gives "a" and
            // "unterminated: b".
            lines.push_back("unterminated: " + all.substr(start));
            break;
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The 24 fields of a log line, without its time.
std::string Fields(const std::string& line) {
    // The result keeps the leading comma, so expected texts start with one. A line without a comma
    // comes back whole and fails the comparison with its full text.
    const auto comma = line.find(',');
    return comma == std::string::npos ? line : line.substr(comma);
}

class PodCtlLog : public testing::Test {
  protected:
    void SetUp() override {
        // The process number keeps test processes that run at the same time from sharing a log.
        file = testing::TempDir() + "podctl-log-" + std::to_string(::getpid()) + ".csv";
    }
    // Also runs when no log was written; the result of remove is ignored.
    void TearDown() override { std::remove(file.c_str()); }
    std::string file;
};

TEST_F(PodCtlLog, WritesALineOnEveryChangeUntilItsTimeIsUp) {
    TPodSim sim;
    sim.Control("input 0F0001");
    // Waiting for three polls means the first image has been polled repeatedly before it changes.
    // The two lines expected at the end then show that an unchanged image adds none.
    std::thread change([&] {
        // Change the inputs once the first polls have been heard.
        for (int i = 0; i < 1000 && sim.Heard().size() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sim.Control("input 800000");
    });
    const auto result =
        RunProgram({PodCtl(), "--device", sim.Path(), "log", file, "--seconds", "2"});
    change.join();
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    const auto lines = CsvLines(file);
    ASSERT_EQ(lines.size(), 2u);
    // The high byte comes first, but within a byte the lowest channel does: the fields are
    // channels 16-23, 8-15, 0-7. 0x0F0001 sets channels 16-19 and 0, which are fields 1-4 and 17.
    EXPECT_EQ(Fields(lines[0]), ",1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0");
    // 0x800000 is channel 23 alone, the last of the first group and so field 8.
    EXPECT_EQ(Fields(lines[1]), ",0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
    // Standard output repeats the log lines, times included, but ends them with a bare line feed.
    EXPECT_EQ(result.Out, lines[0] + "\n" + lines[1] + "\n");
}

TEST_F(PodCtlLog, APodThatFallsSilentEndsTheRunWithItsLinesKept) {
    TPodSim sim;
    sim.Control("input 000001");
    std::thread silence([&] {
        // The pod falls silent only after a line is in the file; otherwise there would be nothing
        // whose survival could be checked.
        for (int i = 0; i < 1000 && CsvLines(file).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sim.Control("silent on");
    });
    const auto result = RunProgram({PodCtl(), "--device", sim.Path(), "log", file});
    silence.join();
    EXPECT_EQ(result.ExitCode, 4);
    EXPECT_EQ(result.Err, kLost);
    // The line must be complete as well as present, though only the count is compared here.
    EXPECT_EQ(CsvLines(file).size(), 1u);
}

TEST_F(PodCtlLog, AnInterruptEndsTheRunWithTheFileComplete) {
    TPodSim sim;
    sim.Control("input 000001");
    // RunProgram returns only when the program has ended and does not give out its pid, so this
    // test forks by itself to be able to signal the running podctl.
    const int pid = ::fork();
    if (pid == 0) {
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        const std::string program = PodCtl();
        ::execl(program.c_str(), program.c_str(), "--device", sim.Path().c_str(), "log",
                file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // An interrupt sent before the first line is written would leave the file empty and the last
    // check failing.
    for (int i = 0; i < 1000 && CsvLines(file).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED is false for a process killed by the signal, so this demands that podctl catches
    // SIGINT and exits normally with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(CsvLines(file).size(), 1u);
}

TEST_F(PodCtlLog, AFileThatCannotBeWrittenIsReported) {
    TPodSim sim;
    const auto result =
        RunProgram({PodCtl(), "--device", sim.Path(), "log", "/nonexistent/dir/log.csv"});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Err.rfind("podctl: cannot write /nonexistent/dir/log.csv: ", 0), 0u)
        << result.Err;
    // The file is tried before the first poll, so the pod hears nothing.
    EXPECT_EQ(sim.Heard(), std::vector<std::string>{});
}

} // namespace
} // namespace podbench
