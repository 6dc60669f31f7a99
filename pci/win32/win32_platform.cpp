/*
 * Lists device interfaces through SetupAPI and passes opening, closing and control requests on to
 * Windows. A path from ListInterfacePaths goes to OpenDevicePath, whose handle then serves
 * DeviceIoControl and GetOverlappedResult until CloseHandle. Failures come back as false,
 * kInvalidHandle or a shorter list, and the reason stays in the thread's last error, so nothing
 * may disturb it before the caller reads it. The object holds no state of its own.
 */
#include "win32_platform.h"

#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace talmor::os {

namespace {

// The casts between WString text and wchar_t text rely on both units having the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

HANDLE ToHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}
// Borrows the string's own buffer: the pointer dies with the string or when it changes.
const wchar_t* W(const WString& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}

// The device path of one interface: its detail record fetched into a buffer twice the
// size the system asks for, the path cut at its first NUL.  False when the system gives
// no record.
bool DevicePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, WString* path) {
    // The first call passes no buffer and is expected to fail; it only reports the size. If it
    // reports nothing, required stays 0 and the next check rejects it.
    DWORD required = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set, data, nullptr, 0, &required, nullptr);
    if (required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) return false;
    const std::size_t bytes = 2 * std::size_t{required};
    // 8-byte units keep the record aligned as the system wants it.
    std::vector<std::uint64_t> buffer((bytes + 7) / 8, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // The record's own size, without the path: 8 on 64-bit Windows, 6 on 32-bit.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!::SetupDiGetDeviceInterfaceDetailW(set, data, detail, static_cast<DWORD>(bytes), nullptr,
                                            nullptr))
        return false;
    // With required = 200 the buffer is 400 bytes and the path area 400 - 4 = 396 bytes, or 198
    // units. Whatever the system did not fill is still zero, so the search for a NUL ends there.
    const std::size_t pathBytes = bytes - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const WString raw(reinterpret_cast<const char16_t*>(detail->DevicePath),
                      pathBytes / sizeof(char16_t));
    *path = raw.substr(0, raw.find(u'\0'));
    return true;
}

class Win32Platform final : public Platform {
  public:
    std::vector<WString> ListInterfacePaths(const Guid& cls) override {
        std::vector<WString> paths;
        GUID guid;
        static_assert(sizeof guid == sizeof cls);
        std::memcpy(&guid, &cls, sizeof guid);
        HDEVINFO set =
            ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        // The caller sees this failure as an empty list.
        if (set == INVALID_HANDLE_VALUE) return paths;
        // Growing the strings or the vector can throw, and the device set has no owner that would
        // free it.
        try {
            for (DWORD index = 0;; ++index) {
                SP_DEVICE_INTERFACE_DATA data{};
                data.cbSize = sizeof data;
                // Fails once index passes the last interface, which ends the list.
                if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) break;
                WString path;
                // An interface without a readable path is skipped and the rest are still listed.
                if (DevicePath(set, &data, &path)) paths.push_back(std::move(path));
            }
        } catch (...) {
            ::SetupDiDestroyDeviceInfoList(set);
            throw;
        }
        ::SetupDiDestroyDeviceInfoList(set);
        return paths;
    }
    Handle OpenDevicePath(const WString& path) override {
        HANDLE h =
            ::CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        // Windows' own failure value is translated, so callers compare with kInvalidHandle alone.
        return h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<Handle>(h);
    }
    bool CloseHandle(Handle h) override { return ::CloseHandle(ToHandle(h)) != FALSE; }
    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned,
                         Overlapped* overlapped) override {
        DWORD n = 0;
        // With an Overlapped, false may just mean the request is pending (ERROR_IO_PENDING); its
        // byte count then comes from GetOverlappedResult.
        const BOOL ok = ::DeviceIoControl(ToHandle(h), code, const_cast<void*>(in), inSize, out,
                                          outSize, &n, reinterpret_cast<OVERLAPPED*>(overlapped));
        if (returned) *returned = n;
        return ok != FALSE;
    }
    bool GetOverlappedResult(Handle h, Overlapped* overlapped, std::uint32_t* returned,
                             bool wait) override {
        DWORD n = 0;
        const BOOL ok = ::GetOverlappedResult(
            ToHandle(h), reinterpret_cast<OVERLAPPED*>(overlapped), &n, wait ? TRUE : FALSE);
        if (returned) *returned = n;
        return ok != FALSE;
    }
};

} // namespace

Platform& RealPlatform() {
    // Never deleted, so references stay valid even during static destruction.
    static Win32Platform* p = new Win32Platform; // kept until the process ends
    return *p;
}

} // namespace talmor::os
