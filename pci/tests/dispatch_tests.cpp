// Start-up's router in front of the system's platform and the simulated cards, with a
// stand-in for the system that has one card of its own.
#include "dispatch_platform.h"
#include "talmor_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace talmortest {
namespace {

using talmor::startup::DispatchPlatform;

// Checks that a router over two platforms sends each path and handle to the side that owns it,
// numbers the system's cards before the simulated ones, and lets a system request through while
// the simulation is held up. Both sides count the calls they get, so a test proves routing by a
// counter that moved or stood still. The fixture installs the router as the platform, so the
// library's public functions go through it too. What the simulation does not own goes to the
// system side, which refuses what it does not know with an error code.
const os::WString kSystemPath =
    u"\\\\?\\pci#ven_1bf4&dev_0c40&subsys_00000000&rev_01#4&1d3a&0&00e0#"
    u"{e77894a2-697f-11d0-958e-af1fdadb2f1b}";
constexpr os::Handle kSystemHandle = 0x2C4; // as the system hands them out: a multiple of 4

// The system's side: one 0C40 card that answers the device-ID request; every call counted.
class SystemStandIn final : public os::Platform {
  public:
    std::vector<os::WString> ListInterfacePaths(const os::Guid& cls) override {
        ++calls;
        if (cls == wire::kBoardInterfaceClass) return {kSystemPath};
        return {};
    }
    os::Handle OpenDevicePath(const os::WString& path) override {
        ++calls;
        if (path == kSystemPath) return kSystemHandle;
        SetLastError(2);
        return os::kInvalidHandle;
    }
    bool CloseHandle(os::Handle h) override {
        ++calls;
        return Mine(h);
    }
    bool DeviceIoControl(os::Handle h, std::uint32_t code, const void*, std::uint32_t, void* out,
                         std::uint32_t outSize, std::uint32_t* returned, os::Overlapped*) override {
        ++calls;
        if (!Mine(h)) return false;
        // Any other code, or a reply buffer under 8 bytes, fails before anything is written, so
        // the copy below fits.
        if (code != wire::ioctl::kGetDeviceId || outSize < 8) {
            SetLastError(1);
            return false;
        }
        // The device ID is little-endian in the first four bytes: 0x40, 0x0C, 0, 0 reads back as
        // 0x0C40.
        const std::uint8_t reply[8] = {0x40, 0x0C, 0, 0, 0, 0, 0, 0};
        std::memcpy(out, reply, 8);
        if (returned) *returned = 8;
        return true;
    }
    bool GetOverlappedResult(os::Handle h, os::Overlapped*, std::uint32_t* returned,
                             bool) override {
        ++calls;
        if (returned) *returned = 0;
        return Mine(h);
    }
    std::atomic<int> calls{0};

  private:
    // Leaves error 6, invalid handle, for a handle that is not this side's, so every method here
    // that takes a handle refuses it alike.
    static bool Mine(os::Handle h) {
        if (h == kSystemHandle) return true;
        SetLastError(6);
        return false;
    }
};

// Counts the calls that reach the simulation.
class Counted final : public os::Platform {
  public:
    explicit Counted(os::Platform& inner) : inner_(inner) {}
    std::vector<os::WString> ListInterfacePaths(const os::Guid& cls) override {
        // Counted before forwarding, so a call that fails or blocks inside the simulation counts
        // too.
        ++calls;
        return inner_.ListInterfacePaths(cls);
    }
    os::Handle OpenDevicePath(const os::WString& path) override {
        ++calls;
        return inner_.OpenDevicePath(path);
    }
    bool CloseHandle(os::Handle h) override {
        ++calls;
        return inner_.CloseHandle(h);
    }
    bool DeviceIoControl(os::Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned,
                         os::Overlapped* overlapped) override {
        ++calls;
        return inner_.DeviceIoControl(h, code, in, inSize, out, outSize, returned, overlapped);
    }
    bool GetOverlappedResult(os::Handle h, os::Overlapped* overlapped, std::uint32_t* returned,
                             bool wait) override {
        ++calls;
        return inner_.GetOverlappedResult(h, overlapped, returned, wait);
    }
    std::atomic<int> calls{0};

