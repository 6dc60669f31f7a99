// The one interface through which TALMOR reaches the operating system.
//
// Device side (SetupAPI, CreateFileW, DeviceIoControl, GetOverlappedResult): the
// Platform class.  Windows builds route each call to the system or to the simulated
// cards of sim/pci, by the path or handle; other builds reach the simulated cards only.
//
// System side (registry, thread priority, last error, threads, caller memory): free
// functions.  Windows builds use the real calls; other builds use a per-thread last
// error, a per-thread priority value and a small file-backed registry (registry_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talmor::os {

// A system handle (file handle of a driver interface).
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};

// A device information set of SetupAPI.
using DevInfo = std::uintptr_t;
inline constexpr DevInfo kInvalidDevInfo = ~DevInfo{0};

// UTF-16 text, as the wide Windows calls take it.
using WString = std::u16string;

struct Guid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
    friend bool operator==(const Guid&, const Guid&) = default;
};

// SP_DEVICE_INTERFACE_DATA, carried opaquely between the enumeration calls.
struct InterfaceData {
    alignas(8) std::uint8_t Bytes[40];
};

// The cbSize that SetupDiGetDeviceInterfaceDetailW expects in its detail record: the
// record is a 32-bit size followed by the UTF-16 device path, padded to 8 bytes on
// 64-bit Windows and packed to 6 bytes on 32-bit Windows.
inline constexpr std::uint32_t kDetailRecordSize = sizeof(void*) == 8 ? 8 : 6;
// Byte offset of the device path in the detail record.
inline constexpr std::size_t kDetailPathOffset = 4;

// OVERLAPPED of the system; only ever handled through pointers.
struct Overlapped;

// SetupAPI and CreateFileW constants the library uses.
inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;

class Platform {
  public:
    virtual ~Platform() = default;

    // SetupDiGetClassDevsW(class, NULL, NULL, flags); kInvalidDevInfo on failure.
    virtual DevInfo GetClassDevs(const Guid& cls, std::uint32_t flags) = 0;
    // SetupDiEnumDeviceInterfaces(set, NULL, class, index, data).
    virtual bool EnumDeviceInterfaces(DevInfo set, const Guid& cls, std::uint32_t index,
                                      InterfaceData* data) = 0;
    // SetupDiGetDeviceInterfaceDetailW(set, data, detail, size, required, NULL).
    virtual bool GetDeviceInterfaceDetail(DevInfo set, const InterfaceData& data, void* detail,
                                          std::uint32_t size, std::uint32_t* required) = 0;
    virtual bool DestroyDeviceInfoList(DevInfo set) = 0;

    // CreateFileW(path, access, share, NULL, disposition, flags, NULL).
    virtual Handle CreateFileW(const WString& path, std::uint32_t access, std::uint32_t share,
                               std::uint32_t disposition, std::uint32_t flags) = 0;
    virtual bool CloseHandle(Handle h) = 0;
    // DeviceIoControl; `overlapped` null for a request the driver completes at once.
    virtual bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* returned,
                                 Overlapped* overlapped) = 0;
    virtual bool GetOverlappedResult(Handle h, Overlapped* overlapped, std::uint32_t* returned,
                                     bool wait) = 0;
};

// The platform in use.
Platform& platform();

// The calling thread's last error (the system's own on Windows).
std::uint32_t LastError();
void SetLastError(std::uint32_t code);

// The calling thread's scheduling priority, in Windows' numbers (0 normal, 15
// time-critical).
int GetCurrentThreadPriority();
bool SetCurrentThreadPriority(int priority);
inline constexpr int kPriorityTimeCritical = 15;

// Copies between the caller's memory and the library's without faulting: false when
// the caller's range cannot be read (SafeRead) or written (SafeWrite).
bool SafeRead(void* dst, const void* callerSrc, std::size_t n);
bool SafeWrite(void* callerDst, const void* src, std::size_t n);

// Wide text to the process's ANSI code page, one byte per character where the code page
// allows it (other builds: ASCII kept, anything else becomes '?').
std::string WideToAnsi(const WString& text);

// Registry.  Results are Windows error numbers (0 success, 2 missing key or value).
enum class Hive { LocalMachine, CurrentUser };
using RegKey = std::uintptr_t;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegDword = 4;
// Opens a key in the 64-bit view, for reading, or for writing and created when missing.
std::uint32_t OpenRegKey(Hive hive, const WString& path, bool write, RegKey* key);
std::uint32_t QueryRegValue(RegKey key, const WString& name, std::uint32_t* type,
                            std::vector<std::uint8_t>* data);
std::uint32_t SetRegValue(RegKey key, const WString& name, std::uint32_t type, const void* data,
                          std::uint32_t size);
void CloseRegKey(RegKey key);

// A thread of the library.  Join ends it in a way that is safe also from the library's
// detach notification (see platform_win32.cpp); Abandon leaves it to the system (the
// process is exiting and the thread is already gone).
class Thread {
  public:
    virtual ~Thread() = default;
    virtual void Join() = 0;
    virtual void Abandon() = 0;
};
std::unique_ptr<Thread> StartThread(std::function<void()> body);
// Tells Join that the caller holds the system's loader lock (the library's detach
// notification on Windows); nothing elsewhere.
void SetUnderLoaderLock(bool held);

// Windows error numbers the library and the simulation use.
namespace err {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kNoAccess = 998;
inline constexpr std::uint32_t kInvalidUserBuffer = 1784;
} // namespace err

} // namespace talmor::os
