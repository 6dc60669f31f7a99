// Bulk acquisition through the public functions against simulated modules: the arm, the
// reads and the stop on the wire, the samples in the caller's buffer, the busy rule, the
// faults that end an acquisition (transfer error, stall, unplug, a buffer gone), abort,
// and the end of a running worker on close and unload.  Every acquisition runs a worker
// thread: those tests are the Threaded ones.
#include "adc.h"
#include "bulk_acquire.h"
#include "driver_request.h"
#include "sim_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace korixtest {
namespace {

using AcquisitionBulk = SimTest;

std::shared_ptr<Module> AttachOpen(std::uint16_t pid, Transport t = Transport::CyUSB3) {
    auto m = Bus::Instance().Plug(pid, t);
    GetDevices();
    m->ClearTranscript();
    return m;
}

// The counting samples' byte at stream position `at`.
std::uint8_t CountingByte(std::uint64_t at) {
    const std::uint64_t k = at / 2;
    return static_cast<std::uint8_t>(at % 2 == 0 ? k & 0xFF : (k >> 8) & 0xFF);
}

// Whether `n` bytes at `p` continue the counting stream from `at`.
::testing::AssertionResult Counting(const std::uint8_t* p, std::size_t n, std::uint64_t at = 0) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != CountingByte(at + i))
            return ::testing::AssertionFailure() << "byte " << i << " reads " << int(p[i]);
    return ::testing::AssertionSuccess();
}

// Waits for the acquisition's worker to end (its own signal, so that what the worker did,
// including marking a removed module's slot, is done), then polls: its result (0 with no
// bytes left, or its error).
std::uint32_t WaitForEnd(std::uint32_t slot = 0) {
    if (korix::TADCWorker* w = korix::Device(slot).ADCWorker)
        if (!w->WaitFinished(std::chrono::seconds(20))) return 0xDEAD;
    std::uint32_t left = 0xFFFFFFFF;
    const std::uint32_t r = ADC_BulkPoll(slot, &left);
    return r != 0 ? r : left == 0 ? 0 : 0xBAD;
}

// The software start, once the worker's read waits for the armed samples.
void StartWhenWaiting(const std::shared_ptr<Module>& m) {
    ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(20)));
    ASSERT_EQ(GenericVendorWrite(0, 0xBF, 0, 0, 0, nullptr), 0u);
}

struct Wire {
    std::uint8_t requestType, request;
    std::uint16_t value, index, length;
    std::vector<std::uint8_t> data;
};
std::vector<Wire> ControlWire(const std::shared_ptr<Module>& m) {
    std::vector<Wire> out;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x220020)
            out.push_back({t.setup.RequestType, t.setup.Request, t.setup.Value, t.setup.Index,
                           t.setup.Length, t.data});
    return out;
}
std::vector<std::uint32_t> BulkReadLengths(const std::shared_ptr<Module>& m) {
    std::vector<std::uint32_t> out;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x22004B) {
            const auto r = korix::LoadDriverRequest(t.block.data());
            const std::uint32_t length = r.BufferLength; // a packed field: copied first
            out.push_back(length);
        }
    return out;
}

