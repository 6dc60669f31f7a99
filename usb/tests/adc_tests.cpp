// The ADC configuration block and one-shot scans through the public functions against
// simulated modules: the block's bytes on the wire, scans of the three kinds of module,
// averaging and volts, triggers and their time-out, the internal references, and the
// simulated front end's converter, calibration tables and signals.
#include "adc.h"
#include "sim_fixture.h"
#include "wire_fixture.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <tuple>

namespace korixtest {
namespace {

using Adc = SimTest;
using korixsim::AnalogFrontEnd;
using korixsim::IdealCount;

// Request codes of the control transfers a module received, in order.
std::vector<std::uint8_t> RequestCodes(const std::shared_ptr<Module>& m) {
    // Other transfer kinds and control codes are filtered out, so bulk reads and writes do not
    // show up in the sequence. The order is that of the transcript, which lets a test assert both
    // which requests were sent and where a sequence stopped.
    std::vector<std::uint8_t> out;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x220020)
            out.push_back(t.setup.Request);
    return out;
}

// Builds a block that is zero except for the given offset and value pairs. Offsets are not
// bounds-checked, so they must lie below size; pass 21 as size when byte 20 is used. If an offset
// is given twice, the later pair wins.
std::vector<std::uint8_t> Block20(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set,
                                  std::size_t size = 20) {
    std::vector<std::uint8_t> b(size, 0);
    for (auto [at, v] : set)
        b[at] = v;
    return b;
}

// What the uncalibrated converter of a scanning module reads for volts in a range, through
// identity tables.
std::uint16_t RawOf(double volts, std::uint8_t code) {
    // The result carries the simulated converter's gain and offset error, so it is the expected
    // count only where the calibration tables are still the identity. A test that loads its own
    // tables, or uses a module without that error, must compute its count differently.
    return AnalogFrontEnd::RawCount(IdealCount(volts, code));
}
// Inverse of the range scaling, written out here rather than taken from the library so that the
// two can disagree. Bit 1 of the code halves the span, bit 2 divides it by five and bit 0 makes it
// bipolar. Code 3 spans 5 V, so 49152 gives 1.5 x 5 - 5 = 2.5 V; code 0 spans 10 V, so 32768 gives
// 5 V.
double VoltsOf(double count, std::uint8_t code) {
    const double span = ((code & 2) ? 1.0 : 2.0) * ((code & 4) ? 1.0 : 5.0);
    return (code & 1) ? count / 32768 * span - span : count / 65536 * span;
}

// ---------------------------------------------------------------------------------------
// The configuration block

TEST_F(Adc, GetAndSetConfigMoveTheWholeBlock) {
    auto m = AttachOpen(0x8040);
    // Seeds the module directly, which leaves no trace on the wire: the expected transfers below
    // start with the library's own read.
    m->SetAdcConfig(Block20({{0, 1}, {15, 7}, {16, 5}, {18, 0xF0}, {19, 9}}));
    std::uint8_t buf[32] = {};
    // The size goes in as the capacity of the buffer and comes out as the length of the block, so
    // 32 becomes 20.
    std::uint32_t size = sizeof buf;
    ASSERT_EQ(ADC_GetConfig(0, buf, &size), 0u);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 20), m->AdcConfig());

    const std::vector<std::uint8_t> block = {3, 3, 3, 3, 1, 1, 1, 1, 0,    0,
                                             0, 0, 2, 2, 2, 2, 0, 4, 0x51, 2};
    std::memcpy(buf, block.data(), block.size());
    size = 20;
    ASSERT_EQ(ADC_SetConfig(0, buf, &size), 0u);
    EXPECT_EQ(m->AdcConfig(), block);
    // The read asks for 20 bytes, not the 32 offered, and the write is a single transfer without a
    // read before it, since the caller supplies the whole block.
    ExpectWire(m, {{0xC0, 0xD2, 0, 0, 20}, {0x40, 0xBE, 0, 0, 20, block}});
}

TEST_F(Adc, ConfigSizesAndBuffersAreCheckedFirst) {
    auto m = AttachOpen(0x8040);
    std::uint8_t buf[20];
    std::uint32_t size = 0;
    // A size that is too small is answered with the needed size, so a caller can ask with 0 first.
    // The same holds for the set function, where 19 bytes are not padded to 20.
    EXPECT_EQ(ADC_GetConfig(0, buf, &size), 122u);
    EXPECT_EQ(size, 20u);
    size = 19;
    EXPECT_EQ(ADC_SetConfig(0, buf, &size), 122u);
    EXPECT_EQ(size, 20u);
    size = 100;
    EXPECT_EQ(ADC_GetConfig(0, nullptr, &size), 87u);
    EXPECT_EQ(ADC_SetConfig(0, nullptr, &size), 87u);
    EXPECT_EQ(ADC_GetConfig(0, buf, nullptr), 87u);
    // Each function is given the page that breaks its own direction of access: the get function
    // must write its buffer, so a read-only page fails it, while the set function reads its buffer
    // and needs a page that cannot be read.
    GuardPage none(false), readOnly(true);
    EXPECT_EQ(ADC_GetConfig(0, readOnly.get(), &size), 998u);
    EXPECT_EQ(ADC_SetConfig(0, none.get(), &size), 998u);
    EXPECT_EQ(ADC_GetConfig(0, buf, static_cast<std::uint32_t*>(none.get())), 998u);
    EXPECT_TRUE(Controls(m).empty());
    // The bad-pointer failures leave the caller's size alone; only the too-small case rewrites it.
    EXPECT_EQ(size, 100u);

    // 21-byte modules.
    auto mux = AttachOpen(0x8045);
    std::uint8_t big[21];
    size = 20;
    // The refused call stores 21 in size, and the next call passes that value straight back. The
    // wire then shows one read, because the refusal was decided before any transfer.
    EXPECT_EQ(ADC_GetConfig(1, big, &size), 122u);
    EXPECT_EQ(size, 21u);
    EXPECT_EQ(ADC_GetConfig(1, big, &size), 0u);
    ExpectWire(mux, {{0xC0, 0xD2, 0, 0, 21}});
}

TEST_F(Adc, ModulesWithoutTheBlockOrAScanningAdcSayNo) {
    auto digital = AttachOpen(0x8001);
    auto stream = AttachOpen(0x8180);
    std::uint8_t buf[32] = {};
    std::uint32_t size = sizeof buf;
    const std::uint8_t codes[16] = {};
    EXPECT_EQ(ADC_GetConfig(0, buf, &size), 1349u);
    EXPECT_EQ(ADC_SetConfig(0, buf, &size), 1349u);
    // The array is const here, so the cast is needed for the parameter type. The refusal comes
    // before the codes are used.
    EXPECT_EQ(ADC_RangeAll(0, const_cast<std::uint8_t*>(codes), 0), 1349u);
    EXPECT_EQ(ADC_Range1(0, 0, 0, 0), 1349u);
    // The stream module has a block and takes range codes, as a later test shows, but mode, scan
    // limits and oversample are refused on it just as on the digital module.
    for (std::uint32_t device : {0u, 1u}) {
        EXPECT_EQ(ADC_ADMode(device, 0, 0), 1349u);
        EXPECT_EQ(ADC_SetScanLimits(device, 0, 1), 1349u);
        EXPECT_EQ(ADC_SetOversample(device, 1), 1349u);
    }
    EXPECT_TRUE(Controls(digital).empty());
    EXPECT_TRUE(Controls(stream).empty());
    EXPECT_EQ(size, 32u);
}

