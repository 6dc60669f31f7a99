// The built library with events from the environment, as an application meets them:
// KORIX_SIMULATE=8001,8040 and KORIX_SIMULATE_EVENTS unplugging the 8040 (slot 1) 0.3 s
// after the library started and bringing it back at 0.6 s, with bad entries that do not
// stop the rest.  What is checked is the order of what the program sees, not the times.
#include "korix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// Asks until the module in slot 1 answers (present) or is found removed (not present),
// closing it then as an application does; false when the patience runs out.
bool WaitForSlot1(bool present, std::uint64_t* serial) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        GetDevices();
        const std::uint32_t r = GetDeviceSerialNumber(1, serial);
        if (r == 1617) KORIX_CloseDevice(1);
        if ((r == 0) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(LibraryEvents, TheModuleLeavesAndComesBackInItsSlot) {
    std::uint64_t before = 0, after = 0;
    // The library may have been slow to reach here: the module may have left already.
    const bool seenBefore = GetDeviceSerialNumber(1, &before) == 0;
    ASSERT_TRUE(WaitForSlot1(false, &after));
    ASSERT_TRUE(WaitForSlot1(true, &after));
    if (seenBefore) {
        EXPECT_EQ(after, before);
    }
    // The other module never left.
    std::uint8_t ports[4] = {};
    EXPECT_EQ(DIO_ReadAll(0, ports), 0u);
}

} // namespace
