// The pod command protocol.
#include "pod_protocol.h"

#include <chrono>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace podbench {

namespace {

// Speaks the pod's text commands over the serial link, holding the caller until a reply or a
// time-out. HandleLine leaves the latest received line in PodReply; AwaitAck and AwaitAnswer
// preset that field, send a command and pump the loop until the field shows the reply they want.
// An acknowledgement is an empty line, an answer a non-empty one. The Send methods repeat what was
// not acknowledged and count failures in CommandFailures; FindPod reopens the link at one rate
// after another. Since replies arrive only through the pump, these methods belong on the loop's
// thread.
constexpr unsigned kAckTimeoutMs = 500;      // "O" for one channel, "Ml"/"Mm"/"Mh"
constexpr unsigned kAllSinksTimeoutMs = 200; // "OFFFFFF" / "O000000"
constexpr unsigned kDrainTimeoutMs = 200;
constexpr unsigned kPollTimeoutMs = 500;    // "I"
constexpr unsigned kSettingTimeoutMs = 260; // "POD=", "BAUD=", "!"
constexpr unsigned kFirstHelloTimeoutMs = 250;
constexpr unsigned kSecondHelloTimeoutMs = 500;
// The tests use "greater than", so the sixth failure gives up: a silent pod holds SendSinks for
// about 6 x 500 ms = 3 s.
constexpr int kMaxFailures = 5;
constexpr std::array<std::string_view, 3> kDirectionCommands = {"Ml", "Mm", "Mh"};
// SendAllDirections: link lost when the shared count exceeds these after "Ml", "Mm", "Mh".
constexpr std::array<int, 3> kAllDirectionLimits = {3, 6, 9};

bool IsUpperHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Digits must already have passed IsUpperHexDigit, as nothing is checked here. "A5" gives 10 * 16
// + 5 = 165.
unsigned HexValue(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits)
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10);
    return value;
}

} // namespace

std::uint32_t TickCount() {
#ifdef _WIN32
    return GetTickCount();
#else
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
#endif
}

int BaudIndex(std::string_view rate) {
    for (std::size_t i = 0; i < kBaudRates.size(); ++i) {
        if (kBaudRates[i] == rate) return static_cast<int>(i);
    }
    // The rate must match the table's text exactly. BaudRate turns this -1, like other indexes
    // outside the table, into 0.
    return -1;
}

std::uint32_t BaudRate(int index) {
    if (index < 0 || index >= static_cast<int>(kBaudRates.size())) return 0;
    return static_cast<std::uint32_t>(
        std::stoul(std::string(kBaudRates[static_cast<std::size_t>(index)])));
}