TEST_F(Adc, RangeAllChecksEveryCodeThenMergesTheModeFlag) {
    auto m = AttachOpen(0x8040);
    m->SetAdcConfig(Block20({{16, 1}, {18, 0x20}, {19, 7}}));
    // Element 9 holds 8, one above the highest range code of 7. It sits in the middle of the array
    // so that checking only the first element, or stopping at the first good one, would not pass.
    std::uint8_t codes[16] = {1, 2, 3, 4, 5, 6, 7, 0, 1, 8, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ADC_RangeAll(0, codes, 0), 13u);
    EXPECT_TRUE(Controls(m).empty());
    codes[9] = 0;
    EXPECT_EQ(ADC_RangeAll(0, codes, 1), 0u);
    std::vector<std::uint8_t> expected = Block20({{16, 1}, {18, 0x20}, {19, 7}});
    // Bytes 0 to 15 are replaced and bytes 16 to 19 come from the block just read. The mode
    // argument 1 adds 8 to each code, so code 3 is stored as 0x0B.
    for (int i = 0; i < 16; ++i)
        expected[i] = static_cast<std::uint8_t>(codes[i] + 0x08);
    EXPECT_EQ(m->AdcConfig(), expected);
    ExpectWire(m, {{0xC0, 0xD2, 0, 0, 20}, {0x40, 0xBE, 0, 0, 20, expected}});
    // Code 3 with mode 2 becomes 3 + 2 x 8 = 19, which is 0x13. With mode 0x1F, code 1 becomes 1 +
    // 31 x 8 = 249, which is 0xF9, the reason the flag must not be treated as a plain yes or no.
    ASSERT_EQ(ADC_RangeAll(0, codes, 2), 0u);
    EXPECT_EQ(m->AdcConfig()[2], 0x13); // multiplied, not tested
    ASSERT_EQ(ADC_RangeAll(0, codes, 0x1F), 0u);
    EXPECT_EQ(m->AdcConfig()[0], 0xF9);

    GuardPage none(false);
    // The transfers of the successful calls have to go first, otherwise the check that the bad
    // pointers sent nothing could not hold.
    m->ClearTranscript();
    EXPECT_EQ(ADC_RangeAll(0, none.get(), 0), 998u);
    EXPECT_EQ(ADC_RangeAll(0, nullptr, 0), 87u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(Adc, TheStreamModuleTakesItsCodesAsTheWholeBlock) {
    auto m = AttachOpen(0x8180);
    m->SetAdcConfig({0x0F, 0x0F});
    std::uint8_t codes[2] = {3, 5};
    // The mode argument is 1 but the codes go out as 3 and 5, without the added 8. No read comes
    // first either: two codes fill the two-byte block, so there is nothing to preserve.
    ASSERT_EQ(ADC_RangeAll(0, codes, 1), 0u);
    EXPECT_EQ(m->AdcConfig(), (std::vector<std::uint8_t>{3, 5}));
    ExpectWire(m, {{0x40, 0xBE, 0, 0, 2, {3, 5}}});
    // One code: read, merged, written.
    m->ClearTranscript();
    // Here the flag does count: code 2 with flag 1 is stored as 2 + 8 = 0x0A. The other channel's
    // 3 has to survive, which is why this path reads before it writes.
    ASSERT_EQ(ADC_Range1(0, 1, 2, 1), 0u);
    EXPECT_EQ(m->AdcConfig(), (std::vector<std::uint8_t>{3, 0x0A}));
    ExpectWire(m, {{0xC0, 0xD2, 0, 0, 2}, {0x40, 0xBE, 0, 0, 2, {3, 0x0A}}});
    // Index 2 is one past the two-byte block.
    EXPECT_EQ(ADC_Range1(0, 2, 0, 0), 487u);
}

TEST_F(Adc, OneFieldChangesAndTheRestStays) {
    auto m = AttachOpen(0x8040);
    // Neighbouring bytes start out non-zero, so a call that rebuilt the block from zeros instead
    // of merging into it would lose them.
    const auto start = Block20({{0, 1}, {5, 3}, {16, 0}, {17, 0x80}, {18, 0x10}, {19, 4}});
    m->SetAdcConfig(start);
    struct Case {
        const char* what;
        std::uint32_t result;
        // The lists are cumulative: each row repeats the changes of the rows above it. The calls
        // run in row order while the array is being initialised, so reordering the rows changes
        // what the module sees. For the limits row, start 3 and end 12 pack into byte 18 as 0xC3,
        // the end in the high four bits.
        std::vector<std::pair<std::size_t, std::uint8_t>> changed;
    } cases[] = {
        {"range1 5", ADC_Range1(0, 5, 6, 0), {{5, 6}}},
        {"range1 15 flag 1", ADC_Range1(0, 15, 7, 1), {{5, 6}, {15, 0x0F}}},
        {"admode", ADC_ADMode(0, 0x83, 7), {{5, 6}, {15, 0x0F}, {16, 7}, {17, 0x83}}},
        {"limits 3 12",
         ADC_SetScanLimits(0, 3, 12),
         {{5, 6}, {15, 0x0F}, {16, 7}, {17, 0x83}, {18, 0xC3}}},
        {"oversample",
         ADC_SetOversample(0, 255),
         {{5, 6}, {15, 0x0F}, {16, 7}, {17, 0x83}, {18, 0xC3}, {19, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, 0u);
    }
    auto expected = start;
    // The last row's list describes the block after all five calls, so it is applied to the
    // starting block in one go.
    for (auto [at, v] : cases[4].changed)
        expected[at] = v;
    EXPECT_EQ(m->AdcConfig(), expected);
    // Each is one read and one write of the whole block.
    EXPECT_EQ(RequestCodes(m), (std::vector<std::uint8_t>{0xD2, 0xBE, 0xD2, 0xBE, 0xD2, 0xBE, 0xD2,
                                                          0xBE, 0xD2, 0xBE}));
}

TEST_F(Adc, BadFieldValuesSendNothing) {
    auto m = AttachOpen(0x8040);
    // The two bad arguments have different results: an index past the last range byte gives 487, a
    // range code above 7 gives 87.
    EXPECT_EQ(ADC_Range1(0, 16, 0, 0), 487u);
    EXPECT_EQ(ADC_Range1(0, 0, 8, 0), 87u);
    // The even values other than 0, and those above 7, are refused. The conversion to int in the
    // message prints the value as a number and not as a character.
    for (std::uint8_t mode : {2, 4, 6, 8, 255})
        EXPECT_EQ(ADC_ADMode(0, 0, mode), 87u) << int{mode};
    EXPECT_EQ(ADC_SetScanLimits(0, 0, 16), 87u); // end = ADCMUXChannels
    // An end below its start is refused; equal limits, a scan of one channel, are not what is
    // tested here.
    EXPECT_EQ(ADC_SetScanLimits(0, 5, 4), 87u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(Adc, ScanLimitsAbove15UseTheHighLimitsByte) {
    auto m = AttachOpen(0x8045); // 64 channels, 21-byte block
    // Both limits are split into four-bit halves. 0x25 and 0x3A have low halves 5 and A, stored as
    // 0xA5 in byte 18, and high halves 2 and 3, stored as 0x32 in byte 20. The end is in the upper
    // four bits of both bytes.
    ASSERT_EQ(ADC_SetScanLimits(0, 0x25, 0x3A), 0u);
    EXPECT_EQ(m->AdcConfig()[18], 0xA5);
    EXPECT_EQ(m->AdcConfig()[20], 0x32);
    EXPECT_EQ(ADC_SetScanLimits(0, 0, 64), 87u);
    // 63 is 0x3F, so its low half gives 0xF0 and its high half 0x30. The start of 0 must also
    // clear what the previous limits left in the lower halves.
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 63), 0u);
    EXPECT_EQ(m->AdcConfig()[18], 0xF0);
    EXPECT_EQ(m->AdcConfig()[20], 0x30);
}

TEST_F(Adc, AFailedOrShortBlockReadWritesNothing) {
    auto m = AttachOpen(0x8040);
    m->FailNext(31);
    EXPECT_EQ(ADC_SetOversample(0, 3), 31u);
    // One byte short of 20 is already a failure. Merging a field into a partial block and writing
    // it back would overwrite the module's other settings with whatever the buffer held.
    m->ShortNext(19);
    EXPECT_EQ(ADC_SetOversample(0, 3), 30u);
    std::uint8_t buf[20];
    std::uint32_t size = 20;
    m->ShortNext(10);
    EXPECT_EQ(ADC_GetConfig(0, buf, &size), 30u);
    // The failed transfer is recorded without its setup packet.
    const auto codes = RequestCodes(m);
    EXPECT_EQ(codes.size(), 3u);
    // The count of three covers the three reads. Checking that no write code occurs is what shows
    // the two oversample calls stopped before their write.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xBE), 0);
    EXPECT_EQ(m->AdcConfig()[19], 0);
}

// ---------------------------------------------------------------------------------------
// The simulated front end

TEST_F(Adc, SimulatedConverterHasItsDocumentedErrorAndSaturates) {
    // raw = ideal x 1.002 + 40: 1 V in -10..10 V is ideal 36044.8, raw 36157.
    EXPECT_EQ(RawOf(1.0, 1), 36157);
    // Zero volts in a 0..10 V range leaves the offset of 40 alone, which shows that the offset is
    // added after the gain.
    EXPECT_EQ(RawOf(0.0, 0), 40);
    // Clamping is applied at both ends and not wrapped: 12 V in a -10..10 V range would be beyond
    // 65535, -12 V would be negative, and so would -1 V in a range that starts at 0 V.
    EXPECT_EQ(RawOf(12.0, 1), 65535);
    EXPECT_EQ(RawOf(-12.0, 1), 0);
    EXPECT_EQ(RawOf(-1.0, 0), 0);

    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 3), 0u);
    // The range decides how the levels below are read: channel 2 is unipolar, so its -0.5 V clamps
    // to 0, while 11 V on bipolar channel 1 clamps to 65535. Channel 3 uses the narrowest bipolar
    // range, -1..1 V.
    std::uint8_t codes[16] = {1, 1, 0, 7};
    ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
    m->SetAnalogLevel(0, 1.0);
    m->SetAnalogLevel(1, 11.0);
    m->SetAnalogLevel(2, -0.5);
    m->SetAnalogLevel(3, 0.25);
    std::uint16_t counts[4] = {};
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    EXPECT_EQ(counts[0], 36157);
    EXPECT_EQ(counts[1], 65535);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(counts[3], RawOf(0.25, 7));
}

TEST_F(Adc, CalibrationChunksCommitIntoTheTableTheBlockChooses) {
    auto m = AttachOpen(0x8040);
    std::uint8_t reply = 0;
    std::uint32_t size = 1;
    ASSERT_EQ(GenericVendorRead(0, 0xBA, 0, 0, &size, &reply), 0u);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(reply, 0xBB);
    // The one-byte reply can be replaced, so that a test can present a module that answers the
    // query differently.
    m->SetCalQueryReply({0xBA});
    ASSERT_EQ(GenericVendorRead(0, 0xBA, 0, 0, &size, &reply), 0u);
    EXPECT_EQ(reply, 0xBA);

    const auto identity = m->CalibrationTable(false);
    ASSERT_EQ(identity.size(), 65536u);
    // A step of 4099 samples 16 entries of one table; the other table is then compared with it in
    // full.
    for (std::size_t i = 0; i < identity.size(); i += 4099)
        ASSERT_EQ(static_cast<std::size_t>(identity[i]), i);
    EXPECT_EQ(m->CalibrationTable(true), identity);

    // Which table: byte 16 when it is non-zero, else bit 0 of range code 0.
    struct Case {
        // The rows set byte 16 and range code 0 against each other where that matters: with byte
        // 16 at 1 the bipolar range code is ignored, and with byte 16 at 0 range code 2, which has
        // bit 0 clear, chooses the unipolar table.
        std::vector<std::uint8_t> block;
        bool bipolar;
    } cases[] = {
        {Block20({{16, 5}}), true},          {Block20({{16, 7}, {0, 0}}), true},
        {Block20({{16, 1}, {0, 1}}), false}, {Block20({{16, 3}}), false},
        {Block20({{16, 0}, {0, 1}}), true},  {Block20({{16, 0}, {0, 2}}), false},
    };
    // Each case writes 1000 entries further on than the last. Because the chunks never overlap,
    // entries outside the current one still hold their identity values and can be used to detect a
    // write to the wrong place.
    std::uint16_t first = 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(first);
        m->SetAdcConfig(c.block);
        std::vector<std::uint8_t> chunk;
        for (std::uint16_t i = 0; i < 100; ++i) {
            // The entries fall as the index rises, so they cannot be mistaken for the identity.
            // For first = 512 the chunk runs from 59488 down to 59389.
            const auto entry = static_cast<std::uint16_t>(60000 - i - first);
            chunk.push_back(static_cast<std::uint8_t>(entry & 0xFF));
            chunk.push_back(static_cast<std::uint8_t>(entry >> 8));
        }
        std::uint32_t written = 0;
        // The order matters: the 200 bytes go through the bulk pipe first, then the vendor request
        // names the first entry and the count of 100 to commit them. Two bytes make an entry, low
        // byte first.
        ASSERT_EQ(KXB_GenericBulkOut(0, 2, chunk.data(), 200, &written), 0u);
        ASSERT_EQ(GenericVendorWrite(0, 0xBB, first, 100, 0, nullptr), 0u);
        const auto table = m->CalibrationTable(c.bipolar);
        const auto other = m->CalibrationTable(!c.bipolar);
        EXPECT_EQ(table[first], 60000 - first);
        EXPECT_EQ(table[first + 99], 60000 - first - 99);
        // One past the chunk, to catch a commit that runs too far; the line after it catches a
        // commit into the other table.
        EXPECT_EQ(table[first + 100], first + 100);
        EXPECT_EQ(other[first], first);
        first = static_cast<std::uint16_t>(first + 1000);
    }
}

TEST_F(Adc, EverySampleGoesThroughItsRangesTable) {
    auto m = AttachOpen(0x8040);
    // Every raw count reads as one count per table: the averages are exact.
    m->SetCalibrationTable(true, std::vector<std::uint16_t>(65536, 49152));
    // With a constant table the input signals and the converter's error drop out of the result, so
    // volts can be compared exactly. A different constant per table shows which one a sample went
    // through.
    m->SetCalibrationTable(false, std::vector<std::uint16_t>(65536, 32768));
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 7), 0u);
    std::uint8_t codes[16] = {0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
    std::uint16_t counts[8] = {};
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    double volts[8] = {};
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    // Code 3 at 49152 is 2.5 V, code 0 at 32768 is 5 V.
    const double expected[8] = {5.0, 5.0, 2.5, 2.5, 1.0, 1.0, 0.5, 0.5};
    for (int ch = 0; ch < 8; ++ch) {
        // Odd codes are bipolar and so take the first table. The channel number equals the code
        // here, which lets ch % 2 stand for it.
        EXPECT_EQ(counts[ch], ch % 2 ? 49152 : 32768) << ch;
        EXPECT_DOUBLE_EQ(volts[ch], expected[ch]) << ch;
    }
    // Count 0 is the bottom of a bipolar range: -10 V for code 1 and -1 V for code 7.
    m->SetCalibrationTable(true, std::vector<std::uint16_t>(65536, 0));
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    EXPECT_DOUBLE_EQ(volts[1], -10.0);
    EXPECT_DOUBLE_EQ(volts[7], -1.0);
}

