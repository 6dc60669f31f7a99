// What TALMOR and the maker's PCI driver agree on: the device-interface class the driver
// publishes (one interface per card), the driver's request codes and the layouts of the
// buffers they carry.  The library and the simulated cards both build on this header; it
// includes nothing of either.
#pragma once

#include "norvex/types.h"

#include <cstddef>
#include <cstdint>

namespace talmor::wire {

// The device-interface class of the PCI driver.
inline constexpr norvex::Guid kBoardInterfaceClass{
    0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

// The driver's request codes (device type 0x80FF).  Each comment gives the function
// number, the transfer method and the right the request needs on the handle.
namespace ioctl {
inline constexpr std::uint32_t kGetDeviceId = 0x80FF6000;    // 0x800, buffered, read
inline constexpr std::uint32_t kQueryBarBase = 0x80FF6004;   // 0x801, buffered, read
inline constexpr std::uint32_t kWaitForIrq = 0x80FF6040;     // 0x810, buffered, read
inline constexpr std::uint32_t kAbortIrqWait = 0x80FF2048;   // 0x812, buffered, any
inline constexpr std::uint32_t kPollForIrq = 0x80FF6050;     // 0x814, buffered, read
inline constexpr std::uint32_t kReadPort = 0x80FF6080;       // 0x820, buffered, read
inline constexpr std::uint32_t kReadPortString = 0x80FF6084; // 0x821, buffered, read
inline constexpr std::uint32_t kWritePort = 0x80FFA088;      // 0x822, buffered, write
inline constexpr std::uint32_t kDmaControl = 0x80FFA100;     // 0x840, buffered, write
inline constexpr std::uint32_t kDmaIn = 0x80FF6102;          // 0x840, direct, read
} // namespace ioctl

// The device-ID reply: 8 bytes, the card's PCI device ID in bytes 0-3 (bytes 4-7 are the
// driver's own).
inline constexpr std::uint32_t kDeviceIdReplySize = 8;
inline constexpr std::size_t kDeviceIdAt = 0;

// The BAR base query: the BAR number (0 to kBarCount - 1) as 4 bytes in, the base as 4
// bytes back in the same buffer.
inline constexpr std::uint32_t kBarQuerySize = 4;
inline constexpr std::uint32_t kBarCount = 6;

// The DMA request's optional input: the DMA channel number, 4 bytes.
inline constexpr std::uint32_t kDmaChannelSize = 4;

// The port request block, little-endian, sent as input and, for single reads and writes,
// received back as output in the same buffer.
#pragma pack(push, 1)
struct PortRequest {
    std::uint16_t Offset;  // byte offset of the register (low 16 bits of the caller's)
    std::uint8_t Constant; // always kPortConstant
    std::uint8_t Width;    // transfer width in bytes: 1, 2 or 4
    std::uint32_t Data;    // write: the value cut to the width; read: 0, then the value
};
#pragma pack(pop)
inline constexpr std::uint32_t kPortRequestSize = 8;
inline constexpr std::uint8_t kPortConstant = 1;
inline constexpr std::size_t kPortOffsetAt = 0;
inline constexpr std::size_t kPortConstantAt = 2;
inline constexpr std::size_t kPortWidthAt = 3;
inline constexpr std::size_t kPortDataAt = 4;
static_assert(sizeof(PortRequest) == kPortRequestSize);
static_assert(offsetof(PortRequest, Offset) == kPortOffsetAt);
static_assert(offsetof(PortRequest, Constant) == kPortConstantAt);
static_assert(offsetof(PortRequest, Width) == kPortWidthAt);
static_assert(offsetof(PortRequest, Data) == kPortDataAt);

} // namespace talmor::wire
