// Channel images, hexadecimal texts and the baud table.
#include "pod_protocol.h"

#include <gtest/gtest.h>

namespace podbench {
namespace {

TEST(ChannelImage, IsSixUpperCaseDigitsHighByteFirst) {
    EXPECT_EQ(HexImage(0x800001), "800001"); // channels 23 and 0
    EXPECT_EQ(HexImage(0x00FF00), "00FF00"); // channels 8-15
    EXPECT_EQ(HexImage(0xABCDEF), "ABCDEF");
    EXPECT_EQ(HexByte(0x1F), "1F");
    EXPECT_EQ(HexByte(0), "00");
}

struct InputCase {
    const char* answer;
    std::optional<std::uint32_t> image;
};

class InputAnswer : public testing::TestWithParam<InputCase> {};

TEST_P(InputAnswer, IsTakenOnlyWhenWellFormed) {
    EXPECT_EQ(ParseInputImage(GetParam().answer), GetParam().image);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, InputAnswer,
    testing::Values(InputCase{"0F0001", 0x0F0001}, // channels 16-19 and 0 high
                    InputCase{"FFFFFF", 0xFFFFFF},
                    InputCase{"0f0001", std::nullopt}, // lower-case digit
                    InputCase{"0F00", std::nullopt},   // four characters or fewer
                    InputCase{"0F000", 0x0F0000},      // the low pair cut short: "0"
                    InputCase{"12345", 0x123405},
                    InputCase{"0F0001A", 0x0F0001}, // characters past the sixth are checked only
                    InputCase{"0F0001G", std::nullopt}, InputCase{"0F 001", std::nullopt},
                    InputCase{"ERROR!", std::nullopt}));

TEST(BaudTable, HoldsTheSevenRatesWithNineSixHundredAtStart) {
    const std::uint32_t rates[] = {1200, 2400, 4800, 9600, 14400, 19200, 28800};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(BaudRate(i), rates[i]);
        EXPECT_EQ(BaudIndex(kBaudRates[static_cast<std::size_t>(i)]), i);
    }
    EXPECT_EQ(BaudRate(kStartBaudIndex), 9600u);
    EXPECT_EQ(BaudIndex("38400"), -1);
    EXPECT_EQ(BaudRate(-1), 0u);
}

} // namespace
} // namespace podbench
