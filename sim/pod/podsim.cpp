// podsim: a simulated VMD-24 pod on a pseudo-terminal.
//
// Opens a pseudo-terminal, prints the path of its terminal end on the first line of standard
// output and answers the pod protocol there at its own address and baud rate. A line is heard
// only while the terminal is set to the pod's rate (as on a wire, a host at another rate meets
// silence); Linux forces 8 data bits and no parity on a pseudo-terminal, so the rate is the
// one setting that can be checked.
//
// Answers (lines end in a carriage return; a line feed is ignored):
//   H            "VMD-24 HELLO"
//   V            "VMD-24 SIM 1.0"
//   N            the last answer again (an empty line when the last answer was one)
//   I            the input image: six hexadecimal digits, high byte first; an output channel
//                that sinks reads low
//   O<6 hex>     sets the output sinks; an empty line
//   Ml/Mm/Mh<2>  sets the directions of channels 0-7, 8-15, 16-23 (set bit = output); an
//                empty line
//   POD=<2 hex>  "ADDRESS XX", then the pod answers at the new address
//   BAUD=<iii>   the baud index written three times (0-6 of 1200 2400 4800 9600 14400 19200
//                28800): "BAUD NNNN" at the old rate, then the pod listens at the new rate
//   !<2 hex>     its own address: selects the pod, "POD XX"; any other address deselects it
//                and gets no answer. A deselected pod answers nothing but "!" with its address.
//   anything else, or bad digits: "ERROR"
//
// A bad line (options; each fault decided by a generator seeded with --seed, 1 by default, so
// that a run with the same seed and the same lines meets the same faults):
//   --drop RATE            each answer is lost with probability RATE (0 to 1): reported
//                          "dropped <answer>"
//   --garble RATE          each answer that has characters has one changed to another
//                          printable character with probability RATE: "garbled <as sent>"
//   --silent-after SECONDS from SECONDS after the start the pod hears nothing more, as when
//                          its cable is cut: each line sent to it is reported "cut <line>"
//
// Control commands (standard input, or the FIFO of --control), each acknowledged with
// "ok <command>" on standard output:
//   send TEXT            writes TEXT to the line (escapes \r \n \\ \xNN)
//   sleep MS             pauses the pod
//   input HHMMLL         sets the input levels of the 24 channels
//   silent N|on|off [P]  the next N heard lines (starting with P) get no answer and no effect
//   reply N|on|off TEXT  the next N heard lines are answered with TEXT (escapes) instead
//   delay MS             answers go out MS late
//   address XX | baud RATE | select 0|1
//   sync                 only the acknowledgement, after all earlier reports
//   state                prints "state addr=XX baud=N term=N selected=N dir=.. sink=.. input=.."
//   quit
// Standard output also reports every heard line as "rx <line>" and every unheard one as
// "unheard <rate> <line>".
#include "serial_rate_linux.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kRates[] = {1200, 2400, 4800, 9600, 14400, 19200, 28800};

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", digits, value);
    return text;
}

std::optional<unsigned> ParseHex(const std::string& text, std::size_t digits) {
    if (text.size() != digits) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 'x' && i + 2 < text.size() && ParseHex(text.substr(i + 1, 2), 2)) {
            out += static_cast<char>(*ParseHex(text.substr(i + 1, 2), 2));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7F)
            out += "\\x" + Hex(c, 2);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// A count of lines a fault applies to: -1 = every line, 0 = off.
int ParseCount(const std::string& word) {
    if (word == "on") return -1;
    if (word == "off") return 0;
    return std::atoi(word.c_str());
}

class Pod {
  public:
    unsigned address = 0;
    unsigned baud = 9600;
    bool selected = true;
    unsigned directions = 0, sinks = 0, inputs = 0;
    int master = -1, terminal = -1;
    // The bad line: chances of a lost and of a garbled answer, and when the cable is cut
    // (none: never).
    double dropRate = 0, garbleRate = 0;
    std::optional<Clock::time_point> cutAt;
    std::mt19937 random{1};

    void Heard(const std::string& line);
    void Control(const std::string& command);
    void Tick();
    int NextTimeoutMs() const;

