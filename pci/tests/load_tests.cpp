// Loads the real library with simulated cards and unloads it while the process goes
// on, several times, and exits a child process with the library still loaded: neither
// may hang, and an unload must leave no thread of the library behind.  The library's one
// thread (the log's) starts with the application's first call.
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
#define STDCALL_ __stdcall
#else
#define CDECL_
#define STDCALL_
#endif

using HighestFn = int64_t(CDECL_*)(void);
using DeviceIdFn = uint32_t(CDECL_*)(uint64_t, uint32_t*);
using In32Fn = uint32_t(CDECL_*)(uint64_t, uint32_t);
using VbIn32Fn = uint32_t(STDCALL_*)(uint64_t, uint32_t);
using VbOut32Fn = uint32_t(STDCALL_*)(uint64_t, uint32_t, uint32_t);
using VbDeviceIdFn = uint32_t(STDCALL_*)(uint64_t, uint32_t*);
using SetRateFn = uint32_t(CDECL_*)(uint64_t, uint32_t, double);
using SetCallbackFn = uint32_t(CDECL_*)(uint64_t, uint32_t, uint32_t, void*);
using AcquireStreamFn = uint32_t(CDECL_*)(uint64_t, uint32_t);
using RawCallback = void(STDCALL_*)(uint64_t, uint32_t, uint32_t, uint32_t*);

const char* kSimulate = "0C40,C0E8,1234,zz";

using namespace norvex::test;

const std::string kLibraryFile = LibraryFile("TALMOR_LIBRARY", "talmor.dll", "libtalmor.so");
Library Load() {
    return norvex::test::Load(kLibraryFile);
}
bool StillLoaded() {
    return norvex::test::StillLoaded(kLibraryFile);
}
int RunChild(const char* filter) {
    return norvex::test::RunChild(filter, "talmor_load_tests");
}

TEST(LoadUnload, EnumeratesAtLoadAndLeavesNothingBehindAtUnload) {
    SetEnv("TALMOR_SIMULATE", kSimulate);
    const int baseline = Threads();
    for (int round = 0; round < 3; ++round) {
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(Threads(), baseline) << "no thread starts while the library loads";
        if (round == 0) {
            // Unloaded at once, before any call.
            ASSERT_TRUE(Unload(lib));
            EXPECT_FALSE(StillLoaded());
            EXPECT_EQ(Threads(), baseline);
            continue;
        }
        auto highest = Fn<HighestFn>(lib, "BRD_GetHighestBoardIndex");
        auto deviceId = Fn<DeviceIdFn>(lib, "_BRD_GetDeviceID");
        auto in32 = Fn<In32Fn>(lib, "PIO_In32");
        auto vbIn32 = Fn<VbIn32Fn>(lib, "VBPIO_In32");
        auto vbOut32 = Fn<VbOut32Fn>(lib, "VBPIO_Out32");
        auto vbDeviceId = Fn<VbDeviceIdFn>(lib, "VBBRD_GetDeviceID");
        ASSERT_TRUE(highest && deviceId && in32 && vbIn32 && vbOut32 && vbDeviceId);
        EXPECT_EQ(highest(), 1);
        EXPECT_EQ(Threads(), baseline + 1) << "the log thread, started by the first call";
        uint32_t id = 0;
        EXPECT_EQ(deviceId(1, &id), 0u);
        EXPECT_EQ(id, 0xC0E8u);
        // Many calls through each convention: a callee that cleaned the stack the wrong
        // way would leave the stack pointer drifting and the values wrong.
        for (uint32_t i = 0; i < 2000; ++i) {
            ASSERT_EQ(vbOut32(1, 0x40, i), 0u);
            ASSERT_EQ(in32(1, 0x40), i);
            ASSERT_EQ(vbIn32(1, 0x40), i);
            id = 0;
            ASSERT_EQ(vbDeviceId(0, &id), 0u);
            ASSERT_EQ(id, 0x0C40u);
        }
        ASSERT_TRUE(Unload(lib));
        EXPECT_FALSE(StillLoaded());
        EXPECT_EQ(Threads(), baseline);
    }
}

