// Ring acquisition through the public functions against simulated modules: ring and transfer
// sizes, scans and their volts (oversampled, wrapping channel order, the digital-stream
// records), the three ways of waiting, the one-call start with its clock, and the checks of
// the caller's memory.
#include "acquisition_fixture.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace korixtest {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

class AcquisitionRing : public QuietStreamTest {
  protected:
    // Queues samples and waits until the ring holds them: the reader has read them all and
    // the delivery thread has handed every buffer to the ring.
    void Feed(const std::shared_ptr<Module>& m, const std::vector<std::uint8_t>& bytes) {
        fed_ += bytes.size();
        m->QueueBulkIn(kPipe86, bytes);
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            std::size_t read = 0;
            for (const Transfer& t : m->Transcript())
                if (t.kind == Transfer::Kind::IoControl && t.code == 0x22004B) read += t.count;
            // (The digital-stream module has no pool statistics: its reads are waited for.)
            const PoolStats p = Pool(0);
            // All read, the reader waiting in its next read (so the last data were queued),
            // nothing queued or being copied.
            if (read >= fed_ && m->WaitForWaitingRead(kPipe86, std::chrono::milliseconds(0)) &&
                ((p.gotDatas == 0 && p.accessings == 1) || p.blanks == ~0u))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the ring did not get the samples";
    }
    std::size_t fed_ = 0;
};

// A 20-byte block of a 16-channel module: range codes, scan limits, oversample.
std::vector<std::uint8_t> Block(std::vector<std::uint8_t> codes, std::uint8_t first,
                                std::uint8_t last, std::uint8_t oversample,
                                std::uint8_t trigger = 0) {
    codes.resize(20, 0);
    codes[17] = trigger;
    codes[18] = static_cast<std::uint8_t>(last << 4 | first);
    codes[19] = oversample;
    return codes;
}

struct Read {
    std::uint32_t result = 0;
    std::uint32_t scans = 0;
    std::vector<double> volts;
};
Read ReadScans(std::vector<std::uint8_t> block, std::uint32_t wanted, std::size_t perScan,
               double wait) {
    Read r;
    r.scans = wanted;
    r.volts.assign(wanted * perScan, -99.0);
    r.result = ADC_ReadData(0, block.data(), &r.scans, r.volts.data(), wait);
    return r;
}

// Volts of single counts in the 0-10 V range.
std::vector<double> Unipolar10(std::uint32_t first, std::size_t n) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(static_cast<std::uint16_t>(first + i) * 10.0 / 65536);
    return v;
}

// ---------------------------------------------------------------------------------------
// Sizes

TEST_F(AcquisitionRing, RefusedSizes) {
    Open();
    EXPECT_EQ(ADC_BulkContinuousRingStart(0, 4000, 0), 1784u);
    EXPECT_EQ(ADC_BulkContinuousRingStart(0, 4096, 9), 1784u);
    EXPECT_EQ(ADC_BulkContinuousRingStart(0, 4096, 10), 1784u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
    Bus::Instance().Plug(0x8001);
    GetDevices();
    EXPECT_EQ(ADC_BulkContinuousRingStart(1, 65536, 0), 1349u);
}

TEST_F(AcquisitionRing, ThreadedTransferSizesFollowTheRing) {
    struct Case {
        std::uint32_t ringBytes, blockUnits, transfer;
    };
    for (const Case c :
         {Case{65536, 0, 8192}, Case{4096, 8, 4096}, Case{5000, 0, 1024}, Case{4096, 1, 512}}) {
        SCOPED_TRACE(c.ringBytes);
        Fresh();
        fed_ = 0;
        auto m = Open();
        ASSERT_EQ(ADC_BulkContinuousRingStart(0, c.ringBytes, c.blockUnits), 0u);
        Feed(m, CountingBytes(0, 1));
        ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
        const std::vector<std::uint32_t> sizes = BulkReadSizes(m);
        ASSERT_FALSE(sizes.empty());
        for (std::uint32_t size : sizes)
            EXPECT_EQ(size, c.transfer);
    }
}

TEST_F(AcquisitionRing, ThreadedARingOf5000BytesHolds4608AndOverwritesWhatWasNotRead) {
    auto m = Open();
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 5000, 0), 0u);
    // 2310 samples into a ring of 2304: the first 2304 are overwritten, 6 are waiting.
    Feed(m, CountingBytes(0, 2310));
    const Read r = ReadScans(Block({0}, 0, 0, 0), 100, 1, 0);
    EXPECT_EQ(r.result, 0u);
    ASSERT_EQ(r.scans, 6u);
    EXPECT_EQ(std::vector<double>(r.volts.begin(), r.volts.begin() + 6), Unipolar10(2304, 6));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// ---------------------------------------------------------------------------------------
