// The Windows side of the platform layer: SetupAPI (wide forms), CreateFileW,
// DeviceIoControl, the registry, thread priority and the thread's last error.  Requests
// for simulated cards (TALMOR_SIMULATE) go to the simulation, which owns its paths,
// handles and device information sets; everything else reaches the system.
#include "platform.h"
#include "sim_pci.h"

#include <windows.h>
#include <setupapi.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace talmor::os {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) < sizeof(InterfaceData::Bytes));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == kDetailRecordSize);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == kDetailPathOffset);

HANDLE ToHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}
const wchar_t* W(const WString& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}
GUID ToGuid(const Guid& g) {
    GUID out;
    static_assert(sizeof out == sizeof g);
    std::memcpy(&out, &g, sizeof out);
    return out;
}

class Win32Platform final : public Platform {
  public:
    DevInfo GetClassDevs(const Guid& cls, std::uint32_t flags) override {
        const GUID guid = ToGuid(cls);
        HDEVINFO set = ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags);
        return set == INVALID_HANDLE_VALUE ? kInvalidDevInfo : reinterpret_cast<DevInfo>(set);
    }
    bool EnumDeviceInterfaces(DevInfo set, const Guid& cls, std::uint32_t index,
                              InterfaceData* data) override {
        const GUID guid = ToGuid(cls);
        std::memset(data->Bytes, 0, sizeof data->Bytes);
        auto* d = reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(data->Bytes);
        d->cbSize = sizeof *d;
        return ::SetupDiEnumDeviceInterfaces(reinterpret_cast<HDEVINFO>(set), nullptr, &guid, index,
                                             d) != FALSE;
    }
    bool GetDeviceInterfaceDetail(DevInfo set, const InterfaceData& data, void* detail,
                                  std::uint32_t size, std::uint32_t* required) override {
        DWORD need = 0;
        InterfaceData copy = data;
        const BOOL ok = ::SetupDiGetDeviceInterfaceDetailW(
            reinterpret_cast<HDEVINFO>(set),
            reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(copy.Bytes),
            static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail), size, &need, nullptr);
        if (required) *required = need;
        return ok != FALSE;
    }
    bool DestroyDeviceInfoList(DevInfo set) override {
        return ::SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(set)) != FALSE;
    }
    Handle CreateFileW(const WString& path, std::uint32_t access, std::uint32_t share,
                       std::uint32_t disposition, std::uint32_t flags) override {
        HANDLE h = ::CreateFileW(W(path), access, share, nullptr, disposition, flags, nullptr);
        return h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<Handle>(h);
    }
    bool CloseHandle(Handle h) override { return ::CloseHandle(ToHandle(h)) != FALSE; }
    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned,
                         Overlapped* overlapped) override {
        DWORD n = 0;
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

// Routes each request to the system or to the simulated cards.  A device information
// set of the dispatcher spans both: the system's interfaces first, then the simulated.
class DispatchPlatform final : public Platform {
  public:
    DevInfo GetClassDevs(const Guid& cls, std::uint32_t flags) override {
        Composite c;
        c.real = real_.GetClassDevs(cls, flags);
        const DWORD realError = ::GetLastError();
        c.sim = Sim().GetClassDevs(cls, flags);
        if (c.real == kInvalidDevInfo && c.sim == kInvalidDevInfo) {
            ::SetLastError(realError);
            return kInvalidDevInfo;
        }
        if (c.real == kInvalidDevInfo) c.realCount = 0;
        std::lock_guard lock(mutex_);
        const DevInfo id = nextSet_;
        nextSet_ += 4;
        sets_[id] = c;
        return id;
    }
    bool EnumDeviceInterfaces(DevInfo set, const Guid& cls, std::uint32_t index,
                              InterfaceData* data) override {
        Composite* c = Find(set);
        if (c == nullptr) return Fail(ERROR_INVALID_HANDLE);
        if (index < c->realCount) {
            if (real_.EnumDeviceInterfaces(c->real, cls, index, data)) {
                data->Bytes[sizeof data->Bytes - 1] = 0;
                return true;
            }
            c->realCount = index;
        }
        if (c->sim == kInvalidDevInfo) return Fail(ERROR_NO_MORE_ITEMS);
        if (!Sim().EnumDeviceInterfaces(c->sim, cls, index - c->realCount, data)) return false;
        data->Bytes[sizeof data->Bytes - 1] = 1;
        return true;
    }
    bool GetDeviceInterfaceDetail(DevInfo set, const InterfaceData& data, void* detail,
                                  std::uint32_t size, std::uint32_t* required) override {
        Composite* c = Find(set);
        if (c == nullptr) return Fail(ERROR_INVALID_HANDLE);
        return data.Bytes[sizeof data.Bytes - 1] == 1
                   ? Sim().GetDeviceInterfaceDetail(c->sim, data, detail, size, required)
                   : real_.GetDeviceInterfaceDetail(c->real, data, detail, size, required);
    }
    bool DestroyDeviceInfoList(DevInfo set) override {
        Composite c;
        {
            std::lock_guard lock(mutex_);
            auto it = sets_.find(set);
            if (it == sets_.end()) return Fail(ERROR_INVALID_HANDLE);
            c = it->second;
            sets_.erase(it);
        }
        if (c.real != kInvalidDevInfo) real_.DestroyDeviceInfoList(c.real);
        if (c.sim != kInvalidDevInfo) Sim().DestroyDeviceInfoList(c.sim);
        return true;
    }
    Handle CreateFileW(const WString& path, std::uint32_t access, std::uint32_t share,
                       std::uint32_t disposition, std::uint32_t flags) override {
        return (Bus().OwnsPath(path) ? Sim() : real_)
            .CreateFileW(path, access, share, disposition, flags);
    }
    bool CloseHandle(Handle h) override { return For(h).CloseHandle(h); }
    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned,
                         Overlapped* overlapped) override {
        return For(h).DeviceIoControl(h, code, in, inSize, out, outSize, returned, overlapped);
    }
    bool GetOverlappedResult(Handle h, Overlapped* overlapped, std::uint32_t* returned,
                             bool wait) override {
        return For(h).GetOverlappedResult(h, overlapped, returned, wait);
    }

  private:
    struct Composite {
        DevInfo real = kInvalidDevInfo;
        DevInfo sim = kInvalidDevInfo;
        std::uint32_t realCount = 0xFFFFFFFF; // known once the system's list ran out
    };
    static bool Fail(DWORD e) {
        ::SetLastError(e);
        return false;
    }
    Composite* Find(DevInfo set) {
        std::lock_guard lock(mutex_);
        auto it = sets_.find(set);
        return it == sets_.end() ? nullptr : &it->second;
    }
    static talmorsim::Bus& Bus() { return talmorsim::Bus::Instance(); }
    static Platform& Sim() { return Bus().Platform(); }
    Platform& For(Handle h) { return Bus().OwnsHandle(h) ? Sim() : real_; }

    Win32Platform real_;
    std::mutex mutex_;
    std::map<DevInfo, Composite> sets_;
    DevInfo nextSet_ = 0x54430001;
};

} // namespace

