// The simulated modules' digital input file, named by KORIX_SIMULATE_INPUTS
// (sim/usb/digital_ports.cpp): lines "PID=HEX", two digits a port, cut as the simulation
// cuts them (the shared line reader, common/lines.cpp).
#include "fuzz_check.h"
#include "norvex/lines.h"
#include "sim_usb.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto check = [](std::string_view line) {
        const auto parsed = korixsim::ParseInputsLine(line);
        if (!parsed) return;
        const std::size_t eq = line.find('=');
        FUZZ_EXPECT(eq != std::string_view::npos);
        const auto digits = static_cast<std::size_t>(
            std::count_if(line.begin() + static_cast<std::ptrdiff_t>(eq) + 1, line.end(),
                          [](char c) { return c != ' ' && c != '\t'; }));
        FUZZ_EXPECT(parsed->levels.size() * 2 <= digits);
    };
    norvex::LineSplitter lines;
    lines.Feed(fuzz::Text(data, size), check);
    lines.Finish(check);
    return 0;
}
