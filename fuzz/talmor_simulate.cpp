// TALMOR_SIMULATE and TALMOR_SIMULATE_INPUTS (sim/pci): the list of simulated cards and the
// list of their input settings, as Bus::PlugList and Bus::SetInputsList read them (the
// waveforms by the shared parser, common/waveform.cpp).  The same text goes to both.  Each
// setting goes to a card of its own, whose stream then converts it at the rate the
// input's bytes pick, sample by sample.
#include "fuzz_check.h"
#include "norvex/text.h"
#include "sim_analog.h"
#include "sim_pci.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talmorsim::AnalogModel;
    static talmorsim::Card card(0xC0E8, 0);
    AnalogModel& analog = *card.Analog();
    for (const std::string& entry : norvex::SplitList(fuzz::Text(data, size))) {
        if (const auto id = talmorsim::ParseEntry(entry))
            FUZZ_EXPECT(norvex::ParseHex(norvex::Trim(entry), 4, true) == *id);
        const auto setting = talmorsim::ParseInputSetting(std::string(norvex::Trim(entry)));
        if (!setting) continue;
        FUZZ_EXPECT(setting->sequencer <= 1 && setting->channel < AnalogModel::kChannels);
        if (const auto* waveform = std::get_if<norvex::Waveform>(&setting->signal)) {
            FUZZ_EXPECT(std::isfinite(waveform->offset) && std::isfinite(waveform->amplitude) &&
                        std::isfinite(waveform->phaseDegrees) &&
                        std::fabs(waveform->hz) <= norvex::kMaxWaveformHz);
            analog.SetInput(setting->sequencer, setting->channel, *waveform);
        } else {
            const unsigned dac = std::get<unsigned>(setting->signal);
            FUZZ_EXPECT(dac < AnalogModel::kDacChannels);
            analog.LoopToDac(setting->sequencer, setting->channel, dac);
        }
        // A stream of every channel (single-ended or in pairs), every range, a rate from the
        // entry: each sample keeps its range and never has the no-data bit.
        const std::uint32_t mix = static_cast<std::uint32_t>(entry.size()) * 2654435761u;
        card.Poke(56, 4, (mix & 1 ? 0x800u : 0u) | 0xE000u | 0x10000u);
        card.Poke(24, 4, 0x76543210u ^ (mix & 0x77777777u));
        card.Poke(16, 4, mix >> 8);
        analog.RestartStream();
        std::uint32_t samples[24];
        analog.FillStream(samples, 24);
        for (std::uint32_t sample : samples)
            FUZZ_EXPECT((sample & 0x80000000u) == 0);
    }
    return 0;
}