Platform& platform() {
    static DispatchPlatform* p = new DispatchPlatform; // kept until the process ends
    return *p;
}

std::uint32_t LastError() {
    return ::GetLastError();
}
void SetLastError(std::uint32_t code) {
    ::SetLastError(code);
}

int GetCurrentThreadPriority() {
    return ::GetThreadPriority(::GetCurrentThread());
}
bool SetCurrentThreadPriority(int priority) {
    return ::SetThreadPriority(::GetCurrentThread(), priority) != FALSE;
}

// Whether every page of a caller's range is committed and readable (or writable).  The
// pages' protection is asked of the system rather than probed by copying through
// ReadProcessMemory / WriteProcessMemory, which reach a 32-bit process's own memory
// wrongly when it runs under an emulator.
namespace {
bool Accessible(const void* p, std::size_t n, bool write) {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    if (p == nullptr || at + n < at) return false;
    const std::uintptr_t end = at + n;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const DWORD writable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (::VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0)
            return false;
        if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) != 0 ||
            (info.Protect & (write ? writable : readable)) == 0)
            return false;
        at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}
} // namespace

bool SafeRead(void* dst, const void* callerSrc, std::size_t n) {
    if (n == 0) return true;
    const DWORD saved = ::GetLastError();
    const bool ok = Accessible(callerSrc, n, false);
    ::SetLastError(saved);
    if (ok) std::memcpy(dst, callerSrc, n);
    return ok;
}
bool SafeWrite(void* callerDst, const void* src, std::size_t n) {
    if (n == 0) return true;
    const DWORD saved = ::GetLastError();
    const bool ok = Accessible(callerDst, n, true);
    ::SetLastError(saved);
    if (ok) std::memcpy(callerDst, src, n);
    return ok;
}

std::string WideToAnsi(const WString& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_ACP, 0, W(text), static_cast<int>(text.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_ACP, 0, W(text), static_cast<int>(text.size()), out.data(), n,
                              nullptr, nullptr);
    return out;
}