TEST_F(Adc, DefaultSignalsAreTheDocumentedOnes) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 15), 0u);
    std::uint8_t codes[16];
    // A bipolar range is needed because some default levels are negative.
    std::fill_n(codes, 16, 1);
    ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
    double first[16], second[16];
    ASSERT_EQ(ADC_GetScanV(0, first), 0u);
    ASSERT_EQ(ADC_GetScanV(0, second), 0u);
    for (unsigned ch = 0; ch < 16; ++ch) {
        SCOPED_TRACE(ch);
        // Even channels hold a steady level: channels 0, 4, 8 and 12 give 1.0 to 2.5 V in steps of
        // 0.5, and channels 2, 6, 10 and 14 give -0.25 to -1.0 V in steps of 0.25.
        if (ch % 2 == 0) {
            const double level = ch % 4 == 0 ? 1.0 + 0.5 * (ch / 4) : -(0.25 + 0.25 * (ch / 4));
            EXPECT_DOUBLE_EQ(first[ch], VoltsOf(RawOf(level, 1), 1));
            // The tolerance has to cover the converter's error. At 2.5 V that is 12.5 x 0.002 V of
            // gain plus 40 counts x 20 / 65536 V of offset, about 0.037 V.
            EXPECT_NEAR(first[ch], level, 0.05); // uncalibrated
            EXPECT_EQ(first[ch], second[ch]);
        } else {
            const double mid = ch % 4 == 1 ? 0.0 : 1.0;
            const double amplitude = ch % 4 == 1 ? 5.0 : 2.0;
            // The extra 0.1 V leaves room for the converter's error at the peaks, about 0.04 V at
            // 5 V in this range.
            EXPECT_LE(std::fabs(first[ch] - mid), amplitude + 0.1);
            EXPECT_NE(first[ch], second[ch]); // module time moved on
        }
    }
    // Phase-shifted: channels 1 and 5 are 90 degrees apart.
    EXPECT_NE(first[1], first[5]);
    // Two scans of 16 channels with two samples each: an oversample of 0 is taken as 1, and one
    // more sample is converted and dropped.
    EXPECT_EQ(m->AdcConversions(), 2u * 16 * 2);
}

