// The behaviour of the PodBench window, independent of any window toolkit: connecting, the
// channel symbols, the all-buttons, raw commands, the address and baud changes, the search and
// the acquisition log. The window forwards its controls' events to the handlers here and
// shows what the behaviour asks through TPodBenchView. Everything runs in the window thread;
// the protocol's waits process the thread's messages, so handlers may run inside each other.
#pragma once

#include "input_log.h"
#include "inter_com.h"
#include "pod_bench_view.h"
#include "pod_protocol.h"

#include <array>
#include <functional>
#include <string>

namespace podbench {

// User-visible texts.
namespace texts {
inline constexpr char kTitle[] = "VMD-24 Sample/Test";
inline constexpr char kApplication[] = "PodBench";
inline constexpr char kConnect[] = "Connect";
inline constexpr char kDisconnect[] = "Disconnect";
inline constexpr char kDisconnected[] = "Disconnected";
inline constexpr char kConnectedOn[] = "Connected on COM";
inline constexpr char kBeginAcquiringFirst[] = "Begin acquiring data";
inline constexpr char kBeginAcquiring[] = "Begin aquiring data";
inline constexpr char kStopAcquiring[] = "Stop aquiring data";
inline constexpr char kDetectLabel[] = "Looking for Pod Address at ";
inline constexpr char kCantConnectTitle[] = "Can't Connect";
inline constexpr char kFailedToConnect[] = "Failed to connect: ";
inline constexpr char kNoPodTitle[] = "Error Communicating with Pod.";
inline constexpr char kNoPod[] = "Program could not communicate with the Pod. Please check "
                                 "connections and power for the Pod card.";
inline constexpr char kLinkLostTitle[] = "Lost connection!";
inline constexpr char kLinkLost[] =
    "Connection with Pod lost. Please check all connections and power then try again.";
inline constexpr char kInvalidAddressTitle[] = "Invalid Pod Address Value.";
inline constexpr char kInvalidAddress[] =
    "Invalid Pod Address value, please enter a value between $00 and $FF (0 and 255)";
inline constexpr char kNoSettingTitle[] = "Error talking to Pod.";
inline constexpr char kNoSetting[] = "Incorrect Pod Address/Baud, please run Autodetect to find "
                                     "and set to the correct Address/Baud so you can change the "
                                     "setting.";
inline constexpr char kAddressSet[] = "Pod now set to Address ";
inline constexpr char kBaudSet[] = "Pod now set to Baud ";
inline constexpr char kFileExistsTitle[] = "File already Exists";
inline constexpr char kFileExists[] = "A file with that name already exists - Overwrite?";
inline constexpr char kSaveFailedTitle[] = "Can't Save Log";
inline constexpr char kInitialFileName[] = ".\\";
} // namespace texts

class TPodBench {
  public:
    // Sets up the view as the window starts (FormCreate).
    TPodBench(TPodBenchView& view, TEventLoop& loop);
    ~TPodBench();
    TPodBench(const TPodBench&) = delete;
    TPodBench& operator=(const TPodBench&) = delete;

    void ConnectButtonClick();

    // Mouse on a sink or direction symbol (left button only).
    void SinkMouseDown(int channel);
    void SinkMouseMove(int channel, bool inside);
    void SinkMouseUp(int channel);
    void DirectionMouseDown(int channel);
    void DirectionMouseMove(int channel, bool inside);
    void DirectionMouseUp(int channel);

    void SinkAllButtonClick();
    void DirectionAllButtonClick();

    void HelloButtonClick();
    void VersionButtonClick();
    void ResendButtonClick();
    void SendButtonClick();

    void PODButtonClick();
    void BaudRateButtonClick();
    void BaudComboChange(); // either baud list changed

    void DetectPBClick();
    void EndTestClick();

    // Begins an acquisition, or stops the one running.
    void AcquireButtonClick();
    void CountTimerTimer();

    // The window is closing: stops a search and the poll timer and closes the port; a handler
    // still inside a wait then ends quietly, without further messages.
    void FormClose();

    // A read error of the link (the toolkit's default error display).
    void ShowError(const std::string& text);

    bool Connected() const { return connected_; }
    bool Acquiring() const { return acquiring_; }
    bool Closing() const { return closing_; }
    bool Sinking(int channel) const { return sinks_[Index(channel)].State; }
    bool Output(int channel) const { return directions_[Index(channel)].State; }
    const std::vector<std::string>& LogLines() const { return log_.Lines(); }
    // The file the log is saved to; empty until the user has chosen one.
    const std::string& LogFileName() const { return logFileName_; }

    TInterCOM& Link() { return link_; }
    TPodProtocol& Protocol() { return pod_; }

    // The time of log lines and of the proposed file name.
    std::function<TStamp()> Clock = NowStamp;

  private:
    struct TChannelState {
        bool State = false;
        bool Pressed = false;
    };
    using TChannels = std::array<TChannelState, kChannelCount>;

    static std::size_t Index(int channel) { return static_cast<std::size_t>(channel); }
    static std::uint32_t Image(const TChannels& channels);

    void Say(const std::string& text, const std::string& title,
             TMessageKind kind = TMessageKind::mkInformation);
    void SayCantConnect(std::uint32_t error);
    void ShowConnected();
    void Disconnect(bool saveLog = true);
    void StartAcquiring();
    void StopAcquiring(bool saveLog = true);
    void SaveLog();
    void RestartCountTimer();
    void LinkLost();
    void ShowDefaultSymbols(bool connected);
    void ShowGroups(bool visible);

    void MouseDown(TChannels& channels, TRow row, int channel, int pressedSymbol);
    void MouseMove(TChannels& channels, TRow row, int channel, bool inside, int pressedSymbol,
                   int setSymbol, int clearSymbol);
    // Flips a pressed symbol's state and shows it; returns whether the channel is valid.
    bool MouseUp(TChannels& channels, TRow row, int channel, int setSymbol, int clearSymbol);

    TPodBenchView& view_;
    TEventLoop& loop_;
    TInterCOM link_;
    TPodProtocol pod_;

    bool firstConnect_ = true; // FirstConnect
    bool connected_ = false;
    bool acquiring_ = false;
    bool closing_ = false;
    int sinkAllToggle_ = 0;
    int directionAllToggle_ = 0;
    TChannels sinks_{};
    TChannels directions_{};
    TInputLog log_;
    std::string dialogFileName_ = texts::kInitialFileName; // what the save dialog shows
    std::string logFileName_;                              // the file the user confirmed
};

// A port number as typed: optional sign and decimal digits.
std::optional<int> ParsePortText(const std::string& text);
// A pod address as typed: optional sign and hexadecimal digits, either case.
std::optional<long> ParseHexText(const std::string& text);

} // namespace podbench
