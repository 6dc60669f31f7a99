// What each product can do, keyed by USB product ID.
#pragma once

#include "device_table.h"

namespace korix {

// Resets the capability fields of a record and fills them from its PID.
void FillCapabilities(TDeviceData& d);

} // namespace korix