  private:
    std::optional<std::string> Answer(const std::string& line);
    void Say(const std::string& text);
    void Write(const std::string& bytes);

    std::string last_;
    int silent_ = 0;
    std::string silentPrefix_;
    int reply_ = 0;
    std::string replyText_;
    int delayMs_ = 0;
    std::optional<unsigned> pendingBaud_;
    std::deque<std::pair<Clock::time_point, std::string>> scheduled_;
};

void Pod::Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
            ::usleep(1000);
        else
            break;
    }
}

void Pod::Say(const std::string& text) {
    last_ = text;
    // Both draws are made for every answer, so that one fault's rate does not change when
    // the other's faults come.
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const bool drop = chance(random) < dropRate;
    const bool garble = chance(random) < garbleRate;
    const std::size_t at = text.empty() ? 0 : random() % text.size();
    const auto other = static_cast<char>(0x21 + random() % 0x5D); // printable, not a blank
    if (drop) {
        std::printf("dropped %s\n", Escape(text).c_str());
        return;
    }
    std::string sent = text;
    if (garble && !sent.empty()) {
        sent[at] = other != sent[at] ? other : static_cast<char>(other == '~' ? '!' : other + 1);
        std::printf("garbled %s\n", Escape(sent).c_str());
    }
    if (delayMs_ > 0) {
        scheduled_.emplace_back(Clock::now() + std::chrono::milliseconds(delayMs_), sent + "\r");
    } else {
        Write(sent + "\r");
    }
}

void Pod::Tick() {
    const auto now = Clock::now();
    while (!scheduled_.empty() && scheduled_.front().first <= now) {
        Write(scheduled_.front().second);
        scheduled_.pop_front();
    }
}

