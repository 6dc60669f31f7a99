// The Windows error numbers that TALMOR's functions return.
#pragma once

#include <cstdint>

namespace talmor::rc {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidAccess = 12;
inline constexpr std::uint32_t kReadFault = 30;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kBadNetName = 67;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kInvalidAddress = 487;
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kNoAccess = 998;
inline constexpr std::uint32_t kBadTokenType = 1349;
inline constexpr std::uint32_t kInternalError = 1359;
inline constexpr std::uint32_t kInvalidIndex = 1413;
} // namespace talmor::rc
