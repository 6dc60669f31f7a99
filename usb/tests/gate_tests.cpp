// Gate waits and the pulse-width monitor through the public functions against simulated
// modules: the requests on the wire, the refusals that send nothing, counts captured at
// gate edges, waits ended by the gates' end or by removal, the monitor's stable-count
// rule, and its end on every path (stop, removal, unload).
#include "sim_fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace korixtest {
namespace {

using Gates = SimTest;
using korix::Device;
using namespace std::chrono_literals;

// Generous: only a broken library or simulation ever waits this long.
constexpr auto kHang = 60s;

std::shared_ptr<Module> AttachOpen(std::uint16_t pid, Transport t = Transport::CyUSB3) {
    auto m = Bus::Instance().Plug(pid, t);
    m->UseSteppedCounterClock();
    GetDevices();
    m->ClearTranscript();
    return m;
}

// The bulk reads a module received, as endpoint addresses, in order.
std::vector<std::uint8_t> BulkReads(const std::shared_ptr<Module>& m) {
    std::vector<std::uint8_t> out;
    for (const Transfer& t : m->Transcript()) {
        if (t.kind == Transfer::Kind::WinUsbReadPipe)
            out.push_back(static_cast<std::uint8_t>(t.code));
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x22004B)
            out.push_back(t.block.at(13));
    }
    return out;
}

// A gate edge: low, then high.
void Pulse(const std::shared_ptr<Module>& m, unsigned block, unsigned counter) {
    m->SetCounterGate(block, counter, false);
    m->SetCounterGate(block, counter, true);
}

TEST_F(Gates, SetAndEndSendTheirRequests) {
    auto m = AttachOpen(0x8020); // 5 blocks, selectable gates
    EXPECT_EQ(CTR_SetWaitGates(0, 1, 2), 0u);
    EXPECT_EQ(m->WaitGates(), (std::array<std::uint8_t, 2>{1, 2}));
    EXPECT_EQ(CTR_SetWaitGates(0, 14, 0), 0u);
    EXPECT_EQ(CTR_EndWaitGates(0), 0u);
    EXPECT_FALSE(m->WaitGates());
    const auto sent = Controls(m);
    ASSERT_EQ(sent.size(), 3u);
    const std::uint16_t indexes[] = {0x0201, 0x000E, 0};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].setup.RequestType, 0x40);
        EXPECT_EQ(sent[i].setup.Request, i < 2 ? 0x27 : 0x29);
        EXPECT_EQ(sent[i].setup.Value, 0);
        EXPECT_EQ(sent[i].setup.Index, indexes[i]);
        EXPECT_EQ(sent[i].setup.Length, 0);
    }
}

