// Discovery, closing, forgetting removed modules and the WinUSB pipe list.
#include "sim_fixture.h"

#include "transport.h"

namespace korixtest {
namespace {

using korix::Device;

// GetDevices looks for new modules and returns a mask in which bit n stands for slot n, so slots 0
// and 2 give 0b101. Attach also enumerates after plugging in, while Plug on the bus alone leaves
// the slot table as it was until the next enumeration.
class Discovery : public SimTest {};

TEST_F(Discovery, KnownModulesKeepTheirSlots) {
    auto first = Attach(0x8001);
    auto winusb = Attach(0x8002, Transport::WinUSB);
    EXPECT_EQ(GetDevices(), 0b11u);
    // One handle after two enumerations shows that a module already in the table is not opened a
    // second time.
    EXPECT_EQ(first->OpenHandles(), 1u);
    EXPECT_EQ(winusb->OpenHandles(), 1u) << "the exclusive open keeps the WinUSB module out";

    Bus::Instance().Plug(0x8003);
    EXPECT_EQ(GetDevices(), 0b111u);
    EXPECT_EQ(Device(0).PID, 0x8001u);
    EXPECT_EQ(Device(1).PID, 0x8002u);
    EXPECT_EQ(Device(2).PID, 0x8003u) << "a later module takes the next free slot";
}

TEST_F(Discovery, DriverModulesComeBeforeWinUsbModules) {
    // The WinUSB module is plugged in first on purpose: the order by port would put it in slot 0,
    // but it has to end up in slot 2, behind both driver modules.
    Attach({{0x8001, Transport::WinUSB}, {0x8002, Transport::CyUSB2}, {0x8003, Transport::CyUSB3}});
    EXPECT_EQ(GetDevices(), 0b111u);
    EXPECT_EQ(Device(0).USBDriverType, korix::dtCyUSB2);
    EXPECT_EQ(Device(1).USBDriverType, korix::dtCyUSB3);
    EXPECT_EQ(Device(2).USBDriverType, korix::dtWinUSB);
    EXPECT_TRUE(Device(2).DevPath.empty()) << "WinUSB modules are known by their open file";
}

TEST_F(Discovery, WinUsbModuleInAFormerDriverSlotHidesNoDriverModule) {
    auto driver = Attach(0x8001);
    ASSERT_EQ(KORIX_CloseDevice(0), 0u);
    // Attach enumerates, and would put the driver module straight back into the slot just freed.
    // Refusing its opens leaves slot 0 to the WinUSB module.
    driver->RefuseOpens(true); // busy elsewhere for a moment
    Attach(0x8002, Transport::WinUSB);
    ASSERT_EQ(Device(0).USBDriverType, korix::dtWinUSB) << "the WinUSB module took slot 0";
    driver->RefuseOpens(false);
    // The mask would stay 0b01 if anything left in slot 0 by its former occupant still made the
    // driver module count as known.
    EXPECT_EQ(GetDevices(), 0b11u) << "the driver module is found again";
    EXPECT_EQ(Device(1).PID, 0x8001u);
}

TEST_F(Discovery, FullTableTakesNoMoreModules) {
    // The mask has 32 bits, one for each slot, so 32 modules fill slots 0 to 31. They may share a
    // product number because every plugged module has a path of its own.
    for (int i = 0; i < 32; ++i)
        Bus::Instance().Plug(0x8001);
    korix::EnumerateDevices();
    auto late = Bus::Instance().Plug(0x8002);
    // One late module of each transport is tried, because the two are opened in different ways and
    // both must give back what they opened when no slot is free.
    auto lateWinUsb = Bus::Instance().Plug(0x8002, Transport::WinUSB);
    EXPECT_EQ(GetDevices(), 0xFFFFFFFFu);
    EXPECT_EQ(late->OpenHandles(), 0u) << "its handle is closed again";
    EXPECT_EQ(lateWinUsb->OpenHandles(), 0u);
}

TEST_F(Discovery, RemovedSlotStaysReservedUntilCleared) {
    auto m = Attach(0x8001);
    Attach(0x8002);
    ASSERT_EQ(GetDevices(), 0b11u);
    Bus::Instance().Unplug(m);
    std::uint8_t b = 0;
    // Unplugging alone changes nothing in the table. This failed transfer is what marks slot 0 as
    // removed.
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 1617u);

