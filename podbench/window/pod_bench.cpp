// The behaviour of the PodBench window.
#include "pod_bench.h"

#include <filesystem>
#include <system_error>

namespace podbench {

namespace {

using enum TControl;

// Removes blanks, tabs and line ends at both sides; text made of nothing else becomes empty.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Optional sign and digits of the base; values beyond the int range saturate.
std::optional<long long> ParseNumber(const std::string& text, int base) {
    const std::string digits = Trimmed(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < digits.size() && (digits[i] == '-' || digits[i] == '+')) negative = digits[i++] == '-';
    // Empty text or a lone sign is not a number.
    if (i == digits.size()) return std::nullopt;
    long long value = 0;
    for (; i < digits.size(); ++i) {
        const char c = digits[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Clamping after each digit keeps the next multiplication well inside long long, while the
        // remaining digits are still checked. In base 16, "-1F" goes 1, 31 and returns -31.
        if (value > 0xFFFFFFFFLL) value = 0xFFFFFFFFLL;
    }
    return negative ? -value : value;
}

// Reads the name as UTF-8 on each platform, so the test for an existing file looks at the name the
// user chose.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

} // namespace

std::optional<int> ParsePortText(const std::string& text) {
    const auto value = ParseNumber(text, 10);
    // ParseNumber saturates at 0xFFFFFFFF, which lies outside this range, so an overlong number is
    // refused rather than cut to a wrong port.
    if (!value || *value > 0x7FFFFFFF || *value < -0x7FFFFFFF) return std::nullopt;
    return static_cast<int>(*value);
}

// Unlike ParsePortText, this clamps large values instead of refusing them. PODButtonClick then
// answers "123456789" with its message about the address range, not with the one about invalid
// digits.
std::optional<long> ParseHexText(const std::string& text) {
    const auto value = ParseNumber(text, 16);
    if (!value) return std::nullopt;
    return static_cast<long>(*value > 0x7FFFFFFF ? 0x7FFFFFFF : *value);
}

// Connects the protocol's callbacks to the view first, then puts the controls into the
// disconnected state. The callbacks capture this, so the object must not be moved or copied.
TPodBench::TPodBench(TPodBenchView& view, TEventLoop& loop)
    : view_(view), loop_(loop), link_(loop), pod_(link_, loop) {
    pod_.OnConsole = [this](const std::string& line) { view_.AppendConsole(line); };
    pod_.OnProgress = [this](const std::string& text) { view_.SetText(ctDetectLabel, text); };
    pod_.OnConnectFailed = [this](std::uint32_t error) { SayCantConnect(error); };
    loop_.SetErrorHandler([this](const std::exception& error) { ShowError(error.what()); });

    view_.Choose(ctBaudCombo, kStartBaudIndex);
    // ConnectButtonClick reads the rate from this label and not from the combo box, so both have
    // to start with the same entry.
    view_.SetText(ctBaudStatic, std::string(kBaudRates[kStartBaudIndex]));
    view_.SetText(ctPortEdit, "6");
    view_.SetText(ctPodBox, "00");
    // No rate is chosen for the pod at the start, and BaudRateButtonClick does nothing until one
    // is.
    view_.Choose(ctBaudBox, -1);
    view_.SetText(ctStatus, texts::kDisconnected);
    view_.SetText(ctConnectButton, texts::kConnect);
    view_.SetText(ctAcquireButton, texts::kBeginAcquiringFirst);
    view_.Enable(ctAcquireButton, false);
    view_.SetText(ctDetectLabel, texts::kDetectLabel);
    view_.Show(ctSinkAllButton, false);
    view_.Show(ctDirectionAllButton, false);
    ShowGroups(false);
    view_.EnableSymbols(false);
    ShowDefaultSymbols(false);
}

TPodBench::~TPodBench() {
    // Set first so that an error raised while closing shows no message. The handler is then
    // removed because it captures this, and the loop, held by reference, lives on.
    closing_ = true;
    loop_.SetErrorHandler(nullptr);
    link_.Close();
}

// Bit n stands for channel n: with only channels 0 and 23 set the result is 0x800001.
std::uint32_t TPodBench::Image(const TChannels& channels) {
    std::uint32_t image = 0;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        if (channels[Index(channel)].State) image |= 1u << channel;
    }
    return image;
}

// Notices and errors go through here, so once closing_ is set none of them can open a box over a
// window that is going away.
void TPodBench::Say(const std::string& text, const std::string& title, TMessageKind kind) {
    if (!closing_) view_.Message(text, title, kind);
}

void TPodBench::SayCantConnect(std::uint32_t error) {
    // System error texts can end in a line break, which is trimmed for the message.
    Say(texts::kFailedToConnect + Trimmed(TInterCOM::SystemErrorText(error)),
        texts::kCantConnectTitle, TMessageKind::mkWarning);
}

void TPodBench::ShowError(const std::string& text) {
    Say(text, texts::kApplication, TMessageKind::mkError);
}

void TPodBench::ShowGroups(bool visible) {
    view_.Show(ctCommandGroup, visible);
    view_.Show(ctDetectGroup, visible);
    view_.Show(ctSettingsGroup, visible);
}

// Changes symbols only; the State fields in sinks_ and directions_ are left alone.
void TPodBench::ShowDefaultSymbols(bool connected) {
    for (int channel = 0; channel < kChannelCount; ++channel) {
        view_.ShowSymbol(TRow::rwSink, channel, connected ? syNotSinking : sySinkDisconnected);
        view_.ShowSymbol(TRow::rwDirection, channel,
                         connected ? syDirectionInput : syDirectionDisconnected);
        view_.ShowSymbol(TRow::rwInput, channel, connected ? syInputHigh : syInputUnknown);
    }
}

// One button for both ways: it disconnects when connected, otherwise it opens the port and brings
// the window into its connected state. Each early return leaves connected_ false.
void TPodBench::ConnectButtonClick() {
    if (connected_) {
        Disconnect();
        return;
    }
    const std::string portText = view_.Text(ctPortEdit);
    const auto port = ParsePortText(portText);
    if (!port) {
        ShowError("'" + portText + "' is not a valid integer value");
        return;
    }
    const std::uint32_t baud = BaudRate(BaudIndex(view_.Text(ctBaudStatic)));
    if (!link_.Open(*port, baud)) {
        SayCantConnect(link_.LastOpenError());
        return;
    }
    // The pod is checked until one connect has succeeded. After a failed check the flag stays set,
    // so the next try checks again; later connects only open the port.
    if (firstConnect_) {
        if (!pod_.CheckPod()) {
            link_.Close();
            Say(texts::kNoPod, texts::kNoPodTitle, TMessageKind::mkError);
            return;
        }
        firstConnect_ = false;
    }
    // The window may have begun to close during the check, and the view should not be touched
    // then.
    if (closing_) return;
    connected_ = true;
    view_.SetText(ctStatus, texts::kConnectedOn + portText);
    view_.SetText(ctConnectButton, texts::kDisconnect);
    ShowGroups(true);
    view_.Enable(ctAcquireButton, true);
    view_.EnableSymbols(true);
    // The remembered channel states stay as they are; the symbols show the defaults.
    ShowDefaultSymbols(true);
}

// Leaves everything in the disconnected state, whether or not a search or an acquisition was
// running. LinkLost passes false because it has already saved the log.
void TPodBench::Disconnect(bool saveLog) {
    link_.Close();
    // Cleared before the search is told to stop: when FindPod returns inside DetectPBClick, that
    // method reads the flag to decide whether the groups come back.
    connected_ = false;
    view_.EnableSymbols(false);
    ShowDefaultSymbols(false);
    view_.SetText(ctStatus, texts::kDisconnected);
    view_.SetText(ctConnectButton, texts::kConnect);
    EndTestClick();
    StopAcquiring(saveLog);
    // Must follow StopAcquiring, which shows the groups again and relabels the acquire button.
    ShowGroups(false);
    view_.Enable(ctAcquireButton, false);
}

// Marks the press and shows it; nothing is sent until the button is released.
void TPodBench::MouseDown(TChannels& channels, TRow row, int channel, int pressedSymbol) {
    if (!connected_ || channel < 0 || channel >= kChannelCount) return;
    channels[Index(channel)].Pressed = true;
    view_.ShowSymbol(row, channel, pressedSymbol);
}

// Dragging off the symbol cancels the press and shows the real state again; dragging back restores
// it. Pressed follows inside alone, so a move passed in with no button held would paint the symbol
// as pressed.
void TPodBench::MouseMove(TChannels& channels, TRow row, int channel, bool inside,
                          int pressedSymbol, int setSymbol, int clearSymbol) {
    if (!connected_ || channel < 0 || channel >= kChannelCount) return;
    TChannelState& state = channels[Index(channel)];
    state.Pressed = inside;
    view_.ShowSymbol(row, channel, inside ? pressedSymbol : state.State ? setSymbol : clearSymbol);
}

// Flips the state if the release came while Pressed was set. It returns true after a cancelled
// press too, and the caller then sends the unchanged image. The result is false only when there is
// no connection or no such channel.
bool TPodBench::MouseUp(TChannels& channels, TRow row, int channel, int setSymbol,
                        int clearSymbol) {
    if (!connected_ || channel < 0 || channel >= kChannelCount) return false;
    TChannelState& state = channels[Index(channel)];
    if (state.Pressed) state.State = !state.State;
    state.Pressed = false;
    view_.ShowSymbol(row, channel, state.State ? setSymbol : clearSymbol);
    // Stops polling before the caller's exchange with the pod; RestartCountTimer resumes it after
    // success.
    view_.SetCountTimer(false);
    return true;
}

void TPodBench::SinkMouseDown(int channel) {
    MouseDown(sinks_, TRow::rwSink, channel, sySinkPressed);
}

void TPodBench::SinkMouseMove(int channel, bool inside) {
    MouseMove(sinks_, TRow::rwSink, channel, inside, sySinkPressed, sySinking, syNotSinking);
}

void TPodBench::SinkMouseUp(int channel) {
    if (!MouseUp(sinks_, TRow::rwSink, channel, sySinking, syNotSinking)) return;
    // The image of all 24 channels is sent, not just the one clicked, so the remembered states
    // decide what the pod gets for the others.
    if (pod_.SendSinks(Image(sinks_)) == TOperationResult::orLinkLost) {
        LinkLost();
    } else {
        RestartCountTimer();
    }
}

void TPodBench::DirectionMouseDown(int channel) {
    MouseDown(directions_, TRow::rwDirection, channel, syDirectionPressed);
}

void TPodBench::DirectionMouseMove(int channel, bool inside) {
    MouseMove(directions_, TRow::rwDirection, channel, inside, syDirectionPressed,
              syDirectionOutput, syDirectionInput);
}

void TPodBench::DirectionMouseUp(int channel) {
    if (!MouseUp(directions_, TRow::rwDirection, channel, syDirectionOutput, syDirectionInput)) {
        return;
    }
    // As with the sinks, all 24 remembered directions go out together.
    if (pod_.SendDirections(Image(directions_)) == TOperationResult::orLinkLost) {
        LinkLost();
    } else {
        RestartCountTimer();
    }
}

// Alternates between all sinking and none. With the toggle at 0 a click sends true and sets it to
// 1, and the next click sends false and sets it to 0. Clicks on single channels do not change the
// toggle.
void TPodBench::SinkAllButtonClick() {
    pod_.Drain();
    view_.SetCountTimer(false);
    for (int channel = 0; channel < kChannelCount; ++channel) {
        view_.ShowSymbol(TRow::rwSink, channel, sySinkPressed);
        sinks_[Index(channel)].State = true;
    }
    const bool sinkAll = sinkAllToggle_ == 0;
    if (pod_.SendAllSinks(sinkAll) == TOperationResult::orLinkLost) {
        LinkLost();
        return;
    }
    // Updated only after the exchange, so after a lost link the next click makes the same request
    // again.
    sinkAllToggle_ = sinkAll ? 1 : 0;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        sinks_[Index(channel)].State = sinkAll;
        view_.ShowSymbol(TRow::rwSink, channel, sinkAll ? sySinking : syNotSinking);
    }
    RestartCountTimer();
}

