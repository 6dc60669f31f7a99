// The custom EEPROM area, the flash of analog-output modules, FIFO clearing and stream
// status, the streaming block size, the power-on defaults and the global tick rate; the
// firmware developers' test entry points.
#include "storage.h"

#include "device_table.h"
#include "discovery.h"
#include "identity.h"
#include "interface_classes.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "transport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace korix {

namespace {

// The largest piece CustomEEPROMWriteImpl puts in one vendor request; longer data goes out as
// several requests.
constexpr std::uint32_t kMaxEEPROMWrite = 32;
// In hertz: a tick rate is this clock divided by a 16-bit divisor, so the slowest rate above zero
// is 12,000,000 / 65535, about 183.1 Hz.
constexpr double kTickBaseClock = 12'000'000.0;
// 31 MiB, a multiple of both 512 and 256, so rounding an accepted size up to either boundary
// cannot carry it past this limit.
constexpr std::uint32_t kMaxStreamingBlockSize = 0x1F00000;

// The flash is addressed in 16-bit words: the byte address is halved, and the low 16 bits of the
// result travel in the request's value. FlashIndex carries the rest. Byte address 0x20002 is word
// 0x10001: value 0x0001, index 1.
std::uint16_t FlashValue(std::uint32_t address) {
    return static_cast<std::uint16_t>((address >> 1) & 0xFFFF);
}
// Shifts by 17, not 16: one bit for the halving to words, sixteen for the part FlashValue already
// holds.
std::uint16_t FlashIndex(std::uint32_t address) {
    return static_cast<std::uint16_t>(address >> 17);
}

// The range and the buffer are checked before the module is looked up, so a bad argument is
// reported even for a missing module. 70 bytes go out as 32, 32 and 6. A failing piece ends the
// write at once, and the pieces before it stay written.
std::uint32_t CustomEEPROMWriteImpl(std::uint32_t deviceIndex, std::uint32_t start,
                                    std::uint32_t length, const void* data) {
    if (start >= req::kCustomEEPROMSize) return rc::kSeek;
    // Compared by subtraction, which cannot wrap because start is already below the size; start +
    // length could wrap for a huge length and pass.
    if (length > req::kCustomEEPROMSize - start) return rc::kBadLength;
    if (!norvex::CallerReadable(data, length)) return rc::kNoAccess;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t address = req::kCustomEEPROMAddress + start;
    while (length > kMaxEEPROMWrite) {
        if (const std::uint32_t r = GenericVendorWriteImpl(deviceIndex, req::kEEPROM,
                                                           static_cast<std::uint16_t>(address), 0,
                                                           kMaxEEPROMWrite, bytes))
            return r;
        address += kMaxEEPROMWrite;
        bytes += kMaxEEPROMWrite;
        length -= kMaxEEPROMWrite;
    }
    // The last piece, 1 to 32 bytes. A length of 0 skips the loop and still sends one request
    // without data, so the module lookup and its errors happen all the same.
    return GenericVendorWriteImpl(deviceIndex, req::kEEPROM, static_cast<std::uint16_t>(address), 0,
                                  length, bytes);
}

// The checks of a flash transfer's start: flash present, the start in the flash and even
// (the request addresses 16-bit words: an odd start would name the byte before it).
std::uint32_t CheckFlashStart(const TDeviceData& d, std::uint32_t start) {
    // Tested first: a module without flash gives kNoCapability whatever the start.
    if (d.FlashSectors == 0) return rc::kNoCapability;
    if (start >= req::kFlashSize) return rc::kSeek;
    if (start % 2 != 0) return rc::kInvalidParameter;
    return rc::kSuccess;
}

// The checks the flash transfers share: the start, and the length in the flash.  An odd
// length is rounded down.
std::uint32_t CheckFlashRange(const TDeviceData& d, std::uint32_t start, std::uint32_t& length) {
    if (const std::uint32_t r = CheckFlashStart(d, start)) return r;
    if (length > req::kFlashSize - start) return rc::kBadLength;
    // Changes the caller's variable, so the transfer uses the rounded length: 7 becomes 6, and 1
    // becomes 0. The range test above has seen the length as given.
    length &= ~1u;
    return rc::kSuccess;
}

// Reads in pieces of at most kFlashChunk bytes. *pDataSize is written twice: the rounded length
// before the first request and the bytes read at the end. When a piece fails, the caller is
// therefore left with the rounded length, not with the count of bytes that arrived.
std::uint32_t FlashReadImpl(std::uint32_t deviceIndex, std::uint32_t start,
                            std::uint32_t* pDataSize, void* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    // Checked ahead of the caller's count, so missing flash or a bad start is reported even when
    // pDataSize cannot be read. CheckFlashRange repeats the test once the length is known.
    if (const std::uint32_t r = CheckFlashStart(Device(slot), start)) return r;
    std::uint32_t length = 0;
    if (!norvex::ReadArg(pDataSize, &length)) return rc::kNoAccess;
    if (const std::uint32_t r = CheckFlashRange(Device(slot), start, length)) return r;
    if (!norvex::WriteArg(pDataSize, length)) return rc::kNoAccess;
    if (!norvex::CallerWritable(pData, length)) return rc::kNoAccess;
    auto* bytes = static_cast<std::uint8_t*>(pData);
    std::uint32_t address = start, total = 0;
    // With length 0 no request is sent and the count written back is 0.
    while (length > 0) {
        // In: the bytes wanted from this piece. Out: the bytes that came, which may be fewer.
        std::uint32_t n = std::min(length, req::kFlashChunk);
        if (const std::uint32_t r =
                GenericVendorReadImpl(slot, req::kFlashReadWrite, FlashValue(address),
                                      FlashIndex(address), &n, bytes + total))
            return r;
        total += n;
        // The count reports everything read; a piece that brings nothing ends the read.
        if (n == 0 || n >= length) break;
        // A piece shorter than asked does not end the read: the next request goes on from what
        // came. The break above also keeps length -= n from wrapping below zero.
        address += n;
        length -= n;
    }
    return norvex::WriteArg(pDataSize, total) ? rc::kSuccess : rc::kNoAccess;
}

// Writes in pieces of at most kFlashChunk bytes and does not erase; that is
// KORIX_FlashEraseSector's work. A failing piece ends the write, with the earlier pieces already
// sent.
std::uint32_t FlashWriteImpl(std::uint32_t deviceIndex, std::uint32_t start, std::uint32_t length,
                             const void* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (const std::uint32_t r = CheckFlashRange(Device(slot), start, length)) return r;
    if (!norvex::CallerReadable(pData, length)) return rc::kNoAccess;
    const auto* bytes = static_cast<const std::uint8_t*>(pData);
    std::uint32_t address = start;
    // The test comes after the body, so a length of 0, or of 1 rounded down to 0, still sends one
    // request without data.
    do {
        const std::uint32_t n = std::min(length, req::kFlashChunk);
        if (const std::uint32_t r = GenericVendorWriteImpl(
                slot, req::kFlashReadWrite, FlashValue(address), FlashIndex(address), n, bytes))
            return r;
        address += n;
        bytes += n;
        length -= n;
    } while (length > 0);
    return rc::kSuccess;
}

std::uint32_t ClearFIFOImpl(std::uint32_t deviceIndex, std::uint32_t method) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    // The capability comes before the method: a module without it gives kNoCapability even for an
    // unknown method.
    if (!Device(slot).bClearFIFO) return rc::kNoCapability;
    std::uint8_t request = 0;
    // The method numbers are not consecutive: only 0, 1, 5 and 86 name a request.
    switch (method) {
    case 0:
        request = req::kClearFIFOMethod0;
        break;
    case 1:
        request = req::kClearFIFOMethod1;
        break;
    case 5:
        request = req::kClearFIFOMethod5;
        break;
    case 86:
        request = req::kClearFIFOMethod86;
        break;
    default:
        return rc::kInvalidParameter;
    }
    return GenericVendorWriteImpl(slot, request, 0, 0, 0, nullptr);
}