TEST_F(Adc, SignalsFileGivesChannelsOfItsProductTheirSignals) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 5), 0u);
    std::uint8_t codes[16] = {1, 1, 1, 1, 1, 1};
    ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
    const std::string path = ::testing::TempDir() + "korix_signals.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Lines 8040/1, 8040/3 and 8040/5 give signals without a value at some module time.
    std::fputs("; signals\n8041/0=9\n8040/0 = -3.5\n0x8040/2=sine 0.5 0 90 1\n"
               "8040/3=sine\n8040/4=loud\n8040/99=1\n8040/1=nan\n8040/3=sine 1 1e300\n"
               "8040/5=sine inf 50\n",
               f);
    std::fclose(f);
    SetVariable("KORIX_SIMULATE_SIGNALS", path.c_str());
    double volts[6] = {};
    ::testing::internal::CaptureStderr();
    // The result is kept and asserted further down, after the capture has ended and the variable
    // and the file are gone. A failing ASSERT returns from the test at once and would leave them
    // behind for later tests.
    const std::uint32_t r = ADC_GetScanV(0, volts);
    ADC_GetScanV(0, volts); // the faults again: not reported again
    const std::string err = ::testing::internal::GetCapturedStderr();
    SetVariable("KORIX_SIMULATE_SIGNALS", nullptr);
    std::remove(path.c_str());
    ASSERT_EQ(r, 0u);
    // Each malformed line, and the channel the module does not have, reported once with
    // the file and line.
    const std::string signal = "expected PID/CHANNEL=VOLTS, =sine AMPLITUDE HZ [PHASE [OFFSET]] "
                               "or =counting";
    std::string expected;
    for (const auto& [line, text, why] :
         {std::tuple<int, const char*, std::string>{5, "8040/3=sine", signal},
          {6, "8040/4=loud", signal},
          {7, "8040/99=1", "the module has 16 channel(s)"},
          {8, "8040/1=nan", signal},
          {9, "8040/3=sine 1 1e300", signal},
          {10, "8040/5=sine inf 50", signal}})
        expected += std::string("KORIX_SIMULATE_SIGNALS: ignoring \"") + text + "\" (" + path +
                    " line " + std::to_string(line) + ": " + why + ")\n";
    EXPECT_EQ(err, expected);
    EXPECT_DOUBLE_EQ(volts[0], VoltsOf(RawOf(-3.5, 1), 1));
    // A sine of 0 Hz at 90 degrees, 0.5 V on 1 V: 1.5 V.
    EXPECT_DOUBLE_EQ(volts[2], VoltsOf(RawOf(1.5, 1), 1));
    // Malformed lines leave the default signals.
    EXPECT_NEAR(volts[4], 1.5, 0.05);
    // Asking for the signal itself bypasses the converter, so these values are exact where the
    // scanned ones above carry its error.
    EXPECT_DOUBLE_EQ(m->AnalogSignal(0, 1.0), -3.5);
    EXPECT_DOUBLE_EQ(m->AnalogSignal(4, 1.0), 1.5);
    // For the odd channels the rejected entries must leave the default wave in place, so it is
    // compared at one fixed time.
    for (unsigned ch : {1u, 3u, 5u})
        EXPECT_DOUBLE_EQ(m->AnalogSignal(ch, 1.0), korixsim::DefaultSignal(ch, 1.0)) << ch;
}

// ---------------------------------------------------------------------------------------
// Scans

TEST_F(Adc, AScanBoundsItsOversampleAndArmsItsSamples) {
    auto m = AttachOpen(0x8040);
    // Byte 19 asks for 100, which would be 101 samples on each of 16 channels, 1616 in total. The
    // scan lowers it until channels times samples fits 1024, and the lowered value stays in the
    // module afterwards.
    m->SetAdcConfig(Block20({{17, 0x03}, {18, 0xF0}, {19, 100}}));
    std::uint16_t counts[16] = {};
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    // 16 channels x 64 samples: oversample 63; trigger bits 0-1 cleared, bit 2 set.
    const auto used = Block20({{17, 0x04}, {18, 0xF0}, {19, 63}});
    // The four steps are read, write, arm and start. The arm request carries the number of samples
    // in its index field, so it has to be worked out after the oversample has been bounded.
    ExpectWire(m, {{0xC0, 0xD2, 0, 0, 20},
                   {0x40, 0xBE, 0, 0, 20, used},
                   {0x40, 0xBC, 0, 1024, 4, {5, 0, 0, 0}},
                   {0x40, 0xBF, 0, 0, 0}});
    EXPECT_EQ(m->AdcConfig(), used);
    EXPECT_EQ(m->AdcConversions(), 1024u);

    // Oversample 0 is taken as 1.
    m->SetAdcConfig(Block20({{18, 0x52}}));
    m->ClearTranscript();
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    EXPECT_EQ(m->AdcConfig()[19], 1);
    ExpectWire(m, {{0xC0, 0xD2, 0, 0, 20},
                   {0x40, 0xBE, 0, 0, 20},
                   {0x40, 0xBC, 0, 8, 4},
                   {0x40, 0xBF, 0, 0, 0}});
}

