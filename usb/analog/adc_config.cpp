// The ADC configuration block: read and written whole, and the read-modify-write
// operations that change one field of it.  The library keeps no copy: every operation
// starts from what the module holds.
#include "adc.h"

#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "result_codes.h"
#include "transport.h"

#include <cstring>

namespace korix {

// The block must have room for the module's ConfigBytes bytes. Any non-zero result, including a
// short answer, means its contents must not be written back.
std::uint32_t ReadADCConfig(std::uint32_t slot, std::uint8_t* block) {
    // Kept apart from length, which the transfer overwrites with the count received; the two are
    // compared below.
    const std::uint32_t size = Device(slot).ConfigBytes;
    std::uint32_t length = size;
    if (const std::uint32_t r =
            ControlIn(slot, req::kADCConfigRead, 0, 0, length, block, /*bufferChecked=*/true))
        return r;
    // A block that comes back short would be written back with bytes the module never sent.
    return length == size ? rc::kSuccess : rc::kReadFault;
}

// Sends ConfigBytes bytes from block, so a caller must have filled that many. A partly prepared
// block would overwrite the other settings too.
std::uint32_t WriteADCConfig(std::uint32_t slot, const std::uint8_t* block) {
    return ControlOut(slot, req::kADCConfigWrite, 0, 0, Device(slot).ConfigBytes, block);
}

// The inverse of the packing in SetScanLimitsImpl. It does not check that first is at or below
// last, or that last is a channel the module has; the scan code tests both after calling it.
void DecodeScanLimits(const TDeviceData& d, const std::uint8_t* block, std::uint32_t& first,
                      std::uint32_t& last) {
    // The low nibble is the first channel, the high nibble the last: 0x92 gives first 2 and last
    // 9.
    first = block[kScanLimitsByte] & 0x0F;
    last = block[kScanLimitsByte] >> 4;
    // Longer blocks hold bits 4 to 7 of both channels in a second byte. With 0x52 here and 0x21
    // there, first is 2 + 16 = 18 and last is 5 + 32 = 37.
    if (d.ConfigBytes > kHighScanLimitsByte) {
        first += (block[kHighScanLimitsByte] & 0x0Fu) << 4;
        // No shift is needed: the high nibble already stands at the weight of bits 4 to 7.
        last += block[kHighScanLimitsByte] & 0xF0u;
    }
}

namespace {

// The mode bits a range code byte carries: the flag's low byte times 8, kept to a byte.
std::uint8_t ModeBits(std::uint32_t bModeFlag) {
    // Multiplying by 8 leaves bits 0 to 2 clear for the range code. Flag 1 gives 8; flag 32 gives
    // 256, which the cast cuts to 0.
    return static_cast<std::uint8_t>((bModeFlag & 0xFF) * 8);
}

// Reads the block, lets `change` edit it, writes it back.
template <class F> std::uint32_t ReadModifyWrite(std::uint32_t slot, F&& change) {
    TADCBlock block{};
    // A failed or short read ends here, so change never edits, and the module never receives, a
    // block it did not supply.
    if (const std::uint32_t r = ReadADCConfig(slot, block.data())) return r;
    change(block);
    return WriteADCConfig(slot, block.data());
}

// The size argument of ADC_GetConfig and ADC_SetConfig, checked in their order: a size below
// the block's length is answered with the length (122); the buffer must be given.
std::uint32_t CheckConfigArgs(const TDeviceData& d, const void* pConfigBuf,
                              std::uint32_t* pConfigBufSize) {
    // Capability comes first, so a module without a configuration block gives the same answer
    // whatever the pointers are.
    if (d.ConfigBytes == 0) return rc::kNoCapability;
    if (pConfigBufSize == nullptr) return rc::kInvalidParameter;
    std::uint32_t room = 0;
    if (!norvex::ReadArg<std::uint32_t>(pConfigBufSize, &room)) return rc::kNoAccess;
    // This precedes the null test on the buffer, so a caller can pass a null buffer with size 0 to
    // learn the length needed.
    if (room < d.ConfigBytes)
        return norvex::WriteArg(pConfigBufSize, d.ConfigBytes) ? rc::kInsufficientBuffer
                                                               : rc::kNoAccess;
    if (pConfigBuf == nullptr) return rc::kInvalidParameter;
    return rc::kSuccess;
}

std::uint32_t GetConfigImpl(std::uint32_t deviceIndex, void* pConfigBuf,
                            std::uint32_t* pConfigBufSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (const std::uint32_t r = CheckConfigArgs(d, pConfigBuf, pConfigBufSize)) return r;
    // Both destinations are tested before the module is asked, so a bad pointer costs no transfer.
    if (!norvex::CallerWritable(pConfigBuf, d.ConfigBytes, pConfigBufSize, sizeof *pConfigBufSize))
        return rc::kNoAccess;
    // The module's answer lands in a local block first; the caller's memory is touched only after
    // a complete read.
    TADCBlock block{};
    if (const std::uint32_t r = ReadADCConfig(slot, block.data())) return r;
    if (!norvex::SafeWrite(pConfigBuf, block.data(), d.ConfigBytes) ||
        !norvex::WriteArg(pConfigBufSize, d.ConfigBytes))
        return rc::kNoAccess;
    return rc::kSuccess;
}

std::uint32_t SetConfigImpl(std::uint32_t deviceIndex, void* pConfigBuf,
                            std::uint32_t* pConfigBufSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (const std::uint32_t r = CheckConfigArgs(d, pConfigBuf, pConfigBufSize)) return r;
    TADCBlock block{};
    // The caller's bytes are copied in and the size field tested for writing before the transfer,
    // so that a bad pointer is reported while the module's settings are still unchanged.
    if (!norvex::SafeRead(block.data(), pConfigBuf, d.ConfigBytes) ||
        !norvex::CallerWritable(pConfigBufSize, sizeof *pConfigBufSize))
        return rc::kNoAccess;
    if (const std::uint32_t r = WriteADCConfig(slot, block.data())) return r;
    // On success the size becomes the number of bytes used, even if the caller gave a larger one.
    return norvex::WriteArg(pConfigBufSize, d.ConfigBytes) ? rc::kSuccess : rc::kNoAccess;
}

std::uint32_t RangeAllImpl(std::uint32_t deviceIndex, const void* pGainCodes,
                           std::uint32_t bModeFlag) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (d.ADCChannels == 0 || !(d.bADCBulk || d.bADCDIOStream)) return rc::kNoCapability;
    if (pGainCodes == nullptr) return rc::kInvalidParameter;
    // The module with ADC samples in its digital stream takes the codes as its whole block.
    const std::uint32_t n = d.bADCBulk ? d.ADCChannels : d.ConfigBytes;
    // n comes from the device's data, and must fit the fixed array that SafeRead fills below.
    if (n > kScratchBlockSize) return rc::kInternalError;
    std::uint8_t codes[kScratchBlockSize] = {};
    if (!norvex::SafeRead(codes, pGainCodes, n)) return rc::kNoAccess;
    // A range code is 0 to 7: 9 & 0xF8 is 8, so 9 is refused. The second bound matters when the
    // block is shorter than the channel count, as only n codes were read. One bad code rejects the
    // call before anything is sent.
    for (std::uint32_t i = 0; i < d.ADCChannels && i < n; ++i)
        if (codes[i] & 0xF8) return rc::kInvalidData;
    // No read is needed as the whole block is replaced. The codes go out as given, and bModeFlag
    // plays no part here.
    if (!d.bADCBulk) return WriteADCConfig(slot, codes);
    return ReadModifyWrite(slot, [&](TADCBlock& block) {
        // Only the first ADCChannels bytes change; the trigger, calibration, oversample and scan
        // limit bytes keep what the module holds. Code 2 with flag 1 is stored as 10.
        for (std::uint32_t i = 0; i < d.ADCChannels; ++i)
            block[i] = static_cast<std::uint8_t>(codes[i] | ModeBits(bModeFlag));
    });
}

std::uint32_t Range1Impl(std::uint32_t deviceIndex, std::uint32_t channel, std::uint8_t gainCode,
                         std::uint32_t bModeFlag) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!(d.bADCBulk || d.bADCDIOStream)) return rc::kNoCapability;
    // The channel is used directly as an index into the block, so this bound also keeps the edit
    // within the range code bytes.
    if (channel >= d.ADCChannels) return rc::kInvalidAddress;
    if (gainCode & 0xF8) return rc::kInvalidParameter;
    return ReadModifyWrite(slot, [&](TADCBlock& block) {
        // Replaces the byte whole: mode bits set earlier for this channel are lost unless
        // bModeFlag gives them again.
        block[channel] = static_cast<std::uint8_t>(gainCode | ModeBits(bModeFlag));
    });
}

