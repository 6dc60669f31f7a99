// The simulated modules' ADC streaming on bulk pipe 0x86, through the library's transfer
// functions with the wire values as literals: the free-running, paced and armed starts,
// the stop and the FIFO's remainder, the digital stream's start and stops, the counting
// samples' continuity across reads of any length, and the injected read faults.
#include "sim_fixture.h"

#include <cmath>
#include <cstring>
#include <thread>

namespace korixtest {
namespace {

using AcquisitionStream = SimTest;
using korixsim::AnalogFrontEnd;
using korixsim::IdealCount;

const std::vector<std::uint8_t> kFreeRun = {0x07, 0x00, 0x00, 0x01}; // 0x01000007
const std::vector<std::uint8_t> kStop = {0x02, 0x00, 0x02, 0x00};    // 0x00020002
const std::vector<std::uint8_t> kArm = {0x05, 0x00, 0x00, 0x00};

std::shared_ptr<Module> AttachOpen(std::uint16_t pid, Transport t = Transport::CyUSB3) {
    auto m = Bus::Instance().Plug(pid, t);
    GetDevices();
    m->ClearTranscript();
    return m;
}

std::uint32_t Out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::vector<std::uint8_t> data = {}) {
    return GenericVendorWrite(0, request, value, index, static_cast<std::uint32_t>(data.size()),
                              data.data());
}

// Request 0xBC device to host: the bytes left in the FIFO.
std::uint32_t FifoBytes() {
    std::uint8_t b[4] = {};
    std::uint32_t size = sizeof b;
    EXPECT_EQ(GenericVendorRead(0, 0xBC, 0, 0, &size, b), 0u);
    EXPECT_EQ(size, 4u);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// One bulk read of pipe 0x86: the bytes it delivered, or its error.
struct Read {
    std::uint32_t result = 0;
    std::vector<std::uint8_t> bytes;
};
Read Read86(std::uint32_t length) {
    Read r;
    r.bytes.resize(length);
    std::uint32_t n = 0;
    r.result = KXB_GenericBulkIn(0, 0x86, r.bytes.data(), length, &n);
    r.bytes.resize(r.result == 0 ? n : 0);
    return r;
}

// The counting samples' byte stream: sample k is k's low 16 bits, low byte first.
std::uint8_t CountingByte(std::uint64_t at) {
    const std::uint64_t k = at / 2;
    return static_cast<std::uint8_t>(at % 2 == 0 ? k & 0xFF : (k >> 8) & 0xFF);
}
// Checks that `bytes` continue the counting stream at byte `at`; returns the next position.
std::uint64_t ExpectCounting(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != CountingByte(at + i)) {
            ADD_FAILURE() << "byte " << at + i << " reads " << int(bytes[i]);
            break;
        }
    return at + bytes.size();
}

std::uint16_t Word(const std::vector<std::uint8_t>& b, std::size_t i) {
    return static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
}

const Transport kTransports[] = {Transport::CyUSB3, Transport::WinUSB};

// Counts stay in range whatever a signal gives, also a signal without a value (a signals
// file line such as "sine 2 51 1e308", whose phase overflows).
TEST(AnalogFrontEndCounts, ValuesBeyondTheRangeAndWithoutAValue) {
    EXPECT_EQ(AnalogFrontEnd::RawCount(std::nan("")), 0u);
    EXPECT_EQ(AnalogFrontEnd::RawCount(-std::nan("")), 0u);
    EXPECT_EQ(AnalogFrontEnd::RawCount(1e300), 65535u);
    EXPECT_EQ(AnalogFrontEnd::RawCount(-1e300), 0u);
    EXPECT_EQ(AnalogFrontEnd::RawCount(HUGE_VAL), 65535u);
}

TEST_F(AcquisitionStream, FreeRunningStreamFillsEveryReadAndCountsOn) {
    for (Transport t : kTransports) {
        SCOPED_TRACE(static_cast<int>(t));
        Fresh();
        auto m = AttachOpen(0x8040, t);
        m->SetAdcCountingSamples(true);
        ASSERT_EQ(Out(0xBC, 0, 0, kFreeRun), 0u);
        std::uint64_t at = 0;
        // Reads of 64 KiB, then of odd lengths that split samples between reads.
        for (std::uint32_t length : {65536u, 65536u, 1001u, 3u, 1u, 65536u, 7u, 2u}) {
            const Read r = Read86(length);
            ASSERT_EQ(r.result, 0u);
            ASSERT_EQ(r.bytes.size(), length);
            at = ExpectCounting(r.bytes, at);
        }
        EXPECT_EQ(m->AdcSamplesStreamed(), (at + 1) / 2);
    }
}

TEST_F(AcquisitionStream, TheTranscriptKeepsOnlyTheStartOfALargeRead) {
    for (Transport t : kTransports) {
        Fresh();
        auto m = AttachOpen(0x8040, t);
        m->SetAdcCountingSamples(true);
        ASSERT_EQ(Out(0xBC, 0, 0, kFreeRun), 0u);
        m->ClearTranscript();
        ASSERT_EQ(Read86(65536).bytes.size(), 65536u);
        const auto transcript = m->Transcript();
        ASSERT_EQ(transcript.size(), 1u);
        EXPECT_EQ(transcript[0].count, 65536u);
        ASSERT_EQ(transcript[0].data.size(), 64u);
        EXPECT_EQ(transcript[0].data[2], 1);
    }
}

TEST_F(AcquisitionStream, StopLeavesTheFifoForTheNextReads) {
    auto m = AttachOpen(0x8040);
    m->SetAdcCountingSamples(true);
    ASSERT_EQ(Out(0xBC, 0, 0, kFreeRun), 0u);
    std::uint64_t at = ExpectCounting(Read86(101).bytes, 0);
    ASSERT_EQ(Out(0xBC, 0, 0, kStop), 0u);
    // A free-running stream leaves 1024 bytes, and the half sample the odd read split.
    EXPECT_EQ(FifoBytes(), 1025u);
    const Read rest = Read86(4096);
    ASSERT_EQ(rest.result, 0u);
    EXPECT_EQ(rest.bytes.size(), 1025u);
    at = ExpectCounting(rest.bytes, at);
    EXPECT_EQ(FifoBytes(), 0u);
    // A new start streams on from the running number.
    ASSERT_EQ(Out(0xBC, 0, 0, kFreeRun), 0u);
    ExpectCounting(Read86(512).bytes, at);
}

TEST_F(AcquisitionStream, PacedStreamFollowsTheCounterClock) {
    auto m = AttachOpen(0x8040); // 10 MHz root clock
    m->UseSteppedCounterClock();
    m->SetAdcConfig({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0});
    // Channel 0 ramps 10 V a second: sample k of a 10 kHz stream reads k mV.
    m->SetAnalogSignal(0, [](double t) { return 10 * t; });
    ASSERT_EQ(Out(0xC5, 100, 10), 0u); // 10 MHz / (100 x 10)
    EXPECT_DOUBLE_EQ(m->AdcPacedRate(), 10000.0);
    m->StepCounterClock(300 * 1000);
    const Read first = Read86(4096); // 300 samples due: at least a packet
    ASSERT_EQ(first.result, 0u);
    ASSERT_EQ(first.bytes.size(), 600u);
    for (std::size_t k : {0u, 1u, 50u, 299u})
        EXPECT_EQ(Word(first.bytes, k), AnalogFrontEnd::RawCount(IdealCount(0.001 * k, 0))) << k;
    // Less than a packet due: a read as short as what is due takes it.
    m->StepCounterClock(100 * 1000 + 999);
    const Read second = Read86(200);
    ASSERT_EQ(second.bytes.size(), 200u);
    EXPECT_EQ(Word(second.bytes, 0), AnalogFrontEnd::RawCount(IdealCount(0.300, 0)));
    // Stopped: the FIFO holds what was due and not read.
    m->StepCounterClock(1);
    m->StepCounterClock(49 * 1000);
    ASSERT_EQ(Out(0xBC, 0, 0, kStop), 0u);
    EXPECT_DOUBLE_EQ(m->AdcPacedRate(), 0.0);
    EXPECT_EQ(FifoBytes(), 100u);
    const Read rest = Read86(4096);
    ASSERT_EQ(rest.bytes.size(), 100u);
    EXPECT_EQ(Word(rest.bytes, 49), AnalogFrontEnd::RawCount(IdealCount(0.449, 0)));
}

TEST_F(AcquisitionStream, PacedStopKeepsAtMostTheFifo) {
    auto m = AttachOpen(0x8040);
    m->UseSteppedCounterClock();
    m->SetAdcCountingSamples(true);
    ASSERT_EQ(Out(0xC5, 0, 2), 0u); // divisor 0 counts 65536
    EXPECT_DOUBLE_EQ(m->AdcPacedRate(), 10e6 / 131072);
    m->StepCounterClock(std::uint64_t{131072} * 20000);
    ASSERT_EQ(Out(0xBC, 0, 0, kStop), 0u);
    EXPECT_EQ(FifoBytes(), 16384u);
    ExpectCounting(Read86(65536).bytes, 0);
}

TEST_F(AcquisitionStream, ArmedSamplesStartAsTheTriggerModeSays) {
    struct Case {
        const char* name;
        std::uint8_t triggerMode;
        bool fastMode;
        std::function<void(Module&)> start;
    } cases[] = {
        {"software start", 0x04, false, [](Module&) { EXPECT_EQ(Out(0xBF, 0, 0), 0u); }},
        {"trigger input", 0x06, false, [](Module& m) { EXPECT_TRUE(m.FireAdcTrigger()); }},
        {"software start beats the trigger", 0x06, false,
         [](Module&) { EXPECT_EQ(Out(0xBF, 0, 0), 0u); }},
        {"counter 2 edge in fast mode", 0x05, true,
         [](Module&) {
             EXPECT_EQ(CTR_8254Mode(0, 0, 2, 0), 0u);
             EXPECT_EQ(CTR_8254Mode(0, 0, 2, 1), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        auto m = AttachOpen(0x8040);
        m->SetAdcCountingSamples(true);
        std::vector<std::uint8_t> block(20, 0);
        block[17] = c.triggerMode;
        m->SetAdcConfig(block);
        if (c.fastMode) {
            ASSERT_EQ(Out(0xD4, 0x1E, 0, {1}), 0u);
        }
        EXPECT_EQ(m->AdcFastMode(), c.fastMode);
        ASSERT_EQ(Out(0xBC, 1, 2, kArm), 0u); // 65538 samples
        EXPECT_EQ(m->AdcArmedSamples(), 65538u);
        if (!(c.triggerMode & 2)) {
            EXPECT_FALSE(m->FireAdcTrigger());
        }
        c.start(*m);
        // Every armed sample is ready at once: one read takes them all, and no more.
        const Read r = Read86(1 << 20);
        ASSERT_EQ(r.result, 0u);
        EXPECT_EQ(r.bytes.size(), 2u * 65538);
        ExpectCounting(r.bytes, 0);
        EXPECT_EQ(m->AdcArmedSamples(), 0u);
        EXPECT_EQ(Out(0xBC, 0, 0), 0u);
    }
}

TEST_F(AcquisitionStream, CountersPaceAnArmedAcquisition) {
    auto m = AttachOpen(0x8040);
    m->UseSteppedCounterClock();
    m->SetAdcCountingSamples(true);
    std::vector<std::uint8_t> block(20, 0);
    block[17] = 0x05;
    m->SetAdcConfig(block);
    ASSERT_EQ(Out(0xBC, 0, 8, kArm), 0u);
    // Counters that do not run in modes 2 and 3 pace nothing.
    m->StepCounterClock(100000);
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 1, 2, 10), 0u);
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 2, 3, 10), 0u); // one sample per 100 clocks
    EXPECT_EQ(m->AdcArmedSamples(), 8u);
    m->StepCounterClock(450);
    // 4 samples due: a read of their length takes them (a longer one would wait for all 8).
    Read r = Read86(8);
    ASSERT_EQ(r.bytes.size(), 8u);
    std::uint64_t at = ExpectCounting(r.bytes, 0);
    m->StepCounterClock(350);
    r = Read86(1 << 20);
    ASSERT_EQ(r.bytes.size(), 8u);
    ExpectCounting(r.bytes, at);
    EXPECT_EQ(m->AdcArmedSamples(), 0u);
}

