// Fast scans through the public functions against simulated scanning modules: the fast
// blocks each variant writes (scan limits by module size, oversample floors), the saved
// block restored, the IT variant's channel count, its scan started by counter 2's edge,
// the plain variant's scan paced by the counters, the samples each average skips, and a
// scan whose start never comes.
#include "sim_fixture.h"

#include <bit>
#include <cmath>
#include <thread>

namespace korixtest {
namespace {

using AcquisitionFastScan = SimTest;

std::shared_ptr<Module> AttachOpen(std::uint16_t pid) {
    auto m = Bus::Instance().Plug(pid);
    GetDevices();
    m->ClearTranscript();
    return m;
}

// A saved block: range codes 1 to 16 (kept to 3 bits), trigger mode 0x13, scan limits
// 0x21 (and 0x10 on 21-byte blocks), oversample 0.
std::vector<std::uint8_t> SavedBlock(std::size_t size) {
    std::vector<std::uint8_t> b(size, 0);
    for (std::size_t i = 0; i < 16; ++i)
        b[i] = static_cast<std::uint8_t>((i + 1) & 7);
    b[17] = 0x13;
    b[18] = 0x21;
    if (size > 20) b[20] = 0x10;
    return b;
}

double VoltsOf(double count, std::uint8_t code) {
    const double span = ((code & 2) ? 1.0 : 2.0) * ((code & 4) ? 1.0 : 5.0);
    return (code & 1) ? count / 32768 * span - span : count / 65536 * span;
}

// A quiet NaN with a payload: on 32-bit x86 a double may pass through the x87 unit, which
// quietens a signalling NaN as it copies it, so only a quiet one keeps its bits.
const double kUntouched = std::bit_cast<double>(std::uint64_t{0x7FF8000000000BADu});

bool Untouched(double v) {
    return std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(kUntouched);
}

TEST_F(AcquisitionFastScan, InitWritesTheFastBlockAndResetRestores) {
    struct Case {
        std::uint16_t pid;
        std::size_t size;
        std::uint8_t itLimits, itHighLimits;
    } cases[] = {
        {0x8040, 20, 0xF0, 0},    // 16 channels: 0 .. 15
        {0x8045, 21, 0xF0, 0x30}, // 64 channels: 0 .. 63
        {0x8059, 21, 0xF0, 0x30}, // 128 channels: still 0 .. 63
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        Fresh();
        auto m = AttachOpen(c.pid);
        const std::vector<std::uint8_t> saved = SavedBlock(c.size);
        m->SetAdcConfig(saved);

        ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
        std::vector<std::uint8_t> it = saved;
        it[17] = 0x15;
        it[18] = c.itLimits;
        it[19] = 3; // an oversample of 0 raised to 3
        if (c.size > 20) it[20] = c.itHighLimits;
        EXPECT_EQ(m->AdcConfig(), it);
        EXPECT_TRUE(m->AdcFastMode());
        const auto fast = Requests(m, 0xD4);
        ASSERT_EQ(fast.size(), 1u);
        EXPECT_EQ(fast[0].setup.Value, 0x1E);
        EXPECT_EQ(fast[0].setup.Index, 0);
        EXPECT_EQ(fast[0].data, std::vector<std::uint8_t>{1});
        ASSERT_EQ(ADC_ResetFastITScanV(0), 0u);
        EXPECT_EQ(m->AdcConfig(), saved);
        EXPECT_FALSE(m->AdcFastMode());

        ASSERT_EQ(ADC_InitFastScanV(0), 0u);
        std::vector<std::uint8_t> plain = saved;
        plain[17] = 0x15;
        plain[19] = 1; // an oversample of 0 raised to 1; the limits kept
        EXPECT_EQ(m->AdcConfig(), plain);
        EXPECT_FALSE(m->AdcFastMode());
        ASSERT_EQ(ADC_ResetFastScanV(0), 0u);
        EXPECT_EQ(m->AdcConfig(), saved);
        // A larger oversample stays in both.
        std::vector<std::uint8_t> five = saved;
        five[19] = 5;
        m->SetAdcConfig(five);
        ASSERT_EQ(ADC_InitFastScanV(0), 0u);
        EXPECT_EQ(m->AdcConfig()[19], 5);
        ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
        EXPECT_EQ(m->AdcConfig()[19], 5);
    }
}

TEST_F(AcquisitionFastScan, AFailedInitLeavesTheModuleAsItWas) {
    auto m = AttachOpen(0x8045);
    const std::vector<std::uint8_t> saved = SavedBlock(21);
    m->SetAdcConfig(saved);
    m->OnRequest(0xD4,
                 [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 121u; });
    EXPECT_EQ(ADC_InitFastITScanV(0), 121u);
    EXPECT_EQ(m->AdcConfig(), saved);
}

TEST_F(AcquisitionFastScan, ChannelCountsAndCallsBeforeInit) {
    auto m = AttachOpen(0x8045);
    double volts[64];
    EXPECT_EQ(ADC_SetFastITScanVChannels(0, 8), 21u);
    EXPECT_EQ(ADC_GetFastITScanV(0, volts), 21u);
    EXPECT_EQ(ADC_ResetFastITScanV(0), 21u);
    EXPECT_EQ(ADC_GetFastScanV(0, volts), 21u);
    EXPECT_EQ(ADC_ResetFastScanV(0), 21u);
    EXPECT_TRUE(Requests(m, 0xBE).empty());
    ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
    struct Case {
        std::uint32_t count;
        std::uint8_t limits, highLimits;
    } cases[] = {{8, 0x70, 0x00}, {64, 0xF0, 0x30}, {200, 0xF0, 0x30}, {17, 0x00, 0x10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(ADC_SetFastITScanVChannels(0, c.count), 0u);
        EXPECT_EQ(m->AdcConfig()[18], c.limits);
        EXPECT_EQ(m->AdcConfig()[20], c.highLimits);
    }
    EXPECT_EQ(ADC_SetFastITScanVChannels(0, 0), 87u);
    Fresh();
    AttachOpen(0x8180); // ADC samples in the digital stream: no scanning ADC
    EXPECT_EQ(ADC_InitFastITScanV(0), 1349u);
    EXPECT_EQ(ADC_InitFastScanV(0), 1349u);
    EXPECT_EQ(ADC_GetITScanV(0, volts), 1349u);
}

TEST_F(AcquisitionFastScan, ThreadedITScanStartsOnCounter2AndSkipsPerGroup) {
    auto m = AttachOpen(0x8040); // 16 channels, each its own range group
    m->SetAdcCountingSamples(true);
    std::vector<std::uint8_t> saved(20, 0); // range 0 to 10 V everywhere, oversample 0
    saved[1] = 1;                           // channel 1: -10 to +10 V
    m->SetAdcConfig(saved);
    ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
    ASSERT_EQ(ADC_SetFastITScanVChannels(0, 4), 0u);
    m->ClearTranscript();
    double volts[16];
    std::fill(std::begin(volts), std::end(volts), kUntouched);
    ASSERT_EQ(ADC_GetFastITScanV(0, volts), 0u);
    // S = 3: channel 0 (group 0) keeps only its last sample, the others samples 1 to 3.
    // Sample j of channel p is the module's sample number 4p + j.
    EXPECT_DOUBLE_EQ(volts[0], VoltsOf(3, 0));
    EXPECT_DOUBLE_EQ(volts[1], VoltsOf(6, 1));
    EXPECT_DOUBLE_EQ(volts[2], VoltsOf(10, 0));
    EXPECT_DOUBLE_EQ(volts[3], VoltsOf(14, 0));
    EXPECT_TRUE(Untouched(volts[4]));
    // The arm of one scan (16 samples), the edge of counter 2 (mode 0, then mode 1), stop.
    std::vector<std::pair<std::uint8_t, std::uint16_t>> wire;
    for (const Transfer& t : Controls(m))
        wire.emplace_back(t.setup.Request, t.setup.Value);
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> expected = {
        {0xBC, 0}, {0x21, 0xB000}, {0x21, 0xB200}, {0xBC, 0}};
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(Requests(m, 0xBC).at(0).setup.Index, 16);
    // A second scan, then the one-call scan, which leaves the block as it was.
    ASSERT_EQ(ADC_GetFastITScanV(0, volts), 0u);
    EXPECT_DOUBLE_EQ(volts[0], VoltsOf(16 + 3, 0));
    ASSERT_EQ(ADC_ResetFastITScanV(0), 0u);
    ASSERT_EQ(ADC_GetITScanV(0, volts), 0u);
    EXPECT_DOUBLE_EQ(volts[15], VoltsOf(32 + 60 + 2, 0));
    EXPECT_EQ(m->AdcConfig(), saved);
    EXPECT_FALSE(m->AdcFastMode());
}

TEST_F(AcquisitionFastScan, ThreadedPlainScanIsPacedByTheCounters) {
    auto m = AttachOpen(0x8045); // 64 channels, range group = channel / 4
    m->SetAdcCountingSamples(true);
    std::vector<std::uint8_t> saved(21, 0);
    saved[1] = 1;     // channels 4 to 7: -10 to +10 V
    saved[2] = 3;     // channels 8 to 11: -5 to +5 V
    saved[18] = 0x94; // channels 4 .. 9
    m->SetAdcConfig(saved);
    ASSERT_EQ(ADC_InitFastScanV(0), 0u);
    double hz = 100000;
    ASSERT_EQ(CTR_StartOutputFreq(0, 0, &hz), 0u);
    double volts[64];
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        std::fill(std::begin(volts), std::end(volts), kUntouched);
        const auto at = static_cast<double>(m->AdcSamplesStreamed());
        ASSERT_EQ(ADC_GetFastScanV(0, volts), 0u);
        // S = 1: each channel keeps its second sample, number 2p + 1.
        EXPECT_TRUE(Untouched(volts[3]));
        EXPECT_DOUBLE_EQ(volts[4], VoltsOf(at + 1, 1));
        EXPECT_DOUBLE_EQ(volts[7], VoltsOf(at + 7, 1));
        EXPECT_DOUBLE_EQ(volts[8], VoltsOf(at + 9, 3));
        EXPECT_DOUBLE_EQ(volts[9], VoltsOf(at + 11, 3));
        EXPECT_TRUE(Untouched(volts[10]));
    }
    ASSERT_EQ(ADC_ResetFastScanV(0), 0u);
    EXPECT_EQ(m->AdcConfig(), saved);
}

TEST_F(AcquisitionFastScan, ThreadedAScanWhoseStartNeverComesTimesOut) {
    auto m = AttachOpen(0x8040);
    const std::vector<std::uint8_t> saved = SavedBlock(20);
    m->SetAdcConfig(saved);
    // A module that ignores the fast mode: counter 2's edge starts nothing, and the idle
    // counters pace nothing.
    m->OnRequest(0xD4, [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 0u; });
    double volts[16];
    EXPECT_EQ(ADC_GetITScanV(0, volts), 1460u);
    EXPECT_EQ(m->AdcConfig(), saved);
    // The scan's acquisition is left to run: the module is busy until it is aborted.
    std::uint32_t left = 0;
    EXPECT_EQ(ADC_BulkPoll(0, &left), 0u);
    EXPECT_EQ(left, 2u * 16 * 4);
    EXPECT_EQ(ADC_GetITScanV(0, volts), 4u);
    EXPECT_EQ(ADC_BulkAbort(0), 0u);
    EXPECT_EQ(ADC_BulkPoll(0, &left), 995u);
}

// The IT scan's own counter write finds the module gone while the scan's worker waits for
// the samples: the slot is closed (ending and freeing the worker) only once the call has
// stopped waiting on it, and the call answers 1617.
TEST_F(AcquisitionFastScan, ThreadedITScanWhoseEdgeFindsTheModuleGone) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
    m->OnRequest(0x21, [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) {
        return 1167u; // the system's "device not connected"
    });
    double volts[16];
    EXPECT_EQ(ADC_GetFastITScanV(0, volts), 1617u);
    std::uint32_t left = 0;
    EXPECT_EQ(ADC_BulkPoll(0, &left), 1617u) << "the slot is closed as removed";
}

} // namespace
} // namespace korixtest
