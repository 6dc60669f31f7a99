// The driver transport: the one routine all driver traffic goes through, the driver's
// request codes and the port request block.
#pragma once

#include "driver_codes.h"
#include "platform.h"
#include "talmor.h"

#include <cstdint>

namespace talmor {

// The port request block, sent as input and, for reads, received back as output.
#pragma pack(push, 1)
struct TPortRequest {
    std::uint16_t Offset;  // low 16 bits of the caller's register offset
    std::uint8_t Constant; // always 1
    std::uint8_t Width;    // 1, 2 or 4 bytes
    std::uint32_t Data;    // the value written, or read back
};
#pragma pack(pop)
static_assert(sizeof(TPortRequest) == 8);

inline TPortRequest MakePortRequest(std::uint32_t offset, std::uint8_t width, std::uint32_t data) {
    return {static_cast<std::uint16_t>(offset & 0xFFFF), 1, width, data};
}

// The value cut to a transfer width of 1, 2 or 4 bytes.
inline std::uint32_t CutToWidth(std::uint32_t value, unsigned width) {
    return width == 4 ? value : value & ((1u << (8 * width)) - 1);
}

// Sends one driver request.  0 on success (and the last error 0); otherwise the
// system's error, or 31 when the system left none (also left as the last error).  A
// request left pending on an overlapped structure gives 997.
std::uint32_t DriverIoControl(os::Handle h, std::uint32_t code, const void* in,
                              std::uint32_t inSize, void* out, std::uint32_t outSize,
                              std::uint32_t* returned, os::Overlapped* overlapped) noexcept;

} // namespace talmor