TEST_F(Gates, RefusalsSendNothing) {
    // Slot 0: 8020 (5 blocks, 15 counters, selectable gates); 1: 8001 (counters, fixed
    // gates); 2: 8013 (no counters); 3: empty.
    auto modules = Attach(
        {{0x8020, Transport::CyUSB3}, {0x8001, Transport::CyUSB3}, {0x8013, Transport::CyUSB3}});
    GetDevices();
    for (auto& m : modules)
        m->ClearTranscript();
    std::uint16_t v = 0xBEEF;
    struct Case {
        const char* what;
        std::uint32_t result, expected;
    } cases[] = {
        {"set gate A 15", CTR_SetWaitGates(0, 15, 0), 487},
        {"set gate B 15", CTR_SetWaitGates(0, 0, 15), 487},
        {"wait gate 2", CTR_WaitForGate(0, 2, &v), 487},
        {"wait gate 255", CTR_WaitForGate(0, 255, &v), 487},
        {"collect (0, 15)", CTR_GetPulseWidthMeasurement(0, 0, 15, &v), 487},
        {"collect (1, 3)", CTR_GetPulseWidthMeasurement(0, 1, 3, &v), 487},
        {"collect (5, 0)", CTR_GetPulseWidthMeasurement(0, 5, 0, &v), 487},
        {"collect, no monitor", CTR_GetPulseWidthMeasurement(0, 4, 2, &v), 2},
        {"stop, no monitor", CTR_StopMeasuringPulseWidth(0), 2},
        {"set, fixed gates", CTR_SetWaitGates(1, 0, 1), 1349},
        {"end, fixed gates", CTR_EndWaitGates(1), 1349},
        {"wait, fixed gates", CTR_WaitForGate(1, 0, &v), 1349},
        {"set, no counters", CTR_SetWaitGates(2, 0, 0), 1349},
        {"end, no counters", CTR_EndWaitGates(2), 1349},
        {"wait, no counters", CTR_WaitForGate(2, 0, &v), 1349},
        {"start, no counters", CTR_StartMeasuringPulseWidth(2), 1349},
        {"stop, no counters", CTR_StopMeasuringPulseWidth(2), 1349},
        {"collect, no counters", CTR_GetPulseWidthMeasurement(2, 0, 0, &v), 1349},
        {"set, empty slot", CTR_SetWaitGates(3, 0, 0), 2},
        {"wait, empty slot", CTR_WaitForGate(3, 0, &v), 2},
        {"start, empty slot", CTR_StartMeasuringPulseWidth(3), 2},
        {"stop, empty slot", CTR_StopMeasuringPulseWidth(3), 2},
        {"set, bad index", CTR_SetWaitGates(32, 0, 0), 1413},
        {"end, bad index", CTR_EndWaitGates(32), 1413},
        {"wait, bad index", CTR_WaitForGate(32, 0, &v), 1413},
        {"start, bad index", CTR_StartMeasuringPulseWidth(32), 1413},
        {"stop, bad index", CTR_StopMeasuringPulseWidth(32), 1413},
        {"collect, bad index", CTR_GetPulseWidthMeasurement(32, 0, 0, &v), 1413},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(v, 0xBEEF);
    for (auto& m : modules)
        EXPECT_TRUE(m->Transcript().empty()) << m->Pid();
}

TEST_F(Gates, WaitIntoANullOrUnwritableCountSendsNothing) {
    auto m = AttachOpen(0x8020);
    ASSERT_EQ(CTR_SetWaitGates(0, 0, 1), 0u);
    m->ClearTranscript();
    GuardPage readOnly(true), none(false);
    EXPECT_EQ(CTR_WaitForGate(0, 0, nullptr), 998u);
    EXPECT_EQ(CTR_WaitForGate(0, 1, static_cast<std::uint16_t*>(readOnly.get())), 998u);
    EXPECT_EQ(CTR_WaitForGate(0, 0, static_cast<std::uint16_t*>(none.get())), 998u);
    EXPECT_TRUE(m->Transcript().empty());
}

// Both transports carry the captures: the kernel driver's bulk request and WinUSB's pipe.
class GateCaptures : public Gates, public ::testing::WithParamInterface<Transport> {};

TEST_P(GateCaptures, AnEdgeOfAWatchedGateGivesItsCountersCount) {
    auto m = AttachOpen(0x8020, GetParam());
    // Counter 4 (block 1 counter 1) counts down from 1000; counter 7 (block 2 counter 1)
    // from 500.  The clock then runs 1 period (the loads) + 100.
    ASSERT_EQ(CTR_8254ModeLoad(0, 1, 1, 2, 1000), 0u);
    ASSERT_EQ(CTR_8254ModeLoad(0, 2, 1, 2, 500), 0u);
    ASSERT_EQ(CTR_SetWaitGates(0, 4, 7), 0u);
    m->StepCounterClock(101);
    Pulse(m, 1, 2); // counter 5: not watched
    Pulse(m, 1, 1); // counter 4: gate A
    m->StepCounterClock(50);
    Pulse(m, 2, 1); // counter 7: gate B
    m->ClearTranscript();
    std::uint16_t a = 0, b = 0;
    EXPECT_EQ(CTR_WaitForGate(0, 0, &a), 0u);
    EXPECT_EQ(a, 900);
    EXPECT_EQ(CTR_WaitForGate(0, 1, &b), 0u);
    EXPECT_EQ(b, 350);
    EXPECT_EQ(BulkReads(m), (std::vector<std::uint8_t>{0x82, 0x86}));
    // The same counter watched at both gates: one edge, a capture for each.  The last
    // edge restarted counter 7: the next period reloads 500, then 9 more.
    ASSERT_EQ(CTR_SetWaitGates(0, 7, 7), 0u);
    m->StepCounterClock(10);
    Pulse(m, 2, 1);
    EXPECT_EQ(CTR_WaitForGate(0, 1, &b), 0u);
    EXPECT_EQ(CTR_WaitForGate(0, 0, &a), 0u);
    EXPECT_EQ(a, 491);
    EXPECT_EQ(b, 491);
}

// A wait blocks until a capture comes; ending the gates fails it (the module stalls the
// pipe), and the module stays in its slot.
TEST_P(GateCaptures, ThreadedEndingTheGatesEndsAWaitingRead) {
    auto m = AttachOpen(0x8020, GetParam());
    ASSERT_EQ(CTR_SetWaitGates(0, 0, 3), 0u);
    std::uint16_t count = 0xBEEF;
    std::atomic<std::uint32_t> result{~0u};
    std::thread waiter([&] { result = CTR_WaitForGate(0, 1, &count); });
    ASSERT_TRUE(m->WaitForWaitingRead(0x86, kHang));
    EXPECT_EQ(result, ~0u) << "nothing captured: the read waits";
    EXPECT_EQ(CTR_EndWaitGates(0), 0u);
    waiter.join();
    EXPECT_EQ(result, 31u);
    EXPECT_EQ(count, 0xBEEF);
    EXPECT_TRUE(Device(0).bGotHandle);
    // A capture arriving while the read waits completes it.
    ASSERT_EQ(CTR_SetWaitGates(0, 0, 3), 0u);
    std::thread second([&] { result = CTR_WaitForGate(0, 0, &count); });
    ASSERT_TRUE(m->WaitForWaitingRead(0x82, kHang));
    Pulse(m, 0, 0);
    second.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(count, 0) << "counter 0 never programmed";
}

TEST_P(GateCaptures, ThreadedUnplugEndsAWaitingReadAndRemovesTheModule) {
    auto m = AttachOpen(0x8020, GetParam());
    ASSERT_EQ(CTR_SetWaitGates(0, 2, 5), 0u);
    std::uint16_t count = 0xBEEF;
    std::atomic<std::uint32_t> result{~0u};
    std::thread waiter([&] { result = CTR_WaitForGate(0, 0, &count); });
    ASSERT_TRUE(m->WaitForWaitingRead(0x82, kHang));
    Bus::Instance().Unplug(m);
    waiter.join();
    EXPECT_EQ(result, 1617u);
    EXPECT_EQ(count, 0xBEEF);
    EXPECT_FALSE(Device(0).bGotHandle);
    EXPECT_EQ(CTR_WaitForGate(0, 0, &count), 1617u);
}

INSTANTIATE_TEST_SUITE_P(Transports, GateCaptures,
                         ::testing::Values(Transport::CyUSB3, Transport::WinUSB),
                         [](const auto& p) {
                             return p.param == Transport::WinUSB ? "WinUSB" : "Driver";
                         });

// The monitor's rounds on a module whose clock moves 7 periods before every counter read:
// a running counter never shows the same count twice in a row.
class Monitor : public Gates {
  protected:
    std::shared_ptr<Module> StartOn(std::uint16_t pid, Transport t = Transport::CyUSB3) {
        auto m = AttachOpen(pid, t);
        m->StepCounterClockOnRead(7);
        return m;
    }
    // Waits for `more` counter reads after those so far: once the monitor is in read
    // n + 2, its comparison after read n is done.
    static void Rounds(const std::shared_ptr<Module>& m, std::uint64_t more) {
        ASSERT_TRUE(m->WaitForCounterReads(m->CounterReads() + more, kHang));
    }
    void TearDown() override {
        for (std::uint32_t slot = 0; slot < 4; ++slot)
            CTR_StopMeasuringPulseWidth(slot);
        Gates::TearDown();
    }
};

TEST_F(Monitor, ThreadedOnlyCountsThatHoldStillAreMeasuredEachOnce) {
    auto m = StartOn(0x8001); // 3 blocks
    // Counter 0 runs (mode 2, 1000); counter 4 (block 1 counter 1) holds 1234 while its
    // gate is low; the others are never programmed and read 0.
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 0, 2, 1000), 0u);
    m->SetCounterGate(1, 1, false);
    ASSERT_EQ(CTR_8254ModeLoad(0, 1, 1, 0, 1234), 0u);
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    Rounds(m, 3);
    // Counter 4 runs from now on: nothing new is measured for it.
    m->SetCounterGate(1, 1, true);
    Rounds(m, 2);
    std::uint16_t v = 0xBEEF;
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 1, 1, &v), 0u);
    EXPECT_EQ(v, 1234);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 4, &v), 1104u) << "the same entry, collected";
    EXPECT_EQ(v, 0);
    v = 0xBEEF;
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 0, &v), 1104u) << "a running counter";
    EXPECT_EQ(v, 0);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 8, &v), 1104u) << "a count of 0";
    // Counter 4 held again, at whatever it reached: (0, 4) collects entry 4 alone.
    m->SetCounterGate(1, 1, false);
    std::uint16_t held = 0;
    ASSERT_EQ(CTR_8254Read(0, 1, 1, &held), 0u);
    ASSERT_NE(held, 0);
    Rounds(m, 3);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 1, &v), 1104u);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 4, &v), 0u);
    EXPECT_EQ(v, held);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 2u);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 4, &v), 2u);
}

