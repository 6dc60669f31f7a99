// Vendor control transfers, bulk transfers and the per-thread transfer handles, over
// WinUSB or the maker's kernel driver.
#include "transport.h"

#include "discovery.h"
#include "driver_request.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "requests.h"
#include "slot_threads.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace korix {

namespace {

bool g_winUsbBound = false;

bool IsDriver(TUSBDriverType t) {
    return t == dtCyUSB2 || t == dtCyUSB3;
}

// The last system error of a failed request, or 31 when the system reported none.
std::uint32_t SystemError() {
    const std::uint32_t e = norvex::LastError();
    return e == 0 ? rc::kGenFailure : e;
}

// The caller's data stage of a control transfer, checked once before anything is
// allocated or sent: readable for a write, writable (and so readable) for a read.  After
// this check the transfer copies to and from the caller's buffer directly.
bool CallerBufferUsable(const void* data, std::uint32_t length, bool read) {
    return read ? norvex::CallerWritable(const_cast<void*>(data), length)
                : norvex::CallerReadable(data, length);
}

// The longest data stage that fits behind a request block in one driver request.
constexpr std::uint32_t kMaxDriverData =
    std::numeric_limits<std::uint32_t>::max() - kDriverRequestSize;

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

// The buffer a driver control request sends and receives: the block, then a private
// copy of the caller's `length` bytes (already checked).
std::vector<std::uint8_t> ControlBuffer(const TDriverRequest& block, const void* caller,
                                        std::uint32_t length) {
    std::vector<std::uint8_t> buf(kDriverRequestSize + static_cast<std::size_t>(length));
    std::memcpy(buf.data(), &block, sizeof block);
    if (length > 0) std::memcpy(buf.data() + kDriverRequestSize, caller, length);
    return buf;
}

// A control read through the driver: the data stage comes back behind the block and is
// copied to the caller.  Failures are the system's own error, not translated.
std::uint32_t DriverRead(os::Handle h, const TDriverRequest& block, std::uint32_t& length,
                         void* buffer, bool bufferChecked = false) {
    if (!bufferChecked && !CallerBufferUsable(buffer, length, true)) return rc::kNoAccess;
    if (length > kMaxDriverData) return rc::kBadLength;
    std::vector<std::uint8_t> buf = ControlBuffer(block, buffer, length);
    std::uint32_t returned = 0;
    const auto size = static_cast<std::uint32_t>(buf.size());
    if (!os::platform().DeviceIoControl(h, ioctl::kControlTransfer, buf.data(), size, buf.data(),
                                        size, &returned))
        return SystemError();
    returned = std::min(returned, size);
    const std::uint32_t n = returned > kDriverRequestSize ? returned - kDriverRequestSize : 0;
    if (n > 0) std::memcpy(buffer, buf.data() + kDriverRequestSize, n);
    length = n;
    return rc::kSuccess;
}

// A control write through the driver of `length` bytes (already checked and short
// enough); false, with the system's error left, when the driver refused it.
bool DriverWrite(os::Handle h, const TDriverRequest& block, std::uint32_t length,
                 const void* data) {
    std::vector<std::uint8_t> buf = ControlBuffer(block, data, length);
    std::uint32_t returned = 0;
    const auto size = static_cast<std::uint32_t>(buf.size());
    return os::platform().DeviceIoControl(h, ioctl::kControlTransfer, buf.data(), size, buf.data(),
                                          size, &returned);
}

// One WinUSB control transfer on a private copy of the caller's `length` bytes (already
// checked); `transferred` is what the transfer moved.
std::uint32_t WinUsbControl(std::uint32_t slot, os::SetupPacket setup, void* caller,
                            std::uint32_t length, std::uint32_t& transferred) {
    std::vector<std::uint8_t> priv(length);
    if (length > 0) std::memcpy(priv.data(), caller, length);
    setup.Length = static_cast<std::uint16_t>(length);
    if (!os::platform().WinUsbControlTransfer(GetTransferHandle(slot), setup, priv.data(), length,
                                              &transferred))
        return TranslateTransferError(slot);
    if (setup.RequestType & 0x80) {
        transferred = std::min(transferred, length);
        if (transferred > 0) std::memcpy(caller, priv.data(), transferred);
    }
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
        // Discovery puts the interface handle in the table and closing takes it out: an
        // empty table is a slot another thread closed, whose transfers fail as a removed
        // module's do.  Nothing is added to a closed slot's table.
        if (d.HandleTable.empty()) {
            norvex::SetLastError(os::err::kInvalidHandle);
            return os::kInvalidHandle;
        }
        return d.HandleTable.front().hDevice;
    }
    if (IsDriver(d.USBDriverType)) {
        const std::uint32_t me = os::platform().CurrentThreadId();
        std::lock_guard lock(d.hHandleTableMutex);
        auto it = std::find_if(d.HandleTable.begin(), d.HandleTable.end(),
                               [me](const THandleTableEntry& e) { return e.ThreadID == me; });
        if (it != d.HandleTable.end() && it->hDevice != os::kInvalidHandle) return it->hDevice;
        // A slot another thread closed opens nothing more.
        if (!d.bGotHandle) {
            norvex::SetLastError(os::err::kInvalidHandle);
            return os::kInvalidHandle;
        }
        // A failed open is kept, so the thread's next transfer tries again; it retries in
        // the same entry rather than growing the table with dead entries.
        const os::Handle h = os::platform().OpenDevicePath(d.DevPath, true);
        if (it != d.HandleTable.end())
            it->hDevice = h;
        else
            d.HandleTable.push_back({me, h});
        // A library thread's handle goes when the thread ends.
        NoteThreadHandle(slot, h);
        return h;
    }
    return os::kInvalidHandle;
}

