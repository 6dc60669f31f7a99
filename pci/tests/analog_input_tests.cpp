// Analog inputs against simulated cards: ranges, rate, channel count and input mode in
// the card's registers, and immediate scans on cards with 16-bit and 32-bit sequencers.
#include "analog.h"
#include "talmor_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace talmortest {
namespace {

using talmorsim::AnalogModel;
using wire::ioctl::kReadPort;
using wire::ioctl::kWritePort;

// kKeep stands in for a range and leaves the card's own range in place. kAll stands in for a
// channel or a channel count in the set-up calls, while the one-channel reads refuse it as a bad
// index.
constexpr std::uint32_t kKeep = TALMOR_KEEP_RANGE;
constexpr std::uint32_t kAll = TALMOR_ALL_CHANNELS;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// All 64 bits of a double.
std::uint64_t Bits(double v) {
    // NaN compares unequal even to itself, so a test that wants one exact NaN, sign and payload
    // included, has to compare the bits. memcpy gets at them without breaking the aliasing rules.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}
// The library's volts for a sample without a value.
constexpr std::uint64_t kNoValueBits = 0xFFF8000000000000;

// Cards: 0C40 (16-bit sequencers, 10 MHz clock), C0E8 (32-bit, two sequencers, register
// 12's 40 MHz), C05C (32-bit, one sequencer).
class AnalogInTest : public TalmorTest {
  protected:
    void Plug(std::uint32_t id) {
        // Whatever starting the card left in the transcript is dropped, so WritesTo and WriteCount
        // see just what the test itself causes. Poke and Peek reach the registers directly and add
        // nothing to the transcript.
        card_ = StartOne(id);
        card_->ClearTranscript();
    }
    // Needs a card whose model has analog parts: for an unknown card id Analog() is null, and the
    // dereference would be invalid.
    AnalogModel& Analog() { return *card_->Analog(); }

    // The register writes a card received at one offset: (width, value).
    std::vector<std::pair<unsigned, std::uint32_t>> WritesTo(std::uint16_t offset) const {
        // In a request's input the register offset is in bytes 0 and 1, low byte first, and the
        // access width in byte 3. The writes stay in the order they were made, so a test can index
        // them as a command sequence.
        std::vector<std::pair<unsigned, std::uint32_t>> out;
        for (const Request& r : Requests(card_, kWritePort))
            if ((r.in[0] | (r.in[1] << 8)) == offset) out.emplace_back(r.in[3], Data(r));
        return out;
    }
    std::size_t WriteCount() const { return Requests(card_, kWritePort).size(); }

    // Set by Plug. The tests that plug their own list through Start leave it null, so they must
    // not use the helpers above.
    std::shared_ptr<Card> card_;
};

// Tests run once per card kind, each on a fresh library.
class AnalogInPerCard : public AnalogInTest, public ::testing::WithParamInterface<std::uint32_t> {};

// Test name suffixes may hold only letters, digits and underscores and must be unique in a suite.
// Four hex digits meet that: 0x0C40 becomes "0C40".
std::string CardName(const ::testing::TestParamInfo<std::uint32_t>& info) {
    char name[8];
    std::snprintf(name, sizeof name, "%04X", static_cast<unsigned>(info.param));
    return name;
}

// A raw sample of a count in a range.
std::uint32_t Sample(int count, std::uint32_t range) {
    // The cast keeps the low 16 bits, so the sign of a negative count cannot run into the range
    // field. Sample(-1600, 1) is 0x0001F9C0: count 0xF9C0, range 1.
    return static_cast<std::uint16_t>(count) | (range << 16);
}

// An accepted argument must change channel 3's four bits and nothing else; a refused one must
// leave the whole register as it was.
TEST_F(AnalogInTest, RangeCodesAndNames) {
    Plug(0xC0E8);
    struct Case {
        std::uint32_t arg;
        std::uint32_t code; // 0xFF: refused with 87
    };
    // Small arguments are the codes themselves, with 6 and everything from 8 up refused. Certain
    // large constants map onto the same codes, for example 0x3530E142 onto 1, and near misses such
    // as 0x3030E142 are refused.
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {2, 2},
        {3, 3},
        {4, 4},
        {5, 5},
        {7, 7},
        {6, 0xFF},
        {8, 0xFF},
        {0x3231E142, 0},
        {0x3530E142, 1},
        {0xBD32E142, 2},
        {0xBC31E142, 3},
        {0x3835E142, 4},
        {0x3331E142, 5},
        {0x3031E142, 7},
        {0x3030E142, 0xFF},
        {0x35303055, 0xFF},
    };
    for (const Case& c : cases) {
        // No accepted argument gives code 6, so filling the register with sixes makes every write
        // to a field visible.
        card_->Poke(28, 4, 0x66666666);
        const std::uint32_t r = ADC_SetRange1(0, 1, 3, c.arg);
        if (c.code == 0xFF) {
            EXPECT_EQ(r, TALMOR_ERROR_INVALID_PARAMETER) << std::hex << c.arg;
            EXPECT_EQ(card_->Peek(28, 4), 0x66666666u) << std::hex << c.arg;
        } else {
            EXPECT_EQ(r, 0u) << std::hex << c.arg;
            // Each channel has four bits, channel 3 those from bit 12 up. Code 1 turns 0x66666666
            // into 0x66661666.
            EXPECT_EQ(card_->Peek(28, 4), (0x66666666u & ~0xF000u) | (c.code << 12))
                << std::hex << c.arg;
        }
    }
}

TEST_F(AnalogInTest, SetRange1OneChannelAllOrKeep) {
    Plug(0xC0E8);
    card_->Poke(24, 4, 0x12345670);
    // All eight fields are replaced, whatever they held. The later call for channel 7 then changes
    // the top digit alone, giving 0x12222222.
    EXPECT_EQ(ADC_SetRange1(0, 0, kAll, 2), 0u);
    EXPECT_EQ(card_->Peek(24, 4), 0x22222222u);
    EXPECT_EQ(card_->Peek(28, 4), 0u) << "the other sequencer's register";
    EXPECT_EQ(ADC_SetRange1(0, 0, 7, 0x3530E142), 0u);
    EXPECT_EQ(card_->Peek(24, 4), 0x12222222u);

    card_->ClearTranscript();
    EXPECT_EQ(ADC_SetRange1(0, 0, 3, kKeep), 0u);
    EXPECT_TRUE(card_->Transcript().empty()) << "keeping the range touches nothing";
    // One index too many in turn: channel 8, sequencer 2 and board 1. Each is refused before a
    // write.
    EXPECT_EQ(ADC_SetRange1(0, 0, 8, 1), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_EQ(ADC_SetRange1(0, 2, 0, 1), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_EQ(ADC_SetRange1(1, 0, 0, 1), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_EQ(WriteCount(), 0u);
}

TEST_F(AnalogInTest, SetRangeAllFillsTheRestFromTheLastEntry) {
    Plug(0xC0E8);
    struct Case {
        std::vector<std::uint32_t> codes;
        std::uint32_t count;
        std::uint32_t before, after;
    };
    // Entry i sets channel i, and the last entry also covers the channels after it. In the first
    // case channel 0 gets 1, channel 1 keeps its 7, and 4 goes to channels 2 to 7: 0x44444471. A
    // last entry of kKeep keeps the rest too. Entries past the eighth are ignored, even the
    // invalid sixes of the third case.
    const Case cases[] = {
        {{1, kKeep, 4}, 3, 0x77777777, 0x44444471},
        {{2, kKeep}, 2, 0x77777777, 0x77777772},
        {{0, 1, 2, 3, 4, 5, 7, 0, 6, 6, 6, 6}, 12, 0x33333333, 0x07543210},
        {{5}, 1, 0, 0x55555555},
    };
    for (const Case& c : cases) {
        card_->Poke(28, 4, c.before);
        EXPECT_EQ(ADC_SetRangeAll(0, 1, c.count, c.codes.data()), 0u);
        EXPECT_EQ(card_->Peek(28, 4), c.after) << std::hex << c.after;
    }

    card_->Poke(28, 4, 0x11111111);
    card_->ClearTranscript();
    // The invalid code comes last, after two good ones. The empty transcript below shows that the
    // whole list is checked before the card is touched, so no channel is set halfway.
    const std::uint32_t bad[] = {2, 3, 6};
    EXPECT_EQ(ADC_SetRangeAll(0, 1, 3, bad), TALMOR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ADC_SetRangeAll(0, 1, 0, nullptr), 0u) << "nothing to set";
    EXPECT_EQ(ADC_SetRangeAll(0, 1, 2, nullptr), TALMOR_ERROR_INVALID_ADDRESS);
    // A pointer that is not null but cannot be read must give the same error as a null one,
    // without a fault in the caller's process.
    GuardPage page(false);
    EXPECT_EQ(ADC_SetRangeAll(0, 1, 2, page.as<std::uint32_t>()), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(card_->Transcript().empty());
    EXPECT_EQ(card_->Peek(28, 4), 0x11111111u);
}

TEST_F(AnalogInTest, RateDivisorFromTheBaseClock) {
    Plug(0xC0E8); // register 12: 40 MHz
    struct Case {
        double hz;
        std::uint32_t divisor; // 0xDEAD: refused with 13, register unchanged
    };
    // The divisor is the clock over the rate, rounded: 40 MHz / 1000 Hz is 40000. A rate of 0 is
    // accepted and writes 0, but a positive rate whose quotient rounds to 0 is refused: 40 / 80 is
    // 0.5, which goes to the even 0. Negative, NaN and infinite rates are refused as well.
    const Case cases[] = {
        {1000.0, 40000},
        {40e6, 1},
        {0.0, 0},
        {16e6, 2}, // 2.5: halves go to the even neighbour
        {32e6, 1}, // 1.25
        {40e6 / 4294967295.0, 4294967295},
        {80e6, 0xDEAD},  // rounds to 0
        {0.001, 0xDEAD}, // 4e10: more than the register holds
        {-1000.0, 0xDEAD},
        {kNaN, 0xDEAD},
        {std::numeric_limits<double>::infinity(), 0xDEAD},
    };
    for (const Case& c : cases) {
        // The marker for a refused case is also the value put into the register first, so the one
        // Peek below checks both a written divisor and an untouched register.
        card_->Poke(20, 4, 0xDEAD);
        EXPECT_EQ(ADC_SetRate(0, 1, c.hz), c.divisor == 0xDEAD ? TALMOR_ERROR_INVALID_DATA : 0u)
            << c.hz;
        EXPECT_EQ(card_->Peek(20, 4), c.divisor) << c.hz;
    }
}

TEST(AnalogRounding, HalvesGoToTheEvenNeighbour) {
    using talmor::analog::RateDivisor;
    struct Case {
        std::uint32_t clock;
        double hz;
        std::uint32_t divisor;
    };
    // Small clocks make exact halves: 5 / 2 is 2.5 and gives 2, 7 / 2 is 3.5 and gives 4. A clock
    // of 1 gives 0.5, which rounds to 0 and so yields no divisor; value_or turns that into the
    // marker.
    for (const Case c : {Case{5, 2.0, 2}, Case{7, 2.0, 4}, Case{9, 2.0, 4}, Case{11, 2.0, 6},
                         Case{3, 2.0, 2}, Case{1, 2.0, 0xDEAD}}) {
        EXPECT_EQ(RateDivisor(c.clock, c.hz).value_or(0xDEAD), c.divisor) << c.clock;
    }
}

TEST_F(AnalogInTest, RateOfACardWithAFixedClock) {
    Plug(0x0C40); // 10 MHz, whatever register 12 holds
    // The divisor comes from 10 MHz: 10,000,000 / 1000 is 10000, stored in register 16 for
    // sequencer 0. Reading the rate back must use the same clock, or it would not return 1000.
    EXPECT_EQ(ADC_SetRate(0, 0, 1000.0), 0u);
    EXPECT_EQ(card_->Peek(16, 4), 10000u);
    double hz = -1;
    EXPECT_EQ(ADC_GetRate(0, 0, &hz), 0u);
    EXPECT_EQ(hz, 1000.0);
}

TEST_F(AnalogInTest, GetRateReadsTheDivisorBack) {
    Plug(0xC0E8);
    struct Case {
        std::uint32_t divisor;
        double hz;
    };
    // The rate is the clock over the stored divisor. A divisor of 0 reads as 0 Hz instead of being
    // divided by, which matches what setting a rate of 0 stores.
    for (const Case c : {Case{40000, 1000.0}, Case{3, 40e6 / 3}, Case{0, 0.0},
                         Case{0xFFFFFFFF, 40e6 / 4294967295.0}}) {
        card_->Poke(16, 4, c.divisor);
        double hz = -1;
        EXPECT_EQ(ADC_GetRate(0, 0, &hz), 0u);
        EXPECT_EQ(hz, c.hz);
    }
    double hz = -1;
    // The failed read must return its own error and still overwrite the caller's -1, so that no
    // old value can pass for a rate.
    card_->FailNext(1167, kReadPort);
    EXPECT_EQ(ADC_GetRate(0, 0, &hz), 1167u);
    EXPECT_EQ(hz, 0.0);
    EXPECT_EQ(ADC_GetRate(0, 0, nullptr), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(ADC_GetRate(0, 2, &hz), TALMOR_ERROR_INVALID_INDEX);
}

// The word the card gets: the highest channel (count - 1) in bits 12-14, doubled with
// single-ended inputs (bit 11), a doubled 8 or more reaching into bit 15; that field is
// cleared first (bit 15 with it when doubled) and every other bit stays (32-bit cards:
// bit 17 set).
TEST_P(AnalogInPerCard, ChannelCountSendsTheCardsWord) {
    struct Case {
        std::uint32_t count;
        std::uint32_t before;
        std::uint32_t after; // 0: refused with 1413
    };
    // Bit 11 of the word before the call decides the doubling. Count 5 on 0x3B85 has highest
    // channel 4, doubled to 8, which gives 0x8B85; on 0x3385, where bit 11 is clear, it stays 4
    // and gives 0x4385. An after value of 0 can mark a refusal because the kept low bits make
    // every accepted word nonzero.
    const Case cases[] = {
        // Single-ended.
        {kAll, 0x3B85, 0xEB85},
        {8, 0x3B85, 0xEB85},
        {1, 0x3B85, 0x0B85},
        {4, 0x3B85, 0x6B85},
        {5, 0x3B85, 0x8B85},
        {1, 0xBB85, 0x0B85}, // not the 8 of an earlier count
        // Differential: the count as it is, 1-8 too.
        {kAll, 0x3385, 0x7385},
        {8, 0x3385, 0x7385},
        {1, 0x3385, 0x0385},
        {4, 0x0385, 0x3385},
        {5, 0x3385, 0x4385},
        {1, 0xB385, 0x8385}, // bit 15 is no part of an undoubled field
        {0, 0x3B85, 0},
        {9, 0x3B85, 0},
        {0, 0x3385, 0},
    };
    const std::uint32_t id = GetParam();
    Plug(id);
    // The 16-bit sequencers have two-byte control registers. The same table serves both card
    // kinds, with bit 17 added to the expected word for the 32-bit one.
    const unsigned width = id == 0x0C40 ? 2 : 4;
    for (const Case& c : cases) {
        card_->Poke(60, width, c.before);
        const std::uint32_t r = ADC_SetChannelCount(0, 1, c.count);
        if (c.after == 0) {
            EXPECT_EQ(r, TALMOR_ERROR_INVALID_INDEX) << c.count;
            EXPECT_EQ(card_->Peek(60, width), c.before);
            continue;
        }
        EXPECT_EQ(r, 0u) << c.count;
        const std::uint32_t expected = width == 4 ? c.after | 0x20000 : c.after;
        EXPECT_EQ(card_->Peek(60, width), expected) << c.count << " " << std::hex << c.before;
    }
}
INSTANTIATE_TEST_SUITE_P(Sequencers, AnalogInPerCard, ::testing::Values(0x0C40u, 0xC0E8u),
                         CardName);

TEST_F(AnalogInTest, DifferentialModeOnBothSequencers16) {
    Plug(0x0C40);
    card_->Poke(56, 2, 0x0805);
    card_->Poke(60, 2, 0x0000);
    // A nonzero mode clears bit 11 in both control registers and 0 sets it. The other bits, such
    // as the 0x0005 of register 56, stay.
    EXPECT_EQ(ADC_SetDifferential(0, 1), 0u);
    EXPECT_EQ(card_->Peek(56, 2), 0x0005u);
    EXPECT_EQ(card_->Peek(60, 2), 0x0000u);
    EXPECT_EQ(WritesTo(56).size(), 1u);
    EXPECT_EQ(WritesTo(56)[0].first, 2u) << "16-bit sequencers take 16-bit writes";
    EXPECT_EQ(ADC_SetDifferential(0, 0), 0u);
    EXPECT_EQ(card_->Peek(56, 2), 0x0805u);
    EXPECT_EQ(card_->Peek(60, 2), 0x0800u);
}

// 32-bit sequencers: every write carries bit 17.  A failure on sequencer 0 still sets
// sequencer 1, and is the result.
TEST_F(AnalogInTest, DifferentialModeOnBothSequencers32) {
    Plug(0xC05C);
    card_->Poke(56, 4, 0x0800);
    card_->Poke(60, 4, 0x0800);
    // The failure hits the next write, which is the one to sequencer 0's register 56. Register 56
    // therefore keeps 0x0800, while register 60 loses bit 11 and gains bit 17. The mode 7 shows
    // that any nonzero value means differential.
    card_->FailNext(1167, kWritePort);
    EXPECT_EQ(ADC_SetDifferential(0, 7), 1167u);
    EXPECT_EQ(card_->Peek(56, 4), 0x0800u);
    EXPECT_EQ(card_->Peek(60, 4), 0x20000u);
    EXPECT_EQ(ADC_SetDifferential(1, 1), TALMOR_ERROR_INVALID_INDEX);
}

// A register that cannot be read is never written back with the read-failure marker in
// it.
TEST_F(AnalogInTest, AFailedReadInAChangeWritesNothing) {
    Plug(0xC0E8);
    const std::uint32_t ranges[] = {1, kKeep};
    std::uint32_t data[16];
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer. All take both buffers,
        // whether they use them or not, so that one table can hold calls with different arguments.
        std::uint32_t (*call)(const std::uint32_t*, std::uint32_t*);
    };
    const Case cases[] = {
        {"SetRange1",
         [](const std::uint32_t*, std::uint32_t*) { return ADC_SetRange1(0, 0, 2, 3); }},
        {"SetRangeAll",
         [](const std::uint32_t* r, std::uint32_t*) { return ADC_SetRangeAll(0, 0, 2, r); }},
        {"SetChannelCount",
         [](const std::uint32_t*, std::uint32_t*) { return ADC_SetChannelCount(0, 0, 3); }},
        {"SetDifferential",
         [](const std::uint32_t*, std::uint32_t*) { return ADC_SetDifferential(0, 1); }},
        {"ScanRaw keeping ranges",
         [](const std::uint32_t*, std::uint32_t* d) {
             return ADC_GetImmediateScanRaw(0, d, kKeep);
         }},
    };
    for (const Case& c : cases) {
        card_->ClearTranscript();
        // One read fails, the first. Each of these calls reads a register to keep part of it, so
        // without a value read there is nothing it may write back. SetDifferential changes two
        // registers on their own, which is why its second one is still written.
        card_->FailNext(1167, kReadPort);
        EXPECT_EQ(c.call(ranges, data), 1167u) << c.what;
        if (std::string(c.what) == "SetDifferential") {
            // The other sequencer is still set.
            EXPECT_EQ(WritesTo(56).size(), 0u);
            EXPECT_EQ(WritesTo(60).size(), 1u);
        } else {
            EXPECT_EQ(WriteCount(), 0u) << c.what;
        }
    }
}

TEST_F(AnalogInTest, SetUpAndScansRefuseWhileAStreamHoldsTheSequencer) {
    Plug(0xC0E8);
    auto& acq = talmor::Board(0).SequencerAcq;
    // This is the array's own address, not a stream, so it must not be followed. It has to be
    // taken back at the end of the test, because shut-down ends the sequencer-0 stream of every
    // board and would take it for one. The checks in between are EXPECTs, which do not leave the
    // test early.
    acq[0].AcquireThread = reinterpret_cast<talmor::TPoolAcquireThread*>(&acq);
    const std::uint32_t codes[] = {1};
    std::uint32_t raw[16];
    double volts[16];
    std::uint32_t one = 0;
    EXPECT_EQ(ADC_SetRange1(0, 0, 1, 1), TALMOR_ERROR_BUSY);
    EXPECT_EQ(ADC_SetRange1(0, 0, 8, 1), TALMOR_ERROR_BUSY) << "busy before the channel";
    EXPECT_EQ(ADC_SetRangeAll(0, 0, 1, codes), TALMOR_ERROR_BUSY);
    EXPECT_EQ(ADC_SetRate(0, 0, 1000.0), TALMOR_ERROR_BUSY);
    EXPECT_EQ(ADC_SetChannelCount(0, 0, 4), TALMOR_ERROR_BUSY);
    EXPECT_EQ(ADC_SetDifferential(0, 1), TALMOR_ERROR_BUSY);
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, raw, 1), TALMOR_ERROR_BUSY);
    EXPECT_EQ(ADC_GetImmediateScanV(0, volts, 1), TALMOR_ERROR_BUSY);
    EXPECT_EQ(ADC_GetImmediateRaw(0, 1, &one, 0, 1), TALMOR_ERROR_BUSY);
    EXPECT_EQ(WriteCount(), 0u);
    // A refused scan still fills the results with its markers, so a caller who ignores the error
    // does not read old memory as samples.
    EXPECT_EQ(raw[0], TALMOR_NO_DATA);
    EXPECT_TRUE(std::isnan(volts[0]));
    // The other sequencer is free for its own set-up.
    EXPECT_EQ(ADC_SetRate(0, 1, 1000.0), 0u);
    acq[0].AcquireThread = nullptr;
}

// Default inputs: sequencer 0 channel c (c + 1) * 0.5 V, channel 7 DAC 0 (0 V);
// sequencer 1 -(c + 1) * 0.5 V.  Range 1 is 0.3125 mV per count: 0.5 V is 1600.
std::vector<std::uint32_t> DefaultScanInRange1(unsigned sequencers) {
    // Slots 0 to 7 belong to sequencer 0 and 8 to 15 to sequencer 1. On a card with one sequencer
    // the upper half stays at the no-data marker. Channel 6, for example, is 3.5 V: 11200 counts,
    // or 0x00012BC0 with its range.
    std::vector<std::uint32_t> raw(16, TALMOR_NO_DATA);
    for (unsigned c = 0; c < 8; ++c) {
        raw[c] = Sample(c == 7 ? 0 : 1600 * static_cast<int>(c + 1), 1);
        if (sequencers == 2) raw[8 + c] = Sample(-1600 * static_cast<int>(c + 1), 1);
    }
    return raw;
}

// A suite of its own because card ids are given per suite: the scans also run on the one-sequencer
// card C05C, which the channel count test, working on sequencer 1, leaves out.
class ImmediateScan : public AnalogInPerCard {};

TEST_P(ImmediateScan, SingleEnded) {
    const std::uint32_t id = GetParam();
    Plug(id);
    const unsigned width = id == 0x0C40 ? 2 : 4;
    // Bit 11 selects single-ended inputs. Without it the channels would be read as pairs and only
    // the first four slots of each sequencer filled.
    card_->Poke(56, width, 0x0800);
    card_->Poke(60, width, 0x0800);
    const unsigned sequencers = id == 0xC05C ? 1 : 2;
    std::vector<std::uint32_t> raw(16, 0xDEADBEEF);
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, raw.data(), 0x3530E142), 0u);
    EXPECT_EQ(raw, DefaultScanInRange1(sequencers));
    // The ranges stay in place.
    EXPECT_EQ(card_->Peek(24, 4), 0x11111111u);
    EXPECT_EQ(card_->Peek(28, 4), 0x11111111u);

    double volts[16];
    // With kKeep this scan relies on the range 1 that the raw scan left in the registers, so the
    // order of the two scans matters.
    EXPECT_EQ(ADC_GetImmediateScanV(0, volts, kKeep), 0u);
    for (unsigned i = 0; i < 16; ++i) {
        if (sequencers == 1 && i >= 8) {
            EXPECT_TRUE(std::isnan(volts[i])) << i;
        } else {
            const double expected = i == 7 ? 0.0 : (i < 8 ? 0.5 : -0.5) * (i % 8 + 1);
            EXPECT_DOUBLE_EQ(volts[i], expected) << i;
        }
    }
    // Both scans must take out every sample they caused, or the next reader of the FIFO would get
    // them first.
    EXPECT_EQ(Analog().FifoDepth(0), 0u);
}
INSTANTIATE_TEST_SUITE_P(Cards, ImmediateScan, ::testing::Values(0x0C40u, 0xC0E8u, 0xC05Cu),
                         CardName);

class ImmediateDifferentialScan : public AnalogInPerCard {};

TEST_P(ImmediateDifferentialScan, PairsFillTheFirstSlots) {
    const std::uint32_t id = GetParam();
    Plug(id);
    // Each pair reads as its even channel minus the odd one: 3.0 - 1.0 is 2.0, -2.0 - 0.5 is -2.5,
    // equal inputs give 0, and 1.0 - 5.0 is -4.0, beyond range 3's -2.56. Sequencer 1 gets the
    // negated inputs, so its last pair hits the upper end, one count short of 2.56.
    const double in[8] = {3.0, 1.0, -2.0, 0.5, 0.25, 0.25, 1.0, 5.0};
    for (unsigned c = 0; c < 8; ++c) {
        Analog().SetInput(0, c, in[c]);
        Analog().SetInput(1, c, -in[c]);
    }
    ASSERT_EQ(ADC_SetDifferential(0, 1), 0u);
    double volts[16];
    EXPECT_EQ(ADC_GetImmediateScanV(0, volts, 3), 0u); // 78.125 uV per count
    for (unsigned s = 0; s < 2; ++s) {
        const double sign = s == 0 ? 1.0 : -1.0;
        EXPECT_DOUBLE_EQ(volts[s * 8 + 0], sign * 2.0);
        EXPECT_DOUBLE_EQ(volts[s * 8 + 1], sign * -2.5);
        EXPECT_DOUBLE_EQ(volts[s * 8 + 2], 0.0);
        EXPECT_DOUBLE_EQ(volts[s * 8 + 3], s == 0 ? -2.56 : 2.56 - 0.000078125)
            << "saturated at the range's ends";
        for (unsigned c = 4; c < 8; ++c)
            EXPECT_EQ(Bits(volts[s * 8 + c]), kNoValueBits) << "pairs fill slots 0-3 only";
    }
    std::uint32_t raw = 0;
    // Channels 5 and 6 are valid indexes, so the calls succeed. With paired inputs they have no
    // slot of their own and come back as no data.
    EXPECT_EQ(ADC_GetImmediateRaw(0, 1, &raw, 5, 3), 0u);
    EXPECT_EQ(raw, TALMOR_NO_DATA);
    double v = 0;
    EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 6, 3), 0u);
    EXPECT_EQ(Bits(v), kNoValueBits);
}
INSTANTIATE_TEST_SUITE_P(Cards, ImmediateDifferentialScan, ::testing::Values(0x0C40u, 0xC0E8u),
                         CardName);