// Scans and volts

TEST_F(AcquisitionRing, ThreadedOversampledScansAreAveragedPerChannel) {
    auto m = Open();
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 8192, 0), 0u);
    // 16 channels, range code = channel % 8, four samples each around the count that reads
    // 5, 5, 2.5, 2.5, 1, 1, 0.5, 0.5 V in the codes 0 to 7.
    const std::vector<std::uint8_t> block =
        Block({0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}, 0, 15, 3);
    std::vector<std::uint16_t> samples;
    for (int scan = 0; scan < 10; ++scan)
        for (int ch = 0; ch < 16; ++ch) {
            const int mid = ch % 2 ? 49152 : 32768;
            for (int d : {-3, -1, 1, 3})
                samples.push_back(static_cast<std::uint16_t>(mid + d));
        }
    // One sample short: all or nothing gives nothing and leaves the ring alone.
    Feed(m, SampleBytes(std::vector<std::uint16_t>(samples.begin(), samples.end() - 1)));
    Read r = ReadScans(block, 10, 16, -0.05);
    EXPECT_EQ(r.result, 1460u);
    EXPECT_EQ(r.scans, 0u);
    Feed(m, SampleBytes({samples.back()}));
    r = ReadScans(block, 10, 16, -10);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.scans, 10u);
    const double perChannel[8] = {5, 5, 2.5, 2.5, 1, 1, 0.5, 0.5};
    for (std::size_t i = 0; i < 160; ++i)
        EXPECT_DOUBLE_EQ(r.volts[i], perChannel[i % 8]) << i;

    // The plain mean of all samples, the first included: 0, 0, 0, 1 in 0 to 10 V.
    Feed(m, SampleBytes({0, 0, 0, 1}));
    r = ReadScans(Block({0}, 0, 0, 3), 1, 1, 0);
    ASSERT_EQ(r.result, 0u);
    EXPECT_DOUBLE_EQ(r.volts[0], 10.0 / 65536 / 4);
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, ThreadedAScanWrapsPastTheLastChannel) {
    auto m = Open();
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
    // Channels 14, 15, 0, 1 in the codes 1, 3, 0, 2: the same count pair reads 5, 2.5, 5, 2.5.
    std::vector<std::uint8_t> codes(16, 7);
    codes[14] = 1, codes[15] = 3, codes[0] = 0, codes[1] = 2;
    Feed(m, SampleBytes({49152, 49152, 32768, 32768}));
    const Read r = ReadScans(Block(codes, 14, 1, 0), 1, 4, 0);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.scans, 1u);
    EXPECT_EQ(r.volts, (std::vector<double>{5.0, 2.5, 5.0, 2.5}));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, ThreadedScansAcrossTheRingsEndComeOutWhole) {
    auto m = Open();
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);      // 2048 samples
    const std::vector<std::uint8_t> block = Block({0}, 0, 2, 0); // three channels
    // 2046 samples read and taken (682 scans), then 12 more across the end: 4 whole scans.
    Feed(m, CountingBytes(0, 2046));
    Read r = ReadScans(block, 1000, 3, 0);
    ASSERT_EQ(r.scans, 682u);
    Feed(m, CountingBytes(2046, 12));
    r = ReadScans(block, 1000, 3, 0);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.scans, 4u);
    EXPECT_EQ(std::vector<double>(r.volts.begin(), r.volts.begin() + 12), Unipolar10(2046, 12));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, ThreadedTheDigitalStreamModuleGivesTwoVoltsAndItsDigitalValue) {
    auto m = Open(0x8180);
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
    Feed(m, SampleBytes({49152, 32768, 0x1234, 0x5678, 32768, 0, 0xFFFF, 0xFFFF}));
    const Read r = ReadScans({1, 0}, 2, 3, -10);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.scans, 2u);
    EXPECT_EQ(r.volts, (std::vector<double>{5.0, 5.0, 305419896.0, 0.0, 0.0, 4294967295.0}));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// ---------------------------------------------------------------------------------------
