// podctl: drives a VMD-24 pod from the command line with the PodBench link and protocol.
#include "input_log.h"
#include "inter_com.h"
#include "pod_protocol.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace podbench;

namespace {

// Scripts can branch on these values, and the usage text lists them, so the two must stay in step.
// exFailed covers more than a silent pod: an unwritable log file, an ill-formed answer, a setting
// that could not be made and a search without result all end with it.
enum ExitCode { exOk = 0, exFailed = 1, exUsage = 2, exNoPort = 3, exLinkLost = 4 };

constexpr char kLinkLost[] =
    "Connection with Pod lost. Please check all connections and power then try again.";
constexpr char kNoSetting[] = "Incorrect Pod Address/Baud, please run Autodetect to find and set "
                              "to the correct Address/Baud so you can change the setting.";
// The longest wait for the first console line after a command that prints its answer; see the
// console lambda in main.
constexpr unsigned kConsoleWaitMs = 500;

// Set by the signal handler and read by the polling loop in Log and by the watch thread of find,
// hence atomic. The handler does nothing else, because very little is allowed inside a signal
// handler; the loops notice the flag on their next turn.
std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int) {
    gInterrupted = true;
}

// The usage text: on standard output with exit code 0 when asked for (--help), on standard
// error with the usage exit code after a wrong command line.
int Usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: podctl [--port N | --device PATH] [--baud RATE] [--timeout SECONDS] "
                 "COMMAND\n"
                 "commands:\n"
                 "  hello | version | resend   send H, V or N and print the answer\n"
                 "  send TEXT                  send TEXT as typed and print the answer\n"
                 "  check                      all channels inputs, nothing sinking\n"
                 "  poll                       print the 24-channel input image (six digits)\n"
                 "  sinks HHMMLL|all|none      set the output sinks\n"
                 "  directions HHMMLL|all|none set the directions (set bit = output)\n"
                 "  address XX                 change the pod address (hexadecimal 00-FF)\n"
                 "  baud RATE                  change the pod rate (1200 ... 28800)\n"
                 "  find                       search the pod's address and baud rate\n"
                 "  log FILE [--seconds N]     poll the inputs and write a CSV line to FILE on\n"
                 "                             every change, until interrupted or N seconds\n"
                 "RATE is one of 1200 2400 4800 9600 14400 19200 28800 (default 9600);\n"
                 "the default port is 1.\n"
                 "exit codes: 0 success, 1 no answer, 2 usage, 3 port cannot be opened, 4 link "
                 "lost.\n");
    return asked ? exOk : exUsage;
}

// Hands the code back so that a caller can report and leave in one statement.
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "podctl: %s\n", message.c_str());
    return code;
}

