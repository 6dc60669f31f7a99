// Continuous acquisition through the public functions against simulated modules: the start's
// checks and requests, the clock, delivery of every buffer once and in fill order, the pool
// growing under a slow callback, the end (remainder, last call), faults that end the reader,
// ending from inside the callback, closing the module and unloading the library.
#include "acquisition_fixture.h"
#include "pause_points.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace korixtest {
namespace {

class AcquisitionContinuous : public QuietStreamTest {
  protected:
    std::uint32_t Start(std::uint32_t bufSize, std::uint32_t bufCount, CallRecorder& r) {
        return ADC_BulkContinuousCallbackStart(0, bufSize, bufCount, r.Context(),
                                               CallRecorder::Callback());
    }
};

// Request codes a module received on its control pipe, in order.
std::vector<std::uint8_t> RequestCodes(const std::shared_ptr<Module>& m) {
    std::vector<std::uint8_t> out;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x220020)
            out.push_back(t.setup.Request);
    return out;
}

// The bytes of every data call in order, and whether each sample follows the one before.
std::vector<std::uint8_t> Joined(const std::vector<ContCall>& calls) {
    std::vector<std::uint8_t> out;
    for (const ContCall& c : calls)
        out.insert(out.end(), c.data.begin(), c.data.end());
    return out;
}

// Every call but the last carries data of its stated size with flags 0 or 4; the last is
// (null, 0, 2) and comes once.
void ExpectWellFormed(const std::vector<ContCall>& calls) {
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(calls[i].nullBuffer);
        EXPECT_EQ(calls[i].data.size(), calls[i].size);
        EXPECT_NE(calls[i].size, 0u);
        EXPECT_TRUE(calls[i].flags == 0 || calls[i].flags == 4) << calls[i].flags;
    }
    EXPECT_TRUE(calls.back().nullBuffer);
    EXPECT_EQ(calls.back().size, 0u);
    EXPECT_EQ(calls.back().flags, 2u);
}

// ---------------------------------------------------------------------------------------
// Checks before anything starts

struct RefusedStart {
    const char* what;
    std::uint16_t pid;
    std::uint32_t bufSize;
    double clock; // NaN in `clocked` false: unclocked start
    bool clocked;
    bool nullCallback;
    std::uint32_t floor;
    std::uint32_t expected;
};

TEST_F(AcquisitionContinuous, RefusedStartsSendNothingAndLeaveTheModuleIdle) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const RefusedStart cases[] = {
        {"no ADC stream", 0x8001, 4096, 0, false, false, 0, 1349},
        {"not whole packets", 0x8040, 1000, 0, false, false, 0, 1784},
        {"zero bytes", 0x8040, 0, 0, false, false, 0, 1784},
        {"below the floor", 0x8040, 4096, 0, false, false, 8192, 1784},
        {"no callback", 0x8040, 4096, 0, false, true, 0, 87},
        {"clock 0", 0x8040, 4096, 0.0, true, false, 0, 87},
        {"clock below 0", 0x8040, 4096, -1000.0, true, false, 0, 87},
        {"clock NaN", 0x8040, 4096, nan, true, false, 0, 87},
    };
    for (const RefusedStart& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        auto m = Open(c.pid);
        korix::Device(0).StreamingBlockSizeFloor = c.floor;
        CallRecorder r;
        double clock = c.clock;
        const std::uint32_t result = ADC_BulkContinuousCallbackStartClocked(
            0, c.bufSize, 3, r.Context(), c.nullCallback ? nullptr : CallRecorder::Callback(),
            c.clocked ? &clock : nullptr);
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(m->Transcript().empty());
        EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), c.pid == 0x8001 ? 1349u : 38u);
        EXPECT_EQ(r.Count(), 0u);
    }
}