// Same scheme as SinkAllButtonClick with a toggle of its own: the first click makes all channels
// outputs, the next one makes them inputs.
void TPodBench::DirectionAllButtonClick() {
    pod_.Drain();
    view_.SetCountTimer(false);
    for (int channel = 0; channel < kChannelCount; ++channel) {
        view_.ShowSymbol(TRow::rwDirection, channel, syDirectionPressed);
        directions_[Index(channel)].State = false;
    }
    const bool allOutputs = directionAllToggle_ == 0;
    if (pod_.SendAllDirections(allOutputs) == TOperationResult::orLinkLost) {
        LinkLost();
        return;
    }
    directionAllToggle_ = allOutputs ? 1 : 0;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        directions_[Index(channel)].State = allOutputs;
        view_.ShowSymbol(TRow::rwDirection, channel,
                         allOutputs ? syDirectionOutput : syDirectionInput);
    }
    RestartCountTimer();
}

// Nothing is returned here; console lines reach the view through the OnConsole callback set in the
// constructor.
void TPodBench::HelloButtonClick() {
    pod_.Hello();
}

void TPodBench::VersionButtonClick() {
    pod_.Version();
}

void TPodBench::ResendButtonClick() {
    pod_.Resend();
}

void TPodBench::SendButtonClick() {
    pod_.SendText(view_.Text(ctSendEdit));
}