std::uint32_t GetStreamStatusImpl(std::uint32_t deviceIndex, std::uint32_t* pStatus) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    // Stream status hangs on the same capability flag as FIFO clearing.
    if (!Device(slot).bClearFIFO) return rc::kNoCapability;
    if (!norvex::CallerWritable(pStatus, sizeof *pStatus)) return rc::kNoAccess;
    // Zeroed, so that bytes a short reply does not fill count as 0 in the status.
    std::uint8_t bytes[4] = {};
    std::uint32_t length = sizeof bytes;
    if (const std::uint32_t r =
            GenericVendorReadImpl(slot, req::kStreamStatus, 0, 0, &length, bytes))
        return r;
    // Little-endian: the bytes 01 02 00 00 give 0x0201, or 513. The top byte is made unsigned
    // before its shift, as a value of 0x80 or more would otherwise reach the sign bit of an int.
    const std::uint32_t status =
        bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return norvex::WriteArg(pStatus, status) ? rc::kSuccess : rc::kNoAccess;
}

// Only the size kept in the device table changes; no request goes to the module. The caller is not
// told the size after raising and rounding.
std::uint32_t SetStreamingBlockSizeImpl(std::uint32_t deviceIndex, std::uint32_t size) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (!d.bADCBulk && !d.bDIOStream) return rc::kNoCapability;
    if (size == 0 || size > kMaxStreamingBlockSize) return rc::kInvalidParameter;
    // The floor is applied before the rounding, so a floor that is off the boundary is rounded up
    // too.
    size = std::max(size, d.StreamingBlockSizeFloor);
    // Up to whole 512-byte units for analog streams: 1000 becomes 1024. A module with digital
    // streaming alone uses 256: 600 becomes 768. With both, the second step changes nothing, since
    // a multiple of 512 is one of 256.
    if (d.bADCBulk) size = (size + 511) / 512 * 512;
    if (d.bDIOStream) size = (size + 255) / 256 * 256;
    d.StreamingBlockSize = size;
    return rc::kSuccess;
}