TEST_F(AcquisitionContinuous, AClockVariableThatCannotBeWrittenGives998) {
    Open();
    CallRecorder r;
    GuardPage readOnly(true);
    EXPECT_EQ(ADC_BulkContinuousCallbackStartClocked(0, 4096, 3, r.Context(),
                                                     CallRecorder::Callback(),
                                                     static_cast<double*>(readOnly.get())),
              998u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
}

// The clocked start loads the counters after it has claimed the module; a module found gone
// there is marked, not closed by the start (closing waits for a start under way: the start
// would wait for itself), and the next call closes it.
TEST_F(AcquisitionContinuous, AModuleGoneWhileAClockedStartLoadsItsCountersIsClosedAfter) {
    auto m = Open();
    CallRecorder r;
    double hz = 1000;
    m->FailNext(1167);
    const std::uint32_t started = ADC_BulkContinuousCallbackStartClocked(
        0, 4096, 3, r.Context(), CallRecorder::Callback(), &hz);
    EXPECT_TRUE(started == 0 || started == 1617) << started;
    std::uint32_t status = 0;
    EXPECT_NE(ADC_BulkContinuousEnd(0, &status), 4u);
    std::uint8_t b = 0;
    EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, &b), 1617u);
    EXPECT_FALSE(korix::Device(0).bGotHandle);
}

TEST_F(AcquisitionContinuous, EndAndDebugWithNothingRunning) {
    Bus::Instance().Plug(0x8001);
    Bus::Instance().Plug(0x8040);
    Bus::Instance().Plug(0x8180);
    GetDevices();
    std::uint32_t status = 77, a = 0, b = 0, c = 0;
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &status), 1349u);
    EXPECT_EQ(ADC_BulkContinuousEnd(1, &status), 38u);
    EXPECT_EQ(ADC_BulkContinuousEnd(2, &status), 38u);
    EXPECT_EQ(status, 77u);
    EXPECT_EQ(ADC_BulkContinuousDebug(0, &a, &b, &c), 1349u);
    EXPECT_EQ(ADC_BulkContinuousDebug(1, &a, &b, &c), 38u);
    // The ADC-in-digital-stream module has no pool statistics.
    EXPECT_EQ(ADC_BulkContinuousDebug(2, &a, &b, &c), 1349u);
    EXPECT_EQ(ADC_BulkContinuousEnd(7, nullptr), 2u);
    EXPECT_EQ(ADC_BulkContinuousEnd(40, nullptr), 1413u);
}

// ---------------------------------------------------------------------------------------
// Running

TEST_F(AcquisitionContinuous, ThreadedDeliversEveryBufferOnceInFillOrder) {
    auto m = Open();
    CallRecorder r;
    ASSERT_EQ(Start(512, 4, r), 0u);
    // 100 whole buffers and a short one; then 300 bytes the module still holds at the stop.
    constexpr std::size_t kSamples = 100 * 256 + 150;
    m->QueueBulkIn(kPipe86, CountingBytes(0, kSamples));
    ASSERT_TRUE(r.WaitForBytes(2 * kSamples));
    stream_.remainder = 300;
    stream_.remainderFirst = kSamples;
    const PoolStats pool = Pool(0);
    std::uint32_t status = 77;
    ASSERT_EQ(ADC_BulkContinuousEnd(0, &status), 0u);
    EXPECT_EQ(status, 0u);

    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    EXPECT_EQ(Joined(calls), CountingBytes(0, kSamples + 150));
    EXPECT_EQ(calls[99].size, 512u);
    EXPECT_EQ(calls[100].size, 300u); // the short read
    EXPECT_EQ(calls[101].size, 300u); // the remainder
    EXPECT_EQ(calls.size(), 103u);
    // One flags-4 call for each buffer the pool had to add (the reader's last one, aborted
    // by the end, never carried data).
    std::size_t added = 0;
    for (const ContCall& c : calls)
        added += c.flags == 4;
    EXPECT_LE(added + 4, pool.Total());
    EXPECT_GE(added + 4 + 1, pool.Total());
    for (const ContCall& c : calls)
        EXPECT_EQ(c.context, r.Context());

    // Start (0xBC with 0x01000007), stop (0xBC with 0x00020002), remainder reads (0xBC in)
    // until the module reports nothing left.
    std::vector<Transfer> bc = Requests(m, 0xBC);
    ASSERT_EQ(bc.size(), 4u);
    EXPECT_EQ(bc[0].setup.RequestType, 0x40);
    EXPECT_EQ(bc[0].data, (std::vector<std::uint8_t>{0x07, 0x00, 0x00, 0x01}));
    EXPECT_EQ(bc[1].setup.RequestType, 0x40);
    EXPECT_EQ(bc[1].data, (std::vector<std::uint8_t>{0x02, 0x00, 0x02, 0x00}));
    for (std::size_t i : {2, 3}) {
        EXPECT_EQ(bc[i].setup.RequestType, 0xC0);
        EXPECT_EQ(bc[i].setup.Length, 4);
    }
    EXPECT_EQ(bc[2].data, (std::vector<std::uint8_t>{44, 1, 0, 0}));
    EXPECT_EQ(bc[3].data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(Requests(m, 0xC5).empty());
    for (std::uint32_t size : BulkReadSizes(m))
        EXPECT_TRUE(size == 512 || size == 300) << size;
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &status), 38u);
}

