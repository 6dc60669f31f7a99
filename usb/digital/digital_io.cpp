// Digital I/O: configuring the ports (whole, masked, with tristate), writing output
// lines, ports and images, reading the input levels back.  The library keeps the last
// output image (LastDIOData) so that a single line or port can be written to modules
// whose firmware only takes a whole image.
#include "device_table.h"
#include "identity.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "result_codes.h"
#include "transport.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace korix {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a mask of `bits` bits, counted in unsigned 32-bit arithmetic.
std::uint32_t MaskBytes(std::uint32_t bits) {
    // Rounds up to whole bytes: 8 bits give 1, 9 bits give (9 + 7) / 8 = 2, and 0 bits give 0, so
    // a part of that length simply takes no room in a block.
    return static_cast<std::uint32_t>((bits + 7u) / 8u);
}

// A byte flag sent as a 16-bit value widened with its sign (0xFF gives 0xFFFF).
std::uint16_t SignWidened(std::uint8_t flag) {
    // The step through int8_t is what copies bit 7 into the upper byte: 0x80 becomes 0xFF80, while
    // 1 stays 0x0001. A direct cast to 16 bits would send 0x00FF for 0xFF.
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(flag)));
}

// Appends n bytes of the caller's memory; false when they cannot be read.
bool AppendCaller(Bytes& block, const void* from, std::uint32_t n) {
    // The old size is the offset of the new part. The target pointer is formed after the resize,
    // since growing may move the storage. When the read fails the block keeps its added bytes, so
    // callers drop it.
    const std::size_t at = block.size();
    block.resize(at + n);
    return norvex::SafeRead(block.data() + at, from, n);
}

// Sends what LastDIOData holds now, so the write functions change the image first and then call
// this. A failed transfer does not put the earlier image back.
std::uint32_t SendImage(std::uint32_t slot) {
    const Bytes& image = Device(slot).LastDIOData;
    return ControlOut(slot, req::kDIOWrite, 0, 0, static_cast<std::uint32_t>(image.size()),
                      image.data());
}

// Reads every port into `ports` (DIOBytes bytes).
std::uint32_t ReadPorts(std::uint32_t slot, Bytes& ports) {
    // Zero-filled first, so a port the reply does not cover reads as 0 rather than as leftover
    // memory.
    ports.assign(Device(slot).DIOBytes, 0);
    auto length = static_cast<std::uint32_t>(ports.size());
    return ControlIn(slot, req::kDIORead, 0, 0, length, ports.data(), true);
}

// Resolves the index and checks that the module has digital ports.
std::uint32_t OpenDigital(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    return Device(slot).DIOBytes == 0 ? rc::kNoCapability : rc::kSuccess;
}

// Builds one block of three parts: DIOBytes of data, then m bytes of output mask, then m zero
// bytes. With 3 ports and 4 configuration bits, m is 1 and the block has 3 + 1 + 1 = 5 bytes.
std::uint32_t ConfigureImpl(std::uint32_t deviceIndex, std::uint8_t bTristate, const void* pOutMask,
                            const void* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    if (pOutMask == nullptr || pData == nullptr) return rc::kInvalidParameter;
    TDeviceData& d = Device(slot);
    const std::uint32_t m = MaskBytes(d.DIOConfigBits);
    Bytes block;
    block.reserve(d.DIOBytes + 2 * std::size_t{m});
    // Both caller buffers are copied before anything else changes, so an unreadable one leaves the
    // stored image and the module as they were.
    if (!AppendCaller(block, pData, d.DIOBytes) || !AppendCaller(block, pOutMask, m))
        return rc::kNoAccess;
    // The tristate part of this form is as long as the output mask, and all zeros: the
    // tristate choice travels in the request's value.
    block.resize(block.size() + m, 0);
    // The data opens the block, so its first DIOBytes bytes are the new image. Later single-line
    // and port writes start from it; without this copy they would send the older levels again.
    std::memcpy(d.LastDIOData.data(), block.data(), d.DIOBytes);
    return ControlOut(slot, req::kDIOConfigure, SignWidened(bTristate), 0,
                      static_cast<std::uint32_t>(block.size()), block.data());
}

