// The Windows serial link on a real COM port name. The test script maps the port to podsim's
// pseudo-terminal and names it in PODBENCH_TEST_COM; podsim takes control commands through the
// FIFO named in PODBENCH_TEST_CONTROL. Without them these tests are skipped.
#include "inter_com.h"
#include "pod_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace podbench {
namespace {

using Lines = std::vector<std::string>;

// Generous: 32-bit wine may run under instruction emulation.
constexpr auto kWait = std::chrono::seconds(30);

bool PumpUntil(TEventLoop& loop, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        loop.Pump(10);
    }
    return true;
}

class ComPortTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* port = std::getenv("PODBENCH_TEST_COM");
        const char* control = std::getenv("PODBENCH_TEST_CONTROL");
        if (port == nullptr || control == nullptr) GTEST_SKIP() << "no COM port mapped to podsim";
        port_ = std::atoi(port);
        control_ = control;
        link.OnReadCOM = [this](const std::string& Data) { lines.push_back(Data); };
        loop.SetErrorHandler(
            [this](const std::exception& error) { errors.push_back(error.what()); });
    }

    // Hands podsim one or more control lines.
    void Control(const std::string& commands) {
        HANDLE fifo =
            CreateFileA(control_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(fifo, INVALID_HANDLE_VALUE) << "podsim control " << control_;
        DWORD written = 0;
        WriteFile(fifo, commands.data(), static_cast<DWORD>(commands.size()), &written, nullptr);
        CloseHandle(fifo);
        EXPECT_EQ(written, commands.size());
    }

    int port_ = 0;
    std::string control_;
    TEventLoop loop;
    TInterCOM link{loop};
    Lines lines;
    Lines errors;
};

TEST_F(ComPortTest, OpensAndExchangesACommandAndItsAnswer) {
    ASSERT_TRUE(link.Open(port_, 9600)) << TInterCOM::SystemErrorText(link.LastOpenError());
    EXPECT_TRUE(link.Connected());
    EXPECT_EQ(link.WriteLine("V"), 2u);
    ASSERT_TRUE(PumpUntil(loop, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines, Lines{"VMD-24 SIM 1.0"});
    link.Close();
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(link.WriteLine("V"), 0u);
}

TEST_F(ComPortTest, TheProtocolRunsOverThePort) {
    ASSERT_TRUE(link.Open(port_, 9600));
    TPodProtocol pod(link, loop);
    Control("input 0F0001\n");
    // The pod's own time-outs hold on a real machine; under emulation a first answer may be
    // slower, so the check is on the answer, retried a few times.
    TPollResult result;
    for (int attempt = 0; attempt < 10 && result.Image != 0x0F0001u; ++attempt) {
        result = pod.PollInputs();
    }
    EXPECT_EQ(result.Image, 0x0F0001u);
}

TEST_F(ComPortTest, SplitsLinesWhateverTheReadsBring) {
    ASSERT_TRUE(link.Open(port_, 9600));
    Control("send 0F0\nsleep 300\nsend 001\\r\nsend AB\\rCD\\r\\r\n");
    ASSERT_TRUE(PumpUntil(loop, [&] { return lines.size() >= 4; }));
    EXPECT_EQ(lines, (Lines{"0F0001", "AB", "CD", ""}));
}

TEST(ComPort, OpenOfAMissingPortFailsAndLeavesTheLinkClosed) {
    TEventLoop loop;
    TInterCOM link(loop);
    EXPECT_FALSE(link.Open(250, 9600));
    EXPECT_FALSE(link.Connected());
    EXPECT_NE(link.LastOpenError(), 0u);
}

// Last: podsim ends here.
TEST_F(ComPortTest, ZHangUpEndsTheReaderWithTheReadErrorText) {
    ASSERT_TRUE(link.Open(port_, 9600));
    Control("quit\n");
    ASSERT_TRUE(PumpUntil(loop, [&] { return !errors.empty(); }));
    const std::string prefix = "Failed to read from COM" + std::to_string(port_) + ": ";
    EXPECT_EQ(errors.front().substr(0, prefix.size()), prefix) << errors.front();
    std::printf("read error under this system: %s\n", errors.front().c_str());
    EXPECT_TRUE(link.Connected());
    link.Close();
    EXPECT_FALSE(link.Connected());
}

} // namespace
} // namespace podbench