// Shared by KORIX_SaveStateAsDefaults and KORIX_RestoreFactoryDefaults, which differ only in the
// operation, sent as the request's index. No data goes with it.
std::uint32_t DefaultsCommand(std::uint32_t deviceIndex, std::uint16_t operation) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (const std::uint32_t r = CheckFirmware20(slot)) return r;
    return GenericVendorWriteImpl(slot, req::kMultiFunction, req::kDefaultsGuard, operation, 0,
                                  nullptr);
}

// The size comes in through a pointer but is only read, never written back.
std::uint32_t SetDefaultsTableImpl(std::uint32_t deviceIndex, const void* pData,
                                   std::uint32_t* pDataSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (const std::uint32_t r = CheckFirmware20(slot)) return r;
    std::uint32_t length = 0;
    if (!norvex::ReadArg(pDataSize, &length)) return rc::kNoAccess;
    // Bounds the caller's number before it sizes the vector.
    if (length > req::kDefaultsTableSize) return rc::kBadLength;
    std::vector<std::uint8_t> table(length);
    // The table is copied into the library's own memory first, and the request is sent from that
    // copy.
    if (!norvex::SafeRead(table.data(), pData, length)) return rc::kNoAccess;
    return GenericVendorWriteImpl(slot, req::kMultiFunction, req::kDefaultsGuard,
                                  req::kSetDefaultsIndex, length, table.data());
}

// The reply lands in a local buffer and is copied out afterwards.
std::uint32_t GetDefaultsTableImpl(std::uint32_t deviceIndex, void* pData,
                                   std::uint32_t* pDataSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (const std::uint32_t r = CheckFirmware20(slot)) return r;
    std::uint32_t room = 0;
    if (!norvex::ReadArg(pDataSize, &room)) return rc::kNoAccess;
    if (room > req::kDefaultsTableSize) return rc::kBadLength;
    std::vector<std::uint8_t> table(room);
    // The buffer starts as a copy of the caller's bytes, so whatever the module does not fill goes
    // back as it was. The caller's memory must therefore be readable as well as writable.
    if (!norvex::SafeRead(table.data(), pData, room) || !norvex::CallerWritable(pData, room))
        return rc::kNoAccess;
    std::uint32_t length = room;
    const std::uint32_t r = GenericVendorReadImpl(slot, req::kMultiFunction, 0,
                                                  req::kGetDefaultsIndex, &length, table.data());
    // Whatever the read's outcome: after a failure the caller's bytes come back unchanged.
    length = std::min(length, room);
    // A failure to write the results back takes precedence over the outcome of the read, which is
    // returned only after this.
    if (!norvex::SafeWrite(pData, table.data(), length) || !norvex::WriteArg(pDataSize, length))
        return rc::kNoAccess;
    return r;
}

std::uint32_t SetGlobalTickRateImpl(std::uint32_t deviceIndex, double* pRate) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    // The firmware first: an older module lacks the tick rate whatever the caller passed.
    if (const std::uint32_t r = CheckFirmware20(slot)) return r;
    double rate = 0;
    // Both directions are proved before any work, as the rate is read here and written back below.
    if (!norvex::ReadArg(pRate, &rate) || !norvex::CallerWritable(pRate, sizeof *pRate))
        return rc::kNoAccess;
    std::uint16_t divisor = 0;
    // Replaces rate with the rate the divisor really gives.
    if (const std::uint32_t r = TickDivisor(rate, divisor)) return r;
    // The caller has the achieved rate whatever the module answers.
    if (!norvex::WriteArg(pRate, rate)) return rc::kNoAccess;
    return SendTickDivisor(slot, divisor);
}

} // namespace

