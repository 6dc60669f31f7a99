// Discovery of attached modules, closing, and the device-level exports.
#include "discovery.h"

#include "continuous.h"
#include "device_table.h"
#include "interface_classes.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/last_error.h"
#include "requests.h"
#include "slot_threads.h"
#include "transport.h"

#include <algorithm>

namespace korix {

namespace {

bool SlotFree(const TDeviceData& d) {
    return !d.bGotHandle && !d.bDeviceWasHere;
}

// The path a thread's own driver handle is opened by, read under the handle table's lock
// (a thread of a closed slot may still look for its handle while the slot is refilled).
void SetDevicePath(TDeviceData& d, const std::string& path) {
    std::lock_guard lock(d.hHandleTableMutex);
    d.DevPath = path;
}

std::uint32_t LowestFreeSlot() {
    for (std::uint32_t k = 0; k < kMaxDevices; ++k)
        if (SlotFree(Device(k))) return k;
    return kMaxDevices;
}

void FillSlot(std::uint32_t slot, const std::string& path, os::Handle transferHandle,
              os::Handle winUsbFile, TUSBDriverType type) {
    TDeviceData& d = Device(slot);
    AddTransferHandle(slot, transferHandle);
    d.bGotHandle = true;
    d.hWinUSBFile = winUsbFile;
    d.USBDriverType = type;
    const bool sameModule = d.ModulePath == path;
    ClearAttachmentState(d, sameModule);
    // The host copy of the outputs stays with the module that set them when it comes back
    // to its slot, as its open digital stream does; another module starts from zeros
    // (opening sizes the copy).
    if (!sameModule) d.LastDIOData.clear();
    d.ModulePath = path;
}

} // namespace

std::vector<std::string> ListInterfacePaths(const os::Guid& cls) {
    return os::platform().ListInterfacePaths(cls);
}

void AddDriverDevices(const os::Guid& cls) {
    std::lock_guard lock(TableLock());
    for (const std::string& path : ListInterfacePaths(cls)) {
        const bool known = std::any_of(Devices().begin(), Devices().end(), [&](const auto& d) {
            return d.bGotHandle && d.DevPath == path;
        });
        if (known) continue;
        const os::Handle h = os::platform().OpenDevicePath(path, true);
        if (h == os::kInvalidHandle) continue;
        const std::uint32_t slot = LowestFreeSlot();
        if (slot == kMaxDevices) {
            os::platform().CloseHandle(h);
            return;
        }
        FillSlot(slot, path, h, 0, QueryDriverType(h));
        SetDevicePath(Device(slot), path);
    }
}

void AddWinUSBDevices(const os::Guid& cls) {
    if (!WinUsbBound()) return;
    std::lock_guard lock(TableLock());
    for (const std::string& path : ListInterfacePaths(cls)) {
        // The library's own handle is exclusive, so a module already in the table fails here.
        const os::Handle file = os::platform().OpenDevicePath(path, false);
        if (file == os::kInvalidHandle) continue;
        os::Handle iface = 0;
        if (!os::platform().WinUsbInitialize(file, &iface)) {
            os::platform().CloseHandle(file);
            continue;
        }
        const std::uint32_t slot = LowestFreeSlot();
        if (slot == kMaxDevices) {
            os::platform().WinUsbFree(iface);
            os::platform().CloseHandle(file);
            return;
        }
        FillSlot(slot, path, iface, file, dtWinUSB);
        // A path left from a driver module that held the slot before would make that
        // module look present to the driver search.
        SetDevicePath(Device(slot), {});
    }
}

void EnumerateDevices() {
    // Slots a library thread found removed are closed first: they are not free, and their
    // modules are not in the table any more.
    CloseSlotsMarkedRemoved();
    std::lock_guard lock(TableLock());
    AddDriverDevices(kDriverInterfaceClass);
    AddWinUSBDevices(kWinUsbInterfaceClass);
}

std::uint32_t CloseSlot(std::uint32_t slot, bool removed) {
    // Every library thread of the slot ends before its handles go, and no acquisition
    // starts behind them (a callback restarting its own); from then on nothing marks the
    // slot.  Ending them takes no lock of the table: a callback may call the library
    // meanwhile.
    HoldContinuousStarts(slot, true);
    struct Release {
        std::uint32_t slot;
        ~Release() { HoldContinuousStarts(slot, false); }
    } release{slot};
    EndSlotThreads(slot, norvex::JoinMode::kNormal);
    std::lock_guard tableLock(TableLock());
    TDeviceData& d = Device(slot);
    d.bRemovalMarked.store(false);
    std::uint32_t result = rc::kSuccess;
    if (d.bGotHandle) {
        try {
            // A call blocked in a transfer on a handle about to go returns (995).
            AbortPipesInFlight(slot);
            {
                std::lock_guard lock(d.hHandleTableMutex);
                for (const THandleTableEntry& e : d.HandleTable) {
                    if (d.USBDriverType == dtWinUSB)
                        os::platform().WinUsbFree(e.hDevice);
                    else
                        os::platform().CloseHandle(e.hDevice);
                }
                d.HandleTable.clear();
            }
            if (d.USBDriverType == dtWinUSB) os::platform().CloseHandle(d.hWinUSBFile);
        } catch (...) {
            const std::uint32_t e = norvex::LastError();
            result = e == 0 ? rc::kGenFailure : e;
        }
        d.bGotHandle = false;
        d.hWinUSBFile = 0;
    } else if (!d.bDeviceWasHere && !removed) {
        result = rc::kInvalidHandle;
    }
    d.bDeviceWasHere = removed;
    if (removed) ClearAttachmentState(d);
    return result;
}

namespace {

std::uint32_t GetDevicesImpl() {
    EnumerateDevices();
    std::uint32_t mask = 0;
    for (std::uint32_t k = 0; k < kMaxDevices; ++k)
        if (OpenDeviceRecord(k) == rc::kSuccess) mask |= 1u << k;
    return mask;
}

void ClearDevicesImpl() {
    CloseSlotsMarkedRemoved();
    for (std::uint32_t k = kMaxDevices; k-- > 0;) {
        TDeviceData& d = Device(k);
        {
            std::lock_guard lock(TableLock());
            if (!d.bGotHandle) {
                d.bDeviceWasHere = false;
                continue;
            }
        }
        // Opened first: bGetName belongs to the module opening identifies, not to one
        // that held the slot before.
        if (OpenDeviceRecord(k) != rc::kSuccess || !d.bGetName) continue;
        // Probe the module by reading its product name; one that has gone becomes removed.
        std::uint8_t name[req::kProductNameLength];
        std::uint32_t length = sizeof name;
        const TUSBDriverType type = d.USBDriverType;
        const std::uint32_t r =
            ControlIn(k, req::kGetDescriptor, req::kProductStringValue, 0, length, name);
        // A WinUSB transfer is translated by the transport; a kernel-driver read reports
        // the system's error as it is, whatever it is.
        if (r != rc::kSuccess && type != dtWinUSB) TranslateTransferError(k);
    }
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC GetDevices(void) {
    try {
        return GetDevicesImpl();
    } catch (...) {
        return 0; // a mask of none: nothing could be opened
    }
}

KORIX_API uint32_t KORIX_CC KORIX_CloseDevice(uint32_t DeviceIndex) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveIndex(DeviceIndex, slot)) return r;
        return CloseSlot(slot);
    });
}