// The commands the cards receive, pinned to their wire values.
TEST_F(AnalogInTest, ImmediateCommandsOnTheWire16) {
    Plug(0x0C40);
    // The word is 0x8000, 0x0800, 0x0020 and 0x0005 together. With bit 5 cleared and range 2 in
    // bits 7 to 9, channel 0's command is 0x8905 and channel 7's 0xF905.
    card_->Poke(56, 2, 0x8825); // bit 5 (a stream's) is cleared, bit 15 kept
    std::uint32_t raw[16];
    ASSERT_EQ(ADC_GetImmediateScanRaw(0, raw, 2), 0u);
    const auto control = WritesTo(56);
    ASSERT_EQ(control.size(), 15u) << "eight channels, then the last seven more times";
    // min holds the channel at 7 for the seven commands after the eighth.
    for (unsigned i = 0; i < 15; ++i) {
        EXPECT_EQ(control[i].first, 2u);
        EXPECT_EQ(control[i].second, 0x8805u | (std::min(i, 7u) << 12) | (2u << 7)) << i;
    }
    const auto resets = WritesTo(48);
    ASSERT_EQ(resets.size(), 2u) << "the FIFO is emptied before and after";
    EXPECT_EQ(resets[0], std::make_pair(4u, 0u));
}

TEST_F(AnalogInTest, ImmediateCommandsOnTheWire32) {
    Plug(0xC0E8);
    std::uint32_t raw[16];
    // Single-ended with bit 5 set. Each command clears bit 5, adds bits 16 and 17, range 2 from
    // bit 7 and the channel from bit 12: 0x30900 for channel 0, 0x37900 for channel 7. One command
    // a channel is enough here, unlike on the 16-bit card.
    card_->Poke(56, 4, 0x0820);
    card_->Poke(16, 4, 40000);
    ASSERT_EQ(ADC_GetImmediateScanRaw(0, raw, 2), 0u);
    const auto commands0 = WritesTo(56);
    ASSERT_EQ(commands0.size(), 8u);
    EXPECT_EQ(commands0[0], std::make_pair(4u, 0x30900u));
    EXPECT_EQ(commands0[7], std::make_pair(4u, 0x37900u));
    EXPECT_EQ(WritesTo(60).size(), 8u);
    EXPECT_EQ(card_->Peek(16, 4), 0u) << "sequencer 0's clock is left stopped";
}

