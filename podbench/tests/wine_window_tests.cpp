// PodBench.exe as a user drives it: the tests start the program, click its buttons and channel
// symbols with window messages, answer its message boxes and save dialog, and read back its
// texts. The test script maps a COM port to podsim's pseudo-terminal (PODBENCH_TEST_COM), passes
// podsim's control FIFO (PODBENCH_TEST_CONTROL) and the file podsim reports what it heard to
// (PODBENCH_TEST_PODSIM_OUT). Without them the tests are skipped.
//
// With --screenshot FILE.bmp the program instead sets up a connected window with some channels
// sinking and high and saves a picture of it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "control_ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Longest time a wait may take, not a pause: WaitFor returns as soon as its condition holds.
constexpr auto kWait = 30s;
constexpr wchar_t kTitle[] = L"VMD-24 Sample/Test";

// Anything beyond ASCII becomes '?', so the result has one char per wchar_t and compares directly
// with the plain literals in the tests.
std::string Narrow(const std::wstring& text) {
    std::string result;
    for (wchar_t c : text)
        result += static_cast<char>(c < 128 ? c : '?');
    return result;
}

// Widens each char by itself without a code page conversion, so the text passed in must be ASCII.
std::wstring WideText(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Tests the condition before the clock, so it is evaluated at least once even with a zero timeout.
// The condition may have side effects: several callers store the window they found from inside it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Sharing read, write and delete lets the file be read while another process still has it open. A
// file that cannot be opened reads as empty, which polling callers take as "nothing yet". The
// bytes come back untranslated, so CR LF pairs survive for CrLfLines.
std::string FileText(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    while (::ReadFile(file, buffer, sizeof(buffer), &count, nullptr) && count > 0)
        text.append(buffer, count);
    CloseHandle(file);
    return text;
}

// Only CR LF ends a line. "a\r\nb" gives "a" and "unterminated: b"; a closing CR LF adds no empty
// line, and an empty text gives no lines at all.
Lines CrLfLines(const std::string& text) {
    Lines lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back("unterminated: " + text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The 24 fields of a log line, without its time.
std::string Fields(const std::string& line) {
    // The comma itself stays, so "T,1,0" gives ",1,0"; this is why the expected texts begin with a
    // comma. A line without one is returned whole.
    const auto comma = line.find(',');
    return comma == std::string::npos ? line : line.substr(comma);
}

// Criteria and result of one window search, handed to the EnumWindows callback through its LPARAM.
// An empty className or title matches every window; found stays null without a match.
struct TFind {
    DWORD process;
    std::wstring className;
    std::wstring title;
    HWND found;
};

// TRUE goes on to the next window, FALSE stops at the first match. Stopping makes EnumWindows
// itself return FALSE, so TopLevel looks at found and not at that result.
BOOL CALLBACK FindTopLevel(HWND window, LPARAM context) {
    auto& find = *reinterpret_cast<TFind*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // The process check keeps out dialogs of other programs, which share the standard class
    // #32770.
    if (process != find.process || !IsWindowVisible(window)) return TRUE;
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (!find.className.empty() && find.className != className) return TRUE;
    if (!find.title.empty()) {
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        if (find.title != title) return TRUE;
    }
    find.found = window;
    return FALSE;
}

// Runs PodBench.exe and drives it.
class TPodBenchProgram {
  public:
    // A failed start or a window that never appears is not thrown: window_ stays null, and callers
    // must check Window() before driving the program.
    explicit TPodBenchProgram(const std::wstring& path) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        // CreateProcessW may write to the command line, so it needs a modifiable buffer. The
        // quotes keep a path with spaces together as one argument.
        std::wstring commandLine = L"\"" + path + L"\"";
        if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &process_)) {
            return;
        }
        // The condition stores the window as it finds it. Starting gets 120 seconds instead of the
        // usual kWait.
        WaitFor([&] { return (window_ = TopLevel(L"TForm1", kTitle)) != nullptr; }, 120s);
    }
    ~TPodBenchProgram() {
        // A null handle means the program was never started, so there is nothing to close.
        if (process_.hProcess == nullptr) return;
        // Close boxes left open, then the window; end the program if it does not go.
        for (int i = 0; i < 5; ++i) {
            // The empty title matches any dialog of the program. Boxes go first because a modal
            // one can keep the main window from closing.
            HWND box = TopLevel(L"#32770", L"");
            if (box == nullptr) break;
            PostMessageW(box, WM_CLOSE, 0, 0);
            // Gives the box time to go, so that the next round does not find the same one again.
            std::this_thread::sleep_for(200ms);
        }
        if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(process_.hProcess, 20000) != WAIT_OBJECT_0) {
            TerminateProcess(process_.hProcess, 1);
            // TerminateProcess only starts the ending; this waits for it to complete before the
            // handles are closed.
            WaitForSingleObject(process_.hProcess, 5000);
        }
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    // A copy would close the same handles a second time and shut down the program under the other
    // object.
    TPodBenchProgram(const TPodBenchProgram&) = delete;
    TPodBenchProgram& operator=(const TPodBenchProgram&) = delete;

    HWND Window() const { return window_; }

    HWND TopLevel(const std::wstring& className, const std::wstring& title) const {
        TFind find{process_.dwProcessId, className, title, nullptr};
        EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&find));
        return find.found;
    }

    HWND Item(int id) const { return GetDlgItem(window_, id); }
    // Control ids run row by row with 24 channels each: row 1, channel 5 is PODBENCH_ID_SYMBOLS +
    // 29.
    HWND Symbol(int row, int channel) const {
        return Item(PODBENCH_ID_SYMBOLS + 24 * row + channel);
    }

    // Sends WM_GETTEXT because GetWindowText does not fetch the text of a control in another
    // process. The buffer starts zeroed, so a window that is missing or does not answer within 5
    // seconds reads as empty.
    static std::string TextOf(HWND window) {
        wchar_t text[512] = {};
        SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text),
                            SMTO_ABORTIFHUNG, 5000, nullptr);
        return Narrow(text);
    }
    std::string Text(int id) const { return TextOf(Item(id)); }
    bool WaitForText(int id, const std::string& text) const {
        return WaitFor([&] { return Text(id) == text; });
    }

    // Sent, not posted: it returns once the control has taken the text, so a click posted
    // afterwards finds it in place.
    void SetText(int id, const std::string& text) const {
        const std::wstring wide = WideText(text);
        SendMessageTimeoutW(Item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()),
                            SMTO_ABORTIFHUNG, 5000, nullptr);
    }
    // Posted, so that a message box the click opens does not hold up the test.
    void Click(int id) const { PostMessageW(Item(id), BM_CLICK, 0, 0); }
    // Symbols get a mouse press and release instead of BM_CLICK. Both are posted to the same
    // window, which keeps them in order.
    void ClickSymbol(int row, int channel) const {
        HWND symbol = Symbol(row, channel);
        PostMessageW(symbol, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
        PostMessageW(symbol, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
    }
    // The state is read as a digit in the symbol's window text. The tests expect 3 for a low input
    // and 4 for a high one, 0 for a sink that is off and 2 for one that is on.
    std::string SymbolShown(int row, int channel) const { return TextOf(Symbol(row, channel)); }

    // Waits for a message box with the title; returns its text and presses OK.
    std::string AnswerBox(const std::wstring& title, int button = IDOK) const {
        HWND box = nullptr;
        // Without a box the returned text differs from the one expected, so the caller's
        // comparison fails and prints the reason.
        if (!WaitFor([&] { return (box = TopLevel(L"#32770", title)) != nullptr; })) {
            return "no box titled " + Narrow(title);
        }
        // Read before the button is pressed, because the text control disappears with the box.
        const std::string text = TextOf(GetDlgItem(box, 0xFFFF));
        PostMessageW(GetDlgItem(box, button), BM_CLICK, 0, 0);
        // Waiting for the box to go keeps a later TopLevel search from finding it again.
        WaitFor([&] { return !IsWindow(box); });
        return text;
    }

    // Answers the save dialog with the file.
    bool SaveAs(const std::string& path) const {
        HWND dialog = nullptr;
        // The title is left open, so a dialog counts only if it has one of the two possible file
        // name controls. That skips message boxes and a dialog whose controls are not created yet.
        if (!WaitFor([&] {
                dialog = TopLevel(L"#32770", L"");
                return dialog != nullptr && (GetDlgItem(dialog, 0x47C) != nullptr ||
                                             GetDlgItem(dialog, 0x480) != nullptr);
            })) {
            return false;
        }
        HWND name = GetDlgItem(dialog, 0x47C); // the file name box
        if (name == nullptr) name = GetDlgItem(dialog, 0x480);
        const std::wstring wide = WideText(path);
        SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()),
                            SMTO_ABORTIFHUNG, 5000, nullptr);
        // Posts the notification the OK button would send to its dialog, without waiting while the
        // program handles it.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
        // False also means the dialog was still open when the time ran out.
        return WaitFor([&] { return !IsWindow(dialog); });
    }

  private:
    PROCESS_INFORMATION process_{};
    HWND window_ = nullptr;
};

