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
#include <thread>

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

// The bus's lock: recursive, and taken in the order it was asked for.  A streaming
// module's reader goes back for the lock as soon as it lets it go; with a lock that does
// not keep order it could take it again and again while another thread (a discovery, a
// close) waits for it for as long as the stream runs.
class BusLock {
  public:
    void lock() {
        std::unique_lock l(mutex_);
        const std::thread::id me = std::this_thread::get_id();
        if (depth_ != 0 && owner_ == me) {
            ++depth_;
            return;
        }
        const std::uint64_t ticket = next_++;
        turn_.wait(l, [&] { return depth_ == 0 && serving_ == ticket; });
        owner_ = me;
        depth_ = 1;
    }
    void unlock() {
        std::lock_guard l(mutex_);
        if (--depth_ != 0) return;
        owner_ = std::thread::id();
        ++serving_;
        turn_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// Both live until the process ends: a library thread may still be in a transfer while
// static objects are destroyed at exit.
BusLock& BusMutex();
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
