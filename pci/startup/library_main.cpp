// What happens when the shared library is loaded and unloaded, and the one place that
// chooses the platform backends:
//   - Windows: the real platform alone, unless TALMOR_SIMULATE plugs in simulated cards;
//     then a router in front of the real platform and the simulation (the system's
//     interfaces first, then the simulated cards).
//   - other systems: the simulation (there is no PCI driver).
// Then start-up runs (the log record, board enumeration); at unload shut-down closes
// every board and ends the log.
//
// Windows: both run from DllMain, under the loader lock, so start-up starts no thread
// (the log thread starts on the application's first call) and waits for none.
// Shut-down distinguishes the two ways of being unloaded:
//   - FreeLibrary while the process goes on (lpReserved null): the log thread, if it
//     runs, is asked to end and writes what is queued; it cannot exit normally while the
//     loader lock is held, so it waits when done and is then ended there (see
//     win32_system.cpp).
//   - process exit (lpReserved not null): the system has already ended every other
//     thread, possibly inside one of the library's locks or the heap's, and closes every
//     handle of the process itself; shut-down then only sends a running stream's stop
//     writes, and takes no lock, waits for nothing, and closes or frees nothing.
// The stream threads are made only by application threads outside these notifications
// (see stream.h), so the unload never waits for a thread that has yet to begin.
// Other systems: a static object's constructor and destructor (dlopen / dlclose and
// program exit; the log thread is still alive then and is joined).
#include "board_table.h"
#include "norvex/text.h"
#include "sim_pci.h"

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "dispatch_platform.h"
#include "win32_platform.h"
#endif

namespace {

// Plugs the simulated cards TALMOR_SIMULATE lists, sets the input signals
// TALMOR_SIMULATE_INPUTS gives them and schedules the events of TALMOR_SIMULATE_EVENTS;
// the number plugged.
unsigned PlugSimulatedCards() {
    try {
        const std::string list = norvex::EnvironmentVariable("TALMOR_SIMULATE");
        if (norvex::Trim(list).empty()) return 0;
        std::string diagnostics;
        const unsigned plugged = talmorsim::Bus::Instance().PlugList(list, &diagnostics);
        const std::string inputs = norvex::EnvironmentVariable("TALMOR_SIMULATE_INPUTS");
        if (!norvex::Trim(inputs).empty())
            talmorsim::Bus::Instance().SetInputsList(inputs, &diagnostics);
        // Their times count from here.
        const std::string events = norvex::EnvironmentVariable(talmorsim::kEventsVariable);
        if (!norvex::Trim(events).empty())
            talmorsim::Bus::Instance().ScheduleEvents(events, &diagnostics);
        if (!diagnostics.empty()) std::fputs(diagnostics.c_str(), stderr);
        return plugged;
    } catch (...) {
        // A bad simulation list never stops the library from loading.
        return 0;
    }
}

void InstallPlatform() {
    const unsigned simulated = PlugSimulatedCards();
#ifdef _WIN32
    if (simulated == 0) {
        talmor::os::InstallPlatform(&talmor::os::RealPlatform());
        return;
    }
    // Kept until the process ends: a handle may outlive the library's use of it.
    static auto* router = new talmor::startup::DispatchPlatform(
        talmor::os::RealPlatform(), talmorsim::Bus::Instance().Platform(),
        {&talmorsim::Bus::OwnsPath, &talmorsim::Bus::OwnsHandle});
    talmor::os::InstallPlatform(router);
#else
    (void)simulated;
    talmor::os::InstallPlatform(&talmorsim::Bus::Instance().Platform());
#endif
}

void Load() {
    try {
        InstallPlatform();
    } catch (...) {
    }
    talmor::LibraryStart();
}

} // namespace

#ifdef _WIN32

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        talmor::os::SetUnderLoaderLock(true);
        Load();
        talmor::os::SetUnderLoaderLock(false);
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
    Loader() { Load(); }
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