void TPodBench::PODButtonClick() {
    const std::string text = view_.Text(ctPodBox);
    const auto value = ParseHexText(text);
    if (!value) {
        ShowError("'" + text + "' is not a valid hexadecimal value");
        return;
    }
    // Well-formed numbers outside one byte end here: "1FF" is 511, and "-1" parses as a negative
    // number.
    if (*value < 0 || *value > 255) {
        Say(texts::kInvalidAddress, texts::kInvalidAddressTitle, TMessageKind::mkError);
        return;
    }
    if (pod_.SetPodAddress(static_cast<int>(*value))) {
        view_.AppendConsole(texts::kAddressSet + HexByte(static_cast<unsigned>(*value)));
    } else {
        Say(texts::kNoSetting, texts::kNoSettingTitle, TMessageKind::mkError);
    }
}

void TPodBench::BaudRateButtonClick() {
    // With no rate chosen in the pod's list there is nothing to tell the pod.
    const int index = view_.ChosenIndex(ctBaudBox);
    if (index < 0) return;
    if (pod_.SetPodBaud(index)) {
        view_.AppendConsole(texts::kBaudSet + view_.Text(ctBaudBox));
    } else {
        Say(texts::kNoSetting, texts::kNoSettingTitle, TMessageKind::mkError);
    }
}

