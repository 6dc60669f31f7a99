// Module storage and module-wide settings, for the other parts of the library.
#pragma once

#include <cstdint>

namespace korix {

// Reads the custom EEPROM area: start above 255 gives 25, more than 256 - start bytes 24.
// *dataSize: in, bytes wanted; out, bytes read.
std::uint32_t CustomEEPROMReadImpl(std::uint32_t deviceIndex, std::uint32_t start,
                                   std::uint32_t* dataSize, void* data);

// The tick divisor for a rate in hertz, with a 12 MHz base clock; the rate becomes the
// one achieved (87 for NaN, nothing changed).
std::uint32_t TickDivisor(double& rate, std::uint16_t& divisor);
// Sends the tick divisor to the module.
std::uint32_t SendTickDivisor(std::uint32_t slot, std::uint16_t divisor);
// Both: sets the module's tick divisor from a rate in hertz; the rate achieved is written
// back before the divisor is sent.
std::uint32_t SetTickRate(std::uint32_t slot, double& rate);

} // namespace korix
