// What the analog functions share: the ADC sequencer registers, the raw sample format,
// the input and output range tables and the arithmetic between counts, volts and rates.
#pragma once

#include "board_table.h"

#include <bit>
#include <cstdint>
#include <optional>

namespace talmor::analog {

// ADC registers (byte offsets; s is the sequencer, 0 or 1).
inline constexpr std::uint32_t RateDivisorRegister(std::uint32_t s) {
    return 16 + 4 * s;
}
inline constexpr std::uint32_t RangeRegister(std::uint32_t s) {
    return 24 + 4 * s;
}
inline constexpr std::uint32_t kFifoCountRegister = 40;
inline constexpr std::uint32_t FifoDataRegister(std::uint32_t s) {
    return 48 + 4 * s;
}
inline constexpr std::uint32_t ControlRegister(std::uint32_t s) {
    return 56 + 4 * s;
}

// Sequencer control register bits.
inline constexpr std::uint32_t kChannelShift = 12;       // bits 12-14: channel / highest
inline constexpr std::uint32_t kChannelMask = 0x7000;    //
inline constexpr std::uint32_t kSingleEnded = 0x0800;    // bit 11: 1 single-ended
inline constexpr std::uint32_t kRangeShift = 7;          // bits 7-9: range of a command
inline constexpr std::uint32_t kRangeMask = 0x0380;      //
inline constexpr std::uint32_t kStreamBit = 0x0020;      // bit 5: set by a stream start
inline constexpr std::uint32_t kConvertBit = 0x10000;    // bit 16: 32-bit immediate command
inline constexpr std::uint32_t kWide = 0x20000;          // bit 17: every 32-bit write
inline constexpr std::uint32_t kHighChannelBit = 0x8000; // bit 15: a channel field of 8+

inline constexpr unsigned kChannels = 8;
inline constexpr unsigned kScanSlots = 16;

// Raw samples.
inline constexpr std::uint32_t kNoData = 0x80000000;
inline constexpr std::uint32_t kNoValueBit = 0x80000000;
// The volts of a sample without a value: the quiet NaN with every bit of the sign,
// exponent and quiet bit set.
inline constexpr double kNoValueVolts = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
double CountsToVolts(std::uint32_t raw);

// Range arguments: a code, a four-byte range name, or -1 (keep the current range).
inline constexpr std::uint32_t kKeepRange = 0xFFFFFFFF;
// The ADC range code of an argument; nullopt when it is neither a code nor a name (87).
// kKeepRange comes back unchanged.
std::optional<std::uint32_t> TranslateAdcRange(std::uint32_t arg);
std::optional<std::uint32_t> TranslateDacRange(std::uint32_t arg);

// The number of ADC sequencers of a register map (0 for one it does not know).
unsigned SequencerCount(TRegisterMap map);

// Whether a stream holds the sequencer (its operations refuse with 170 then).
bool Streaming(const TDeviceData& d, std::uint32_t s);

// Nearest integer, halves to even; nullopt for a value that is not a number or lies
// outside [lo, hi] after rounding.
std::optional<std::int64_t> RoundHalfEven(double v, double lo, double hi);

// The rate divisor register value for a rate: 0 for 0.0 Hz, else BaseClock / Hz rounded;
// nullopt when that is no divisor the register can hold (1 to 2^32-1).
std::optional<std::uint32_t> RateDivisor(std::uint32_t baseClock, double hz);

// The DAC count for a voltage in a DAC range; nullopt when the range cannot give it.
std::optional<std::uint16_t> DacCount(std::uint32_t rangeCode, double volts);

// Register access for the analog code: reads leave the failure in *error.
std::uint32_t Read(std::uint64_t iBoard, std::uint32_t offset, std::uint8_t width,
                   std::uint32_t* error);

} // namespace talmor::analog