TEST_F(AcquisitionContinuous, ThreadedASlowCallbackGrowsThePoolAndKeepsTheOrder) {
    auto m = Open();
    CallRecorder r;
    Gate gate;
    r.hook = [&](const ContCall& c) {
        if (!c.nullBuffer && c.data[0] == 0 && c.data[1] == 0) gate.Wait(); // the first buffer
    };
    ASSERT_EQ(Start(512, 2, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 10 * 256));
    // One buffer in the callback, nine waiting, one in the reader's next read: the pool grew
    // from 2 to 11.
    ASSERT_TRUE(WaitForPool(0, [](const PoolStats& p) {
        return p.gotDatas == 9 && p.accessings == 2 && p.blanks == 0;
    }));
    gate.Open();
    ASSERT_TRUE(r.WaitForBytes(10 * 512));
    const PoolStats after = Pool(0);
    EXPECT_EQ(after.Total(), 11u);
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);

    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(Joined(calls), CountingBytes(0, 10 * 256));
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(calls[i].flags, i < 2 ? 0u : 4u) << i;
}

TEST_F(AcquisitionContinuous, ThreadedWithoutBuffersTheFirstCallAnnouncesANewOne) {
    auto m = Open();
    CallRecorder r;
    ASSERT_EQ(Start(1024, 0, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 512));
    ASSERT_TRUE(r.WaitForBytes(1024));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    EXPECT_EQ(calls.front().flags, 4u);
}

TEST_F(AcquisitionContinuous, ThreadedEndHandsOverWhatWasFilledThenMakesTheLastCall) {
    auto m = Open();
    CallRecorder r;
    Gate gate;
    r.hook = [&](const ContCall& c) {
        if (!c.nullBuffer && c.data[0] == 0 && c.data[1] == 0) gate.Wait();
    };
    ASSERT_EQ(Start(512, 8, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 5 * 256));
    ASSERT_TRUE(WaitForPool(0, [](const PoolStats& p) { return p.gotDatas == 4; }));
    stream_.remainder = 100;
    stream_.remainderFirst = 5 * 256;
    std::uint32_t result = 77, status = 77;
    std::thread ender([&] { result = ADC_BulkContinuousEnd(0, &status); });
    // The end waits for the callback; once open, the queued buffers, the remainder and the
    // last call follow.
    gate.Open();
    ender.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(status, 0u);
    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    EXPECT_EQ(calls.size(), 7u);
    EXPECT_EQ(Joined(calls), CountingBytes(0, 5 * 256 + 50));
    // Nothing after the end returned, and a second end finds nothing.
    EXPECT_EQ(r.Count(), calls.size());
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &status), 38u);
}

