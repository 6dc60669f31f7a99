// Scheduled events of the simulated modules (KORIX_SIMULATE_EVENTS) through the public
// functions: what a call returns before, during and after each action, and the order in
// which timed events take effect.  Events given time 0 take effect at the next call, so the
// tests that check a call during an event do not depend on how fast the machine is.
#include "acquisition_fixture.h"

#include <cstdio>
#include <fstream>
#include <thread>

namespace korixtest {
namespace {

class SimEvents : public SimTest {
  protected:
    // Schedules events; the number scheduled, with no diagnostics expected.
    static unsigned Schedule(const std::string& list) {
        std::string diagnostics;
        const unsigned n = Bus::Instance().ScheduleEvents(list, &diagnostics);
        EXPECT_EQ(diagnostics, "");
        return n;
    }
    // Whether the module in a slot answers now: discovery runs, then the serial number is
    // read.  A module found removed is closed, as an application does, so that the slot is
    // free for its return (a removed slot stays taken until then).
    static bool Answers(std::uint32_t slot) {
        GetDevices();
        std::uint64_t serial = 0;
        const std::uint32_t r = GetDeviceSerialNumber(slot, &serial);
        if (r == 1617) KORIX_CloseDevice(slot);
        return r == 0;
    }
    // Asks until the module in a slot answers (or does not); false when the patience runs
    // out.
    static bool WaitForSlot(std::uint32_t slot, bool present) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            if (Answers(slot) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

TEST_F(SimEvents, SlotsNumberModulesAsDiscoveryDoesAndBadEventsAreDescribed) {
    // Slot 0: the driver module plugged second; slot 1: the WinUSB module plugged first.
    auto winusb = Bus::Instance().Plug(0x8001, Transport::WinUSB);
    auto driver = Bus::Instance().Plug(0x8013);
    EXPECT_EQ(GetDevices(), 3u);
    std::string diagnostics;
    EXPECT_EQ(Bus::Instance().ScheduleEvents("0=unplug:1, 0=unplug:2, 5=resume:7, 1=stall:0",
                                             &diagnostics),
              1u);
    // Entries that are no events first, then events for slots with no module.
    EXPECT_EQ(diagnostics,
              "KORIX_SIMULATE_EVENTS: ignoring \"1=stall:0\" (entry 4: expected "
              "SECONDS=ACTION:SLOT[:VALUE], one of unplug:SLOT, replug:SLOT, stall:SLOT:PIPE, "
              "fail:SLOT:COUNT, slow:SLOT:BYTES_PER_SECOND, resume:SLOT)\n"
              "KORIX_SIMULATE_EVENTS: ignoring \"0=unplug:2\" (entry 2: no simulated module in "
              "slot 2)\n"
              "KORIX_SIMULATE_EVENTS: ignoring \"5=resume:7\" (entry 3: no simulated module in "
              "slot 7)\n");
    EXPECT_FALSE(Answers(1));
    EXPECT_TRUE(Answers(0));
    EXPECT_EQ(GetDevices(), 1u);
    EXPECT_FALSE(winusb->Plugged());
    EXPECT_TRUE(driver->Plugged());
    EXPECT_EQ(Bus::Instance().PendingEvents(), 0u);
}

// An unplugged module fails every call with the removal error and leaves discovery; the
// replugged module is the same one (serial number, EEPROM) in the same slot, powered up
// afresh.  Both transports: a kernel-driver module's digital read reports the system's
// error as it is (1167), a WinUSB module's the removal (1617).
TEST_F(SimEvents, UnplugThenReplugBringsTheSameModuleBackToItsSlot) {
    struct Case {
        Transport transport;
        std::uint32_t removed;
    };
    for (const Case c : {Case{Transport::CyUSB2, 1167}, Case{Transport::WinUSB, 1617}}) {
        SCOPED_TRACE(static_cast<int>(c.transport));
        Fresh();
        Bus::Instance().Plug(0x8001);
        auto m = Bus::Instance().Plug(0x8001, c.transport);
        ASSERT_EQ(GetDevices(), 3u);
        std::uint64_t serial = 0;
        ASSERT_EQ(GetDeviceSerialNumber(1, &serial), 0u);
        std::uint8_t tag[3] = {0x42, 0x43, 0x44};
        ASSERT_EQ(CustomEEPROMWrite(1, 0, 3, tag), 0u);
        std::uint8_t out[4] = {0x12, 0x34, 0x56, 0x78};
        ASSERT_EQ(DIO_WriteAll(1, out), 0u);
        std::uint8_t in[4] = {};

        ASSERT_EQ(Schedule("0=unplug:1, 0.05=replug:1"), 2u);
        // The unplug takes effect at this call; the replug may already have too, but this
        // call's handles were the module's that left.
        EXPECT_EQ(DIO_ReadAll(1, in), c.removed);
        ASSERT_TRUE(WaitForSlot(1, true));
        EXPECT_EQ(Bus::Instance().PendingEvents(), 0u);
        EXPECT_FALSE(m->Plugged());
        std::uint64_t again = 0;
        ASSERT_EQ(GetDeviceSerialNumber(1, &again), 0u);
        EXPECT_EQ(again, serial);
        std::uint8_t read[3] = {};
        std::uint32_t size = 3;
        ASSERT_EQ(CustomEEPROMRead(1, 0, &size, read), 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(read, read + 3),
                  std::vector<std::uint8_t>(tag, tag + 3));
        // Powered up afresh: every line an input at level 1.
        ASSERT_EQ(DIO_ReadAll(1, in), 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(in, in + 4), std::vector<std::uint8_t>(4, 0xFF));
        // The other module never noticed.
        EXPECT_EQ(DIO_ReadAll(0, in), 0u);
    }
}

TEST_F(SimEvents, TimedEventsTakeEffectInTheirOrder) {
    Bus::Instance().Plug(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    ASSERT_EQ(Schedule("0.1=replug:0, 0.05=unplug:0"), 2u); // written out of order
    ASSERT_TRUE(WaitForSlot(0, false));
    ASSERT_TRUE(WaitForSlot(0, true));
    EXPECT_EQ(Bus::Instance().PendingEvents(), 0u);
}

// fail:SLOT:COUNT fails exactly the next COUNT transfers with the transfer error.
TEST_F(SimEvents, FailFailsTheNextTransfersOnly) {
    for (const Transport t : {Transport::CyUSB3, Transport::WinUSB}) {
        SCOPED_TRACE(static_cast<int>(t));
        Fresh();
        Bus::Instance().Plug(0x8001, t);
        ASSERT_EQ(GetDevices(), 1u);
        std::uint8_t in[4] = {};
        ASSERT_EQ(DIO_ReadAll(0, in), 0u);
        ASSERT_EQ(Schedule("0=fail:0:2"), 1u);
        EXPECT_EQ(DIO_ReadAll(0, in), 31u);
        EXPECT_EQ(DIO_ReadAll(0, in), 31u);
        EXPECT_EQ(DIO_ReadAll(0, in), 0u);
        EXPECT_EQ(GetDevices(), 1u);
    }
}

// A module that came up from its loader comes back in loader mode, its firmware gone: it is
// missing from the table until its firmware is loaded again, and then it is the same module.
TEST_F(SimEvents, ReplugOfAModuleLoadedFromItsLoaderNeedsItsFirmwareAgain) {
    const std::string hex =
        (std::filesystem::path(::testing::TempDir()) / "sim_events_fw.hex").string();
    std::ofstream(hex, std::ios::binary) << ":0100000055AA\n:00000001FF\n";
    const std::string list = "8001=" + hex + "\n";
    auto loader = Bus::Instance().Plug(0x0001, Transport::Loader);
    ASSERT_EQ(KORIX_UploadD15LoFirmwaresByPID(list.c_str()), 1u);
    ASSERT_EQ(KORIX_ReloadDeviceLinks(), 0u);
    const std::uint32_t slot = GetDeviceBySerialNumber(loader->SerialNumber());
    ASSERT_EQ(slot, 0u);

    ASSERT_EQ(Schedule("0=unplug:0, 0=replug:0"), 2u);
    EXPECT_FALSE(Answers(0));
    EXPECT_EQ(GetDevices(), 0u);
    EXPECT_EQ(GetDeviceBySerialNumber(loader->SerialNumber()), 0xFFFFFFFFu);
    ASSERT_EQ(KORIX_UploadD15LoFirmwaresByPID(list.c_str()), 1u);
    ASSERT_EQ(KORIX_ReloadDeviceLinks(), 0u);
    EXPECT_EQ(GetDeviceBySerialNumber(loader->SerialNumber()), 0u);
    std::remove(hex.c_str());
}

class SimEventsAcquisition : public SimEvents {
  protected:
    std::shared_ptr<Module> Open() {
        auto m = Bus::Instance().Plug(0x8040);
        EXPECT_EQ(GetDevices(), 1u);
        return m;
    }
    static std::uint32_t Start(CallRecorder& r) {
        return ADC_BulkContinuousCallbackStart(0, 512, 4, r.Context(), CallRecorder::Callback());
    }
    static std::uint32_t End() {
        std::uint32_t status = 0;
        const std::uint32_t r = ADC_BulkContinuousEnd(0, &status);
        return r != 0 ? r : status;
    }
};

// A continuous acquisition ends with the removal error at the unplug; once the module is
// back a new one starts and delivers.
TEST_F(SimEventsAcquisition, UnplugEndsAnAcquisitionAndTheReplugAllowsANewOne) {
    Open();
    CallRecorder first;
    ASSERT_EQ(Start(first), 0u);
    ASSERT_TRUE(first.WaitForBytes(1024));
    ASSERT_EQ(Schedule("0=unplug:0, 0.05=replug:0"), 2u);
    ASSERT_TRUE(first.WaitForLastCall());
    EXPECT_EQ(End(), 1617u);
    ASSERT_TRUE(WaitForSlot(0, true));
    CallRecorder second;
    ASSERT_EQ(Start(second), 0u);
    ASSERT_TRUE(second.WaitForBytes(1024));
    EXPECT_EQ(End(), 0u);
}

// A stalled pipe ends the acquisition with the stall's error, the module staying; resume
// lets a new acquisition run.
TEST_F(SimEventsAcquisition, StallEndsAnAcquisitionWithTheTransferError) {
    auto m = Open();
    CallRecorder first;
    ASSERT_EQ(Start(first), 0u);
    ASSERT_TRUE(first.WaitForBytes(1024));
    ASSERT_EQ(Schedule("0=stall:0:0x86"), 1u);
    ASSERT_TRUE(first.WaitForLastCall());
    EXPECT_EQ(End(), 31u);
    EXPECT_EQ(GetDevices(), 1u);
    ASSERT_EQ(Schedule("0=resume:0"), 1u);
    EXPECT_EQ(GetDevices(), 1u);
    EXPECT_FALSE(m->PipeStalled(0x86));
    CallRecorder second;
    ASSERT_EQ(Start(second), 0u);
    ASSERT_TRUE(second.WaitForBytes(1024));
    EXPECT_EQ(End(), 0u);
}

// A module slowed to a byte a second holds its reads back (512 bytes would take minutes);
// unplugging the module or resuming releases the read at once, and ending the acquisition
// aborts it (the end gives up waiting for the module's last bytes and reports the abort).
TEST_F(SimEventsAcquisition, SlowedReadsEndOnStopUnplugOrResume) {
    enum class Release { kEnd, kUnplug, kResume };
    for (const Release how : {Release::kEnd, Release::kUnplug, Release::kResume}) {
        SCOPED_TRACE(static_cast<int>(how));
        Fresh();
        Open();
        ASSERT_EQ(Schedule("0=slow:0:1"), 1u);
        EXPECT_EQ(GetDevices(), 1u); // the slowness takes effect
        CallRecorder r;
        ASSERT_EQ(Start(r), 0u);
        switch (how) {
        case Release::kEnd:
            EXPECT_EQ(End(), 995u);
            EXPECT_TRUE(r.WaitForLastCall());
            EXPECT_EQ(CallRecorder::DataBytes(r.Calls()), 0u);
            break;
        case Release::kUnplug:
            ASSERT_EQ(Schedule("0=unplug:0"), 1u);
            EXPECT_TRUE(r.WaitForLastCall());
            EXPECT_EQ(End(), 1617u);
            break;
        case Release::kResume:
            EXPECT_EQ(r.Count(), 0u);
            ASSERT_EQ(Schedule("0=resume:0"), 1u);
            EXPECT_TRUE(r.WaitForBytes(2048));
            EXPECT_EQ(End(), 0u);
            break;
        }
    }
}

} // namespace
} // namespace korixtest
