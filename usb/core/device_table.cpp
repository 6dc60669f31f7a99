// The device table, index resolution, opening and failed-transfer translation.
#include "device_table.h"

#include "boundary.h"
#include "capabilities.h"
#include "discovery.h"
#include "korix.h"
#include "requests.h"
#include "transport.h"

namespace korix {

std::array<TDeviceData, kMaxDevices>& Devices() {
    static std::array<TDeviceData, kMaxDevices> table;
    return table;
}

std::uint32_t ResolveIndex(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (deviceIndex == siReloadOnly) {
        for (std::uint32_t k = 0; k < kMaxDevices; ++k)
            CloseSlot(k);
        EnumerateDevices();
        deviceIndex = siOnly;
    }
    if (deviceIndex != siOnly && deviceIndex != siFirst) {
        if (deviceIndex >= kMaxDevices) return rc::kInvalidIndex;
        slot = deviceIndex;
        return rc::kSuccess;
    }
    bool found = false;
    for (std::uint32_t k = 0; k < kMaxDevices; ++k) {
        if (!Device(k).bGotHandle) continue;
        if (deviceIndex == siFirst) {
            slot = k;
            return rc::kSuccess;
        }
        if (found) return rc::kDupName;
        found = true;
        slot = k;
    }
    return found ? rc::kSuccess : rc::kFileNotFound;
}

std::uint32_t OpenDeviceRecord(std::uint32_t slot) {
    TDeviceData& d = Device(slot);
    if (!d.bGotHandle) return d.bDeviceWasHere ? rc::kDeviceRemoved : rc::kFileNotFound;
    if (d.bOpen) return rc::kSuccess;

    d.PID = 0xFFFFFFFF;
    std::uint8_t descriptor[18] = {};
    switch (d.USBDriverType) {
    case dtWinUSB: {
        std::uint32_t transferred = 0;
        if (!os::platform().WinUsbGetDescriptor(GetTransferHandle(slot), 1, 0, 0x0409, descriptor,
                                                sizeof descriptor, &transferred))
            return TranslateTransferError(slot);
        d.PID = descriptor[10] | (descriptor[11] << 8);
        break;
    }
    case dtCyUSB2:
    case dtCyUSB3: {
        std::uint32_t length = sizeof descriptor;
        const std::uint32_t r = DriverControlIn(slot, 0x80, req::kGetDescriptor,
                                                req::kDeviceDescriptorValue, 0, length, descriptor);
        if (r != rc::kSuccess) length = 0; // nothing came back
        if (length < sizeof descriptor) return rc::kReadFault;
        if (r != rc::kSuccess) return r;
        d.PID = descriptor[10] | (descriptor[11] << 8);
        break;
    }
    default:
        d.PID = 0;
    }
    FillCapabilities(d);
    // The plug-and-play record of known products is read here once identification exists.
    d.bOpen = true;
    return rc::kSuccess;
}

std::uint32_t ResolveAndOpen(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    return OpenDeviceRecord(slot);
}

std::uint32_t TranslateTransferError(std::uint32_t slot) {
    const std::uint32_t e = os::LastError();
    switch (e) {
    case 0:
        return rc::kGenFailure;
    case os::err::kFileNotFound:
    case os::err::kInvalidHandle:
    case os::err::kDeviceNotConnected:
    case os::err::kDeviceRemoved: {
        CloseSlot(slot);
        TDeviceData& d = Device(slot);
        d.bDeviceWasHere = true;
        d.bOpen = false;
        d.bDACOpen = false;
        d.bDACClosing = false;
        return rc::kDeviceRemoved;
    }
    default:
        return e;
    }
}

void LibraryLoad() {
    BindWinUsb();
    try {
        EnumerateDevices();
    } catch (...) {
        // The library loads even when the first discovery fails.
    }
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ResolveDeviceIndex(uint32_t DeviceIndex) {
    return GuardedIndex([&] {
        std::uint32_t slot = 0;
        const std::uint32_t r = ResolveIndex(DeviceIndex, slot);
        os::SetLastError(r);
        return r == rc::kSuccess ? slot : kInvalidIndex;
    });
}

#ifndef _WIN32
KORIX_API uint32_t KORIX_CC KORIX_GetLastError(void) {
    return os::LastError();
}
#endif

} // extern "C"