  private:
    os::Platform& inner_;
};

class DispatchTest : public TalmorTest {
  protected:
    void SetUp() override {
        TalmorTest::SetUp();
        os::InstallPlatform(&router_);
    }
    void TearDown() override {
        // The base tear-down still runs with the router installed. The bus's platform goes back
        // afterwards, because router_ dies with this fixture and must not stay installed.
        TalmorTest::TearDown();
        os::InstallPlatform(&Bus::Instance().Platform());
    }
    SystemStandIn system_;
    Counted simulation_{Bus::Instance().Platform()};
    // Declared last because it is built from the two members above, and members are initialised in
    // declaration order.
    DispatchPlatform router_{system_, simulation_, {&Bus::OwnsPath, &Bus::OwnsHandle}};
};

TEST_F(DispatchTest, TheSystemsCardsComeFirstThenTheSimulatedOnes) {
    auto simulated = Start({0xC0E8, 0x1234, 0x0C40});
    // Three boards: the system's card, then simulated[0] and simulated[2]. The card with ID 0x1234
    // gets no index, so simulated[2] is board 2.
    ASSERT_EQ(BRD_GetHighestBoardIndex(), 2);
    struct Row {
        std::uint32_t id;
        os::WString path;
    };
    for (const auto& [board, row] :
         {std::pair{0, Row{0x0C40, kSystemPath}}, std::pair{1, Row{0xC0E8, simulated[0]->Path()}},
          std::pair{2, Row{0x0C40, simulated[2]->Path()}}}) {
        std::uint32_t id = 0;
        EXPECT_EQ(BRD_GetDeviceID(board, &id), 0u);
        EXPECT_EQ(id, row.id) << board;
        // Boards 0 and 2 share the ID 0C40; the path tells them apart.
        EXPECT_EQ(talmor::Board(board).SymbolicLink, row.path) << board;
    }
    EXPECT_EQ(talmor::Board(0).hDevice, kSystemHandle);
    EXPECT_EQ(PIO_In32(1, 12), talmorsim::kDefaultBaseClock);
}

TEST_F(DispatchTest, CallsOnTheSystemsPathsAndHandlesNeverReachTheSimulation) {
    auto card = Bus::Instance().Plug(0xC0E8);
    std::uint8_t reply[8];
    std::uint32_t returned = 0;
    // Taken after the card is plugged, so that earlier calls do not count.
    const int before = simulation_.calls;
    ASSERT_EQ(router_.OpenDevicePath(kSystemPath), kSystemHandle);
    EXPECT_TRUE(router_.DeviceIoControl(kSystemHandle, wire::ioctl::kGetDeviceId, nullptr, 0, reply,
                                        8, &returned, nullptr));
    EXPECT_TRUE(router_.GetOverlappedResult(kSystemHandle, nullptr, &returned, false));
    EXPECT_TRUE(router_.CloseHandle(kSystemHandle));
    // A path or handle that is nobody's is the system's to refuse.
    EXPECT_EQ(router_.OpenDevicePath(u"\\\\?\\nothing"), os::kInvalidHandle);
    EXPECT_EQ(LastError(), 2u);
    EXPECT_FALSE(router_.CloseHandle(os::kInvalidHandle));
    EXPECT_EQ(LastError(), 6u);
    EXPECT_EQ(simulation_.calls, before);
    // Four calls on the system's own path and handle and two refused ones. The count is absolute,
    // so this test must not start the library first.
    EXPECT_EQ(system_.calls, 6);

    // And the simulated card's calls never reach the system.
    const os::Handle h = router_.OpenDevicePath(card->Path());
    ASSERT_NE(h, os::kInvalidHandle);
    EXPECT_TRUE(router_.DeviceIoControl(h, wire::ioctl::kGetDeviceId, nullptr, 0, reply, 8,
                                        &returned, nullptr));
    // The low byte of 0xC0E8; the system's card would have answered 0x40.
    EXPECT_EQ(reply[0], 0xE8);
    EXPECT_TRUE(router_.CloseHandle(h));
    EXPECT_EQ(system_.calls, 6);
    EXPECT_EQ(simulation_.calls, before + 3);
}

// A simulated card stuck inside a request (holding the simulation's lock) does not hold
// up a request to the system's card.
TEST_F(DispatchTest, ThreadedASystemRequestGoesThroughWhileTheSimulationIsBusy) {
    auto simulated = Start({0xC0E8});
    ASSERT_EQ(BRD_GetHighestBoardIndex(), 1);
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Runs on the busy thread and parks it inside the read until release is set.
    simulated[0]->OnRead(0x40, [&](Card&, std::uint16_t, unsigned) {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return 7u;
    });
    std::uint32_t value = 0;
    std::thread busy([&] { value = PIO_In32(1, 0x40); });
    {
        std::unique_lock lock(m);
        // Without this wait the request below could run before the simulation is busy and prove
        // nothing.
        cv.wait(lock, [&] { return inside; });
    }
    std::uint32_t id = 0;
    std::uint8_t reply[8];
    // If this request had to wait for the simulation, release would never be set, and the test
    // would hang here instead of failing.
    EXPECT_EQ(talmor::DriverIoControl(talmor::Board(0).hDevice, wire::ioctl::kGetDeviceId, nullptr,
                                      0, reply, 8, nullptr, nullptr),
              0u);
    std::memcpy(&id, reply, 4);
    EXPECT_EQ(id, 0x0C40u);
    {
        // Changed under the mutex, so the handler cannot miss it between testing release and going
        // to sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    busy.join();
    EXPECT_EQ(value, 7u);
}

} // namespace
} // namespace talmortest