// One request for the whole length, unlike the write, which is split. The data pointer is not
// checked here but handed on as it is.
std::uint32_t CustomEEPROMReadImpl(std::uint32_t deviceIndex, std::uint32_t start,
                                   std::uint32_t* dataSize, void* data) {
    if (start >= req::kCustomEEPROMSize) return rc::kSeek;
    std::uint32_t length = 0;
    // An unreadable count gives kInternalError here, where the other functions of this file give
    // kNoAccess.
    if (!norvex::ReadArg(dataSize, &length)) return rc::kInternalError;
    if (length > req::kCustomEEPROMSize - start) return rc::kBadLength;
    return GenericVendorReadImpl(deviceIndex, req::kEEPROM,
                                 static_cast<std::uint16_t>(req::kCustomEEPROMAddress + start), 0,
                                 dataSize, data);
}

// Turns a rate into the nearest divisor and replaces it with the rate achieved: 5 MHz gives 2.4,
// so divisor 2 and 6 MHz. Only NaN is refused. Negative and infinite rates end with divisor 0, and
// rates too slow for 16 bits with 0xFFFF.
std::uint32_t TickDivisor(double& rate, std::uint16_t& divisor) {
    divisor = 0xFFFF;
    if (std::isnan(rate)) return rc::kInvalidParameter;
    if (rate == 0) {
        // Not idle: -0.0 also compares equal to 0, and this clears its sign. The divisor stays
        // 0xFFFF.
        rate = 0;
    } else {
        // The range tests must precede the cast, since converting a double that does not fit in 16
        // bits is undefined. A quotient of exactly 2.5 (4.8 MHz) rounds to 2.
        const double q = kTickBaseClock / rate;
        if (q <= 0)
            divisor = 0;
        else if (q >= 0xFFFF)
            divisor = 0xFFFF;
        else
            divisor = static_cast<std::uint16_t>(std::nearbyint(q)); // halves to even
        // Divisor 0 also comes from rounding, for instance 0.4 at 30 MHz; the rate is then
        // reported as infinite rather than divided by zero.
        rate = divisor == 0 ? INFINITY : kTickBaseClock / divisor;
    }
    return rc::kSuccess;
}

// The module gets the complement of the divisor: 1 kHz is divisor 12000, sent as 53535. Divisor
// 0xFFFF is sent as 0, so a rate of 0 and the slowest rate send the same request.
std::uint32_t SendTickDivisor(std::uint32_t slot, std::uint16_t divisor) {
    return GenericVendorWriteImpl(slot, req::kMultiFunction,
                                  static_cast<std::uint16_t>(0xFFFF - divisor), req::kTickRateIndex,
                                  0, nullptr);
}

// Takes a slot already resolved and, unlike SetGlobalTickRateImpl, does not check the firmware.
// The rate is already replaced when the send fails.
std::uint32_t SetTickRate(std::uint32_t slot, double& rate) {
    std::uint16_t divisor = 0;
    if (const std::uint32_t r = TickDivisor(rate, divisor)) return r;
    return SendTickDivisor(slot, divisor);
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress,
                                             uint32_t* pDataSize, void* pData) {
    return norvex::Guarded(
        [&] { return CustomEEPROMReadImpl(DeviceIndex, StartAddress, pDataSize, pData); });
}

KORIX_API uint32_t KORIX_CC CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress,
                                              uint32_t DataSize, void* pData) {
    return norvex::Guarded(
        [&] { return CustomEEPROMWriteImpl(DeviceIndex, StartAddress, DataSize, pData); });
}

KORIX_API uint32_t KORIX_CC KORIX_FlashRead(uint32_t DeviceIndex, uint32_t StartAddress,
                                            uint32_t* pDataSize, void* pData) {
    return norvex::Guarded(
        [&] { return FlashReadImpl(DeviceIndex, StartAddress, pDataSize, pData); });
}

KORIX_API uint32_t KORIX_CC KORIX_FlashWrite(uint32_t DeviceIndex, uint32_t StartAddress,
                                             uint32_t DataSize, void* pData) {
    return norvex::Guarded(
        [&] { return FlashWriteImpl(DeviceIndex, StartAddress, DataSize, pData); });
}

