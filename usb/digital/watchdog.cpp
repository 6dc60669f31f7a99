// The watchdog of modules with the newer firmware: configured with a time-out and
// configuration bytes, kept alive by reading its status (a pet is nothing more), and left
// to put the module's outputs into their safe state when the host stops.
#include "korix.h"
#include "newer_firmware.h"
#include "norvex/boundary.h"
#include "result_codes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korix {

namespace {

// A pet reads this many status bytes and drops them.
constexpr std::uint32_t kPetBytes = 2;

std::uint32_t SetConfigImpl(std::uint32_t deviceIndex, const double* pTimeout, const void* pConfig,
                            const std::uint32_t* pCount) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    double timeout = 0;
    std::uint32_t count = 0;
    if (!norvex::ReadArg(pTimeout, &timeout) || !norvex::ReadArg(pCount, &count))
        return rc::kNoAccess;
    if (std::isnan(timeout)) return rc::kInvalidParameter;
    std::uint16_t word = 0;
    if (timeout >= 0xFFFF)
        word = 0xFFFF;
    else if (timeout > 0)
        word = static_cast<std::uint16_t>(std::nearbyint(timeout)); // halves to even
    if (count > req::kNewerConfigMaxSize) return rc::kBadLength;
    std::vector<std::uint8_t> block(2 + std::size_t{count});
    block[0] = static_cast<std::uint8_t>(word & 0xFF);
    block[1] = static_cast<std::uint8_t>(word >> 8);
    if (!norvex::SafeRead(block.data() + 2, pConfig, count)) return rc::kNoAccess;
    return SendOperation(slot, req::kWatchdogIndex, static_cast<std::uint32_t>(block.size()),
                         block.data());
}

std::uint32_t GetStatusImpl(std::uint32_t deviceIndex, void* pStatus, std::uint32_t* pSize) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    std::uint32_t room = 0;
    if (!norvex::ReadArg(pSize, &room)) return rc::kNoAccess;
    if (room > req::kNewerConfigMaxSize) return rc::kBadLength;
    // The caller's own bytes stand where the module sends none.
    std::vector<std::uint8_t> status(room);
    if (!norvex::SafeRead(status.data(), pStatus, room)) return rc::kNoAccess;
    std::uint32_t length = room;
    const std::uint32_t r =
        ControlIn(slot, req::kWatchdogStatus, 0, req::kWatchdogIndex, length, status.data(), true);
    length = std::min(length, room);
    if (!norvex::SafeWrite(pStatus, status.data(), length) || !norvex::WriteArg(pSize, length))
        return rc::kInternalError;
    return r;
}

std::uint32_t PetImpl(std::uint32_t deviceIndex, std::uint32_t watchdog) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenNewerFirmware(deviceIndex, slot)) return r;
    if (watchdog != 0) return rc::kInvalidFlagNumber;
    std::uint8_t status[kPetBytes] = {};
    std::uint32_t length = sizeof status;
    return ControlIn(slot, req::kWatchdogStatus, 0, req::kWatchdogIndex, length, status, true);
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC WDG_SetConfig(uint32_t DeviceIndex, double* pTimeout, void* pConfig,
                                          uint32_t* pConfigSize) {
    return norvex::Guarded(
        [&] { return SetConfigImpl(DeviceIndex, pTimeout, pConfig, pConfigSize); });
}

KORIX_API uint32_t KORIX_CC WDG_GetStatus(uint32_t DeviceIndex, void* pStatus,
                                          uint32_t* pStatusSize) {
    return norvex::Guarded([&] { return GetStatusImpl(DeviceIndex, pStatus, pStatusSize); });
}

KORIX_API uint32_t KORIX_CC WDG_Pet(uint32_t DeviceIndex, uint32_t WDGIndex) {
    return norvex::Guarded([&] { return PetImpl(DeviceIndex, WDGIndex); });
}

} // extern "C"