// Samples left in a 32-bit card's FIFO (a stray command, a scan that gave up) do not
// shift the next scan's results.
TEST_F(AnalogInTest, LeftoverSamplesDoNotShiftAScan) {
    Plug(0xC0E8);
    card_->Poke(56, 4, 0x0800);
    card_->Poke(60, 4, 0x0800);
    // The FIFO hands samples out in order, so if this one stayed in it, each later result would
    // land one slot too far along.
    ASSERT_EQ(PIO_Out32(0, 56, 0x37880), 0u); // converts channel 7 into the FIFO
    ASSERT_EQ(Analog().FifoDepth(0), 1u);
    std::vector<std::uint32_t> raw(16);
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, raw.data(), 1), 0u);
    EXPECT_EQ(raw, DefaultScanInRange1(2));
}

TEST_F(AnalogInTest, CountsAndVoltsAtTheRangeEnds) {
    Plug(0xC0E8);
    card_->Poke(56, 4, 0x0800);
    struct Case {
        std::uint32_t range;
        double input;
        int count;
        double volts;
    };
    // Each range has 65536 counts, and the positive end is one count short of the negative one.
    // Range 1 at 0.3125 mV a count runs from -10.24 to 10.2396875 V, and inputs beyond that
    // saturate. In range 3, 1.0 V / 78.125 uV is 12800. The input 24.576 is already one count over
    // range 0 and reads 24.57525.
    const Case cases[] = {
        {1, 10.2396875, 32767, 10.2396875}, {1, 100.0, 32767, 10.2396875},
        {1, -100.0, -32768, -10.24},        {1, -0.0003125, -1, -0.0003125},
        {0, 24.576, 32767, 24.57525},       {0, -24.576, -32768, -24.576},
        {2, -5.12, -32768, -5.12},          {3, 1.0, 12800, 1.0},
        {4, 1.28, 32767, 1.2799609375},     {5, 0.64, 32767, 0.63998046875},
        {5, -1.0, -32768, -0.64},           {7, -20.48, -32768, -20.48},
    };
    for (const Case& c : cases) {
        Analog().SetInput(0, 2, c.input);
        std::uint32_t raw = 0;
        EXPECT_EQ(ADC_GetImmediateRaw(0, 0, &raw, 2, c.range), 0u);
        EXPECT_EQ(raw, Sample(c.count, c.range)) << c.range << " " << c.input;
        double v = 0;
        EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 2, c.range), 0u);
        EXPECT_DOUBLE_EQ(v, c.volts) << c.range << " " << c.input;
    }
}