std::uint32_t PipeSlot(std::uint8_t endpoint) {
    return (endpoint & 0x0Fu) | ((endpoint & 0x80u) ? 16u : 0u);
}

void AbortPipesInFlight(std::uint32_t slot) {
    TDeviceData& d = Device(slot);
    for (std::uint32_t k = 0; k < d.PipesInFlight.size(); ++k)
        if (d.PipesInFlight[k].load() != 0)
            SendAbortPipe(slot, static_cast<std::uint8_t>((k & 0x0Fu) | (k >= 16 ? 0x80u : 0u)));
}

void AddTransferHandle(std::uint32_t slot, os::Handle handle) {
    TDeviceData& d = Device(slot);
    const std::uint32_t me = os::platform().CurrentThreadId();
    std::lock_guard lock(d.hHandleTableMutex);
    d.HandleTable.push_back({me, handle});
}

std::uint32_t ControlIn(std::uint32_t slot, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint32_t& length, void* buffer,
                        bool bufferChecked) {
    TDeviceData& d = Device(slot);
    if (d.USBDriverType == dtWinUSB) {
        if (!bufferChecked && !CallerBufferUsable(buffer, length, true)) return rc::kNoAccess;
        std::uint32_t transferred = 0;
        if (const std::uint32_t r = WinUsbControl(slot, {req::kVendorIn, request, value, index, 0},
                                                  buffer, length, transferred))
            return r;
        length = transferred;
        return rc::kSuccess;
    }
    if (IsDriver(d.USBDriverType))
        return DriverRead(GetTransferHandle(slot),
                          ControlBlock(req::kVendorIn, request, value, index, length), length,
                          buffer, bufferChecked);
    return CallerBufferUsable(buffer, length, true) ? rc::kNotSupported : rc::kNoAccess;
}

std::uint32_t ControlOut(std::uint32_t slot, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint32_t length, const void* data) {
    TDeviceData& d = Device(slot);
    if (!CallerBufferUsable(data, length, false)) return rc::kNoAccess;
    if (d.USBDriverType == dtWinUSB) {
        std::uint32_t transferred = 0;
        return WinUsbControl(slot, {req::kVendorOut, request, value, index, 0},
                             const_cast<void*>(data), length, transferred);
    }
    if (IsDriver(d.USBDriverType)) {
        if (length > kMaxDriverData) return rc::kBadLength;
        if (!DriverWrite(GetTransferHandle(slot),
                         ControlBlock(req::kVendorOut, request, value, index, length), length,
                         data))
            return TranslateTransferError(slot);
        return rc::kSuccess;
    }
    return rc::kNotSupported;
}

