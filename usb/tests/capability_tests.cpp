// The capability fields a module gets from its product ID when it is opened.
#include "sim_fixture.h"

namespace korixtest {
namespace {

using korix::Device;
using korix::TDeviceData;

// One row per product: what the slot's TDeviceData must hold once GetDevices has opened a module
// with this pid. The rows of kCases are filled by position, so the order of the fields here is the
// order of the columns there; a field put in the middle shifts the values after it, and many of
// those would still compile.
struct Expected {
    std::uint16_t pid;
    std::uint32_t DIOBytes, DIOConfigBits, Tristates, Counters;
    double RootClock;
    std::uint32_t ImmDACs, ImmADCs;
    // Zero means "not compared" here, unlike the other fields, where a zero is an expected value:
    // FilledAtOpening checks DACsUsed for nonzero rows and skips it for the rest.
    std::int32_t DACsUsed;
    std::uint32_t ADCChannels, ADCMUXChannels, ConfigBytes, RangeShift;
    std::int32_t FlashSectors;
    std::uint32_t WDGBytes;
    bool bGetName, bADCBulk, bDACBoardRange, bDIOStream, bClearFIFO;
};

// pid, DIO, cfgbits, tri, ctr, clock, DACs, ADCs, DACsUsed, ADCch, MUX, cfg, shift, flash, wdg,
// name, adcbulk, dacrange, diostream, clearfifo
const Expected kCases[] = {
    {0x4001, 0, 0, 0, 0, 0, 8, 0, 5, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {0x8001, 4, 4, 1, 3, 3e6, 0, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {0x8002, 6, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {0x8004, 4, 32, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {0x8006, 3, 4, 1, 2, 1e7, 0, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {0x800D, 4, 4, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, true, true},
    {0x8013, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, false, false, false, false},
    {0x801B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, false, false, false, false},
    {0x801C, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, true, false, false, false, false},
    {0x8020, 0, 0, 0, 5, 1e7, 0, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {0x8037, 2, 2, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {0x8040, 2, 2, 1, 1, 1e7, 0, 0, 0, 16, 16, 20, 0, 0, 0, true, true, false, false, true},
    {0x8045, 2, 2, 1, 1, 1e7, 0, 0, 0, 16, 64, 21, 2, 0, 0, true, true, false, false, true},
    {0x804A, 2, 2, 1, 1, 1e7, 0, 0, 0, 16, 32, 21, 3, 0, 0, true, true, false, false, true},
    {0x8054, 2, 2, 1, 1, 1e7, 0, 0, 0, 16, 96, 21, 3, 0, 0, true, true, false, false, true},
    {0x805E, 2, 2, 1, 1, 1e7, 0, 0, 0, 16, 160, 21, 3, 0, 0, true, true, false, false, true},
    {0x805F, 2, 2, 1, 1, 1e7, 0, 0, 0, 16, 16, 20, 0, 0, 0, true, true, false, false, true},
    {0x8154, 2, 2, 1, 1, 1e7, 4, 0, 0, 16, 96, 21, 3, 0, 0, true, true, true, false, true},
    {0x8060, 2, 2, 1, 0, 0, 16, 2, 16, 0, 0, 0, 0, 32, 0, true, false, true, false, false},
    {0x8068, 2, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, true, false, false, true, true},
    {0x8074, 2, 2, 1, 0, 0, 8, 2, 8, 0, 0, 0, 0, 32, 0, true, false, true, false, false},
    {0x8075, 2, 2, 1, 0, 0, 8, 0, 8, 0, 0, 0, 0, 32, 0, true, false, true, false, false},
    {0x807F, 2, 2, 1, 0, 0, 4, 0, 4, 0, 0, 0, 0, 32, 0, true, false, true, false, false},
    {0x8180, 2, 2, 0, 0, 1e6, 0, 0, 0, 2, 2, 2, 0, 0, 0, true, false, false, true, true},
};

class Capabilities : public SimTest, public ::testing::WithParamInterface<Expected> {};

// Names each case by its product ID, so 0x800D runs as "800D". GoogleTest needs the names of one
// suite to be unique, so a pid may stand in kCases once. Four hex digits and the terminator fit
// the eight bytes.
INSTANTIATE_TEST_SUITE_P(ProductIds, Capabilities, ::testing::ValuesIn(kCases), [](const auto& p) {
    char name[8];
    std::snprintf(name, sizeof name, "%04X", p.param.pid);
    return std::string(name);
});

TEST_P(Capabilities, FilledAtOpening) {
    const Expected& e = GetParam();
    Attach(e.pid);
    // Stale state from an earlier module in the slot must not survive the fill.
    Device(0).StreamingBlockSize = 1;
    Device(0).ImmADCPostScale = 5.0;
    Device(0).USBSpeed = korix::usHigh;
    // Fatal on failure: the checks below would otherwise compare a slot that was not opened, still
    // holding the values planted above.
    ASSERT_EQ(GetDevices(), 1u);
    const TDeviceData& d = Device(0);
    EXPECT_TRUE(d.bOpen);
    EXPECT_EQ(d.PID, e.pid);
    EXPECT_EQ(d.DIOBytes, e.DIOBytes);
    EXPECT_EQ(d.DIOConfigBits, e.DIOConfigBits);
    EXPECT_EQ(d.Tristates, e.Tristates);
    EXPECT_EQ(d.Counters, e.Counters);
    EXPECT_EQ(d.RootClock, e.RootClock);
    EXPECT_EQ(d.ImmDACs, e.ImmDACs);
    EXPECT_EQ(d.ImmADCs, e.ImmADCs);
    EXPECT_EQ(d.ADCChannels, e.ADCChannels);
    EXPECT_EQ(d.ADCMUXChannels, e.ADCMUXChannels);
    EXPECT_EQ(d.ConfigBytes, e.ConfigBytes);
    EXPECT_EQ(d.RangeShift, e.RangeShift);
    EXPECT_EQ(d.FlashSectors, e.FlashSectors);
    EXPECT_EQ(d.WDGBytes, e.WDGBytes);
    EXPECT_EQ(d.bGetName, e.bGetName);
    EXPECT_EQ(d.bADCBulk, e.bADCBulk);
    EXPECT_EQ(d.bDACBoardRange, e.bDACBoardRange);
    EXPECT_EQ(d.bDIOStream, e.bDIOStream);
    EXPECT_EQ(d.bClearFIFO, e.bClearFIFO);
    if (e.DACsUsed) {
        EXPECT_EQ(d.DACsUsed, e.DACsUsed);
    }
    // The digital image is sized from the capability itself, one byte for each DIOBytes: 3 entries
    // for an 8006, none for a 4001.
    EXPECT_EQ(d.LastDIOData.size(), e.DIOBytes);
    // These last fields were set to 1, 5.0 and usHigh before the opening, so a fill that left one
    // of them alone fails here. The 8037 is the one row whose scale differs from 1.0.
    EXPECT_EQ(d.StreamingBlockSize, 31744u);
    EXPECT_EQ(d.ImmADCPostScale, e.pid == 0x8037 ? 0.8192 : 1.0);
    EXPECT_EQ(d.USBSpeed, korix::usUnknown);
}

class CapabilityRefill : public SimTest {};

// Leaves a 12-byte image full of 0x5A behind in slot 0, then lets a module with 2 digital bytes
// take the slot. The image must come out as two zeros, which shows that both its length and its
// contents were made anew.
TEST_F(CapabilityRefill, NewModuleInASlotGetsAFreshFill) {
    auto wide = Attach(0x8003);
    ASSERT_EQ(GetDevices(), 1u);
    Device(0).LastDIOData.assign(12, 0x5A);
    ASSERT_EQ(KORIX_CloseDevice(0), 0u);
    // The slot is closed before its module is pulled out, so the next GetDevices finds it free and
    // the 8030 lands in slot 0 again, where the checks look.
    Bus::Instance().Unplug(wide);
    Attach(0x8030);
    ASSERT_EQ(GetDevices(), 1u);
    EXPECT_EQ(Device(0).DIOBytes, 2u);
    EXPECT_EQ(Device(0).Tristates, 1u);
    EXPECT_EQ(Device(0).LastDIOData, (std::vector<std::uint8_t>{0, 0}))
        << "the digital image of another module is not this one's";
}

} // namespace
} // namespace korixtest
