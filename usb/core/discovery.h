// Finding modules, closing them and forgetting removed ones.
#pragma once

#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korix {

std::vector<std::string> ListInterfacePaths(const os::Guid& cls);
// Each fills free slots under the table's lock.
void AddDriverDevices(const os::Guid& cls);
void AddWinUSBDevices(const os::Guid& cls);
void EnumerateDevices();

// Closes the module of an already resolved slot, as KORIX_CloseDevice does: every library
// thread of the slot is ended first (EndSlotThreads), then its handles are closed.  Only
// on the application's calls (close, reload, removal found by its call, discovery).  With
// `removed`, the slot is left as a removed module's (CloseRemovedSlot) in the same hold of
// the table's lock, so that no discovery fills it in between.
std::uint32_t CloseSlot(std::uint32_t slot, bool removed = false);

} // namespace korix