int Pod::NextTimeoutMs() const {
    if (scheduled_.empty()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        scheduled_.front().first - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

std::optional<std::string> Pod::Answer(const std::string& line) {
    if (line == "H") return "VMD-24 HELLO";
    if (line == "V") return "VMD-24 SIM 1.0";
    if (line == "N") return last_;
    if (line == "I") return Hex(inputs & ~(directions & sinks) & 0xFFFFFF, 6);
    if (line.size() == 7 && line[0] == 'O') {
        if (auto image = ParseHex(line.substr(1), 6)) {
            sinks = *image;
            return std::string();
        }
        return "ERROR";
    }
    if (line.size() == 4 && line[0] == 'M' &&
        (line[1] == 'l' || line[1] == 'm' || line[1] == 'h')) {
        if (auto value = ParseHex(line.substr(2), 2)) {
            const int shift = line[1] == 'l' ? 0 : line[1] == 'm' ? 8 : 16;
            directions = (directions & ~(0xFFu << shift)) | (*value << shift);
            return std::string();
        }
        return "ERROR";
    }
    if (line.rfind("POD=", 0) == 0) {
        if (auto value = ParseHex(line.substr(4), 2)) {
            address = *value;
            return "ADDRESS " + Hex(address, 2);
        }
        return "ERROR";
    }
    if (line.rfind("BAUD=", 0) == 0) {
        const std::string digits = line.substr(5);
        if (digits.size() == 3 && digits[0] == digits[1] && digits[1] == digits[2] &&
            digits[0] >= '0' && digits[0] <= '6') {
            pendingBaud_ = kRates[digits[0] - '0'];
            return "BAUD " + std::to_string(*pendingBaud_);
        }
        return "ERROR";
    }
    if (line.size() == 3 && line[0] == '!') {
        if (auto value = ParseHex(line.substr(1), 2)) {
            selected = *value == address;
            if (selected) return "POD " + Hex(address, 2);
            return std::nullopt;
        }
        return "ERROR";
    }
    return "ERROR";
}

void Pod::Heard(const std::string& line) {
    if (cutAt && Clock::now() >= *cutAt) {
        std::printf("cut %s\n", Escape(line).c_str());
        return;
    }
    const unsigned rate = podbench::TerminalRate(terminal);
    if (rate != baud) {
        std::printf("unheard %u %s\n", rate, Escape(line).c_str());
        return;
    }
    std::printf("rx %s\n", Escape(line).c_str());
    if (silent_ != 0 && line.rfind(silentPrefix_, 0) == 0) {
        if (silent_ > 0) --silent_;
        return;
    }
    if (reply_ != 0) {
        if (reply_ > 0) --reply_;
        Say(replyText_);
        return;
    }
    if (!selected && line.rfind('!', 0) != 0) return;
    if (auto answer = Answer(line)) Say(*answer);
    if (pendingBaud_) {
        baud = *pendingBaud_;
        pendingBaud_.reset();
    }
}

void Pod::Control(const std::string& command) {
    const auto space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : command.substr(space + 1);
    const auto restSpace = rest.find(' ');
    const std::string first = rest.substr(0, restSpace);
    const std::string tail = restSpace == std::string::npos ? "" : rest.substr(restSpace + 1);
    bool ok = true;
    if (verb == "send") {
        Write(Unescape(rest));
    } else if (verb == "sleep") {
        ::usleep(static_cast<useconds_t>(std::atoi(rest.c_str())) * 1000);
    } else if (verb == "input") {
        auto image = ParseHex(rest, 6);
        ok = image.has_value();
        if (ok) inputs = *image;
    } else if (verb == "silent") {
        silent_ = ParseCount(first);
        silentPrefix_ = tail;
    } else if (verb == "reply") {
        reply_ = ParseCount(first);
        replyText_ = Unescape(tail);
    } else if (verb == "delay") {
        delayMs_ = std::atoi(rest.c_str());
    } else if (verb == "address") {
        auto value = ParseHex(rest, 2);
        ok = value.has_value();
        if (ok) address = *value;
    } else if (verb == "baud") {
        baud = static_cast<unsigned>(std::atoi(rest.c_str()));
    } else if (verb == "select") {
        selected = rest == "1";
    } else if (verb == "state") {
        std::printf("state addr=%s baud=%u term=%u selected=%d dir=%s sink=%s input=%s\n",
                    Hex(address, 2).c_str(), baud, podbench::TerminalRate(terminal),
                    selected ? 1 : 0, Hex(directions, 6).c_str(), Hex(sinks, 6).c_str(),
                    Hex(inputs, 6).c_str());
    } else if (verb == "sync") {
        // Nothing: the acknowledgement follows everything reported before it.
    } else if (verb == "quit") {
        gStop = 1;
    } else if (!verb.empty()) {
        ok = false;
    }
    std::printf("%s %s\n", ok ? "ok" : "error", command.c_str());
}

// Splits a stream into lines at the given terminator.
struct LineReader {
    std::string pending;
    template <typename F> void Feed(const char* data, std::size_t size, char end, F&& each) {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == end) {
                each(pending);
                pending.clear();
            } else if (data[i] != '\n' && data[i] != '\r') {
                pending += data[i];
            }
        }
    }
};

