// Loads the real library with simulated modules and unloads it while pulse-width monitors
// run (on Windows from the detach notification, with the loader lock held), and exits a
// child process with a monitor running: neither may hang, and an unload must leave no
// thread of the library behind.
#include <gtest/gtest.h>

#include <cstdint>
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

namespace {

#if defined(_WIN32) && !defined(_WIN64)
#define CDECL_ __cdecl
#else
#define CDECL_
#endif

using DeviceFn = uint32_t(CDECL_*)(uint32_t);
using CollectFn = uint32_t(CDECL_*)(uint32_t, uint32_t, uint32_t, uint16_t*);

// Slot 0: 8001 (3 blocks), slot 1: 8040 on WinUSB (1 block).
const char* kSimulate = "8001,8040/winusb";

#ifdef _WIN32
using Library = HMODULE;
Library Load() {
    return ::LoadLibraryW(L"korix.dll");
}
bool Unload(Library l) {
    return ::FreeLibrary(l) != FALSE;
}
void* Symbol(Library l, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(l, name));
}
bool StillLoaded() {
    return ::GetModuleHandleW(L"korix.dll") != nullptr;
}
void SetEnv(const char* name, const char* value) {
    ::SetEnvironmentVariableA(name, value);
}
void UnsetEnv(const char* name) {
    ::SetEnvironmentVariableA(name, nullptr);
}
bool HasEnv(const char* name) {
    return ::GetEnvironmentVariableA(name, nullptr, 0) != 0;
}
int Threads() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
    ::CloseHandle(snap);
    return n;
}
[[noreturn]] void ExitProcessNow(int code) {
    ::ExitProcess(static_cast<UINT>(code));
}
int RunChild(const char* filter) {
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
std::string Path() {
    const char* p = std::getenv("KORIX_LIBRARY");
    return p ? p : "libkorix.so";
}
Library Load() {
    return ::dlopen(Path().c_str(), RTLD_NOW | RTLD_LOCAL);
}
bool Unload(Library l) {
    return ::dlclose(l) == 0;
}
void* Symbol(Library l, const char* name) {
    return ::dlsym(l, name);
}
bool StillLoaded() {
    void* h = ::dlopen(Path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}
void SetEnv(const char* name, const char* value) {
    ::setenv(name, value, 1);
}
void UnsetEnv(const char* name) {
    ::unsetenv(name);
}
bool HasEnv(const char* name) {
    return std::getenv(name) != nullptr;
}
int Threads() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}
[[noreturn]] void ExitProcessNow(int code) {
    std::exit(code);
}
int RunChild(const char* filter) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string arg = std::string("--gtest_filter=") + filter;
        ::execl("/proc/self/exe", "korix_load_tests", arg.c_str(), static_cast<char*>(nullptr));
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

// Starts a monitor on slots 0 and 1; false when a step fails.
bool StartMonitors(Library lib) {
    auto start = Fn<DeviceFn>(lib, "CTR_StartMeasuringPulseWidth");
    auto collect = Fn<CollectFn>(lib, "CTR_GetPulseWidthMeasurement");
    if (!start || !collect) return false;
    uint16_t v = 0;
    // Until a monitor runs there is nothing to collect from (2); then counts, or 1104.
    return collect(0, 0, 0, &v) == 2 && start(0) == 0 && start(1) == 0 && collect(1, 0, 2, &v) != 2;
}

TEST(LoadUnload, ThreadedUnloadEndsTheRunningMonitors) {
    SetEnv("KORIX_SIMULATE", kSimulate);
    const int baseline = Threads();
    for (int round = 0; round < 3; ++round) {
        Library lib = Load();
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(Threads(), baseline) << "no thread starts while the library loads";
        ASSERT_TRUE(StartMonitors(lib)) << round;
        EXPECT_EQ(Threads(), baseline + 2);
        if (round == 2) {
            // A monitor stopped by the application is gone before the unload.
            auto stop = Fn<DeviceFn>(lib, "VBCTR_StopMeasuringPulseWidth");
            ASSERT_NE(stop, nullptr);
            EXPECT_EQ(stop(1), 0u);
            EXPECT_EQ(Threads(), baseline + 1);
        }
        ASSERT_TRUE(Unload(lib));
        EXPECT_FALSE(StillLoaded());
        EXPECT_EQ(Threads(), baseline) << round;
    }
}

// Run only as the child of ProcessExitsWithAMonitorRunning.
TEST(ChildProcess, ThreadedExitsWithAMonitorRunning) {
    if (!HasEnv("KORIX_LOAD_CHILD")) GTEST_SKIP() << "runs as a child only";
    Library lib = Load();
    if (lib == nullptr) ExitProcessNow(2);
    if (!StartMonitors(lib)) ExitProcessNow(3);
    ExitProcessNow(42);
}

TEST(LoadUnload, ThreadedProcessExitsWithAMonitorRunning) {
    SetEnv("KORIX_SIMULATE", kSimulate);
    SetEnv("KORIX_LOAD_CHILD", "1");
    EXPECT_EQ(RunChild("ChildProcess.ThreadedExitsWithAMonitorRunning"), 42);
    UnsetEnv("KORIX_LOAD_CHILD");
}

} // namespace