TEST_F(Adc, TheFirstSampleOfEachChannelIsDiscarded) {
    auto m = AttachOpen(0x8040);
    // Oversample 2 makes three conversions a channel: numbers 0 to 2 belong to channel 0 and
    // numbers 3 to 5 to channel 1.
    m->SetAdcConfig(Block20({{18, 0x10}, {19, 2}}));
    // Channel 0's first conversion sees 0 V, its next two 5 V; channel 1 the other way.
    const double t0 = static_cast<double>(m->AdcConversions()) * korixsim::kConversionPeriod;
    // The switching points below lie half a step between two conversions, so rounding in the
    // module's time cannot move a conversion to the wrong side. If the first sample were averaged
    // in, channel 0 would read about a third too low and channel 1 too high.
    const double step = korixsim::kConversionPeriod;
    m->SetAnalogSignal(0, [=](double t) { return t < t0 + step / 2 ? 0.0 : 5.0; });
    m->SetAnalogSignal(1, [=](double t) { return t < t0 + 3.5 * step ? 5.0 : 2.0; });
    std::uint16_t counts[2] = {};
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    EXPECT_EQ(counts[0], RawOf(5.0, 0));
    EXPECT_EQ(counts[1], RawOf(2.0, 0));
}

TEST_F(Adc, OnlyTheScannedElementsAreWritten) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 4, 6), 0u);
    m->SetAnalogLevel(5, 7.5);
    std::uint16_t counts[16];
    double volts[16];
    // The fill values make untouched elements visible; -99 V lies outside the ranges, so no
    // conversion can produce it.
    std::fill_n(counts, 16, 0xABCD);
    std::fill_n(volts, 16, -99.0);
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    for (int ch = 0; ch < 16; ++ch) {
        SCOPED_TRACE(ch);
        // Results are stored at the channel's own number and not packed from element 0, so a scan
        // of channels 4 to 6 needs an array of at least 7 elements.
        EXPECT_EQ(counts[ch] == 0xABCD, ch < 4 || ch > 6);
        EXPECT_EQ(volts[ch] == -99.0, ch < 4 || ch > 6);
    }
    EXPECT_EQ(counts[5], RawOf(7.5, 0));
    EXPECT_DOUBLE_EQ(volts[5], VoltsOf(RawOf(7.5, 0), 0));
}

TEST_F(Adc, ChannelsPast15OnA64ChannelModule) {
    auto m = AttachOpen(0x8045); // range code of channel ch: byte ch >> 2
    ASSERT_EQ(ADC_SetScanLimits(0, 40, 47), 0u);
    // The second argument is the index of the range byte, not a channel: 40 >> 2 is 10. Channel 45
    // falls under byte 11 and so keeps code 0.
    ASSERT_EQ(ADC_Range1(0, 10, 3, 0), 0u); // channels 40-43
    m->SetAnalogLevel(41, -2.0);
    m->SetAnalogLevel(45, 6.0);
    double volts[64] = {};
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    EXPECT_DOUBLE_EQ(volts[41], VoltsOf(RawOf(-2.0, 3), 3));
    EXPECT_DOUBLE_EQ(volts[45], VoltsOf(RawOf(6.0, 0), 0));
    // The scan itself set bit 2 of the trigger byte; this block was never given one.
    EXPECT_EQ(m->AdcConfig()[17], 0x04);
}

TEST_F(Adc, ScanArraysAreCheckedBeforeTheModuleIsTouched) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 15), 0u);
    m->ClearTranscript();
    GuardPage none(false), readOnly(true);
    ShortArray shortArray;
    // A null array can be refused without the module. Whether a non-null array is big enough
    // depends on the scan limits, so those checks further down cost one read of the block each.
    EXPECT_EQ(ADC_GetScan(0, nullptr), 87u);
    EXPECT_EQ(ADC_GetScanV(0, nullptr), 87u);
    EXPECT_EQ(ADC_GetTrigScan(0, nullptr, 5), 87u);
    EXPECT_EQ(ADC_GetTrigScanV(0, nullptr, 5), 87u);
    EXPECT_TRUE(Controls(m).empty());
    EXPECT_EQ(ADC_GetScan(0, static_cast<std::uint16_t*>(readOnly.get())), 998u);
    EXPECT_EQ(ADC_GetScanV(0, static_cast<double*>(none.get())), 998u);
    // Room for 10 of the 16 channels.
    EXPECT_EQ(ADC_GetScan(0, shortArray.Room<std::uint16_t>(10)), 998u);
    EXPECT_EQ(ADC_GetScanV(0, shortArray.Room<double>(15)), 998u);
    // Only the block was read: nothing written, armed or started.
    EXPECT_EQ(RequestCodes(m), (std::vector<std::uint8_t>{0xD2, 0xD2, 0xD2, 0xD2}));
    EXPECT_EQ(m->AdcConversions(), 0u);
    // Channels 6 to 9 of an array of 10 are covered.
    ASSERT_EQ(ADC_SetScanLimits(0, 6, 9), 0u);
    EXPECT_EQ(ADC_GetScan(0, shortArray.Room<std::uint16_t>(10)), 0u);
    EXPECT_EQ(ADC_GetScanV(0, shortArray.Room<double>(10)), 0u);
}

TEST_F(Adc, ABlockNamingNoScannableChannelsIsRefused) {
    auto m = AttachOpen(0x8045);
    std::uint32_t size = 21;
    struct Case {
        // Read as in the limits test, the rows are start 10 with end 3, end 64 on a module whose
        // last channel is 63, and start 21 with end 16.
        std::uint8_t limits, high;
    } cases[] = {{0x3A, 0x00}, {0x00, 0x40}, {0x05, 0x11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.limits} << " " << int{c.high});
        auto block = Block20({{18, c.limits}, {20, c.high}}, 21);
        // The limits function would refuse these pairs, so they are planted by writing the whole
        // block, which is sent without a look at its contents. The scan therefore has to check
        // what it reads.
        ASSERT_EQ(ADC_SetConfig(0, block.data(), &size), 0u);
        m->ClearTranscript();
        double volts[64];
        // The block was read to find the limits and then refused, so no array could be filled and
        // nothing was armed.
        EXPECT_EQ(ADC_GetScanV(0, volts), 13u);
        EXPECT_EQ(RequestCodes(m), (std::vector<std::uint8_t>{0xD2}));
    }
}

TEST_F(Adc, ModulesWithoutAnAdcSayNoToScans) {
    auto m = AttachOpen(0x8001);
    std::uint16_t counts[16];
    double volts[16];
    EXPECT_EQ(ADC_GetScan(0, counts), 1349u);
    EXPECT_EQ(ADC_GetScanV(0, volts), 1349u);
    EXPECT_EQ(ADC_GetTrigScan(0, counts, 10), 1349u);
    EXPECT_EQ(ADC_GetTrigScanV(0, volts, 10), 1349u);
    EXPECT_EQ(ADC_GetChannelV(0, 0, volts), 1349u);
    EXPECT_EQ(ADC_GetCalRefV(0, 0, volts), 1349u);
    EXPECT_EQ(ADC_GetImmediate(0, 0, counts), 1349u);
    // The capability comes before the arguments.
    EXPECT_EQ(ADC_GetScan(0, nullptr), 1349u);
    EXPECT_EQ(ADC_GetTrigScanV(0, nullptr, 1), 1349u);
    EXPECT_EQ(ADC_GetChannelV(0, 99, nullptr), 1349u);
    EXPECT_EQ(ADC_GetCalRefV(0, 9, nullptr), 1349u);
    EXPECT_TRUE(Controls(m).empty());
    // Only one module is attached, so slot 5 has nothing to ask for its capabilities.
    EXPECT_EQ(ADC_GetScan(5, counts), 2u); // empty slot
}

