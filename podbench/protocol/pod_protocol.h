// The VMD-24 pod's command protocol over the serial link: single commands with their answer
// slot and time-outs, the composite operations with their retry limits, and the search for an
// unknown pod address and baud rate. Everything runs in the thread of the link's event loop.
#pragma once

#include "inter_com.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace podbench {

// The baud table: index 3 (9600) is the start-up choice.
inline constexpr std::array<std::string_view, 7> kBaudRates = {"1200",  "2400",  "4800", "9600",
                                                               "14400", "19200", "28800"};
inline constexpr int kStartBaudIndex = 3;

// Index of a rate text in the baud table, or -1.
int BaudIndex(std::string_view rate);
std::uint32_t BaudRate(int index);

// Two upper-case hexadecimal digits, e.g. 0x1F gives "1F".
std::string HexByte(unsigned value);
// A 24-channel image as six digits, high byte first.
std::string HexImage(std::uint32_t image);

// The input image of a "I" answer: only digits 0-9 and A-F count; more than four characters
// are needed; a pair cut short by the end gives the value of what is left.
std::optional<std::uint32_t> ParseInputImage(std::string_view answer);

enum class TOperationResult { orSuccess, orLinkLost };

struct TPollResult {
    bool Answered = false;              // a non-empty line came back
    std::string Answer;                 // that line
    std::optional<std::uint32_t> Image; // the input image when the answer is well formed
};

class TPodProtocol {
  public:
    // Takes over the link's OnReadCOM.
    TPodProtocol(TInterCOM& link, TEventLoop& loop);

    // The OnReadCOM handler: every line lands in the answer slot.
    void HandleLine(const std::string& Data);

    // Exchange rules. Both process the loop's messages while they wait, and stop waiting when
    // the thread is asked to quit.
    bool AwaitAck(std::string_view command, unsigned timeoutMs);
    bool AwaitAnswer(std::string_view command, unsigned timeoutMs);
    // Empties the answer slot and waits up to 200 ms for any non-empty line.
    void Drain();

    // Commands whose answer only goes to the console.
    void Hello() { SendToConsole("H"); }
    void Version() { SendToConsole("V"); }
    void Resend() { SendToConsole("N"); }
    void SendText(std::string_view text) { SendToConsole(text); }

    // Composite operations.
    bool CheckPod();
    TOperationResult SendSinks(std::uint32_t image);
    TOperationResult SendAllSinks(bool sinkAll);
    TOperationResult SendDirections(std::uint32_t image);
    TOperationResult SendAllDirections(bool allOutputs);
    TPollResult PollInputs();
    bool SetPodAddress(int value);
    bool SetPodBaud(int index);

    // The address and baud search. Returns the result text when a pod answered, nothing when
    // the search was stopped (StopSearch, or the thread asked to quit); a search stopped during
    // a wait ends after it and leaves the link as it is. The link stays open at the rate found.
    std::optional<std::string> FindPod();
    void StopSearch() { Detecting = false; }
    // Moves the search to the next rate and reopens the link there.
    void NextDetectBaud();

    // Shared state.
    std::string PodReply;
    bool EchoToConsole = false;
    int CommandFailures = 0;

    // Search state.
    bool Detecting = false;
    bool Found = false;
    bool FirstPass = true;
    int DetectBaudIndex = 2;
    int DetectAddress = 0;

    // Received lines while EchoToConsole is on.
    std::function<void(const std::string& line)> OnConsole;
    // Search progress ("Looking for Pod Address at 00 on Baud 9600").
    std::function<void(const std::string& text)> OnProgress;
    // The link could not be reopened at a rate during the search (system error code).
    std::function<void(std::uint32_t error)> OnConnectFailed;

  private:
    void SendToConsole(std::string_view command);
    // Detecting, cleared first when the thread was asked to quit.
    bool StillDetecting();
    // Pumps the loop until done() or more than timeoutMs have passed since start.
    template <typename TDone> void WaitUntil(std::uint32_t start, unsigned timeoutMs, TDone done);
    std::string ProgressText() const;

    TInterCOM& link_;
    TEventLoop& loop_;
};

// The system's millisecond tick.
std::uint32_t TickCount();

} // namespace podbench
