// The real platform on Windows: SetupAPI (wide forms), CreateFileW, DeviceIoControl and
// GetOverlappedResult, straight to the system.
#pragma once

#include "platform.h"

namespace talmor::os {

// The one real platform of the process.
Platform& RealPlatform();

} // namespace talmor::os
