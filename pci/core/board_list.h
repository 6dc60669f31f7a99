// The board finder's list in the registry, which names each card type.
#pragma once

#include "system.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace talmor {

// The text of a registry value of the list as read (its type and raw bytes): the UTF-16
// units up to the first zero, an odd last byte dropped; nullopt for a value that is not
// of a string type.
std::optional<os::WString> BoardListText(std::uint32_t type, const std::vector<std::uint8_t>& data);

} // namespace talmor