// Waiting

TEST_F(AcquisitionRing, ThreadedPollingTakesWholeScansAndLeavesTheRest) {
    auto m = Open();
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
    const std::vector<std::uint8_t> block = Block({0}, 0, 3, 0);
    Read r = ReadScans(block, 5, 4, 0);
    EXPECT_EQ(r.result, 1460u);
    EXPECT_EQ(r.scans, 0u);
    Feed(m, CountingBytes(0, 10)); // two and a half scans
    r = ReadScans(block, 5, 4, 0);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.scans, 2u);
    EXPECT_EQ(std::vector<double>(r.volts.begin(), r.volts.begin() + 8), Unipolar10(0, 8));
    EXPECT_EQ(r.volts[8], -99.0);
    Feed(m, CountingBytes(10, 2));
    r = ReadScans(block, 5, 4, 0);
    ASSERT_EQ(r.scans, 1u);
    EXPECT_EQ(std::vector<double>(r.volts.begin(), r.volts.begin() + 4), Unipolar10(8, 4));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, ThreadedWaitsWithoutADeadlineUntilTheScansCome) {
    for (double wait : {kInfinity, -kInfinity, 30.0}) {
        SCOPED_TRACE(wait);
        Fresh();
        fed_ = 0;
        auto m = Open();
        ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
        Read r;
        std::thread reader([&] { r = ReadScans(Block({0}, 0, 3, 0), 3, 4, wait); });
        Feed(m, CountingBytes(0, 4));
        Feed(m, CountingBytes(4, 8));
        reader.join();
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.scans, 3u);
        EXPECT_EQ(r.volts, Unipolar10(0, 12));
        ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    }
}

TEST_F(AcquisitionRing, ThreadedAnEndWakesAReaderWaitingForever) {
    Open();
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
    Read r;
    std::thread reader([&] { r = ReadScans(Block({0}, 0, 3, 0), 3, 4, kInfinity); });
    // Whether the read waits already or has not begun: either way it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    reader.join();
    EXPECT_TRUE(r.result == 1460u || r.result == 50u) << r.result;
    EXPECT_EQ(r.scans, r.result == 1460u ? 0u : 3u);
}