TEST_F(Adc, AFailedTransferEndsTheScanWithItsError) {
    // Read, write, arm, start: each failure ends the scan there, the array untouched.  A
    // refused start ends it too (waiting for the data of a scan never begun would not end).
    const std::uint8_t order[] = {0xD2, 0xBE, 0xBC, 0xBF};
    for (std::size_t failing = 0; failing < 4; ++failing) {
        SCOPED_TRACE(failing);
        Fresh();
        auto m = AttachOpen(0x8040);
        // Refusing by request code hits one chosen step and lets the earlier ones through. A
        // request refused this way still appears in the transcript with its code, so the expected
        // list includes the failing step itself.
        m->OnRequest(order[failing],
                     [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 121u; });
        std::uint16_t counts[16];
        std::fill_n(counts, 16, 0xABCD);
        EXPECT_EQ(ADC_GetScan(0, counts), 121u);
        EXPECT_EQ(RequestCodes(m),
                  std::vector<std::uint8_t>(std::begin(order), std::begin(order) + failing + 1));
        EXPECT_EQ(counts[0], 0xABCD);
    }
}

TEST_F(Adc, GetChannelVFillsTheCapabilitiesOfAnUntouchedModule) {
    auto m = Attach(0x8040); // discovered, never opened
    m->SetAnalogLevel(0, 3.0);
    double v = 0;
    ASSERT_EQ(ADC_GetChannelV(0, 0, &v), 0u);
    EXPECT_DOUBLE_EQ(v, VoltsOf(RawOf(3.0, 0), 0));
    // Outside the scan limits: the no-value NaN.
    ASSERT_EQ(ADC_GetChannelV(0, 9, &v), 0u);
    // A NaN compares unequal to everything, itself included, so the bits are compared. The call
    // succeeds because channel 9 exists; it just is not in the scan, which covers channel 0 alone.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0xFFF8000000000000u);
    m->ClearTranscript();
    // Channel 16 does not exist on the module, so unlike channel 9 it is an error, and it is found
    // without a transfer.
    EXPECT_EQ(ADC_GetChannelV(0, 16, &v), 1413u);
    EXPECT_EQ(ADC_GetChannelV(0, 0, nullptr), 87u);
    GuardPage none(false);
    EXPECT_EQ(ADC_GetChannelV(0, 0, static_cast<double*>(none.get())), 998u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(Adc, CalibrationReferencesAreMeasuredAndTheBlockRestored) {
    auto m = AttachOpen(0x8040);
    // Trigger, limits and oversample all differ from what a reference scan uses, so a block that
    // was not put back would show.
    const auto block = Block20({{0, 0}, {17, 0x81}, {18, 0x31}, {19, 9}});
    m->SetAdcConfig(block);
    const double h = 65102.80704;
    const double ref2 = h * 10 / 65536;
    double v = 0;
    // Reference 0 is expected at 0 V and reference 1 at about 9.93 V; both go through the same
    // converter error as an ordinary channel.
    ASSERT_EQ(ADC_GetCalRefV(0, 0, &v), 0u);
    EXPECT_DOUBLE_EQ(v, VoltsOf(RawOf(0.0, 0), 0));
    ASSERT_EQ(ADC_GetCalRefV(0, 1, &v), 0u);
    EXPECT_DOUBLE_EQ(v, VoltsOf(RawOf(ref2, 0), 0));
    EXPECT_NEAR(v, ref2, 0.05);
    EXPECT_EQ(m->AdcConfig(), block);
    // Block written for reference 2: mode 3, channel 0 alone, 255 samples.
    const auto controls = Controls(m);
    ASSERT_EQ(controls.size(), 14u);
    // The saved trigger byte 0x81 and limits 0x31 must not leak into this block. Oversample 255 is
    // not lowered: one channel with 256 samples is below the limit of 1024.
    EXPECT_EQ(controls[8].data, Block20({{16, 3}, {19, 255}}));

    // A bipolar range code 0 takes the bipolar references (modes 5 and 7); a stored count.
    m->SetEeprom(0x1DF2, {0xE8, 0xFD}); // 65000
    m->SetAdcConfig(Block20({{0, 1}}));
    // The reference is still positive and below 10 V, but it is now converted in the -10..10 V
    // range, so the expected count and the conversion back both use code 1.
    ASSERT_EQ(ADC_GetCalRefV(0, 1, &v), 0u);
    EXPECT_DOUBLE_EQ(v, VoltsOf(RawOf(65000.0 * 10 / 65536, 1), 1));
    ASSERT_EQ(ADC_GetCalRefV(0, 0, &v), 0u);
    EXPECT_DOUBLE_EQ(v, VoltsOf(RawOf(0.0, 1), 1));

    m->ClearTranscript();
    EXPECT_EQ(ADC_GetCalRefV(0, 2, &v), 1413u);
    EXPECT_EQ(ADC_GetCalRefV(0, 0, nullptr), 87u);
    EXPECT_TRUE(Controls(m).empty());
    EXPECT_EQ(m->AdcConfig(), Block20({{0, 1}}));
}

TEST_F(Adc, AFailedReferenceScanStillRestoresTheBlock) {
    // The scan's arm fails with an error, or with a failure raised inside its transfer (an
    // allocation that failed, say).
    struct Case {
        const char* name;
        bool raise;
        std::uint32_t result;
    } cases[] = {{"transfer error", false, 31}, {"raised failure", true, 1359}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        auto m = AttachOpen(0x8040);
        const auto block = Block20({{18, 0x20}, {19, 4}});
        m->SetAdcConfig(block);
        m->OnRequest(0xBC,
                     [raise = c.raise](Module&, const SetupPacket&,
                                       std::vector<std::uint8_t>&) -> std::uint32_t {
                         // The exception must not come out of the public function. It turns into
                         // the result 1359, and the block is put back on that path too.
                         if (raise) throw std::bad_alloc();
                         return 31u;
                     });
        double v = -1;
        EXPECT_EQ(ADC_GetCalRefV(0, 1, &v), c.result);
        // The caller's value stays as it was when the scan fails.
        EXPECT_EQ(v, -1);
        EXPECT_EQ(m->AdcConfig(), block);
    }
    // The last module of the loop still occupies slot 0, so this one is device 1. It can scan but
    // has no reference measurement.
    auto stream = AttachOpen(0x8180);
    double v = -1;
    EXPECT_EQ(ADC_GetCalRefV(1, 0, &v), 1349u);
}

TEST_F(Adc, ImmediateInputsAreReadInOneRequest) {
    for (std::uint16_t pid : {0x8036, 0x8060}) {
        SCOPED_TRACE(pid);
        auto m = AttachOpen(pid);
        m->SetAnalogLevel(0, 1.25);
        m->SetAnalogLevel(1, 4.0);
        double volts[2] = {};
        std::uint16_t counts[2] = {};
        ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
        ASSERT_EQ(ADC_GetScan(0, counts), 0u);
        // These modules are simulated without gain or offset error: 1.25 / 5 x 65536 is 16384, and
        // 4 / 5 x 65536 is 52428.8, rounded to 52429.
        EXPECT_EQ(counts[0], 16384);
        EXPECT_EQ(counts[1], 52429);
        // sample x 5 / 65536, without the product's post-scale.
        EXPECT_DOUBLE_EQ(volts[0], 1.25);
        EXPECT_DOUBLE_EQ(volts[1], 52429 * 5.0 / 65536);
        // Here request 0xBF is a read that returns the data: two channels of two bytes. There is
        // no block to read, arm or restore.
        ExpectWire(m, {{0xC0, 0xBF, 0, 0, 4}, {0xC0, 0xBF, 0, 0, 4}});
        double v = 0;
        ASSERT_EQ(ADC_GetChannelV(0, 1, &v), 0u);
        EXPECT_DOUBLE_EQ(v, volts[1]);
        EXPECT_EQ(ADC_GetChannelV(0, 2, &v), 1413u);
        // Half of the four bytes is a failure, not a scan of one channel.
        m->ShortNext(2);
        EXPECT_EQ(ADC_GetScan(0, counts), 30u);
        EXPECT_EQ(ADC_GetImmediate(0, 0, counts), 1349u);
        Fresh();
    }
}

TEST_F(Adc, TheStreamModuleAveragesItsRecords) {
    auto m = AttachOpen(0x8180);
    m->SetAdcConfig({1, 3});
    m->SetAnalogLevel(0, 2.5);
    m->SetAnalogLevel(1, -1.0);
    double volts[2] = {};
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    // The stream module's samples carry no converter error, so the expected count is the ideal one
    // rounded, not RawOf.
    const auto ideal = [](double v, std::uint8_t code) {
        return std::nearbyint(IdealCount(v, code));
    };
    EXPECT_DOUBLE_EQ(volts[0], VoltsOf(ideal(2.5, 1), 1));
    EXPECT_DOUBLE_EQ(volts[1], VoltsOf(ideal(-1.0, 3), 3));
    // Streaming is started with value 3 and stopped with 0 before the range codes are read, and
    // the codes are needed only to turn counts into volts.
    ExpectWire(m, {{0x40, 0xBC, 3, 0, 0}, {0x40, 0xBC, 0, 0, 0}, {0xC0, 0xD2, 0, 0, 2}});
    EXPECT_FALSE(m->AdcStreaming());
    // 128 records with both channels converted in each.
    EXPECT_EQ(m->AdcConversions(), 256u);

    // Records from the pipe: channel 0 at byte 0, channel 1 at byte 2; the first of 128
    // is discarded.
    Fresh();
    m = AttachOpen(0x8180);
    m->OnRequest(0xBC, [](Module& mod, const SetupPacket& s, std::vector<std::uint8_t>&) {
        // The same request also stops the stream, with value 0, so records are queued for the
        // start alone; queuing them twice would leave data behind in the pipe.
        if (s.Value == 3) {
            std::vector<std::uint8_t> records;
            for (int r = 0; r < 128; ++r) {
                // The first record is zero so that averaging it in would show: channel 0 would
                // drop from 1000 to about 992.
                const std::uint16_t a = r == 0 ? 0 : 1000;
                const std::uint16_t b =
                    r == 0 ? 0 : static_cast<std::uint16_t>(r % 2 ? 3000 : 3001);
                // A record is four words, eight bytes in all. The last two words are 0xFFFF so
                // that reading a channel from the wrong place would give a far too high average.
                for (std::uint16_t w : {a, b, std::uint16_t{0xFFFF}, std::uint16_t{0xFFFF}}) {
                    records.push_back(static_cast<std::uint8_t>(w & 0xFF));
                    records.push_back(static_cast<std::uint8_t>(w >> 8));
                }
            }
            mod.QueueBulkIn(0x86, records);
        }
        return 0u;
    });
    std::uint16_t counts[2] = {};
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    EXPECT_EQ(counts[0], 1000);
    // Of the 127 records kept, 63 hold 3001, so the mean is about 3000.496 and rounds down.
    EXPECT_EQ(counts[1], 3000); // 3000 + 63 / 127
}

TEST_F(Adc, TheStreamIsReadInBlocksOfTheStreamingSize) {
    struct Case {
        std::uint32_t blockSize;
        // The scan needs 128 records of 8 bytes, 1024 in total. A block size of 100 is raised to
        // 512 and gives two reads, 768 leaves a shorter last read of 256, and a size beyond the
        // total gives one read of exactly 1024.
        std::vector<std::uint32_t> reads;
    } cases[] = {{100, {512, 512}}, {768, {768, 256}}, {0x1F00000, {1024}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        auto m = AttachOpen(0x8180);
        ASSERT_EQ(KORIX_SetStreamingBlockSize(0, c.blockSize), 0u);
        double volts[2];
        ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
        std::vector<std::uint32_t> reads;
        // This control code picks out the reads of the pipe, and their requested lengths are
        // compared in order.
        for (const Transfer& t : m->Transcript())
            if (t.kind == Transfer::Kind::IoControl && t.code == 0x22004B) reads.push_back(t.count);
        EXPECT_EQ(reads, c.reads);
        Fresh();
    }
}

TEST_F(Adc, GetImmediateSendsTheStartAndWritesZero) {
    auto m = AttachOpen(0x8040);
    // Starts non-zero so that the zero written by the call can be seen.
    std::uint16_t value = 0xFFFF;
    ASSERT_EQ(ADC_GetImmediate(0, 7, &value), 0u);
    EXPECT_EQ(value, 0);
    // The channel travels in the index field. The start is the whole exchange: no block is read
    // and no data is fetched.
    ExpectWire(m, {{0x40, 0xBF, 0, 7, 0}});
    m->ClearTranscript();
    GuardPage readOnly(true);
    EXPECT_EQ(ADC_GetImmediate(0, 0, static_cast<std::uint16_t*>(readOnly.get())), 998u);
    // A null pointer gives 998 here, whereas the scan functions answer 87 for one.
    EXPECT_EQ(ADC_GetImmediate(0, 0, nullptr), 998u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(Adc, ARunningAcquisitionMakesScansAndStartsBusy) {
    auto m = AttachOpen(0x8040);
    // Stands for a continuous acquisition's worker: only its presence is looked at.
    int worker = 0;
    // The pointer leads to an int and not to a worker, so nothing may follow it. It has to be
    // taken out again before the fixture cleans up, which is why the checks in between use EXPECT
    // and cannot leave the test early.
    korix::Device(0).ADCContBufWorker = reinterpret_cast<korix::TADCContBufWorker*>(&worker);
    std::uint16_t value = 0xFFFF;
    double volts[16];
    EXPECT_EQ(ADC_GetImmediate(0, 0, &value), 4u);
    EXPECT_EQ(ADC_GetScanV(0, volts), 4u);
    EXPECT_EQ(ADC_GetTrigScanV(0, volts, 10), 4u);
    korix::Device(0).ADCContBufWorker = nullptr;
    EXPECT_EQ(value, 0xFFFF);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(Adc, EveryTransportScans) {
    // The same scan has to work over either driver interface; Fresh at the end of the pass frees
    // slot 0 for the next module.
    for (Transport t : {Transport::CyUSB2, Transport::WinUSB}) {
        auto m = AttachOpen(0x8040, t);
        m->SetAnalogLevel(0, 4.0);
        double v = 0;
        ASSERT_EQ(ADC_GetChannelV(0, 0, &v), 0u);
        EXPECT_DOUBLE_EQ(v, VoltsOf(RawOf(4.0, 0), 0));
        Fresh();
    }
}

// The block conversion the acquisitions use gives what the per-value rule gives, for any
// number of channels and any block length.
TEST(CountsToVolts, ABlockConvertsAsEachCountDoes) {
    EXPECT_EQ(korix::CountToVolts(49152, 3), 2.5);
    EXPECT_EQ(korix::CountToVolts(0, 1), -10.0);
    EXPECT_EQ(korix::CountToVolts(32768, 0), 5.0);
    // The top count stays one step below full scale: 65535 / 32768 - 1 is about 0.99997 V.
    EXPECT_EQ(korix::CountToVolts(65535, 7), 65535.0 / 32768 - 1);
    std::vector<std::uint16_t> counts(1000);
    // The odd multiplier spreads the counts over the 16-bit range, so neighbouring elements differ
    // and an element taken from the wrong position is noticed. The lowest and highest counts are
    // put in by hand below.
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] = static_cast<std::uint16_t>(i * 40503u + (i == 7 ? 65535 : 0));
    counts[3] = 0;
    counts[4] = 65535;
    // Includes numbers of channels that are not powers of two and some larger than many of the
    // block lengths, so that a block may end within the first pass over the codes.
    for (std::size_t channels : {1u, 2u, 3u, 8u, 16u, 20u, 160u, 999u}) {
        SCOPED_TRACE(channels);
        // Multiplying by 5 visits all eight range codes before repeating. Every third code also
        // carries the 0x08 flag, which the block conversion must ignore; the comparison masks it
        // off with & 7.
        std::vector<std::uint8_t> codes(channels);
        for (std::size_t c = 0; c < channels; ++c)
            codes[c] = static_cast<std::uint8_t>((c * 5 + 3) % 8 | (c % 3 == 0 ? 0x08 : 0));
        for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 64u, 999u, 1000u})
            for (std::size_t skew = 0; skew < 4; ++skew) { // the volts at any 8-byte boundary
                // The eight spare elements leave room for the largest skew of 3 in front and at
                // least one guard value behind. A length of 0 is covered too and must write
                // nothing.
                std::vector<double> storage(n + 8, -99.0);
                double* volts = storage.data() + skew;
                korix::CountsToVolts(counts.data(), n, codes.data(), channels, volts);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(volts[i], korix::CountToVolts(counts[i], codes[i % channels] & 7))
                        << n << " " << skew << " " << i;
                EXPECT_EQ(volts[n], -99.0);
                // With no skew the output begins at the start of the storage, and there is no
                // element before it to look at.
                if (skew > 0) {
                    EXPECT_EQ(volts[-1], -99.0);
                }
            }
    }
}

// ---------------------------------------------------------------------------------------
// Triggered scans (a second thread: the library's time-out, or the test's trigger)

TEST_F(Adc, ThreadedAFiredTriggerTakesTheScan) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 3), 0u);
    // Bit 1 of the trigger byte selects the trigger input. An untriggered scan would clear it, as
    // seen in the oversample test.
    ASSERT_EQ(ADC_ADMode(0, 0x02, 0), 0u); // started by the trigger input
    m->SetAnalogLevel(2, 9.0);
    m->ClearTranscript();
    std::thread trigger([&] {
        // The trigger is held back until the scan has armed its samples, so it cannot fire before
        // there is a scan waiting for it.
        while (m->AdcArmedSamples() == 0)
            std::this_thread::yield();
        EXPECT_TRUE(m->FireAdcTrigger());
    });
    std::uint16_t counts[4] = {};
    // The time-out is far longer than the scan can take, so a success can come from the trigger
    // alone.
    const std::uint32_t r = ADC_GetTrigScan(0, counts, 600000);
    // The thread is joined before the result is asserted: a failing ASSERT returns, and destroying
    // a thread that is still joinable ends the whole process.
    trigger.join();
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(counts[2], RawOf(9.0, 0));
    // The start source is kept; nothing started it by software.
    EXPECT_EQ(m->AdcConfig()[17], 0x06);
    EXPECT_EQ(RequestCodes(m), (std::vector<std::uint8_t>{0xD2, 0xBE, 0xBC}));
}

