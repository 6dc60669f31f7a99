// The product-ID capability table.  The library does not ask a module what it can do;
// it knows it from the product ID.
#include "capabilities.h"

#include <initializer_list>
#include <utility>

namespace korix {

namespace {

enum class Family { None, AnalogInput, AnalogOutput };

// One row of the table: the products it covers and the record they open with (fields it
// does not name keep their reset values).
struct Row {
    std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> pids; // inclusive ranges
    TCapabilities caps;
    std::int32_t DACsUsed = 0; // 0: not set by this row
    Family family = Family::None;
};

const Row kTable[] = {
    {{{0x4001, 0x4002}}, {.ImmDACs = 8, .bDACStream = true}, 5},
    {{{0x4003, 0x4003}}, {.ImmDACs = 8}},
    {{{0x8001, 0x8001}},
     {.DIOBytes = 4,
      .Tristates = 1,
      .Counters = 3,
      .RootClock = 3'000'000,
      .bDIODebounce = true,
      .bSetCustomClocks = true}},
    {{{0x8002, 0x8002}}, {.DIOBytes = 6, .Tristates = 1}},
    {{{0x8003, 0x8003}}, {.DIOBytes = 12, .Tristates = 1}},
    {{{0x8004, 0x8004}},
     {.DIOBytes = 4, .DIOConfigBits = 32, .Tristates = 1, .bSetCustomClocks = true}},
    {{{0x8005, 0x8005}}, {.DIOBytes = 3, .DIOConfigBits = 4, .Tristates = 1, .bDIODebounce = true}},
    {{{0x8006, 0x8006}},
     {.DIOBytes = 3,
      .DIOConfigBits = 4,
      .Tristates = 1,
      .Counters = 2,
      .RootClock = 10'000'000,
      .bDIODebounce = true,
      .bSetCustomClocks = true}},
    {{{0x8008, 0x800A}}, {.DIOBytes = 1, .bDIOStream = true, .bDIOSPI = true, .bClearFIFO = true}},
    {{{0x800C, 0x800F}},
     {.DIOBytes = 4,
      .Tristates = 2,
      .ImmDACs = 1,
      .bDACDIOStream = true,
      .bDIOStream = true,
      .bDIOSPI = true,
      .bClearFIFO = true}},
    {{{0x8010, 0x8012}, {0x8014, 0x8016}, {0x8018, 0x801A}, {0x801C, 0x801F}},
     {.DIOBytes = 4, .Tristates = 1, .WDGBytes = 2}},
    {{{0x8020, 0x8020}}, {.Counters = 5, .RootClock = 10'000'000, .bGateSelectable = true}},
    {{{0x8030, 0x8031}}, {.DIOBytes = 2, .Tristates = 1}},
    {{{0x8032, 0x8033}}, {.DIOBytes = 3, .Tristates = 1}},
    {{{0x8036, 0x8037}}, {.DIOBytes = 2, .Tristates = 1, .ImmADCs = 2, .ImmADCPostScale = 0.8192}},
    {{{0x803C, 0x803E}}, {.DIOBytes = 9, .Tristates = 1}},
    {{{0x8040, 0x805F}, {0x8140, 0x815F}},
     {.DIOBytes = 2, .Tristates = 1, .Counters = 1, .RootClock = 10'000'000},
     0,
     Family::AnalogInput},
    {{{0x8060, 0x8060}, {0x8070, 0x807F}},
     {.DIOBytes = 2, .Tristates = 1},
     0,
     Family::AnalogOutput},
    {{{0x8068, 0x8068}},
     {.DIOBytes = 2,
      .Tristates = 1,
      .ImmDACs = 1,
      .bDACDIOStream = true,
      .bDIOStream = true,
      .bClearFIFO = true}},
    {{{0x8180, 0x8180}},
     {.DIOBytes = 2,
      .RootClock = 1'000'000,
      .ADCChannels = 2,
      .ADCMUXChannels = 2,
      .ConfigBytes = 2,
      .bADCDIOStream = true,
      .bDIOStream = true,
      .bClearFIFO = true}},
};

const Row* Lookup(std::uint32_t pid) {
    for (const Row& row : kTable)
        for (auto [first, last] : row.pids)
            if (pid >= first && pid <= last) return &row;
    return nullptr;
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
    const Row* row = Lookup(d.PID);
    // The one place the capability fields are reset: the row's record, or a fresh one.
    d.Capabilities() = row ? row->caps : TCapabilities{};
    if (row) {
        d.bGetName = true;
        if (row->DACsUsed != 0) d.DACsUsed = row->DACsUsed;
        if (row->family == Family::AnalogInput) ApplyAnalogInput(d);
        if (row->family == Family::AnalogOutput) ApplyAnalogOutput(d);
    }
    if (d.DIOConfigBits == 0) d.DIOConfigBits = d.DIOBytes;
    d.LastDIOData.resize(d.DIOBytes, 0);
}

} // namespace korix
