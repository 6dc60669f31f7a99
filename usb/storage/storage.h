// Module storage and module-wide settings, for the other parts of the library.
#pragma once

#include <cstdint>

namespace korix {

// Reads the custom EEPROM area: start above 255 gives 25, more than 256 - start bytes 24.
// *dataSize: in, bytes wanted; out, bytes read.
std::uint32_t CustomEEPROMReadImpl(std::uint32_t deviceIndex, std::uint32_t start,
                                   std::uint32_t* dataSize, void* data);

// Sets the module's tick divisor from a rate in hertz, with a 12 MHz base clock; the
// rate achieved is written back.
std::uint32_t SetTickRate(std::uint32_t slot, double& rate);

} // namespace korix
