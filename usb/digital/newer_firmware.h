// What the digital features of the newer firmware (watchdog, automatic mapping, PWM,
// latches, debouncer) share: every one first asks whether the module runs that firmware,
// and most settings travel as an operation of the multi-function request.
#pragma once

#include "device_table.h"
#include "identity.h"
#include "requests.h"
#include "transport.h"

#include <cstdint>

namespace korix {

// Resolves the index, opens the module and asks for the newer firmware: 0, or the first
// failure (50 when the firmware is older).
inline std::uint32_t OpenNewerFirmware(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    return CheckFirmware20(slot);
}

// Sends one operation (the request's index) of the multi-function request, value 0.
inline std::uint32_t SendOperation(std::uint32_t slot, std::uint16_t operation,
                                   std::uint32_t length, const void* data) {
    return ControlOut(slot, req::kMultiFunction, 0, operation, length, data);
}

} // namespace korix