TEST_F(Monitor, ThreadedTheMonitorReadsEveryCounterWithOneRequest) {
    auto m = StartOn(0x8006); // 2 blocks: 12 bytes
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    Rounds(m, 2);
    ASSERT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
    const auto sent = Controls(m);
    ASSERT_GE(sent.size(), 2u);
    for (const Transfer& t : sent) {
        EXPECT_EQ(t.setup.RequestType, 0xC0);
        EXPECT_EQ(t.setup.Request, 0x25);
        EXPECT_EQ(t.setup.Value, 0);
        EXPECT_EQ(t.setup.Index, 0);
        EXPECT_EQ(t.setup.Length, 12);
    }
}

TEST_F(Monitor, ThreadedACollectionIntoANullOrUnwritableResultGives998) {
    auto m = StartOn(0x8001);
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    GuardPage readOnly(true);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 0, nullptr), 998u);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 0, static_cast<std::uint16_t*>(readOnly.get())),
              998u);
}

TEST_F(Monitor, ThreadedASecondStartReplacesTheMonitor) {
    auto m = StartOn(0x8001);
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    Rounds(m, 1);
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    Rounds(m, 1);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 2u);
}

// Closing the slot, however it is closed, ends its monitor first: nothing of it is left
// registered, and it reads no more (a module without counters that takes the slot is not
// read either).
TEST_F(Monitor, ThreadedClosingTheSlotEndsItsMonitor) {
    struct Case {
        const char* what;
        std::function<void(const std::shared_ptr<Module>&)> close;
        std::uint32_t stop; // CTR_StopMeasuringPulseWidth on slot 0 afterwards
    } cases[] = {
        {"close", [](const auto&) { EXPECT_EQ(KORIX_CloseDevice(0), 0u); }, 2},
        {"reload", [](const auto&) { EXPECT_EQ(KORIX_ReloadDeviceLinks(), 0u); }, 2},
        {"siReloadOnly",
         [](const auto&) {
             std::uint16_t v = 0;
             EXPECT_EQ(CTR_GetPulseWidthMeasurement(KORIX_siReloadOnly, 0, 0, &v), 2u);
         },
         2},
        {"a module without counters in the slot",
         [](const auto& m) {
             Bus::Instance().Unplug(m);
             Bus::Instance().Plug(0x8002);
             EXPECT_EQ(KORIX_ReloadDeviceLinks(), 0u);
         },
         1349},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        auto m = StartOn(0x8001);
        ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
        Rounds(m, 2);
        c.close(m);
        EXPECT_EQ(Device(0).CtrMonitorThread, nullptr);
        const std::uint64_t reads = m->CounterReads();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(m->CounterReads(), reads);
        EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), c.stop);
        std::uint16_t v = 0xBEEF;
        EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 0, &v), c.stop);
    }
}

