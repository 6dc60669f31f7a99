// The simulation guide's table of cards is the board table's: every device ID the library
// knows, what it makes of the card, and what the simulated card has.  The table in
// docs/simulation.md is generated here; when it differs, the generated one is printed to be
// pasted in its place.
#include "board_table.h"
#include "sim_analog.h"

#include "guide_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// One card's row after its device-ID cell; empty for a card the library does not know.
std::string Row(unsigned id) {
    talmor::TDeviceKind kind{};
    if (!talmor::LookUpDevice(id, &kind)) return {};
    const std::optional<talmorsim::AnalogModel::Kind> sim = talmorsim::AnalogModel::KindOf(id);
    if (!sim) return " (not simulated) |";
    const char* map = kind.RegisterMap == talmor::rmAIO    ? "AIO"
                      : kind.RegisterMap == talmor::rmADIO ? "ADIO"
                                                           : "HMAIO";
    const std::string clock = kind.ReadsBaseClock
                                  ? "register 12 (40 MHz)"
                                  : std::to_string(kind.BaseClock / 1000000) + " MHz, fixed";
    return " " + std::to_string(sim->sequencers) + " × 8 channels | " +
           std::to_string(8 * sim->controlWidth) + "-bit | " + clock + " | " + map + " | " +
           (kind.UnlocksRegisters ? "yes" : "no") + " |";
}

std::string GeneratedTable() {
    return norvex::test::IdRangeTable(
        "| device ID | ADC sequencers | control registers | base clock | "
        "register map | registers unlocked |\n|---|---|---|---|---|---|\n",
        [](unsigned id) { return Row(id); });
}

std::string GuideTable() {
    return norvex::test::GuideSection(TALMOR_SIMULATION_GUIDE,
                                      "<!-- talmor cards: generated, guide_table_tests.cpp -->",
                                      "<!-- end of talmor cards -->");
}

TEST(SimulationGuide, CardTableIsTheBoardTable) {
    const std::string generated = GeneratedTable();
    EXPECT_EQ(GuideTable(), generated) << "docs/simulation.md's card table should read:\n"
                                       << generated;
}

// The simulation knows the cards the library knows, with one sequencer on the ADIO cards and
// 16-bit control registers where the library sends 16-bit immediate commands.
TEST(SimulationGuide, SimulatedCardsMatchTheBoardTable) {
    for (unsigned id = 0; id <= 0xFFFF; ++id) {
        SCOPED_TRACE(norvex::test::Hex4(id));
        talmor::TDeviceKind kind{};
        const bool known = talmor::LookUpDevice(id, &kind);
        const auto sim = talmorsim::AnalogModel::KindOf(id);
        ASSERT_EQ(sim.has_value(), known);
        if (!known) continue;
        EXPECT_EQ(sim->sequencers, kind.RegisterMap == talmor::rmADIO ? 1u : 2u);
        EXPECT_EQ(sim->controlWidth, kind.ImmediateMode == talmor::imNative16 ? 2u : 4u);
        if (::testing::Test::HasFailure()) return;
    }
}

} // namespace