void TPodBench::BaudComboChange() {
    if (connected_) BaudRateButtonClick();
    // ConnectButtonClick takes its rate from this label, so the choice made here is the one used
    // at the next connect.
    view_.SetText(ctBaudStatic, view_.Text(ctBaudCombo));
}

// Hides the settings and command groups while the search has the link, but leaves the detect group
// shown. Other handlers can run before FindPod returns, so closing_ and connected_ are read again
// afterwards.
void TPodBench::DetectPBClick() {
    view_.Show(ctSettingsGroup, false);
    view_.Show(ctCommandGroup, false);
    const auto result = pod_.FindPod();
    if (closing_) return;
    // A search ended by Disconnect leaves the port closed and the groups hidden, as
    // disconnecting does.
    if (!connected_) link_.Close();
    if (connected_) {
        view_.Show(ctSettingsGroup, true);
        view_.Show(ctCommandGroup, true);
    }
    if (result) view_.SetText(ctStatus, *result);
}

// Only asks the search to stop; the groups are restored when FindPod returns in DetectPBClick.
void TPodBench::EndTestClick() {
    pod_.StopSearch();
}

void TPodBench::AcquireButtonClick() {
    if (acquiring_) {
        StopAcquiring();
    } else if (connected_) {
        StartAcquiring();
    }
}

