// Types both libraries hand to the system: interface-class GUIDs and system handles.
#pragma once

#include <cstdint>

namespace norvex {

// A GUID laid out as the system's GUID record.
struct Guid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

// A system handle (file handle, WinUSB interface handle), carried as an integer.
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};

} // namespace norvex
