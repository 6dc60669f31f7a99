// The real backend on the system it runs on (wine has no NORVEX driver, but it has
// interfaces of other classes to list).
#include "norvex/last_error.h"
#include "talmor_wire.h"
#include "win32_platform.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>

#include <cstring>

namespace {

namespace os = talmor::os;

// The number of present interfaces of a class, as SetupAPI counts them.
int CountInterfaces(const os::Guid& cls) {
    GUID guid;
    std::memcpy(&guid, &cls, sizeof guid);
    HDEVINFO set =
        ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    int n = 0;
    while (::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, static_cast<DWORD>(n), &data))
        ++n;
    ::SetupDiDestroyDeviceInfoList(set);
    return n;
}

TEST(RealPlatform, ListsEveryInterfaceOfAClassWithItsWholePath) {
    // The HID class: the system's keyboard and mouse usually publish interfaces of it.
    const os::Guid hid{
        0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    const int expected = CountInterfaces(hid);
    if (expected == 0) GTEST_SKIP() << "no HID interfaces on this system";
    const auto paths = os::RealPlatform().ListInterfacePaths(hid);
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(expected));
    for (const auto& path : paths) {
        EXPECT_EQ(path.rfind(u"\\\\?\\", 0), 0u);
        EXPECT_EQ(path.find(u'\0'), os::WString::npos);
        EXPECT_GT(path.size(), 8u);
    }
}

TEST(RealPlatform, FailuresLeaveTheSystemsError) {
    auto& real = os::RealPlatform();
    EXPECT_EQ(real.ListInterfacePaths(talmor::wire::kBoardInterfaceClass).size(),
              static_cast<std::size_t>(CountInterfaces(talmor::wire::kBoardInterfaceClass)));
    EXPECT_EQ(real.OpenDevicePath(u"\\\\?\\pci#no_such_card#0"), os::kInvalidHandle);
    EXPECT_NE(norvex::LastError(), 0u);
    std::uint32_t returned = 99;
    EXPECT_FALSE(real.DeviceIoControl(os::kInvalidHandle, talmor::wire::ioctl::kGetDeviceId,
                                      nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(norvex::LastError(), 6u);
}

} // namespace
