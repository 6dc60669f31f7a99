// Vendor control transfers, bulk transfers and the per-thread transfer handles, over
// WinUSB or the maker's kernel driver.
#include "transport.h"

#include "boundary.h"
#include "discovery.h"
#include "driver_request.h"
#include "korix.h"
#include "requests.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korix {

namespace {

bool g_winUsbBound = false;

bool IsDriver(TUSBDriverType t) {
    return t == dtCyUSB2 || t == dtCyUSB3;
}

// The last system error of a failed request, or 31 when the system reported none.
std::uint32_t SystemError() {
    const std::uint32_t e = os::LastError();
    return e == 0 ? rc::kGenFailure : e;
}

// A control request block for the kernel driver.
TDriverRequest ControlBlock(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::uint32_t length) {
    TDriverRequest r{};
    r.bmRequestType = requestType;
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = index;
    r.wLength = static_cast<std::uint16_t>(length);
    r.Timeout = kDriverTimeout;
    r.EndpointAddress = 0;
    r.BufferOffset = kDriverRequestSize;
    r.BufferLength = r.wLength;
    return r;
}

// Block + private copy of the caller's data, as the driver takes a control transfer.
// Empty when the caller's buffer cannot be read.
bool BuildControlBuffer(const TDriverRequest& block, const void* caller, std::uint32_t length,
                        std::vector<std::uint8_t>& buf) {
    buf.assign(kDriverRequestSize + static_cast<std::size_t>(length), 0);
    if (!os::SafeRead(buf.data() + kDriverRequestSize, caller, length)) return false;
    std::memcpy(buf.data(), &block, sizeof block);
    return true;
}

// Sends a control read through the driver and copies the data stage back to the caller.
std::uint32_t DriverRead(os::Handle h, const TDriverRequest& block, std::uint32_t& length,
                         void* buffer) {
    std::vector<std::uint8_t> buf;
    if (!BuildControlBuffer(block, buffer, length, buf)) return rc::kNoAccess;
    std::uint32_t returned = 0;
    const auto size = static_cast<std::uint32_t>(buf.size());
    if (!os::platform().DeviceIoControl(h, ioctl::kControlTransfer, buf.data(), size, buf.data(),
                                        size, &returned))
        return SystemError();
    returned = std::min(returned, size);
    const std::uint32_t n = returned > kDriverRequestSize ? returned - kDriverRequestSize : 0;
    if (!os::SafeWrite(buffer, buf.data() + kDriverRequestSize, n)) return rc::kNoAccess;
    length = n;
    return rc::kSuccess;
}

// One WinUSB control transfer on a private copy of the caller's `length` bytes; the
// setup packet's length is filled in here.
std::uint32_t WinUsbControl(std::uint32_t slot, os::SetupPacket setup, const void* caller,
                            std::uint32_t length, std::vector<std::uint8_t>& priv,
                            std::uint32_t& transferred) {
    priv.resize(length);
    if (!os::SafeRead(priv.data(), caller, length)) return rc::kNoAccess;
    setup.Length = static_cast<std::uint16_t>(length);
    if (!os::platform().WinUsbControlTransfer(GetTransferHandle(slot), setup, priv.data(), length,
                                              &transferred))
        return TranslateTransferError(slot);
    return rc::kSuccess;
}

} // namespace

void BindWinUsb() {
    g_winUsbBound = os::platform().BindWinUsb();
}
bool WinUsbBound() {
    return g_winUsbBound;
}

os::Handle GetTransferHandle(std::uint32_t slot) {
    TDeviceData& d = Device(slot);
    if (d.USBDriverType == dtWinUSB) {
        std::lock_guard lock(d.hHandleTableMutex);
        if (d.HandleTable.empty()) {
            os::Handle iface = 0;
            os::platform().WinUsbInitialize(d.hWinUSBFile, &iface);
            d.HandleTable.push_back({0, iface});
        }
        return d.HandleTable.front().hDevice;
    }
    if (IsDriver(d.USBDriverType)) {
        std::lock_guard lock(d.hHandleTableMutex);
        const std::uint32_t me = os::CurrentThreadId();
        auto it = std::find_if(d.HandleTable.begin(), d.HandleTable.end(),
                               [me](const THandleTableEntry& e) { return e.ThreadID == me; });
        if (it != d.HandleTable.end() && it->hDevice != os::kInvalidHandle) return it->hDevice;
        // A failed open is kept, so the thread's next transfer tries again; it retries in
        // the same entry rather than growing the table with dead entries.
        const os::Handle h = os::platform().OpenDevicePath(d.DevPath, true);
        if (it != d.HandleTable.end())
            it->hDevice = h;
        else
            d.HandleTable.push_back({me, h});
        return h;
    }
    return os::kInvalidHandle;
}