// Expects the program beside the test executable: "C:\t\tests.exe" leads to "C:\t\PodBench.exe".
// Adding 1 keeps the separator.
std::wstring ProgramPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"PodBench.exe";
}

// podsim, reached through its control FIFO and the file it reports to.
class TPod {
  public:
    bool Ready() const { return !control_.empty() && !out_.empty(); }
    int Port() const { return port_; }

    // Pass one command per call, without a newline. It returns only after podsim has acknowledged
    // it, so the new state holds for the next step. A failed ASSERT leaves this function only, not
    // the calling test.
    void Control(const std::string& commands) const {
        HANDLE fifo =
            CreateFileA(control_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(fifo, INVALID_HANDLE_VALUE) << "podsim control " << control_;
        const std::string text = commands + "\n";
        DWORD written = 0;
        WriteFile(fifo, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(fifo);
        // The FIFO carries no answer: wait for podsim's acknowledgement in its report.
        const std::string ack = "ok " + commands + "\n";
        // The search begins behind the last acknowledgement, so a command repeated through the
        // same TPod is not taken as answered by the earlier line.
        ASSERT_TRUE(WaitFor([&] { return Report().find(ack, acked_) != std::string::npos; }));
        acked_ = Report().find(ack, acked_) + ack.size();
    }
    // Lines podsim heard since the last Forget().
    Lines Heard() const {
        // Only report lines starting with "rx " count, and the prefix is dropped: "rx O000020"
        // becomes "O000020". The report must only grow, since forgotten_ is an offset into it.
        const std::string report = Report();
        Lines heard;
        std::istringstream lines(report.substr(forgotten_));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("rx ", 0) == 0) heard.push_back(line.substr(3));
        }
        return heard;
    }
    // Call it before the action to be observed; what podsim reports later is then all that Heard
    // returns.
    void Forget() { forgotten_ = Report().size(); }

