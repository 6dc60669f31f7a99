// The device side of the operating system as TALMOR sees it: the one interface through
// which the library reaches the PCI driver, and the contract every backend implements.
//
// Backends: the real one (pci/win32, Windows' SetupAPI and device I/O) and the simulated
// cards (sim/pci).  Start-up installs the platform the library uses (pci/startup); the
// library itself never names a backend.
//
// A backend reports a failure by returning false (or kInvalidHandle) with the system
// error number left as the calling thread's last error (norvex::SetLastError), as the
// Windows calls do.  Backends are called from any thread.
#pragma once

#include "norvex/system_errors.h"
#include "norvex/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace talmor::os {

using norvex::Guid;
using norvex::Handle;
using norvex::kInvalidHandle;

// UTF-16 text, as the wide Windows calls take it.
using WString = std::u16string;

// OVERLAPPED of the system; only ever handled through pointers.
struct Overlapped;

class Platform {
  public:
    virtual ~Platform() = default;

    // The device paths of the present interfaces of a class, in the system's order, each
    // ending at its first NUL.  An interface whose path cannot be had is left out; no
    // interfaces (or none of the class) give an empty list.
    virtual std::vector<WString> ListInterfacePaths(const Guid& cls) = 0;
    // Opens a device path for reading and writing, shared for reading and writing, an
    // existing device only, for overlapped I/O.
    virtual Handle OpenDevicePath(const WString& path) = 0;
    virtual bool CloseHandle(Handle h) = 0;
    // DeviceIoControl; `overlapped` null for a request the driver completes at once.  A
    // request left pending fails with 997.
    virtual bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* returned,
                                 Overlapped* overlapped) = 0;
    virtual bool GetOverlappedResult(Handle h, Overlapped* overlapped, std::uint32_t* returned,
                                     bool wait) = 0;
};

// The platform in use: the one start-up installed, or until then one that has no
// devices (empty lists, every open and request fails with 6).
Platform& platform();
// Installs the platform the library uses from now on; it must outlive every call.
// Start-up does this before anything else; tests do it for themselves.
void InstallPlatform(Platform* p);

// Windows error numbers the library and its backends report and test for.
namespace err = norvex::err;

} // namespace talmor::os
