// PodBench.exe: the one window, "VMD-24 Sample/Test". It creates the controls, maps them to
// TPodBenchView and forwards their events to TPodBench, which holds all the behaviour.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>
#include <richedit.h>

#include "control_ids.h"
#include "event_loop.h"
#include "pod_bench.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace podbench {
namespace {

using enum TControl;

constexpr wchar_t kWindowClass[] = L"TForm1";
constexpr wchar_t kSymbolClass[] = L"PodBenchSymbol";
constexpr UINT_PTR kCountTimerId = 1;
constexpr UINT kCountTimerMs = 10;
// Both the cell size in the bitmap strip and the size of a symbol control, so ImageList_Draw at 0,
// 0 covers the whole control without scaling.
constexpr int kSymbolSize = 20;
// The client area is fixed: the coordinates in BuildControls are pixels inside 690 by 560, and the
// window style has no sizing border.
constexpr int kClientWidth = 690;
constexpr int kClientHeight = 560;

std::wstring Wide(const std::string& text) {
    // The conversion call reports an error for a zero length, so empty text returns here.
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so the count has no
    // terminator in it: two UTF-8 bytes for one accented letter give a size of 1.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size);
    return result;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // Mirror of Wide, again measuring before converting. The last two arguments, the default
    // character and its flag, have to be null for CP_UTF8.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // GetWindowTextW writes a terminator after the text, so the buffer holds one character more
    // than the length; the resize below drops it again. A window reading "6" gives length 1, a
    // buffer of 2 and a result of 1.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// One channel symbol: an image control showing one of the image list's symbols.
struct TSymbolControl {
    TRow Row = TRow::rwInput;
    int Channel = -1; // -1: a legend symbol
    int Symbol = syInputUnknown;
};

// Connects the Win32 window to the behaviour in both directions. Messages arrive in WindowProc or
// SymbolProc, which recover the objects from window user data, and go through Run to bench_;
// bench_ answers by calling the TPodBenchView overrides, which look up the window for a TControl.
// Handlers can nest, because a wait or a message box inside one dispatches further messages, so
// depth_ and closeAsked_ hold back the destruction of the window until the outermost handler has
// returned.
class TMainWindow final : public TPodBenchView {
  public:
    TMainWindow(HINSTANCE instance, TEventLoop& loop);
    ~TMainWindow() override;
    TMainWindow(const TMainWindow&) = delete;
    TMainWindow& operator=(const TMainWindow&) = delete;

    HWND Handle() const { return window_; }
    bool Create(int show);

    // TPodBenchView
    std::string Text(TControl control) const override;
    void SetText(TControl control, const std::string& text) override;
    int ChosenIndex(TControl list) const override;
    void Choose(TControl list, int index) override;
    void Show(TControl control, bool visible) override;
    void Enable(TControl control, bool enabled) override;
    void ShowSymbol(TRow row, int channel, int symbol) override;
    void EnableSymbols(bool enabled) override;
    void AppendConsole(const std::string& line) override;
    bool Message(const std::string& text, const std::string& title, TMessageKind kind) override;
    std::optional<std::string> AskSaveFile(const std::string& fileName) override;
    void SetCountTimer(bool running) override;

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK SymbolProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleSymbol(HWND window, TSymbolControl& symbol, UINT message, LPARAM lParam);

    // Runs a handler of the behaviour; a close asked for inside it completes afterwards.
    template <typename TAction> void Run(TAction action);
    void OnCommand(int id, int code);

    HWND Add(const wchar_t* className, const std::wstring& text, DWORD style, int x, int y,
             int width, int height, int id = 0, DWORD exStyle = 0);
    HWND AddSymbol(TRow row, int channel, int symbol, int x, int y, int id);
    void BuildSymbols();
    void BuildControls();
    HWND Control(TControl control) const;
    // The controls inside a group, hidden and shown with it.
    const std::vector<HWND>& Members(TControl group) const;

    HINSTANCE instance_;
    TEventLoop& loop_;
    HWND window_ = nullptr;
    // A stock object, so unlike fixedFont_ it is not deleted in the destructor.
    HFONT font_ = nullptr;
    HFONT fixedFont_ = nullptr;
    HIMAGELIST images_ = nullptr; // DIOImages
    std::map<TControl, HWND> controls_;
    // Keyed by the group box. The members are siblings of the box, not its children, so Windows
    // does not hide them along with it.
    std::map<TControl, std::vector<HWND>> members_;
    // Indexed by TRow value, then by channel. Legend symbols are not entered here, so ShowSymbol
    // and EnableSymbols cannot reach them.
    std::array<std::array<HWND, kChannelCount>, 3> symbols_{};
    // Owns the states that the symbol windows point to. They are held by pointer so that their
    // addresses stay the same when the vector grows.
    std::vector<std::unique_ptr<TSymbolControl>> symbolStates_;
    std::unique_ptr<TPodBench> bench_;
    // The number of behaviour handlers now on the stack; above 1 when a message dispatched inside
    // one handler started another.
    int depth_ = 0;
    // Set when WM_CLOSE arrives while depth_ is above 0; Run reads it when the last handler
    // returns.
    bool closeAsked_ = false;
};

TMainWindow::TMainWindow(HINSTANCE instance, TEventLoop& loop) : instance_(instance), loop_(loop) {}

// The behaviour goes first, while the rest of this object still exists, because it holds a
// reference to this view. The image list and the created font follow.
TMainWindow::~TMainWindow() {
    bench_.reset(); // FormDestroy: frees the link, closing the port
    if (images_ != nullptr) ImageList_Destroy(images_);
    if (fixedFont_ != nullptr) DeleteObject(fixedFont_);
}

// Registers both window classes, then creates and shows the main window. WM_CREATE is handled
// inside CreateWindowExW, so when that call returns the controls and bench_ already exist. False
// means that a class or the window could not be created, and the caller then runs no message loop.
bool TMainWindow::Create(int show) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance_;
    windowClass.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(PODBENCH_ICON));
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    // Both classes must be registered before the main window is created, since its WM_CREATE
    // already creates symbol windows.
    if (RegisterClassExW(&windowClass) == 0) return false;

