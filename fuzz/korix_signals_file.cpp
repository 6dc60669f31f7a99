// The simulated modules' analog signal file, named by KORIX_SIMULATE_SIGNALS
// (sim/usb/analog_front_end.cpp): lines "PID/CHANNEL=VOLTS", "PID/CHANNEL=sine ..." or
// "PID/CHANNEL=counting".  A
// signal it gives is converted as a simulated module converts its inputs, in every range,
// at the module times a stream reaches.
#include "analog_front_end.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned sum = 0;
    fuzz::ForEachLine(fuzz::Text(data, size), [&](std::string_view line) {
        const auto parsed = korixsim::ParseSignalsLine(line);
        if (!parsed || parsed->counting) return; // "counting" lines carry no signal
        FUZZ_EXPECT(static_cast<bool>(parsed->signal));
        for (double seconds : {0.0, 1e-6, 0.37, 1e4}) {
            const double volts = parsed->signal(seconds);
            for (std::uint8_t range = 0; range < 8; ++range)
                sum += korixsim::AnalogFrontEnd::RawCount(korixsim::IdealCount(volts, range));
        }
    });
    return sum == 0xFFFFFFFFu;
}