TEST_F(AnalogInTest, CountsToVolts) {
    using talmor::analog::CountsToVolts;
    // Bits 0 to 15 are the signed count and bits 16 to 18 the range. In 0x7FF97FFF the three range
    // bits are still 1, so the bits above them must not change the result.
    EXPECT_DOUBLE_EQ(CountsToVolts(0x00017FFF), 10.2396875);
    EXPECT_DOUBLE_EQ(CountsToVolts(0x0001FFFF), -0.0003125);
    EXPECT_DOUBLE_EQ(CountsToVolts(0x7FF97FFF), 10.2396875) << "bits 19-30 are not the range";
    EXPECT_DOUBLE_EQ(CountsToVolts(0x00078000), -20.48);
    EXPECT_EQ(CountsToVolts(0), 0.0);
    // No value: the no-data marker, any sample with bit 31, and range 6, which does not
    // exist.
    for (std::uint32_t raw : {0x80000000u, 0x80017FFFu, 0xFFFFFFFFu, 0x00060001u})
        EXPECT_EQ(Bits(CountsToVolts(raw)), kNoValueBits) << std::hex << raw;
}

TEST_F(AnalogInTest, OneChannelReadsCheckTheirArguments) {
    Plug(0xC05C); // one sequencer
    card_->Poke(56, 4, 0x0800);
    std::uint32_t raw = 7;
    double v = 7;
    EXPECT_EQ(ADC_GetImmediateRaw(0, 0, &raw, 1, 1), 0u);
    EXPECT_EQ(raw, Sample(3200, 1));
    card_->ClearTranscript();
    struct Case {
        std::uint64_t board;
        std::uint32_t sequencer, channel, range, result;
    };
    const Case cases[] = {
        {1, 0, 0, 1, TALMOR_ERROR_INVALID_INDEX},     {0, 2, 0, 1, TALMOR_ERROR_INVALID_INDEX},
        {0, 0, 8, 1, TALMOR_ERROR_INVALID_INDEX},     {0, 0, kAll, 1, TALMOR_ERROR_INVALID_INDEX},
        {0, 1, 0, 1, TALMOR_ERROR_INVALID_INDEX}, // the card has no sequencer 1
        {0, 0, 0, 6, TALMOR_ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Both variables are refilled in each round, so the checks show what this call stored and
        // not what an earlier one left.
        raw = 7;
        v = 7;
        EXPECT_EQ(ADC_GetImmediateRaw(c.board, c.sequencer, &raw, c.channel, c.range), c.result);
        EXPECT_EQ(ADC_GetImmediateV(c.board, c.sequencer, &v, c.channel, c.range), c.result);
        EXPECT_TRUE(std::isnan(v));
        // A refused raw read stores 0, not the no-data marker, also for sequencer 1, which this
        // card lacks. For a board or sequencer index out of range the value is not pinned here;
        // the volts are NaN in every case.
        if (c.board == 0 && c.sequencer < 2) {
            EXPECT_EQ(raw, 0u);
        }
    }
    EXPECT_TRUE(card_->Transcript().empty());
}

TEST_F(AnalogInTest, UnusableResultBuffersTouchNothing) {
    Plug(0xC0E8);
    card_->Poke(24, 4, 0x77777777);
    // The page can be read but not written, so a check that merely tried to read the result buffer
    // would let it through.
    GuardPage readOnly(true);
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, nullptr, 1), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, readOnly.as<std::uint32_t>(), 1),
              TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(ADC_GetImmediateScanV(0, nullptr, 1), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(ADC_GetImmediateScanV(0, readOnly.as<double>(), 1), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(ADC_GetImmediateRaw(0, 0, nullptr, 0, 1), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(ADC_GetImmediateV(0, 0, readOnly.as<double>(), 0, 1), TALMOR_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(ADC_GetImmediateV(5, 0, nullptr, 0, 1), TALMOR_ERROR_INVALID_ADDRESS)
        << "the NaN is stored before anything is checked";
    EXPECT_TRUE(card_->Transcript().empty());
    EXPECT_EQ(card_->Peek(24, 4), 0x77777777u);
    // The raw scan looks at the board first, so a bad board wins over a null buffer.
    // ADC_GetImmediateV above does the reverse: board 5 with a null result gives the address
    // error.
    EXPECT_EQ(ADC_GetImmediateScanRaw(1, nullptr, 1), TALMOR_ERROR_INVALID_INDEX);
}

// Conversions that never arrive: a 32-bit card's FIFO holds fewer samples than the scan
// made (30), a failed request mid-scan; either way the results are all no-data.
TEST_F(AnalogInTest, ScansThatGetTooLittle) {
    Plug(0xC0E8);
    struct Case {
        unsigned lost;
        std::uint32_t failOn; // a request code to fail with 1167, or 0
        std::uint32_t result;
    };
    for (const Case c : {Case{AnalogModel::kForever, 0, TALMOR_ERROR_READ_FAULT},
                         Case{1, 0, TALMOR_ERROR_READ_FAULT}, Case{0, kReadPort, 1167u},
                         Case{0, kWritePort, 1167u}}) {
        Analog().LoseConversions(c.lost);
        if (c.failOn) card_->FailNext(1167, c.failOn);
        std::vector<std::uint32_t> raw(16, 0xDEADBEEF);
        EXPECT_EQ(ADC_GetImmediateScanRaw(0, raw.data(), 1), c.result);
        EXPECT_EQ(raw, std::vector<std::uint32_t>(16, TALMOR_NO_DATA));
        double v = 1;
        // Losses and failures are used up by the scan they hit, so both are set again for the
        // volts call. A count of 1 would otherwise be spent already.
        Analog().LoseConversions(c.lost);
        if (c.failOn) card_->FailNext(1167, c.failOn);
        EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 0, 1), c.result);
        EXPECT_TRUE(std::isnan(v));
    }
    Analog().LoseConversions(0);
    std::vector<std::uint32_t> raw(16);
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, raw.data(), 1), 0u) << "and the card recovers";
}

