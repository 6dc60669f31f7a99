// The digital stream of the modules that move 16-bit port words over their bulk pipes,
// clocked by the on-board programmable oscillator, for the parts of the library that
// ride on it (analog output on the modules whose outputs travel in the stream).  Each
// function takes an opened slot (ResolveAndOpen done) and checks the module's
// capability itself; results are those of the exported DIO_Stream functions.
#pragma once

#include <cstdint>

namespace korix {

// The oscillator's slowest and fastest clocks: 2078 / 2 Hz (octave 0, DAC value 0) and
// the highest frequency a request may ask for.
inline constexpr double kOscillatorFloorHz = 1039.0;
inline constexpr double kOscillatorCeilingHz = 40'000'000.0;

// The 16-bit word of the oscillator for a frequency: octave << 12 | DAC value << 2, the
// oscillator giving 2^octave x 2078 / (2 - DAC / 1024) Hz.  `hz` in: the frequency asked
// for; out: the frequency the word gives.  Exactly 0 gives the word 0 and leaves `hz`
// (the caller's stop flag says what 0 means); above 40 MHz counts as 40 MHz; anything
// below 1039 Hz (negative or not a number included) gives the word 0, reported as 1039 Hz.
// Near an octave's top the DAC value can round up to 1024: the word then carries the
// next octave with DAC value 0, which gives the very frequency reported.
std::uint16_t OscillatorClockWord(double& hz);

// Request 0xBD: the stream clocks, each word sent most significant byte first after the
// flags byte (bit 0: write clock stopped, bit 1: read clock stopped).
std::uint32_t SendStreamClocks(std::uint32_t slot, std::uint8_t flags, std::uint16_t writeWord,
                               std::uint16_t readWord);

// Opens the stream in one direction (1349 without the capability, 4 when open, or for
// reading while an analog output stream writes through it).
std::uint32_t DioStreamOpen(std::uint32_t slot, bool read);
// Closes it (2 when not open); nothing is sent.
std::uint32_t DioStreamClose(std::uint32_t slot);
// Moves `points` words between `data` and the module in transfers of at most the
// streaming block size (words), straight from or into `data`.  `moved` counts the bytes
// moved, also when a later transfer fails: up to twice 2^32 - 1, so 64 bits.
std::uint32_t DioStreamFrame(std::uint32_t slot, std::uint32_t points, void* data,
                             std::uint64_t& moved);

} // namespace korix