void AddTransferHandle(std::uint32_t slot, os::Handle handle) {
    TDeviceData& d = Device(slot);
    std::lock_guard lock(d.hHandleTableMutex);
    d.HandleTable.push_back({os::CurrentThreadId(), handle});
}

std::uint32_t ControlIn(std::uint32_t slot, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint32_t& length, void* buffer) {
    TDeviceData& d = Device(slot);
    if (d.USBDriverType == dtWinUSB) {
        std::vector<std::uint8_t> priv;
        std::uint32_t transferred = 0;
        if (const std::uint32_t r = WinUsbControl(slot, {req::kVendorIn, request, value, index, 0},
                                                  buffer, length, priv, transferred))
            return r;
        const std::uint32_t n = std::min(transferred, length);
        if (!os::SafeWrite(buffer, priv.data(), n)) return rc::kNoAccess;
        length = n;
        return rc::kSuccess;
    }
    if (IsDriver(d.USBDriverType))
        return DriverRead(GetTransferHandle(slot),
                          ControlBlock(req::kVendorIn, request, value, index, length), length,
                          buffer);
    return rc::kNotSupported;
}

std::uint32_t ControlOut(std::uint32_t slot, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint32_t length, const void* data) {
    TDeviceData& d = Device(slot);
    if (d.USBDriverType == dtWinUSB) {
        std::vector<std::uint8_t> priv;
        std::uint32_t transferred = 0;
        return WinUsbControl(slot, {req::kVendorOut, request, value, index, 0}, data, length, priv,
                             transferred);
    }
    if (IsDriver(d.USBDriverType)) {
        std::vector<std::uint8_t> buf;
        if (!BuildControlBuffer(ControlBlock(req::kVendorOut, request, value, index, length), data,
                                length, buf))
            return rc::kNoAccess;
        std::uint32_t returned = 0;
        const auto size = static_cast<std::uint32_t>(buf.size());
        if (!os::platform().DeviceIoControl(GetTransferHandle(slot), ioctl::kControlTransfer,
                                            buf.data(), size, buf.data(), size, &returned))
            return TranslateTransferError(slot);
        return rc::kSuccess;
    }
    return rc::kNotSupported;
}

std::uint32_t BulkTransfer(std::uint32_t slot, std::uint8_t endpoint, void* buffer,
                           std::uint32_t size, std::uint32_t& transferred) {
    TDeviceData& d = Device(slot);
    if (d.USBDriverType == dtWinUSB) {
        os::SetLastError(rc::kGenFailure);
        const os::Handle h = GetTransferHandle(slot);
        std::uint32_t count = 0;
        const bool ok = (endpoint & 0x80)
                            ? os::platform().WinUsbReadPipe(h, endpoint, buffer, size, &count)
                            : os::platform().WinUsbWritePipe(h, endpoint, buffer, size, &count);
        if (!ok) return TranslateTransferError(slot);
        transferred = count;
        return rc::kSuccess;
    }
    if (IsDriver(d.USBDriverType)) {
        TDriverRequest r{};
        r.Timeout = kDriverTimeout;
        r.EndpointAddress = endpoint;
        if (d.USBDriverType == dtCyUSB3) {
            r.BufferOffset = 0;
            r.BufferLength = size;
        }
        std::uint32_t returned = 0;
        if (!os::platform().DeviceIoControl(GetTransferHandle(slot), ioctl::kBulkTransfer, &r,
                                            sizeof r, buffer, size, &returned))
            return TranslateTransferError(slot);
        transferred = std::min(returned, size);
        return rc::kSuccess;
    }
    return rc::kNotSupported;
}

std::uint32_t DriverControlIn(std::uint32_t slot, std::uint8_t requestType, std::uint8_t request,
                              std::uint16_t value, std::uint16_t index, std::uint32_t& length,
                              void* buffer) {
    return DriverRead(
        GetTransferHandle(slot),
        ControlBlock(static_cast<std::uint8_t>(requestType | 0x80), request, value, index, length),
        length, buffer);
}

std::uint32_t HandleControlOut(os::Handle handle, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, std::uint32_t length, const void* data) {
    std::vector<std::uint8_t> buf;
    if (!BuildControlBuffer(ControlBlock(req::kVendorOut, request, value, index, length), data,
                            length, buf))
        return rc::kNoAccess;
    std::uint32_t returned = 0;
    const auto size = static_cast<std::uint32_t>(buf.size());
    if (!os::platform().DeviceIoControl(handle, ioctl::kControlTransfer, buf.data(), size,
                                        buf.data(), size, &returned))
        return SystemError();
    return rc::kSuccess;
}

