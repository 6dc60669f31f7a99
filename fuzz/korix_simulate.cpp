// KORIX_SIMULATE (sim/usb/bus.cpp): the list of simulated modules as Bus::PlugList
// reads it, each entry a product ID in hexadecimal with an optional transport.
#include "fuzz_check.h"
#include "norvex/text.h"
#include "sim_usb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const std::string& entry : norvex::SplitList(fuzz::Text(data, size))) {
        const auto parsed = korixsim::ParseEntry(entry);
        if (!parsed) continue;
        const std::string id = entry.substr(0, entry.find('/'));
        FUZZ_EXPECT(norvex::ParseHex(norvex::Trim(id), 4, true) == parsed->first);
    }
    return 0;
}