// Uses the same request as ConfigureImpl, but the tristate mask is the caller's and has its own
// length, taken from Tristates. The request's value is 0 and its index carries DIOBytes, where the
// other form sends 0.
std::uint32_t ConfigureExImpl(std::uint32_t deviceIndex, const void* pOutMask, const void* pData,
                              const void* pTristateMask) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (d.Tristates == 0) return rc::kNoCapability;
    if (pOutMask == nullptr || pData == nullptr || pTristateMask == nullptr)
        return rc::kInvalidParameter;
    Bytes block;
    if (!AppendCaller(block, pData, d.DIOBytes) ||
        !AppendCaller(block, pOutMask, MaskBytes(d.DIOConfigBits)) ||
        !AppendCaller(block, pTristateMask, MaskBytes(d.Tristates)))
        return rc::kNoAccess;
    std::memcpy(d.LastDIOData.data(), block.data(), d.DIOBytes);
    return ControlOut(slot, req::kDIOConfigure, 0, static_cast<std::uint16_t>(d.DIOBytes),
                      static_cast<std::uint32_t>(block.size()), block.data());
}

// One values/mask pair of the masked configuration: the caller's bytes where given, else
// the fill bytes (a mask of 0xFF when only the values are given).
bool AppendPair(Bytes& block, const void* values, const void* mask, std::uint32_t n,
                std::uint8_t absentValues, std::uint8_t absentBoth) {
    // The mask goes into the block ahead of its values, the reverse of the parameter order. With
    // values but no mask, the 0xFF fill makes every bit count; with a mask but no values, the
    // caller's mask is kept and absentValues follows it.
    if (mask != nullptr) {
        if (!AppendCaller(block, mask, n)) return false;
    } else {
        block.resize(block.size() + n, values != nullptr ? 0xFF : absentBoth);
    }
    if (values != nullptr) return AppendCaller(block, values, n);
    block.resize(block.size() + n, absentValues);
    return true;
}

std::uint32_t ConfigureMaskedImpl(std::uint32_t deviceIndex, const void* pOuts,
                                  const void* pOutsMask, const void* pData, const void* pDataMask,
                                  const void* pTristates, const void* pTristatesMask) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (d.Tristates == 0) return rc::kNoCapability;
    const std::uint32_t m = MaskBytes(d.DIOConfigBits);
    Bytes block;
    // The block runs mask then values for outputs, data and tristates in turn. Leaving out both
    // data pointers sends values of 0xFF under a mask of 0x00; leaving out both tristate pointers
    // sends values of 0x00 under a mask of 0xFF.
    if (!AppendPair(block, pOuts, pOutsMask, m, 0x00, 0x00) ||
        !AppendPair(block, pData, pDataMask, d.DIOBytes, 0xFF, 0x00) ||
        !AppendPair(block, pTristates, pTristatesMask, MaskBytes(d.Tristates), 0x00, 0xFF))
        return rc::kNoAccess;
    // The data values as sent, whatever their mask.
    std::memcpy(d.LastDIOData.data(), block.data() + 2 * std::size_t{m} + d.DIOBytes, d.DIOBytes);
    // The image was taken from behind the output pair (2 x m bytes) and the data mask (DIOBytes):
    // with m = 2 and 4 ports, from offset 8. A change to the block's order must change that offset
    // too.
    return ControlOut(slot, req::kDIOConfigureMasked, 0, 0,
                      static_cast<std::uint32_t>(block.size()), block.data());
}

