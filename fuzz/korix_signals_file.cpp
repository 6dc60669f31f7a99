// The simulated modules' analog signal file, named by KORIX_SIMULATE_SIGNALS
// (sim/usb/analog_front_end.cpp): lines "PID/CHANNEL=WAVEFORM", cut by the shared line
// reader (common/lines.cpp) and parsed by the shared waveform parser (common/waveform.cpp).
// The text reaches the line reader in pieces of the sizes its first byte picks, as a file
// read a buffer at a time does; every line must come whole, as in one piece.  A waveform
// a line gives is converted as a simulated module converts its inputs, in every range, at
// the module times a stream reaches.
#include "analog_front_end.h"
#include "fuzz_check.h"
#include "norvex/lines.h"

#include <cmath>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    std::vector<std::string> whole, pieces;
    norvex::LineSplitter one;
    one.Feed(text, [&](std::string_view line) { whole.emplace_back(line); });
    one.Finish([&](std::string_view line) { whole.emplace_back(line); });
    const std::size_t pieceSize = size == 0 ? 1 : data[0] % 7 + 1;
    norvex::LineSplitter cut;
    for (std::size_t at = 0; at < size; at += pieceSize)
        cut.Feed(text.substr(at, pieceSize),
                 [&](std::string_view line) { pieces.emplace_back(line); });
    cut.Finish([&](std::string_view line) { pieces.emplace_back(line); });
    FUZZ_EXPECT(whole == pieces);

    unsigned sum = 0;
    for (const std::string& line : whole) {
        FUZZ_EXPECT(line.find_first_of("\r\n") == std::string::npos);
        const auto parsed = korixsim::ParseSignalsLine(line);
        if (!parsed || parsed->waveform.Counts()) continue; // counting lines carry no volts
        for (double seconds : {0.0, 1e-6, 0.37, 1e4}) {
            const double volts = parsed->waveform.At(seconds);
            FUZZ_EXPECT(!std::isnan(volts));
            for (std::uint8_t range = 0; range < 8; ++range)
                sum += korixsim::AnalogFrontEnd::RawCount(korixsim::IdealCount(volts, range));
        }
    }
    return sum == 0xFFFFFFFFu;
}