  private:
    std::string Report() const { return FileText(out_); }

    // Must stay declared before port_: members are initialised in declaration order and port_
    // reads it.
    const char* port = std::getenv("PODBENCH_TEST_COM");
    int port_ = port != nullptr ? std::atoi(port) : 0;
    std::string control_ =
        std::getenv("PODBENCH_TEST_CONTROL") != nullptr ? std::getenv("PODBENCH_TEST_CONTROL") : "";
    std::string out_ = std::getenv("PODBENCH_TEST_PODSIM_OUT") != nullptr
                           ? std::getenv("PODBENCH_TEST_PODSIM_OUT")
                           : "";
    // Mutable because Control is const but still moves this mark forward.
    mutable std::size_t acked_ = 0;
    std::size_t forgotten_ = 0;
};

constexpr int kInputRow = 0;
constexpr int kSinkRow = 1;

// Each test runs a PodBench.exe of its own, while podsim keeps running across the tests.
class PodBenchWindow : public testing::Test {
  protected:
    void SetUp() override {
        if (!pod.Ready()) GTEST_SKIP() << "no COM port mapped to podsim";
        // Podsim keeps its state between tests, and some of them leave it silent or with inputs
        // set, so both are put back first.
        pod.Control("silent off");
        pod.Control("input 000000");
        program = std::make_unique<TPodBenchProgram>(ProgramPath());
        ASSERT_NE(program->Window(), nullptr) << "PodBench.exe did not open its window";
        program->SetText(PODBENCH_ID_PORT_EDIT, std::to_string(pod.Port()));
        // Comes last, so that Heard starts with what connecting sends.
        pod.Forget();
    }
    // Ends the program here, so the next test's program can open the same port.
    void TearDown() override { program.reset(); }

