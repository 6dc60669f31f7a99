// Product ID, name and counts; serial numbers; finding a module by serial number or by
// its custom EEPROM; the newer-firmware query and the plug-and-play record.
#include "identity.h"

#include "discovery.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/last_error.h"
#include "norvex/text.h"
#include "pause_points.h"
#include "requests.h"
#include "storage.h"
#include "transport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korix {

namespace {

// A string descriptor is at most 255 bytes long: no name read needs more.
constexpr std::uint32_t kMaxNameRead = 256;

// Each out pointer may be null and is then skipped. The others are filled one by one, so a bad
// pointer ends the call with the earlier values already written. pNameSize works both ways: on
// entry the room at pName, on return the name's full length without its zero, even when pName is
// null or too small.
std::uint32_t QueryDeviceInfoImpl(std::uint32_t deviceIndex, std::uint32_t* pPID,
                                  std::uint32_t* pNameSize, char* pName, std::uint32_t* pDIOBytes,
                                  std::uint32_t* pCounters) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    if (!Device(slot).bGotHandle) EnumerateDevices();
    if (const std::uint32_t r = OpenDeviceRecord(slot)) return r;
    const TDeviceData& d = Device(slot);
    if (pPID && !norvex::WriteArg(pPID, d.PID)) return rc::kNoAccess;
    if (pDIOBytes && !norvex::WriteArg(pDIOBytes, d.DIOBytes)) return rc::kNoAccess;
    if (pCounters && !norvex::WriteArg(pCounters, d.Counters)) return rc::kNoAccess;
    if (pNameSize == nullptr) return rc::kSuccess;
    std::uint32_t room = 0;
    if (!norvex::ReadArg(pNameSize, &room)) return rc::kNoAccess;
    if (!d.bGetName)
        return norvex::WriteArg<std::uint32_t>(pNameSize, 0) ? rc::kSuccess : rc::kNoAccess;
    // Tested before the descriptor is asked for. The test stops at 128 bytes because the copy
    // below cannot exceed that, so a caller claiming more room need not have all of it writable.
    if (pName != nullptr && !norvex::CallerWritable(pName, std::min(room, kMaxNameRead / 2)))
        return rc::kNoAccess;

    // The descriptor: its header, then the name in UTF-16 (room + 1 units asked for), and
    // one zero unit after the room.
    const std::uint32_t units = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{room} + 1, kMaxNameRead / 2));
    // The 64-bit sum above keeps a room of 0xFFFFFFFF from wrapping to 0. The last unit is not
    // part of the read, so it stays zero and ends a name that fills all the units asked for.
    std::vector<char16_t> name(units + 1, 0);
    std::uint32_t length = 2 * units;
    if (const std::uint32_t r = GenericVendorReadImpl(
            slot, req::kGetDescriptor, req::kProductStringValue, 0, &length, name.data()))
        return r;
    // The low byte of the first unit is the descriptor's length in bytes, header included. For a
    // five-character name it is 12, so n is 6: the header plus five characters, or equally five
    // characters plus their zero. An empty reply gives n = 0, which must return here before n - 1
    // could wrap.
    const std::uint32_t n = length > 0 ? static_cast<std::uint8_t>(name[0] & 0xFF) / 2 : 0;
    if (n == 0) return norvex::WriteArg<std::uint32_t>(pNameSize, 0) ? rc::kSuccess : rc::kNoAccess;
    if (pName != nullptr) {
        // The name and the zero unit after it, as far as the buffer reaches.
        const std::size_t k = std::min<std::size_t>({room, n, name.size() - 1});
        // Skips the header unit. For that five-character name, room 10 gives k = 6 and the zero is
        // copied too; room 3 gives k = 3 and no zero, while the size reported is still 5.
        const std::string ansi = norvex::AnsiFromUtf16(std::u16string_view(name.data() + 1, k));
        // The ANSI form may need more than one byte per character, so it is cut to k, which lies
        // within the room and the range tested above.
        const std::size_t bytes = std::min(ansi.size(), k);
        if (!norvex::SafeWrite(pName, ansi.data(), bytes)) return rc::kNoAccess;
    }
    return norvex::WriteArg<std::uint32_t>(pNameSize, n - 1) ? rc::kSuccess : rc::kNoAccess;
}

// Gives the serial number as bytes, lowest first: 0x1234 becomes 34 12 and six zeros. A blank
// EEPROM returns 50 and writes nothing. *pSize is only read, and a room below 8 gets the low bytes
// alone.
std::uint32_t GetDeviceUniqueStrImpl(std::uint32_t deviceIndex, std::uint32_t* pSize,
                                     void* pBuffer) {
    std::uint64_t serial = 0;
    if (const std::uint32_t r = ReadSerialNumber(deviceIndex, serial)) return r;
    std::uint32_t room = 0;
    if (!norvex::ReadArg(pSize, &room)) return rc::kNoAccess;
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(serial >> (8 * i));
    return norvex::SafeWrite(pBuffer, bytes, std::min<std::uint32_t>(room, 8)) ? rc::kSuccess
                                                                               : rc::kNoAccess;
}

