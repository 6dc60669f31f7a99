// The library's result codes under internal names.  They are the public header's
// constants, not copies of them, so the two cannot drift apart: a code the library returns
// is named here, and so listed (with when it is given) in the header.
#pragma once

#include "korix.h"

#include <cstdint>

namespace korix::rc {

// Must stay zero: callers test a result by truth, as in "if (r = ResolveAndOpen(...)) return r",
// and go on only when it is 0.
inline constexpr std::uint32_t kSuccess = KORIX_SUCCESS;
inline constexpr std::uint32_t kFileNotFound = KORIX_ERROR_FILE_NOT_FOUND;
inline constexpr std::uint32_t kBusy = KORIX_ERROR_BUSY;
// A result code, not to be confused with os::kInvalidHandle, the all-ones handle value.
inline constexpr std::uint32_t kInvalidHandle = KORIX_ERROR_INVALID_HANDLE;
inline constexpr std::uint32_t kNotEnoughMemory = KORIX_ERROR_NOT_ENOUGH_MEMORY;
inline constexpr std::uint32_t kInvalidData = KORIX_ERROR_INVALID_DATA;
inline constexpr std::uint32_t kOutOfMemory = KORIX_ERROR_OUTOFMEMORY;
inline constexpr std::uint32_t kNotReady = KORIX_ERROR_NOT_READY;
// Given when a data stage cannot fit behind the 38-byte request block in a 32-bit size: 4294967257
// bytes still pass, 4294967258 do not.
inline constexpr std::uint32_t kBadLength = KORIX_ERROR_BAD_LENGTH;
inline constexpr std::uint32_t kSeek = KORIX_ERROR_SEEK;
inline constexpr std::uint32_t kWriteFault = KORIX_ERROR_WRITE_FAULT;
inline constexpr std::uint32_t kReadFault = KORIX_ERROR_READ_FAULT;
// Stands in when a request failed but the last error reads 0; BulkTransfer also presets it before
// a WinUSB transfer.
inline constexpr std::uint32_t kGenFailure = KORIX_ERROR_GEN_FAILURE;
inline constexpr std::uint32_t kHandleEOF = KORIX_ERROR_HANDLE_EOF;
// In ControlIn and ControlOut an unusable caller buffer is reported first, as kNoAccess, even when
// the slot's driver type is unsupported.
inline constexpr std::uint32_t kNotSupported = KORIX_ERROR_NOT_SUPPORTED;
inline constexpr std::uint32_t kDupName = KORIX_ERROR_DUP_NAME;
inline constexpr std::uint32_t kInvalidParameter = KORIX_ERROR_INVALID_PARAMETER;
inline constexpr std::uint32_t kInsufficientBuffer = KORIX_ERROR_INSUFFICIENT_BUFFER;
inline constexpr std::uint32_t kModNotFound = KORIX_ERROR_MOD_NOT_FOUND;
inline constexpr std::uint32_t kAlreadyExists = KORIX_ERROR_ALREADY_EXISTS;
inline constexpr std::uint32_t kInvalidFlagNumber = KORIX_ERROR_INVALID_FLAG_NUMBER;
inline constexpr std::uint32_t kOperationAborted = KORIX_ERROR_OPERATION_ABORTED;
inline constexpr std::uint32_t kInvalidAddress = KORIX_ERROR_INVALID_ADDRESS;
// The control transfers return this before anything is sent, so the module has not seen the
// request.
inline constexpr std::uint32_t kNoAccess = KORIX_ERROR_NOACCESS;
inline constexpr std::uint32_t kNoDataDetected = KORIX_ERROR_NO_DATA_DETECTED;
inline constexpr std::uint32_t kNoCapability = KORIX_ERROR_NO_CAPABILITY;
// From BulkImpl this can follow a completed transfer: the data has moved and only the caller's
// count could not be written.
inline constexpr std::uint32_t kInternalError = KORIX_ERROR_INTERNAL_ERROR;
inline constexpr std::uint32_t kInvalidIndex = KORIX_ERROR_INVALID_INDEX;
inline constexpr std::uint32_t kTimeout = KORIX_ERROR_TIMEOUT;
// CloseRemovedSlot returns this once CloseSlot has run.
inline constexpr std::uint32_t kDeviceRemoved = KORIX_ERROR_DEVICE_REMOVED;
inline constexpr std::uint32_t kInvalidUserBuffer = KORIX_ERROR_INVALID_USER_BUFFER;

} // namespace korix::rc