    void Connect() {
        program->Click(PODBENCH_ID_CONNECT);
        ASSERT_TRUE(program->WaitForText(PODBENCH_ID_STATUS,
                                         "Connected on COM" + std::to_string(pod.Port())))
            << program->Text(PODBENCH_ID_STATUS);
    }
    // GetTempPathA returns the folder with its closing backslash, so the name is simply appended.
    std::string LogPath(const char* name) const {
        char folder[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, folder);
        return std::string(folder) + name;
    }
    void BeginAcquiring(const std::string& path) {
        // Removes the log of an earlier run, whose lines could otherwise be mistaken for this
        // one's.
        DeleteFileA(path.c_str());
        program->Click(PODBENCH_ID_ACQUIRE);
        ASSERT_TRUE(program->SaveAs(path)) << "no save dialog";
        // The changed caption shows that acquiring has begun. Its spelling must match the
        // program's button exactly.
        ASSERT_TRUE(program->WaitForText(PODBENCH_ID_ACQUIRE, "Stop aquiring data"));
    }

    TPod pod;
    std::unique_ptr<TPodBenchProgram> program;
};

TEST_F(PodBenchWindow, ConnectsTogglesASinkAndLogsInputChanges) {
    EXPECT_EQ(program->Text(PODBENCH_ID_STATUS), "Disconnected");
    Connect();
    EXPECT_EQ(program->Text(PODBENCH_ID_CONNECT), "Disconnect");
    EXPECT_EQ(pod.Heard(), (Lines{"Ml00", "Mm00", "Mh00", "O000000"}));

    pod.Forget();
    program->ClickSymbol(kSinkRow, 5);
    ASSERT_TRUE(WaitFor([&] { return !pod.Heard().empty(); }));
    // Channel 5 is bit 5 of the 24-bit mask, 1 << 5 = 0x20, hence O000020.
    EXPECT_EQ(pod.Heard(), Lines{"O000020"});
    EXPECT_TRUE(WaitFor([&] { return program->SymbolShown(kSinkRow, 5) == "2"; }));
    EXPECT_EQ(program->SymbolShown(kSinkRow, 4), "0");

    const std::string path = LogPath("podbench-window-test.csv");
    BeginAcquiring(path);
    // The low input must be seen before it changes, or the first log line might already hold the
    // new value.
    ASSERT_TRUE(WaitFor([&] { return program->SymbolShown(kInputRow, 0) == "3"; }));
    pod.Control("input 0F0001");
    ASSERT_TRUE(WaitFor([&] { return program->SymbolShown(kInputRow, 0) == "4"; }));
    EXPECT_EQ(program->SymbolShown(kInputRow, 16), "4");
    EXPECT_EQ(program->SymbolShown(kInputRow, 1), "3");
    program->Click(PODBENCH_ID_ACQUIRE);
    ASSERT_TRUE(program->WaitForText(PODBENCH_ID_ACQUIRE, "Begin aquiring data"));

    const Lines lines = CrLfLines(FileText(path));
    // Two lines for two input states: polls that bring no change add none.
    ASSERT_EQ(lines.size(), 2u) << FileText(path);
    EXPECT_EQ(Fields(lines[0]), ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
    // 0F0001 sets bits 0 and 16 to 19. The log puts the highest byte first and bit 0 of each byte
    // first, so channels 16 to 19 fill fields 1 to 4 and channel 0 is field 17.
    EXPECT_EQ(Fields(lines[1]), ",1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0");
    DeleteFileA(path.c_str());
}

TEST_F(PodBenchWindow, ADeadLineOnFirstConnectIsReported) {
    pod.Control("silent on");
    program->Click(PODBENCH_ID_CONNECT);
    EXPECT_EQ(program->AnswerBox(L"Error Communicating with Pod."),
              "Program could not communicate with the Pod. Please check connections and power "
              "for the Pod card.");
    EXPECT_EQ(program->Text(PODBENCH_ID_STATUS), "Disconnected");
    EXPECT_EQ(program->Text(PODBENCH_ID_CONNECT), "Connect");
}

TEST_F(PodBenchWindow, ALinkLostWhileAcquiringSavesTheLog) {
    pod.Control("input 000001");
    Connect();
    const std::string path = LogPath("podbench-window-lost.csv");
    BeginAcquiring(path);
    // Channel 1 is low in 000001. Its symbol shows that inputs have arrived, so there is something
    // to log before the line goes dead.
    ASSERT_TRUE(WaitFor([&] { return program->SymbolShown(kInputRow, 1) == "3"; }));
    pod.Control("silent on");
    EXPECT_EQ(program->AnswerBox(L"Lost connection!"),
              "Connection with Pod lost. Please check all connections and power then try again.");
    EXPECT_TRUE(program->WaitForText(PODBENCH_ID_STATUS, "Disconnected"));
    const Lines lines = CrLfLines(FileText(path));
    // Acquiring was never stopped by its button, yet the line must be in the file.
    ASSERT_EQ(lines.size(), 1u) << FileText(path);
    EXPECT_EQ(Fields(lines[0]), ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0");
    DeleteFileA(path.c_str());
}

// Saves the window's picture as a 24-bit BMP.
bool SaveWindowPicture(HWND window, const std::string& path) {
    // The picture is copied from the screen, so the window has to be in front and fully painted;
    // the pause after the redraw allows for that.
    SetForegroundWindow(window);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::this_thread::sleep_for(1s);
    RECT area;
    GetWindowRect(window, &area);
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A positive height means rows from bottom to top, the usual order in a BMP file, so the bits
    // can be written unchanged.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // The bitmap owns the memory behind bits, so it may be deleted only after the pixels are
    // written.
    HBITMAP picture = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, picture);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    SelectObject(memory, old);
    // BMP rows are padded to a multiple of 4 bytes: a width of 101 needs 303 bytes and takes (303
    // + 3) & ~3 = 304.
    const DWORD stride = static_cast<DWORD>((width * 3 + 3) & ~3);
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    // With 24 bits per pixel there is no colour table, so the pixels follow the two headers
    // directly, at 14 + 40 = 54.
    header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    header.bfSize = header.bfOffBits + size;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof(info.bmiHeader));
    out.write(static_cast<const char*>(bits), size);
    DeleteObject(picture);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return static_cast<bool>(out);
}