    WNDCLASSEXW symbolClass{};
    symbolClass.cbSize = sizeof(symbolClass);
    symbolClass.lpfnWndProc = SymbolProc;
    symbolClass.hInstance = instance_;
    symbolClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    symbolClass.lpszClassName = kSymbolClass;
    if (RegisterClassExW(&symbolClass) == 0) return false;

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame = {0, 0, kClientWidth, kClientHeight};
    // Grows the client rectangle by caption and borders. Left and top become negative, which is
    // why the window size is taken as right minus left and bottom minus top.
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    // The last argument hands this object to WindowProc, which picks it up in WM_NCCREATE. It
    // stores window_ there, so Add can already use it as the parent during WM_CREATE.
    window_ = CreateWindowExW(0, kWindowClass, Wide(texts::kTitle).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                              nullptr, nullptr, instance_, this);
    if (window_ == nullptr) return false;
    ShowWindow(window_, show);
    UpdateWindow(window_);
    return true;
}

HWND TMainWindow::Add(const wchar_t* className, const std::wstring& text, DWORD style, int x, int y,
                      int width, int height, int id, DWORD exStyle) {
    // The HMENU argument of a child window carries its control id, which comes back in the low
    // word of WM_COMMAND. Labels and legend symbols keep id 0, which OnCommand has no need to tell
    // apart.
    HWND control = CreateWindowExW(
        exStyle, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, width, height,
        window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return control;
}

HWND TMainWindow::AddSymbol(TRow row, int channel, int symbol, int x, int y, int id) {
    // The state is filled in before the window is created, because SymbolProc stores its address
    // during creation and may need it as soon as the first messages arrive.
    auto state = std::make_unique<TSymbolControl>();
    state->Row = row;
    state->Channel = channel;
    state->Symbol = symbol;
    HWND control =
        CreateWindowExW(0, kSymbolClass, std::to_wstring(symbol).c_str(), WS_CHILD | WS_VISIBLE, x,
                        y, kSymbolSize, kSymbolSize, window_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, state.get());
    symbolStates_.push_back(std::move(state));
    return control;
}

// Each symbol is copied into a bitmap of its own, with the greys of the drawing replaced by
// the desktop's button colours.
void TMainWindow::BuildSymbols() {
    // Image indexes are the TSymbol values, so the images have to be added in strip order. Index 5
    // has no name in TSymbol but is copied all the same; leaving it out would shift the symbols
    // after it by one.
    images_ = ImageList_Create(kSymbolSize, kSymbolSize, ILC_COLOR24, kSymbolCount, 0);
    HBITMAP strip = static_cast<HBITMAP>(LoadImageW(instance_, MAKEINTRESOURCEW(PODBENCH_SYMBOLS),
                                                    IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    // Without the strip the image list stays empty, and the symbol controls have no image to draw.
    if (strip == nullptr) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = kSymbolSize * kSymbolCount;
    // A negative height asks for the rows from top to bottom, so that row y of the drawing starts
    // at y times the strip width in pixels.
    info.bmiHeader.biHeight = -kSymbolSize; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> pixels(static_cast<std::size_t>(kSymbolSize * kSymbolSize * kSymbolCount));
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, strip, 0, kSymbolSize, pixels.data(), &info, DIB_RGB_COLORS);
    DeleteObject(strip);

    // Red and blue trade places so that system colours can be compared and stored as DIB pixels:
    // the COLORREF 0x00332211 has red 0x11, green 0x22 and blue 0x33, and becomes 0x00112233.
    auto swap = [](COLORREF colour) -> DWORD { // COLORREF is 0x00BBGGRR, DIB pixels 0x00RRGGBB
        return (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
    };
    const std::array<std::pair<DWORD, DWORD>, 3> replace = {{
        {0x808080, swap(GetSysColor(COLOR_BTNSHADOW))},
        {0xC0C0C0, swap(GetSysColor(COLOR_BTNFACE))},
        {0xFFFFFF, swap(GetSysColor(COLOR_BTNHIGHLIGHT))},
    }};
    // Same format as the strip, but one symbol wide; the rows of the copied symbol are therefore
    // 20 pixels apart instead of 240.
    BITMAPINFO one = info;
    one.bmiHeader.biWidth = kSymbolSize;
    for (int index = 0; index < kSymbolCount; ++index) {
        std::vector<DWORD> symbol(static_cast<std::size_t>(kSymbolSize * kSymbolSize));
        for (int y = 0; y < kSymbolSize; ++y) {
            for (int x = 0; x < kSymbolSize; ++x) {
                // The offset is whole strip rows, then whole symbols, then x. For symbol 2 at x 3,
                // y 1 it is 1 * 20 * 12 + 2 * 20 + 3 = 283. The mask removes the unused top byte,
                // which would otherwise spoil the exact comparison with the colours below.
                DWORD pixel = pixels[static_cast<std::size_t>(y * kSymbolSize * kSymbolCount +
                                                              index * kSymbolSize + x)] &
                              0xFFFFFF;
                for (const auto& [from, to] : replace) {
                    if (pixel == from) {
                        pixel = to;
                        // One replacement per pixel. Without the break, a shadow colour that
                        // happens to be 0xC0C0C0 would be replaced a second time by the face
                        // colour.
                        break;
                    }
                }
                symbol[static_cast<std::size_t>(y * kSymbolSize + x)] = pixel;
            }
        }
        HBITMAP bitmap =
            CreateDIBitmap(screen, &one.bmiHeader, CBM_INIT, symbol.data(), &one, DIB_RGB_COLORS);
        // The image list keeps its own copy of the pixels, so the bitmap can be deleted right
        // after.
        ImageList_Add(images_, bitmap, nullptr);
        DeleteObject(bitmap);
    }
    ReleaseDC(nullptr, screen);
}

// Creates the child windows and fills controls_ and members_, which the view methods depend on. It
// runs before TPodBench is constructed, because that constructor already sets up the view. The
// texts given here are starting values.
void TMainWindow::BuildControls() {
    font_ = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    // A negative height asks for a character height of 12 units, not counting the internal leading
    // that a positive cell height would include.
    fixedFont_ = CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             FIXED_PITCH | FF_MODERN, L"Courier New");
    const DWORD label = SS_LEFT;
    const DWORD button = WS_TABSTOP | BS_PUSHBUTTON;
    const DWORD group = BS_GROUPBOX;

    // Key: the legend.
    Add(L"BUTTON", L"Key", group, 8, 4, 674, 62);
    const std::array<std::pair<int, const wchar_t*>, 6> legend = {{
        {syInputHigh, L"Input from VMD24 is High"},
        {syInputLow, L"Input from VMD24 is Low"},
        {syNotSinking, L"Bit is not sinking"},
        {sySinking, L"Bit is sinking"},
        {syDirectionInput, L"Bit is set to Input"},
        {syDirectionOutput, L"Bit is set to Output"},
    }};
    for (std::size_t i = 0; i < legend.size(); ++i) {
        const int x = 16 + static_cast<int>(i % 3) * 220;
        const int y = 20 + static_cast<int>(i / 3) * 22;
        AddSymbol(TRow::rwInput, -1, legend[i].first, x, y, 0);
        Add(L"STATIC", legend[i].second, label, x + 26, y + 3, 190, 16);
    }

    // The channel rows: channel 0 at the right.
    Add(L"STATIC", L"Input", label, 8, 95, 52, 16);
    Add(L"STATIC", L"Sink", label, 8, 119, 52, 16);
    Add(L"STATIC", L"Direction", label, 8, 143, 52, 16);
    for (int channel = 0; channel < kChannelCount; ++channel) {
        // Columns run from right to left, 24 pixels apart: channel 0 is at x = 616 and channel 23
        // at 616 - 552 = 64, just right of the row labels.
        const int x = 616 - 24 * channel;
        Add(L"STATIC", std::to_wstring(channel), SS_CENTER, x, 74, 20, 14);
        for (int row = 0; row < 3; ++row) {
            // Ids are consecutive across the rows, 24 to a row: channel 5 of the Sink row gets the
            // base id plus 24 + 5 = 29. Other control ids have to stay clear of this block of 72.
            const int id = PODBENCH_ID_SYMBOLS + kChannelCount * row + channel;
            // The row number is converted straight to TRow, so the enum's order Input, Sink,
            // Direction is also the order on screen and the first index of symbols_.
            symbols_[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)] =
                AddSymbol(static_cast<TRow>(row), channel, syInputUnknown, x, 92 + 24 * row, id);
        }
    }
    controls_[ctSinkAllButton] =
        Add(L"BUTTON", L"All", button, 642, 116, 40, 22, PODBENCH_ID_SINK_ALL);
    controls_[ctDirectionAllButton] =
        Add(L"BUTTON", L"All", button, 642, 140, 40, 22, PODBENCH_ID_DIRECTION_ALL);
    Add(L"STATIC", L"Press a channels Sink symbol to toggle between sinking and not sinking", label,
        64, 168, 560, 16);
    controls_[ctAcquireButton] =
        Add(L"BUTTON", L"Begin acquiring data", button, 8, 190, 160, 26, PODBENCH_ID_ACQUIRE);

    // COM Settings.
    Add(L"BUTTON", L"COM Settings", group, 8, 222, 208, 118, PODBENCH_ID_COM_GROUP);
    Add(L"STATIC", L"Baud Rate", label, 18, 244, 60, 16);
    // For a combo box the height includes the opened list, so 200 is the room for the rates and
    // not the height of the closed box.
    controls_[ctBaudCombo] = Add(WC_COMBOBOXW, L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 84,
                                 240, 64, 200, PODBENCH_ID_BAUD_COMBO);
    controls_[ctBaudStatic] =
        Add(L"STATIC", L"9600", SS_CENTER | SS_SUNKEN, 154, 242, 52, 18, PODBENCH_ID_BAUD_STATIC);
    Add(L"STATIC", L"Com Port", label, 18, 276, 60, 16);
    controls_[ctPortEdit] = Add(L"EDIT", L"6", WS_TABSTOP | ES_AUTOHSCROLL, 84, 272, 64, 22,
                                PODBENCH_ID_PORT_EDIT, WS_EX_CLIENTEDGE);
    controls_[ctConnectButton] =
        Add(L"BUTTON", L"Connect", button, 18, 304, 188, 26, PODBENCH_ID_CONNECT);

    // Autodetect.
    HWND detectGroup = Add(L"BUTTON", L"Autodect Address/Baud", group, 224, 222, 218, 118,
                           PODBENCH_ID_DETECT_GROUP);
    HWND detect = Add(L"BUTTON", L"Autodetect ", button, 234, 242, 96, 26, PODBENCH_ID_DETECT);
    HWND endTest =
        Add(L"BUTTON", L"Stop Detection", button, 336, 242, 96, 26, PODBENCH_ID_END_TEST);
    controls_[ctDetectLabel] = Add(L"STATIC", L"Looking for Pod Address at ", label, 234, 276, 200,
                                   56, PODBENCH_ID_DETECT_LABEL);
    controls_[ctDetectGroup] = detectGroup;
    // Controls added inside a group box must also be listed here, or Show would leave them visible
    // when the group is hidden.
    members_[ctDetectGroup] = {detect, endTest, controls_[ctDetectLabel]};

    // Change Settings.
    HWND settingsGroup =
        Add(L"BUTTON", L"Change Settings", group, 450, 222, 232, 118, PODBENCH_ID_SETTINGS_GROUP);
    HWND podLabel = Add(L"STATIC", L"Pod Address:", SS_LEFTNOWORDWRAP, 458, 246, 76, 16);
    controls_[ctPodBox] = Add(L"EDIT", L"00", WS_TABSTOP | ES_AUTOHSCROLL, 538, 242, 30, 22,
                              PODBENCH_ID_POD_BOX, WS_EX_CLIENTEDGE);
    HWND podButton =
        Add(L"BUTTON", L"Change Address", button, 572, 240, 104, 26, PODBENCH_ID_POD_BUTTON);
    HWND baudLabel = Add(L"STATIC", L"Baud Rate", label, 458, 282, 70, 16);
    controls_[ctBaudBox] = Add(WC_COMBOBOXW, L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 534,
                               278, 60, 200, PODBENCH_ID_BAUD_BOX);
    HWND baudButton =
        Add(L"BUTTON", L"Change Baud", button, 600, 276, 76, 26, PODBENCH_ID_BAUD_BUTTON);
    controls_[ctSettingsGroup] = settingsGroup;
    members_[ctSettingsGroup] = {podLabel,  controls_[ctPodBox],  podButton,
                                 baudLabel, controls_[ctBaudBox], baudButton};

    // Send Commands.
    HWND commandGroup =
        Add(L"BUTTON", L"Send Commands", group, 8, 346, 674, 56, PODBENCH_ID_COMMAND_GROUP);
    controls_[ctSendEdit] = Add(L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, 18, 368, 270, 22,
                                PODBENCH_ID_SEND_EDIT, WS_EX_CLIENTEDGE);
    // Replaces the font that Add has just set, so typed commands appear in fixed-width characters.
    SendMessageW(controls_[ctSendEdit], WM_SETFONT, reinterpret_cast<WPARAM>(fixedFont_), FALSE);
    HWND send = Add(L"BUTTON", L"Send", button, 296, 366, 86, 26, PODBENCH_ID_SEND);
    HWND hello = Add(L"BUTTON", L"Hello", button, 390, 366, 86, 26, PODBENCH_ID_HELLO);
    HWND version = Add(L"BUTTON", L"Version", button, 484, 366, 86, 26, PODBENCH_ID_VERSION);
    HWND resend = Add(L"BUTTON", L"Resend", button, 578, 366, 86, 26, PODBENCH_ID_RESEND);
    controls_[ctCommandGroup] = commandGroup;
    members_[ctCommandGroup] = {controls_[ctSendEdit], send, hello, version, resend};

    // IORich: the console.
    HWND console =
        Add(RICHEDIT_CLASSW, L"", WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 8, 408,
            674, 124, PODBENCH_ID_CONSOLE, WS_EX_CLIENTEDGE);
    SendMessageW(console, EM_SETBKGNDCOLOR, 0, RGB(0, 0, 0));
    CHARFORMAT2W format{};
    format.cbSize = sizeof(format);
    format.dwMask = CFM_COLOR;
    format.crTextColor = RGB(255, 255, 255);
    // The first call colours the existing text, the second sets the default format for text
    // inserted later. Both are needed to keep white characters on the black background.
    SendMessageW(console, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format));
    SendMessageW(console, EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));

    // Created with no position or size because a status bar places itself along the bottom edge of
    // its parent.
    controls_[ctStatus] = CreateWindowExW(
        0, STATUSCLASSNAMEW, L"Disconnected", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0,
        window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(PODBENCH_ID_STATUS)), instance_,
        nullptr);
    // A right edge of -1 stretches the single part to the end of the bar.
    int whole = -1;
    SendMessageW(controls_[ctStatus], SB_SETPARTS, 1, reinterpret_cast<LPARAM>(&whole));

    // Both lists get the rates in the order of kBaudRates, so an index from ChosenIndex means the
    // same rate in either list and in that table.
    for (TControl list : {ctBaudCombo, ctBaudBox}) {
        for (std::string_view rate : kBaudRates) {
            SendMessageW(controls_[list], CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(Wide(std::string(rate)).c_str()));
        }
    }
}

