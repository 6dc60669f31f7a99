// Wire contract: the maker's USB kernel driver (the CyUSB request interface), as the
// library and whatever answers in the driver's place (the real driver, the simulated
// modules) must agree on it.  A leaf header: it includes nothing of the library.
//
// Every request is one synchronous DeviceIoControl on a file handle opened on the
// module's device path.  Control and bulk requests carry the 38-byte request block
// below; multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korix {

// I/O-control codes.
namespace ioctl {
// Driver version.  In: 4 bytes, 0.  Out: 4 bytes, the version.
inline constexpr std::uint32_t kDriverVersion = 0x220000;
// Control transfer.  In and out: the request block followed by the data stage (38 +
// length bytes); a read's data stage comes back behind the block.
inline constexpr std::uint32_t kControlTransfer = 0x220020;
// Abort the transfers waiting on a pipe.  In: 1 byte, the endpoint address.  Out: none.
inline constexpr std::uint32_t kAbortPipe = 0x220044;
// Bulk transfer.  In: the request block alone.  Out: the caller's data buffer, read into
// for an IN endpoint (bit 7 set), read from for an OUT endpoint.
inline constexpr std::uint32_t kBulkTransfer = 0x22004B;
// Bus speed.  In: 4 bytes, 0.  Out: 4 bytes, kSpeedLowFull or kSpeedHigh.
inline constexpr std::uint32_t kUSBSpeed = 0x22004C;

// Answers to kUSBSpeed.
inline constexpr std::uint32_t kSpeedLowFull = 1;
inline constexpr std::uint32_t kSpeedHigh = 2;

// Driver versions that take the newer request block (bulk requests carry their length);
// any other version, or none, is the older driver.
inline constexpr std::uint32_t kCyUSB3VersionA = 0x01020100;
inline constexpr std::uint32_t kCyUSB3VersionB = 0x010303E7;
} // namespace ioctl

// The request block of kControlTransfer and kBulkTransfer.
//
// offset size field            control request                bulk request
//   0     1   bmRequestType    0xC0 read, 0x40 write          0
//   1     1   bRequest         the request code               0
//   2     2   wValue           the value                      0
//   4     2   wIndex           the index                      0
//   6     2   wLength          data length (low 16 bits)      0
//   8     4   Timeout          kDriverTimeout                 kDriverTimeout
//  12     1   Reserved1        0                              0
//  13     1   EndpointAddress  0                              the endpoint
//  14    16   Reserved2        0                              0
//  30     4   BufferOffset     38 (the data stage follows)    0
//  34     4   BufferLength     wLength                        newer driver: the size;
//                                                             older driver: 0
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
static_assert(offsetof(TDriverRequest, Timeout) == 8 &&
                  offsetof(TDriverRequest, BufferOffset) == 30,
              "the block is packed");

inline constexpr std::uint32_t kDriverRequestSize = sizeof(TDriverRequest);
// The Timeout every request carries (in the driver's own unit).
inline constexpr std::uint32_t kDriverTimeout = 42;

// The block at the front of a request buffer (which need not be aligned).
inline TDriverRequest LoadDriverRequest(const void* bytes) {
    TDriverRequest r;
    std::memcpy(&r, bytes, sizeof r);
    return r;
}

} // namespace korix
