// TALMOR_SIMULATE and TALMOR_SIMULATE_INPUTS (sim/pci): the list of simulated cards and the
// list of their input settings, as Bus::PlugList and Bus::SetInputsList read them.  The
// same text goes to both.
#include "fuzz_check.h"
#include "norvex/text.h"
#include "sim_analog.h"
#include "sim_pci.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talmorsim::AnalogModel;
    for (const std::string& entry : norvex::SplitList(fuzz::Text(data, size))) {
        if (const auto id = talmorsim::ParseEntry(entry))
            FUZZ_EXPECT(norvex::ParseHex(norvex::Trim(entry), 4, true) == *id);
        const auto setting = talmorsim::ParseInputSetting(std::string(norvex::Trim(entry)));
        if (!setting) continue;
        FUZZ_EXPECT(setting->sequencer <= 1 && setting->channel < AnalogModel::kChannels);
        if (const double* volts = std::get_if<double>(&setting->signal))
            FUZZ_EXPECT(std::isfinite(*volts));
        else
            FUZZ_EXPECT(std::get<unsigned>(setting->signal) < AnalogModel::kDacChannels);
    }
    return 0;
}
