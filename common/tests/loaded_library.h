// Test support for the programs that load a library as an application does and unload
// it: loading by file name, the process's environment, its thread count and a child run
// of the same test program.  Header only; each test program includes it once.
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace norvex::test {

#ifdef _WIN32
using Library = HMODULE;

// The library's file: its plain name, found beside the test program.
inline std::string LibraryFile(const char* /*pathVariable*/, const char* windowsName,
                               const char* /*posixName*/) {
    return windowsName;
}
inline Library Load(const std::string& file) {
    return ::LoadLibraryA(file.c_str());
}
inline bool Unload(Library l) {
    return ::FreeLibrary(l) != FALSE;
}
inline void* Symbol(Library l, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(l, name));
}
// Still loaded a second after its unload returned: a thread the library gave up during the
// unload (it could not begin under the loader lock) holds it until it has begun and exited.
inline bool StillLoaded(const std::string& file) {
    for (int i = 0; i < 100; ++i) {
        if (::GetModuleHandleA(file.c_str()) == nullptr) return false;
        ::Sleep(10);
    }
    return true;
}
inline void SetEnv(const char* name, const char* value) {
    ::SetEnvironmentVariableA(name, value);
}
inline void UnsetEnv(const char* name) {
    ::SetEnvironmentVariableA(name, nullptr);
}
inline bool HasEnv(const char* name) {
    return ::GetEnvironmentVariableA(name, nullptr, 0) != 0;
}
inline int Threads() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
    ::CloseHandle(snap);
    return n;
}
// Ends the process the way an application's exit does (threads still running).
[[noreturn]] inline void ExitProcessNow(int code) {
    ::ExitProcess(static_cast<UINT>(code));
}
// Runs this test program again with a test filter; its exit code, or -1.
inline int RunChild(const char* filter, const char* /*programName*/) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=";
    for (const char* p = filter; *p; ++p)
        cmd += static_cast<wchar_t>(*p);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
        return -1;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
#else
using Library = void*;

// The library's file: the path the build gives in pathVariable, else its plain name.
inline std::string LibraryFile(const char* pathVariable, const char* /*windowsName*/,
                               const char* posixName) {
    const char* p = std::getenv(pathVariable);
    return p ? p : posixName;
}
inline Library Load(const std::string& file) {
    return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}
inline bool Unload(Library l) {
    return ::dlclose(l) == 0;
}
inline void* Symbol(Library l, const char* name) {
    return ::dlsym(l, name);
}
inline bool StillLoaded(const std::string& file) {
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}
inline void SetEnv(const char* name, const char* value) {
    ::setenv(name, value, 1);
}
inline void UnsetEnv(const char* name) {
    ::unsetenv(name);
}
inline bool HasEnv(const char* name) {
    return std::getenv(name) != nullptr;
}
inline int Threads() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}
[[noreturn]] inline void ExitProcessNow(int code) {
    std::exit(code);
}
inline int RunChild(const char* filter, const char* programName) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string arg = std::string("--gtest_filter=") + filter;
        ::execl("/proc/self/exe", programName, arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

template <class F> F Fn(Library l, const char* name) {
    return reinterpret_cast<F>(Symbol(l, name));
}

} // namespace norvex::test