// A scan waiting for its samples on the module's pipe makes the module busy too: an
// acquisition started meanwhile (a callback restarting its own, on another thread) would
// read the pipe beside it, taking the scan's samples (the scan then waits for ever) or
// leaving a gap in its own.  Once the scan is done, the acquisition starts.
TEST_F(AcquisitionContinuous, ThreadedAScanReadingThePipeMakesTheModuleBusy) {
    auto m = Open();
    CallRecorder r, other;
    std::uint16_t scan[256] = {};
    std::atomic<std::uint32_t> scanned{0xFFFFFFFF};
    std::thread scanner([&] { scanned = ADC_GetScan(0, scan); });
    ASSERT_TRUE(m->WaitForWaitingRead(kPipe86, std::chrono::seconds(10)));
    EXPECT_EQ(Start(512, 2, r), 4u);
    EXPECT_EQ(ADC_GetScan(0, scan), 4u) << "a second scan would split the samples too";
    m->QueueBulkIn(kPipe86, CountingBytes(0, 4096));
    scanner.join();
    EXPECT_EQ(scanned.load(), 0u);
    EXPECT_EQ(r.Count(), 0u);
    ASSERT_EQ(Start(512, 2, other), 0u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionContinuous, ThreadedARunningAcquisitionMakesTheModuleBusy) {
    auto m = Open();
    CallRecorder r, other;
    ASSERT_EQ(Start(512, 2, r), 0u);
    EXPECT_EQ(Start(512, 2, other), 4u);
    EXPECT_EQ(ADC_BulkContinuousRingStart(0, 8192, 0), 4u);
    std::uint16_t scan[16];
    EXPECT_EQ(ADC_GetScan(0, scan), 4u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
    ASSERT_TRUE(r.WaitForBytes(512));
    PoolStats p = Pool(0);
    EXPECT_EQ(p.Total(), 2u);
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    EXPECT_EQ(other.Count(), 0u);
    // Idle again: a new acquisition starts.
    ASSERT_EQ(Start(512, 2, other), 0u);
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    EXPECT_TRUE(other.WaitForLastCall());
}

// Two starts of one module at once (a callback restarting its acquisition while another
// thread starts one): a start made while the first is still starting finds the module busy,
// and the first, once ended, leaves nothing running.  (The second start is made inside the
// first one's start request, on its reader thread; when both started, the first replaced
// the second in the library's table and waited there for the second's reader, which never
// ends: every acquisition call of the library hung.)
TEST_F(AcquisitionContinuous, ThreadedAStartWhileAnotherIsStartingFindsTheModuleBusy) {
    auto m = Open();
    CallRecorder first, second;
    std::uint32_t nested = 77;
    bool once = false;
    m->OnRequest(0xBC, [&](Module&, const SetupPacket& s, std::vector<std::uint8_t>& data) {
        if ((s.RequestType & 0x80) != 0) {
            data = {0, 0, 0, 0}; // nothing left in the module
            return 0u;
        }
        if (!once && data == std::vector<std::uint8_t>{7, 0, 0, 1}) {
            once = true;
            nested = Start(512, 2, second);
        }
        return 0u;
    });
    ASSERT_EQ(Start(512, 2, first), 0u);
    EXPECT_EQ(nested, 4u);
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    EXPECT_TRUE(first.WaitForLastCall());
    EXPECT_EQ(second.Count(), 0u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
}

// ---------------------------------------------------------------------------------------
// The clock

struct ClockCase {
    double wanted;
    std::uint16_t divisorA, divisorB;
    double achieved;
};

TEST_F(AcquisitionContinuous, ThreadedAClockedStartSendsTheSearchedDivisors) {
    const ClockCase cases[] = {
        {1000.0, 100, 100, 1000.0}, {12345.6, 30, 27, 10e6 / 810}, {5e6, 2, 2, 2.5e6}};
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.wanted);
        Fresh();
        auto m = Open();
        CallRecorder r;
        double clock = c.wanted;
        ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(0, 512, 2, r.Context(),
                                                         CallRecorder::Callback(), &clock),
                  0u);
        EXPECT_DOUBLE_EQ(clock, c.achieved);
        ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
        // Counters 1 and 2 of block 0 to modes 2 and 3 (the 8254 control words 0x74 and
        // 0xB6), then the paced start; no free-running start.
        const std::vector<Transfer> modes = Requests(m, 0x21);
        ASSERT_EQ(modes.size(), 2u);
        EXPECT_EQ(modes[0].setup.Value, 0x7400);
        EXPECT_EQ(modes[1].setup.Value, 0xB600);
        const std::vector<Transfer> paced = Requests(m, 0xC5);
        ASSERT_EQ(paced.size(), 1u);
        EXPECT_EQ(paced[0].setup.RequestType, 0x40);
        EXPECT_EQ(paced[0].setup.Value, c.divisorA);
        EXPECT_EQ(paced[0].setup.Index, c.divisorB);
        EXPECT_EQ(paced[0].setup.Length, 0);
        const std::vector<std::uint8_t> codes = RequestCodes(m);
        EXPECT_LT(std::find(codes.begin(), codes.end(), 0x21) - codes.begin(),
                  std::find(codes.begin(), codes.end(), 0xC5) - codes.begin());
        const std::vector<Transfer> bc = Requests(m, 0xBC);
        ASSERT_FALSE(bc.empty());
        EXPECT_EQ(bc[0].data, (std::vector<std::uint8_t>{0x02, 0x00, 0x02, 0x00})); // the stop
    }
}

