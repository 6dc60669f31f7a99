// The values the library and the PCI driver must agree on, each against its literal
// number: a slip in the shared wire header fails here rather than on a real card.
#include "talmor.h"
#include "talmor_wire.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace wire = talmor::wire;

// CTL_CODE: device type, required access, function number and transfer method.
constexpr std::uint32_t ControlCode(std::uint32_t function, std::uint32_t method,
                                    std::uint32_t access) {
    // For function 0x800, buffered, read access: 0x80FF0000 | 1 << 14 (0x4000) | 0x800 << 2
    // (0x2000) | 0 = 0x80FF6000, the device-ID code.
    return (0x80FFu << 16) | (access << 14) | (function << 2) | method;
}
// Values of the two low bits of a code. Method 2 is the one the Windows headers call
// METHOD_OUT_DIRECT: the driver writes straight into the caller's buffer.
constexpr std::uint32_t kBuffered = 0, kDirectIn = 2;
// Values of bits 14-15. The I/O manager refuses a request whose right the handle was not opened
// with, so a wrong value here makes calls fail before the driver sees them.
constexpr std::uint32_t kAnyAccess = 0, kReadAccess = 1, kWriteAccess = 2;

// Each code is stated three ways: the header's constant, a literal and its parts. A new request
// code needs a row here with all three.
TEST(WireContract, DriverRequestCodes) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::uint32_t literal;
        std::uint32_t function, method, access;
    };
    // DMA control and DMA in share function 0x840 and differ only in method and access: 0x8000 |
    // 0x2100 | 0 ends in A100, 0x4000 | 0x2100 | 2 ends in 6102.
    for (const Case c : {
             Case{"device ID", wire::ioctl::kGetDeviceId, 0x80FF6000, 0x800, kBuffered,
                  kReadAccess},
             Case{"BAR base", wire::ioctl::kQueryBarBase, 0x80FF6004, 0x801, kBuffered,
                  kReadAccess},
             Case{"wait for IRQ", wire::ioctl::kWaitForIrq, 0x80FF6040, 0x810, kBuffered,
                  kReadAccess},
             Case{"abort IRQ wait", wire::ioctl::kAbortIrqWait, 0x80FF2048, 0x812, kBuffered,
                  kAnyAccess},
             Case{"poll for IRQ", wire::ioctl::kPollForIrq, 0x80FF6050, 0x814, kBuffered,
                  kReadAccess},
             Case{"read port", wire::ioctl::kReadPort, 0x80FF6080, 0x820, kBuffered, kReadAccess},
             Case{"read port string", wire::ioctl::kReadPortString, 0x80FF6084, 0x821, kBuffered,
                  kReadAccess},
             Case{"write port", wire::ioctl::kWritePort, 0x80FFA088, 0x822, kBuffered,
                  kWriteAccess},
             Case{"DMA control", wire::ioctl::kDmaControl, 0x80FFA100, 0x840, kBuffered,
                  kWriteAccess},
             Case{"DMA in", wire::ioctl::kDmaIn, 0x80FF6102, 0x840, kDirectIn, kReadAccess},
         }) {
        // The first check catches a changed constant in the header, the second a literal in this
        // table that does not match its own parts.
        EXPECT_EQ(c.code, c.literal) << c.name;
        EXPECT_EQ(c.literal, ControlCode(c.function, c.method, c.access)) << c.name;
    }
}

// Sizes and offsets are pinned together: fields at 0, 2, 3 and 4 in a block of 8 leave no gap, so
// moving or widening one field shows up in at least one row.
TEST(WireContract, BufferSizesAndTheirFields) {
    struct Case {
        const char* name;
        // std::size_t lets constants of different integer types share one column.
        std::size_t value;
        std::size_t literal;
    };
    for (const Case c : {
             Case{"device-ID reply size", wire::kDeviceIdReplySize, 8},
             Case{"device ID offset in the reply", wire::kDeviceIdAt, 0},
             Case{"BAR query size", wire::kBarQuerySize, 4},
             Case{"BAR count", wire::kBarCount, 6},
             Case{"DMA channel size", wire::kDmaChannelSize, 4},
             Case{"port block size", wire::kPortRequestSize, 8},
             Case{"port block size in memory", sizeof(wire::PortRequest), 8},
             Case{"port offset field", wire::kPortOffsetAt, 0},
             Case{"port constant field", wire::kPortConstantAt, 2},
             Case{"port width field", wire::kPortWidthAt, 3},
             Case{"port data field", wire::kPortDataAt, 4},
             Case{"port constant", wire::kPortConstant, 1},
         })
        EXPECT_EQ(c.value, c.literal) << c.name;
}