// An acquisition that ends by itself (its reader's transfer failed) wakes the reads waiting
// without a deadline, which give the reader's error.
TEST_F(AcquisitionRing, ThreadedAnAcquisitionEndingByItselfWakesTheReadsWaitingForever) {
    struct Case {
        const char* what;
        std::function<void(const std::shared_ptr<Module>&)> fault;
        std::uint32_t error;
    } cases[] = {
        {"transfer error", [](const auto& m) { m->FailBulkReadAfter(kPipe86, 0, 121); }, 121},
        {"stall", [](const auto& m) { m->StallPipe(kPipe86); }, 31},
        {"unplug", [](const auto& m) { Bus::Instance().Unplug(m); }, 1617},
    };
    for (const Case& c : cases) {
        for (double wait : {kInfinity, -kInfinity}) {
            SCOPED_TRACE(std::string(c.what) + (wait > 0 ? ", as many as come" : ", all"));
            Fresh();
            auto m = Open();
            ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
            ASSERT_TRUE(m->WaitForWaitingRead(kPipe86, kPatience));
            auto read = std::async(std::launch::async,
                                   [&] { return ReadScans(Block({0}, 0, 3, 0), 3, 4, wait); });
            // Whether the read waits already or begins after the end: either way it ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.fault(m);
            if (read.wait_for(kPatience) != std::future_status::ready) {
                ADC_BulkContinuousEnd(0, nullptr); // releases the read
                read.wait();
                FAIL() << "the read still waited";
            }
            const Read r = read.get();
            EXPECT_EQ(r.result, c.error);
            EXPECT_EQ(r.scans, 0u);
            EXPECT_EQ(r.volts, std::vector<double>(12, -99.0));
            // The reader's error is the acquisition's (unless the read found the slot marked
            // removed and closed it, which ended the acquisition).
            std::uint32_t status = 77;
            const std::uint32_t end = ADC_BulkContinuousEnd(0, &status);
            if (end == 0)
                EXPECT_EQ(status, c.error);
            else
                EXPECT_EQ(end, 1617u);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The caller's memory and the state checks

TEST_F(AcquisitionRing, ThreadedReadDataChecksTheCallersMemoryBeforeTakingAnything) {
    auto m = Open();
    const std::vector<std::uint8_t> block = Block({0}, 0, 3, 0);
    std::vector<double> volts(8);
    std::uint32_t scans = 2;
    EXPECT_EQ(ADC_ReadData(0, const_cast<std::uint8_t*>(block.data()), &scans, volts.data(), 0),
              50u);
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
    Feed(m, CountingBytes(0, 8));

    ShortArray ending;
    GuardPage none(false);
    auto* config = const_cast<std::uint8_t*>(block.data());
    scans = 2;
    EXPECT_EQ(ADC_ReadData(0, config, &scans, ending.Room<double>(7), 0), 998u);
    EXPECT_EQ(scans, 2u);
    EXPECT_EQ(ADC_ReadData(0, config, static_cast<std::uint32_t*>(none.get()), volts.data(), 0),
              998u);
    EXPECT_EQ(ADC_ReadData(0, none.get(), &scans, volts.data(), 0), 998u);
    EXPECT_EQ(ADC_ReadData(0, config, nullptr, volts.data(), 0), 87u);
    EXPECT_EQ(ADC_ReadData(0, nullptr, &scans, volts.data(), 0), 87u);
    EXPECT_EQ(ADC_ReadData(0, config, &scans, nullptr, 0), 87u);
    EXPECT_EQ(ADC_ReadData(0, config, &scans, volts.data(), std::nan("")), 87u);
    // More than the ring can ever hold at once, all or nothing: never complete.
    std::vector<double> many(4 * 600);
    scans = 600;
    EXPECT_EQ(ADC_ReadData(0, config, &scans, many.data(), -kInfinity), 87u);
    scans = 0;
    EXPECT_EQ(ADC_ReadData(0, config, &scans, nullptr, 0), 0u);

    // Nothing was taken: both scans are still there, into an array of exactly their size.
    scans = 2;
    EXPECT_EQ(ADC_ReadData(0, config, &scans, ending.Room<double>(8), 0), 0u);
    EXPECT_EQ(scans, 2u);
    EXPECT_EQ(std::vector<double>(ending.Room<double>(8), ending.Room<double>(8) + 8),
              Unipolar10(0, 8));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    scans = 2;
    EXPECT_EQ(ADC_ReadData(0, config, &scans, volts.data(), 0), 50u);
}

TEST_F(AcquisitionRing, ThreadedACallbackAcquisitionIsNoRing) {
    Open();
    CallRecorder r;
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 512, 2, r.Context(), CallRecorder::Callback()),
              0u);
    std::vector<std::uint8_t> block = Block({0}, 0, 3, 0);
    std::vector<double> volts(4);
    std::uint32_t scans = 1;
    EXPECT_EQ(ADC_ReadData(0, block.data(), &scans, volts.data(), 0), 50u);
    EXPECT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 4u);
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// ---------------------------------------------------------------------------------------
// The one-call start

// Request codes a module received on its control pipe, in order.
std::vector<std::uint8_t> RequestCodes(const std::shared_ptr<Module>& m) {
    std::vector<std::uint8_t> out;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x220020)
            out.push_back(t.setup.Request);
    return out;
}
std::ptrdiff_t FirstOf(const std::vector<std::uint8_t>& codes, std::uint8_t code) {
    return std::find(codes.begin(), codes.end(), code) - codes.begin();
}

