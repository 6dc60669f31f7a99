// The KORIX_SIMULATE list: which modules it plugs and which entries it refuses.
#include "sim_fixture.h"

namespace korixtest {
namespace {

// ParseEntry returns an optional pair of PID and transport. The rows cover an optional 0x prefix
// in either case, blanks around both parts, and a transport name matched without regard to case.
// Without a name the transport is CyUSB3.
TEST(SimulateList, ParsesEntries) {
    struct Case {
        const char* entry;
        bool ok;
        std::uint16_t pid;
        Transport transport;
    } cases[] = {
        {"8001", true, 0x8001, Transport::CyUSB3},
        {"0x8040/winusb", true, 0x8040, Transport::WinUSB},
        {"0X8040/WinUSB", true, 0x8040, Transport::WinUSB},
        {" 8013 ", true, 0x8013, Transport::CyUSB3},
        {"8002/cyusb2", true, 0x8002, Transport::CyUSB2},
        {"8002 / cyusb3", true, 0x8002, Transport::CyUSB3},
        {"0001/loader", true, 0x0001, Transport::Loader},
        {"8001/LOADER", true, 0x8001, Transport::Loader},
        {"c0e8", true, 0xC0E8, Transport::CyUSB3},
        {"", false, 0, Transport::CyUSB3},
        {"0x", false, 0, Transport::CyUSB3},
        {"zz", false, 0, Transport::CyUSB3},
        {"12345", false, 0, Transport::CyUSB3},
        {"8001/usb", false, 0, Transport::CyUSB3},
        {"8001/", false, 0, Transport::CyUSB3},
        {"-801", false, 0, Transport::CyUSB3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto parsed = korixsim::ParseEntry(c.entry);
        ASSERT_EQ(parsed.has_value(), c.ok);
        // An empty optional must not be dereferenced, so the PID and transport columns of the
        // refused rows are fillers that nothing compares.
        if (!c.ok) continue;
        EXPECT_EQ(parsed->first, c.pid);
        EXPECT_EQ(parsed->second, c.transport);
    }
}

class SimulateListBus : public SimTest {};

TEST_F(SimulateListBus, PlugsGoodEntriesInOrderAndDescribesTheRest) {
    std::string diagnostics;
    // The list splits into five pieces: three good ones, 'bogus', and the empty one between the
    // two commas. A refused piece does not end the list, so 8013 is still plugged.
    EXPECT_EQ(Bus::Instance().PlugList("8001,bogus,8040/winusb,,8013/cyusb2", &diagnostics), 3u);
    EXPECT_NE(diagnostics.find("'bogus'"), std::string::npos);
    EXPECT_NE(diagnostics.find("''"), std::string::npos);
    const auto modules = Bus::Instance().Modules();
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[0]->Pid(), 0x8001);
    EXPECT_EQ(modules[1]->GetTransport(), Transport::WinUSB);
    EXPECT_EQ(modules[2]->GetTransport(), Transport::CyUSB2);
    korix::EnumerateDevices();
    // The three modules take slots 0 to 2, one bit each.
    EXPECT_EQ(GetDevices(), 0b111u);
}

} // namespace
} // namespace korixtest
