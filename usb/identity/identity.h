// Identification of modules: the newer-firmware query, the plug-and-play record and the
// serial number, for the other parts of the library.
#pragma once

#include "device_table.h"

#include <cstddef>
#include <cstdint>

namespace korix {

// 0 when the module runs the newer firmware (asked once, then remembered); otherwise 50 or
// the failed query's system error.
std::uint32_t CheckFirmware20(std::uint32_t slot);
// Reads the plug-and-play record into the slot's record, or leaves PNPSize 0.
void ReadPNPData(std::uint32_t slot);
// A copy of the slot's plug-and-play record, taken under the table's lock (another thread's
// call may close the slot and clear it meanwhile).
TPNPData PNPRecord(std::uint32_t slot);

// Whether a field of a plug-and-play record lies below the record's PNPSize.
template <class T> bool PNPFieldPresent(const TPNPData& record, const T& field) {
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(&field) -
                                                 reinterpret_cast<const std::uint8_t*>(&record));
    return offset < record.PNPSize;
}

// The serial number of the module at a device index: 0, 50 for a blank EEPROM (with all
// ones in `serial`), or the translated failure of the read.
std::uint32_t ReadSerialNumber(std::uint32_t deviceIndex, std::uint64_t& serial);

} // namespace korix
