// The two USB transports: WinUSB and the maker's kernel driver.
#pragma once

#include "device_table.h"
#include "platform.h"

#include <cstdint>

namespace korix {

// Binds WinUSB (once, at library load); whether it could be bound.
void BindWinUsb();
bool WinUsbBound();

os::Handle GetTransferHandle(std::uint32_t slot);
// A pipe's index in TDeviceData::PipesInFlight.
std::uint32_t PipeSlot(std::uint8_t endpoint);
// Aborts every pipe that has a bulk transfer under way on the slot (closing it).
void AbortPipesInFlight(std::uint32_t slot);
void AddTransferHandle(std::uint32_t slot, os::Handle handle);

// Vendor read; `length` in: room in `buffer`, out: bytes delivered.  bufferChecked: the
// caller's buffer is known to be writable already.
std::uint32_t ControlIn(std::uint32_t slot, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint32_t& length, void* buffer,
                        bool bufferChecked = false);
std::uint32_t ControlOut(std::uint32_t slot, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint32_t length, const void* data);
// One bulk transfer; bit 7 of the endpoint selects a read.
std::uint32_t BulkTransfer(std::uint32_t slot, std::uint8_t endpoint, void* buffer,
                           std::uint32_t size, std::uint32_t& transferred);
// Ends the transfers waiting on a pipe (endpoint address): the driver's abort request,
// or WinUSB's own pipe abort.
std::uint32_t AbortPipe(std::uint32_t slot, std::uint8_t pipe);
// The same request with no translation of a failure (the slot is never closed by it), for
// ending a library thread's read from a path that is closing the slot itself.
bool SendAbortPipe(std::uint32_t slot, std::uint8_t pipe);
// Control read through the kernel driver, whatever the module's transport.
std::uint32_t DriverControlIn(std::uint32_t slot, std::uint8_t requestType, std::uint8_t request,
                              std::uint16_t value, std::uint16_t index, std::uint32_t& length,
                              void* buffer);
// Vendor write through the kernel driver on a bare handle.
std::uint32_t HandleControlOut(os::Handle handle, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, std::uint32_t length, const void* data);
TUSBDriverType QueryDriverType(os::Handle handle);
TUSBSpeed QueryUSBSpeed(std::uint32_t slot);

// The exported transfers' bodies, for the other parts of the library.
std::uint32_t GenericVendorReadImpl(std::uint32_t deviceIndex, std::uint8_t request,
                                    std::uint16_t value, std::uint16_t index,
                                    std::uint32_t* dataSize, void* data);
std::uint32_t GenericVendorWriteImpl(std::uint32_t deviceIndex, std::uint8_t request,
                                     std::uint16_t value, std::uint16_t index,
                                     std::uint32_t dataSize, const void* data);

} // namespace korix
