// Finding modules, closing them and forgetting removed ones.
#pragma once

#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korix {

std::vector<std::string> ListInterfacePaths(const os::Guid& cls);
void AddDriverDevices(const os::Guid& cls);
void AddWinUSBDevices(const os::Guid& cls);
void EnumerateDevices();

// Closes the module of an already resolved slot, as KORIX_CloseDevice does.
std::uint32_t CloseSlot(std::uint32_t slot);

} // namespace korix
