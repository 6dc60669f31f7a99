// What happens when the shared library is loaded and unloaded.  At load the platform is
// built from the backends and installed, WinUSB is bound and the modules present are
// discovered; no thread is started.
//
// This is the one place that knows the backends.  Windows: the real system alone, or,
// when KORIX_SIMULATE plugs in simulated modules, the real system and the simulation
// behind a dispatcher.  Elsewhere there are no NORVEX drivers: the simulation alone.
//
// Unload ends the library's threads (the pulse-width monitors):
//   - Windows: from DllMain's detach notification, which runs under the loader lock and
//     before the static objects are destroyed.  FreeLibrary while the process goes on
//     (lpReserved null): each monitor finishes its round and is then ended where it waits
//     for release (norvex/library_thread.h), since a thread cannot exit normally while the
//     loader lock is held.  Process exit (lpReserved not null): the system has already
//     ended every other thread, possibly inside one of the library's locks, so nothing is
//     waited for or freed.
//   - other systems: the static object's destructor (dlclose, program exit); the
//     monitors are still alive then and are joined.
#include "device_table.h"
#include "norvex/text.h"
#include "sim_usb.h"

#ifdef _WIN32
#include <windows.h>

#include "dispatch_platform.h"
#include "win32_platform.h"
#endif

#include <cstdio>
#include <string>

namespace {

// Plugs in the modules KORIX_SIMULATE lists (as the process environment has it at load)
// and schedules the events KORIX_SIMULATE_EVENTS gives them, their time counted from now;
// malformed entries are reported once on standard error.  The number plugged.
unsigned PlugSimulatedModules() {
    const std::string list = norvex::EnvironmentVariable("KORIX_SIMULATE");
    const std::string events = norvex::EnvironmentVariable(korixsim::kEventsVariable);
    if (list.empty() && norvex::Trim(events).empty()) return 0;
    std::string diagnostics;
    const unsigned plugged = korixsim::Bus::Instance().PlugList(list, &diagnostics);
    if (!norvex::Trim(events).empty())
        korixsim::Bus::Instance().ScheduleEvents(events, &diagnostics);
    if (!diagnostics.empty()) std::fputs(diagnostics.c_str(), stderr);
    return plugged;
}

korix::os::Platform& ChoosePlatform() {
#ifdef _WIN32
    korix::os::Platform& real = korix::win32::Win32Platform();
    try {
        if (PlugSimulatedModules() == 0) return real;
    } catch (...) {
        return real; // a bad simulation list never stops the library from loading
    }
    static auto* dispatcher =
        new korix::startup::DispatchPlatform(real, korixsim::Bus::Instance().Platform());
    return *dispatcher; // kept until the process ends
#else
    try {
        PlugSimulatedModules();
    } catch (...) {
        // A bad simulation list never stops the library from loading.
    }
    return korixsim::Bus::Instance().Platform();
#endif
}

struct Loader {
    Loader() {
        try {
            korix::os::InstallPlatform(ChoosePlatform());
        } catch (...) {
            // The library loads with no platform: no module is ever found.
        }
        korix::LibraryLoad();
    }
#ifndef _WIN32
    ~Loader() {
        korix::LibraryUnload(norvex::JoinMode::kNormal);
        // Every library thread has ended: the simulated modules go with this copy of the
        // library (the bus itself stays, as a thread of the simulation may still reach it).
        try {
            korixsim::Bus::Instance().Reset();
        } catch (...) {
        }
    }
#endif
};

// Constructed when the library is loaded (process attach on Windows).
const Loader g_loader;

} // namespace

#ifdef _WIN32
// The C runtime calls this after constructing the static objects at attach, and before
// destroying them at detach.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH)
        korix::LibraryUnload(reserved != nullptr ? norvex::JoinMode::kProcessExit
                                                 : norvex::JoinMode::kUnderLoaderLock);
    return TRUE;
}
#endif
