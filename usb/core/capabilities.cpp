// The product-ID capability table.  The library does not ask a module what it can do;
// it knows it from the product ID.
#include "capabilities.h"

#include <initializer_list>
#include <utility>

namespace korix {

namespace {

enum Flag : std::uint32_t {
    fGateSelectable = 1u << 0,
    fDACBoardRange = 1u << 1,
    fDACChannelCal = 1u << 2,
    fDACStream = 1u << 3,
    fDACDIOStream = 1u << 4,
    fDACSlowWaveStream = 1u << 5,
    fADCBulk = 1u << 6,
    fADCDIOStream = 1u << 7,
    fDIOStream = 1u << 8,
    fDIODebounce = 1u << 9,
    fDIOSPI = 1u << 10,
    fSetCustomClocks = 1u << 11,
    fClearFIFO = 1u << 12,
};

enum class Family { None, AnalogInput, AnalogOutput };

// One row of the table: the fields a product sets; zero leaves the reset value.
struct Caps {
    std::uint32_t DIOBytes = 0;
    std::uint32_t DIOConfigBits = 0;
    std::uint32_t Tristates = 0;
    std::uint32_t Counters = 0;
    double RootClock = 0.0;
    std::uint32_t ImmDACs = 0;
    std::uint32_t ImmADCs = 0;
    double ImmADCPostScale = 0.0;
    std::int32_t DACsUsed = 0;
    std::uint32_t WDGBytes = 0;
    std::uint32_t ADCChannels = 0;
    std::uint32_t ADCMUXChannels = 0;
    std::uint32_t ConfigBytes = 0;
    std::uint32_t flags = 0;
    Family family = Family::None;
};

struct Row {
    std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> pids; // inclusive ranges
    Caps caps;
};

const Row kTable[] = {
    {{{0x4001, 0x4002}}, {.ImmDACs = 8, .DACsUsed = 5, .flags = fDACStream}},
    {{{0x4003, 0x4003}}, {.ImmDACs = 8}},
    {{{0x8001, 0x8001}},
     {.DIOBytes = 4,
      .Tristates = 1,
      .Counters = 3,
      .RootClock = 3'000'000,
      .flags = fDIODebounce | fSetCustomClocks}},
    {{{0x8002, 0x8002}}, {.DIOBytes = 6, .Tristates = 1}},
    {{{0x8003, 0x8003}}, {.DIOBytes = 12, .Tristates = 1}},
    {{{0x8004, 0x8004}},
     {.DIOBytes = 4, .DIOConfigBits = 32, .Tristates = 1, .flags = fSetCustomClocks}},
    {{{0x8005, 0x8005}},
     {.DIOBytes = 3, .DIOConfigBits = 4, .Tristates = 1, .flags = fDIODebounce}},
    {{{0x8006, 0x8006}},
     {.DIOBytes = 3,
      .DIOConfigBits = 4,
      .Tristates = 1,
      .Counters = 2,
      .RootClock = 10'000'000,
      .flags = fDIODebounce | fSetCustomClocks}},
    {{{0x8008, 0x800A}}, {.DIOBytes = 1, .flags = fDIOStream | fDIOSPI | fClearFIFO}},
    {{{0x800C, 0x800F}},
     {.DIOBytes = 4,
      .Tristates = 2,
      .ImmDACs = 1,
      .flags = fDIOStream | fDIOSPI | fClearFIFO | fDACDIOStream}},
    {{{0x8010, 0x8012}, {0x8014, 0x8016}, {0x8018, 0x801A}, {0x801C, 0x801F}},
     {.DIOBytes = 4, .Tristates = 1, .WDGBytes = 2}},
    {{{0x8020, 0x8020}}, {.Counters = 5, .RootClock = 10'000'000, .flags = fGateSelectable}},
    {{{0x8030, 0x8031}}, {.DIOBytes = 2, .Tristates = 1}},
    {{{0x8032, 0x8033}}, {.DIOBytes = 3, .Tristates = 1}},
    {{{0x8036, 0x8037}}, {.DIOBytes = 2, .Tristates = 1, .ImmADCs = 2, .ImmADCPostScale = 0.8192}},
    {{{0x803C, 0x803E}}, {.DIOBytes = 9, .Tristates = 1}},
    {{{0x8040, 0x805F}, {0x8140, 0x815F}},
     {.DIOBytes = 2,
      .Tristates = 1,
      .Counters = 1,
      .RootClock = 10'000'000,
      .family = Family::AnalogInput}},
    {{{0x8060, 0x8060}, {0x8070, 0x807F}},
     {.DIOBytes = 2, .Tristates = 1, .family = Family::AnalogOutput}},
    {{{0x8068, 0x8068}},
     {.DIOBytes = 2,
      .Tristates = 1,
      .ImmDACs = 1,
      .flags = fDIOStream | fClearFIFO | fDACDIOStream}},
    {{{0x8180, 0x8180}},
     {.DIOBytes = 2,
      .RootClock = 1'000'000,
      .ADCChannels = 2,
      .ADCMUXChannels = 2,
      .ConfigBytes = 2,
      .flags = fDIOStream | fADCDIOStream | fClearFIFO}},
};

const Caps* Lookup(std::uint32_t pid) {
    for (const Row& row : kTable)
        for (auto [first, last] : row.pids)
            if (pid >= first && pid <= last) return &row.caps;
    return nullptr;
}

void Reset(TDeviceData& d) {
    d.DIOBytes = d.DIOConfigBits = d.Counters = d.Tristates = d.ConfigBytes = 0;
    d.ImmDACs = d.ImmADCs = d.ADCChannels = d.ADCMUXChannels = d.WDGBytes = 0;
    d.FlashSectors = 0;
    d.StreamingBlockSizeFloor = 0;
    d.RootClock = 0.0;
    d.ImmADCPostScale = 1.0;
    d.StreamingBlockSize = 0x7C00;
    d.RangeShift = 0;
    d.bGetName = d.bGateSelectable = d.bDACBoardRange = d.bDACChannelCal = false;
    d.bDACStream = d.bDACDIOStream = d.bDACSlowWaveStream = d.bADCBulk = false;
    d.bADCDIOStream = d.bDIOStream = d.bDIODebounce = d.bDIOSPI = false;
    d.bSetCustomClocks = d.bClearFIFO = false;
    // Workers of an earlier attachment are dropped, not stopped or freed.
    d.ADCWorker = nullptr;
    d.ADCContAcqWorker = nullptr;
    d.ADCContBufWorker = nullptr;
    d.pRingAcqData = nullptr;
    d.USBSpeed = usUnknown;
}

void Apply(TDeviceData& d, const Caps& c) {
    d.bGetName = true;
    if (c.DIOBytes) d.DIOBytes = c.DIOBytes;
    if (c.DIOConfigBits) d.DIOConfigBits = c.DIOConfigBits;
    if (c.Tristates) d.Tristates = c.Tristates;
    if (c.Counters) d.Counters = c.Counters;
    if (c.RootClock != 0.0) d.RootClock = c.RootClock;
    if (c.ImmDACs) d.ImmDACs = c.ImmDACs;
    if (c.ImmADCs) d.ImmADCs = c.ImmADCs;
    if (c.ImmADCPostScale != 0.0) d.ImmADCPostScale = c.ImmADCPostScale;
    if (c.DACsUsed) d.DACsUsed = c.DACsUsed;
    if (c.WDGBytes) d.WDGBytes = c.WDGBytes;
    if (c.ADCChannels) d.ADCChannels = c.ADCChannels;
    if (c.ADCMUXChannels) d.ADCMUXChannels = c.ADCMUXChannels;
    if (c.ConfigBytes) d.ConfigBytes = c.ConfigBytes;
    d.bGateSelectable = c.flags & fGateSelectable;
    d.bDACBoardRange = c.flags & fDACBoardRange;
    d.bDACChannelCal = c.flags & fDACChannelCal;
    d.bDACStream = c.flags & fDACStream;
    d.bDACDIOStream = c.flags & fDACDIOStream;
    d.bDACSlowWaveStream = c.flags & fDACSlowWaveStream;
    d.bADCBulk = c.flags & fADCBulk;
    d.bADCDIOStream = c.flags & fADCDIOStream;
    d.bDIOStream = c.flags & fDIOStream;
    d.bDIODebounce = c.flags & fDIODebounce;
    d.bDIOSPI = c.flags & fDIOSPI;
    d.bSetCustomClocks = c.flags & fSetCustomClocks;
    d.bClearFIFO = c.flags & fClearFIFO;
}

// Scanning ADC modules: channel count, configuration length and range shift follow
// from the product ID with bit 8 (the analog-output option) cleared.
void ApplyAnalogInput(TDeviceData& d) {
    const std::uint32_t q = d.PID & ~0x100u;
    d.bADCBulk = true;
    d.bClearFIFO = true;
    d.ADCChannels = 16;
    if (q <= 0x8044 || q == 0x805F) {
        d.ADCMUXChannels = 16, d.ConfigBytes = 20, d.RangeShift = 0;
    } else if (q <= 0x8049) {
        d.ADCMUXChannels = 64, d.ConfigBytes = 21, d.RangeShift = 2;
    } else {
        d.ADCMUXChannels = 32 * ((q - 0x804A) / 5 + 1), d.ConfigBytes = 21, d.RangeShift = 3;
    }
    if (d.PID & 0x100) {
        d.bDACBoardRange = true;
        d.ImmDACs = 4;
    }
}

// Analog-output modules: bits 1 and 2 of the product ID give the output count, bit 0
// clear adds two immediate inputs.
void ApplyAnalogOutput(TDeviceData& d) {
    d.FlashSectors = 32;
    d.bDACBoardRange = d.bDACChannelCal = d.bDACSlowWaveStream = true;
    d.ImmDACs = 16 - 4 * ((d.PID >> 1) & 3);
    d.DACsUsed = static_cast<std::int32_t>(d.ImmDACs);
    if ((d.PID & 1) == 0) d.ImmADCs = 2;
}

} // namespace

void FillCapabilities(TDeviceData& d) {
    Reset(d);
    if (const Caps* c = Lookup(d.PID)) {
        Apply(d, *c);
        if (c->family == Family::AnalogInput) ApplyAnalogInput(d);
        if (c->family == Family::AnalogOutput) ApplyAnalogOutput(d);
    }
    if (d.DIOConfigBits == 0) d.DIOConfigBits = d.DIOBytes;
    d.LastDIOData.resize(d.DIOBytes, 0);
}

} // namespace korix
