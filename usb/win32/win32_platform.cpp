// The real Windows backend: SetupAPI, CreateFileA, DeviceIoControl and WinUSB bound by
// name.  It knows nothing of the library's core or of simulated modules.
#include "win32_platform.h"

#include <windows.h>
// setupapi.h needs windows.h first.
#include <setupapi.h>

#include <cstring>
#include <vector>

namespace korix::win32 {

using namespace os;

namespace {

// Handles cross the Platform interface as the os::Handle type. This pair only reinterprets the
// bits, so a value survives the round trip unchanged. File handles and WinUSB interface handles
// both go through it.
HANDLE ToHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}
Handle FromHandle(HANDLE h) {
    return reinterpret_cast<Handle>(h);
}

#pragma pack(push, 1)
// Passed by value to WinUsb_ControlTransfer, so its layout is part of that call's binary
// interface: 1 + 1 + 2 + 2 + 2 = 8 bytes, the size of a USB setup packet.
struct WinUsbSetupPacket {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
};
#pragma pack(pop)
static_assert(sizeof(WinUsbSetupPacket) == 8);
// WinUSB writes straight into the library's own InterfaceDescriptor and PipeInformation, so a
// change of their size would make it write past them or misplace fields. These checks stop the
// build instead.
static_assert(sizeof(InterfaceDescriptor) == 9);
static_assert(sizeof(PipeInformation) == 12);

// The WinUSB entry points, looked up by name: the eight the library needs, and the pipe
// abort, which it uses when it is there.
struct WinUsbApi {
    // WINAPI must stay on each pointer: on 32-bit x86 it selects the calling convention, and a
    // mismatch would corrupt the stack. A null pointer means the entry point is not bound.
    BOOL(WINAPI* Initialize)(HANDLE, PVOID*) = nullptr;
    BOOL(WINAPI* Free)(PVOID) = nullptr;
    BOOL(WINAPI* ControlTransfer)
    (PVOID, WinUsbSetupPacket, PUCHAR, ULONG, PULONG, LPOVERLAPPED) = nullptr;
    BOOL(WINAPI* GetDescriptor)(PVOID, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG) = nullptr;
    BOOL(WINAPI* QueryInterfaceSettings)(PVOID, UCHAR, InterfaceDescriptor*) = nullptr;
    BOOL(WINAPI* QueryPipe)(PVOID, UCHAR, UCHAR, PipeInformation*) = nullptr;
    BOOL(WINAPI* WritePipe)(PVOID, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED) = nullptr;
    BOOL(WINAPI* ReadPipe)(PVOID, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED) = nullptr;
    BOOL(WINAPI* AbortPipe)(PVOID, UCHAR) = nullptr;
};

// F is deduced from the field, so the looked-up address takes that field's signature, which
// nothing checks against the DLL. A name the DLL does not export leaves the field null, which
// Missing detects later.
template <class F> void Bind(HMODULE dll, const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

// An entry point that could not be looked up fails like a missing procedure.
template <class F> bool Missing(F fn) {
    if (fn != nullptr) return false;
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return true;
}

// No handle (a slot another thread closed meanwhile: the core's transfer finds no interface
// handle in its table) is refused here as the system would refuse it: some WinUSB
// stand-ins end the process on any call.
bool NoHandle(Handle h) {
    if (h != 0 && h != kInvalidHandle) return false;
    ::SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

// Whether a WinUSB call cannot be made: no handle, or no entry point.
template <class F> bool Unusable(Handle h, F fn) {
    // The handle is tested first, so when both are bad the last error is ERROR_INVALID_HANDLE, not
    // ERROR_PROC_NOT_FOUND.
    return NoHandle(h) || Missing(fn);
}

// Most calls here forward to Windows and report failure as false, with the reason in the thread's
// last-error value. A WinUSB module is used in the order BindWinUsb, OpenDevicePath,
// WinUsbInitialize, transfers, WinUsbFree, CloseHandle; a driver-bound module needs only the open,
// DeviceIoControl and the close.
class SystemPlatform final : public Platform {
  public:
    std::vector<std::string> ListInterfacePaths(const Guid& cls) override {
        std::vector<std::string> paths;
        GUID guid;
        static_assert(sizeof guid == sizeof cls);
        std::memcpy(&guid, &cls, sizeof guid);
        HDEVINFO set =
            ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        // A failed query gives the same empty list as no module being present.
        if (set == INVALID_HANDLE_VALUE) return paths;
        for (DWORD i = 0;; ++i) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            // The index grows until enumeration fails, normally because the items have run out. An
            // entry skipped by continue below still advances it, so one bad entry does not end the
            // listing.
            if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;
            DWORD size = 0;
            ::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
            // The first detail call passes no buffer and is expected to fail; only the size it
            // reports matters. Size stays 0 if it reported nothing, and the entry is skipped.
            if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
            std::vector<char> buf(size);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
            // SetupAPI wants the size of the fixed structure here, not of the whole buffer, and
            // rejects the call otherwise.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (!::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr))
                continue;
            const char* path = detail->DevicePath;
            // Bounds the string search to the buffer. DevicePath starts 4 bytes in, so a
            // 60-character path gives size 65, room 61 and a string of 60 characters.
            const std::size_t room = size - static_cast<std::size_t>(path - buf.data());
            paths.emplace_back(path, strnlen(path, room));
        }
        ::SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    Handle OpenDevicePath(const std::string& path, bool shared) override {
        // Without sharing, a second open of the same path fails while this handle is open.
        // WinUsb_Initialize requires a file handle opened with FILE_FLAG_OVERLAPPED.
        HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        return h == INVALID_HANDLE_VALUE ? kInvalidHandle : FromHandle(h);
    }

    // The leading :: picks the Windows function; without it the name would find this member.
    // DeviceIoControl below needs it too.
    bool CloseHandle(Handle h) override { return ::CloseHandle(ToHandle(h)) != FALSE; }

    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned) override {
        DWORD n = 0;
        const BOOL ok = ::DeviceIoControl(ToHandle(h), code, const_cast<void*>(in), inSize, out,
                                          outSize, &n, nullptr);
        // Written on failure as well, so the caller sees 0 or whatever count the system reported.
        // The pointer may be null.
        if (returned) *returned = n;
        return ok != FALSE;
    }

    bool BindWinUsb() override {
        HMODULE dll = ::LoadLibraryA("WinUSB.dll"); // never released
        if (dll == nullptr) return false;
        Bind(dll, "WinUsb_Initialize", api_.Initialize);
        Bind(dll, "WinUsb_Free", api_.Free);
        Bind(dll, "WinUsb_ControlTransfer", api_.ControlTransfer);
        Bind(dll, "WinUsb_GetDescriptor", api_.GetDescriptor);
        Bind(dll, "WinUsb_QueryInterfaceSettings", api_.QueryInterfaceSettings);
        Bind(dll, "WinUsb_QueryPipe", api_.QueryPipe);
        Bind(dll, "WinUsb_WritePipe", api_.WritePipe);
        Bind(dll, "WinUsb_ReadPipe", api_.ReadPipe);
        Bind(dll, "WinUsb_AbortPipe", api_.AbortPipe);
        // True means only that the DLL loaded. An absent entry point shows up when its wrapper is
        // called, which then fails through Missing.
        return true;
    }

    bool WinUsbInitialize(Handle file, Handle* iface) override {
        if (Unusable(file, api_.Initialize)) return false;
        PVOID h = nullptr;
        const BOOL ok = api_.Initialize(ToHandle(file), &h);
        *iface = reinterpret_cast<Handle>(h);
        return ok != FALSE;
    }
    bool WinUsbFree(Handle iface) override {
        return !Unusable(iface, api_.Free) && api_.Free(ToHandle(iface)) != FALSE;
    }
    bool WinUsbControlTransfer(Handle iface, const SetupPacket& s, void* buffer,
                               std::uint32_t length, std::uint32_t* transferred) override {
        if (Unusable(iface, api_.ControlTransfer)) return false;
        const WinUsbSetupPacket p{s.RequestType, s.Request, s.Value, s.Index, s.Length};
        ULONG n = 0;
        // With no OVERLAPPED the call returns once the transfer has ended, as in the pipe reads
        // and writes below.
        const BOOL ok = api_.ControlTransfer(ToHandle(iface), p, static_cast<PUCHAR>(buffer),
                                             length, &n, nullptr);
        if (transferred) *transferred = n;
        return ok != FALSE;
    }
    bool WinUsbGetDescriptor(Handle iface, std::uint8_t type, std::uint8_t index,
                             std::uint16_t language, void* buffer, std::uint32_t length,
                             std::uint32_t* transferred) override {
        if (Unusable(iface, api_.GetDescriptor)) return false;
        ULONG n = 0;
        const BOOL ok = api_.GetDescriptor(ToHandle(iface), type, index, language,
                                           static_cast<PUCHAR>(buffer), length, &n);
        if (transferred) *transferred = n;
        return ok != FALSE;
    }
    bool WinUsbQueryInterfaceSettings(Handle iface, std::uint8_t alt,
                                      InterfaceDescriptor* desc) override {
        return !Unusable(iface, api_.QueryInterfaceSettings) &&
               api_.QueryInterfaceSettings(ToHandle(iface), alt, desc) != FALSE;
    }
    bool WinUsbQueryPipe(Handle iface, std::uint8_t alt, std::uint8_t pipeIndex,
                         PipeInformation* info) override {
        return !Unusable(iface, api_.QueryPipe) &&
               api_.QueryPipe(ToHandle(iface), alt, pipeIndex, info) != FALSE;
    }
    bool WinUsbWritePipe(Handle iface, std::uint8_t pipe, const void* buffer, std::uint32_t length,
                         std::uint32_t* transferred) override {
        if (Unusable(iface, api_.WritePipe)) return false;
        ULONG n = 0;
        // WinUSB declares the buffer non-const for writes too, hence the const_cast.
        const BOOL ok =
            api_.WritePipe(ToHandle(iface), pipe, static_cast<PUCHAR>(const_cast<void*>(buffer)),
                           length, &n, nullptr);
        if (transferred) *transferred = n;
        return ok != FALSE;
    }
    bool WinUsbReadPipe(Handle iface, std::uint8_t pipe, void* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override {
        if (Unusable(iface, api_.ReadPipe)) return false;
        ULONG n = 0;
        const BOOL ok =
            api_.ReadPipe(ToHandle(iface), pipe, static_cast<PUCHAR>(buffer), length, &n, nullptr);
        if (transferred) *transferred = n;
        return ok != FALSE;
    }

    bool WinUsbAbortPipe(Handle iface, std::uint8_t pipe) override {
        return !Unusable(iface, api_.AbortPipe) && api_.AbortPipe(ToHandle(iface), pipe) != FALSE;
    }

    std::uint32_t CurrentThreadId() override { return ::GetCurrentThreadId(); }

    bool RaiseToTimeCritical() override {
        // Affects the calling thread only, so the thread that needs the priority must make this
        // call itself.
        return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != FALSE;
    }

  private:
    // Null until BindWinUsb fills it, and not locked, so binding must finish before other threads
    // make WinUSB calls.
    WinUsbApi api_;
};

} // namespace

os::Platform& Win32Platform() {
    // Initialization of a function-local static is thread-safe, so concurrent first calls share
    // one object. It is never deleted, so code still running during process exit can go on using
    // it.
    static SystemPlatform* p = new SystemPlatform; // kept until the process ends
    return *p;
}

} // namespace korix::win32