KORIX_API uint32_t KORIX_CC KORIX_FlashEraseSector(uint32_t DeviceIndex, uint32_t Sector) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        const TDeviceData& d = Device(slot);
        if (d.FlashSectors == 0) return rc::kNoCapability;
        // The count is signed: a negative one is ruled out before the cast, which would turn -1
        // into 4294967295 and let nearly every sector through.
        if (d.FlashSectors < 0 || Sector >= static_cast<std::uint32_t>(d.FlashSectors))
            return rc::kSeek;
        // The sector number travels in the index; the value is 0 and there is no data.
        return GenericVendorWriteImpl(slot, req::kFlashEraseSector, 0,
                                      static_cast<std::uint16_t>(Sector), 0, nullptr);
    });
}

KORIX_API uint32_t KORIX_CC KORIX_ClearFIFO(uint32_t DeviceIndex, uint32_t Method) {
    return norvex::Guarded([&] { return ClearFIFOImpl(DeviceIndex, Method); });
}

KORIX_API uint32_t KORIX_CC KORIX_GetStreamStatus(uint32_t DeviceIndex, uint32_t* pStatus) {
    return norvex::Guarded([&] { return GetStreamStatusImpl(DeviceIndex, pStatus); });
}

KORIX_API uint32_t KORIX_CC KORIX_SetStreamingBlockSize(uint32_t DeviceIndex, uint32_t BlockSize) {
    return norvex::Guarded([&] { return SetStreamingBlockSizeImpl(DeviceIndex, BlockSize); });
}

KORIX_API uint32_t KORIX_CC KORIX_SaveStateAsDefaults(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return DefaultsCommand(DeviceIndex, req::kSaveDefaultsIndex); });
}

KORIX_API uint32_t KORIX_CC KORIX_RestoreFactoryDefaults(uint32_t DeviceIndex) {
    return norvex::Guarded(
        [&] { return DefaultsCommand(DeviceIndex, req::kRestoreDefaultsIndex); });
}

KORIX_API uint32_t KORIX_CC KORIX_SetDefaultsTable(uint32_t DeviceIndex, void* pData,
                                                   uint32_t* pDataSize) {
    return norvex::Guarded([&] { return SetDefaultsTableImpl(DeviceIndex, pData, pDataSize); });
}

KORIX_API uint32_t KORIX_CC KORIX_GetDefaultsTable(uint32_t DeviceIndex, void* pData,
                                                   uint32_t* pDataSize) {
    return norvex::Guarded([&] { return GetDefaultsTableImpl(DeviceIndex, pData, pDataSize); });
}

KORIX_API uint32_t KORIX_CC KORIX_SetGlobalTickRate(uint32_t DeviceIndex, double* pRate) {
    return norvex::Guarded([&] { return SetGlobalTickRateImpl(DeviceIndex, pRate); });
}

// The module is still resolved and opened, so a bad index gives its own error instead of
// kNotSupported. The second argument is ignored.
KORIX_API uint32_t KORIX_CC DEB_SetInterface(uint32_t DeviceIndex, uint32_t) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        return rc::kNotSupported;
    });
}

// Answers the same for every argument, without looking the module up.
KORIX_API uint32_t KORIX_CC DEB_BulkIn(uint32_t, uint32_t, void*, uint32_t) {
    return rc::kNotSupported;
}

// The count of bytes written is dropped, so the caller learns only the result code.
KORIX_API uint32_t KORIX_CC DEB_BulkOut(uint32_t DeviceIndex, uint32_t Pipe, void* pData,
                                        uint32_t DataSize) {
    std::uint32_t written = 0;
    return KXB_GenericBulkOut(DeviceIndex, Pipe, pData, DataSize, &written);
}

KORIX_API uint32_t KORIX_CC DEB_BufTest(uint32_t DeviceIndex, uint32_t, uint32_t, void* pData,
                                        uint32_t DataSize) {
    return norvex::Guarded([&] {
        // Modules seen only under the generic class join the table as kernel-driver modules.
        AddDriverDevices(kGenericDriverInterfaceClass);
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        const TUSBDriverType type = Device(slot).USBDriverType;
        // Only modules on these two driver types get as far as the buffer check; the others give
        // kNoCapability.
        if (type != dtCyUSB2 && type != dtCyUSB3) return rc::kNoCapability;
        // The buffer is only proved readable: nothing is done with a copy of it.
        if (!norvex::CallerReadable(pData, DataSize)) return rc::kNoAccess;
        return rc::kNotSupported;
    });
}

} // extern "C"
