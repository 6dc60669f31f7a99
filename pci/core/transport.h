// The driver transport: the one routine all driver traffic goes through, and the
// register reads and writes that the port functions and the library itself use.
#pragma once

#include "platform.h"
#include "talmor_wire.h"

#include <cstdint>

namespace talmor {

inline wire::PortRequest MakePortRequest(std::uint32_t offset, std::uint8_t width,
                                         std::uint32_t data) {
    return {static_cast<std::uint16_t>(offset & 0xFFFF), wire::kPortConstant, width, data};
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

// A single register read of `width` bytes (PIO_In8/16/32): the value, or
// TALMOR_READ_FAILED with the reason as the thread's last error (0 after a read).
std::uint32_t ReadPort(std::uint64_t iBoard, std::uint32_t offset, std::uint8_t width) noexcept;
// A single register write (PIO_Out8/16/32): the result, also left as the last error.
std::uint32_t WritePort(std::uint64_t iBoard, std::uint32_t offset, std::uint8_t width,
                        std::uint32_t value) noexcept;

} // namespace talmor
