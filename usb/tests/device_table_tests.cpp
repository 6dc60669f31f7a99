// Device-index resolution, opening and the translation of failed transfers.
#include "sim_fixture.h"
#include "transport.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace korixtest {
namespace {

using korix::Device;

// Drives the device table through simulated modules: how an index becomes a slot, when a record is
// opened, and what a failed transfer does to its slot. The tests plug modules into the simulated
// bus, call the library, then compare the returned code with the record behind Device(slot) and
// with the module's transcript and open-handle count. Opening is lazy: GetDevices or the first
// device function reads the descriptor, so a test that wants an injected failure to hit its own
// transfer calls GetDevices first. Records are shared by all callers, and the last tests cover a
// slot closed under a running call and many threads at once.
class DeviceTable : public SimTest {
  protected:
    // Attaches n driver modules and empties the slots not listed in `keep`.
    void Occupy(unsigned n, std::initializer_list<std::uint32_t> keep) {
        // Holds the modules in plug order; the loop below relies on enumeration giving modules[i]
        // slot i, so the table must be empty on entry.
        std::vector<std::shared_ptr<Module>> modules;
        for (unsigned i = 0; i < n; ++i)
            modules.push_back(Bus::Instance().Plug(0x8001));
        // Every module must have its slot before the first one is unplugged. Occupy(5, {4}) fills
        // 0-4 and then empties 0-3, which leaves the survivor in slot 4; plugging a single module
        // would not put it there.
        korix::EnumerateDevices();
        for (std::uint32_t slot = 0; slot < n; ++slot) {
            if (std::find(keep.begin(), keep.end(), slot) != keep.end()) continue;
            Bus::Instance().Unplug(modules[slot]);
            // A failed ASSERT returns from this helper only, so the calling test would carry on
            // with a half-emptied table.
            ASSERT_EQ(KORIX_CloseDevice(slot), 0u);
        }
    }
};

TEST_F(DeviceTable, ResolvesIndexes) {
    Occupy(6, {3, 5});
    struct Case {
        std::uint32_t index;
        std::uint32_t slot;
        std::uint32_t error;
    } cases[] = {
        {0, 0, 0}, // an explicit slot resolves whether or not it holds a module
        {31, 31, 0},
        {32, KORIX_INVALID_INDEX, 1413},
        {0xFFFFFFFF, KORIX_INVALID_INDEX, 1413},
        {0xFFFFFFFB, KORIX_INVALID_INDEX, 1413},
        {KORIX_siFirst, 3, 0},
        {KORIX_siOnly, KORIX_INVALID_INDEX, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(ResolveDeviceIndex(c.index), c.slot);
        // Checked on success too: the rows before siFirst leave 1413 behind, so its expected 0
        // shows that a successful resolve resets the last error. With slots 3 and 5 held, siFirst
        // takes the lower one and siOnly refuses with 52.
        EXPECT_EQ(LastErrorValue(), c.error);
    }
}

TEST_F(DeviceTable, SpecialIndexesWithNoModuleGiveFileNotFound) {
    for (std::uint32_t index : {KORIX_siFirst, KORIX_siOnly, KORIX_siReloadOnly}) {
        EXPECT_EQ(ResolveDeviceIndex(index), KORIX_INVALID_INDEX);
        EXPECT_EQ(LastErrorValue(), 2u);
    }
}

TEST_F(DeviceTable, OnlyResolvesTheSingleModule) {
    Occupy(5, {4});
    EXPECT_EQ(ResolveDeviceIndex(KORIX_siOnly), 4u);
    EXPECT_EQ(LastErrorValue(), 0u);
}

TEST_F(DeviceTable, ReloadOnlyRenumbersFromSlotZero) {
    Occupy(5, {4});
    // Unlike siOnly above, which answers 4 for the same table, this index rebuilds the table
    // first, so the module moves from slot 4 to slot 0 and its old record loses the handle.
    EXPECT_EQ(ResolveDeviceIndex(KORIX_siReloadOnly), 0u);
    EXPECT_TRUE(Device(0).bGotHandle);
    EXPECT_FALSE(Device(4).bGotHandle);
}

TEST_F(DeviceTable, EmptyAndRemovedSlotsRefuseDeviceFunctions) {
    auto m = Attach(0x8001);
    std::uint8_t b = 0;
    EXPECT_EQ(GenericVendorWrite(7, 0x10, 0, 0, 1, &b), 2u);

    // Opens the record now; otherwise the failure injected next would be used up by the descriptor
    // read and the write would return 30 instead of 1617.
    ASSERT_EQ(GetDevices(), 1u);
    m->FailNext(1167);
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 1617u);
    EXPECT_TRUE(Device(0).bDeviceWasHere);
    EXPECT_FALSE(Device(0).bGotHandle);

    const auto before = m->Transcript().size();
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 1617u);
    EXPECT_EQ(m->Transcript().size(), before) << "a removed slot sends nothing";