// A 16-bit card's FIFO that stays empty reads as samples without a value.
TEST_F(AnalogInTest, AnEmptyFifoOfA16BitCardGivesNoValues) {
    Plug(0x0C40);
    card_->Poke(56, 2, 0x0800);
    Analog().LoseConversions(AnalogModel::kForever);
    double volts[16];
    // The scan itself succeeds, unlike on a 32-bit card, where missing samples are a read fault.
    // Callers of a 16-bit card have to look for NaN in the values.
    EXPECT_EQ(ADC_GetImmediateScanV(0, volts, 1), 0u);
    for (double v : volts)
        EXPECT_TRUE(std::isnan(v));
}

// TALMOR_SIMULATE_INPUTS: card of the plugged list / sequencer / channel = volts or dacN.
TEST_F(AnalogInTest, InputsFromTheSimulationSetting) {
    // The setting counts plugged cards, the library just the ones it knows. The second card is
    // therefore card 1 in the list below but board 0 in the DAC calls.
    const auto cards = Start({0x1234, 0xC0E8});
    std::string diagnostics;
    Bus::Instance().SetInputsList("1/0/3=2.25, 1/1/0=-7e0,1/0/2=dac1,"
                                  "0/0/0=1,1/2/0=1,1/0/8=1,1/0/1=x,5/0/0=1,1/0/4,1/0/5=dac4",
                                  &diagnostics);
    AnalogModel& analog = *cards[1]->Analog();
    EXPECT_EQ(analog.Input(0, 3), 2.25);
    EXPECT_EQ(analog.Input(1, 0), -7.0);
    EXPECT_EQ(analog.Input(0, 1), 1.0) << "a malformed entry changes nothing";
    // Seven entries are refused: an unknown card, sequencer 2, channel 8, the value x, card 5, an
    // entry without "=" that names no readable file, and dac4. The three good ones among them
    // still take effect.
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 7) << diagnostics;
    EXPECT_EQ(cards[0]->Analog(), nullptr) << "an unknown card has no analog parts";

    // The input was tied to DAC 1 before the DAC was set, so it has to follow the output as it
    // changes and not a value copied when the list was read.
    ASSERT_EQ(DAC_SetRange1(0, 1, 3), 0u); // the C0E8 is board 0
    ASSERT_EQ(DAC_OutputV(0, 1, 2.5), 0u);
    EXPECT_DOUBLE_EQ(analog.Input(0, 2), 2.5);
}