KORIX_API uint32_t KORIX_CC KORIX_ReloadDeviceLinks(void) {
    return norvex::Guarded([] {
        for (std::uint32_t k = 0; k < kMaxDevices; ++k)
            CloseSlot(k);
        EnumerateDevices();
        return rc::kSuccess;
    });
}

KORIX_API uint32_t KORIX_CC ClearDevices(void) {
    return norvex::Guarded([] {
        ClearDevicesImpl();
        return rc::kSuccess;
    });
}

KORIX_API uint32_t KORIX_CC GetDeviceHandle(uint32_t DeviceIndex, KORIX_HANDLE* pHandle) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        const auto handle = reinterpret_cast<KORIX_HANDLE>(GetTransferHandle(slot));
        return norvex::WriteArg(pHandle, handle) ? rc::kSuccess : rc::kInternalError;
    });
}

KORIX_API uint32_t KORIX_CC GetPipes(uint32_t DeviceIndex, uint32_t* pPipeCount, uint32_t* pPipes) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        TDeviceData& d = Device(slot);
        if (d.USBDriverType == dtCyUSB2 || d.USBDriverType == dtCyUSB3) return rc::kNotSupported;
        if (d.USBDriverType != dtWinUSB) return rc::kSuccess;
        const os::Handle h = GetTransferHandle(slot);
        norvex::SetLastError(rc::kGenFailure);
        os::InterfaceDescriptor desc{};
        if (!os::platform().WinUsbQueryInterfaceSettings(h, 0, &desc)) {
            // The caller's count is written first; writing it keeps the last error.
            if (!norvex::WriteArg<std::uint32_t>(pPipeCount, 0)) return rc::kInternalError;
            return TranslateTransferError(slot);
        }
        std::uint32_t room = 0;
        if (!norvex::ReadArg<std::uint32_t>(pPipeCount, &room) ||
            !norvex::WriteArg<std::uint32_t>(pPipeCount, desc.bNumEndpoints))
            return rc::kInternalError;
        const std::uint32_t n = std::min<std::uint32_t>(room, desc.bNumEndpoints);
        for (std::uint32_t i = 0; i < n; ++i)
            if (!norvex::WriteArg<std::uint32_t>(pPipes + i, 0xFFFFFFFF)) return rc::kInternalError;
        for (std::uint32_t i = 0; i < n; ++i) {
            os::PipeInformation info{};
            if (!os::platform().WinUsbQueryPipe(h, 0, static_cast<std::uint8_t>(i), &info))
                return TranslateTransferError(slot);
            if (!norvex::WriteArg<std::uint32_t>(pPipes + i, info.PipeId | (info.PipeType << 8)))
                return rc::kInternalError;
        }
        return rc::kSuccess;
    });
}

} // extern "C"
