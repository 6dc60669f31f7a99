// Wire contract: the device-interface classes under which the system lists NORVEX
// modules.  A leaf header: it includes nothing of the library.
#pragma once

#include "norvex/types.h"

namespace korix {

// Modules bound to the maker's kernel driver (opened shared, driven by driver_request.h).
inline constexpr norvex::Guid kDriverInterfaceClass{
    0xD52D27E3, 0xCF76, 0x25EB, {0x72, 0xEA, 0x59, 0x6F, 0x22, 0x34, 0xC0, 0xE1}};
// Modules bound to WinUSB (opened exclusively, driven through the WinUSB calls).
inline constexpr norvex::Guid kWinUsbInterfaceClass{
    0x88D87F5A, 0xEA16, 0x93FC, {0x21, 0x65, 0x39, 0xC9, 0x1C, 0x36, 0xC9, 0x6E}};
// The CyUSB driver's generic class (modules waiting for firmware).
inline constexpr norvex::Guid kGenericDriverInterfaceClass{
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

} // namespace korix
