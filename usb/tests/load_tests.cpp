// Loads the real library with simulated modules and unloads it while pulse-width monitors,
// a continuous acquisition and an analog output stream's worker run (on Windows from the
// detach notification, with the loader lock held), and exits a child process with them
// running: neither may hang, and an unload must leave no thread of the library behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "loaded_library.h"

namespace {

#if defined(_WIN32) && !defined(_WIN64)
#define CDECL_ __cdecl
#else
#define CDECL_
#endif

using DeviceFn = uint32_t(CDECL_*)(uint32_t);
using CollectFn = uint32_t(CDECL_*)(uint32_t, uint32_t, uint32_t, uint16_t*);
using ClockFn = uint32_t(CDECL_*)(uint32_t, double*);
using FrameFn = uint32_t(CDECL_*)(uint32_t, uint32_t, uint16_t*);
#if defined(_WIN32) && !defined(_WIN64)
using Callback = void(__stdcall*)(uint8_t*, uint32_t, uint32_t, uint32_t);
#define CALLBACK_ __stdcall
#else
using Callback = void (*)(uint8_t*, uint32_t, uint32_t, uint32_t);
#define CALLBACK_
#endif
using ContinuousStartFn = uint32_t(CDECL_*)(uint32_t, uint32_t, uint32_t, uint32_t, Callback);

// Slot 0: 8001 (3 blocks), slot 1: 8040 on WinUSB (1 block), slot 2: 4001 on WinUSB (an
// analog output stream module; the kernel driver's modules are found first).
const char* kSimulate = "8001,8040/winusb,4001/winusb";

using namespace norvex::test;

const std::string kLibraryFile = LibraryFile("KORIX_LIBRARY", "korix.dll", "libkorix.so");
Library Load() {
    return norvex::test::Load(kLibraryFile);
}
bool StillLoaded() {
    return norvex::test::StillLoaded(kLibraryFile);
}
int RunChild(const char* filter) {
    return norvex::test::RunChild(filter, "korix_load_tests");
}

// Starts a monitor on slots 0 and 1; false when a step fails.
bool StartMonitors(Library lib) {
    auto start = Fn<DeviceFn>(lib, "CTR_StartMeasuringPulseWidth");
    auto collect = Fn<CollectFn>(lib, "CTR_GetPulseWidthMeasurement");
    if (!start || !collect) return false;
    uint16_t v = 0;
    // Until a monitor runs there is nothing to collect from (2); then counts, or 1104.
    return collect(0, 0, 0, &v) == 2 && start(0) == 0 && start(1) == 0 && collect(1, 0, 2, &v) != 2;
}

// Opens an output stream on slot 2 at 1000 Hz and queues more than the module's buffer
// holds (five frames of 64000 bytes), so that its worker waits in a write the module holds
// back; false when a step fails.
bool StartOutputStream(Library lib) {
    auto open = Fn<ClockFn>(lib, "DACOutputOpen");
    auto frame = Fn<FrameFn>(lib, "DACOutputFrame");
    if (!open || !frame) return false;
    double hz = 1000;
    if (open(2, &hz) != 0) return false;
    static uint16_t codes[5 * 6400] = {};
    for (int k = 0; k < 5; ++k) {
        const uint32_t r = frame(2, 6400, codes);
        if (r != 0 && r != 21) return false; // 21: the host queue is full for now
    }
    return true;
}

TEST(LoadUnload, ThreadedUnloadEndsTheRunningMonitors) {
    SetEnv("KORIX_SIMULATE", kSimulate);
    // A thread sanitizer starts a thread of its own with the first thread a program
    // starts: let that happen before counting.
    std::thread([] {}).join();
    const int baseline = Threads();
    for (int round = 0; round < 3; ++round) {
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(Threads(), baseline) << "no thread starts while the library loads";
        ASSERT_TRUE(StartMonitors(lib)) << round;
        EXPECT_EQ(Threads(), baseline + 2);
        ASSERT_TRUE(StartOutputStream(lib)) << round;
        EXPECT_EQ(Threads(), baseline + 3);
        if (round == 2) {
            // A monitor stopped by the application is gone before the unload.
            auto stop = Fn<DeviceFn>(lib, "VBCTR_StopMeasuringPulseWidth");
            ASSERT_NE(stop, nullptr);
            EXPECT_EQ(stop(1), 0u);
            EXPECT_EQ(Threads(), baseline + 2);
        }
        ASSERT_TRUE(Unload(lib));
        EXPECT_FALSE(StillLoaded());
        EXPECT_EQ(Threads(), baseline) << round;
    }
}

// Buffers the continuous acquisition's callback has had; each call takes 5 ms, as an
// application's work on a buffer would.
std::atomic<int> g_buffers{0};
void CALLBACK_ SlowCallback(uint8_t*, uint32_t, uint32_t flags, uint32_t) {
    if (flags & 2u) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++g_buffers;
}

// An application's round: a continuous acquisition on the 8040 (slot 0) delivering to a
// slow callback and an output stream on the 4001 (slot 1) at 10 kHz with forty frames of
// 6400 points queued (a frame the full host queue refuses is skipped), then the unload once
// the callback has had three buffers; five rounds in one process.  The unload meets the
// output worker at any point of its writes, often before its first wait for the module.
TEST(LoadUnload, ThreadedUnloadWithAnAcquisitionAndAnOutputStream) {
    SetEnv("KORIX_SIMULATE", "8040,4001");
    std::thread([] {}).join();
    const int baseline = Threads();
    static uint16_t codes[5 * 6400] = {};
    for (int round = 0; round < 5; ++round) {
        // (No SCOPED_TRACE: on Windows its first use starts a thread of the test's own.)
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        auto start = Fn<ContinuousStartFn>(lib, "ADC_BulkContinuousCallbackStart");
        auto open = Fn<ClockFn>(lib, "DACOutputOpen");
        auto frame = Fn<FrameFn>(lib, "DACOutputFrame");
        ASSERT_TRUE(start && open && frame);
        g_buffers = 0;
        ASSERT_EQ(start(0, 65536, 4, 0, &SlowCallback), 0u) << round;
        double hz = 10000;
        ASSERT_EQ(open(1, &hz), 0u) << round;
        EXPECT_EQ(Threads(), baseline + 3) << round; // reader, delivery, output worker
        for (int k = 0; k < 40; ++k) {
            const uint32_t r = frame(1, 6400, codes);
            ASSERT_TRUE(r == 0 || r == 21) << round << ": " << r;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_buffers < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(g_buffers.load(), 3) << round;
        ASSERT_TRUE(Unload(lib)) << round;
        EXPECT_FALSE(StillLoaded()) << round;
        EXPECT_EQ(Threads(), baseline) << round;
    }
}

// A callback that ends its own acquisition and starts it again at every buffer, as an
// application that restarts on each block does; the unload comes while it keeps doing so.
using EndFn = uint32_t(CDECL_*)(uint32_t, uint32_t*);
std::atomic<EndFn> g_end{nullptr};
std::atomic<ContinuousStartFn> g_start{nullptr};
std::atomic<int> g_restarts{0};
std::atomic<int> g_refused{0};
void CALLBACK_ RestartingCallback(uint8_t*, uint32_t, uint32_t flags, uint32_t) {
    if (flags & 2u) return;
    EndFn end = g_end.load();
    ContinuousStartFn start = g_start.load();
    if (end == nullptr || start == nullptr || end(0, nullptr) != 0) return;
    const uint32_t r = start(0, 512, 2, 0, &RestartingCallback);
    if (r == 0)
        ++g_restarts;
    else
        ++g_refused; // 21 once the library unloads
}

// The unload neither hangs nor crashes, and leaves no acquisition behind, while a callback
// restarts its acquisition: a start the callback makes once the unload has begun is
// refused, and one already under way is ended with the others.
TEST(LoadUnload, ThreadedUnloadWhileACallbackRestartsItsAcquisition) {
    SetEnv("KORIX_SIMULATE", "8040");
    std::thread([] {}).join();
    const int baseline = Threads();
    for (int round = 0; round < 5; ++round) {
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        g_end = Fn<EndFn>(lib, "ADC_BulkContinuousEnd");
        g_start = Fn<ContinuousStartFn>(lib, "ADC_BulkContinuousCallbackStart");
        ASSERT_TRUE(g_end.load() && g_start.load());
        g_restarts = 0;
        ASSERT_EQ(g_start.load()(0, 512, 2, 0, &RestartingCallback), 0u) << round;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_restarts < 5 + 3 * round && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_GE(g_restarts.load(), 5 + 3 * round) << round;
        ASSERT_TRUE(Unload(lib)) << round;
        EXPECT_FALSE(StillLoaded()) << round;
        // A thread given up by the unload exits a moment after it.
        for (int i = 0; i < 100 && Threads() != baseline; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Threads(), baseline) << round;
        g_end = nullptr;
        g_start = nullptr;
    }
}

// Run only as the child of ProcessExitsWithAMonitorRunning.
TEST(ChildProcess, ThreadedExitsWithAMonitorRunning) {
    if (!HasEnv("KORIX_LOAD_CHILD")) GTEST_SKIP() << "runs as a child only";
    Library lib = Load();
    if (lib == nullptr) ExitProcessNow(2);
    if (!StartMonitors(lib)) ExitProcessNow(3);
    if (!StartOutputStream(lib)) ExitProcessNow(4);
    ExitProcessNow(42);
}

TEST(LoadUnload, ThreadedProcessExitsWithAMonitorRunning) {
    SetEnv("KORIX_SIMULATE", kSimulate);
    SetEnv("KORIX_LOAD_CHILD", "1");
    EXPECT_EQ(RunChild("ChildProcess.ThreadedExitsWithAMonitorRunning"), 42);
    UnsetEnv("KORIX_LOAD_CHILD");
}

} // namespace