HWND TMainWindow::Control(TControl control) const {
    const auto it = controls_.find(control);
    return it == controls_.end() ? nullptr : it->second;
}

const std::vector<HWND>& TMainWindow::Members(TControl group) const {
    // The method returns a reference, so a group without members needs an empty vector that
    // outlives the call.
    static const std::vector<HWND> none;
    const auto it = members_.find(group);
    return it == members_.end() ? none : it->second;
}

std::string TMainWindow::Text(TControl control) const {
    HWND window = Control(control);
    if (window == nullptr) return {};
    // For the two lists the text is fetched from the chosen entry. With nothing chosen the index
    // is negative and the result is empty.
    if (control == ctBaudCombo || control == ctBaudBox) {
        const int index = ChosenIndex(control);
        if (index < 0) return {};
        const auto length = SendMessageW(window, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
        // CB_GETLBTEXTLEN does not count the terminator that CB_GETLBTEXT writes, hence the extra
        // character that is cut off afterwards.
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        SendMessageW(window, CB_GETLBTEXT, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length));
        return Utf8(text);
    }
    return Utf8(WindowText(window));
}

void TMainWindow::SetText(TControl control, const std::string& text) {
    HWND window = Control(control);
    if (window == nullptr) return;
    if (control == ctStatus) {
        // Part 0 is the bar's one panel. The code then goes on to set the window text as for other
        // controls, which is where Text reads from.
        SendMessageW(window, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
    }
    SetWindowTextW(window, Wide(text).c_str());
}

int TMainWindow::ChosenIndex(TControl list) const {
    // CB_GETCURSEL gives CB_ERR, which is -1, when no entry is chosen; that is the value the view
    // interface promises.
    return static_cast<int>(SendMessageW(Control(list), CB_GETCURSEL, 0, 0));
}

void TMainWindow::Choose(TControl list, int index) {
    // An index of -1 clears the choice. Windows sends no CBN_SELCHANGE for a selection made by
    // message, so this does not lead back into BaudComboChange.
    SendMessageW(Control(list), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void TMainWindow::Show(TControl control, bool visible) {
    const int show = visible ? SW_SHOW : SW_HIDE;
    ShowWindow(Control(control), show);
    for (HWND member : Members(control))
        ShowWindow(member, show);
}

void TMainWindow::Enable(TControl control, bool enabled) {
    // Unlike Show, this changes the one control alone and leaves the members of a group as they
    // are.
    EnableWindow(Control(control), enabled ? TRUE : FALSE);
}

// Row and channel index the array directly, so channel must be between 0 and 23; the legend's -1
// is not valid here.
void TMainWindow::ShowSymbol(TRow row, int channel, int symbol) {
    HWND window = symbols_[static_cast<std::size_t>(row)][static_cast<std::size_t>(channel)];
    auto* state = reinterpret_cast<TSymbolControl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // An unchanged symbol is left alone, which avoids repainting when the same states are shown
    // again and again, as with polling.
    if (state == nullptr || state->Symbol == symbol) return;
    state->Symbol = symbol;
    // The symbol's number is also its text, for tools that read the window from outside.
    SetWindowTextW(window, std::to_wstring(symbol).c_str());
    // No background erase is requested because the image fills the whole control; erasing first
    // could make it flicker.
    InvalidateRect(window, nullptr, FALSE);
}

void TMainWindow::EnableSymbols(bool enabled) {
    // The Input row and the legend are left out since they take no clicks. Windows sends no mouse
    // input to a disabled window, so HandleSymbol needs no check of its own for this.
    for (TRow row : {TRow::rwSink, TRow::rwDirection}) {
        for (HWND window : symbols_[static_cast<std::size_t>(row)])
            EnableWindow(window, enabled ? TRUE : FALSE);
    }
}

void TMainWindow::AppendConsole(const std::string& line) {
    // The console is not a TControl, so it is found by its id and not through controls_.
    HWND console = GetDlgItem(window_, PODBENCH_ID_CONSOLE);
    // A rich edit control ends its paragraphs with a bare carriage return.
    const std::wstring text = (GetWindowTextLengthW(console) > 0 ? L"\r" : L"") + Wide(line);
    // Empties the selection before the insertion, so that text the user has marked in the console
    // is not replaced by the new line.
    SendMessageW(console, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    SendMessageW(console, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(console, WM_VSCROLL, SB_BOTTOM, 0);
}

bool TMainWindow::Message(const std::string& text, const std::string& title, TMessageKind kind) {
    UINT flags = MB_OK;
    switch (kind) {
    case TMessageKind::mkInformation:
        break;
    case TMessageKind::mkWarning:
        flags = MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;
        break;
    case TMessageKind::mkError:
        flags = MB_OK | MB_ICONERROR;
        break;
    case TMessageKind::mkConfirm:
        flags = MB_OKCANCEL | MB_ICONQUESTION;
        break;
    }
    // The box runs its own message loop, so timer messages can enter Run again before it returns.
    // Closing an OK and Cancel box counts as Cancel and gives false, as does a failure to show the
    // box.
    return MessageBoxW(window_, Wide(text).c_str(), Wide(title).c_str(), flags) == IDOK;
}

std::optional<std::string> TMainWindow::AskSaveFile(const std::string& fileName) {
    std::wstring buffer = Wide(fileName);
    // The dialog writes the chosen path into this same buffer, so it is enlarged from the proposed
    // name to 1040 characters. The added zeros also terminate the proposed name.
    buffer.resize(MAX_PATH * 4, L'\0');
    // Pairs of description and pattern. The list must end with two zeros: the last one written
    // here and the one the literal adds itself.
    static const wchar_t kFilter[] = L"CSV files (*.CSV)\0*.CSV\0All files (*.*)\0*.*\0";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = window_;
    dialog.lpstrFilter = kFilter;
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = static_cast<DWORD>(buffer.size());
    dialog.lpstrDefExt = L"CSV";
    // OFN_NOCHANGEDIR keeps browsing from changing the process's current directory, on which
    // relative names depend. No overwrite prompt is requested, so an existing file is returned
    // without a question from the dialog.
    dialog.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    // Covers a cancelled dialog and one that failed to open; the caller gets no value in either
    // case.
    if (!GetSaveFileNameW(&dialog)) return std::nullopt;
    buffer.resize(wcslen(buffer.c_str()));
    return Utf8(buffer);
}

void TMainWindow::SetCountTimer(bool running) {
    if (running) {
        // Using the same id again replaces the running timer, so calling this while it runs
        // restarts the interval and does not add a second timer.
        SetTimer(window_, kCountTimerId, kCountTimerMs, nullptr);
    } else {
        // A WM_TIMER message already in the queue is not removed by this, so one more tick can
        // still arrive after stopping.
        KillTimer(window_, kCountTimerId);
    }
}

template <typename TAction> void TMainWindow::Run(TAction action) {
    // Controls can send notifications while WM_CREATE is still building the window, before bench_
    // exists.
    if (!bench_) return;
    ++depth_;
    action(*bench_);
    --depth_;
    // Only the outermost call destroys the window. If a timer tick runs inside a connect handler,
    // depth_ is 2; a close during the tick sets closeAsked_, the tick returns to depth 1 and
    // nothing happens, the connect handler returns to 0 and the window goes. Callers must not use
    // window handles after Run, since they may be gone by then.
    if (depth_ == 0 && closeAsked_) DestroyWindow(window_);
}

void TMainWindow::OnCommand(int id, int code) {
    // Notification codes are numbered per control class and can coincide, so the id is checked
    // along with the code.
    if (code == CBN_SELCHANGE && (id == PODBENCH_ID_BAUD_COMBO || id == PODBENCH_ID_BAUD_BOX)) {
        Run([](TPodBench& bench) { bench.BaudComboChange(); });
        return;
    }
    // Edit and list controls report through WM_COMMAND too; their other notifications end here.
    if (code != BN_CLICKED) return;
    switch (id) {
    case PODBENCH_ID_CONNECT:
        Run([](TPodBench& bench) { bench.ConnectButtonClick(); });
        break;
    case PODBENCH_ID_ACQUIRE:
        Run([](TPodBench& bench) { bench.AcquireButtonClick(); });
        break;
    case PODBENCH_ID_SINK_ALL:
        Run([](TPodBench& bench) { bench.SinkAllButtonClick(); });
        break;
    case PODBENCH_ID_DIRECTION_ALL:
        Run([](TPodBench& bench) { bench.DirectionAllButtonClick(); });
        break;
    case PODBENCH_ID_DETECT:
        Run([](TPodBench& bench) { bench.DetectPBClick(); });
        break;
    case PODBENCH_ID_END_TEST:
        Run([](TPodBench& bench) { bench.EndTestClick(); });
        break;
    case PODBENCH_ID_POD_BUTTON:
        Run([](TPodBench& bench) { bench.PODButtonClick(); });
        break;
    case PODBENCH_ID_BAUD_BUTTON:
        Run([](TPodBench& bench) { bench.BaudRateButtonClick(); });
        break;
    case PODBENCH_ID_SEND:
        Run([](TPodBench& bench) { bench.SendButtonClick(); });
        break;
    case PODBENCH_ID_HELLO:
        Run([](TPodBench& bench) { bench.HelloButtonClick(); });
        break;
    case PODBENCH_ID_VERSION:
        Run([](TPodBench& bench) { bench.VersionButtonClick(); });
        break;
    case PODBENCH_ID_RESEND:
        Run([](TPodBench& bench) { bench.ResendButtonClick(); });
        break;
    default:
        break;
    }
}

LRESULT TMainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        BuildSymbols();
        BuildControls();
        // Comes last: the constructor calls back into this view, which needs the images and
        // controls made above.
        bench_ = std::make_unique<TPodBench>(*this, loop_); // FormCreate
        return 0;
    case WM_SIZE:
        // The status bar works out its place and width from the parent when it gets WM_SIZE, so
        // the zero arguments do not matter.
        SendMessageW(Control(ctStatus), WM_SIZE, 0, 0);
        return 0;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_TIMER:
        if (wParam == kCountTimerId) Run([](TPodBench& bench) { bench.CountTimerTimer(); });
        return 0;
    case WM_CLOSE:
        // FormClose: the log is not saved. A handler still waiting ends quietly first.
        if (bench_) bench_->FormClose();
        // With a handler on the stack, destroying the window now would take away the controls that
        // the handler may still read or change on its way out.
        if (depth_ > 0) {
            closeAsked_ = true;
        } else {
            DestroyWindow(window_);
        }
        return 0;
    case WM_DESTROY:
        KillTimer(window_, kCountTimerId);
        // Both calls to DestroyWindow happen at depth 0, so no handler's wait is running that
        // could take the quit message; it reaches the loop in wWinMain.
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window_, message, wParam, lParam);
    }
}

LRESULT TMainWindow::HandleSymbol(HWND window, TSymbolControl& symbol, UINT message,
                                  LPARAM lParam) {
    const bool sink = symbol.Row == TRow::rwSink;
    // Legend symbols have channel -1 and the Input row only displays, so their mouse messages go
    // to the default handling.
    const bool clickable = symbol.Channel >= 0 && (sink || symbol.Row == TRow::rwDirection);
    const int channel = symbol.Channel;
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        ImageList_Draw(images_, symbol.Symbol, dc, 0, 0, ILD_NORMAL);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_LBUTTONDOWN:
        if (!clickable) break;
        // With the capture, moves and the release come to this symbol even when the pointer has
        // left it, so a press is followed through to its end.
        SetCapture(window);
        Run([&](TPodBench& bench) {
            sink ? bench.SinkMouseDown(channel) : bench.DirectionMouseDown(channel);
        });
        return 0;
    case WM_MOUSEMOVE:
        // Moves count only between a press on this symbol and its release; plain hovering is
        // ignored.
        if (!clickable || GetCapture() != window) break;
        {
            // Captured coordinates can be negative, left of or above the symbol. LOWORD is
            // unsigned, so without the cast to short a position of -5 would be read as 65531.
            const POINT point = {static_cast<short>(LOWORD(lParam)),
                                 static_cast<short>(HIWORD(lParam))};
            RECT area;
            GetClientRect(window, &area);
            // The right and bottom edges are outside for PtInRect, so inside means 0 to 19 in both
            // directions.
            const bool inside = PtInRect(&area, point) != FALSE;
            Run([&](TPodBench& bench) {
                sink ? bench.SinkMouseMove(channel, inside)
                     : bench.DirectionMouseMove(channel, inside);
            });
        }
        return 0;
    case WM_LBUTTONUP:
        if (!clickable || GetCapture() != window) break;
        // Released before the handler runs, because the handler may wait and dispatch messages;
        // with the capture still held, mouse input during the wait would keep going to this
        // symbol.
        ReleaseCapture();
        Run([&](TPodBench& bench) {
            sink ? bench.SinkMouseUp(channel) : bench.DirectionMouseUp(channel);
        });
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, 0, lParam);
}

LRESULT CALLBACK TMainWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<TMainWindow*>(create->lpCreateParams);
        // Stored before creation continues, since WM_CREATE and the child windows made in it
        // already use window_.
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TMainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that come before WM_NCCREATE find no object yet and get the default handling.
    // WM_NCCREATE itself goes there too, so that Windows completes its own part of the creation,
    // including the title.
    if (self == nullptr || message == WM_NCCREATE) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

LRESULT CALLBACK TMainWindow::SymbolProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        // The slot of a symbol window holds its TSymbolControl, whereas that of the main window
        // holds the TMainWindow.
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* symbol = reinterpret_cast<TSymbolControl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // A symbol finds the window object through its parent. This works during WM_CREATE because the
    // main window's slot was filled in the earlier WM_NCCREATE.
    HWND parent = GetParent(window);
    auto* self = parent == nullptr
                     ? nullptr
                     : reinterpret_cast<TMainWindow*>(GetWindowLongPtrW(parent, GWLP_USERDATA));
    if (symbol == nullptr || self == nullptr || message == WM_NCCREATE) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP || message == WM_MOUSEMOVE ||
        message == WM_PAINT) {
        return self->HandleSymbol(window, *symbol, message, lParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace
} // namespace podbench

// Returns 1 when the window could not be created, otherwise the exit code given to
// PostQuitMessage, which is 0.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // Loading this library registers the rich edit class, so it has to happen before Create builds
    // the console.
    HMODULE richEdit = LoadLibraryW(L"riched20.dll");

    // Declared outside the inner block because the window and its TPodBench keep references to it
    // and must be destroyed first.
    podbench::TEventLoop loop;
    int result = 1;
    {
        // The block ends the window object before FreeLibrary, so the rich edit code is still
        // loaded while anything of the window remains.
        podbench::TMainWindow window(instance, loop);
        if (window.Create(show)) {
            MSG message;
            // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with 0 ends the loop
            // for both, where a plain truth test would keep going on -1.
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            result = static_cast<int>(message.wParam);
        }
    }
    if (richEdit != nullptr) FreeLibrary(richEdit);
    return result;
}
