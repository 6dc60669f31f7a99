// What the files of the simulated module share, beyond the test-facing API (sim_usb.h): the
// bus lock and signal, the values the bus and the module answer with, and the helpers of
// their answers.  Internal to the simulation; tests include sim_usb.h.
#pragma once

#include "sim_usb.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korixsim {

namespace os = korix::os;
namespace err = korix::os::err;

// NORVEX's USB vendor ID as the simulated modules report it.
inline constexpr std::uint16_t kVendorId = 0x2E4B;
// Handles are kFirstHandle + 4k: both low bits set (see IsSimulatedHandle).
inline constexpr Handle kFirstHandle = 0x4B530003;
inline constexpr const char* kPathTag = "#korixsim";
// Injected failures that report no system error, or leave the caller's last error as it was.
inline constexpr std::uint32_t kFailNoError = 0xFFFFFFFE;
inline constexpr std::uint32_t kFailUntouched = 0xFFFFFFFF;
// A feature family's answer to a request that is not one of its own (the dispatch asks the
// next family).
inline constexpr std::uint32_t kNotStorage = 0xFFFFFFFD;

// Both live until the process ends: a library thread may still be in a transfer while
// static objects are destroyed at exit.
std::recursive_mutex& BusMutex();
// Signalled whenever bulk data arrives, a pipe is aborted or stalled, a module leaves, or
// a counter read is answered.
std::condition_variable_any& BulkSignal();

// The bytes of a mask of `bits` bits.
inline std::size_t MaskBytes(std::uint32_t bits) {
    return (std::size_t{bits} + 7) / 8;
}

// Sets the thread's last error to `error` and returns it.
std::uint32_t Fail(std::uint32_t error);

// A number for the calling thread, given on its first request and kept: unique among all
// threads the process ever had, and no system call per request.
std::uint32_t ThreadNumber();

// The platform side of the bus (sim_platform.cpp).
std::unique_ptr<korix::os::Platform> NewSimPlatform(Bus& bus);

} // namespace korixsim