std::uint32_t OpenRegKey(Hive hive, const WString& path, bool write, RegKey* key) {
    HKEY root = hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY h = nullptr;
    const LSTATUS r = write ? ::RegCreateKeyExW(root, W(path), 0, nullptr, 0,
                                                KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                                                nullptr, &h, nullptr)
                            : ::RegOpenKeyExW(root, W(path), 0, KEY_READ | KEY_WOW64_64KEY, &h);
    if (r != ERROR_SUCCESS) return static_cast<std::uint32_t>(r);
    *key = reinterpret_cast<RegKey>(h);
    return 0;
}

std::uint32_t QueryRegValue(RegKey key, const WString& name, std::uint32_t* type,
                            std::vector<std::uint8_t>* data) {
    HKEY h = reinterpret_cast<HKEY>(key);
    for (;;) {
        DWORD t = 0, size = 0;
        LSTATUS r = ::RegQueryValueExW(h, W(name), nullptr, &t, nullptr, &size);
        if (r != ERROR_SUCCESS) return static_cast<std::uint32_t>(r);
        data->assign(size, 0);
        r = ::RegQueryValueExW(h, W(name), nullptr, &t, data->data(), &size);
        if (r == ERROR_MORE_DATA) continue; // grew in between
        if (r != ERROR_SUCCESS) return static_cast<std::uint32_t>(r);
        data->resize(size);
        *type = t;
        return 0;
    }
}

std::uint32_t SetRegValue(RegKey key, const WString& name, std::uint32_t type, const void* data,
                          std::uint32_t size) {
    return static_cast<std::uint32_t>(::RegSetValueExW(reinterpret_cast<HKEY>(key), W(name), 0,
                                                       type, static_cast<const BYTE*>(data), size));
}

void CloseRegKey(RegKey key) {
    ::RegCloseKey(reinterpret_cast<HKEY>(key));
}

// Threads.
//
// The library's threads are ended from the library's detach notification, which runs
// under the loader lock.  A thread that returns from its start routine takes the loader
// lock to deliver thread-detach notifications, so waiting there for it to exit would
// deadlock when an application unloads the library with FreeLibrary.  So a thread
// signals `finished` when its body is done and then waits for `release`:
//   - Join outside the loader lock (tests, or a future explicit shut-down) releases it
//     and waits for it to exit normally;
//   - Join under the loader lock terminates it where it waits (it holds no lock and
//     will run no more library code; termination delivers no notifications) and waits
//     for its handle.  A thread that has not yet entered its start routine (it is still
//     waiting for the loader lock to begin) is cancelled and terminated the same way.
// When the process is exiting the system has already ended every other thread:
// Abandon leaves the thread's remains to it.
namespace {

std::atomic<bool> g_underLoaderLock{false};

class Win32Thread final : public Thread {
  public:
    explicit Win32Thread(std::function<void()> body) : shared_(new Shared{std::move(body)}) {
        shared_->finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        shared_->release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (shared_->finished != nullptr && shared_->release != nullptr)
            thread_ = ::CreateThread(nullptr, 0, &Entry, shared_, 0, nullptr);
        if (thread_ == nullptr) {
            Free();
            throw std::bad_alloc();
        }
    }
    ~Win32Thread() override {
        if (shared_ != nullptr) Join();
    }
    void Join() override {
        if (shared_ == nullptr) return;
        if (g_underLoaderLock) {
            int expected = kCreated;
            if (!shared_->state.compare_exchange_strong(expected, kCancelled))
                ::WaitForSingleObject(shared_->finished, INFINITE);
            ::TerminateThread(thread_, 0);
        } else {
            ::SetEvent(shared_->release);
        }
        ::WaitForSingleObject(thread_, INFINITE);
        ::CloseHandle(thread_);
        Free();
    }
    void Abandon() override { shared_ = nullptr; }

  private:
    enum { kCreated, kRunning, kCancelled };
    struct Shared {
        std::function<void()> body;
        std::atomic<int> state{kCreated};
        HANDLE finished = nullptr;
        HANDLE release = nullptr;
    };
    void Free() {
        if (shared_->finished) ::CloseHandle(shared_->finished);
        if (shared_->release) ::CloseHandle(shared_->release);
        delete shared_;
        shared_ = nullptr;
    }
    static DWORD WINAPI Entry(void* p) {
        auto* s = static_cast<Shared*>(p);
        int expected = kCreated;
        if (s->state.compare_exchange_strong(expected, kRunning)) {
            try {
                s->body();
            } catch (...) {
            }
        }
        ::SetEvent(s->finished);
        ::WaitForSingleObject(s->release, INFINITE);
        return 0;
    }
    Shared* shared_;
    HANDLE thread_ = nullptr;
};

} // namespace

void SetUnderLoaderLock(bool held) {
    g_underLoaderLock = held;
}

std::unique_ptr<Thread> StartThread(std::function<void()> body) {
    return std::make_unique<Win32Thread>(std::move(body));
}

} // namespace talmor::os
