// Counts to volts.  Every range is a straight line over the 16-bit count: volts =
// count x scale + offset, with scale a small multiple of a power of two and offset 0 or
// minus the span's half, so the line gives exactly what the stepwise rule (divide by
// 65536, map to -1 .. 1 when bipolar, double, multiply by five) gives.
#include "adc.h"

#include <array>

namespace korix {

namespace {

struct Line {
    double scale;
    double offset;
};

constexpr Line LineOf(std::uint8_t code) {
    const double span = ((code & 2) ? 1.0 : 2.0) * ((code & 4) ? 1.0 : 5.0);
    return (code & 1) ? Line{2 * span / 65536, -span} : Line{span / 65536, 0.0};
}

constexpr std::array<Line, 8> kLines = {LineOf(0), LineOf(1), LineOf(2), LineOf(3),
                                        LineOf(4), LineOf(5), LineOf(6), LineOf(7)};

// The longest run of channels converted with per-channel lines on the stack.
constexpr std::size_t kMaxChannelLines = 256;

} // namespace

double CountToVolts(double count, std::uint8_t rangeCode) {
    const Line& l = kLines[rangeCode & 7];
    return count * l.scale + l.offset;
}

void CountsToVolts(const std::uint16_t* counts, std::size_t n, const std::uint8_t* codes,
                   std::size_t codeCount, double* volts) {
    if (n == 0 || codeCount == 0) return;
    if (codeCount == 1) {
        const Line l = kLines[codes[0] & 7];
        for (std::size_t i = 0; i < n; ++i)
            volts[i] = counts[i] * l.scale + l.offset;
        return;
    }
    if (codeCount > kMaxChannelLines) {
        for (std::size_t i = 0; i < n; ++i)
            volts[i] = CountToVolts(counts[i], codes[i % codeCount]);
        return;
    }
    // One pass per scan of the channels, each with its own line.
    double scale[kMaxChannelLines];
    double offset[kMaxChannelLines];
    for (std::size_t c = 0; c < codeCount; ++c) {
        scale[c] = kLines[codes[c] & 7].scale;
        offset[c] = kLines[codes[c] & 7].offset;
    }
    std::size_t i = 0;
    for (; i + codeCount <= n; i += codeCount)
        for (std::size_t c = 0; c < codeCount; ++c)
            volts[i + c] = counts[i + c] * scale[c] + offset[c];
    for (std::size_t c = 0; i < n; ++i, ++c)
        volts[i] = counts[i] * scale[c] + offset[c];
}

} // namespace korix