TEST_F(Adc, ThreadedATimedOutScanIsStartedBySoftware) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 1), 0u);
    m->SetAnalogLevel(1, 6.0);
    std::uint16_t counts[2] = {0xABCD, 0xABCD};
    double volts[2] = {-99, -99};
    m->ClearTranscript();
    // A time-out of 0 expires at once. The counts version leaves the array untouched in that case,
    // while the volts version below returns the same result but does deliver the data of the scan
    // started in its place.
    EXPECT_EQ(ADC_GetTrigScan(0, counts, 0), 1460u);
    EXPECT_EQ(counts[0], 0xABCD);
    EXPECT_EQ(counts[1], 0xABCD);
    EXPECT_EQ(ADC_GetTrigScanV(0, volts, -5), 1460u);
    // The time-out of -5 expires like 0 does, and channel 1 still gets its 6 V reading.
    EXPECT_DOUBLE_EQ(volts[1], VoltsOf(RawOf(6.0, 0), 0));
    // The software start came from the time-out's own thread.
    const auto controls = Controls(m);
    // Two calls with four transfers each: read, write, arm and start. Index 3 is the first call's
    // start and index 2 its arm, which came from the calling thread.
    ASSERT_EQ(controls.size(), 8u);
    EXPECT_EQ(controls[3].setup.Request, 0xBF);
    EXPECT_EQ(controls[3].setup.Index, 0);
    EXPECT_NE(controls[3].thread, controls[2].thread);
}