TEST_F(AcquisitionContinuous, ThreadedTheDigitalStreamModuleRunsOnItsOwnClock) {
    auto m = Open(0x8180);
    CallRecorder r;
    double clock = 1000;
    ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(0, 512, 2, r.Context(),
                                                     CallRecorder::Callback(), &clock),
              0u);
    EXPECT_EQ(clock, 1e6);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
    ASSERT_TRUE(r.WaitForBytes(512));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    // Start with value 3, stop with value 0x10 and the FIFO cleared (0x35); no counter.
    std::vector<std::uint8_t> codes = RequestCodes(m);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0xBC, 0xBC, 0x35}));
    std::vector<Transfer> bc = Requests(m, 0xBC);
    ASSERT_EQ(bc.size(), 2u);
    EXPECT_EQ(bc[0].setup.Value, 3);
    EXPECT_EQ(bc[0].setup.Length, 0);
    EXPECT_EQ(bc[1].setup.Value, 0x10);
    EXPECT_EQ(bc[1].setup.Length, 0);
}

// ---------------------------------------------------------------------------------------
// Faults

enum class Fault { kTransferError, kUnplug };

TEST_F(AcquisitionContinuous, ThreadedAFailedReaderEndsDeliveryButKeepsTheModuleBusy) {
    struct Case {
        Fault fault;
        std::uint32_t status;
    };
    for (const Case c : {Case{Fault::kTransferError, 1450}, Case{Fault::kUnplug, 1617}}) {
        SCOPED_TRACE(c.status);
        Fresh();
        auto m = Open();
        CallRecorder r, other;
        ASSERT_EQ(Start(512, 2, r), 0u);
        m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
        ASSERT_TRUE(r.WaitForBytes(512));
        ASSERT_TRUE(m->WaitForWaitingRead(kPipe86, kPatience));
        if (c.fault == Fault::kTransferError) {
            // The read waiting now gets data; the next one fails.
            m->FailNext(1450);
            m->QueueBulkIn(kPipe86, CountingBytes(256, 256));
        } else {
            Bus::Instance().Unplug(m);
        }
        ASSERT_TRUE(r.WaitForLastCall());
        // Until the end, the module stays busy.
        if (c.fault == Fault::kTransferError) {
            EXPECT_EQ(Start(512, 2, other), 4u);
        }
        std::uint32_t status = 0;
        EXPECT_EQ(ADC_BulkContinuousEnd(0, &status), 0u);
        EXPECT_EQ(status, c.status);
        ExpectWellFormed(r.Calls());
        EXPECT_EQ(Joined(r.Calls()),
                  CountingBytes(0, c.fault == Fault::kTransferError ? 512 : 256));
        EXPECT_NE(ADC_BulkContinuousEnd(0, &status), 0u);
    }
}

// ---------------------------------------------------------------------------------------
// The module's own stream (free-running, counting samples)

class AcquisitionStreaming : public AcquisitionContinuous {
  protected:
    std::shared_ptr<Module> OpenStreaming() {
        auto m = Bus::Instance().Plug(0x8040);
        GetDevices();
        m->SetAdcCountingSamples(true);
        m->ClearTranscript();
        return m;
    }
};

