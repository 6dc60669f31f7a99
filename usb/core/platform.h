// The one interface through which the library reaches the operating system.
//
// Everything above this layer is portable C++.  Two implementations exist: the Win32
// one (SetupAPI, CreateFileA, DeviceIoControl, WinUSB bound by name) and the simulated
// modules of sim/.  Windows builds route each call to the side that owns the path or
// handle; other builds carry the simulated side only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korix::os {

// A system handle: a file handle or a WinUSB interface handle.
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};

struct Guid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
    friend bool operator==(const Guid&, const Guid&) = default;
};

// The eight-byte USB setup packet, as WinUSB takes it.
struct SetupPacket {
    std::uint8_t RequestType;
    std::uint8_t Request;
    std::uint16_t Value;
    std::uint16_t Index;
    std::uint16_t Length;
};

// USB interface descriptor, the fields WinUSB reports for an alternate setting.
struct InterfaceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bInterfaceNumber;
    std::uint8_t bAlternateSetting;
    std::uint8_t bNumEndpoints;
    std::uint8_t bInterfaceClass;
    std::uint8_t bInterfaceSubClass;
    std::uint8_t bInterfaceProtocol;
    std::uint8_t iInterface;
};

// One pipe as WinUSB describes it; PipeType: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
struct PipeInformation {
    std::uint32_t PipeType;
    std::uint8_t PipeId;
    std::uint16_t MaximumPacketSize;
    std::uint8_t Interval;
};

class Platform {
  public:
    virtual ~Platform() = default;

    // Device paths of the present interfaces of a class, in the system's order.
    virtual std::vector<std::string> ListInterfacePaths(const Guid& cls) = 0;
    // Opens a device path for reading and writing, existing only, overlapped.  shared:
    // share reading and writing with other openers; otherwise exclusive.
    // Returns kInvalidHandle and sets the last error on failure.
    virtual Handle OpenDevicePath(const std::string& path, bool shared) = 0;
    virtual bool CloseHandle(Handle h) = 0;
    // Synchronous DeviceIoControl.
    virtual bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* returned) = 0;

    // Binds "WinUSB.dll" and its functions by name; false when it cannot be loaded.
    virtual bool BindWinUsb() = 0;
    virtual bool WinUsbInitialize(Handle file, Handle* iface) = 0;
    virtual bool WinUsbFree(Handle iface) = 0;
    virtual bool WinUsbControlTransfer(Handle iface, const SetupPacket& setup, void* buffer,
                                       std::uint32_t length, std::uint32_t* transferred) = 0;
    virtual bool WinUsbGetDescriptor(Handle iface, std::uint8_t type, std::uint8_t index,
                                     std::uint16_t language, void* buffer, std::uint32_t length,
                                     std::uint32_t* transferred) = 0;
    virtual bool WinUsbQueryInterfaceSettings(Handle iface, std::uint8_t alt,
                                              InterfaceDescriptor* desc) = 0;
    virtual bool WinUsbQueryPipe(Handle iface, std::uint8_t alt, std::uint8_t pipeIndex,
                                 PipeInformation* info) = 0;
    virtual bool WinUsbWritePipe(Handle iface, std::uint8_t pipe, const void* buffer,
                                 std::uint32_t length, std::uint32_t* transferred) = 0;
    virtual bool WinUsbReadPipe(Handle iface, std::uint8_t pipe, void* buffer, std::uint32_t length,
                                std::uint32_t* transferred) = 0;
};

// The platform in use.
Platform& platform();

// The calling thread's last system error (the system's own on Windows, a per-thread
// value of the library elsewhere).
std::uint32_t LastError();
void SetLastError(std::uint32_t code);
std::uint32_t CurrentThreadId();

// Copies between the caller's memory and the library's without faulting: false when
// the caller's range cannot be read (SafeRead) or written (SafeWrite).
bool SafeRead(void* dst, const void* callerSrc, std::size_t n);
bool SafeWrite(void* callerDst, const void* src, std::size_t n);

// System error numbers the library and the simulation use.
namespace err {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
inline constexpr std::uint32_t kDeviceRemoved = 1617;
} // namespace err

} // namespace korix::os
