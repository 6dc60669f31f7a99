// Range tables and the arithmetic between counts, volts and rates.
#include "analog.h"

#include "norvex/last_error.h"
#include "transport.h"

#include <cmath>

namespace talmor::analog {

namespace {

struct AdcRange {
    std::uint32_t name;
    double voltsPerCount;
};
// Indexed by code; code 6 does not exist (name 0: no name gives it).
constexpr AdcRange kAdcRanges[8] = {
    {0x3231E142, 0.00075},     {0x3530E142, 0.0003125},    {0xBD32E142, 0.00015625},
    {0xBC31E142, 0.000078125}, {0x3835E142, 0.0000390625}, {0x3331E142, 0.00001953125},
    {0, kNoValueVolts},        {0x3031E142, 0.000625},
};
constexpr std::uint32_t kMissingAdcCode = 6;

// The span is the full width of the range, so a bipolar span of 10.0 runs from -5 V to just under
// +5 V.
struct DacRange {
    std::uint32_t name;
    bool bipolar;
    double span;
};
constexpr DacRange kDacRanges[5] = {{0x35303055, false, 5.0},
                                    {0x30313055, false, 10.0},
                                    {0x3530E142, true, 10.0},
                                    {0x3031E142, true, 20.0},
                                    {0xBD32E142, true, 5.0}};

} // namespace

// The code in bits 16-18 picks the scale for the low 16 bits. For example, 0x00018000 has code 1
// and count -32768, which gives -10.24 V.
double CountsToVolts(std::uint32_t raw) {
    if (raw & kNoValueBit) return kNoValueVolts;
    const std::uint32_t code = (raw >> 16) & 7;
    if (code == kMissingAdcCode) return kNoValueVolts;
    // The cast makes the upper half of the 16-bit values negative; without it 0xFFFF would read as
    // 65535 instead of -1.
    const auto count = static_cast<std::int16_t>(raw & 0xFFFF);
    return count * kAdcRanges[code].voltsPerCount;
}

std::optional<std::uint32_t> TranslateAdcRange(std::uint32_t arg) {
    if (arg == kKeepRange) return arg;
    for (std::uint32_t code = 0; code < 8; ++code) {
        // Skipped before the comparison, since an argument of 6 would otherwise match its own
        // index and be accepted.
        if (code == kMissingAdcCode) continue;
        if (arg == code || arg == kAdcRanges[code].name) return code;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> TranslateDacRange(std::uint32_t arg) {
    if (arg == kKeepRange) return arg;
    for (std::uint32_t code = 0; code < 5; ++code)
        if (arg == code || arg == kDacRanges[code].name) return code;
    return std::nullopt;
}

unsigned SequencerCount(TRegisterMap map) {
    switch (map) {
    case rmAIO:
    case rmHMAIO:
        return 2;
    case rmADIO:
        return 1;
    default:
        return 0;
    }
}

bool Streaming(const TDeviceData& d, std::uint32_t s) {
    return d.SequencerAcq.at(s).AcquireThread != nullptr;
}

std::optional<std::int64_t> RoundHalfEven(double v, double lo, double hi) {
    // NaN compares false with both bounds below and would reach the integer cast, which is
    // undefined for it.
    if (!std::isfinite(v)) return std::nullopt;
    // Exact in binary floating point, and independent of the thread's rounding mode.
    double r = std::floor(v);
    const double rest = v - r;
    // A tie moves up only from an odd floor: 2.5 stays 2, 3.5 becomes 4, and -2.5 (floor -3)
    // becomes -2.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    if (r < lo || r > hi) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

// A 10000000 Hz clock at 3000 Hz gives 3333.33, stored as 3333, so the real rate differs slightly
// from the one asked for.
std::optional<std::uint32_t> RateDivisor(std::uint32_t baseClock, double hz) {
    // Answered before the division, which would give infinity or NaN here.
    if (hz == 0.0) return 0u;
    // A divisor of 0 would stop the clock rather than give the rate; a negative one or
    // one beyond 32 bits is no rate at all.
    const auto divisor = RoundHalfEven(baseClock / hz, 1.0, 4294967295.0);
    if (!divisor) return std::nullopt;
    return static_cast<std::uint32_t>(*divisor);
}

std::optional<std::uint16_t> DacCount(std::uint32_t rangeCode, double volts) {
    if (rangeCode >= 5) return std::nullopt;
    const DacRange& range = kDacRanges[rangeCode];
    const double offset = range.bipolar ? 32768.0 : 0.0;
    // Bipolar counts are checked as signed values and shifted afterwards. In code 2, 2.5 V gives
    // 16384 and returns 49152, while 5.0 V gives 32768, one above the limit, and is refused.
    const auto count = RoundHalfEven(volts / range.span * 65536.0, -offset, 65535.0 - offset);
    if (!count) return std::nullopt;
    return static_cast<std::uint16_t>(*count + static_cast<std::int64_t>(offset));
}

std::uint32_t Read(std::uint64_t iBoard, std::uint32_t offset, std::uint8_t width,
                   std::uint32_t* error) {
    // The error is fetched straight after the read, before another call can replace it. It is
    // stored on success too, so test it before the next Read with the same pointer.
    const std::uint32_t v = ReadPort(iBoard, offset, width);
    *error = norvex::LastError();
    return v;
}

} // namespace talmor::analog
