// The library's own threads and module removal, through the public functions against
// simulated modules: a library thread that finds its module gone only marks the slot
// removed and ends its own work, and the application's next call closes the slot; each
// library thread's kernel-driver handle is closed when the thread ends.
#include "acquisition_fixture.h"
#include "bulk_acquire.h"

#include <functional>
#include <thread>

namespace korixtest {
namespace {

using LibraryThreads = SimTest;

// A library thread of the module in slot 0: how it is started, how the test sees it at
// work, how it sees it ended (its work done), and how the application ends it.
struct ThreadKind {
    const char* what;
    std::function<void(const std::shared_ptr<Module>&, CallRecorder&)> start;
    std::function<void(const std::shared_ptr<Module>&)> working;
    std::function<void(const std::shared_ptr<Module>&, CallRecorder&)> ended;
};

void WaitForWaitingRead(const std::shared_ptr<Module>& m) {
    ASSERT_TRUE(m->WaitForWaitingRead(kPipe86, kPatience));
}

// Waits until the module has refused a transfer, then a little longer: whatever the thread
// that made it does next is done by then.
void WaitForRefusal(const std::shared_ptr<Module>& m) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        const std::vector<Transfer> t = m->Transcript();
        if (std::any_of(t.begin(), t.end(), [](const Transfer& x) { return !x.ok; })) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no transfer was refused";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<std::uint8_t> g_bulkBuffer(4096);

const ThreadKind kKinds[] = {
    {"bulk acquisition",
     [](const auto&, CallRecorder&) {
         ASSERT_EQ(ADC_BulkAcquire(0, 4096, g_bulkBuffer.data()), 0u);
     },
     WaitForWaitingRead,
     [](const auto&, CallRecorder&) {
         ASSERT_NE(korix::Device(0).ADCWorker, nullptr);
         ASSERT_TRUE(korix::Device(0).ADCWorker.load()->WaitFinished(kPatience));
     }},
    {"continuous acquisition",
     [](const auto& m, CallRecorder& r) {
         static QuietStream stream;
         stream.Install(m);
         ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 512, 4, r.Context(), r.Callback()), 0u);
     },
     WaitForWaitingRead, [](const auto&, CallRecorder& r) { ASSERT_TRUE(r.WaitForLastCall()); }},
    {"pulse-width monitor",
     [](const auto&, CallRecorder&) { ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u); },
     [](const auto& m) { ASSERT_TRUE(m->WaitForCounterReads(m->CounterReads() + 2, kPatience)); },
     [](const auto& m, CallRecorder&) { WaitForRefusal(m); }},
};

TEST_F(LibraryThreads, ThreadedARemovedModuleIsClosedByTheApplicationsNextCall) {
    for (const ThreadKind& k : kKinds) {
        for (Transport t : {Transport::CyUSB3, Transport::WinUSB}) {
            SCOPED_TRACE(std::string(k.what) + (t == Transport::WinUSB ? ", WinUSB" : ", driver"));
            Fresh();
            auto m = Bus::Instance().Plug(0x8040, t);
            GetDevices();
            const unsigned handles = m->OpenHandles();
            CallRecorder r;
            k.start(m, r);
            k.working(m);
            Bus::Instance().Unplug(m);
            k.ended(m, r);
            // The thread closed nothing but its own handle: the slot still holds the module
            // and the application's handles.
            EXPECT_TRUE(korix::Device(0).bGotHandle);
            EXPECT_EQ(m->OpenHandles(), handles);
            // The application's next call on the slot closes it, its threads first.
            EXPECT_EQ(CTR_8254Mode(0, 0, 0, 0), 1617u);
            EXPECT_EQ(m->OpenHandles(), 0u);
            EXPECT_FALSE(korix::Device(0).bGotHandle);
            EXPECT_EQ(korix::Device(0).ADCWorker, nullptr);
            EXPECT_EQ(korix::Device(0).CtrMonitorThread, nullptr);
            EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 1617u);
            EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 1617u);
            // Removed, not empty, until forgotten.
            EXPECT_EQ(ClearDevices(), 0u);
            EXPECT_EQ(CTR_8254Mode(0, 0, 0, 0), 2u);
        }
    }
}