std::uint32_t BulkTransfer(std::uint32_t slot, std::uint8_t endpoint, void* buffer,
                           std::uint32_t size, std::uint32_t& transferred) {
    TDeviceData& d = Device(slot);
    struct InFlight {
        std::atomic<std::uint16_t>& count;
        explicit InFlight(std::atomic<std::uint16_t>& c) : count(c) { ++count; }
        ~InFlight() { --count; }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
    } inFlight{d.PipesInFlight[PipeSlot(endpoint)]};
    if (d.USBDriverType == dtWinUSB) {
        norvex::SetLastError(rc::kGenFailure);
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

std::uint32_t AbortPipe(std::uint32_t slot, std::uint8_t pipe) {
    const TDeviceData& d = Device(slot);
    if (d.USBDriverType != dtWinUSB && !IsDriver(d.USBDriverType)) return rc::kNotSupported;
    return SendAbortPipe(slot, pipe) ? rc::kSuccess : TranslateTransferError(slot);
}

bool SendAbortPipe(std::uint32_t slot, std::uint8_t pipe) {
    const TDeviceData& d = Device(slot);
    bool ok = false;
    if (d.USBDriverType == dtWinUSB) {
        // An interface handle takes no driver request: WinUSB aborts its own pipes.
        ok = os::platform().WinUsbAbortPipe(GetTransferHandle(slot), pipe);
    } else if (IsDriver(d.USBDriverType)) {
        std::uint32_t returned = 0;
        ok = os::platform().DeviceIoControl(GetTransferHandle(slot), ioctl::kAbortPipe, &pipe,
                                            sizeof pipe, nullptr, 0, &returned);
    }
    return ok;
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
    if (!CallerBufferUsable(data, length, false)) return rc::kNoAccess;
    if (length > kMaxDriverData) return rc::kBadLength;
    if (!DriverWrite(handle, ControlBlock(req::kVendorOut, request, value, index, length), length,
                     data))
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
        returned == sizeof speed && (speed == ioctl::kSpeedLowFull || speed == ioctl::kSpeedHigh)) {
        d.USBSpeed = speed == ioctl::kSpeedLowFull ? usLowFull : usHigh;
        return d.USBSpeed;
    }
    return usUnknown;
}

std::uint32_t GenericVendorReadImpl(std::uint32_t deviceIndex, std::uint8_t request,
                                    std::uint16_t value, std::uint16_t index,
                                    std::uint32_t* dataSize, void* data) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    // The count is read and written in place: checked once for both, and in the same request
    // to the system as the first page of the data.  A data stage that ends within that page
    // (the usual short vendor read) needs no check of its own.
    if (dataSize == nullptr) return rc::kInternalError;
    const bool firstPage =
        data != nullptr && norvex::CallerWritable(dataSize, sizeof *dataSize, data, 1);
    if (!firstPage && !norvex::CallerWritable(dataSize, sizeof *dataSize))
        return rc::kInternalError;
    std::uint32_t length = 0;
    std::memcpy(&length, dataSize, sizeof length);
    const std::size_t page = norvex::PageSize();
    const std::size_t roomInPage = page - reinterpret_cast<std::uintptr_t>(data) % page;
    const bool checked = firstPage && length <= roomInPage;
    const std::uint32_t r = ControlIn(slot, request, value, index, length, data, checked);
    if (r == rc::kSuccess) std::memcpy(dataSize, &length, sizeof length);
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
    if (r == rc::kSuccess && transferred != nullptr && !norvex::WriteArg(transferred, count))
        return rc::kInternalError;
    return r;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC GenericVendorRead(uint32_t DeviceIndex, uint8_t Request, uint16_t Value,
                                              uint16_t Index, uint32_t* DataSize, void* pData) {
    return norvex::Guarded(
        [&] { return GenericVendorReadImpl(DeviceIndex, Request, Value, Index, DataSize, pData); });
}

KORIX_API uint32_t KORIX_CC GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request,
                                               uint16_t Value, uint16_t Index, uint32_t DataSize,
                                               void* pData) {
    return norvex::Guarded([&] {
        return GenericVendorWriteImpl(DeviceIndex, Request, Value, Index, DataSize, pData);
    });
}

KORIX_API uint32_t KORIX_CC KXB_GenericBulkIn(uint32_t DeviceIndex, uint32_t Pipe, void* pData,
                                              uint32_t DataSize, uint32_t* BytesRead) {
    return norvex::Guarded([&] {
        return BulkImpl(DeviceIndex, static_cast<std::uint8_t>(Pipe | 0x80), pData, DataSize,
                        BytesRead);
    });
}

KORIX_API uint32_t KORIX_CC KXB_GenericBulkOut(uint32_t DeviceIndex, uint32_t Pipe, void* pData,
                                               uint32_t DataSize, uint32_t* BytesWritten) {
    return norvex::Guarded([&] {
        return BulkImpl(DeviceIndex, static_cast<std::uint8_t>(Pipe & 0x7F), pData, DataSize,
                        BytesWritten);
    });
}

KORIX_API uint32_t KORIX_CC KORIX_AbortPipe(uint32_t DeviceIndex, uint32_t Pipe) {
    return norvex::Guarded([&] {
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        return AbortPipe(slot, static_cast<std::uint8_t>(Pipe & 0xFF));
    });
}

KORIX_API uint32_t KORIX_CC KORIX_ResetChip(uint32_t DeviceIndex) {
    return norvex::Guarded([&] {
        // Resolved once: the release goes to the module that was held, whatever a second
        // resolution of a special index would find.
        std::uint32_t slot = 0;
        if (const std::uint32_t r = ResolveAndOpen(DeviceIndex, slot)) return r;
        const std::uint8_t hold = 1;
        const std::uint32_t r =
            ControlOut(slot, req::kMemoryWrite, req::kCPUCSAddress, 0, 1, &hold);
        if (r != rc::kSuccess) return r;
        const std::uint8_t release = 0;
        return ControlOut(slot, req::kMemoryWrite, req::kCPUCSAddress, 0, 1, &release);
    });
}

} // extern "C"