TEST_F(Adc, ThreadedReloadOnlyReloadsTheTableOnceAScan) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 1), 0u);
    std::uint16_t counts[2] = {};
    double volts[2] = {};
    struct Case {
        const char* name;
        // The calls are kept as functions so that each runs inside the loop, after the transcript
        // has been cleared, and its reload can be counted by itself.
        std::function<std::uint32_t()> scan;
        std::uint32_t result;
    } cases[] = {
        {"ADC_GetScan", [&] { return ADC_GetScan(KORIX_siReloadOnly, counts); }, 0},
        {"ADC_GetScanV", [&] { return ADC_GetScanV(KORIX_siReloadOnly, volts); }, 0},
        {"ADC_GetTrigScan", [&] { return ADC_GetTrigScan(KORIX_siReloadOnly, counts, 1); }, 1460},
        {"ADC_GetTrigScanV", [&] { return ADC_GetTrigScanV(KORIX_siReloadOnly, volts, 1); }, 1460},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m->ClearTranscript();
        EXPECT_EQ(c.scan(), c.result);
        // Every reload opens the module afresh, reading its device descriptor (request 6).
        EXPECT_EQ(Requests(m, 6).size(), 1u);
    }
}

TEST_F(Adc, ThreadedARefusedTimeOutStartEndsTheWait) {
    auto m = AttachOpen(0x8040);
    // With no trigger coming and the software start refused, no data will ever arrive, so the
    // pending read has to be ended by the library.
    m->OnRequest(0xBF, [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 31u; });
    double volts[16] = {};
    EXPECT_EQ(ADC_GetTrigScanV(0, volts, 1), 995u); // the read was aborted
    std::uint16_t counts[16] = {};
    // A plain scan sends its start from the call itself, so it can return the start's own error of
    // 31 and has no read to abort.
    EXPECT_EQ(ADC_GetScan(0, counts), 31u);
}

} // namespace
} // namespace korixtest