// Unloaded right after loading, or right after the first call started the log thread:
// whatever the thread was doing then, the library goes and takes its thread with it.
TEST(LoadUnload, UnloadRightAfterLoadOrFirstCallAgainAndAgain) {
    SetEnv("TALMOR_SIMULATE", kSimulate);
    const int baseline = Threads();
    for (int round = 0; round < 20; ++round) {
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        if (round % 2 == 1) {
            auto highest = Fn<HighestFn>(lib, "BRD_GetHighestBoardIndex");
            ASSERT_NE(highest, nullptr);
            EXPECT_EQ(highest(), 1);
        }
        ASSERT_TRUE(Unload(lib));
        ASSERT_FALSE(StillLoaded()) << round;
        EXPECT_EQ(Threads(), baseline) << round;
    }
}

// A stream's raw callback, counting its calls.
std::atomic<int> g_chunks{0};
void STDCALL_ CountChunk(uint64_t, uint32_t, uint32_t, uint32_t*) {
    ++g_chunks;
}

// Starts a stream on board 1 (a C0E8) delivering to CountChunk and waits for its first
// chunks; false when a step fails.
bool StartStream(Library lib) {
    auto setRate = Fn<SetRateFn>(lib, "ADC_SetRate");
    auto setCallback = Fn<SetCallbackFn>(lib, "ADC_SetCallback");
    auto acquireStream = Fn<AcquireStreamFn>(lib, "ADC_AcquireStream");
    if (!setRate || !setCallback || !acquireStream) return false;
    if (setRate(1, 0, 1e6) != 0) return false;
    if (setCallback(1, 0, 0x00776152, reinterpret_cast<void*>(&CountChunk)) != 0) return false;
    g_chunks = 0;
    if (acquireStream(1, 0) != 0) return false;
    for (int i = 0; i < 20000 && g_chunks < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_chunks >= 3;
}

// Unloading with a stream running (on Windows from the detach notification, with the
// loader lock held) ends the stream and its threads and leaves none behind.
TEST(LoadUnload, ThreadedUnloadWhileAStreamRuns) {
    SetEnv("TALMOR_SIMULATE", kSimulate);
    const int baseline = Threads();
    for (int round = 0; round < 3; ++round) {
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        ASSERT_TRUE(StartStream(lib)) << round;
        ASSERT_TRUE(Unload(lib));
        EXPECT_FALSE(StillLoaded());
        EXPECT_EQ(Threads(), baseline) << round;
        const int chunks = g_chunks;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(g_chunks.load(), chunks) << "no delivery after the unload";
    }
}

// Callbacks that end their own stream and start the next at every chunk (each start
// gives the ended stream's delivery a successor behind it), on a card (board 0, a C0E8)
// streaming 16 samples a chunk at 1 MHz.
using EndFn = uint32_t(CDECL_*)(uint64_t, uint32_t);
using Out32Fn = uint32_t(CDECL_*)(uint64_t, uint32_t, uint32_t);
std::atomic<EndFn> g_end{nullptr};
std::atomic<AcquireStreamFn> g_restart{nullptr};
std::atomic<int> g_restarts{0};
void STDCALL_ EndAndRestart(uint64_t, uint32_t, uint32_t, uint32_t*) {
    g_end.load()(0, 0);
    if (g_restart.load()(0, 0) == 0) ++g_restarts;
}
// Starts them and waits for `restarts` restarts; false when a step fails.
bool StartRestartingStreams(Library lib, int restarts) {
    auto out32 = Fn<Out32Fn>(lib, "PIO_Out32");
    auto setRate = Fn<SetRateFn>(lib, "ADC_SetRate");
    auto setCallback = Fn<SetCallbackFn>(lib, "ADC_SetCallback");
    g_end = Fn<EndFn>(lib, "ADC_AcquireEnd");
    g_restart = Fn<AcquireStreamFn>(lib, "ADC_AcquireStream");
    if (!out32 || !setRate || !setCallback || !g_end.load() || !g_restart.load()) return false;
    if (out32(0, 32, 64) != 0 || setRate(0, 0, 1e6) != 0) return false;
    if (setCallback(0, 0, 0x00776152, reinterpret_cast<void*>(&EndAndRestart)) != 0) return false;
    g_restarts = 0;
    if (g_restart.load()(0, 0) != 0) return false;
    for (int i = 0; i < 20000 && g_restarts < restarts; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_restarts >= restarts;
}

// The library unloaded while such callbacks run: the unload ends everything, whatever
// the callbacks are doing at that moment (ending a stream, starting one, delivering an
// ended stream's chunks); it neither hangs nor crashes, and leaves no thread behind.
TEST(LoadUnload, ThreadedUnloadWhileCallbacksEndAndRestartTheirStreams) {
    SetEnv("TALMOR_SIMULATE", "C0E8");
    const int baseline = Threads();
    for (int round = 0; round < 20; ++round) {
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        // More restarts in later rounds: the unload meets the callbacks at different
        // points of their work.
        ASSERT_TRUE(StartRestartingStreams(lib, 1 + round % 10)) << round;
        ASSERT_TRUE(Unload(lib)) << round;
        EXPECT_FALSE(StillLoaded()) << round;
        EXPECT_EQ(Threads(), baseline) << round;
    }
    UnsetEnv("TALMOR_SIMULATE");
}

// Nothing to simulate: on Windows the library works on the system's own cards alone
// (wine has none), elsewhere on no cards at all.
TEST(LoadUnload, WithoutSimulatedCardsOnlyTheSystemsCardsAreFound) {
    for (const char* list : {"", " ", "zz"}) {
        SetEnv("TALMOR_SIMULATE", list);
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        auto highest = Fn<HighestFn>(lib, "BRD_GetHighestBoardIndex");
        auto deviceId = Fn<DeviceIdFn>(lib, "BRD_GetDeviceID");
        ASSERT_TRUE(highest && deviceId);
        EXPECT_EQ(highest(), -1) << list;
        uint32_t id = 0;
        EXPECT_EQ(deviceId(0, &id), 1413u);
        ASSERT_TRUE(Unload(lib));
    }
    UnsetEnv("TALMOR_SIMULATE");
}

// Run only as the child of ExitWhileLoaded.
TEST(ChildProcess, ExitsWithTheLibraryLoaded) {
#ifdef _WIN32
    if (::GetEnvironmentVariableA("TALMOR_LOAD_CHILD", nullptr, 0) == 0)
#else
    if (std::getenv("TALMOR_LOAD_CHILD") == nullptr)
#endif
        GTEST_SKIP() << "runs as a child only";
    Library lib = Load();
    if (lib == nullptr) ExitProcessNow(2);
    auto highest = Fn<HighestFn>(lib, "BRD_GetHighestBoardIndex");
    const int64_t boards = HasEnv("TALMOR_LOAD_CHILD_RESTARTING") ? 1 : 2;
    if (highest == nullptr || highest() != boards - 1) ExitProcessNow(3);
    // With a stream running, or with callbacks that end and restart their streams.
    if (HasEnv("TALMOR_LOAD_CHILD_STREAM") && !StartStream(lib)) ExitProcessNow(4);
    if (HasEnv("TALMOR_LOAD_CHILD_RESTARTING") && !StartRestartingStreams(lib, 5))
        ExitProcessNow(5);
    ExitProcessNow(42);
}

TEST(LoadUnload, ProcessExitsWhileTheLibraryIsLoaded) {
    SetEnv("TALMOR_SIMULATE", kSimulate);
    SetEnv("TALMOR_LOAD_CHILD", "1");
    const int code = RunChild("ChildProcess.ExitsWithTheLibraryLoaded");
    EXPECT_EQ(code, 42);
    SetEnv("TALMOR_LOAD_CHILD_STREAM", "1");
    EXPECT_EQ(RunChild("ChildProcess.ExitsWithTheLibraryLoaded"), 42) << "with a stream running";
    UnsetEnv("TALMOR_LOAD_CHILD_STREAM");
    SetEnv("TALMOR_SIMULATE", "C0E8");
    SetEnv("TALMOR_LOAD_CHILD_RESTARTING", "1");
    for (int round = 0; round < 5; ++round)
        EXPECT_EQ(RunChild("ChildProcess.ExitsWithTheLibraryLoaded"), 42)
            << "with callbacks restarting their streams, " << round;
    UnsetEnv("TALMOR_LOAD_CHILD_RESTARTING");
    UnsetEnv("TALMOR_LOAD_CHILD");
}

} // namespace