std::uint32_t ConfigurationQueryImpl(std::uint32_t deviceIndex, void* pOutMask,
                                     void* pTristateMask) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (d.Tristates == 0) return rc::kNoCapability;
    if (pOutMask == nullptr || pTristateMask == nullptr) return rc::kInvalidParameter;
    const std::uint32_t m = MaskBytes(d.DIOConfigBits);
    const std::uint32_t t = MaskBytes(d.Tristates);
    // Both buffers are tested together before the request, so a bad one fails without any traffic
    // and without the other being filled.
    if (!norvex::CallerWritable(pOutMask, m, pTristateMask, t)) return rc::kNoAccess;
    // Bytes the module does not send read as zeros.
    Bytes scratch(std::size_t{m} + t, 0);
    std::uint32_t length = m + t;
    const std::uint32_t r =
        ControlIn(slot, req::kDIOConfigQuery, 0, static_cast<std::uint16_t>(d.DIOBytes), length,
                  scratch.data(), true);
    // Runs even when the request failed: the caller then gets whatever reached scratch, zeros
    // elsewhere, and still sees the request's code in r. The output mask comes first in the reply,
    // the tristate mask from offset m.
    if (!norvex::SafeWrite(pOutMask, scratch.data(), m) ||
        !norvex::SafeWrite(pTristateMask, scratch.data() + m, t))
        return rc::kNoAccess;
    return r;
}

std::uint32_t Write1Impl(std::uint32_t deviceIndex, std::uint32_t line, std::uint8_t bData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (line / 8 >= d.DIOBytes) return rc::kInvalidAddress;
    const auto bit = static_cast<std::uint8_t>(1u << (line % 8));
    std::uint8_t& port = d.LastDIOData[line / 8];
    // The image is updated whichever request follows, so a later whole-image write keeps this
    // line's level.
    port = static_cast<std::uint8_t>(bData != 0 ? port | bit : port & ~bit);
    const TPNPData pnp = PNPRecord(slot);
    // The field's presence is tested before its value is relied on. The short form has no data:
    // the level travels in the request's value and the line number in its index.
    if (d.bFirmware20 && PNPFieldPresent(pnp, pnp.HasDIOWrite1) && pnp.HasDIOWrite1 != 0)
        return ControlOut(slot, req::kDIOWrite, SignWidened(bData),
                          static_cast<std::uint16_t>(line), 0, nullptr);
    // Otherwise the whole image goes out, with the new bit already in it and the other lines at
    // their stored levels.
    return SendImage(slot);
}

// Changes one byte of the stored image and sends all of it, so the other ports are written again
// with their stored values.
std::uint32_t Write8Impl(std::uint32_t deviceIndex, std::uint32_t port, std::uint8_t value) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (port >= d.DIOBytes) return rc::kInvalidAddress;
    d.LastDIOData[port] = value;
    return SendImage(slot);
}

std::uint32_t WriteAllImpl(std::uint32_t deviceIndex, const void* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (pData == nullptr) return rc::kInternalError;
    // Read into a separate buffer so that a failed read cannot leave LastDIOData half replaced.
    // The new image keeps the length of DIOBytes that the other functions index by.
    Bytes image(d.DIOBytes);
    if (!norvex::SafeRead(image.data(), pData, image.size())) return rc::kNoAccess;
    d.LastDIOData = std::move(image);
    return SendImage(slot);
}

// One port's levels, or one line's (bit >= 0): 0 or 1.
std::uint32_t ReadPart(std::uint32_t deviceIndex, std::uint32_t port, int bit, std::uint8_t* out) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    if (port >= Device(slot).DIOBytes) return rc::kInvalidAddress;
    if (out == nullptr) return rc::kInternalError;
    // Tested before the request, so that an unwritable byte costs no transfer.
    if (!norvex::CallerWritable(out, 1)) return rc::kNoAccess;
    Bytes ports;
    // Every port is read even for a single line; the wanted byte is then picked out.
    if (const std::uint32_t r = ReadPorts(slot, ports)) return r;
    std::uint8_t value = ports[port];
    // With port value 0xA0 and bit 5, the shift gives 0x05 and the mask leaves 1.
    if (bit >= 0) value = (value >> bit) & 1;
    // Checked writable above, before anything was sent.
    std::memcpy(out, &value, 1);
    return rc::kSuccess;
}