// Discovery, and siFirst, treat a slot its library thread found removed as removed.
TEST_F(LibraryThreads, ThreadedDiscoveryClosesASlotFoundRemoved) {
    auto m = Bus::Instance().Plug(0x8040);
    auto other = Bus::Instance().Plug(0x8040);
    GetDevices();
    std::vector<std::uint8_t> buf(4096);
    ASSERT_EQ(ADC_BulkAcquire(0, 4096, buf.data()), 0u);
    WaitForWaitingRead(m);
    Bus::Instance().Unplug(m);
    ASSERT_TRUE(korix::Device(0).ADCWorker.load()->WaitFinished(kPatience));
    EXPECT_EQ(ResolveDeviceIndex(KORIX_siFirst), 1u);
    EXPECT_EQ(ResolveDeviceIndex(KORIX_siOnly), 1u);
    EXPECT_EQ(GetDevices(), 0x2u);
    EXPECT_EQ(m->OpenHandles(), 0u);
    EXPECT_EQ(korix::Device(0).ADCWorker, nullptr);
    EXPECT_EQ(ADC_BulkPoll(0, nullptr), 1617u);
}

// A triggered scan whose module goes while its time-out thread runs: the slot is closed by
// the scan, once that thread has ended.
TEST_F(LibraryThreads, ThreadedATriggeredScanWhoseModuleGoesClosesItsSlotAfterItsTimeOut) {
    for (Transport t : {Transport::CyUSB3, Transport::WinUSB}) {
        SCOPED_TRACE(t == Transport::WinUSB ? "WinUSB" : "driver");
        Fresh();
        auto m = Bus::Instance().Plug(0x8040, t);
        GetDevices();
        // The module goes as the time-out's software start reaches it.
        m->OnRequest(0xBF, [](Module& mod, const SetupPacket&, std::vector<std::uint8_t>&) {
            for (const auto& p : Bus::Instance().Modules())
                if (p.get() == &mod) Bus::Instance().Unplug(p);
            return 1167u;
        });
        double volts[16] = {};
        EXPECT_EQ(ADC_GetTrigScanV(0, volts, 1), 1617u);
        EXPECT_FALSE(korix::Device(0).bGotHandle);
        EXPECT_EQ(m->OpenHandles(), 0u);
        EXPECT_EQ(ADC_GetTrigScanV(0, volts, 1), 1617u);
    }
}

// Every library thread's own kernel-driver handle is closed when the thread ends: after
// each, the module holds only the handle the application's thread uses.
TEST_F(LibraryThreads, ThreadedEachThreadsDriverHandleIsClosedWhenItEnds) {
    struct Case {
        const char* what;
        bool quiet; // the stream requests answered without data of the module's own
        std::function<void(const std::shared_ptr<Module>&)> run;
    } cases[] = {
        {"bulk acquisition", true,
         [](const auto& m) {
             std::vector<std::uint8_t> buf(512);
             m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
             ASSERT_EQ(ADC_BulkAcquire(0, 512, buf.data()), 0u);
             ASSERT_TRUE(korix::Device(0).ADCWorker.load()->WaitFinished(kPatience));
             std::uint32_t left = 77;
             EXPECT_EQ(ADC_BulkPoll(0, &left), 0u);
             EXPECT_EQ(left, 0u);
         }},
        {"fast scan", false,
         [](const auto&) {
             ASSERT_EQ(ADC_InitFastScanV(0), 0u);
             double hz = 100000;
             ASSERT_EQ(CTR_StartOutputFreq(0, 0, &hz), 0u);
             double volts[16];
             EXPECT_EQ(ADC_GetFastScanV(0, volts), 0u);
             EXPECT_EQ(ADC_ResetFastScanV(0), 0u);
         }},
        {"continuous acquisition", true,
         [](const auto& m) {
             CallRecorder r;
             ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 512, 4, r.Context(), r.Callback()), 0u);
             m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
             ASSERT_TRUE(r.WaitForBytes(512));
             EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
         }},
        {"ring acquisition", true,
         [](const auto& m) {
             ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 1), 0u);
             WaitForWaitingRead(m);
             EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
         }},
        {"triggered scan's time-out", false,
         [](const auto&) {
             double volts[16];
             EXPECT_EQ(ADC_GetTrigScanV(0, volts, 1), 1460u);
         }},
        {"pulse-width monitor", false,
         [](const auto& m) {
             ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u);
             ASSERT_TRUE(m->WaitForCounterReads(m->CounterReads() + 2, kPatience));
             EXPECT_EQ(CTR_StopMeasuringPulseWidth(0), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        auto m = Bus::Instance().Plug(0x8040);
        GetDevices();
        QuietStream stream;
        if (c.quiet) stream.Install(m);
        ASSERT_EQ(m->OpenHandles(), 1u);
        for (int again = 0; again < 2; ++again) {
            c.run(m);
            EXPECT_EQ(m->OpenHandles(), 1u);
            EXPECT_EQ(korix::Device(0).HandleTable.size(), 1u);
        }
    }
}

} // namespace
} // namespace korixtest
