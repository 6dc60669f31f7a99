// Output tables of modules with the newer firmware: the automatic mapping table, by which
// the module copies input lines to output lines without the host, and the pulse-width
// modulation table.  Both take 2-byte entries.
#include "korix.h"
#include "newer_firmware.h"
#include "norvex/boundary.h"
#include "result_codes.h"

#include <array>
#include <cstdint>

namespace korix {

namespace {

// Reads the byte count of a table of 2-byte entries: more than `most` gives 24; an odd
// count is lowered to whole entries and written back to the caller.
std::uint32_t ReadTableSize(std::uint32_t* pSize, std::uint32_t most, std::uint32_t& size) {
    // Goes through ReadArg rather than a plain dereference, so an unreadable count pointer ends as
    // kNoAccess. On success `size` is the number of bytes the callers below copy from the table.
    if (!norvex::ReadArg(pSize, &size)) return rc::kNoAccess;
    // Tested before the rounding below: with an even `most`, a count of most + 1 is refused, not
    // lowered to fit.
    if (size > most) return rc::kBadLength;
    // The decrement changes `size` and the caller's variable together: 7 becomes 6 in both, and 1
    // becomes 0. An even count leaves the caller's variable unwritten, so it need only be readable
    // then.
    if (size % 2 != 0 && !norvex::WriteArg(pSize, --size)) return rc::kNoAccess;
    return rc::kSuccess;
}

std::uint32_t ClearTableImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    return SendOperation(slot, req::kAutomapClearIndex, 0, nullptr);
}

// The device is opened before either pointer is looked at, so a device error wins over a bad
// argument. The local array and the limit passed to ReadTableSize share one constant, which keeps
// the copy inside the array; only `size` bytes of it are handed on.
std::uint32_t SetTableImpl(std::uint32_t deviceIndex, const void* pTable, std::uint32_t* pSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    std::uint32_t size = 0;
    if (const std::uint32_t r = ReadTableSize(pSize, req::kAutomapTableMaxSize, size)) return r;
    std::array<std::uint8_t, req::kAutomapTableMaxSize> table{};
    if (!norvex::SafeRead(table.data(), pTable, size)) return rc::kNoAccess;
    return SendOperation(slot, req::kAutomapSetTableIndex, size, table.data());
}

std::uint32_t AddEntryImpl(std::uint32_t deviceIndex, const std::uint16_t* pEntry) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    std::uint16_t entry = 0;
    if (!norvex::ReadArg(pEntry, &entry)) return rc::kNoAccess;
    // Split by hand so the low byte goes first whatever the host's byte order: 0x1234 is sent as
    // 0x34, 0x12.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(entry & 0xFF),
                                   static_cast<std::uint8_t>(entry >> 8)};
    return SendOperation(slot, req::kAutomapAddEntryIndex, sizeof bytes, bytes);
}

std::uint32_t PWMStartImpl(std::uint32_t deviceIndex, const void* pTable, std::uint32_t* pSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    std::uint32_t size = 0;
    if (const std::uint32_t r = ReadTableSize(pSize, req::kPWMTableMaxSize, size)) return r;
    // Layout: the mark in the first byte, the entries from the second, the entry count in the
    // last. Zeroing matters because the whole block is sent however short the table is.
    std::array<std::uint8_t, req::kPWMBlockSize> block{};
    block.front() = req::kPWMBlockMark;
    if (!norvex::SafeRead(block.data() + 1, pTable, size)) return rc::kNoAccess;
    // Entries, not bytes: a 10-byte table gives 5. ReadTableSize has made `size` even, so the
    // division is exact.
    block.back() = static_cast<std::uint8_t>(size / 2);
    return SendOperation(slot, req::kPWMStartIndex, req::kPWMBlockSize, block.data());
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC DIO_Automap_ClearTable(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return ClearTableImpl(DeviceIndex); });
}

KORIX_API uint32_t KORIX_CC DIO_Automap_SetTable(uint32_t DeviceIndex, void* pTable,
                                                 uint32_t* pTableSize) {
    return norvex::Guarded([&] { return SetTableImpl(DeviceIndex, pTable, pTableSize); });
}

KORIX_API uint32_t KORIX_CC DIO_Automap_AddEntry(uint32_t DeviceIndex, uint16_t* pEntry) {
    return norvex::Guarded([&] { return AddEntryImpl(DeviceIndex, pEntry); });
}

// Answers without looking at its arguments or opening a device.
KORIX_API uint32_t KORIX_CC DIO_Automap_SetTickDivisor(uint32_t, void*) {
    return rc::kNotSupported;
}

KORIX_API uint32_t KORIX_CC DIO_PWM_Start(uint32_t DeviceIndex, void* pTable,
                                          uint32_t* pTableSize) {
    return norvex::Guarded([&] { return PWMStartImpl(DeviceIndex, pTable, pTableSize); });
}

} // extern "C"