// Two pages, the second of which can be taken away: a caller's buffer freed early.
class Pages {
  public:
    Pages() {
#ifdef _WIN32
        p_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
        p_ = static_cast<std::uint8_t*>(
            mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
#endif
    }
    ~Pages() {
#ifdef _WIN32
        VirtualFree(p_, 0, MEM_RELEASE);
#else
        munmap(p_, 8192);
#endif
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    std::uint8_t* get() const {
        return p_;
    }
    void RevokeSecond() {
#ifdef _WIN32
        DWORD old = 0;
        VirtualProtect(p_ + 4096, 4096, PAGE_NOACCESS, &old);
#else
        mprotect(p_ + 4096, 4096, PROT_NONE);
#endif
    }

  private:
    std::uint8_t* p_;
};

TEST_F(AcquisitionBulk, ModeStartAndStopAreNotSupported) {
    auto m = AttachOpen(0x8040);
    EXPECT_EQ(ADC_BulkMode(0, 0), 50u);
    EXPECT_EQ(ADC_Start(0), 50u);
    EXPECT_EQ(ADC_Stop(0), 50u);
    EXPECT_EQ(ADC_Start(99), 50u);
    EXPECT_TRUE(m->Transcript().empty());
}

TEST_F(AcquisitionBulk, InitializeAppliesTheBlockThenTheCalibration) {
    auto m = AttachOpen(0x8040);
    // Neither: not even the index is looked at.
    EXPECT_EQ(ADC_Initialize(99, nullptr, nullptr, nullptr), 0u);
    std::uint8_t block[20] = {1, 1, 1, 1};
    block[19] = 3;
    std::uint32_t size = 0;
    EXPECT_EQ(ADC_Initialize(0, block, &size, nullptr), 0u); // a zero size skips the block
    // A block without a size is refused, calibration and all.
    EXPECT_EQ(ADC_Initialize(0, block, nullptr, nullptr), 87u);
    EXPECT_EQ(ADC_Initialize(0, block, nullptr, ":1TO1:"), 87u);
    EXPECT_TRUE(m->Transcript().empty());
    size = sizeof block;
    EXPECT_EQ(ADC_Initialize(0, block, &size, nullptr), 0u);
    EXPECT_EQ(m->AdcConfig(), std::vector<std::uint8_t>(block, block + 20));
    m->SetCalibrationTable(false, std::vector<std::uint16_t>(65536, 7));
    EXPECT_EQ(ADC_Initialize(0, nullptr, nullptr, ":1TO1:"), 0u);
    EXPECT_EQ(m->CalibrationTable(false)[1234], 1234);
    // A block the module refuses ends it before the calibration.
    size = 10;
    EXPECT_EQ(ADC_Initialize(0, block, &size, ":NONE:"), 122u);
    EXPECT_EQ(ADC_Initialize(0, nullptr, nullptr, "no such file"), 2u);
    // siReloadOnly reloads the table once for both steps: the module is opened afresh
    // (its device descriptor read, request 6) once.
    size = sizeof block;
    m->ClearTranscript();
    EXPECT_EQ(ADC_Initialize(KORIX_siReloadOnly, block, &size, ":1TO1:"), 0u);
    EXPECT_EQ(Requests(m, 6).size(), 1u);
}

TEST_F(AcquisitionBulk, CallsBeforeAnAcquisitionAndBadArguments) {
    auto m = AttachOpen(0x8040);
    std::uint32_t left = 5;
    EXPECT_EQ(ADC_BulkPoll(0, &left), 2u);
    EXPECT_EQ(left, 5u);
    EXPECT_EQ(ADC_BulkAbort(0), 2u);
    std::uint16_t buf[64];
    EXPECT_EQ(ADC_BulkAcquire(0, 0, buf), 87u);
    EXPECT_EQ(ADC_BulkAcquire(0, 0x80000000, buf), 87u);
    EXPECT_EQ(ADC_BulkAcquire(0, sizeof buf, nullptr), 998u);
    GuardPage readOnly(true);
    EXPECT_EQ(ADC_BulkAcquire(0, 16, readOnly.get()), 998u);
    EXPECT_TRUE(m->Transcript().empty());
    EXPECT_EQ(korix::Device(0).ADCWorker, nullptr);
    Fresh();
    AttachOpen(0x8001);
    EXPECT_EQ(ADC_BulkAcquire(0, sizeof buf, buf), 1349u);
    EXPECT_EQ(ADC_BulkPoll(0, &left), 1349u);
    EXPECT_EQ(ADC_BulkAbort(0), 1349u);
    EXPECT_EQ(ADC_BulkAcquire(5, sizeof buf, buf), 2u);
}

TEST_F(AcquisitionBulk, ThreadedAcquisitionFillsTheBufferAndStops) {
    struct Case {
        std::uint32_t bytes;
        std::uint16_t value, index; // the arm's sample count
        std::vector<std::uint32_t> reads;
    } cases[] = {
        {100, 0, 50, {1048576}},
        {101, 0, 51, {1048576}}, // an odd size takes one more sample, and a byte of it
        {3 * 1048576 + 6, 0x18, 3, {1048576, 1048576, 1048576, 1048576}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Fresh();
        auto m = AttachOpen(0x8040);
        m->SetAdcCountingSamples(true);
        std::vector<std::uint8_t> buf(c.bytes + 64, 0xEE);
        ASSERT_EQ(ADC_BulkAcquire(0, c.bytes, buf.data()), 0u);
        StartWhenWaiting(m);
        ASSERT_EQ(WaitForEnd(), 0u);
        std::uint32_t left = 7;
        EXPECT_EQ(ADC_BulkPoll(0, &left), 0u);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(ADC_BulkAbort(0), 0u); // a finished acquisition's result
        EXPECT_TRUE(Counting(buf.data(), c.bytes));
        for (std::size_t i = c.bytes; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << i;
        const std::vector<Wire> wire = ControlWire(m);
        ASSERT_EQ(wire.size(), 3u);
        EXPECT_EQ(wire[0].requestType, 0x40);
        EXPECT_EQ(wire[0].request, 0xBC);
        EXPECT_EQ(wire[0].value, c.value);
        EXPECT_EQ(wire[0].index, c.index);
        EXPECT_EQ(wire[0].data, (std::vector<std::uint8_t>{5, 0, 0, 0}));
        EXPECT_EQ(wire[1].request, 0xBF); // the test's start
        EXPECT_EQ(wire[2].request, 0xBC);
        EXPECT_EQ(wire[2].value, 0);
        EXPECT_EQ(wire[2].index, 0);
        EXPECT_EQ(wire[2].length, 0);
        EXPECT_EQ(BulkReadLengths(m), c.reads);
        EXPECT_EQ(m->AdcArmedSamples(), 0u);
    }
}

TEST_F(AcquisitionBulk, ThreadedTheDigitalStreamModuleStartsItsStream) {
    auto m = AttachOpen(0x8180);
    m->SetAdcCountingSamples(true);
    // Bit 8 of the block size adds 256 bytes: reads of 0x200200, then of 1 MiB.
    ASSERT_EQ(KORIX_SetStreamingBlockSize(0, 0x200100), 0u);
    m->ClearTranscript();
    std::vector<std::uint8_t> buf(3 * 1048576);
    ASSERT_EQ(ADC_BulkAcquire(0, 3 * 1048576, buf.data()), 0u);
    ASSERT_EQ(WaitForEnd(), 0u);
    EXPECT_TRUE(Counting(buf.data(), buf.size()));
    const std::vector<Wire> wire = ControlWire(m);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].request, 0xBC);
    EXPECT_EQ(wire[0].value, 3);
    EXPECT_EQ(wire[0].length, 0);
    EXPECT_EQ(wire[1].request, 0xBC);
    EXPECT_EQ(wire[1].value, 0);
    EXPECT_FALSE(m->AdcStreaming());
    EXPECT_EQ(BulkReadLengths(m), (std::vector<std::uint32_t>{0x200200, 1048576}));
}

TEST_F(AcquisitionBulk, ThreadedCountersPaceAnAcquisitionToItsEnd) {
    auto m = AttachOpen(0x8040);
    m->UseSteppedCounterClock();
    m->SetAdcCountingSamples(true);
    std::uint8_t block[20] = {};
    block[17] = 0x05; // paced by counters 1 and 2 of block 0, scan
    std::uint32_t size = sizeof block;
    ASSERT_EQ(ADC_SetConfig(0, block, &size), 0u);
    double hz = 1000; // 10 MHz / 10000
    ASSERT_EQ(CTR_StartOutputFreq(0, 0, &hz), 0u);
    std::vector<std::uint8_t> buf(2000);
    ASSERT_EQ(ADC_BulkAcquire(0, 2000, buf.data()), 0u);
    ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(20)));
    m->StepCounterClock(10000 * 255);
    std::uint32_t left = 0;
    ASSERT_EQ(ADC_BulkPoll(0, &left), 0u);
    EXPECT_EQ(left, 2000u); // 255 samples due: less than a packet, the read waits on
    m->StepCounterClock(10000 * 745);
    ASSERT_EQ(WaitForEnd(), 0u);
    EXPECT_TRUE(Counting(buf.data(), buf.size()));
}

