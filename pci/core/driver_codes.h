// The PCI driver's request codes.
#pragma once

#include <cstdint>

namespace talmor {

namespace ioctl {
// Windows control-code layout: device type in bits 31-16, access in 15-14, function in 13-2,
// method in 1-0; here 0x80FF, read, 0x800, buffered.
inline constexpr std::uint32_t kGetDeviceId = 0x80FF6000;
inline constexpr std::uint32_t kQueryBarBase = 0x80FF6004;
inline constexpr std::uint32_t kWaitForIrq = 0x80FF6040;
inline constexpr std::uint32_t kAbortIrqWait = 0x80FF2048;
inline constexpr std::uint32_t kPollForIrq = 0x80FF6050;
inline constexpr std::uint32_t kReadPort = 0x80FF6080;
inline constexpr std::uint32_t kReadPortString = 0x80FF6084;
inline constexpr std::uint32_t kWritePort = 0x80FFA088;
inline constexpr std::uint32_t kDmaControl = 0x80FFA100;
// Shares function 0x840 with kDmaControl; read access and method 2, direct output, tell them
// apart.
inline constexpr std::uint32_t kDmaIn = 0x80FF6102;
} // namespace ioctl

} // namespace talmor