// Waveforms in the list, and files of entries named in it (an entry without "="), one
// entry a line; bad lines are reported with their file and line.
TEST_F(AnalogInTest, InputsFromTheSimulationSettingTakeWaveformsAndFiles) {
    const auto cards = Start({0xC0E8});
    const std::string path = ::testing::TempDir() + "talmor_inputs.txt";
    // Binary mode writes the line ends exactly as given. One line ends in CR LF and the others in
    // LF, and both must parse, as must the blanks around "=" and after dac2.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("# card 0\n\n0/0/4=sine 2 50\r\n0/1/2=1.25\n0/0/5=loud\n0/0/6=counting\n"
               "0/1/3 = dac2 \n0/0/3=sine 1\n",
               f);
    std::fclose(f);
    std::string diagnostics;
    Bus::Instance().SetInputsList("0/0/3=sine 4 1000 0 1, " + path +
                                      ",0/0/0=sine 1,0/0/1=sine 1 2 3 4 5,no-such-inputs.txt",
                                  &diagnostics);
    // The file is gone before the inputs are looked at, so its entries must have been taken in by
    // SetInputsList.
    std::remove(path.c_str());
    AnalogModel& analog = *cards[0]->Analog();
    const auto sine = norvex::Waveform::Sine(4, 1000, 0, 1);
    for (double t : {0.0, 0.00025, 0.0004, 1.7}) {
        SCOPED_TRACE(t);
        EXPECT_DOUBLE_EQ(analog.Input(0, 3, t), sine.At(t)) << "a bad entry after it keeps it";
        EXPECT_DOUBLE_EQ(analog.Input(0, 4, t), norvex::Waveform::Sine(2, 50).At(t));
    }
    EXPECT_EQ(analog.Input(1, 2), 1.25);
    EXPECT_EQ(analog.Input(0, 5), 3.0) << "the default";
    EXPECT_EQ(analog.Input(0, 6, 0.5), 0.0) << "counting has no volts";
    EXPECT_EQ(analog.Input(0, 0), 0.5);
    EXPECT_EQ(analog.Input(0, 1), 1.0);
    ASSERT_EQ(DAC_SetRange1(0, 2, 3), 0u);
    ASSERT_EQ(DAC_OutputV(0, 2, -2.5), 0u);
    EXPECT_DOUBLE_EQ(analog.Input(1, 3), -2.5);

    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 5) << diagnostics;
    EXPECT_NE(diagnostics.find("\"0/0/5=loud\" (" + path + " line 5)"), std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find(path + " line 8"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("\"no-such-inputs.txt\""), std::string::npos) << diagnostics;
}

