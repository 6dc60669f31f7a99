// The system side on Windows: thread priority, the ANSI code page, the registry (64-bit
// view) and the library's threads.
#include "system.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace talmor::os {

namespace {
const wchar_t* W(const WString& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}
} // namespace

int GetCurrentThreadPriority() {
    return ::GetThreadPriority(::GetCurrentThread());
}
bool SetCurrentThreadPriority(int priority) {
    return ::SetThreadPriority(::GetCurrentThread(), priority) != FALSE;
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
// lock to deliver thread-detach notifications, and a thread that is still starting waits
// for it to deliver thread-attach notifications; so under the loader lock neither may be
// waited for, and a thread inside that system code must never be terminated (it may be
// holding or queued on the loader's own structures).  Hence:
//   - StartThread returns only once the new thread has entered its start routine, which
//     it signals as its first step (`started`); so a Thread that exists is past the
//     system's start-up.  StartThread is never called under the loader lock.
//   - When its body is done the thread signals `finished` and then waits for `release`.
//   - Join outside the loader lock releases it and waits for it to exit normally.
//   - Join under the loader lock waits for `finished` (the body needs no lock the
//     unloading thread holds) and terminates the thread where it waits for `release`: in
//     its own start routine, holding no lock, about to run no more library code; being
//     terminated delivers no notifications.
// When the process is exiting the system has already ended every other thread: Abandon
// leaves the thread's remains to it.
namespace {

std::atomic<bool> g_underLoaderLock{false};

class Win32Thread final : public Thread {
  public:
    explicit Win32Thread(std::function<void()> body) : shared_(new Shared{std::move(body)}) {
        shared_->started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        shared_->finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        shared_->release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (shared_->started != nullptr && shared_->finished != nullptr &&
            shared_->release != nullptr)
            thread_ = ::CreateThread(nullptr, 0, &Entry, shared_, 0, nullptr);
        if (thread_ == nullptr) {
            Free();
            throw std::bad_alloc();
        }
        // Either it has begun, or it died on the way (then there is nothing to end).
        const HANDLE either[2] = {shared_->started, thread_};
        ::WaitForMultipleObjects(2, either, FALSE, INFINITE);
    }
    ~Win32Thread() override {
        if (shared_ != nullptr) Join();
    }
    void Join() override {
        if (shared_ == nullptr) return;
        if (g_underLoaderLock) {
            const HANDLE either[2] = {shared_->finished, thread_};
            if (::WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0)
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
    struct Shared {
        std::function<void()> body;
        HANDLE started = nullptr;
        HANDLE finished = nullptr;
        HANDLE release = nullptr;
    };
    void Free() {
        for (HANDLE h : {shared_->started, shared_->finished, shared_->release})
            if (h != nullptr) ::CloseHandle(h);
        delete shared_;
        shared_ = nullptr;
    }
    static DWORD WINAPI Entry(void* p) {
        auto* s = static_cast<Shared*>(p);
        ::SetEvent(s->started);
        try {
            s->body();
        } catch (...) {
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
bool UnderLoaderLock() {
    return g_underLoaderLock;
}

std::unique_ptr<Thread> StartThread(std::function<void()> body) {
    return std::make_unique<Win32Thread>(std::move(body));
}

} // namespace talmor::os
