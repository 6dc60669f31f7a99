// The dispatcher that puts simulated modules beside the real system: each call reaches
// the backend that owns its path or handle, and the real system is reached without
// touching the simulation.
#include "sim_fixture.h"

#include "dispatch_platform.h"
#include "driver_request.h"
#include "interface_classes.h"
#include "transport.h"
#ifdef _WIN32
#include "win32_platform.h"
#endif

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace korixtest {
namespace {

using korix::os::Handle;

// Stands in for the real system: one driver module, one WinUSB module, handles that are
// multiples of 4 as Windows gives them; it counts the calls that reach it.
class FakeSystem final : public korix::os::Platform {
  public:
    // Both values fall outside the simulation's range, so the dispatcher takes them for the
    // system's own. They differ, so a file and an interface cannot be mistaken for each other.
    static constexpr Handle kFile = 0x1000;
    static constexpr Handle kInterface = 0x2000;
    // A plain counter is enough: in the threaded test only the helper thread makes calls that
    // reach it.
    unsigned calls = 0;

    // Every override returns through here, so no call can be answered without being counted.
    template <class T> T Counted(T result) {
        ++calls;
        return result;
    }

    std::vector<std::string> ListInterfacePaths(const korix::os::Guid&) override {
        return Counted(std::vector<std::string>{"\\\\?\\usb#vid_2e4b&pid_8001#real"});
    }
    Handle OpenDevicePath(const std::string&, bool) override { return Counted(kFile); }
    bool CloseHandle(Handle) override { return Counted(true); }
    bool DeviceIoControl(Handle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                         std::uint32_t* returned) override {
        *returned = 0;
        // Reports success with 0 bytes returned and leaves the output buffer alone, so any value
        // found there came from the simulated driver.
        return Counted(true);
    }
    bool BindWinUsb() override { return Counted(true); }
    bool WinUsbInitialize(Handle, Handle* iface) override {
        *iface = kInterface;
        return Counted(true);
    }
    bool WinUsbFree(Handle) override { return Counted(true); }
    bool WinUsbControlTransfer(Handle, const SetupPacket&, void*, std::uint32_t,
                               std::uint32_t*) override {
        return Counted(true);
    }
    bool WinUsbGetDescriptor(Handle, std::uint8_t, std::uint8_t, std::uint16_t, void*,
                             std::uint32_t, std::uint32_t*) override {
        return Counted(true);
    }
    bool WinUsbQueryInterfaceSettings(Handle, std::uint8_t,
                                      korix::os::InterfaceDescriptor*) override {
        return Counted(true);
    }
    bool WinUsbQueryPipe(Handle, std::uint8_t, std::uint8_t, korix::os::PipeInformation*) override {
        return Counted(true);
    }
    bool WinUsbWritePipe(Handle, std::uint8_t, const void*, std::uint32_t,
                         std::uint32_t*) override {
        return Counted(true);
    }
    bool WinUsbReadPipe(Handle, std::uint8_t, void*, std::uint32_t, std::uint32_t*) override {
        return Counted(true);
    }
    bool WinUsbAbortPipe(Handle, std::uint8_t) override { return Counted(true); }
    // A fixed number that the test can recognise, showing that the dispatcher asked the real
    // system and not the simulation.
    std::uint32_t CurrentThreadId() override { return Counted(4242); }
};

class Dispatch : public SimTest {
  protected:
    // Must stay declared before dispatch_, which is built from it: members are initialised in
    // order of declaration and destroyed in reverse.
    FakeSystem real_;
    korix::startup::DispatchPlatform dispatch_{real_, Bus::Instance().Platform()};
};

TEST_F(Dispatch, EachCallReachesTheBackendThatOwnsItsPathOrHandle) {
    auto simDriver = Bus::Instance().Plug(0x8001);
    auto simWinUsb = Bus::Instance().Plug(0x8002, Transport::WinUSB);

    const auto paths = dispatch_.ListInterfacePaths(korix::kDriverInterfaceClass);
    // One real path and one simulated path. The simulated WinUSB module is not listed under the
    // driver's interface class.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], simDriver->Path()) << "real paths first, then the simulated ones";

    // Every call on a real path or handle reaches the real system, and only it.
    std::uint32_t in = 0, out = 0, n = 0;
    std::uint8_t byte = 0;
    korix::os::InterfaceDescriptor desc{};
    korix::os::PipeInformation pipe{};
    const unsigned simulatedBefore = static_cast<unsigned>(simDriver->Transcript().size());
    // The listing above was counted too, so the counter starts again here to cover only the calls
    // from the open to the thread identifier.
    real_.calls = 0;
    const Handle file = dispatch_.OpenDevicePath(paths[0], true);
    EXPECT_EQ(file, FakeSystem::kFile);
    Handle iface = 0;
    EXPECT_TRUE(dispatch_.DeviceIoControl(file, 0x220000, &in, 4, &out, 4, &n));
    EXPECT_TRUE(dispatch_.WinUsbInitialize(file, &iface));
    EXPECT_TRUE(dispatch_.WinUsbControlTransfer(iface, {0xC0, 6, 0, 0, 1}, &byte, 1, &n));
    EXPECT_TRUE(dispatch_.WinUsbGetDescriptor(iface, 1, 0, 0x0409, &byte, 1, &n));
    EXPECT_TRUE(dispatch_.WinUsbQueryInterfaceSettings(iface, 0, &desc));
    EXPECT_TRUE(dispatch_.WinUsbQueryPipe(iface, 0, 0, &pipe));
    EXPECT_TRUE(dispatch_.WinUsbWritePipe(iface, 0x02, &byte, 1, &n));
    EXPECT_TRUE(dispatch_.WinUsbReadPipe(iface, 0x86, &byte, 1, &n));
    EXPECT_TRUE(dispatch_.WinUsbAbortPipe(iface, 0x86));
    EXPECT_TRUE(dispatch_.WinUsbFree(iface));
    EXPECT_TRUE(dispatch_.CloseHandle(file));
    EXPECT_EQ(dispatch_.CurrentThreadId(), 4242u) << "one kind of thread identifier";
    // One open, one driver request, nine WinUSB calls, one close and the thread identifier make
    // 13. A call sent to the wrong backend, or sent twice, would change the sum.
    EXPECT_EQ(real_.calls, 13u);
    EXPECT_EQ(simDriver->Transcript().size(), simulatedBefore);

    // The simulated modules' paths and handles reach the simulation.
    real_.calls = 0;
    const Handle simFile = dispatch_.OpenDevicePath(simDriver->Path(), true);
    // The dispatcher has only the handle's value to go by in later calls, so a simulated open must
    // return one that can be recognised.
    ASSERT_TRUE(korixsim::IsSimulatedHandle(simFile));
    EXPECT_TRUE(dispatch_.DeviceIoControl(simFile, 0x220000, &in, 4, &out, 4, &n));
    // The fake system never writes to this buffer, so out would still be 0 if the request had gone
    // there.
    EXPECT_EQ(out, 0x01020100u) << "the simulated driver answered";
    EXPECT_TRUE(dispatch_.CloseHandle(simFile));
    const Handle simWinUsbFile = dispatch_.OpenDevicePath(simWinUsb->Path(), false);
    Handle simIface = 0;
    ASSERT_TRUE(dispatch_.WinUsbInitialize(simWinUsbFile, &simIface));
    EXPECT_TRUE(korixsim::IsSimulatedHandle(simIface));
    EXPECT_TRUE(dispatch_.WinUsbAbortPipe(simIface, 0x86));
    EXPECT_TRUE(dispatch_.WinUsbFree(simIface));
    EXPECT_TRUE(dispatch_.CloseHandle(simWinUsbFile));
    EXPECT_EQ(real_.calls, 0u);
    // The abort is still the last entry although a free and a close followed it: those two leave
    // no trace in the transcript.
    EXPECT_EQ(simWinUsb->Transcript().back().kind, Transfer::Kind::WinUsbAbortPipe);
}

#ifdef _WIN32
// With simulated modules beside the real system, a transfer on a WinUSB slot that another
// thread closed meanwhile has no interface handle: the call goes to neither the simulation
// nor the system's WinUSB (whose stand-in under wine ends the process on any call), and
// fails as a removed module's transfer does.
TEST_F(Dispatch, ATransferOnAClosedWinUsbSlotReachesNoWinUsb) {
    korix::startup::DispatchPlatform withSystem{korix::win32::Win32Platform(),
                                                Bus::Instance().Platform()};
    // This replaces the platform for the whole library, and withSystem lives only as long as this
    // test, so the simulation is installed again at the end.
    korix::os::InstallPlatform(withSystem);
    // WinUSB has to be bound again after each change of platform, here and after the simulation is
    // put back.
    korix::BindWinUsb();
    auto m = Attach(0x8002, Transport::WinUSB);
    ASSERT_EQ(korix::CloseSlot(0), 0u);
    // Taken after the close, so that the comparison below covers only the three transfers.
    const auto before = m->Transcript().size();
    std::uint8_t buf[4] = {};
    std::uint32_t length = sizeof buf, n = 0;
    // Control, bulk and abort are tried in turn, as each is a separate way to WinUSB. The first
    // two report 1617, as for a removed module, while the abort can only return false.
    EXPECT_EQ(korix::ControlIn(0, 0x11, 0, 0, length, buf), 1617u);
    EXPECT_EQ(korix::BulkTransfer(0, 0x86, buf, sizeof buf, n), 1617u);
    EXPECT_FALSE(korix::SendAbortPipe(0, 0x86));
    EXPECT_EQ(m->Transcript().size(), before);
    korix::os::InstallPlatform(Bus::Instance().Platform());
    korix::BindWinUsb();
}
#endif

TEST_F(Dispatch, SimulationCannotAddWinUsbToASystemWithout) {
    Bus::Instance().SetWinUsbAvailable(false);
    // The fake system always binds, so this false comes from the simulation's side: the dispatcher
    // does not report WinUSB on the system's answer alone.
    EXPECT_FALSE(dispatch_.BindWinUsb());
    Bus::Instance().SetWinUsbAvailable(true);
    EXPECT_TRUE(dispatch_.BindWinUsb());
}

TEST_F(Dispatch, ThreadedRealCallsNeverWaitForTheSimulation) {
    // While a simulated module is answering (the simulation's lock held), calls for the
    // real system on another thread complete.
    auto m = Bus::Instance().Plug(0x8001);
    bool completed = false;
    // Kept outside the handler because the future of an async task waits for the task when
    // destroyed. Inside, that wait would take place with the simulation's lock held and could
    // never end if the task needed the lock.
    std::future<void> done;
    // The handler runs within the DeviceIoControl call below, on the test's own thread, which is
    // how the lock comes to be held while the other thread works.
    m->OnRequest(0x55, [&](Module&, const SetupPacket&, std::vector<std::uint8_t>&) {
        // The async policy forces a separate thread. A deferred task would not start during
        // wait_for, and the result would never be ready.
        done = std::async(std::launch::async, [&] {
            std::uint32_t in = 0, out = 0, n = 0;
            const Handle file = dispatch_.OpenDevicePath("\\\\?\\usb#real", true);
            dispatch_.DeviceIoControl(file, 0x220000, &in, 4, &out, 4, &n);
            dispatch_.CloseHandle(file);
        });
        // The time limit turns a deadlock into a failed test: if the real calls did wait for the
        // lock, completed stays false, the handler returns, and the lock is released so that the
        // task can finish.
        completed = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        return 0u;
    });
    // Goes straight to the simulation, so the dispatcher is used by the helper thread alone.
    const Handle h = Bus::Instance().Platform().OpenDevicePath(m->Path(), true);
    // A header of 38 bytes followed by one byte of data. The setup packet comes first: 0x40 is a
    // vendor request to the device, and 0x55 is the request the handler above waits for.
    std::vector<std::uint8_t> request(38 + 1, 0);
    request[0] = 0x40;
    request[1] = 0x55;
    std::uint32_t n = 0;
    EXPECT_TRUE(Bus::Instance().Platform().DeviceIoControl(
        h, 0x220020, request.data(), static_cast<std::uint32_t>(request.size()), request.data(),
        static_cast<std::uint32_t>(request.size()), &n));
    Bus::Instance().Platform().CloseHandle(h);
    // After a timeout the task may still be running, and it uses dispatch_, so it has to end
    // before the fixture is destroyed.
    done.wait();
    EXPECT_TRUE(completed);
}

TEST_F(Dispatch, SimulatedPathsAndHandlesAreToldApartByTheirValue) {
    // A shared upper half is not enough: 0x4B530003 and 0x4B530007 have both low bits set, while
    // 0x4B530004 is a multiple of 4, as the system's handles are, and so is not simulated. Zero
    // and the invalid handle are not simulated either, so a failed open is never taken for a
    // simulated module.
    struct Case {
        Handle handle;
        bool simulated;
    } cases[] = {
        {0x4B530003, true}, {0x4B530007, true}, {0x4B530004, false},
        {0x1000, false},    {0, false},         {korix::os::kInvalidHandle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(korixsim::IsSimulatedHandle(c.handle), c.simulated);
    }
    EXPECT_TRUE(korixsim::IsSimulatedPath(Bus::Instance().Plug(0x8001)->Path()));
    // A path laid out like a real one, with a vendor and product number, must not be claimed by
    // the simulation, or a real module would become unreachable.
    EXPECT_FALSE(korixsim::IsSimulatedPath("\\\\?\\usb#vid_2e4b&pid_8001#6&1a2b3c#{guid}"));
}

} // namespace
} // namespace korixtest
