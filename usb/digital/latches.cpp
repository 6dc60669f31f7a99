// Input capture of modules with the newer firmware: the input latches, which hold the
// edges the inputs made between two reads, and the configurable input debouncer.
#include "korix.h"
#include "newer_firmware.h"
#include "norvex/boundary.h"
#include "result_codes.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korix {

namespace {

// The latch reply: three blocks of one byte per port.
constexpr std::uint32_t kLatchBlocks = 3;

// Sizes `reply` for the slot's ports and fills it with one control read. `length` goes in as the
// size asked for and comes back as what ControlIn reports, so a caller that needs the full reply
// must compare the two.
std::uint32_t ReadLatches(std::uint32_t slot, std::vector<std::uint8_t>& reply,
                          std::uint32_t& length) {
    reply.assign(kLatchBlocks * std::size_t{Device(slot).DIOBytes}, 0);
    length = static_cast<std::uint32_t>(reply.size());
    return ControlIn(slot, req::kDIOLatchRead, 0, 0, length, reply.data(), true);
}

// The divisor is copied into a local byte first, so the transfer never reads from the caller's
// pointer.
std::uint32_t SetDivisorImpl(std::uint32_t deviceIndex, const std::uint8_t* pDivisor) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    std::uint8_t divisor = 0;
    if (!norvex::ReadArg(pDivisor, &divisor)) return rc::kNoAccess;
    return SendOperation(slot, req::kLatchDivisorIndex, 1, &divisor);
}

// Reading is what empties the latches, so a reset is a read whose reply is dropped. The length is
// not checked here: a short reply still counts as success.
std::uint32_t ResetImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    std::vector<std::uint8_t> reply;
    std::uint32_t length = 0;
    return ReadLatches(slot, reply, length);
}

std::uint32_t ReadImpl(std::uint32_t deviceIndex, void* pLatch1, void* pLatch2, void* pLatch3,
                       std::uint32_t* pSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    const std::uint32_t ports = Device(slot).DIOBytes;
    std::uint32_t room = 0;
    if (!norvex::ReadArg(pSize, &room)) return rc::kNoAccess;
    // `n` limits only the copying. The module is still asked for every port, so edges of ports
    // beyond the caller's room are gone after this call.
    const std::uint32_t n = std::min(room, ports);
    // Reading empties the latches: the buffers are checked first, so that no edge the
    // module held is lost to a buffer that cannot take it.
    if (!norvex::CallerWritable(pSize, sizeof *pSize) || !norvex::CallerWritable(pLatch1, n) ||
        !norvex::CallerWritable(pLatch2, n) || !norvex::CallerWritable(pLatch3, n))
        return rc::kNoAccess;
    std::vector<std::uint8_t> reply;
    std::uint32_t length = 0;
    if (const std::uint32_t r = ReadLatches(slot, reply, length)) return r;
    // The blocks are found by fixed offsets, so a short reply is refused whole: with 4 ports, 11
    // bytes instead of 12 give kInvalidData and the caller's buffers stay as they were.
    if (length < reply.size()) return rc::kInvalidData;
    // The reply's blocks in the order the caller's buffers take them: second, third, first.
    const std::uint8_t* block = reply.data();
    // With 4 ports and room for 2, the buffers get reply bytes 4-5, 8-9 and 0-1, and `pSize` gets
    // 4, the port count rather than the bytes copied. It is written last, so it changes only once
    // all three blocks are stored.
    if (!norvex::SafeWrite(pLatch1, block + ports, n) ||
        !norvex::SafeWrite(pLatch2, block + 2 * std::size_t{ports}, n) ||
        !norvex::SafeWrite(pLatch3, block, n) || !norvex::WriteArg(pSize, ports))
        return rc::kNoAccess;
    return rc::kSuccess;
}

std::uint32_t DebSetConfigImpl(std::uint32_t deviceIndex, const void* pConfig,
                               const std::uint32_t* pSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    std::uint32_t size = 0;
    if (!norvex::ReadArg(pSize, &size)) return rc::kNoAccess;
    // Checked before the allocation, so the caller's size cannot ask for an arbitrarily large
    // buffer. A longer configuration is refused, not cut.
    if (size > req::kNewerConfigMaxSize) return rc::kBadLength;
    std::vector<std::uint8_t> config(size);
    if (!norvex::SafeRead(config.data(), pConfig, size)) return rc::kNoAccess;
    return SendOperation(slot, req::kDebouncerConfigIndex, size, config.data());
}

// There is no size argument: `pData` must be readable and writable for one byte per port of the
// module.
std::uint32_t DebReadAllImpl(std::uint32_t deviceIndex, void* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    // The caller's bytes stand where the module sends none.
    std::vector<std::uint8_t> inputs(Device(slot).DIOBytes);
    if (!norvex::SafeRead(inputs.data(), pData, inputs.size()) ||
        !norvex::CallerWritable(pData, inputs.size()))
        return rc::kNoAccess;
    auto length = static_cast<std::uint32_t>(inputs.size());
    const std::uint32_t r =
        ControlIn(slot, req::kDIODebouncedRead, 0, 0, length, inputs.data(), true);
    // A failed read returns before the copy, leaving the caller's buffer untouched.
    if (r != rc::kSuccess) return r;
    // Only the bytes received are written back, and the minimum keeps the copy inside `inputs`. A
    // short reply is still a success, and the caller is not told its length.
    return norvex::SafeWrite(pData, inputs.data(), std::min<std::size_t>(length, inputs.size()))
               ? rc::kSuccess
               : rc::kNoAccess;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC DIO_Latch_SetDivisor(uint32_t DeviceIndex, uint8_t* pDivisor) {
    return norvex::Guarded([&] { return SetDivisorImpl(DeviceIndex, pDivisor); });
}

KORIX_API uint32_t KORIX_CC DIO_Latch_Reset(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return ResetImpl(DeviceIndex); });
}

// `pSize` in: the bytes each of the three buffers can take; out: the module's port count, which
// exceeds the value passed in when the blocks were cut.
KORIX_API uint32_t KORIX_CC DIO_Latch_Read(uint32_t DeviceIndex, void* pLatch1, void* pLatch2,
                                           void* pLatch3, uint32_t* pSize) {
    return norvex::Guarded([&] { return ReadImpl(DeviceIndex, pLatch1, pLatch2, pLatch3, pSize); });
}

KORIX_API uint32_t KORIX_CC DIO_Deb_SetConfig(uint32_t DeviceIndex, void* pConfig,
                                              uint32_t* pConfigSize) {
    return norvex::Guarded([&] { return DebSetConfigImpl(DeviceIndex, pConfig, pConfigSize); });
}

KORIX_API uint32_t KORIX_CC DIO_Deb_ReadAll(uint32_t DeviceIndex, void* pData) {
    return norvex::Guarded([&] { return DebReadAllImpl(DeviceIndex, pData); });
}

} // extern "C"