std::string HexByte(unsigned value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // 0xA5 gives "A5". Bits above the low eight are dropped.
    return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

std::string HexImage(std::uint32_t image) {
    // High byte first: 0x0102A5 becomes "0102A5", the order ParseInputImage reads back.
    return HexByte((image >> 16) & 0xFF) + HexByte((image >> 8) & 0xFF) + HexByte(image & 0xFF);
}

std::optional<std::uint32_t> ParseInputImage(std::string_view answer) {
    // The low byte needs at least a fifth character. "0102A5" gives 0x0102A5; characters past the
    // sixth must be hex digits too but do not enter the image.
    if (answer.size() <= 4) return std::nullopt;
    for (char c : answer) {
        if (!IsUpperHexDigit(c)) return std::nullopt;
    }
    const unsigned high = HexValue(answer.substr(0, 2));
    const unsigned middle = HexValue(answer.substr(2, 2));
    const unsigned low = HexValue(answer.substr(4, 2));
    return (high << 16) | (middle << 8) | low;
}

TPodProtocol::TPodProtocol(TInterCOM& link, TEventLoop& loop) : link_(link), loop_(loop) {
    // The callback keeps this object's address, so the object must stay in place for as long as
    // the link can deliver lines.
    link_.OnReadCOM = [this](const std::string& Data) { HandleLine(Data); };
}

void TPodProtocol::HandleLine(const std::string& Data) {
    // Only the newest line is kept: when one pump delivers two, the waiting method sees the
    // second.
    PodReply = Data;
    if (EchoToConsole && OnConsole) OnConsole(Data);
}

// Pumps until done() holds, the time is up or the thread is asked to quit. It does not say which,
// so callers test PodReply again. done() is tested before the clock, so a reply delivered by the
// last pump still counts.
template <typename TDone>
void TPodProtocol::WaitUntil(std::uint32_t start, unsigned timeoutMs, TDone done) {
    for (;;) {
        if (done() || loop_.QuitRequested()) return;
        // Unsigned subtraction stays right when the 32-bit tick count wraps: from 0xFFFFFFF0 to
        // 0x10 is 32 ms.
        const std::uint32_t elapsed = TickCount() - start;
        if (elapsed > timeoutMs) return;
        // The added 1 keeps the last wait from being zero: at 500 of 500 ms it pumps for 1 ms, and
        // the next check ends the wait.
        const unsigned left = timeoutMs - elapsed + 1;
        loop_.Pump(left < 10 ? left : 10);
    }
}

bool TPodProtocol::AwaitAck(std::string_view command, unsigned timeoutMs) {
    // A non-empty marker, since an empty line is the acknowledgement. Other text received
    // meanwhile replaces it and the wait goes on.
    PodReply = "Test";
    link_.WriteLine(command);
    WaitUntil(TickCount(), timeoutMs, [this] { return PodReply.empty(); });
    return PodReply.empty();
}

bool TPodProtocol::AwaitAnswer(std::string_view command, unsigned timeoutMs) {
    // Starting empty makes the first non-empty line the answer, whatever it says; empty lines
    // leave the wait running.
    PodReply.clear();
    link_.WriteLine(command);
    WaitUntil(TickCount(), timeoutMs, [this] { return !PodReply.empty(); });
    return !PodReply.empty();
}

// Gives a late line up to 200 ms to arrive, so that it is not taken for the reply to the next
// command. A non-empty line ends the wait early, an empty one does not.
void TPodProtocol::Drain() {
    PodReply.clear();
    WaitUntil(TickCount(), kDrainTimeoutMs, [this] { return !PodReply.empty(); });
}

void TPodProtocol::SendToConsole(std::string_view command) {
    // The echo stays on after this call; FindPod turns it off.
    EchoToConsole = true;
    link_.WriteLine(command);
}

bool TPodProtocol::CheckPod() {
    AwaitAck("Ml00", kAckTimeoutMs);
    AwaitAck("Mm00", kAckTimeoutMs);
    AwaitAck("Mh00", kAckTimeoutMs);
    // Only this last acknowledgement decides the result; those of the three direction commands are
    // ignored. A silent pod takes about 4 x 500 ms = 2 s.
    return AwaitAck("O000000", kAckTimeoutMs);
}

TOperationResult TPodProtocol::SendSinks(std::uint32_t image) {
    CommandFailures = 0;
    const std::string command = "O" + HexImage(image);
    while (!AwaitAck(command, kAckTimeoutMs)) {
        if (++CommandFailures > kMaxFailures) return TOperationResult::orLinkLost;
    }
    return TOperationResult::orSuccess;
}

TOperationResult TPodProtocol::SendAllSinks(bool sinkAll) {
    Drain();
    CommandFailures = 0;
    const std::string_view command = sinkAll ? "OFFFFFF" : "O000000";
    // The shorter time-out brings six failures to about 1.2 s, after up to 200 ms of draining.
    while (!AwaitAck(command, kAllSinksTimeoutMs)) {
        if (++CommandFailures > kMaxFailures) return TOperationResult::orLinkLost;
    }
    return TOperationResult::orSuccess;
}

TOperationResult TPodProtocol::SendDirections(std::uint32_t image) {
    CommandFailures = 0;
    // Low byte first, to match Ml, Mm, Mh: 0x0102A5 sends "MlA5", "Mm02" and "Mh01".
    const std::array<unsigned, 3> bytes = {image & 0xFF, (image >> 8) & 0xFF, (image >> 16) & 0xFF};
    std::array<bool, 3> done = {false, false, false};
    for (;;) {
        for (std::size_t i = 0; i < 3; ++i) {
            // Acknowledged bytes are not sent again; each further pass repeats only the missing
            // ones. The three commands share one failure count.
            if (done[i]) continue;
            const std::string command = std::string(kDirectionCommands[i]) + HexByte(bytes[i]);
            if (AwaitAck(command, kAckTimeoutMs)) {
                done[i] = true;
            } else if (++CommandFailures > kMaxFailures) {
                return TOperationResult::orLinkLost;
            }
        }
        if (done[0] && done[1] && done[2]) return TOperationResult::orSuccess;
    }
}

TOperationResult TPodProtocol::SendAllDirections(bool allOutputs) {
    Drain();
    CommandFailures = 0;
    const std::string_view digits = allOutputs ? "FF" : "00";
    std::array<bool, 3> done = {false, false, false};
    for (;;) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (done[i]) continue;
            const std::string command = std::string(kDirectionCommands[i]) + std::string(digits);
            if (AwaitAck(command, kAckTimeoutMs)) {
                done[i] = true;
            } else if (++CommandFailures > kAllDirectionLimits[i]) {
                return TOperationResult::orLinkLost;
            }
        }
        if (done[0] && done[1] && done[2]) return TOperationResult::orSuccess;
    }
}