TEST_F(AcquisitionRing, ThreadedFullStartRingPacedStopsConfiguresStartsThenClocks) {
    auto m = Open();
    std::vector<std::uint8_t> block = Block({1}, 0, 3, 0, 1);
    std::uint32_t size = 20;
    double clock = 1000;
    ASSERT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &clock, 8192, 0), 0u);
    EXPECT_EQ(clock, 1000.0);
    EXPECT_EQ(m->AdcConfig(), block);
    const std::vector<std::uint8_t> codes = RequestCodes(m);
    // Counters set to their modes (0x21), the block (0xBE), the stream's start (0xBC), and
    // counters 1 and 2 loaded with 100 each (0x23).
    EXPECT_LT(FirstOf(codes, 0x21), FirstOf(codes, 0xBE));
    EXPECT_LT(FirstOf(codes, 0xBE), FirstOf(codes, 0xBC));
    EXPECT_LT(FirstOf(codes, 0xBC), FirstOf(codes, 0x23));
    const std::vector<Transfer> loads = Requests(m, 0x23);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].setup.Index, 100);
    EXPECT_EQ(loads[1].setup.Index, 100);
    EXPECT_TRUE(Requests(m, 0xC5).empty());
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);

    // Not paced: no counter is touched and the clock variable is left alone.
    m->ClearTranscript();
    block[17] = 0;
    clock = 1000;
    ASSERT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &clock, 8192, 0), 0u);
    EXPECT_EQ(clock, 1000.0);
    EXPECT_TRUE(Requests(m, 0x21).empty());
    EXPECT_TRUE(Requests(m, 0x23).empty());
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, ThreadedFullStartRingTakesAModuleWithoutCalibrationTables) {
    auto m = Open();
    m->SetCalQueryReply({0});
    ASSERT_EQ(ADC_QueryCal(0), 50u);
    std::vector<std::uint8_t> block = Block({0}, 0, 3, 0);
    std::uint32_t size = 20;
    ASSERT_EQ(ADC_FullStartRing(0, block.data(), &size, ":AUTO:", nullptr, 4096, 0), 0u);
    Feed(m, CountingBytes(0, 4));
    const Read r = ReadScans(block, 1, 4, -10);
    EXPECT_EQ(r.scans, 1u);
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, ThreadedFullStartRingOnTheDigitalStreamModuleGivesItsClock) {
    auto m = Open(0x8180);
    std::uint8_t block[2] = {1, 0};
    std::uint32_t size = 2;
    double clock = 5;
    ASSERT_EQ(ADC_FullStartRing(0, block, &size, ":AUTO:", &clock, 4096, 0), 0u);
    EXPECT_EQ(clock, 1e6);
    EXPECT_TRUE(Requests(m, 0x21).empty());
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, ThreadedFullStartRingOnABusyModuleSendsNothing) {
    auto m = Open();
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 0), 0u);
    ASSERT_TRUE(m->WaitForWaitingRead(kPipe86, kPatience));
    m->ClearTranscript();
    // Paced, with a calibration: the counters, the block and the tables are left alone.
    std::vector<std::uint8_t> block = Block({1}, 0, 3, 0, 1);
    std::uint32_t size = 20;
    double clock = 1000;
    EXPECT_EQ(ADC_FullStartRing(0, block.data(), &size, ":AUTO:", &clock, 8192, 0), 4u);
    EXPECT_EQ(clock, 1000.0);
    EXPECT_TRUE(Controls(m).empty());
    EXPECT_TRUE(m->CalibrationCommits().empty());
    // The running ring still delivers.
    Feed(m, CountingBytes(0, 4));
    const Read r = ReadScans(Block({0}, 0, 3, 0), 1, 4, 0);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.volts, Unipolar10(0, 4));
    ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