TEST_F(AcquisitionBulk, ThreadedARunningAcquisitionIsBusyUntilAborted) {
    auto m = AttachOpen(0x8040);
    std::vector<std::uint8_t> buf(4096), other(4096);
    ASSERT_EQ(ADC_BulkAcquire(0, 4096, buf.data()), 0u);
    ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(20)));
    korix::TADCWorker* first = korix::Device(0).ADCWorker;
    std::uint32_t left = 0;
    EXPECT_EQ(ADC_BulkPoll(0, &left), 0u);
    EXPECT_EQ(left, 4096u);
    EXPECT_EQ(ADC_BulkAcquire(0, 4096, other.data()), 4u);
    double volts[16];
    EXPECT_EQ(ADC_GetScanV(0, volts), 4u);
    // The start never comes: the abort ends the waiting read.
    EXPECT_EQ(ADC_BulkAbort(0), 0u);
    EXPECT_TRUE(first->Finished());
    left = 7;
    EXPECT_EQ(ADC_BulkPoll(0, &left), 995u);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(ADC_BulkAbort(0), 995u);
    // Idle again: a scan and a new acquisition run.
    EXPECT_EQ(ADC_GetScanV(0, volts), 0u);
    m->SetAdcCountingSamples(true);
    ASSERT_EQ(ADC_BulkAcquire(0, 4096, other.data()), 0u);
    EXPECT_NE(korix::Device(0).ADCWorker, first);
    StartWhenWaiting(m);
    EXPECT_EQ(WaitForEnd(), 0u);
    EXPECT_TRUE(Counting(other.data(), 4096, 2 * m->AdcSamplesStreamed() - 4096));
}

