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

// On failure this passes on THREAD_PRIORITY_ERROR_RETURN, which is no real priority and should not
// be set again later.
int GetCurrentThreadPriority() {
    return ::GetThreadPriority(::GetCurrentThread());
}
bool SetCurrentThreadPriority(int priority) {
    return ::SetThreadPriority(::GetCurrentThread(), priority) != FALSE;
}

std::string WideToAnsi(const WString& text) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    // Asks for the size first. The explicit length means no terminator is counted: "abc" gives 3.
    // Characters the code page lacks are replaced, so the result may not convert back.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, W(text), static_cast<int>(text.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_ACP, 0, W(text), static_cast<int>(text.size()), out.data(), n,
                              nullptr, nullptr);
    return out;
}

// Opening for writing creates a missing key; opening for reading reports it as an error. On
// success the caller owns *key and must pass it to CloseRegKey; on failure *key is untouched.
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
    // Another process may change the value between the two calls. If it grows from 8 to 12 bytes,
    // the second call returns ERROR_MORE_DATA and the loop asks for the size again.
    for (;;) {
        DWORD t = 0, size = 0;
        LSTATUS r = ::RegQueryValueExW(h, W(name), nullptr, &t, nullptr, &size);
        if (r != ERROR_SUCCESS) return static_cast<std::uint32_t>(r);
        data->assign(size, 0);
        r = ::RegQueryValueExW(h, W(name), nullptr, &t, data->data(), &size);
        if (r == ERROR_MORE_DATA) continue; // grew in between
        if (r != ERROR_SUCCESS) return static_cast<std::uint32_t>(r);
        // Cuts the buffer to what was really read, in case the value shrank. *type is set only on
        // success, though *data may already have changed on a failure.
        data->resize(size);
        *type = t;
        return 0;
    }
}

// size is in bytes, and for text the caller must count the terminating NUL in it.
std::uint32_t SetRegValue(RegKey key, const WString& name, std::uint32_t type, const void* data,
                          std::uint32_t size) {
    return static_cast<std::uint32_t>(::RegSetValueExW(reinterpret_cast<HKEY>(key), W(name), 0,
                                                       type, static_cast<const BYTE*>(data), size));
}

void CloseRegKey(RegKey key) {
    ::RegCloseKey(reinterpret_cast<HKEY>(key));
}

} // namespace talmor::os
