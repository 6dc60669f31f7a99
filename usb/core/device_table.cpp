// The device table, index resolution, opening and failed-transfer translation.
#include "device_table.h"

#include "capabilities.h"
#include "continuous.h"
#include "discovery.h"
#include "identity.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/last_error.h"
#include "requests.h"
#include "slot_threads.h"
#include "transport.h"

namespace korix {

namespace {

// idProduct of a USB device descriptor.
std::uint32_t ProductId(const std::uint8_t* descriptor) {
    return descriptor[req::kIdProductOffset] | (descriptor[req::kIdProductOffset + 1] << 8);
}

} // namespace

std::recursive_mutex& TableLock() {
    static std::recursive_mutex lock;
    return lock;
}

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
        // A slot a library thread found removed is removed, though not yet closed.
        if (!Device(k).bGotHandle || SlotMarkedRemoved(k)) continue;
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
    if (CloseIfMarkedRemoved(slot)) return rc::kDeviceRemoved;
    TDeviceData& d = Device(slot);
    if (d.bOpen && d.bGotHandle) return rc::kSuccess;
    // Two threads' first calls on a module open it once; a discovery or close on another
    // thread waits until the record is whole.
    std::lock_guard lock(TableLock());
    if (!d.bGotHandle) return d.bDeviceWasHere ? rc::kDeviceRemoved : rc::kFileNotFound;
    if (d.bOpen) return rc::kSuccess;

    d.PID = 0xFFFFFFFF;
    std::uint8_t descriptor[req::kDeviceDescriptorLength] = {};
    switch (d.USBDriverType) {
    case dtWinUSB: {
        std::uint32_t length = 0;
        if (!os::platform().WinUsbGetDescriptor(GetTransferHandle(slot), req::kDeviceDescriptorType,
                                                0, req::kLanguageEnglishUS, descriptor,
                                                sizeof descriptor, &length))
            return TranslateTransferError(slot);
        if (length < sizeof descriptor) return rc::kReadFault;
        d.PID = ProductId(descriptor);
        break;
    }
    case dtCyUSB2:
    case dtCyUSB3: {
        std::uint32_t length = sizeof descriptor;
        const std::uint32_t r = DriverControlIn(slot, req::kStandardIn, req::kGetDescriptor,
                                                req::kDeviceDescriptorValue, 0, length, descriptor);
        if (r != rc::kSuccess) length = 0; // nothing came back
        if (length < sizeof descriptor) return rc::kReadFault;
        d.PID = ProductId(descriptor);
        break;
    }
    default:
        d.PID = 0; // a transport the library cannot ask
    }
    FillCapabilities(d);
    // The fast scans' blocks were another module's (or this one's before it left).
    d.FastITConfig.clear();
    d.FastITBakConfig.clear();
    d.CSA_FastConfig.clear();
    d.CSA_FastBakConfig.clear();
    // Known products describe themselves; a module without the record still opens.
    if (d.bGetName) ReadPNPData(slot);
    d.bOpen = true;
    return rc::kSuccess;
}

std::uint32_t ResolveAndOpen(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    return OpenDeviceRecord(slot);
}

std::uint32_t TranslateTransferError(std::uint32_t slot) {
    const std::uint32_t e = norvex::LastError();
    if (e == os::err::kSuccess) return rc::kGenFailure;
    if (!IsRemovalError(e)) return e;
    // A library thread leaves the closing to the application's next call.
    if (RemovalOnlyMarked()) {
        MarkSlotRemoved(slot);
        return rc::kDeviceRemoved;
    }
    return CloseRemovedSlot(slot);
}

void LibraryLoad() {
    norvex::SetLibraryUnloading(false);
    AllowContinuousStarts();
    BindWinUsb();
    try {
        EnumerateDevices();
    } catch (...) {
        // The library loads even when the first discovery fails.
    }
}

void LibraryUnload(norvex::JoinMode mode) {
    // A thread a callback is making cannot begin under the loader lock: it is given up.
    const bool underLoaderLock = mode == norvex::JoinMode::kUnderLoaderLock;
    if (underLoaderLock) norvex::SetLibraryUnloading(true);
    try {
        RefuseContinuousStarts(mode);
    } catch (...) {
    }
    for (std::uint32_t k = 0; k < kMaxDevices; ++k) {
        try {
            EndSlotThreads(k, mode, SlotEnd::kUnload);
        } catch (...) {
            // Unloading goes on whatever failed.
        }
    }
    // An end a callback began while the slots were being ended (it took its acquisition
    // first) finishes before the deliveries it leaves behind are reaped.
    try {
        RefuseContinuousStarts(mode);
    } catch (...) {
    }
    try {
        EndDetachedDeliveries(mode);
    } catch (...) {
    }
    if (underLoaderLock) norvex::KeepLibraryForAbandonedThreads();
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ResolveDeviceIndex(uint32_t DeviceIndex) {
    return norvex::GuardedValue(kInvalidIndex, [&] {
        std::uint32_t slot = 0;
        const std::uint32_t r = ResolveIndex(DeviceIndex, slot);
        norvex::SetLastError(r);
        return r == rc::kSuccess ? slot : kInvalidIndex;
    });
}

#ifndef _WIN32
KORIX_API uint32_t KORIX_CC KORIX_GetLastError(void) {
    return norvex::LastError();
}
#endif

} // extern "C"