// Runs without the test framework and returns the exit code: 0 when saved, 2 without podsim, 3
// without a window, 4 when not connected, 5 when the save dialog fails, 6 when the picture cannot
// be written.
int Screenshot(const std::string& path) {
    TPod pod;
    if (!pod.Ready()) return 2;
    TPodBenchProgram program(ProgramPath());
    if (program.Window() == nullptr) return 3;
    program.SetText(PODBENCH_ID_PORT_EDIT, std::to_string(pod.Port()));
    program.Click(PODBENCH_ID_CONNECT);
    if (!program.WaitForText(PODBENCH_ID_STATUS, "Connected on COM" + std::to_string(pod.Port()))) {
        return 4;
    }
    // Each click is given time to show before the next. A wait that runs out is ignored, and the
    // picture is still taken.
    for (int channel : {2, 5, 6, 17}) {
        program.ClickSymbol(kSinkRow, channel);
        WaitFor([&] { return program.SymbolShown(kSinkRow, channel) == "2"; });
    }
    for (int channel : {5, 6, 17, 20}) {
        program.ClickSymbol(2, channel);
        WaitFor([&] { return program.SymbolShown(2, channel) == "8"; });
    }
    program.Click(PODBENCH_ID_HELLO);
    program.Click(PODBENCH_ID_VERSION);
    // Nothing specific is awaited after these two clicks, so a fixed pause gives them time to take
    // effect.
    std::this_thread::sleep_for(500ms);
    pod.Control("input 0F1203");
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string log = std::string(folder) + "podbench-screenshot.csv";
    program.Click(PODBENCH_ID_ACQUIRE);
    if (!program.SaveAs(log)) return 5;
    // Bit 0 is set in 0F1203, so a 4 at channel 0 shows that the new inputs have reached the
    // window.
    WaitFor([&] { return program.SymbolShown(kInputRow, 0) == "4"; });
    // Stopped, the window shows its groups again and keeps the inputs last seen.
    program.Click(PODBENCH_ID_ACQUIRE);
    program.WaitForText(PODBENCH_ID_ACQUIRE, "Begin aquiring data");
    const bool saved = SaveWindowPicture(program.Window(), path);
    DeleteFileA(log.c_str());
    return saved ? 0 : 6;
}

} // namespace

int main(int argc, char** argv) {
    // Only this exact pair of arguments selects the picture; any other command line goes to the
    // test framework.
    if (argc == 3 && std::string(argv[1]) == "--screenshot") return Screenshot(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