// Runs the library's own MakePortRequest and compares the result byte by byte, so field order,
// byte order and the constant in byte 2 are covered at once.
TEST(WireContract, PortBlocksAsTheLibraryBuildsThem) {
    struct Case {
        std::uint32_t offset;
        std::uint8_t width;
        std::uint32_t data;
        std::vector<std::uint8_t> bytes;
    };
    // Taken by reference because each Case owns a vector that a copy would allocate again.
    for (const Case& c : {
             // The offset is cut to its low 16 bits: 0x30020 becomes 0x0020, stored as 20 00. The
             // 2-byte value 0x1234 becomes 34 12, with the two unused data bytes zero. The next
             // row fills every bit of offset and data; the last has zero data, as a read sends.
             Case{0x30020, 2, 0x1234, {0x20, 0x00, 0x01, 0x02, 0x34, 0x12, 0x00, 0x00}},
             Case{0xFFFF, 4, 0x89ABCDEF, {0xFF, 0xFF, 0x01, 0x04, 0xEF, 0xCD, 0xAB, 0x89}},
             Case{12, 1, 0, {0x0C, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
         }) {
        const wire::PortRequest block = talmor::MakePortRequest(c.offset, c.width, c.data);
        std::vector<std::uint8_t> bytes(sizeof block);
        // Copies the object's memory and not its fields, since this memory is what travels to the
        // driver.
        std::memcpy(bytes.data(), &block, sizeof block);
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.offset;
    }
}

TEST(WireContract, BoardInterfaceClass) {
    // {E77894A2-697F-11D0-958E-AF1FDADB2F1B} as the system's GUID record lays it out.
    const std::uint8_t expected[16] = {0xA2, 0x94, 0x78, 0xE7, 0x7F, 0x69, 0xD0, 0x11,
                                       0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B};
    std::uint8_t bytes[16];
    // Guarantees that the copy below fills the array exactly and reads nothing past the GUID.
    static_assert(sizeof wire::kBoardInterfaceClass == sizeof bytes);
    std::memcpy(bytes, &wire::kBoardInterfaceClass, sizeof bytes);
    // Compared as vectors so that gtest prints both byte lists on a mismatch.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 16),
              std::vector<std::uint8_t>(expected, expected + 16));
}

// The result codes callers see are Windows error numbers.
TEST(WireContract, PublicResultCodes) {
    struct Case {
        const char* name;
        std::uint32_t value;
        std::uint32_t literal;
    };
    // Callers already built hold these numbers, so a changed value would mislead them without a
    // compile error. The last row is a full 32-bit pattern and not one of the system's small error
    // numbers.
    for (const Case c : {
             Case{"TALMOR_SUCCESS", TALMOR_SUCCESS, 0},
             Case{"TALMOR_ERROR_INVALID_ACCESS", TALMOR_ERROR_INVALID_ACCESS, 12},
             Case{"TALMOR_ERROR_READ_FAULT", TALMOR_ERROR_READ_FAULT, 30},
             Case{"TALMOR_ERROR_GEN_FAILURE", TALMOR_ERROR_GEN_FAILURE, 31},
             Case{"TALMOR_ERROR_NOT_SUPPORTED", TALMOR_ERROR_NOT_SUPPORTED, 50},
             Case{"TALMOR_ERROR_BAD_NET_NAME", TALMOR_ERROR_BAD_NET_NAME, 67},
             Case{"TALMOR_ERROR_INVALID_PARAMETER", TALMOR_ERROR_INVALID_PARAMETER, 87},
             Case{"TALMOR_ERROR_INVALID_ADDRESS", TALMOR_ERROR_INVALID_ADDRESS, 487},
             Case{"TALMOR_ERROR_NOACCESS", TALMOR_ERROR_NOACCESS, 998},
             Case{"TALMOR_ERROR_BAD_TOKEN_TYPE", TALMOR_ERROR_BAD_TOKEN_TYPE, 1349},
             Case{"TALMOR_ERROR_INTERNAL_ERROR", TALMOR_ERROR_INTERNAL_ERROR, 1359},
             Case{"TALMOR_ERROR_INVALID_INDEX", TALMOR_ERROR_INVALID_INDEX, 1413},
             Case{"TALMOR_READ_FAILED", TALMOR_READ_FAILED, 0xAA55AA55},
         })
        EXPECT_EQ(c.value, c.literal) << c.name;
}

} // namespace
