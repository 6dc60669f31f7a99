// The 38-byte request block the maker's kernel driver takes with every control and
// bulk I/O-control request (packed, little-endian).
#pragma once

#include <cstdint>
#include <cstring>

namespace korix {

#pragma pack(push, 1)
struct TDriverRequest {
    std::uint8_t bmRequestType;
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
    std::uint32_t Timeout;
    std::uint8_t Reserved1;
    std::uint8_t EndpointAddress;
    std::uint32_t Reserved2[4];
    std::uint32_t BufferOffset;
    std::uint32_t BufferLength;
};
#pragma pack(pop)
static_assert(sizeof(TDriverRequest) == 38, "the driver takes a 38-byte block");

inline constexpr std::uint32_t kDriverRequestSize = sizeof(TDriverRequest);
inline constexpr std::uint32_t kDriverTimeout = 42;

inline TDriverRequest LoadDriverRequest(const void* bytes) {
    TDriverRequest r;
    std::memcpy(&r, bytes, sizeof r);
    return r;
}

} // namespace korix
