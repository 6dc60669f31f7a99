// The KORIX backend contract: the one interface through which the library reaches the
// operating system.
//
// The library's core is portable C++ and calls only the Platform below.  A backend
// implements it for one kind of system; start-up code builds the platform from the
// backends and installs it (InstallPlatform) before the first call:
//   - usb/win32   the real Windows system: SetupAPI, CreateFileA, DeviceIoControl, and
//                 WinUSB loaded by name;
//   - sim/usb     simulated modules, for systems without NORVEX drivers and for tests;
//   - a dispatcher (usb/startup) that routes each call by path or handle to one of them
//                 when simulated modules sit beside real ones.
// What flows through the interface (I/O-control codes, request blocks, interface
// classes, vendor requests) is fixed by the wire contract in usb/wire.
//
// Rules every backend keeps:
//   - Calls are synchronous and may come from any thread, several at once.  A call that
//     waits (a bulk read with no data) waits until it completes, its pipe is aborted, or
//     its module goes; it never holds up calls on other pipes or modules.
//   - A call that fails returns false (or kInvalidHandle) and leaves a Windows error
//     number as the calling thread's last error (norvex::SetLastError), as the system
//     does; ERROR_SUCCESS (0) is a legal "no reason given", and a backend may also leave
//     the last error as the caller had it.  The library reads the last error only after
//     a failure, and its translation (removal errors close the module) relies on the
//     system's own numbers: a request that the system would refuse with
//     ERROR_INVALID_HANDLE (6) must give 6, and so on.
//   - Handles are opaque integers.  A backend hands out only handles it can recognise
//     again; after CloseHandle or WinUsbFree a handle is never used by the library again.
//   - Buffers passed in are the library's own: valid for the sizes given, never null
//     when the size is not 0.  Only the bulk pipe calls (DeviceIoControl kBulkTransfer,
//     WinUsbReadPipe, WinUsbWritePipe) receive an application's buffer directly; a
//     backend that touches it must fail with ERROR_NOACCESS (998) rather than fault.
//   - No exception leaves a call.
#pragma once

#include "norvex/system_errors.h"
#include "norvex/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korix::os {

using norvex::Guid;
using norvex::Handle;
using norvex::kInvalidHandle;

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

    // --- Device interfaces and files -------------------------------------------------

    // Device paths of the present interfaces of a class, in the system's order (ANSI,
    // without a terminating zero).  Empty when there are none or the system cannot say.
    virtual std::vector<std::string> ListInterfacePaths(const Guid& cls) = 0;
    // Opens a device path for reading and writing, existing only, overlapped.  shared:
    // share reading and writing with other openers; otherwise exclusive, so that a
    // second open of the path fails (ERROR_SHARING_VIOLATION, 32) while this one lasts.
    // kInvalidHandle on failure.
    virtual Handle OpenDevicePath(const std::string& path, bool shared) = 0;
    // Closes a handle of OpenDevicePath.
    virtual bool CloseHandle(Handle h) = 0;
    // DeviceIoControl without an overlapped structure: sends `code` (usb/wire
    // driver_request.h) with inSize bytes of `in` and receives up to outSize bytes into
    // `out` (in and out may be the same buffer); *returned is the count received.  Only a
    // handle of OpenDevicePath on a driver module takes driver requests: any other handle,
    // a WinUSB interface handle included, fails with ERROR_INVALID_HANDLE (6).
    virtual bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* returned) = 0;

    // --- WinUSB ----------------------------------------------------------------------

    // Binds "WinUSB.dll" and its functions by name (once, at library load); false when it
    // cannot be loaded.  The other WinUsb* calls are made only after it returned true.
    // An entry point that could not be looked up makes its call fail with
    // ERROR_PROC_NOT_FOUND (127).
    virtual bool BindWinUsb() = 0;
    // Makes a WinUSB interface handle from an exclusive file handle of OpenDevicePath.
    virtual bool WinUsbInitialize(Handle file, Handle* iface) = 0;
    virtual bool WinUsbFree(Handle iface) = 0;
    // A control transfer: the setup packet, then `length` bytes of `buffer` as the data
    // stage (sent for a write; received into for a read, bit 7 of RequestType).
    // *transferred: the bytes moved.
    virtual bool WinUsbControlTransfer(Handle iface, const SetupPacket& setup, void* buffer,
                                       std::uint32_t length, std::uint32_t* transferred) = 0;
    // A standard descriptor read (GET_DESCRIPTOR) into buffer; *transferred: its length,
    // which may be less than asked.
    virtual bool WinUsbGetDescriptor(Handle iface, std::uint8_t type, std::uint8_t index,
                                     std::uint16_t language, void* buffer, std::uint32_t length,
                                     std::uint32_t* transferred) = 0;
    virtual bool WinUsbQueryInterfaceSettings(Handle iface, std::uint8_t alt,
                                              InterfaceDescriptor* desc) = 0;
    // Pipe pipeIndex of alternate setting alt; past the last pipe: ERROR_NO_MORE_ITEMS (259).
    virtual bool WinUsbQueryPipe(Handle iface, std::uint8_t alt, std::uint8_t pipeIndex,
                                 PipeInformation* info) = 0;
    // Bulk transfers on the pipe (endpoint address) with an application's buffer.  A read
    // with no data waits for it; an abort of the pipe ends it with
    // ERROR_OPERATION_ABORTED (995).
    virtual bool WinUsbWritePipe(Handle iface, std::uint8_t pipe, const void* buffer,
                                 std::uint32_t length, std::uint32_t* transferred) = 0;
    virtual bool WinUsbReadPipe(Handle iface, std::uint8_t pipe, void* buffer, std::uint32_t length,
                                std::uint32_t* transferred) = 0;
    // Ends the transfers waiting on a pipe ("WinUsb_AbortPipe"; looked up beside the
    // eight above, and optional: without it this fails with 127).
    virtual bool WinUsbAbortPipe(Handle iface, std::uint8_t pipe) = 0;

    // --- Threads ---------------------------------------------------------------------

    // The calling thread's identifier, stable for the thread's life.  Called on every
    // transfer: it must not cost a system call each time.
    virtual std::uint32_t CurrentThreadId() = 0;
    // Raises the calling thread to the system's time-critical priority (an acquisition's
    // reader); false when the system refused.  A system without priorities does nothing.
    virtual bool RaiseToTimeCritical() { return true; }
};

// The platform the library calls.  Until start-up code installs one it is a system with
// nothing attached and no WinUSB.
Platform& platform();
// Installs the platform (kept, not owned: it must outlive every call).  Done once before
// the first call of the library, never while calls run.
void InstallPlatform(Platform& p);

// Windows error numbers the library and its backends report and test for.
namespace err = norvex::err;

} // namespace korix::os