TPollResult TPodProtocol::PollInputs() {
    TPollResult result;
    result.Answered = AwaitAnswer("I", kPollTimeoutMs);
    if (result.Answered) {
        // Copied because the next line overwrites PodReply. A malformed answer still counts as
        // answered but leaves Image empty.
        result.Answer = PodReply;
        result.Image = ParseInputImage(result.Answer);
    }
    return result;
}

bool TPodProtocol::SetPodAddress(int value) {
    EchoToConsole = true;
    // Address 5 is sent as "POD=05". Any non-empty line within the time-out counts as success.
    return AwaitAnswer("POD=" + HexByte(static_cast<unsigned>(value)), kSettingTimeoutMs);
}

bool TPodProtocol::SetPodBaud(int index) {
    EchoToConsole = true;
    const std::string digit = std::to_string(index);
    // The index digit goes out three times: index 3 gives "BAUD=333".
    return AwaitAnswer("BAUD=" + digit + digit + digit, kSettingTimeoutMs);
}

std::string TPodProtocol::ProgressText() const {
    return "Looking for Pod Address at " + HexByte(static_cast<unsigned>(DetectAddress)) +
           " on Baud " + std::string(kBaudRates[static_cast<std::size_t>(DetectBaudIndex)]);
}

void TPodProtocol::NextDetectBaud() {
    // Steps through indexes 0 to 6 and wraps round, so the rate table needs at least seven
    // entries.
    DetectBaudIndex = DetectBaudIndex == 6 ? 0 : DetectBaudIndex + 1;
    // Each rate's addresses start at 00, also when the port could not be reopened there:
    // otherwise the address would run past FF and the search would never change rate again.
    DetectAddress = 0;
    const std::int32_t port = link_.PortNumber();
    link_.Close();
    if (!link_.Open(port, BaudRate(DetectBaudIndex)) && OnConnectFailed) {
        OnConnectFailed(link_.LastOpenError());
    }
}

bool TPodProtocol::StillDetecting() {
    // A program asked to quit stops its search as the stop button would.
    if (loop_.QuitRequested()) Detecting = false;
    return Detecting;
}

std::optional<std::string> TPodProtocol::FindPod() {
    Detecting = true;
    Found = false;
    FirstPass = true;
    // NextDetectBaud below advances first, so the search begins at index 3.
    DetectBaudIndex = 2;
    DetectAddress = 0;
    NextDetectBaud();
    EchoToConsole = false;
    while (!Found && StillDetecting()) {
        if (FirstPass) {
            if (OnProgress) OnProgress(ProgressText());
            // The first pass asks once per rate without an address, which costs about 7 x 250 ms
            // on a silent line.
            if (AwaitAnswer("H", kFirstHelloTimeoutMs)) {
                Found = true;
            } else if (!StillDetecting()) {
                // Stopped or disconnected during the wait: the port stays as the user left it.
                break;
            } else {
                NextDetectBaud();
            }
            // The first pass tries 3, 4, 5, 6, 0, 1, 2; being back at 3 means every rate has had
            // its turn, and the search by address begins there.
            if (DetectBaudIndex == 3) FirstPass = false;
        } else {
            // 256 is one past FF: all addresses at this rate have failed. A silent address costs
            // about 260 + 500 ms, so a whole rate takes over three minutes.
            if (DetectAddress == 256) NextDetectBaud();
            if (OnProgress) OnProgress(ProgressText());
            const std::string address = HexByte(static_cast<unsigned>(DetectAddress));
            // A search stopped during the "!" wait ends after that wait.
            if (AwaitAnswer("!" + address, kSettingTimeoutMs) ||
                (StillDetecting() && AwaitAnswer("H", kSecondHelloTimeoutMs))) {
                Found = true;
            } else {
                // Advanced only on failure, so after a success the address still names the one
                // just tried.
                ++DetectAddress;
            }
        }
    }
    if (!Found) return std::nullopt;
    return "Found Pod Address at " + HexByte(static_cast<unsigned>(DetectAddress)) + " on Baud " +
           std::string(kBaudRates[static_cast<std::size_t>(DetectBaudIndex)]);
}

} // namespace podbench
