// What happens when the shared library is loaded: simulated modules named by
// KORIX_SIMULATE are plugged in, WinUSB is bound and modules present are discovered.
#include "device_table.h"
#include "sim_usb.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void PlugSimulatedModules() {
    const char* list = std::getenv("KORIX_SIMULATE");
    if (list == nullptr || *list == '\0') return;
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
