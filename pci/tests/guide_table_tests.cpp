// The simulation guide's table of cards is the board table's: every device ID the library
// knows, what it makes of the card, and what the simulated card has.  The table in
// docs/simulation.md is generated here; when it differs, the generated one is printed to be
// pasted in its place.
#include "board_table.h"
#include "sim_analog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

std::string Hex4(unsigned id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", id);
    return text;
}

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
    std::string table = "| device ID | ADC sequencers | control registers | base clock | "
                        "register map | registers unlocked |\n|---|---|---|---|---|---|\n";
    unsigned first = 0;
    std::string current;
    for (unsigned id = 0; id <= 0x10000; ++id) {
        const std::string row = id <= 0xFFFF ? Row(id) : std::string();
        if (row == current && id <= 0xFFFF) continue;
        if (!current.empty())
            table += "| " + Hex4(first) + (id - 1 == first ? "" : "–" + Hex4(id - 1)) + " |" +
                     current + "\n";
        first = id;
        current = row;
    }
    return table;
}

std::string GuideTable() {
    std::ifstream file(TALMOR_SIMULATION_GUIDE, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const std::string begin = "<!-- talmor cards: generated, guide_table_tests.cpp -->\n";
    const std::size_t from = all.find(begin);
    const std::size_t to = all.find("<!-- end of talmor cards -->", from);
    if (from == std::string::npos || to == std::string::npos) return "(markers not found)";
    return all.substr(from + begin.size(), to - from - begin.size());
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
        SCOPED_TRACE(Hex4(id));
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