void TPodBench::StartAcquiring() {
    pod_.EchoToConsole = false;
    // Keeps the folder of the last choice and renews the name: after "C:\Data\Log241213.CSV" the
    // folder is "C:\Data\" and the day's name is added to it. With no separator the folder is
    // empty.
    const auto folderEnd = dialogFileName_.find_last_of("\\/");
    const std::string folder =
        folderEnd == std::string::npos ? std::string() : dialogFileName_.substr(0, folderEnd + 1);
    dialogFileName_ = folder + podbench::LogFileName(Clock());
    const auto chosen = view_.AskSaveFile(dialogFileName_);
    // Cancelling here, or declining to overwrite below, leaves logFileName_ as it was, so a later
    // save still goes to the earlier file.
    if (!chosen) return;
    dialogFileName_ = *chosen;
    std::error_code error;
    // The overload with an error code does not throw; if the test itself fails, the file counts as
    // absent and no question is asked.
    if (std::filesystem::exists(PathOf(*chosen), error) &&
        !view_.Message(texts::kFileExists, texts::kFileExistsTitle, TMessageKind::mkConfirm)) {
        return;
    }
    // The link may have gone or the window may be closing by the time both dialogs are answered.
    if (closing_ || !connected_) return;
    logFileName_ = *chosen;
    // Only the miss count starts afresh. The lines from earlier acquisitions stay in log_, so the
    // new file will contain them too.
    log_.ResetFailures();
    view_.Show(ctSinkAllButton, true);
    view_.Show(ctDirectionAllButton, true);
    ShowGroups(false);
    view_.SetText(ctAcquireButton, texts::kStopAcquiring);
    acquiring_ = true;
    view_.SetCountTimer(true);
}

// Called by the acquire button and by Disconnect, also when no acquisition is running. It shows
// the groups in each case, so a caller that wants them hidden must do that afterwards.
void TPodBench::StopAcquiring(bool saveLog) {
    if (saveLog) SaveLog();
    view_.SetCountTimer(false);
    acquiring_ = false;
    view_.Show(ctSinkAllButton, false);
    view_.Show(ctDirectionAllButton, false);
    view_.SetText(ctAcquireButton, texts::kBeginAcquiring);
    ShowGroups(true);
}

void TPodBench::SaveLog() {
    // Before a file has been chosen there is nowhere to save to.
    if (logFileName_.empty()) return;
    std::string error;
    // Each save replaces the file with all the lines held, so saving twice does not double them.
    if (!SaveLogFile(logFileName_, log_.Lines(), error)) {
        Say("Could not save the log to " + logFileName_ + ": " + error +
                ". The log is kept; begin acquiring again to save it to another file.",
            texts::kSaveFailedTitle, TMessageKind::mkError);
    }
}

// The guard matters because clicks on sinks and directions also end here, and they must not start
// polling when nothing is being acquired.
void TPodBench::RestartCountTimer() {
    if (acquiring_ && !closing_) view_.SetCountTimer(true);
}

void TPodBench::CountTimerTimer() {
    // Stopped for the length of the poll, so that a slow answer cannot overlap with the next tick;
    // each outcome except a lost link starts it again.
    view_.SetCountTimer(false);
    if (!acquiring_ || closing_) return;
    const TPollResult poll = pod_.PollInputs();
    // The window may have been closed while the poll waited for its answer.
    if (closing_) return;
    switch (log_.Take(poll, Clock())) {
    case TInputLog::TOutcome::ocLogged:
        // The input symbols are redrawn only for a newly logged image, bit n giving channel n.
        for (int channel = 0; channel < kChannelCount; ++channel) {
            const bool high = ((log_.Image() >> channel) & 1) != 0;
            view_.ShowSymbol(TRow::rwInput, channel, high ? syInputHigh : syInputLow);
        }
        RestartCountTimer();
        break;
    case TInputLog::TOutcome::ocUnchanged:
    case TInputLog::TOutcome::ocMissed:
        RestartCountTimer();
        break;
    case TInputLog::TOutcome::ocLinkLost:
        LinkLost();
        break;
    }
}

// Reached from failed sends and from the poll timer. The timer stops first so that no poll runs
// while the message is open, and the log is saved before the message so that the lines do not wait
// for the user.
void TPodBench::LinkLost() {
    view_.SetCountTimer(false);
    if (closing_) return;
    SaveLog();
    Say(texts::kLinkLost, texts::kLinkLostTitle, TMessageKind::mkError);
    // Disconnects without saving again (one save, one message when the file cannot be
    // written); a link already disconnected during the failed exchange stays so.
    if (connected_) Disconnect(false);
}

void TPodBench::FormClose() {
    // Lines acquired since the last save are written before the window goes, not dropped.
    if (acquiring_) SaveLog();
    closing_ = true;
    // A search still running is told to stop; closing_ is already set, so DetectPBClick returns
    // without touching the view.
    pod_.StopSearch();
    view_.SetCountTimer(false);
    acquiring_ = false;
    link_.Close();
}

} // namespace podbench
