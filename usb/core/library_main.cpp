// What happens when the shared library is loaded: simulated modules named by
// KORIX_SIMULATE are plugged in, WinUSB is bound and modules present are discovered.
#include "device_table.h"
#include "sim_usb.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The variable as the process has it now: on Windows the C runtime's copy of the
// environment is taken at its start and misses a variable set just before the load.
std::string SimulateList() {
#ifdef _WIN32
    const DWORD n = ::GetEnvironmentVariableA("KORIX_SIMULATE", nullptr, 0);
    if (n == 0) return {};
    std::string list(n, '\0');
    const DWORD m = ::GetEnvironmentVariableA("KORIX_SIMULATE", list.data(), n);
    list.resize(m < n ? m : 0);
    return list;
#else
    const char* list = std::getenv("KORIX_SIMULATE");
    return list ? list : "";
#endif
}

void PlugSimulatedModules() {
    const std::string list = SimulateList();
    if (list.empty()) return;
    std::string diagnostics;
    korixsim::Bus::Instance().PlugList(list, &diagnostics);
    if (!diagnostics.empty()) std::fputs(diagnostics.c_str(), stderr);
}

struct Loader {
    Loader() {
        try {
            PlugSimulatedModules();
        } catch (...) {
            // A bad simulation list never stops the library from loading.
        }
        korix::LibraryLoad();
    }
};

// Constructed when the library is loaded (process attach on Windows).
const Loader g_loader;

} // namespace
