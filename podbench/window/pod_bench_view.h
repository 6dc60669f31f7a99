// What the PodBench window shows and asks, as the window's behaviour sees it. The Windows
// window implements it with its controls; the tests implement it with plain fields.
#pragma once

#include <optional>
#include <string>

namespace podbench {

// Controls the behaviour reads or changes.
enum class TControl {
    ctStatus,             // the status bar's one panel
    ctConnectButton,      // "Connect" / "Disconnect"
    ctAcquireButton,      // "Begin acquiring data" / "Stop aquiring data" / "Begin aquiring data"
    ctSinkAllButton,      // "All" at the end of the Sink row
    ctDirectionAllButton, // "All" at the end of the Direction row
    ctBaudCombo,          // COM settings: the baud list
    ctBaudStatic,         // COM settings: the rate used to connect
    ctPortEdit,           // COM settings: the port number
    ctDetectGroup,
    ctDetectLabel,
    ctSettingsGroup,
    ctPodBox, // the pod address, hexadecimal
    ctBaudBox,
    ctCommandGroup,
    ctSendEdit,
};

// The rows of channel symbols.
enum class TRow { rwInput, rwSink, rwDirection };

// Indexes of the twelve symbols.
enum TSymbol : int {
    syNotSinking = 0,
    sySinkPressed = 1,
    sySinking = 2,
    syInputLow = 3,
    syInputHigh = 4,
    syDirectionPressed = 6,
    syDirectionInput = 7,
    syDirectionOutput = 8,
    sySinkDisconnected = 9,
    syDirectionDisconnected = 10,
    syInputUnknown = 11,
};
inline constexpr int kSymbolCount = 12;
inline constexpr int kChannelCount = 24;

enum class TMessageKind {
    mkInformation, // OK
    mkWarning,     // OK, warning icon, brought to the foreground and kept on top
    mkError,       // OK, error icon
    mkConfirm,     // OK and Cancel
};

class TPodBenchView {
  public:
    virtual ~TPodBenchView() = default;

    // The text of an edit, label, button or status panel; of a list, the chosen entry's text.
    virtual std::string Text(TControl control) const = 0;
    virtual void SetText(TControl control, const std::string& text) = 0;
    // The chosen entry of a list, -1 when none is chosen.
    virtual int ChosenIndex(TControl list) const = 0;
    virtual void Choose(TControl list, int index) = 0;
    virtual void Show(TControl control, bool visible) = 0;
    virtual void Enable(TControl control, bool enabled) = 0;

    virtual void ShowSymbol(TRow row, int channel, int symbol) = 0;
    // The sink and direction symbols take clicks only while enabled.
    virtual void EnableSymbols(bool enabled) = 0;

    // Appends one line to the console.
    virtual void AppendConsole(const std::string& line) = 0;
    // A modal message box; returns true for OK.
    virtual bool Message(const std::string& text, const std::string& title, TMessageKind kind) = 0;
    // The save dialog, opened on fileName; the chosen file, or nothing when cancelled.
    virtual std::optional<std::string> AskSaveFile(const std::string& fileName) = 0;
    // The 10 ms poll timer; while running it calls TPodBench::CountTimerTimer.
    virtual void SetCountTimer(bool running) = 0;
};

} // namespace podbench