    Bus::Instance().Plug(0x8001); // plugged in again: a new device path
    EXPECT_EQ(GetDevices(), 0b110u) << "slot 0 is removed, the module goes to slot 2";
    // The mark outlasts an enumeration: slot 0 still answers 1617 (removed) and not 2 (empty), so
    // a caller holding the old number cannot reach another module by mistake.
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 1617u);

    EXPECT_EQ(ClearDevices(), 0u);
    // Clearing turned the removed slot into an empty one, so the error changes from 1617 to 2.
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 2u);
    // Only the reload moves modules that are in use: those in slots 1 and 2 go to 0 and 1, and the
    // mask goes from 0b110 to 0b11.
    EXPECT_EQ(KORIX_ReloadDeviceLinks(), 0u);
    EXPECT_EQ(GetDevices(), 0b11u) << "renumbered from slot 0";
}

TEST_F(Discovery, AModuleReplacedInItsPortIsFoundInItsSlotAfterAReload) {
    auto modules = Attach(
        {{0x8001, Transport::CyUSB3}, {0x8002, Transport::WinUSB}, {0x8003, Transport::CyUSB3}});
    ASSERT_EQ(GetDevices(), 0b111u);
    // The replacement has the same product number but a new serial number, so only the serial
    // number can show below which of the two modules a slot holds.
    auto first = Bus::Instance().Replace(modules[0]);
    auto second = Bus::Instance().Replace(modules[1]);
    EXPECT_FALSE(modules[0]->Plugged());
    EXPECT_FALSE(modules[1]->Plugged());
    EXPECT_NE(first->SerialNumber(), modules[0]->SerialNumber());
    std::uint8_t b = 0;
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 1617u) << "the old module has gone";

    EXPECT_EQ(KORIX_ReloadDeviceLinks(), 0u);
    // The driver's modules first, then WinUSB's, each in the order of their ports.
    const std::pair<std::uint32_t, std::uint64_t> expected[] = {
        {0x8001, first->SerialNumber()},
        {0x8003, modules[2]->SerialNumber()},
        {0x8002, second->SerialNumber()}};
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        std::uint32_t pid = 0;
        std::uint64_t serial = 0;
        // Null is accepted for each output the caller does not want.
        EXPECT_EQ(QueryDeviceInfo(slot, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(GetDeviceSerialNumber(slot, &serial), 0u);
        EXPECT_EQ(pid, expected[slot].first) << slot;
        EXPECT_EQ(serial, expected[slot].second) << slot;
    }
}

TEST_F(Discovery, GetDevicesSkipsRemovedSlots) {
    auto modules = Attach(
        {{0x8001, Transport::CyUSB3}, {0x8002, Transport::CyUSB3}, {0x8003, Transport::CyUSB3}});
    ASSERT_EQ(GetDevices(), 0b111u);
    Bus::Instance().Unplug(modules[1]);
    std::uint8_t b = 0;
    // The failed write marks slot 1 as removed. The mask then drops from 0b111 to 0b101, and the
    // module in slot 2 keeps its number.
    ASSERT_EQ(GenericVendorWrite(1, 0x10, 0, 0, 1, &b), 1617u);
    EXPECT_EQ(GetDevices(), 0b101u);
}