// The usage text: on standard output with exit code 0 when asked for (--help), on standard
// error with exit code 2 after a wrong command line.
int Usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: podsim [--address XX] [--baud RATE] [--unselected] [--link PATH]\n"
                 "              [--control FIFO] [--no-stdin] [--drop RATE] [--garble RATE]\n"
                 "              [--silent-after SECONDS] [--seed N]\n"
                 "A simulated VMD-24 pod on a pseudo-terminal, whose path it prints first.\n"
                 "  --address XX   the pod's address (hexadecimal; default 00)\n"
                 "  --baud RATE    the rate it answers at (default 9600)\n"
                 "  --unselected   start deselected (answers only after !XX; default selected)\n"
                 "  --link PATH    also make PATH a link to the terminal\n"
                 "  --control FIFO read control commands from FIFO too\n"
                 "  --no-stdin     read no control commands from standard input\n"
                 "  --drop RATE    lose each answer with probability RATE (0 to 1)\n"
                 "  --garble RATE  change one character of an answer with probability RATE\n"
                 "  --silent-after SECONDS  hear nothing from SECONDS after the start (cut cable)\n"
                 "  --seed N       seed of the faults above (default 1): same seed, same faults\n"
                 "control commands: send TEXT, sleep MS, input HHMMLL, silent N|on|off [PREFIX],\n"
                 "reply N|on|off TEXT, delay MS, address XX, baud RATE, select 0|1, sync, state,\n"
                 "quit\n");
    return asked ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    Pod pod;
    std::string linkPath, controlPath;
    bool useStdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") return Usage(true);
        if (arg == "--address" && hasValue) {
            auto value = ParseHex(argv[++i], 2);
            if (!value) return Usage();
            pod.address = *value;
        } else if (arg == "--baud" && hasValue) {
            pod.baud = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--unselected") {
            pod.selected = false;
        } else if (arg == "--link" && hasValue) {
            linkPath = argv[++i];
        } else if (arg == "--control" && hasValue) {
            controlPath = argv[++i];
        } else if (arg == "--no-stdin") {
            useStdin = false;
        } else if ((arg == "--drop" || arg == "--garble" || arg == "--silent-after") && hasValue) {
            char* end = nullptr;
            const double value = std::strtod(argv[++i], &end);
            const bool rate = arg != "--silent-after";
            if (end == argv[i] || *end != '\0' || !(value >= 0) || (rate && value > 1) ||
                value > 1e9)
                return Usage();
            if (arg == "--drop") pod.dropRate = value;
            if (arg == "--garble") pod.garbleRate = value;
            if (arg == "--silent-after")
                pod.cutAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(value));
        } else if (arg == "--seed" && hasValue) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0') return Usage();
            pod.random.seed(static_cast<std::mt19937::result_type>(value));
        } else {
            return Usage();
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    pod.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pod.master < 0 || ::grantpt(pod.master) != 0 || ::unlockpt(pod.master) != 0) {
        std::perror("podsim: pseudo-terminal");
        return 1;
    }
    const std::string path = ::ptsname(pod.master);
    // Holding the terminal end open keeps its settings between the host's opens and lets the
    // pod read the rate the host set.
    pod.terminal = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pod.terminal < 0) {
        std::perror("podsim: terminal");
        return 1;
    }
    struct termios settings {};
    ::tcgetattr(pod.terminal, &settings);
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B9600);
    ::tcsetattr(pod.terminal, TCSANOW, &settings);
    if (!linkPath.empty()) {
        ::unlink(linkPath.c_str());
        if (::symlink(path.c_str(), linkPath.c_str()) != 0) {
            std::perror("podsim: link");
            return 1;
        }
    }
    int control = -1;
    if (!controlPath.empty()) {
        if (::mkfifo(controlPath.c_str(), 0600) != 0 && errno != EEXIST) {
            std::perror("podsim: control");
            return 1;
        }
        // Opened for reading and writing, so writers coming and going never mean end of file.
        control = ::open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    std::printf("%s\n", path.c_str());

    LineReader fromLine, fromStdin, fromControl;
    char buffer[512];
    while (!gStop) {
        std::vector<pollfd> waits = {{pod.master, POLLIN, 0}};
        if (useStdin) waits.push_back({0, POLLIN, 0});
        if (control >= 0) waits.push_back({control, POLLIN, 0});
        const int ready = ::poll(waits.data(), waits.size(), pod.NextTimeoutMs());
        pod.Tick();
        if (ready <= 0) continue;
        for (const pollfd& wait : waits) {
            if (wait.revents == 0 || gStop) continue;
            const ssize_t n = ::read(wait.fd, buffer, sizeof(buffer));
            if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) continue;
            if (n <= 0) {
                if (wait.fd == 0) gStop = 1; // standard input closed: the test is gone
                continue;
            }
            const auto size = static_cast<std::size_t>(n);
            if (wait.fd == pod.master) {
                fromLine.Feed(buffer, size, '\r',
                              [&](const std::string& line) { pod.Heard(line); });
            } else {
                LineReader& reader = wait.fd == 0 ? fromStdin : fromControl;
                reader.Feed(buffer, size, '\n',
                            [&](const std::string& line) { pod.Control(line); });
            }
        }
    }
    if (!linkPath.empty()) ::unlink(linkPath.c_str());
    if (!controlPath.empty()) ::unlink(controlPath.c_str());
    return 0;
}