std::uint32_t ADModeImpl(std::uint32_t deviceIndex, std::uint8_t triggerMode,
                         std::uint8_t calMode) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (!Device(slot).bADCBulk) return rc::kNoCapability;
    // Modes 1, 3, 5 and 7 are those GetCalRefVImpl selects to measure its references; 0 is the
    // remaining accepted value.
    if (calMode != 0 && calMode != 1 && calMode != 3 && calMode != 5 && calMode != 7)
        return rc::kInvalidParameter;
    return ReadModifyWrite(slot, [&](TADCBlock& block) {
        // Both bytes go out in one write. triggerMode is stored unchecked; a later scan sets its
        // own bit in it, and clears the start source when it begins by software.
        block[kCalModeByte] = calMode;
        block[kTriggerModeByte] = triggerMode;
    });
}

std::uint32_t SetScanLimitsImpl(std::uint32_t deviceIndex, std::uint32_t start, std::uint32_t end) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bADCBulk) return rc::kNoCapability;
    // Both limits are inclusive, so start may equal end for a one-channel scan. As start is at
    // most end, bounding end bounds both.
    if (start > end || end >= d.ADCMUXChannels) return rc::kInvalidParameter;
    return ReadModifyWrite(slot, [&](TADCBlock& block) {
        if (d.ConfigBytes > kHighScanLimitsByte) {
            // For start 18 and end 37 this byte is 0x02 | 0x50 = 0x52, and the next one 0x01 |
            // 0x20 = 0x21.
            block[kScanLimitsByte] =
                static_cast<std::uint8_t>((start & 0x0F) | ((end << 4) & 0xF0));
            block[kHighScanLimitsByte] = static_cast<std::uint8_t>((start >> 4) | (end & 0xF0));
        } else {
            // The short form has one nibble for each limit, so it can express channels 0 to 15
            // only: 2 and 9 give 0x92.
            block[kScanLimitsByte] = static_cast<std::uint8_t>(start | (end << 4));
        }
    });
}