TEST_F(Discovery, CloseDevice) {
    auto m = Attach(0x8001);
    EXPECT_EQ(KORIX_CloseDevice(1), 6u) << "an empty slot";
    // Slot 40 lies outside the table of 32, which is a different error from an empty slot within
    // it.
    EXPECT_EQ(KORIX_CloseDevice(40), 1413u);
    // KORIX_siOnly stands in for a slot number when one module is present; here it resolves to
    // slot 0.
    EXPECT_EQ(KORIX_CloseDevice(KORIX_siOnly), 0u);
    EXPECT_FALSE(Device(0).bGotHandle);
    EXPECT_EQ(m->OpenHandles(), 0u);
    EXPECT_EQ(KORIX_CloseDevice(0), 6u);

    korix::EnumerateDevices();
    ASSERT_EQ(GetDevices(), 1u);
    // The system's 1167 (not connected) reaches the caller as 1617 (removed), and the slot is
    // marked just as if the module had been unplugged.
    m->FailNext(1167);
    std::uint8_t b = 0;
    ASSERT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 1617u);
    EXPECT_EQ(KORIX_CloseDevice(0), 0u) << "a removed slot becomes empty";
    EXPECT_EQ(KORIX_CloseDevice(0), 6u);
}

TEST_F(Discovery, CloseWinUsbModuleFreesInterfaceAndFile) {
    auto m = Attach(0x8001, Transport::WinUSB);
    ASSERT_EQ(GetDevices(), 1u);
    EXPECT_EQ(KORIX_CloseDevice(0), 0u);
    EXPECT_EQ(m->OpenHandles(), 0u);
    // The WinUSB file is opened exclusively, so a handle left over from the first open would keep
    // the module out and the mask would be 0.
    EXPECT_EQ(GetDevices(), 1u) << "the module can be opened again";
}

TEST_F(Discovery, ClearDevicesMarksModulesThatStoppedAnswering) {
    auto modules = Attach({{0x8001, Transport::CyUSB3},
                           {0x8002, Transport::WinUSB},
                           {0x8013, Transport::CyUSB3},
                           {0x8004, Transport::CyUSB3}});
    ASSERT_EQ(GetDevices(), 0b1111u);
    // No transfer follows the unplugging, so slots 0 to 3 still look occupied and the new 0x8004
    // goes to slot 4.
    for (auto& m : modules)
        Bus::Instance().Unplug(m);
    Bus::Instance().Plug(0x8004); // still answering, in a new slot
    korix::EnumerateDevices();
    modules[3]->ClearTranscript();

    // Driver modules come first: 8001, 8013, 8004 in slots 0 to 2, the WinUSB one in 3.
    EXPECT_EQ(ClearDevices(), 0u);
    EXPECT_TRUE(Device(0).bDeviceWasHere);
    EXPECT_TRUE(Device(1).bGotHandle) << "unknown products are not probed";
    EXPECT_TRUE(Device(2).bDeviceWasHere);
    EXPECT_TRUE(Device(3).bDeviceWasHere);
    EXPECT_TRUE(Device(4).bGotHandle);
    EXPECT_TRUE(Device(4).bOpen) << "ClearDevices opens the modules it probes";

    // The first pass only marks a silent module as removed, so that callers can still see it has
    // gone; a slot is emptied by the next pass.
    EXPECT_EQ(ClearDevices(), 0u);
    EXPECT_FALSE(Device(0).bDeviceWasHere) << "the second pass frees removed slots";
}