// Every sample of every data call follows the one before, from the module's first.
void ExpectContinuous(const std::vector<ContCall>& calls) {
    const std::vector<std::uint8_t> bytes = Joined(calls);
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
        const auto sample = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (sample != static_cast<std::uint16_t>(i) && breaks++ < 3)
            ADD_FAILURE() << "sample " << i << " reads " << sample;
    }
    EXPECT_EQ(breaks, 0u);
}

TEST_F(AcquisitionStreaming, ThreadedEveryBufferOnceAndInOrder) {
    auto m = OpenStreaming();
    CallRecorder r;
    ASSERT_EQ(Start(4096, 4, r), 0u);
    ASSERT_TRUE(r.WaitFor([](const std::vector<ContCall>& c) { return c.size() >= 300; }));
    std::uint32_t status = 77;
    ASSERT_EQ(ADC_BulkContinuousEnd(0, &status), 0u);
    EXPECT_EQ(status, 0u);
    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    ExpectContinuous(calls);
    // Everything the module streamed reached the callback, its FIFO's remainder included.
    EXPECT_EQ(Joined(calls).size(), 2 * m->AdcSamplesStreamed());
    EXPECT_EQ(m->AdcFifoBytes(), 0u);
}

TEST_F(AcquisitionStreaming, ThreadedAPacedStreamRunsOnTheCounterClock) {
    auto m = OpenStreaming();
    m->UseSteppedCounterClock();
    CallRecorder r;
    double clock = 1000;
    ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(0, 512, 4, r.Context(),
                                                     CallRecorder::Callback(), &clock),
              0u);
    EXPECT_EQ(m->AdcPacedRate(), 1000.0);
    // 10 000 root-clock periods per sample: 600 samples, two whole buffers and 88 samples.
    m->StepCounterClock(600 * 10000);
    ASSERT_TRUE(r.WaitForBytes(1024));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    ExpectContinuous(calls);
    EXPECT_EQ(Joined(calls).size(), 1200u);
}

// The module's FIFO holds far more than a buffer when the stream stops: the reader collects
// all of it, a buffer at a time, until the module reports nothing left.
TEST_F(AcquisitionStreaming, ThreadedTheWholeRemainderIsCollectedAtTheEnd) {
    auto m = OpenStreaming();
    m->UseSteppedCounterClock();
    // 2000 samples fall due as the stop request arrives, after the reader's last read.
    m->OnRequest(0xBC, [](Module& mod, const SetupPacket& s, std::vector<std::uint8_t>& data) {
        if ((s.RequestType & 0x80) == 0 && data == std::vector<std::uint8_t>{2, 0, 2, 0})
            mod.StepCounterClock(2000 * 10000);
        return korixsim::kAnswerAsUsual;
    });
    CallRecorder r;
    double clock = 1000;
    ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(0, 512, 4, r.Context(),
                                                     CallRecorder::Callback(), &clock),
              0u);
    // 600 samples: two whole buffers read, 88 samples held back (less than a packet).
    m->StepCounterClock(600 * 10000);
    ASSERT_TRUE(r.WaitForBytes(1024));
    std::uint32_t status = 77;
    ASSERT_EQ(ADC_BulkContinuousEnd(0, &status), 0u);
    EXPECT_EQ(status, 0u);
    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    ExpectContinuous(calls);
    EXPECT_EQ(Joined(calls).size(), 2u * 2600);
    EXPECT_EQ(m->AdcFifoBytes(), 0u);
    for (std::uint32_t size : BulkReadSizes(m))
        EXPECT_LE(size, 512u);
}

struct StreamFault {
    const char* what;
    std::function<void(const std::shared_ptr<Module>&)> inject;
    std::uint32_t status; // IOStatus the end reports
    bool endsTheReader;   // else the stream goes on and the test ends it
};

