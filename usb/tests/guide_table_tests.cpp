// The simulation guide's table of products is the capability table's: every product ID the
// library knows, what the library gives it, and what its simulated module has.  The table in
// docs/simulation.md is generated here; when it differs, the generated one is printed to be
// pasted in its place.
#include "capabilities.h"
#include "sim_usb.h"

#include "guide_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string Clock(double hz) {
    return hz >= 1e6 ? Number(hz / 1e6) + " MHz" : Number(hz / 1e3) + " kHz";
}

void Add(std::string& list, const std::string& item) {
    list += (list.empty() ? "" : ", ") + item;
}

// One product's row after its product-ID cell; empty for a product the library does not know.
std::string Row(const korix::TDeviceData& d) {
    if (!d.bGetName) return {};
    std::string ports = d.DIOBytes == 0 ? "" : std::to_string(d.DIOBytes);
    if (d.DIOBytes != 0 && d.DIOConfigBits != d.DIOBytes)
        ports += " (" + std::to_string(d.DIOConfigBits) + " direction bits)";
    std::string counters;
    if (d.Counters != 0) {
        counters = std::to_string(d.Counters) + " × 8254 at " + Clock(d.RootClock);
        if (d.bGateSelectable) counters += ", gate selectable";
    }
    std::string inputs;
    if (d.bADCBulk)
        Add(inputs, "scanning ADC, " + std::to_string(d.ADCChannels) + " channels (" +
                        std::to_string(d.ADCMUXChannels) + " with multiplexers)");
    else if (d.ADCChannels != 0)
        Add(inputs, "streaming ADC, " + std::to_string(d.ADCChannels) + " channels");
    if (d.ImmADCs != 0) Add(inputs, std::to_string(d.ImmADCs) + " immediate");
    std::string outputs = d.ImmDACs == 0 ? "" : std::to_string(d.ImmDACs) + " DAC";
    if (d.bDACBoardRange) outputs += ", board range";
    if (d.bDACChannelCal) outputs += ", per-channel calibration";
    std::string streams;
    if (d.bADCBulk) Add(streams, "ADC");
    if (d.bDIOStream) Add(streams, "digital");
    if (d.bDACStream) Add(streams, "DAC");
    if (d.bDACDIOStream) Add(streams, "DAC and digital");
    if (d.bADCDIOStream) Add(streams, "ADC and digital");
    if (d.bDACSlowWaveStream) Add(streams, "waveform");
    std::string other;
    if (d.WDGBytes != 0) Add(other, "watchdog");
    if (d.bDIODebounce) Add(other, "debounce");
    if (d.bDIOSPI) Add(other, "SPI");
    if (d.bSetCustomClocks) Add(other, "custom clocks");
    if (d.FlashSectors != 0) Add(other, "flash");
    const auto cell = [](const std::string& s) { return " " + (s.empty() ? "–" : s) + " |"; };
    return cell(ports) + cell(counters) + cell(inputs) + cell(outputs) + cell(streams) +
           cell(other);
}

std::unique_ptr<korix::TDeviceData> Filled(unsigned pid) {
    auto d = std::make_unique<korix::TDeviceData>();
    d->PID = pid;
    korix::FillCapabilities(*d);
    return d;
}

// The table: one line for each run of consecutive product IDs with the same row.
std::string GeneratedTable() {
    return norvex::test::IdRangeTable(
        "| product ID | digital ports | counters | analog inputs | analog outputs "
        "| streams | also |\n|---|---|---|---|---|---|---|\n",
        [](unsigned id) { return Row(*Filled(id)); });
}

std::string GuideTable() {
    return norvex::test::GuideSection(KORIX_SIMULATION_GUIDE,
                                      "<!-- korix products: generated, guide_table_tests.cpp -->",
                                      "<!-- end of korix products -->");
}

TEST(SimulationGuide, ProductTableIsTheCapabilityTable) {
    const std::string generated = GeneratedTable();
    EXPECT_EQ(GuideTable(), generated) << "docs/simulation.md's product table should read:\n"
                                       << generated;
}

// The simulated module of every product ID has the ports and counters the library expects
// of it, so the table describes the simulation too.
TEST(SimulationGuide, SimulatedModulesHaveTheirProductsPortsAndCounters) {
    for (unsigned pid = 0; pid <= 0xFFFF; ++pid) {
        const auto d = Filled(pid);
        const korixsim::DigitalPorts ports =
            korixsim::DigitalPortsOf(static_cast<std::uint16_t>(pid));
        const korixsim::CounterBlocks blocks =
            korixsim::CounterBlocksOf(static_cast<std::uint16_t>(pid));
        SCOPED_TRACE(norvex::test::Hex4(pid));
        EXPECT_EQ(ports.bytes, d->DIOBytes);
        if (d->DIOBytes != 0) {
            EXPECT_EQ(ports.configBits, d->DIOConfigBits);
            EXPECT_EQ(ports.tristates, d->Tristates);
        }
        EXPECT_EQ(blocks.blocks, d->Counters);
        if (d->Counters != 0) {
            EXPECT_EQ(blocks.rootClock, d->RootClock);
            EXPECT_EQ(blocks.gateSelectable, d->bGateSelectable);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

} // namespace
