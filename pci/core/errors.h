// The Windows error numbers that TALMOR's functions return.  Those a caller sees are
// the public header's own constants, so the two cannot differ; the others are used
// inside the library (or by features not yet exported).
#pragma once

#include "norvex/boundary.h"
#include "talmor.h"

#include <cstdint>

namespace talmor::rc {
inline constexpr std::uint32_t kSuccess = TALMOR_SUCCESS;
inline constexpr std::uint32_t kInvalidAccess = TALMOR_ERROR_INVALID_ACCESS;
inline constexpr std::uint32_t kInvalidData = TALMOR_ERROR_INVALID_DATA;
inline constexpr std::uint32_t kNotReady = TALMOR_ERROR_NOT_READY;
inline constexpr std::uint32_t kReadFault = TALMOR_ERROR_READ_FAULT;
inline constexpr std::uint32_t kGenFailure = TALMOR_ERROR_GEN_FAILURE;
inline constexpr std::uint32_t kNotSupported = TALMOR_ERROR_NOT_SUPPORTED;
inline constexpr std::uint32_t kBadDevType = TALMOR_ERROR_BAD_DEV_TYPE;
inline constexpr std::uint32_t kBadNetName = TALMOR_ERROR_BAD_NET_NAME;
inline constexpr std::uint32_t kInvalidParameter = TALMOR_ERROR_INVALID_PARAMETER;
inline constexpr std::uint32_t kInvalidAddress = TALMOR_ERROR_INVALID_ADDRESS;
inline constexpr std::uint32_t kNoAccess = TALMOR_ERROR_NOACCESS;
inline constexpr std::uint32_t kBadTokenType = TALMOR_ERROR_BAD_TOKEN_TYPE;
inline constexpr std::uint32_t kInternalError = TALMOR_ERROR_INTERNAL_ERROR;
inline constexpr std::uint32_t kInvalidIndex = TALMOR_ERROR_INVALID_INDEX;

inline constexpr std::uint32_t kBusy = TALMOR_ERROR_BUSY;
inline constexpr std::uint32_t kIoPending = TALMOR_ERROR_IO_PENDING;
inline constexpr std::uint32_t kHandleEof = TALMOR_ERROR_HANDLE_EOF;
inline constexpr std::uint32_t kInvalidHookFilter = TALMOR_ERROR_INVALID_HOOK_FILTER;
inline constexpr std::uint32_t kInvalidFilterProc = TALMOR_ERROR_INVALID_FILTER_PROC;
// How the driver completes an interrupt wait that the interrupt ended.
inline constexpr std::uint32_t kNoMoreFiles = 18;

// What the shared boundary turns a failure into is the library's internal error.
static_assert(norvex::kInternalError == kInternalError);
} // namespace talmor::rc