    // Clearing turns a removed slot into an empty one, so the same write changes from 1617 to 2.
    EXPECT_EQ(ClearDevices(), 0u);
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 2u);
}

TEST_F(DeviceTable, TranslatesFailedTransfers) {
    struct Case {
        // The error given to the failing transfer. 2, 6, 1167 and 1617 all count as removal and
        // become 1617; 121 and 995 pass through with the slot intact; a failure that carries no
        // error, 0, is reported as 31.
        std::uint32_t systemError;
        std::uint32_t result;
        bool removed;
    } cases[] = {
        {0, 31, false},     {2, 1617, true},   {6, 1617, true},   {1167, 1617, true},
        {1617, 1617, true}, {121, 121, false}, {995, 995, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemError);
        // Rows that end in removal leave slot 0 without a handle, so each row needs a new start
        // for GetDevices to return 1.
        Fresh();
        auto m = Attach(0x8001, Transport::WinUSB);
        ASSERT_EQ(GetDevices(), 1u);
        m->FailNext(c.systemError);
        std::uint8_t buf[4];
        std::uint32_t size = sizeof buf;
        EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, &size, buf), c.result);
        EXPECT_EQ(Device(0).bDeviceWasHere, c.removed);
        EXPECT_EQ(Device(0).bGotHandle, !c.removed);
        EXPECT_EQ(m->OpenHandles(), c.removed ? 0u : 1u) << "a removed module's handles close";
    }
}

TEST_F(DeviceTable, OpeningReadsTheProductIdOnce) {
    auto m = Attach(0x8004);
    // The result is a bit mask of slots, so 1 means slot 0 alone.
    EXPECT_EQ(GetDevices(), 1u);
    EXPECT_EQ(Device(0).PID, 0x8004u);
    EXPECT_TRUE(Device(0).bOpen);
    const auto before = m->Transcript().size();
    EXPECT_EQ(GetDevices(), 1u);
    EXPECT_EQ(m->Transcript().size(), before) << "an open record is not read again";

    const auto controls = Controls(m);
    // Stops here if nothing was recorded, since front() on an empty container is undefined.
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.front().setup.RequestType, 0x80) << "a standard device-to-host request";
    EXPECT_EQ(controls.front().setup.Request, 6);
    // The high byte is the descriptor type, 1 for device, and the low byte its index, 0; 18 bytes
    // is the full length of that descriptor.
    EXPECT_EQ(controls.front().setup.Value, 0x0100);
    EXPECT_EQ(controls.front().setup.Length, 18);
}

TEST_F(DeviceTable, ShortDescriptorFailsOpening) {
    for (Transport t : {Transport::CyUSB3, Transport::WinUSB}) {
        SCOPED_TRACE(static_cast<int>(t));
        Fresh();
        auto m = Attach(0x8004, t);
        // Delivers 10 of the 18 descriptor bytes to the first transfer, which is the one that
        // opens the record.
        m->ShortNext(10);
        std::uint8_t b = 0;
        EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 30u);
        EXPECT_FALSE(Device(0).bOpen);
        // The handle survives a failed opening, and this is what lets the next call try again
        // without a new discovery. That call's 31 comes from the write itself, after the opening
        // has succeeded.
        EXPECT_TRUE(Device(0).bGotHandle);
        EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 31u)
            << "opening is retried; the firmware stalls the unknown request";
        EXPECT_TRUE(Device(0).bOpen);
        EXPECT_EQ(Device(0).PID, 0x8004u);
    }
}

TEST_F(DeviceTable, FailedDescriptorReadKeepsDriverModuleAttached) {
    auto m = Attach(0x8004);
    // No GetDevices call comes first, so this hits the descriptor read. The same 1167 on an
    // ordinary transfer would mark the slot removed and give 1617.
    m->FailNext(1167);
    std::uint8_t b = 0;
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 30u)
        << "nothing came back: a short descriptor, whatever the transfer said";
    EXPECT_TRUE(Device(0).bGotHandle);
}

TEST_F(DeviceTable, UnknownTransportOpensWithNoCapabilities) {
    Attach(0x8001);
    // Must be set before the first device function, because opening happens inside that call. No
    // descriptor is read for this type, so the product ID stays 0 although the record counts as
    // open.
    Device(0).USBDriverType = korix::dtNone;
    std::uint8_t b = 0;
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 50u);
    EXPECT_TRUE(Device(0).bOpen);
    EXPECT_EQ(Device(0).PID, 0u);
    EXPECT_EQ(Device(0).DIOBytes, 0u);
    EXPECT_FALSE(Device(0).bGetName);
}

TEST_F(DeviceTable, FaultThroughCallerPointerIsInternalError) {
    Attach(0x8001);
    std::uint8_t buf[4];
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, nullptr, buf), 1359u);
    // A pointer that is not null but faults when used, so a null check alone would not produce
    // this result.
    GuardPage page(false);
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, static_cast<std::uint32_t*>(page.get()), buf),
              1359u);
}