// Reads with the caller's buffer as the target, without a copy in between, so it must have room
// for DIOBytes bytes.
std::uint32_t ReadAllImpl(std::uint32_t deviceIndex, void* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDigital(deviceIndex, slot)) return r;
    std::uint32_t length = Device(slot).DIOBytes;
    return GenericVendorReadImpl(slot, req::kDIORead, 0, 0, &length, pData);
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC DIO_Configure(uint32_t DeviceIndex, uint8_t bTristate, void* pOutMask,
                                          void* pData) {
    return norvex::Guarded([&] { return ConfigureImpl(DeviceIndex, bTristate, pOutMask, pData); });
}

KORIX_API uint32_t KORIX_CC DIO_ConfigureEx(uint32_t DeviceIndex, void* pOutMask, void* pData,
                                            void* pTristateMask) {
    return norvex::Guarded(
        [&] { return ConfigureExImpl(DeviceIndex, pOutMask, pData, pTristateMask); });
}

// Any of the six pointers may be null; AppendPair then supplies the fill bytes for that part.
KORIX_API uint32_t KORIX_CC DIO_ConfigureMasked(uint32_t DeviceIndex, void* pOuts, void* pOutsMask,
                                                void* pData, void* pDataMask, void* pTristates,
                                                void* pTristatesMask) {
    return norvex::Guarded([&] {
        return ConfigureMaskedImpl(DeviceIndex, pOuts, pOutsMask, pData, pDataMask, pTristates,
                                   pTristatesMask);
    });
}

KORIX_API uint32_t KORIX_CC DIO_ConfigurationQuery(uint32_t DeviceIndex, void* pOutMask,
                                                   void* pTristateMask) {
    return norvex::Guarded(
        [&] { return ConfigurationQueryImpl(DeviceIndex, pOutMask, pTristateMask); });
}

KORIX_API uint32_t KORIX_CC DIO_Write1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t bData) {
    return norvex::Guarded([&] { return Write1Impl(DeviceIndex, BitIndex, bData); });
}

KORIX_API uint32_t KORIX_CC DIO_Write8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t Data) {
    return norvex::Guarded([&] { return Write8Impl(DeviceIndex, ByteIndex, Data); });
}

KORIX_API uint32_t KORIX_CC DIO_WriteAll(uint32_t DeviceIndex, void* pData) {
    return norvex::Guarded([&] { return WriteAllImpl(DeviceIndex, pData); });
}

// Splits the line number for ReadPart: 13 becomes port 1, bit 5. A line beyond the last port is
// refused there by the port check.
KORIX_API uint32_t KORIX_CC DIO_Read1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t* pBuffer) {
    return norvex::Guarded([&] {
        return ReadPart(DeviceIndex, BitIndex / 8, static_cast<int>(BitIndex % 8), pBuffer);
    });
}

// A bit of -1 asks ReadPart for the port's whole byte.
KORIX_API uint32_t KORIX_CC DIO_Read8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t* pBuffer) {
    return norvex::Guarded([&] { return ReadPart(DeviceIndex, ByteIndex, -1, pBuffer); });
}

KORIX_API uint32_t KORIX_CC DIO_ReadAll(uint32_t DeviceIndex, void* pBuffer) {
    return norvex::Guarded([&] { return ReadAllImpl(DeviceIndex, pBuffer); });
}

// Answers with a fixed code and ignores its arguments, so no module is looked up or opened.
KORIX_API uint32_t KORIX_CC KORIX_OfflineWrite1(uint32_t, uint32_t, uint8_t) {
    return rc::kNotSupported;
}

// The result byte is left unwritten, so callers must go by the return code.
KORIX_API uint32_t KORIX_CC KORIX_OfflineRead1(uint32_t, uint32_t, uint8_t*) {
    return rc::kNotSupported;
}

} // extern "C"