TEST_F(AcquisitionStreaming, ThreadedFaultsMidStream) {
    const StreamFault cases[] = {
        {"transfer error", [](auto& m) { m->FailBulkReadAfter(0x86, 100000, 121); }, 121, true},
        {"stall", [](auto& m) { m->StallPipe(0x86); }, 31, true},
        {"unplug", [](auto& m) { Bus::Instance().Unplug(m); }, 1617, true},
        {"short packet", [](auto& m) { m->ShortBulkReadAfter(0x86, 100000, 100); }, 0, false},
    };
    for (const StreamFault& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        auto m = OpenStreaming();
        CallRecorder r;
        ASSERT_EQ(Start(4096, 4, r), 0u);
        ASSERT_TRUE(r.WaitForBytes(4096));
        c.inject(m);
        if (c.endsTheReader) {
            // The reader's failure ends delivery by itself: every buffer, then the last call.
            ASSERT_TRUE(r.WaitForLastCall());
        } else {
            // The short read is delivered as it came (the reader may be far ahead of delivery).
            ASSERT_TRUE(r.WaitFor([](const std::vector<ContCall>& calls) {
                return std::any_of(calls.begin(), calls.end(),
                                   [](const ContCall& call) { return call.size == 100; });
            }));
        }
        std::uint32_t status = 77;
        EXPECT_EQ(ADC_BulkContinuousEnd(0, &status), 0u);
        EXPECT_EQ(status, c.status);
        const std::vector<ContCall> calls = r.Calls();
        ExpectWellFormed(calls);
        ExpectContinuous(calls);
        EXPECT_NE(ADC_BulkContinuousEnd(0, &status), 0u);
    }
}

// The end's pipe aborts never reach the reads of the module's remainder: every byte the
// module held arrives and the end reports no error.  (Whether an abort comes just as the
// reader begins collecting is a matter of timing: repeated, and run under ThreadSanitizer.)
TEST_F(AcquisitionContinuous, ThreadedTheEndsAbortsLeaveTheRemainderAlone) {
    auto m = Open();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CallRecorder r;
        ASSERT_EQ(Start(512, 4, r), 0u);
        m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
        ASSERT_TRUE(r.WaitForBytes(512));
        // Three buffers and a half in the module's FIFO.
        stream_.remainder = 1800;
        stream_.remainderFirst = 256;
        std::uint32_t status = 77;
        ASSERT_EQ(ADC_BulkContinuousEnd(0, &status), 0u);
        EXPECT_EQ(status, 0u);
        const std::vector<ContCall> calls = r.Calls();
        ExpectWellFormed(calls);
        EXPECT_EQ(Joined(calls), CountingBytes(0, 256 + 900));
    }
}

// ---------------------------------------------------------------------------------------
// Ending from elsewhere