TUSBDriverType QueryDriverType(os::Handle handle) {
    std::uint32_t in = 0, version = 0, returned = 0;
    if (!os::platform().DeviceIoControl(handle, ioctl::kDriverVersion, &in, sizeof in, &version,
                                        sizeof version, &returned))
        version = 0;
    return (version == ioctl::kCyUSB3VersionA || version == ioctl::kCyUSB3VersionB) ? dtCyUSB3
                                                                                    : dtCyUSB2;
}

TUSBSpeed QueryUSBSpeed(std::uint32_t slot) {
    TDeviceData& d = Device(slot);
    if (d.USBSpeed != usUnknown) return d.USBSpeed;
    if (d.USBDriverType == dtWinUSB) return usUnknown;
    std::uint32_t in = 0, speed = 0, returned = 0;
    if (os::platform().DeviceIoControl(GetTransferHandle(slot), ioctl::kUSBSpeed, &in, sizeof in,
                                       &speed, sizeof speed, &returned) &&
        returned == 4 && (speed == 1 || speed == 2)) {
        d.USBSpeed = speed == 1 ? usLowFull : usHigh;
        return d.USBSpeed;
    }
    return usUnknown;
}

std::uint32_t GenericVendorReadImpl(std::uint32_t deviceIndex, std::uint8_t request,
                                    std::uint16_t value, std::uint16_t index,
                                    std::uint32_t* dataSize, void* data) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    std::uint32_t length = ReadArg(dataSize);
    const std::uint32_t r = ControlIn(slot, request, value, index, length, data);
    if (r == rc::kSuccess) WriteArg(dataSize, length);
    return r;
}

std::uint32_t GenericVendorWriteImpl(std::uint32_t deviceIndex, std::uint8_t request,
                                     std::uint16_t value, std::uint16_t index,
                                     std::uint32_t dataSize, const void* data) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    return ControlOut(slot, request, value, index, dataSize, data);
}

namespace {

std::uint32_t BulkImpl(std::uint32_t deviceIndex, std::uint8_t endpoint, void* data,
                       std::uint32_t size, std::uint32_t* transferred) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    std::uint32_t count = 0;
    const std::uint32_t r = BulkTransfer(slot, endpoint, data, size, count);
    if (r == rc::kSuccess && transferred != nullptr) WriteArg(transferred, count);
    return r;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC GenericVendorRead(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                              uint16_t Index, uint32_t* DataSize, void* pData) {
    return Guarded(
        [&] { return GenericVendorReadImpl(DeviceIndex, Request, Value, Index, DataSize, pData); });
}

KORIX_API uint32_t KORIX_CC GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request,
                                               uint16_t Value, uint16_t Index, uint32_t DataSize,
                                               void* pData) {
    return Guarded([&] {
        return GenericVendorWriteImpl(DeviceIndex, Request, Value, Index, DataSize, pData);
    });
}

KORIX_API uint32_t KORIX_CC KXB_GenericBulkIn(uint32_t DeviceIndex, uint32_t Pipe, void* pData,
                                              uint32_t DataSize, uint32_t* BytesRead) {
    return Guarded([&] {
        return BulkImpl(DeviceIndex, static_cast<std::uint8_t>(Pipe | 0x80), pData, DataSize,
                        BytesRead);
    });
}

KORIX_API uint32_t KORIX_CC KXB_GenericBulkOut(uint32_t DeviceIndex, uint32_t Pipe, void* pData,
                                               uint32_t DataSize, uint32_t* BytesWritten) {
    return Guarded([&] {
        return BulkImpl(DeviceIndex, static_cast<std::uint8_t>(Pipe & 0x7F), pData, DataSize,
                        BytesWritten);
    });
}

KORIX_API uint32_t KORIX_CC KORIX_AbortPipe(uint32_t DeviceIndex, uint32_t Pipe) {
    return Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        const auto pipe = static_cast<std::uint8_t>(Pipe & 0xFF);
        std::uint32_t returned = 0;
        if (!os::platform().DeviceIoControl(GetTransferHandle(slot), ioctl::kAbortPipe, &pipe, 1,
                                            nullptr, 0, &returned))
            return TranslateTransferError(slot);
        return rc::kSuccess;
    });
}

KORIX_API uint32_t KORIX_CC KORIX_ResetChip(uint32_t DeviceIndex) {
    return Guarded([&] {
        std::uint8_t hold = 1;
        const std::uint32_t r =
            GenericVendorWriteImpl(DeviceIndex, req::kMemoryWrite, req::kCPUCSAddress, 0, 1, &hold);
        if (r != rc::kSuccess) return r;
        std::uint8_t release = 0;
        return GenericVendorWriteImpl(DeviceIndex, req::kMemoryWrite, req::kCPUCSAddress, 0, 1,
                                      &release);
    });
}

} // extern "C"
