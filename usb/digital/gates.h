// Gate waits and the pulse-width monitor: what the rest of the library needs of them.
#pragma once

#include "norvex/library_thread.h"

#include <cstdint>

namespace korix {

// Ends and frees the slot's pulse-width monitor, if it has one (EndSlotThreads: close,
// reload, removal, unload): asked to stop and ended as the mode allows (see
// norvex/library_thread.h); at process exit it is left to the system.
void EndPulseWidthMonitor(std::uint32_t slot, norvex::JoinMode mode);

} // namespace korix
