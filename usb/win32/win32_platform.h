// The real Windows backend of the platform interface.
#pragma once

#include "platform.h"

namespace korix::win32 {

// The process's one Windows platform, made on first use and kept until the process ends.
os::Platform& Win32Platform();

} // namespace korix::win32