TEST_F(AcquisitionRing, FullStartRingChecksTheBlockFirst) {
    auto m = Open();
    std::vector<std::uint8_t> block = Block({0}, 0, 3, 0, 1);
    std::uint32_t size = 10;
    double clock = 1000;
    EXPECT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &clock, 8192, 0), 122u);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(ADC_FullStartRing(0, nullptr, &size, nullptr, &clock, 8192, 0), 87u);
    GuardPage none(false);
    EXPECT_EQ(ADC_FullStartRing(0, none.get(), &size, nullptr, &clock, 8192, 0), 998u);
    EXPECT_TRUE(m->Transcript().empty());
    // A ring size refused after the block was written: nothing runs.
    EXPECT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &clock, 100, 0), 1784u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
    Bus::Instance().Plug(0x8001);
    GetDevices();
    EXPECT_EQ(ADC_FullStartRing(1, block.data(), &size, nullptr, &clock, 8192, 0), 1349u);
}

// The time between samples: a simulated module converts at its clock whatever order the
// library starts the stream and loads the counters in.  Channel 0 carries a ramp of 18 V a
// second; the step between consecutive samples gives their spacing, 1 ms at 1000 Hz.  The
// ring starts its stream before it loads the counters; a clocked continuous acquisition
// starts a paced stream.
double SampleSpacing(const std::vector<double>& volts) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < volts.size(); ++i)
        if (volts[i] > volts[i - 1]) steps.push_back(volts[i] - volts[i - 1]); // not the wrap
    if (steps.empty()) return 0;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2] / 18.0;
}

TEST_F(AcquisitionRing, ThreadedSamplesFollowTheClockInARingAndAContinuousAcquisition) {
    for (const bool ring : {true, false}) {
        SCOPED_TRACE(ring ? "ring" : "continuous");
        Fresh();
        auto m = Bus::Instance().Plug(0x8040);
        ASSERT_EQ(GetDevices(), 1u);
        m->SetAnalogSignal(0, [](double t) { return -9.0 + 18.0 * std::fmod(t, 1.0); });
        std::vector<std::uint8_t> block = Block({1}, 0, 0, 0, ring ? 1 : 0);
        std::uint32_t size = 20;
        double clock = 1000;
        std::vector<double> volts;
        CallRecorder recorder; // outlives the acquisition's last call
        if (ring) {
            ASSERT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &clock, 8192, 0), 0u);
            const Read r = ReadScans(block, 100, 1, -20);
            ASSERT_EQ(r.result, 0u);
            volts = r.volts;
        } else {
            ASSERT_EQ(ADC_SetConfig(0, block.data(), &size), 0u);
            ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(0, 512, 8, recorder.Context(),
                                                             CallRecorder::Callback(), &clock),
                      0u);
            ASSERT_TRUE(recorder.WaitForBytes(200));
            for (const ContCall& c : recorder.Calls())
                for (std::size_t i = 0; i + 1 < c.data.size(); i += 2)
                    volts.push_back((c.data[i] | c.data[i + 1] << 8) * 20.0 / 65536 - 10.0);
        }
        ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
        EXPECT_EQ(clock, 1000.0);
        ASSERT_GE(volts.size(), 100u);
        EXPECT_NEAR(SampleSpacing(volts), 0.001, 0.00005);
    }
}

} // namespace
} // namespace korixtest