TEST_F(AcquisitionContinuous, ThreadedEndFromInsideTheCallbackReturnsAndDeliveryFinishes) {
    auto m = Open();
    CallRecorder r;
    std::atomic<std::uint32_t> inside{77};
    r.hook = [&](const ContCall& c) {
        if (!c.nullBuffer && c.data[0] == 0 && c.data[1] == 0)
            inside = ADC_BulkContinuousEnd(0, nullptr);
    };
    ASSERT_EQ(Start(512, 4, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
    ASSERT_TRUE(r.WaitForLastCall());
    EXPECT_EQ(inside, 0u);
    ExpectWellFormed(r.Calls());
    // The module is free at once; the detached delivery thread is freed later.
    CallRecorder next;
    ASSERT_EQ(Start(512, 2, next), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(256, 256));
    ASSERT_TRUE(next.WaitForBytes(512));
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    EXPECT_EQ(Joined(next.Calls()), CountingBytes(256, 256));
}

TEST_F(AcquisitionContinuous, ThreadedClosingTheModuleEndsItsAcquisition) {
    auto m = Open();
    CallRecorder r;
    ASSERT_EQ(Start(512, 4, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
    ASSERT_TRUE(r.WaitForBytes(512));
    EXPECT_EQ(KORIX_CloseDevice(0), 0u);
    // Ended before the close returned: every buffer, then the last call.
    const std::vector<ContCall> calls = r.Calls();
    ExpectWellFormed(calls);
    EXPECT_EQ(Joined(calls), CountingBytes(0, 256));
    EXPECT_NE(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// A start while another thread ends the module's acquisition finds the module busy until
// the ending is done: the old reader still reads the pipe, and two readers would split
// the stream between two acquisitions.
std::atomic<std::uint32_t> g_startWhileEnding{0};
CallRecorder* g_second = nullptr;
TEST_F(AcquisitionContinuous, ThreadedStartWhileAnotherThreadEndsIsBusy) {
    auto m = Open();
    CallRecorder r, second;
    g_second = &second;
    ASSERT_EQ(Start(512, 4, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
    ASSERT_TRUE(r.WaitForBytes(512));
    g_startWhileEnding = 0xFFFFFFFF;
    korix::gPauseHandler = [](korix::TPausePoint p) {
        if (p != korix::TPausePoint::ppContinuousEnding) return;
        std::thread other([] {
            g_startWhileEnding = ADC_BulkContinuousCallbackStart(0, 512, 4, g_second->Context(),
                                                                 CallRecorder::Callback());
        });
        other.join();
    };
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    korix::gPauseHandler = nullptr;
    EXPECT_EQ(g_startWhileEnding.load(), 4u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u) << "nothing started behind the ending";
}

// A close on another thread while a start is under way (a callback restarting its
// acquisition, say) ends what the start makes, or the start is refused: nothing runs on
// the closed module.
std::thread* g_closer = nullptr;
TEST_F(AcquisitionContinuous, ThreadedCloseWhileAStartIsUnderWayLeavesNothingRunning) {
    auto m = Open();
    CallRecorder r;
    std::thread closer;
    g_closer = &closer;
    korix::gPauseHandler = [](korix::TPausePoint p) {
        if (p != korix::TPausePoint::ppContinuousStarting) return;
        korix::gPauseHandler = nullptr;
        *g_closer = std::thread([] { EXPECT_EQ(KORIX_CloseDevice(0), 0u); });
        // The close reaches the acquisition's end while the start still holds the slot.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    const std::uint32_t started = Start(512, 4, r);
    closer.join();
    korix::gPauseHandler = nullptr;
    EXPECT_TRUE(started == 0 || started == 2) << started;
    EXPECT_FALSE(korix::ContinuousRunning(0));
    EXPECT_NE(ADC_BulkContinuousEnd(0, nullptr), 0u) << "nothing left running to end";
    (void)m;
}

// Unloading under the loader lock waits for an end that a callback began, however long that
// end takes (its reader may collect the module's remainder for seconds): the end runs the
// library's code, which must not go from under it.
std::atomic<bool> g_slowEndCalled{false}, g_slowEndBegun{false}, g_slowEndDone{false};
TEST_F(AcquisitionContinuous, ThreadedUnloadWaitsForACallbacksSlowEnd) {
    auto m = Open();
    CallRecorder r;
    g_slowEndCalled = g_slowEndBegun = g_slowEndDone = false;
    r.hook = [](const ContCall& c) {
        if (c.flags == 0 && !g_slowEndCalled.exchange(true)) ADC_BulkContinuousEnd(0, nullptr);
    };
    // The end has taken the acquisition when it pauses here.
    korix::gPauseHandler = [](korix::TPausePoint p) {
        if (p != korix::TPausePoint::ppContinuousEnding) return;
        g_slowEndBegun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        g_slowEndDone = true;
    };
    ASSERT_EQ(Start(512, 4, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_slowEndBegun && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_slowEndBegun.load());
    korix::LibraryUnload(norvex::JoinMode::kUnderLoaderLock);
    const bool doneAtReturn = g_slowEndDone;
    korix::gPauseHandler = nullptr;
    EXPECT_TRUE(doneAtReturn) << "the unload returned while a callback was still ending";
}

TEST_F(AcquisitionContinuous, ThreadedUnloadEndsAcquisitionsWithoutCallingBack) {
    auto m = Open();
    CallRecorder r;
    ASSERT_EQ(Start(512, 4, r), 0u);
    m->QueueBulkIn(kPipe86, CountingBytes(0, 256));
    ASSERT_TRUE(r.WaitForBytes(512));
    korix::LibraryUnload(norvex::JoinMode::kNormal);
    EXPECT_EQ(r.Count(), 1u); // no last call: the application may be gone
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
}

} // namespace
} // namespace korixtest