TEST_F(AcquisitionStream, TheRequestsOutsideTheWireAreRefused) {
    auto m = AttachOpen(0x8040);
    EXPECT_EQ(Out(0xBC, 0, 0, {1, 2, 3, 4}), 31u); // no such word
    EXPECT_EQ(Out(0xBC, 0, 1, kFreeRun), 31u);     // a start carries no count
    EXPECT_EQ(Out(0xBC, 0, 0, kArm), 31u);         // an arm of no samples
    EXPECT_EQ(Out(0xC5, 10, 10, {0}), 31u);        // a paced start has no data
    EXPECT_EQ(Out(0xD4, 0x1F, 0, {1}), 31u);       // fast mode is value 0x1E
    EXPECT_EQ(Out(0xD4, 0x1E, 0, {2}), 31u);
    EXPECT_FALSE(m->AdcFastMode());
    EXPECT_EQ(Out(0xD4, 0x1E, 0, {1}), 0u);
    EXPECT_TRUE(m->AdcFastMode());
    EXPECT_EQ(Out(0xD4, 0x1E, 0, {0}), 0u);
    EXPECT_FALSE(m->AdcFastMode());
}

TEST_F(AcquisitionStream, TheDigitalStreamStopsOnEitherValue) {
    for (std::uint16_t stop : {0x10, 0x00}) {
        SCOPED_TRACE(stop);
        Fresh();
        auto m = AttachOpen(0x8180);
        m->SetAdcCountingSamples(true);
        ASSERT_EQ(Out(0xBC, 3, 0), 0u);
        EXPECT_TRUE(m->AdcStreaming());
        ExpectCounting(Read86(4000).bytes, 0);
        ASSERT_EQ(Out(0xBC, stop, 0), 0u);
        EXPECT_FALSE(m->AdcStreaming());
    }
}