// A call under way on a slot that another thread closes meanwhile (a close, a reload, or a
// discovery closing a slot found removed) fails as a removed module's call does, and adds
// nothing to the closed slot: a handle left there would be taken by the module that fills
// the slot next.
TEST_F(DeviceTable, TransferOnASlotAnotherThreadClosedLeavesItEmpty) {
    // A WinUSB transfer is translated (1617); a kernel-driver read reports the system's
    // error as it is (6, the handle).
    for (auto [t, expected] : {std::pair{Transport::WinUSB, 1617u}, {Transport::CyUSB3, 6u}}) {
        SCOPED_TRACE(static_cast<int>(t));
        Fresh();
        auto m = Attach(0x8001, t);
        ASSERT_EQ(GetDevices(), 1u);
        // Stands in for the other thread, at the moment after the caller has passed its slot
        // checks. ControlIn is then called directly, as GenericVendorRead would find the slot
        // empty and return 2 before reaching the transfer.
        ASSERT_EQ(korix::CloseSlot(0), 0u);
        const auto before = m->Transcript().size();
        std::uint8_t buf[4];
        std::uint32_t length = sizeof buf;
        EXPECT_EQ(korix::ControlIn(0, 0x11, 0, 0, length, buf), expected);
        EXPECT_TRUE(Device(0).HandleTable.empty());
        EXPECT_EQ(m->Transcript().size(), before);
        EXPECT_EQ(m->OpenHandles(), 0u);
    }
}

// Discovery, opening and closing on many threads at once, as modules come and go: every
// call sees each slot either attached and opened or not, and the table stays whole (the
// thread sanitizer checks that nothing is written while another thread reads it).
TEST_F(DeviceTable, ThreadedDiscoveryOpeningAndClosingOnManyThreads) {
    std::vector<std::shared_ptr<Module>> modules;
    for (auto [pid, t] : {std::pair{0x8001, Transport::CyUSB3},
                          {0x8004, Transport::WinUSB},
                          {0x8040, Transport::CyUSB2},
                          {0x8070, Transport::WinUSB}})
        modules.push_back(Bus::Instance().Plug(static_cast<std::uint16_t>(pid), t));
    ASSERT_EQ(GetDevices(), 0xFu);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::uint32_t k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (std::uint32_t i = 0; !stop.load(); ++i) {
                std::uint32_t pid = 0;
                // Slots run from 0 to 5 while four modules are plugged, so empty slots are queried
                // as well; thread 3 at i = 2 asks for slot 5.
                const std::uint32_t r =
                    QueryDeviceInfo((k + i) % 6, &pid, nullptr, nullptr, nullptr, nullptr);
                EXPECT_TRUE(r == 0 || r == 2 || r == 1617) << r;
                // Success with a product ID of 0 would mean that a record was seen before its
                // opening had finished.
                if (r == 0) {
                    EXPECT_NE(pid, 0u);
                }
                std::uint8_t b[4];
                std::uint32_t size = sizeof b;
                const std::uint32_t v = GenericVendorRead(k, 0x11, 0, 0, &size, b);
                // Other results depend on timing, but 1359 would mean a fault inside the library.
                EXPECT_NE(v, 1359u);
                // The remainders are offset by k so that threads at the same i do different work:
                // at i = 4, thread 0 runs DEB_BufTest while thread 1 clears the table.
                if (i % 8 == k) (void)GetDevices();
                // Adds modules of the generic class to the table, as discovery does.
                if (i % 8 == 4 + k % 4) (void)DEB_BufTest(k, 0, 0, b, sizeof b);
                if (i % 16 == 3 + k) (void)ClearDevices();
            }
        });
    // Nothing between starting the threads and joining them may return early, since destroying a
    // joinable std::thread ends the process. Forty rounds replace each of the four modules ten
    // times.
    for (int round = 0; round < 40; ++round) {
        // A reference, so the new module takes the old one's place in the vector and a later round
        // unplugs the one really on the bus.
        auto& m = modules[round % modules.size()];
        const std::uint16_t pid = m->Pid();
        const Transport t = m->GetTransport();
        Bus::Instance().Unplug(m);
        (void)GetDevices();
        m = Bus::Instance().Plug(pid, t);
        (void)GetDevices();
    }
    // Set before joining, as the workers loop until they see it.
    stop = true;
    for (std::thread& th : threads)
        th.join();
    // The churn can leave modules in other slots; reloading numbers them again from 0, which makes
    // the mask exactly bits 0-3.
    KORIX_ReloadDeviceLinks();
    EXPECT_EQ(GetDevices(), 0xFu) << "every module is found again in slots 0-3";
}

} // namespace
} // namespace korixtest