// The first slot whose custom EEPROM holds `pattern` at `start`; the last error is 0, 52
// when later slots match too, or 2 when none does.
std::uint32_t FindByEEPROM(std::uint32_t start, const std::vector<std::uint8_t>& pattern) {
    std::uint32_t code = rc::kFileNotFound;
    std::uint32_t found = kInvalidIndex;
    // Shared by all slots, so it may still hold an earlier slot's bytes after a short read; the
    // length test below keeps those from counting as a match.
    std::vector<std::uint8_t> bytes(pattern.size());
    for (std::uint32_t k = 0; k < kMaxDevices; ++k) {
        auto length = static_cast<std::uint32_t>(bytes.size());
        // A slot that cannot be read is passed over, and its error does not reach the caller.
        if (CustomEEPROMReadImpl(k, start, &length, bytes.data()) != rc::kSuccess) continue;
        if (length != pattern.size() || bytes != pattern) continue;
        if (found == kInvalidIndex) {
            found = k;
            code = rc::kSuccess;
        } else {
            // The search runs on after a match only to detect this. With matches in slots 2 and 5
            // the result is 2 and the last error 52.
            code = rc::kDupName;
        }
    }
    // Set after the loop, so that no error left by a slot's read replaces the search's own result.
    norvex::SetLastError(code);
    return found;
}

std::uint32_t QuerySimplePNPDataImpl(std::uint32_t deviceIndex, void* pData,
                                     std::uint32_t* pDataSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (const std::uint32_t r = CheckFirmware20(slot)) return r;
    PauseAt(TPausePoint::ppIdentityRecord);
    const TPNPData record = PNPRecord(slot);
    std::uint32_t room = 0;
    if (!norvex::ReadArg(pDataSize, &room)) return rc::kNoAccess;
    // Must come before the subtraction below: with PNPSize 0 it would wrap, and the whole record
    // would be taken as valid.
    if (record.PNPSize == 0)
        return norvex::WriteArg<std::uint32_t>(pDataSize, 0) ? rc::kSuccess : rc::kNoAccess;
    // PNPSize comes from the module, so it is capped to keep the copy inside the local record. The
    // first byte is left out of both data and count: PNPSize 9 with room 4 writes 4 bytes and
    // reports 8.
    const std::uint32_t length = std::min<std::uint32_t>(record.PNPSize - 1u, sizeof record - 1);
    const auto* from = reinterpret_cast<const std::uint8_t*>(&record) + 1;
    if (!norvex::SafeWrite(pData, from, std::min(room, length))) return rc::kNoAccess;
    return norvex::WriteArg(pDataSize, length) ? rc::kSuccess : rc::kNoAccess;
}

} // namespace

// Only a positive answer is remembered; after a failed query or a refusal the next call asks the
// module again.
std::uint32_t CheckFirmware20(std::uint32_t slot) {
    TDeviceData& d = Device(slot);
    if (d.bFirmware20) return rc::kSuccess;
    std::uint8_t reply[3] = {};
    std::uint32_t length = sizeof reply;
    if (const std::uint32_t r =
            DriverControlIn(slot, req::kVendorIn, req::kFirmware20Query, req::kFirmware20Value,
                            req::kFirmware20Index, length, reply))
        return r;
    // 0xFF needs its own test because it would pass the minimum of 3. A reply of 3, 0, 2 is
    // accepted; 2, 0, 2 is not.
    if (length < sizeof reply || reply[0] == 0xFF || reply[0] < 3 || (reply[2] & 0x02) == 0)
        return rc::kNotSupported;
    d.bFirmware20 = true;
    return rc::kSuccess;
}

TPNPData PNPRecord(std::uint32_t slot) {
    std::lock_guard lock(TableLock());
    return Device(slot).PNPData;
}

// The record is cleared first, so nothing from an earlier read survives a failure. Errors are not
// reported: PNPSize 0 is the one sign that there is no record, and readers must test it before
// using other fields.
void ReadPNPData(std::uint32_t slot) {
    TDeviceData& d = Device(slot);
    d.PNPData = TPNPData{};
    if (CheckFirmware20(slot) != rc::kSuccess) return;
    std::uint32_t length = sizeof d.PNPData;
    const std::uint32_t r =
        DriverControlIn(slot, req::kVendorIn, req::kPNPData, 0, 0, length, &d.PNPData);
    if (r != rc::kSuccess || d.PNPData.PNPSize == 0xFF) d.PNPData.PNPSize = 0;
}