// Removal while the monitor runs: it ends by itself, and stopping it still works (and
// frees it) though the module has gone.
class MonitorRemoval : public Monitor, public ::testing::WithParamInterface<Transport> {};

TEST_P(MonitorRemoval, ThreadedUnplugEndsTheMonitorAndStopStillWorks) {
    auto m = StartOn(0x8001, GetParam());
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 0, 0, 4321), 0u);
    m->SetCounterGate(0, 0, false);
    ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
    Rounds(m, 3);
    Bus::Instance().Unplug(m);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
    // A write finds the module gone (the monitor's failed reads may have already).
    EXPECT_EQ(CTR_8254Mode(0, 0, 0, 0), 1617u);
    EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 1617u);
    std::uint16_t v = 0;
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(0, 0, 0, &v), 1617u);
    EXPECT_EQ(CTR_StartMeasuringPulseWidth(0), 1617u);
}

INSTANTIATE_TEST_SUITE_P(Transports, MonitorRemoval,
                         ::testing::Values(Transport::CyUSB3, Transport::WinUSB),
                         [](const auto& p) {
                             return p.param == Transport::WinUSB ? "WinUSB" : "Driver";
                         });

// Unload ends every monitor: joined normally, or (Windows, under the loader lock) once its
// round is done, where it waits for release.
TEST_F(Monitor, ThreadedUnloadEndsEveryMonitor) {
    for (norvex::JoinMode mode : {norvex::JoinMode::kNormal, norvex::JoinMode::kUnderLoaderLock}) {
        auto a = StartOn(0x8001);
        auto b = StartOn(0x8040, Transport::WinUSB);
        ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
        ASSERT_EQ(CTR_StartMeasuringPulseWidth(1), 0u);
        Rounds(a, 2);
        Rounds(b, 2);
        korix::LibraryUnload(mode);
        EXPECT_EQ(Device(0).CtrMonitorThread, nullptr);
        EXPECT_EQ(Device(1).CtrMonitorThread, nullptr);
        EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 2u);
        EXPECT_EQ(CTR_StopMeasuringPulseWidth(1), 2u);
        Fresh();
    }
}

} // namespace
} // namespace korixtest