TEST_F(AcquisitionBulk, ThreadedFaultsEndTheAcquisitionWithTheirError) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<Module>&)> fault;
        std::uint32_t result;
    } cases[] = {
        {"transfer error", [](const auto& m) { m->FailBulkReadAfter(0x86, 0, 121); }, 121},
        {"stall", [](const auto& m) { m->StallPipe(0x86); }, 31},
        {"unplug", [](const auto& m) { Bus::Instance().Unplug(m); }, 1617},
    };
    for (const Case& c : cases) {
        for (bool waiting : {false, true}) {
            SCOPED_TRACE(c.name + std::string(waiting ? ", read waiting" : ", before the read"));
            Fresh();
            auto m = AttachOpen(0x8040);
            std::vector<std::uint8_t> buf(4096);
            if (!waiting) c.fault(m);
            ASSERT_EQ(ADC_BulkAcquire(0, 4096, buf.data()), 0u);
            if (waiting) {
                ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(20)));
                c.fault(m);
                if (c.result == 121) {
                    ASSERT_EQ(GenericVendorWrite(0, 0xBF, 0, 0, 0, nullptr), 0u);
                }
            }
            EXPECT_EQ(WaitForEnd(), c.result);
            // No stop request follows a failed read.
            for (const Wire& w : ControlWire(m))
                EXPECT_FALSE(w.request == 0xBC && w.data.empty());
        }
    }
}

// A worker's result is there before its bytes left read 0: a failed acquisition is never
// polled as complete, and the next acquisition never replaces a worker that has not
// finished (which would leave its thread and buffer behind).  The window is a matter of
// timing: repeated, and run under ThreadSanitizer (and LeakSanitizer).
TEST_F(AcquisitionBulk, ThreadedAFailedAcquisitionIsNeverSeenAsComplete) {
    auto m = AttachOpen(0x8040);
    std::vector<std::uint8_t> buf(512), next(512);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        m->FailBulkReadAfter(0x86, 0, 121);
        ASSERT_EQ(ADC_BulkAcquire(0, 512, buf.data()), 0u);
        if (round % 2 == 0) {
            std::uint32_t r = 0, left = 0;
            while ((r = ADC_BulkPoll(0, &left)) == 0)
                ASSERT_NE(left, 0u) << "the failed acquisition was polled as complete";
            EXPECT_EQ(r, 121u);
        } else {
            // The next one starts as soon as the module is free.
            std::uint32_t r = 0;
            while ((r = ADC_BulkAcquire(0, 512, next.data())) == 4u) {
            }
            ASSERT_EQ(r, 0u);
            ASSERT_EQ(ADC_BulkAbort(0), 0u);
            EXPECT_EQ(WaitForEnd(), 995u);
        }
    }
}

TEST_F(AcquisitionBulk, ThreadedAShortPacketIsReadOver) {
    auto m = AttachOpen(0x8040);
    m->SetAdcCountingSamples(true);
    m->ShortBulkReadAfter(0x86, 0, 7);
    std::vector<std::uint8_t> buf(10000);
    ASSERT_EQ(ADC_BulkAcquire(0, 10000, buf.data()), 0u);
    StartWhenWaiting(m);
    ASSERT_EQ(WaitForEnd(), 0u);
    EXPECT_TRUE(Counting(buf.data(), buf.size()));
    EXPECT_EQ(BulkReadLengths(m).size(), 2u);
}

TEST_F(AcquisitionBulk, ThreadedABufferGoneUnderTheWorkerIsItsError) {
    auto m = AttachOpen(0x8040);
    Pages pages;
    ASSERT_EQ(ADC_BulkAcquire(0, 8192, pages.get()), 0u);
    ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(20)));
    pages.RevokeSecond();
    ASSERT_EQ(GenericVendorWrite(0, 0xBF, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(WaitForEnd(), 998u);
}

TEST_F(AcquisitionBulk, ThreadedCloseAndUnloadEndARunningAcquisition) {
    for (bool unload : {false, true}) {
        SCOPED_TRACE(unload ? "unload" : "close");
        Fresh();
        auto m = AttachOpen(0x8040);
        std::vector<std::uint8_t> buf(4096);
        ASSERT_EQ(ADC_BulkAcquire(0, 4096, buf.data()), 0u);
        ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(20)));
        if (unload)
            korix::LibraryUnload(norvex::JoinMode::kNormal);
        else
            EXPECT_EQ(KORIX_CloseDevice(0), 0u);
        EXPECT_EQ(korix::Device(0).ADCWorker, nullptr);
        EXPECT_FALSE(m->WaitForWaitingRead(0x86, std::chrono::milliseconds(0)));
    }
}

} // namespace
} // namespace korixtest