std::uint32_t SetOversampleImpl(std::uint32_t deviceIndex, std::uint8_t oversample) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (!Device(slot).bADCBulk) return rc::kNoCapability;
    // Any byte is stored. A scan later raises 0 to 1, and lowers a value that would exceed its
    // sample limit for the channels chosen.
    return ReadModifyWrite(slot, [&](TADCBlock& block) { block[kOversampleByte] = oversample; });
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ADC_GetConfig(uint32_t DeviceIndex, void* pConfigBuf,
                                          uint32_t* pConfigBufSize) {
    return norvex::Guarded([&] { return GetConfigImpl(DeviceIndex, pConfigBuf, pConfigBufSize); });
}

KORIX_API uint32_t KORIX_CC ADC_SetConfig(uint32_t DeviceIndex, void* pConfigBuf,
                                          uint32_t* pConfigBufSize) {
    return norvex::Guarded([&] { return SetConfigImpl(DeviceIndex, pConfigBuf, pConfigBufSize); });
}

KORIX_API uint32_t KORIX_CC ADC_RangeAll(uint32_t DeviceIndex, void* pGainCodes,
                                         uint32_t bModeFlag) {
    return norvex::Guarded([&] { return RangeAllImpl(DeviceIndex, pGainCodes, bModeFlag); });
}

KORIX_API uint32_t KORIX_CC ADC_Range1(uint32_t DeviceIndex, uint32_t Channel, uint8_t GainCode,
                                       uint32_t bModeFlag) {
    return norvex::Guarded([&] { return Range1Impl(DeviceIndex, Channel, GainCode, bModeFlag); });
}

KORIX_API uint32_t KORIX_CC ADC_ADMode(uint32_t DeviceIndex, uint8_t TriggerMode, uint8_t CalMode) {
    return norvex::Guarded([&] { return ADModeImpl(DeviceIndex, TriggerMode, CalMode); });
}

KORIX_API uint32_t KORIX_CC ADC_SetScanLimits(uint32_t DeviceIndex, uint32_t StartChannel,
                                              uint32_t EndChannel) {
    return norvex::Guarded(
        [&] { return SetScanLimitsImpl(DeviceIndex, StartChannel, EndChannel); });
}

KORIX_API uint32_t KORIX_CC ADC_SetOversample(uint32_t DeviceIndex, uint8_t Oversample) {
    return norvex::Guarded([&] { return SetOversampleImpl(DeviceIndex, Oversample); });
}

} // extern "C"