// On success `serial` is neither 0 nor all ones. If resolving, opening or reading fails, it is
// left as the caller had it.
std::uint32_t ReadSerialNumber(std::uint32_t deviceIndex, std::uint64_t& serial) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    std::uint8_t bytes[8] = {};
    std::uint32_t length = sizeof bytes;
    // A short reply leaves no system error: it reads as a general failure.
    norvex::SetLastError(0);
    const std::uint32_t r =
        GenericVendorReadImpl(slot, req::kEEPROM, req::kSerialNumberAddress, 0, &length, bytes);
    if (r != rc::kSuccess || length < sizeof bytes) return TranslateTransferError(slot);
    serial = 0;
    // Byte 0 ends up lowest, the order GetDeviceUniqueStrImpl writes back: 34 12 followed by zeros
    // reads as 0x1234.
    for (int i = 7; i >= 0; --i)
        serial = serial << 8 | bytes[i];
    // All zeros and all ones both count as blank and are folded into one value.
    if (serial == 0) serial = ~std::uint64_t{0};
    return serial == ~std::uint64_t{0} ? rc::kNotSupported : rc::kSuccess;
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC QueryDeviceInfo(uint32_t DeviceIndex, uint32_t* pPID,
                                            uint32_t* pNameSize, char* pName, uint32_t* pDIOBytes,
                                            uint32_t* pCounters) {
    return norvex::Guarded([&] {
        return QueryDeviceInfoImpl(DeviceIndex, pPID, pNameSize, pName, pDIOBytes, pCounters);
    });
}

KORIX_API uint32_t KORIX_CC GetDeviceSerialNumber(uint32_t DeviceIndex, uint64_t* pSerialNumber) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        if (!norvex::CallerWritable(pSerialNumber, sizeof *pSerialNumber)) return rc::kNoAccess;
        std::uint64_t serial = 0;
        // Takes the resolved slot, not DeviceIndex: resolving KORIX_siReloadOnly a second time
        // would close and rediscover everything again.
        const std::uint32_t r = ReadSerialNumber(slot, serial);
        // 50 goes on to the write, so that a blank EEPROM still hands the caller its all-ones
        // value along with the error.
        if (r != rc::kSuccess && r != rc::kNotSupported) return r;
        return norvex::WriteArg(pSerialNumber, serial) ? r : rc::kNoAccess;
    });
}

KORIX_API uint32_t KORIX_CC GetDeviceUniqueStr(uint32_t DeviceIndex, uint32_t* pSize,
                                               void* pBuffer) {
    return norvex::Guarded([&] { return GetDeviceUniqueStrImpl(DeviceIndex, pSize, pBuffer); });
}

KORIX_API uint32_t KORIX_CC GetDeviceBySerialNumber(uint64_t SerialNumber) {
    return norvex::GuardedValue(kInvalidIndex, [&] {
        // The search leaves the caller's last error as it was, found or not.
        const norvex::LastErrorKeeper keep;
        for (std::uint32_t k = 0; k < kMaxDevices; ++k) {
            std::uint64_t serial = 0;
            // Blank modules return 50 and never match, so looking for 0 or all ones finds nothing.
            // The first match ends the search; duplicates are not looked for, unlike in
            // FindByEEPROM.
            if (ReadSerialNumber(k, serial) == rc::kSuccess && serial == SerialNumber) return k;
        }
        return kInvalidIndex;
    });
}

KORIX_API uint32_t KORIX_CC GetDeviceByEEPROMByte(uint8_t Data) {
    return norvex::GuardedValue(kInvalidIndex, [&] { return FindByEEPROM(0, {Data}); });
}

KORIX_API uint32_t KORIX_CC GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize,
                                                  uint8_t* pData) {
    return norvex::GuardedValue(kInvalidIndex, [&] {
        if (DataSize > req::kCustomEEPROMSize) {
            norvex::SetLastError(rc::kBadLength);
            return kInvalidIndex;
        }
        // An empty pattern would fit any module, so the lowest attached slot is the answer, and
        // pData is not touched.
        if (DataSize == 0) {
            std::uint32_t slot = 0;
            const std::uint32_t r = ResolveIndex(siFirst, slot);
            norvex::SetLastError(r);
            return r == rc::kSuccess ? slot : kInvalidIndex;
        }
        std::vector<std::uint8_t> pattern(DataSize);
        if (!norvex::SafeRead(pattern.data(), pData, DataSize)) {
            norvex::SetLastError(rc::kNoAccess);
            return kInvalidIndex;
        }
        // StartAddress is not checked here. If it makes every slot's read fail, the search ends
        // with last error 2.
        return FindByEEPROM(StartAddress, pattern);
    });
}

KORIX_API uint32_t KORIX_CC KORIX_QuerySimplePNPData(uint32_t DeviceIndex, void* pData,
                                                     uint32_t* pDataSize) {
    return norvex::Guarded([&] { return QuerySimplePNPDataImpl(DeviceIndex, pData, pDataSize); });
}

// Ignores its arguments and always gives 50.
KORIX_API uint32_t KORIX_CC SelectDeviceViaUI(void*, void*, void*, void*, void*, void*, void*) {
    return rc::kNotSupported;
}

} // extern "C"
