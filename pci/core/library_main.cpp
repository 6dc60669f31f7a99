// What happens when the shared library is loaded and unloaded: simulated cards named by
// TALMOR_SIMULATE are plugged in, then start-up runs (log thread, board enumeration);
// at unload shut-down closes every board and ends the log thread.
//
// Windows: both run from DllMain, under the loader lock.  Start-up creates the log
// thread (which begins running only after the load completes) and enumerates the cards;
// it waits for no other thread.  Shut-down distinguishes the two ways of being
// unloaded:
//   - FreeLibrary while the process goes on (lpReserved null): the log thread is asked
//     to end and writes what is queued; it cannot exit normally while the loader lock
//     is held, so it waits when done and is then terminated there (see
//     platform_win32.cpp).
//   - process exit (lpReserved not null): the system has already ended every other
//     thread, possibly inside one of the library's locks, and closes every handle of
//     the process itself; shut-down then takes no lock, waits for nothing and closes
//     nothing.
// Other systems: a static object's constructor and destructor (dlopen / dlclose and
// program exit; the log thread is still alive then and is joined).
#include "board_table.h"
#include "sim_pci.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string SimulateList() {
#ifdef _WIN32
    // The process environment as it is now (the C runtime's copy is taken at its start).
    char buf[1024];
    const DWORD n = ::GetEnvironmentVariableA("TALMOR_SIMULATE", buf, sizeof buf);
    if (n == 0) return {};
    if (n < sizeof buf) return std::string(buf, n);
    std::string big(n, '\0');
    const DWORD m = ::GetEnvironmentVariableA("TALMOR_SIMULATE", big.data(), n);
    big.resize(m < n ? m : 0);
    return big;
#else
    const char* list = std::getenv("TALMOR_SIMULATE");
    return list ? list : "";
#endif
}

void PlugSimulatedCards() {
    try {
        const std::string list = SimulateList();
        if (list.empty()) return;
        std::string diagnostics;
        talmorsim::Bus::Instance().PlugList(list, &diagnostics);
        if (!diagnostics.empty()) std::fputs(diagnostics.c_str(), stderr);
    } catch (...) {
        // A bad simulation list never stops the library from loading.
    }
}

} // namespace

#ifdef _WIN32

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        PlugSimulatedCards();
        talmor::LibraryStart();
        break;
    case DLL_PROCESS_DETACH:
        talmor::os::SetUnderLoaderLock(true);
        try {
            talmor::LibraryStop(reserved != nullptr);
        } catch (...) {
        }
        talmor::os::SetUnderLoaderLock(false);
        break;
    default:
        break;
    }
    return TRUE;
}

#else

namespace {
struct Loader {
    Loader() {
        PlugSimulatedCards();
        talmor::LibraryStart();
    }
    ~Loader() {
        try {
            talmor::LibraryStop(false);
        } catch (...) {
        }
    }
};
// Constructed when the library is loaded, destroyed when it is unloaded.
Loader g_loader;
} // namespace

#endif
