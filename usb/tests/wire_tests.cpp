// Every value the library and the other side of the wire (driver, firmware, simulation)
// must agree on, pinned to the number the system documents: a slip in a shared header
// fails here, not only in both sides at once.
#include "driver_request.h"
#include "interface_classes.h"
#include "korix.h"
#include "requests.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace korixtest {
namespace {

// Compares the library's constants with literals typed out by hand, without any module or
// simulation. KX_VALUE packs a constant's spelling, its value and the expected literal into one
// entry, and ExpectValues checks a list of these, reporting mismatches by name. Two things do not
// fit such a list: interface GUIDs, which Text turns into strings, and the decoding of a request
// block, which is checked against a 38-byte image. The lists are grouped by who shares the
// numbers: the driver, the firmware or the applications.
struct Value {
    const char* name;
    // 64 bits hold the 32-bit values without loss of sign information. A constant that became a
    // signed -2 would widen to 0xFFFFFFFFFFFFFFFE and no longer equal 0xFFFFFFFE.
    std::uint64_t actual;
    std::uint64_t expected;
};

void ExpectValues(std::initializer_list<Value> values) {
    // EXPECT lets the loop go on, so one run reports all the wrong entries of a list. Failures
    // carry the source position of this loop, which makes the name the only way to tell which
    // constant is off.
    for (const Value& v : values)
        EXPECT_EQ(v.actual, v.expected) << v.name;
}

// This has to be a macro, because only the preprocessor can turn the argument into its own text.
// The # operator takes the argument unexpanded, so the printed name is the one written in the
// list. Commas inside parentheses, as in offsetof(T, field), do not split the argument. The cast
// is needed since braces reject a narrowing or enum-class initializer.
#define KX_VALUE(constant, literal)                                                                \
    Value {                                                                                        \
#constant, static_cast < std::uint64_t>(constant), literal                                 \
    }

TEST(Wire, DriverIoControlCodes) {
    // Windows packs these codes as device type, access, function and method, with the method in
    // the low two bits. 0x22004B ends in binary 11, so its function is 0x4B >> 2 = 18 and the
    // system passes the caller's addresses on as they are. 0x220020, 0x220044 and 0x22004C end in
    // 00, the buffered method. A slip in the low bits would therefore change how memory is passed
    // and not just which function runs.
    ExpectValues({
        KX_VALUE(korix::ioctl::kDriverVersion, 0x220000),
        KX_VALUE(korix::ioctl::kControlTransfer, 0x220020),
        KX_VALUE(korix::ioctl::kAbortPipe, 0x220044),
        KX_VALUE(korix::ioctl::kBulkTransfer, 0x22004B),
        KX_VALUE(korix::ioctl::kUSBSpeed, 0x22004C),
        KX_VALUE(korix::ioctl::kSpeedLowFull, 1),
        KX_VALUE(korix::ioctl::kSpeedHigh, 2),
        KX_VALUE(korix::ioctl::kCyUSB3VersionA, 0x01020100),
        KX_VALUE(korix::ioctl::kCyUSB3VersionB, 0x010303E7),
    });
}

TEST(Wire, DriverRequestBlockLayout) {
    using korix::TDriverRequest;
    // Exists only so that sizeof can name the members; its contents are not read.
    const TDriverRequest r{};
    // Offsets and sizes are checked together, so each field must begin where the previous one
    // ends: 14 + 16 = 30, 30 + 4 = 34, 34 + 4 = 38. With natural alignment BufferOffset would move
    // to 32 and the block would grow to 40 bytes, so this also pins the packing. A field added or
    // widened shifts everything after it and fails here.
    ExpectValues({
        KX_VALUE(sizeof(TDriverRequest), 38),
        KX_VALUE(korix::kDriverRequestSize, 38),
        KX_VALUE(korix::kDriverTimeout, 42),
        KX_VALUE(offsetof(TDriverRequest, bmRequestType), 0),
        KX_VALUE(sizeof r.bmRequestType, 1),
        KX_VALUE(offsetof(TDriverRequest, bRequest), 1),
        KX_VALUE(sizeof r.bRequest, 1),
        KX_VALUE(offsetof(TDriverRequest, wValue), 2),
        KX_VALUE(sizeof r.wValue, 2),
        KX_VALUE(offsetof(TDriverRequest, wIndex), 4),
        KX_VALUE(sizeof r.wIndex, 2),
        KX_VALUE(offsetof(TDriverRequest, wLength), 6),
        KX_VALUE(sizeof r.wLength, 2),
        KX_VALUE(offsetof(TDriverRequest, Timeout), 8),
        KX_VALUE(sizeof r.Timeout, 4),
        KX_VALUE(offsetof(TDriverRequest, Reserved1), 12),
        KX_VALUE(sizeof r.Reserved1, 1),
        KX_VALUE(offsetof(TDriverRequest, EndpointAddress), 13),
        KX_VALUE(sizeof r.EndpointAddress, 1),
        KX_VALUE(offsetof(TDriverRequest, Reserved2), 14),
        KX_VALUE(sizeof r.Reserved2, 16),
        KX_VALUE(offsetof(TDriverRequest, BufferOffset), 30),
        KX_VALUE(sizeof r.BufferOffset, 4),
        KX_VALUE(offsetof(TDriverRequest, BufferLength), 34),
        KX_VALUE(sizeof r.BufferLength, 4),
    });
    // Little-endian on the wire.
    const unsigned char bytes[38] = {0xC0, 0x06, 0x02, 0x03, 0x34, 0x12, 0x14, 0x00, 0x2A, 0,
                                     0,    0,    0,    0x86, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                     0x26, 0,    0,    0,    0x14, 0,    0,    0};
    // Loads the block from plain bytes, which shows the byte order that offsets and sizes cannot.
    // The source is a char array, so nothing promises it the alignment of a 4-byte field.
    const TDriverRequest loaded = korix::LoadDriverRequest(bytes);
    EXPECT_EQ(+loaded.wValue, 0x0302);
    // Bytes 34 12 at offset 4 give 0x1234; a big-endian reading would give 0x3412.
    EXPECT_EQ(+loaded.wIndex, 0x1234);
    EXPECT_EQ(+loaded.Timeout, 42u);
    // Offset 13 holds 0x86, just after the timeout's four bytes and one reserved byte.
    EXPECT_EQ(+loaded.EndpointAddress, 0x86);
    // 0x26 at offset 30 is 38, and 0x14 at offset 34 is 20, the same length that wLength carries
    // at offset 6.
    EXPECT_EQ(+loaded.BufferOffset, 38u);
    EXPECT_EQ(+loaded.BufferLength, 20u);
}

std::string Text(const norvex::Guid& g) {
    // The text takes 38 characters, 36 for the digits and hyphens plus two braces, and the
    // terminating null makes 39.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // The return builds a std::string from the local buffer, so the text outlives it.
    return buf;
}

TEST(Wire, InterfaceClasses) {
    // The comparison is textual, so literals must use upper-case digits and braces as Text prints
    // them. The first three groups are whole numbers and the last two are single bytes in storage
    // order: 72EA is Data4[0] = 0x72 followed by Data4[1] = 0xEA.
    EXPECT_EQ(Text(korix::kDriverInterfaceClass), "{D52D27E3-CF76-25EB-72EA-596F2234C0E1}");
    EXPECT_EQ(Text(korix::kWinUsbInterfaceClass), "{88D87F5A-EA16-93FC-2165-39C91C36C96E}");
    EXPECT_EQ(Text(korix::kGenericDriverInterfaceClass), "{AE18AA60-7F6A-11D4-97DD-00010229B959}");
}

TEST(Wire, StandardRequestsTheLibraryMakes) {
    using namespace korix::req;
    // A descriptor request's value holds the type in its high byte and the index in its low byte:
    // 0x0100 is type 1, index 0, and 0x0302 is type 3, index 2. The parts and the combined values
    // are pinned separately, so changing one without the other fails. A USB device descriptor has
    // 18 bytes, with the product id at offset 10.
    ExpectValues({
        KX_VALUE(kStandardIn, 0x80),
        KX_VALUE(kVendorIn, 0xC0),
        KX_VALUE(kVendorOut, 0x40),
        KX_VALUE(kGetDescriptor, 6),
        KX_VALUE(kDeviceDescriptorType, 1),
        KX_VALUE(kStringDescriptorType, 3),
        KX_VALUE(kDeviceDescriptorValue, 0x0100),
        KX_VALUE(kProductStringValue, 0x0302),
        KX_VALUE(kLanguageEnglishUS, 0x0409),
        KX_VALUE(kDeviceDescriptorLength, 18),
        KX_VALUE(kIdProductOffset, 10),
        KX_VALUE(kProductNameLength, 514),
        KX_VALUE(kMemoryWrite, 0xA0),
        KX_VALUE(kCPUCSAddress, 0xE600),
    });
}

// Request numbers are not unique across the map: 0xBC is both kDIOStreamOpenRead and
// kADCStartStop, and 0xBB is both kDIOStreamOpenWrite and kADCCalCommit. A duplicate in this list
// is therefore no sign of an error.
TEST(Wire, VendorRequestMap) {
    using namespace korix::req;
    // Some entries depend on each other. The three DAC marks, 0x2000, 0x4000 and 0x8000, are
    // single bits above the 12 of kDACCodeBits, so 0x0FFF with the end mark is 0x8FFF and the code
    // survives. kSerialNumberAddress lies 8 bytes below kCustomEEPROMAddress, and kFlashSize is
    // 512 times kFlashChunk. Moving one of these means checking its neighbours.
    ExpectValues({
        KX_VALUE(kDIOWrite, 0x10),
        KX_VALUE(kDIORead, 0x11),
        KX_VALUE(kDIOConfigure, 0x12),
        KX_VALUE(kDIOConfigQuery, 0x13),
        KX_VALUE(kDIOLatchRead, 0x14),
        KX_VALUE(kDIODebouncedRead, 0x15),
        KX_VALUE(kDIODebounce, 0x18),
        KX_VALUE(kDIOConfigureMasked, 0x1F),
        KX_VALUE(kWatchdogStatus, 0x2E),
        KX_VALUE(kDIOSPIWrite, 0xC0),
        KX_VALUE(kDIOSPIRead, 0xC1),
        KX_VALUE(kDIOSync, 0xC4),
        KX_VALUE(kDebounceSetIndex, 0x0100),
        KX_VALUE(kDebounceReadIndex, 0x0101),
        KX_VALUE(kCounterFirst, 0x20),
        KX_VALUE(kCounterLast, 0x26),
        KX_VALUE(kGateWait, 0x27),
        KX_VALUE(kPulseWidthCapture, 0x29),
        KX_VALUE(kDIOStreamOpenWrite, 0xBB),
        KX_VALUE(kDIOStreamOpenRead, 0xBC),
        KX_VALUE(kDIOStreamClock, 0xBD),
        KX_VALUE(kClearFIFOFirst, 0x34),
        KX_VALUE(kClearFIFOLast, 0x36),
        KX_VALUE(kClearFIFOAlt, 0x38),
        KX_VALUE(kClearFIFOMethod0, 0x35),
        KX_VALUE(kClearFIFOMethod1, 0x34),
        KX_VALUE(kClearFIFOMethod5, 0x38),
        KX_VALUE(kClearFIFOMethod86, 0x36),
        KX_VALUE(kStreamStatus, 0xB4),
        KX_VALUE(kFlashReadWrite, 0xB5),
        KX_VALUE(kFlashEraseSector, 0xFC),
        KX_VALUE(kMultiFunction, 0x3C),
        KX_VALUE(kFirmware20Query, 0xA3),
        KX_VALUE(kFirmware20Value, 0x8000),
        KX_VALUE(kFirmware20Index, 1),
        KX_VALUE(kPNPData, 0x3F),
        KX_VALUE(kPNPDataSize, 15),
        KX_VALUE(kSaveDefaultsIndex, 0x10),
        KX_VALUE(kRestoreDefaultsIndex, 0x11),
        KX_VALUE(kGetDefaultsIndex, 0x20),
        KX_VALUE(kSetDefaultsIndex, 0x22),
        KX_VALUE(kTickRateIndex, 0x8001),
        KX_VALUE(kDefaultsGuard, 0xD5A7),
        KX_VALUE(kWatchdogIndex, 0x41),
        KX_VALUE(kDebouncerConfigIndex, 0x51),
        KX_VALUE(kLatchDivisorIndex, 0x63),
        KX_VALUE(kPWMStartIndex, 0x71),
        KX_VALUE(kAutomapSetTableIndex, 0x81),
        KX_VALUE(kAutomapClearIndex, 0x82),
        KX_VALUE(kAutomapAddEntryIndex, 0x84),
        KX_VALUE(kNewerConfigMaxSize, 1024),
        KX_VALUE(kAutomapTableMaxSize, 64),
        KX_VALUE(kPWMTableMaxSize, 16),
        KX_VALUE(kPWMBlockSize, 18),
        KX_VALUE(kPWMBlockMark, 100),
        KX_VALUE(kSerialNumberAddress, 0x1DF8),
        KX_VALUE(kCustomEEPROMAddress, 0x1E00),
        KX_VALUE(kCustomEEPROMSize, 256),
        KX_VALUE(kFlashSize, 0x200000),
        KX_VALUE(kFlashChunk, 4096),
        KX_VALUE(kEEPROM, 0xA2),
        KX_VALUE(kADCConfigWrite, 0xBE),
        KX_VALUE(kADCConfigRead, 0xD2),
        KX_VALUE(kADCStartStop, 0xBC),
        KX_VALUE(kADCImmediate, 0xBF),
        KX_VALUE(kADCStartClocked, 0xC5),
        KX_VALUE(kADCCalQuery, 0xBA),
        KX_VALUE(kADCCalCommit, 0xBB),
        KX_VALUE(kADCFastMode, 0xD4),
        KX_VALUE(kDACDirect, 0xB3),
        KX_VALUE(kDACWriteAll, 0x8C),
        KX_VALUE(kDACBoardRange, 0xB7),
        KX_VALUE(kDACCalIdentity, 0xF0),
        KX_VALUE(kDACRangeLimitsAddress, 0x1D00),
        KX_VALUE(kDACRangeLimitsSize, 32),
        KX_VALUE(kDACCalTableBytes, 0x20000),
        KX_VALUE(kDACStreamControl, 0xB0),
        KX_VALUE(kDACStreamSecondStep, 0xB1),
        KX_VALUE(kDACStreamDivisor, 0xB2),
        KX_VALUE(kDACSlowWaveOpen, 0xC7),
        KX_VALUE(kDACPrepareValue, 0x80),
        KX_VALUE(kDACStartValue, 1),
        KX_VALUE(kDACInterlockOnValue, 0x20),
        KX_VALUE(kDACInterlockOffValue, 0),
        KX_VALUE(kDACSlowWaveOpenValue, 1),
        KX_VALUE(kDACCodeBits, 0x0FFF),
        KX_VALUE(kDACPointMark, 0x2000),
        KX_VALUE(kDACFrameMark, 0x4000),
        KX_VALUE(kDACEndMark, 0x8000),
        KX_VALUE(kEndpointIn86, 0x86),
        KX_VALUE(kEndpointIn82, 0x82),
        KX_VALUE(kEndpointOut02, 0x02),
        KX_VALUE(kEndpointOut06, 0x06),
    });
}

// The public header is the other contract, with applications.
TEST(Wire, PublicResultCodesAndIndexes) {
    // The special indexes fill the top of the 32-bit range, 0xFFFFFFFC to 0xFFFFFFFF, well away
    // from the real slots 0 to 31 that KORIX_MAX_DEVICES allows. The error codes use Windows
    // numbering, so a code from the system and one chosen by the library read alike to an
    // application.
    ExpectValues({
        KX_VALUE(KORIX_SUCCESS, 0),
        KX_VALUE(KORIX_ERROR_FILE_NOT_FOUND, 2),
        KX_VALUE(KORIX_ERROR_BUSY, 4),
        KX_VALUE(KORIX_ERROR_INVALID_HANDLE, 6),
        KX_VALUE(KORIX_ERROR_NOT_ENOUGH_MEMORY, 8),
        KX_VALUE(KORIX_ERROR_INVALID_DATA, 13),
        KX_VALUE(KORIX_ERROR_OUTOFMEMORY, 14),
        KX_VALUE(KORIX_ERROR_NOT_READY, 21),
        KX_VALUE(KORIX_ERROR_BAD_LENGTH, 24),
        KX_VALUE(KORIX_ERROR_SEEK, 25),
        KX_VALUE(KORIX_ERROR_WRITE_FAULT, 29),
        KX_VALUE(KORIX_ERROR_READ_FAULT, 30),
        KX_VALUE(KORIX_ERROR_GEN_FAILURE, 31),
        KX_VALUE(KORIX_ERROR_HANDLE_EOF, 38),
        KX_VALUE(KORIX_ERROR_NOT_SUPPORTED, 50),
        KX_VALUE(KORIX_ERROR_DUP_NAME, 52),
        KX_VALUE(KORIX_ERROR_INVALID_PARAMETER, 87),
        KX_VALUE(KORIX_ERROR_INSUFFICIENT_BUFFER, 122),
        KX_VALUE(KORIX_ERROR_MOD_NOT_FOUND, 126),
        KX_VALUE(KORIX_ERROR_INVALID_FLAG_NUMBER, 186),
        KX_VALUE(KORIX_ERROR_INVALID_ADDRESS, 487),
        KX_VALUE(KORIX_ERROR_OPERATION_ABORTED, 995),
        KX_VALUE(KORIX_ERROR_NOACCESS, 998),
        KX_VALUE(KORIX_ERROR_NO_DATA_DETECTED, 1104),
        KX_VALUE(KORIX_ERROR_NO_CAPABILITY, 1349),
        KX_VALUE(KORIX_ERROR_INTERNAL_ERROR, 1359),
        KX_VALUE(KORIX_ERROR_INVALID_INDEX, 1413),
        KX_VALUE(KORIX_ERROR_TIMEOUT, 1460),
        KX_VALUE(KORIX_ERROR_DEVICE_REMOVED, 1617),
        KX_VALUE(KORIX_ERROR_INVALID_USER_BUFFER, 1784),
        KX_VALUE(KORIX_siFirst, 0xFFFFFFFE),
        KX_VALUE(KORIX_siOnly, 0xFFFFFFFD),
        KX_VALUE(KORIX_siReloadOnly, 0xFFFFFFFC),
        KX_VALUE(KORIX_INVALID_INDEX, 0xFFFFFFFF),
        KX_VALUE(KORIX_MAX_DEVICES, 32),
        KX_VALUE(KORIX_PIPE_CONTROL, 0),
        KX_VALUE(KORIX_PIPE_ISOCHRONOUS, 1),
        KX_VALUE(KORIX_PIPE_BULK, 2),
        KX_VALUE(KORIX_PIPE_INTERRUPT, 3),
    });
}

} // namespace
} // namespace korixtest