// Repeated immediate reads walk along a waveform: conversion n of the card (both
// sequencers' immediate commands, counted from plugging) takes place at n x 10 us.  A
// 32-bit card converts sequencer 0's channels then sequencer 1's, 16 a scan; a 16-bit card
// 15 commands a sequencer, the first eight giving the scan's channels.
TEST_F(AnalogInTest, ImmediateReadsFollowAWaveformOnTheCardsConversionClock) {
    struct Case {
        std::uint64_t board;
        unsigned sequencer1First; // conversion number of sequencer 1's channel 0 in a scan
        unsigned perScan;
    };
    const auto cards = Start({0xC0E8, 0x0C40});
    // On the 32-bit card sequencer 1 starts after 8 conversions and a scan takes 16. On the 16-bit
    // card the figures are 15 and 30, because the seven repeated commands count as conversions
    // too.
    for (const Case& c : {Case{0, 8, 16}, Case{1, 15, 30}}) {
        SCOPED_TRACE(c.board);
        AnalogModel& analog = *cards[c.board]->Analog();
        ASSERT_EQ(ADC_SetDifferential(c.board, 0), 0u);
        const auto sine = norvex::Waveform::Sine(4, 1000, 30, 1);
        const auto slow = norvex::Waveform::Sine(0.5, 50, 0, -0.25);
        analog.SetInput(0, 3, sine);
        analog.SetInput(1, 2, slow);
        analog.SetInput(1, 5, norvex::Waveform::Counting());
        std::vector<double> seen;
        for (int scan = 0; scan < 6; ++scan) {
            // Read anew for each scan, so the expected times follow from the card's own count and
            // do not assume that it began at 0.
            const std::uint64_t n = analog.ImmediateConversions();
            double volts[16];
            ASSERT_EQ(ADC_GetImmediateScanV(c.board, volts, 1), 0u);
            EXPECT_EQ(analog.ImmediateConversions(), n + c.perScan);
            const auto expect = [](const norvex::Waveform& w, std::uint64_t conversion) {
                // The exact voltage is rounded to a whole count of range 1 and turned back into
                // volts, as the card's sample would be. With n = 0, sequencer 1's channel 2 on the
                // 16-bit card is conversion 17, taken at 170 us.
                return std::nearbyint(w.At(static_cast<double>(conversion) * 10e-6) / 0.0003125) *
                       0.0003125;
            };
            EXPECT_DOUBLE_EQ(volts[3], expect(sine, n + 3)) << scan;
            EXPECT_DOUBLE_EQ(volts[8 + 2], expect(slow, n + c.sequencer1First + 2)) << scan;
            // A counting input puts the low 16 bits of the conversion number into the sample, read
            // as a signed count, so conversion 13 gives 13 x 0.3125 mV. The two casts repeat the
            // wrap past 32767.
            EXPECT_DOUBLE_EQ(volts[8 + 5],
                             static_cast<double>(static_cast<std::int16_t>(
                                 static_cast<std::uint16_t>(n + c.sequencer1First + 5))) *
                                 0.0003125)
                << "a counting input reads its conversion number";
            EXPECT_EQ(volts[0], 0.5) << "a DC input stays put";
            seen.push_back(volts[3]);
        }
        // std::unique finds equal neighbours only, so the values are sorted first.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "six different points";
    }
}

TEST_F(AnalogInTest, VbWrappersForwardTheirArguments) {
    Plug(0xC0E8);
    // Setting and reading sequencer 1 through the wrappers must agree, which a wrapper that mixed
    // up board and sequencer could not do with a single board plugged.
    EXPECT_EQ(VBADC_SetRate(0, 1, 1000.0), 0u);
    double hz = 0;
    EXPECT_EQ(VBADC_GetRate(0, 1, &hz), 0u);
    EXPECT_EQ(hz, 1000.0);
    EXPECT_EQ(VBADC_SetRange1(0, 0, kAll, 3), 0u);
    EXPECT_EQ(card_->Peek(24, 4), 0x33333333u);
    // Single-ended, so that channel 1 is its own input with the default 1.0 V. As a pair, slot 1
    // would be channel 2 minus channel 3, or -0.5 V.
    card_->Poke(56, 4, 0x0800);
    double v = 0;
    EXPECT_EQ(VBADC_GetImmediateV(0, 0, &v, 1, 1), 0u);
    EXPECT_DOUBLE_EQ(v, 1.0);
}

} // namespace
} // namespace talmortest
