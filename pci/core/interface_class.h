// The device-interface class that the maker's PCI driver publishes, one interface per card.
#pragma once

#include "platform.h"

namespace talmor {

inline constexpr os::Guid kBoardInterfaceClass{
    0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

} // namespace talmor
