// Analog outputs against a simulated card: the commands of the DAC command register
// (register 4), the ranges the library remembers, and volts turned into counts.
#include "talmor_fixture.h"

#include <cmath>
#include <limits>

namespace talmortest {
namespace {

using talmorsim::AnalogModel;
using wire::ioctl::kWritePort;

constexpr std::uint32_t kAll = TALMOR_ALL_CHANNELS;
// As the range argument, kKeep sends no command and leaves the remembered range as it was. The
// channel is still checked.
constexpr std::uint32_t kKeep = TALMOR_KEEP_RANGE;

// Runs against one started card of id 0xC0E8. Each test compares three views of a channel: the
// commands sent, the library's remembered range and the state of the simulated converter.
class AnalogOutTest : public TalmorTest {
  protected:
    void SetUp() override {
        TalmorTest::SetUp();
        card_ = StartOne(0xC0E8);
        // Start-up talks to the card too. Its requests are dropped here so that a test sees just
        // its own.
        card_->ClearTranscript();
    }
    AnalogModel& Analog() { return *card_->Analog(); }
    // The DAC commands the card received (32-bit writes of register 4).
    std::vector<std::uint32_t> Commands() const {
        // The register offset is in bytes 0 and 1, low byte first, and the access width in byte 3.
        // A write to another register or of another width therefore fails whichever test called
        // this, instead of being silently left out.
        std::vector<std::uint32_t> out;
        for (const Request& r : Requests(card_, kWritePort)) {
            EXPECT_EQ(r.in[0] | (r.in[1] << 8), 4);
            EXPECT_EQ(r.in[3], 4);
            out.push_back(Data(r));
        }
        return out;
    }
    // Signed because -1 stands for a range the library does not know.
    static std::int32_t Remembered(unsigned channel) {
        return talmor::Board(0).LastDACRanges[channel];
    }
    std::shared_ptr<Card> card_;
};

TEST_F(AnalogOutTest, RangeCodesAndNames) {
    struct Case {
        std::uint32_t arg;
        std::uint32_t code; // 0xFF: refused with 87
    };
    // The large arguments are other spellings of the same five codes: 0x3530E142 has to arrive at
    // the card as code 2, just as the plain argument 2 does.
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {2, 2},
        {3, 3},
        {4, 4},
        {0x35303055, 0},
        {0x30313055, 1},
        {0x3530E142, 2},
        {0x3031E142, 3},
        {0xBD32E142, 4},
        {5, 0xFF},
        {7, 0xFF},
        {0x3231E142, 0xFF},
        {0xBC31E142, 0xFF},
    };
    for (const Case& c : cases) {
        card_->ClearTranscript();
        const std::uint32_t r = DAC_SetRange1(0, 2, c.arg);
        // A refused argument must be caught before anything is written, so the transcript stays
        // empty.
        if (c.code == 0xFF) {
            EXPECT_EQ(r, TALMOR_ERROR_INVALID_PARAMETER) << std::hex << c.arg;
            EXPECT_TRUE(Commands().empty());
            continue;
        }
        EXPECT_EQ(r, 0u) << std::hex << c.arg;
        // The upper half 0x0062 is the range command for channel 2 and the low bits carry the
        // code, so code 3 gives 0x00620003.
        EXPECT_EQ(Commands(), std::vector<std::uint32_t>{0x00620000u | c.code});
        EXPECT_EQ(Remembered(2), static_cast<std::int32_t>(c.code));
        EXPECT_EQ(Analog().DacRange(2), c.code);
    }
}

TEST_F(AnalogOutTest, AllChannelsInOneCommand) {
    EXPECT_EQ(DAC_SetRange1(0, kAll, 0x30313055), 0u);
    EXPECT_EQ(Commands(), std::vector<std::uint32_t>{0x00E00001});
    // The single command has to update all four remembered ranges, since the conversion from volts
    // relies on them. In range 1 (0 to 10 V), 5.0 V on channel 2 then becomes 5/10 * 65536 =
    // 0x8000.
    for (unsigned c = 0; c < 4; ++c)
        EXPECT_EQ(Remembered(c), 1);
    card_->ClearTranscript();
    EXPECT_EQ(DAC_OutputV(0, 2, 5.0), 0u);
    EXPECT_EQ(Commands(), std::vector<std::uint32_t>{0x00328000});
    EXPECT_EQ(Analog().DacCounts(2), 0x8000);

    card_->ClearTranscript();
    // Keeping the range succeeds without a write, but channel 4 is refused even when nothing would
    // change. The transcript check below covers all four calls.
    EXPECT_EQ(DAC_SetRange1(0, 1, kKeep), 0u);
    EXPECT_EQ(DAC_SetRange1(0, 4, kKeep), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_EQ(DAC_SetRange1(0, 4, 1), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_EQ(DAC_SetRange1(1, 0, 1), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(AnalogOutTest, SetRangeAllFillsTheRestFromTheLastEntry) {
    struct Case {
        std::vector<std::uint32_t> codes;
        std::uint32_t count;
        std::vector<std::uint32_t> commands;
        std::array<std::int32_t, 4> remembered;
    };
    // The rows build on each other. In the second, channels 2 and 3 repeat the last entry, kKeep,
    // so only channel 0 is written and the 3s are left from the first row. In the third, the two
    // 9s lie past the last channel and are ignored.
    const Case cases[] = {
        {{0, 3}, 2, {0x00600000, 0x00610003, 0x00620003, 0x00630003}, {0, 3, 3, 3}},
        {{1, kKeep}, 2, {0x00600001}, {1, 3, 3, 3}},
        {{4, 0x35303055, 2, 1, 9, 9},
         6,
         {0x00600004, 0x00610000, 0x00620002, 0x00630001},
         {4, 0, 2, 1}},
    };
    for (const Case& c : cases) {
        card_->ClearTranscript();
        EXPECT_EQ(DAC_SetRangeAll(0, c.count, c.codes.data()), 0u);
        EXPECT_EQ(Commands(), c.commands);
        for (unsigned ch = 0; ch < 4; ++ch)
            EXPECT_EQ(Remembered(ch), c.remembered[ch]) << ch;
    }

    card_->ClearTranscript();
    // The first entry is valid, yet channel 0 gets no command and still remembers 4 from the last
    // row above: the whole list is checked before the first write.
    const std::uint32_t bad[] = {1, 5};
    EXPECT_EQ(DAC_SetRangeAll(0, 2, bad), TALMOR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DAC_SetRangeAll(0, 0, nullptr), 0u);
    EXPECT_EQ(DAC_SetRangeAll(0, 1, nullptr), TALMOR_ERROR_INVALID_ADDRESS);
    // An address that is not null but cannot be read gives the same error as a null one.
    GuardPage page(false);
    EXPECT_EQ(DAC_SetRangeAll(0, 1, page.as<std::uint32_t>()), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DAC_SetRangeAll(1, 1, bad), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Remembered(0), 4);
}

TEST_F(AnalogOutTest, OutputCounts) {
    struct Case {
        std::uint32_t channel;
        std::int64_t counts;
        std::uint32_t result;
        std::uint32_t command;
    };
    // The count is passed as 64 bits: cut to 32, 0x100000000 would look like a valid 0. In the
    // last row both arguments are bad and the channel's error wins.
    const Case cases[] = {
        {1, 0x1234, 0, 0x00311234},
        {3, 0xFFFF, 0, 0x0033FFFF},
        {kAll, 0x0100, 0, 0x00A00100},
        // The converters have 16 bits: nothing beyond them is cut to fit.
        {1, 0x10000, TALMOR_ERROR_INVALID_DATA, 0},
        {1, 0x100000000, TALMOR_ERROR_INVALID_DATA, 0},
        {1, -1, TALMOR_ERROR_INVALID_DATA, 0},
        {4, 0, TALMOR_ERROR_INVALID_INDEX, 0},
        {4, 0x10000, TALMOR_ERROR_INVALID_INDEX, 0},
    };
    for (const Case& c : cases) {
        card_->ClearTranscript();
        EXPECT_EQ(DAC_OutputCounts(0, c.channel, c.counts), c.result) << c.counts;
        if (c.result == 0) {
            EXPECT_EQ(Commands(), std::vector<std::uint32_t>{c.command});
        } else {
            EXPECT_TRUE(Commands().empty());
        }
    }
    // The all-channels row replaced the 0xFFFF that channel 3 had before, and the refused rows
    // after it changed nothing.
    EXPECT_EQ(Analog().DacCounts(0), 0x0100) << "the all-channels command";
    EXPECT_EQ(Analog().DacCounts(3), 0x0100);
    EXPECT_EQ(DAC_OutputCounts(1, 0, 0), TALMOR_ERROR_INVALID_INDEX);
}

// The count is (volts - lowest) / span * 65536, rounded to the nearest integer, and must then lie
// in 0 to 65535. The top of a range would be 65536 and is refused. In range 3, -10.0002 V gives
// about -0.66, which rounds to -1 and is refused too.
TEST_F(AnalogOutTest, VoltsToCountsPerRange) {
    struct Case {
        std::uint32_t range;
        double volts;
        std::int32_t count; // -1: refused with 13
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0, 2.5, 0x8000},
        {0, 0.0, 0},
        {0, 5.0, -1}, // 65536
        {0, 5.0 * 65535 / 65536, 0xFFFF},
        {0, -0.0001, -1},
        {0, 2.5 / 65536, 0}, // 0.5: halves go to the even neighbour
        {0, 7.5 / 65536, 2}, // 1.5
        {1, 5.0, 0x8000},
        {2, -5.0, 0},
        {2, 1.0, 39322}, // 6553.6 + 32768
        {3, -10.0, 0},
        {3, 0.0, 0x8000},
        {3, 10.0, -1},
        {3, 20.0 * 32767 / 65536, 0xFFFF},
        {3, -10.0002, -1}, // more than half a count below
        {4, -2.5, 0},
        {4, 2.5, -1},
        {3, nan, -1},
        {3, std::numeric_limits<double>::infinity(), -1},
    };
    for (const Case& c : cases) {
        // The range comes first because the conversion uses it. Clearing the transcript afterwards
        // keeps the range command out of the comparison.
        ASSERT_EQ(DAC_SetRange1(0, 1, c.range), 0u);
        card_->ClearTranscript();
        const std::uint32_t r = DAC_OutputV(0, 1, c.volts);
        if (c.count < 0) {
            EXPECT_EQ(r, TALMOR_ERROR_INVALID_DATA) << c.range << " " << c.volts;
            EXPECT_TRUE(Commands().empty());
        } else {
            EXPECT_EQ(r, 0u) << c.range << " " << c.volts;
            EXPECT_EQ(Commands(),
                      std::vector<std::uint32_t>{0x00310000u | static_cast<std::uint32_t>(c.count)})
                << c.range << " " << c.volts;
        }
    }
}

TEST_F(AnalogOutTest, VoltsNeedAKnownRange) {
    // Never set since the library loaded.
    EXPECT_EQ(DAC_OutputV(0, 0, 1.0), TALMOR_ERROR_NOT_READY);
    ASSERT_EQ(DAC_SetRange1(0, 0, 3), 0u);
    // An all-channels output needs a known range on each of the four channels; here only channel 0
    // has one.
    EXPECT_EQ(DAC_OutputV(0, kAll, 1.0), TALMOR_ERROR_NOT_READY) << "channels 1-3 have none";
    EXPECT_TRUE(Commands().size() == 1u) << "only the range command";

    // A range write that failed leaves the card's range unknown.
    card_->FailNext(1167, kWritePort);
    EXPECT_EQ(DAC_SetRange1(0, 0, 1), 1167u);
    EXPECT_EQ(DAC_OutputV(0, 0, 1.0), TALMOR_ERROR_NOT_READY);
    ASSERT_EQ(DAC_SetRange1(0, kAll, 3), 0u);
    card_->FailNext(1167, kWritePort);
    const std::uint32_t codes[] = {0, 1};
    // The failing write is channel 0's, so its range becomes unknown, while channel 1 is never
    // reached and keeps 3. That is why volts still work on channel 1 below.
    EXPECT_EQ(DAC_SetRangeAll(0, 2, codes), 1167u) << "the first failed write ends it";
    EXPECT_EQ(Remembered(0), -1);
    EXPECT_EQ(Remembered(1), 3);
    EXPECT_EQ(DAC_OutputV(0, 1, 1.0), 0u);
    EXPECT_EQ(DAC_OutputV(0, 4, 1.0), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_EQ(DAC_OutputV(1, 0, 1.0), TALMOR_ERROR_INVALID_INDEX);
}

TEST_F(AnalogOutTest, AllChannelsEachInItsOwnRange) {
    // The same 2.5 V needs different counts: (2.5 + 10) / 20 * 65536 = 0xA000 in range 3, but 2.5
    // / 5 * 65536 = 0x8000 in range 0. Hence one command per channel.
    const std::uint32_t codes[] = {3, 3, 3, 0};
    ASSERT_EQ(DAC_SetRangeAll(0, 4, codes), 0u);
    card_->ClearTranscript();
    EXPECT_EQ(DAC_OutputV(0, kAll, 2.5), 0u);
    EXPECT_EQ(Commands(),
              (std::vector<std::uint32_t>{0x0030A000, 0x0031A000, 0x0032A000, 0x00338000}));
    // A voltage one channel cannot give changes none of them.
    card_->ClearTranscript();
    // 7.0 V fits range 3 but not channel 3's range 0. Every channel is converted before the first
    // write, so channels 0 to 2 keep their old output.
    EXPECT_EQ(DAC_OutputV(0, kAll, 7.0), TALMOR_ERROR_INVALID_DATA);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Analog().DacCounts(0), 0xA000);
}

// The simulated card's input 7 of sequencer 0 is wired to DAC output 0.
TEST_F(AnalogOutTest, AnOutputReadsBackThroughTheLoopedInput) {
    card_->Poke(56, 4, 0x0800);
    ASSERT_EQ(DAC_SetRange1(0, 0, 3), 0u);
    // These voltages fall on whole counts (0xA000, 0x2000 and 0x8000), so no rounding blurs the
    // comparison after the trip to counts and back.
    for (const double volts : {2.5, -7.5, 0.0}) {
        ASSERT_EQ(DAC_OutputV(0, 0, volts), 0u);
        EXPECT_DOUBLE_EQ(Analog().DacVolts(0), volts);
        double v = 99;
        EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 7, 1), 0u);
        EXPECT_DOUBLE_EQ(v, volts);
    }
}

TEST_F(AnalogOutTest, VbWrappersForwardTheirArguments) {
    const std::uint32_t codes[] = {2};
    EXPECT_EQ(VBDAC_SetRangeAll(0, 1, codes), 0u);
    EXPECT_EQ(VBDAC_SetRange1(0, 3, 1), 0u);
    EXPECT_EQ(VBDAC_OutputV(0, 3, 2.5), 0u);
    // 2.5 V is 0x4000 only in range 1. In range 2, which the first call gave to all channels, it
    // would be 0xC000, so this also proves that the second call reached channel 3.
    EXPECT_EQ(Analog().DacCounts(3), 0x4000);
    EXPECT_EQ(VBDAC_OutputCounts(0, 2, 0x1234), 0u);
    EXPECT_EQ(Analog().DacCounts(2), 0x1234);
}

} // namespace
} // namespace talmortest