// Only 1617 and 1167 mean that the module has gone. A timeout, 121, leaves it in its slot, and
// ClearDevices itself returns 0 in each case.
TEST_F(Discovery, ClearDevicesTranslatesAFailedProbe) {
    struct Case {
        Transport transport;
        std::uint32_t error;
        bool removed;
    } cases[] = {
        {Transport::CyUSB3, 1617, true}, {Transport::CyUSB3, 1167, true},
        {Transport::CyUSB3, 121, false}, {Transport::WinUSB, 1617, true},
        {Transport::WinUSB, 121, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Fresh();
        auto m = Attach(0x8001, c.transport);
        ASSERT_EQ(GetDevices(), 1u);
        // Set after GetDevices, so that enumerating cannot use up the single failure before the
        // probe meets it.
        m->FailNext(c.error); // the probe
        EXPECT_EQ(ClearDevices(), 0u);
        EXPECT_EQ(Device(0).bDeviceWasHere, c.removed);
        EXPECT_EQ(Device(0).bGotHandle, !c.removed);
    }
}

TEST_F(Discovery, ClearDevicesOpensASlotBeforeLookingAtIt) {
    // Slot 0 first holds a known product, then an unknown one that was never opened:
    // the unknown product is not probed.
    auto known = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    ASSERT_EQ(KORIX_CloseDevice(0), 0u);
    Bus::Instance().Unplug(known);
    // The close emptied slot 0, so the unknown product lands there. A decision based on what the
    // slot held before would probe it as a known one.
    auto unknown = Attach(0x8013);
    EXPECT_EQ(ClearDevices(), 0u);
    EXPECT_TRUE(Device(0).bOpen);
    // In a descriptor request the high byte of Value is the descriptor type and the low byte its
    // index, so 0x0302 asks for string 2.
    for (const Transfer& t : Controls(unknown))
        EXPECT_NE(t.setup.Value, 0x0302) << "an unknown product's name is not read";

    // Then the other way round: a known WinUSB module, gone before it was ever opened,
    // in a slot an unknown product held.
    ASSERT_EQ(KORIX_CloseDevice(0), 0u);
    Bus::Instance().Unplug(unknown);
    auto gone = Attach(0x8001, Transport::WinUSB);
    Bus::Instance().Unplug(gone);
    EXPECT_EQ(ClearDevices(), 0u);
    EXPECT_TRUE(Device(0).bDeviceWasHere) << "opening found it removed";
}

TEST_F(Discovery, WinUsbModulesNeedWinUsb) {
    Bus::Instance().SetWinUsbAvailable(false);
    // Binding again makes the library notice the change in availability; the same is needed below
    // when WinUSB comes back.
    korix::BindWinUsb();
    Attach({{0x8001, Transport::WinUSB}, {0x8002, Transport::CyUSB3}});
    EXPECT_EQ(GetDevices(), 1u);
    // The WinUSB module is left out without using up a number, so the driver module gets slot 0.
    EXPECT_EQ(Device(0).PID, 0x8002u);
    Bus::Instance().SetWinUsbAvailable(true);
    korix::BindWinUsb();
}

TEST_F(Discovery, GetPipes) {
    auto m = Attach(0x8001, Transport::WinUSB);
    m->SetEndpoints({{0x86, 2, 512}, {0x02, 2, 512}, {0x81, 3, 64}, {0x06, 2, 512}});
    std::uint32_t pipes[4] = {0, 0, 0xAAAA, 0xAAAA};
    // The count goes in as the room in the array and comes out as the number of pipes, so 2
    // becomes 4 and the caller can tell that the list was cut short.
    std::uint32_t count = 2;
    EXPECT_EQ(GetPipes(0, &count, pipes), 0u);
    EXPECT_EQ(count, 4u);
    // Each entry is the pipe type shifted left by 8 bits, combined with the endpoint address: type
    // 2 and address 0x86 give 0x286. The packet size is not part of it.
    EXPECT_EQ(pipes[0], 0x286u);
    EXPECT_EQ(pipes[1], 0x202u);
    EXPECT_EQ(pipes[2], 0xAAAAu) << "only the room the caller gave is written";

    count = 4;
    m->FailNext(31);
    EXPECT_EQ(GetPipes(0, &count, pipes), 31u);
    // On failure the count is set to 0, so a caller that ignores the error finds no pipes to read.
    EXPECT_EQ(count, 0u);

    Attach(0x8002);
    count = 4;
    EXPECT_EQ(GetPipes(1, &count, pipes), 50u) << "kernel-driver modules have no pipe list";
    EXPECT_EQ(GetPipes(5, &count, pipes), 2u);
}

} // namespace
} // namespace korixtest
