// Gate waits and the pulse-width monitor: what the rest of the library needs of them.
#pragma once

#include "norvex/library_thread.h"

namespace korix {

// Ends every pulse-width monitor (library unload): each is asked to stop and ended as
// the mode allows (see norvex/library_thread.h); at process exit the monitors are left
// to the system.
void StopPulseWidthMonitors(norvex::JoinMode mode);

} // namespace korix