// "PID/CHANNEL=counting" in the signals file: the channel's samples are the running sample
// number, read at each stream start; a later DC or sine line for the channel ends it.
TEST_F(AcquisitionStream, SignalsFileCountingKeywordMakesChannelsCount) {
    const std::string path = ::testing::TempDir() + "korix_counting_signals.txt";
    auto writeSignals = [&](const char* text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    SetVariable("KORIX_SIMULATE_SIGNALS", path.c_str());
    struct Case {
        const char* signals;
        std::uint16_t pid;
        std::uint32_t wordsPerScan; // a scan of channels 0-3, or the 8180's record
        std::vector<unsigned> counting;
    };
    const Case cases[] = {
        {"8040/0=counting\n8040/1=counting\n8040/2 = counting\n8040/3=counting\n",
         0x8040,
         4,
         {0, 1, 2, 3}},
        {"8041/2=counting\n8040/2=counting\n", 0x8040, 4, {2}},
        {"8040/2=counting\n8040/2=2.5\n8040/1=counting\n", 0x8040, 4, {1}},
        {"8180/1=counting\n", 0x8180, 4, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signals);
        Fresh();
        auto m = AttachOpen(c.pid);
        writeSignals(c.signals);
        if (c.pid == 0x8180) {
            ASSERT_EQ(Out(0xBC, 3, 0), 0u);
        } else {
            std::vector<std::uint8_t> block(20, 0);
            std::fill_n(block.begin(), 4, 1); // -10 to +10 V: every level far from 0 to 2047
            block[18] = 0x30;                 // channels 0 to 3, one sample each
            m->SetAdcConfig(block);
            ASSERT_EQ(Out(0xBC, 0, 0, kFreeRun), 0u);
        }
        const Read r = Read86(4096);
        ASSERT_EQ(r.bytes.size(), 4096u);
        if (c.counting.size() == c.wordsPerScan) ExpectCounting(r.bytes, 0);
        for (std::size_t k = 0; k < 2048; ++k) {
            const bool counts = std::find(c.counting.begin(), c.counting.end(),
                                          k % c.wordsPerScan) != c.counting.end();
            if (counts) {
                ASSERT_EQ(Word(r.bytes, k), k) << "word " << k;
            } else if (c.pid == 0x8040 && k > 4) {
                // A converted DC or sine level, nowhere near the sample number.
                ASSERT_NE(Word(r.bytes, k), k) << "word " << k;
            }
        }
        Out(0xBC, 0, 0);
    }
    SetVariable("KORIX_SIMULATE_SIGNALS", nullptr);
    std::remove(path.c_str());
}

TEST_F(AcquisitionStream, ReadFaultsActOnceAtTheirMark) {
    for (Transport t : kTransports) {
        SCOPED_TRACE(static_cast<int>(t));
        Fresh();
        auto m = AttachOpen(0x8040, t);
        m->SetAdcCountingSamples(true);
        ASSERT_EQ(Out(0xBC, 0, 0, kFreeRun), 0u);
        // A transfer error after 1000 more bytes: the read passing the mark ends there.
        m->FailBulkReadAfter(0x86, 1000, 121);
        Read r = Read86(4096);
        EXPECT_EQ(r.bytes.size(), 1000u);
        std::uint64_t at = ExpectCounting(r.bytes, 0);
        EXPECT_EQ(Read86(4096).result, 121u);
        r = Read86(4096);
        EXPECT_EQ(r.bytes.size(), 4096u);
        at = ExpectCounting(r.bytes, at);
        // A short packet of 7 bytes after 512 more.
        m->ShortBulkReadAfter(0x86, 512, 7);
        for (std::size_t length : {512u, 7u, 4096u}) {
            r = Read86(4096);
            EXPECT_EQ(r.bytes.size(), length);
            at = ExpectCounting(r.bytes, at);
        }
        // A stalled pipe fails every read until it is aborted.
        m->StallPipe(0x86);
        EXPECT_TRUE(m->PipeStalled(0x86));
        EXPECT_EQ(Read86(4096).result, 31u);
        EXPECT_EQ(Read86(4096).result, 31u);
        EXPECT_EQ(KORIX_AbortPipe(0, 0x86), 0u);
        EXPECT_FALSE(m->PipeStalled(0x86));
        r = Read86(4096);
        EXPECT_EQ(r.bytes.size(), 4096u);
        ExpectCounting(r.bytes, at);
    }
}

TEST_F(AcquisitionStream, ThreadedAWaitingReadEndsOnStallAbortAndUnplug) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<Module>&)> act;
        std::uint32_t result;
    } cases[] = {
        {"stall", [](const std::shared_ptr<Module>& m) { m->StallPipe(0x86); }, 31},
        {"abort", [](const std::shared_ptr<Module>&) { EXPECT_EQ(KORIX_AbortPipe(0, 0x86), 0u); },
         995},
        {"unplug", [](const std::shared_ptr<Module>& m) { Bus::Instance().Unplug(m); }, 1617},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        auto m = AttachOpen(0x8040);
        // Armed, never started: the read waits.
        ASSERT_EQ(Out(0xBC, 0, 100, kArm), 0u);
        Read r;
        std::thread reader([&] { r = Read86(4096); });
        ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(10)));
        c.act(m);
        reader.join();
        EXPECT_EQ(r.result, c.result);
    }
}

TEST_F(AcquisitionStream, ThreadedAPacedReadWaitsForAPacket) {
    auto m = AttachOpen(0x8040);
    m->UseSteppedCounterClock();
    m->SetAdcCountingSamples(true);
    ASSERT_EQ(Out(0xC5, 10, 10), 0u);
    m->StepCounterClock(100 * 255); // 510 bytes due: less than a packet
    Read r;
    std::thread reader([&] { r = Read86(4096); });
    ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(10)));
    m->StepCounterClock(100 * 2);
    reader.join();
    ASSERT_EQ(r.result, 0u);
    EXPECT_EQ(r.bytes.size(), 514u);
    ExpectCounting(r.bytes, 0);
}

} // namespace
} // namespace korixtest