// A wrong command line: one line naming what was wrong.
int UsageError(const std::string& what) {
    return Fail(exUsage, what + " (podctl --help gives the usage)");
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Message text only; BaudIndex decides which rates are accepted.
const char kRates[] = "one of 1200 2400 4800 9600 14400 19200 28800";

// Turns an image argument into 24 bits, the first digit ending up highest. For "01000F" the value
// grows 0, 1, 16, 256, 4096, 65551, which is 0x01000F: channel 16 and channels 0 to 3. The words
// all and none must be in lower case, while the digits may be in either case.
std::optional<std::uint32_t> ParseImage(const std::string& text) {
    if (text == "all") return 0xFFFFFFu;
    if (text == "none") return 0u;
    // Exactly six digits keep the value within 24 bits; a short form such as "FF" is refused
    // rather than padded.
    if (text.size() != 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

#ifdef _WIN32
// Accepts "COM7" or "\\.\COM7".
std::optional<int> PortOfDevice(std::string path) {
    // Drops the four-character device prefix, so both spellings continue as "COM7" and the number
    // starts at offset 3.
    if (path.rfind("\\\\.\\", 0) == 0) path.erase(0, 4);
    if (path.size() < 4 || (path.rfind("COM", 0) != 0 && path.rfind("com", 0) != 0)) {
        return std::nullopt;
    }
    const int port = std::atoi(path.c_str() + 3);
    // atoi gives 0 when no number follows, so "COMX" and "COM0" both count as no port.
    return port > 0 ? std::optional<int>(port) : std::nullopt;
}
#endif

// Polls the inputs as the window's acquisition does and appends a line to the file on every
// change, so the file is complete whenever the run ends.
template <typename TLinkLost>
int Log(TPodProtocol& pod, TEventLoop& loop, const std::string& file, double seconds,
        TLinkLost linkLost) {
    // A C program starts in the "C" locale; without this call FormatLogTime would not follow the
    // user's date and time format outside Windows. Only LC_TIME changes, so number formatting
    // elsewhere stays as it was.
    std::setlocale(LC_TIME, "");
    std::string error;
    // Saving an empty list creates or empties the file. An unwritable path is thus reported before
    // polling starts, and the appends below do not land behind an earlier run's lines.
    if (!SaveLogFile(file, {}, error)) return Fail(exFailed, "cannot write " + file + ": " + error);
    pod.EchoToConsole = false;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    // Worked out even when seconds is 0, but the loop then ignores it. The steady clock keeps the
    // run's length right if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    TInputLog log;
    // Both conditions are tested between polls only, so the run can outlast its limit by one poll
    // and one pump.
    while (!gInterrupted && (seconds <= 0 || std::chrono::steady_clock::now() < deadline)) {
        switch (log.Take(pod.PollInputs(), NowStamp())) {
        case TInputLog::TOutcome::ocLogged:
            // back() is valid here because ocLogged means that Take has just added a line.
            if (!AppendLogLine(file, log.Lines().back(), error)) {
                return Fail(exFailed, "cannot write " + file + ": " + error);
            }
            std::printf("%s\n", log.Lines().back().c_str());
            // Flushed per line so that a reader on a pipe sees each change as it happens.
            std::fflush(stdout);
            break;
        case TInputLog::TOutcome::ocLinkLost:
            // The lines logged so far are already in the file, so nothing needs saving on this way
            // out.
            return linkLost();
        case TInputLog::TOutcome::ocUnchanged:
        case TInputLog::TOutcome::ocMissed:
            break;
        }
        loop.Pump(10); // the window's poll timer
    }
    return exOk;
}

} // namespace

// Reads the options, then the command and its arguments, opens the port and runs the one matching
// branch, each of which returns its exit code. The port is opened before the command is looked at,
// so a wrong command or argument count is reported only once the port is open.
int main(int argc, char** argv) {
    int port = 1;
    std::string device;
    std::string rate = "9600";
    double timeoutSeconds = 0;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage(true);
        // The first argument without "--" is the command. Later ones belong to it, which lets "log
        // out.csv --seconds 5" keep its own option.
        if (arg.rfind("--", 0) != 0) break;
        // Each option past this point takes a value, so the value is fetched before the name is
        // examined.
        if (i + 1 >= argc) return UsageError(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--port") {
            port = std::atoi(value.c_str());
            // atoi gives 0 for text that is no number, so this test catches "abc" as well as 0 and
            // negative numbers.
            if (port < 1) return UsageError("--port takes a number from 1, not " + Quoted(value));
        } else if (arg == "--device") {
            device = value;
        } else if (arg == "--baud") {
            rate = value;
        } else if (arg == "--timeout") {
            // 0 means no limit. Only find uses this value; log has its own --seconds.
            timeoutSeconds = std::atof(value.c_str());
        } else {
            return UsageError("unknown option " + Quoted(arg));
        }
    }
    if (i >= argc) return UsageError("no command given");
    const std::string command = argv[i++];
    const std::vector<std::string> args(argv + i, argv + argc);
    // Checked before the port is opened, so the BaudIndex passed to BaudRate below is a valid
    // index.
    if (BaudIndex(rate) < 0)
        return UsageError(std::string("--baud takes ") + kRates + ", not " + Quoted(rate));
    if (!device.empty()) {
#ifdef _WIN32
        const auto devicePort = PortOfDevice(device);
        if (!devicePort) return Fail(exUsage, "--device takes a COM port name such as COM7");
        // A device name wins over --port.
        port = *devicePort;
#else
        // The device is reached as COM<port>, so that the search can reopen it by number.
        const std::string name = "PODBENCH_COM" + std::to_string(port);
        ::setenv(name.c_str(), device.c_str(), 1);
#endif
    }

    // Declared in the order they depend on each other: the link needs the loop, and the protocol
    // needs both. They are destroyed in reverse.
    TEventLoop loop;
    TInterCOM link(loop);
    TPodProtocol pod(link, loop);
    std::string readError;
    // Keeps the latest error the loop reports. noAnswer and linkLost print it in place of their
    // general text, since it is closer to the cause.
    loop.SetErrorHandler([&](const std::exception& error) { readError = error.what(); });
    int consoleLines = 0;
    // Besides printing, this counts the lines, and that count is how the console lambda learns
    // that an answer has come.
    pod.OnConsole = [&](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        ++consoleLines;
    };
    auto noAnswer = [&] {
        return Fail(exFailed, readError.empty() ? "no answer from the pod" : readError);
    };
    auto linkLost = [&] { return Fail(exLinkLost, readError.empty() ? kLinkLost : readError); };

    if (!link.Open(port, BaudRate(BaudIndex(rate)))) {
        return Fail(exNoPort,
                    "Failed to connect: " + TInterCOM::SystemErrorText(link.LastOpenError()) +
                        " (" + TInterCOM::DevicePath(port) + ")");
    }

    // Sends, then pumps the loop until a console line appears or kConsoleWaitMs has passed. The
    // count is tested before the first pump, so an answer that arrives during send() costs no
    // wait. It is never reset, which is enough for one command per run.
    auto console = [&](auto send) {
        send();
        const std::uint32_t start = TickCount();
        while (consoleLines == 0 && TickCount() - start <= kConsoleWaitMs)
            loop.Pump(10);
        return consoleLines > 0 ? exOk : noAnswer();
    };

    // Each branch tests the argument count along with the name, so a known command with the wrong
    // count falls through to the messages at the end.
    if (command == "hello" && args.empty()) return console([&] { pod.Hello(); });
    if (command == "version" && args.empty()) return console([&] { pod.Version(); });
    if (command == "resend" && args.empty()) return console([&] { pod.Resend(); });
    if (command == "send" && args.size() == 1) return console([&] { pod.SendText(args[0]); });
    if (command == "check" && args.empty()) return pod.CheckPod() ? exOk : noAnswer();
    if (command == "poll" && args.empty()) {
        const TPollResult result = pod.PollInputs();
        // A silent pod and an ill-formed answer are told apart, and the second message shows what
        // was received.
        if (!result.Answered) return noAnswer();
        if (!result.Image) return Fail(exFailed, "answer not well formed: " + result.Answer);
        std::printf("%s\n", HexImage(*result.Image).c_str());
        return exOk;
    }
    if ((command == "sinks" || command == "directions") && args.size() == 1) {
        const auto image = ParseImage(args[0]);
        if (!image)
            return UsageError(command +
                              " takes HHMMLL (six hexadecimal digits), all or none, "
                              "not " +
                              Quoted(args[0]));
        const bool sinks = command == "sinks";
        TOperationResult result;
        // The words use the protocol's own operations for all channels, while digits send an
        // image: "all" calls SendAllSinks(true), but "FFFFFF" calls SendSinks. The parsed image
        // still supplies the text printed below.
        if (args[0] == "all" || args[0] == "none") {
            result = sinks ? pod.SendAllSinks(args[0] == "all")
                           : pod.SendAllDirections(args[0] == "all");
        } else {
            result = sinks ? pod.SendSinks(*image) : pod.SendDirections(*image);
        }
        if (result == TOperationResult::orLinkLost) return linkLost();
        std::printf("%s set to %s\n", sinks ? "Sinks" : "Directions", HexImage(*image).c_str());
        return exOk;
    }
    if (command == "address" && args.size() == 1) {
        char* end = nullptr;
        const long value = std::strtol(args[0].c_str(), &end, 16);
        // end must reach the end of the text, which refuses "1G". Empty text also leaves end at
        // the terminator, so it needs its own test. "FF" gives 255 and passes; "100" gives 256 and
        // is refused.
        if (args[0].empty() || *end != '\0' || value < 0 || value > 255) {
            return Fail(exUsage, "Invalid Pod Address value, please enter a value between $00 and "
                                 "$FF (0 and 255)");
        }
        if (!pod.SetPodAddress(static_cast<int>(value))) return Fail(exFailed, kNoSetting);
        std::printf("Pod now set to Address %s\n", HexByte(static_cast<unsigned>(value)).c_str());
        return exOk;
    }
    if (command == "baud" && args.size() == 1) {
        const int index = BaudIndex(args[0]);
        if (index < 0)
            return UsageError(std::string("baud takes ") + kRates + ", not " + Quoted(args[0]));
        if (!pod.SetPodBaud(index)) return Fail(exFailed, kNoSetting);
        std::printf("Pod now set to Baud %s\n", args[0].c_str());
        return exOk;
    }
    if (command == "find" && args.empty()) {
        pod.OnProgress = [](const std::string& text) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        };
        pod.OnConnectFailed = [](std::uint32_t error) {
            std::fprintf(stderr, "podctl: Failed to connect: %s\n",
                         TInterCOM::SystemErrorText(error).c_str());
        };
        // Interrupts and the time limit stop the search as the window's stop button does:
        // through a message that the search's waits process.
        TMessageTarget stopper(loop, [&](std::uintptr_t) { pod.StopSearch(); });
        std::signal(SIGINT, OnInterrupt);
        std::atomic<bool> finished{false};
        // Looks at the flag and the deadline every 20 ms and posts at most one stop message. It
        // touches only atomics, the fixed time limit and the stopper, and leaves the pod object to
        // the main thread.
        std::thread watch([&] {
            const auto deadline =
                std::chrono::steady_clock::now() +
                std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
            while (!finished) {
                if (gInterrupted ||
                    (timeoutSeconds > 0 && std::chrono::steady_clock::now() >= deadline)) {
                    stopper.Post(1);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto result = pod.FindPod();
        // The thread must be told to end and be joined before this block is left: it refers to
        // locals of the block, and destroying a thread that is still joinable terminates the
        // program.
        finished = true;
        watch.join();
        if (!result) return Fail(exFailed, "search stopped, no pod found");
        std::printf("%s\n", result->c_str());
        return exOk;
    }
    if (command == "log" && (args.size() == 1 || (args.size() == 3 && args[1] == "--seconds"))) {
        const double seconds = args.size() == 3 ? std::atof(args[2].c_str()) : 0;
        // Text that is no number gives 0 and is refused here, because Log would take 0 as no
        // limit. Without the option, 0 is what is wanted.
        if (args.size() == 3 && seconds <= 0)
            return UsageError("--seconds takes a number above 0, not " + Quoted(args[2]));
        return Log(pod, loop, args[0], seconds, linkLost);
    }
    // Reached only when no branch matched. The list separates a wrong argument count ("poll 3")
    // from an unknown name, so a new command needs an entry here as well as a branch above.
    static const char* const kCommands[] = {"hello",   "version", "resend", "send",
                                            "check",   "poll",    "sinks",  "directions",
                                            "address", "baud",    "find",   "log"};
    for (const char* known : kCommands)
        if (command == known)
            return UsageError(command + " does not take " + std::to_string(args.size()) +
                              " argument(s)");
    return UsageError("unknown command " + Quoted(command));
}
