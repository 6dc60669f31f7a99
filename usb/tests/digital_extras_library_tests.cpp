// The digital extras in the built library as an application sees it, in every export form:
// KORIX_SIMULATE=8010/oldfw,8010,800C,8001 gives slot 0 an 8010 with the older firmware,
// slot 1 one with the newer, slot 2 an 800C (SPI) and slot 3 an 8001 (timing generator,
// debounce).
#include "korix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Calls form 0 (plain), 1 (underscore twin) or 2 (VB wrapper) of a function.
#define FORM_CALL(form, fn, ...)                                                                   \
    ((form) == 0 ? fn(__VA_ARGS__) : (form) == 1 ? _##fn(__VA_ARGS__) : VB##fn(__VA_ARGS__))

constexpr std::uint32_t kOlder = 0, kNewer = 1, kSpi = 2, kSync = 3;

// Every function of the newer firmware through one form on one slot, and their results.
std::vector<std::uint32_t> EveryNewerFunction(int form, std::uint32_t slot) {
    std::vector<std::uint32_t> r;
    double timeout = 60000;
    std::uint8_t bytes[4] = {0, 8, 0, 0};
    std::uint32_t n = 4;
    r.push_back(FORM_CALL(form, WDG_SetConfig, slot, &timeout, bytes, &n));
    n = 2;
    r.push_back(FORM_CALL(form, WDG_GetStatus, slot, bytes, &n));
    r.push_back(FORM_CALL(form, WDG_Pet, slot, 0));
    r.push_back(FORM_CALL(form, DIO_Automap_ClearTable, slot));
    n = 2;
    r.push_back(FORM_CALL(form, DIO_Automap_SetTable, slot, bytes, &n));
    std::uint16_t entry = 0x0800;
    r.push_back(FORM_CALL(form, DIO_Automap_AddEntry, slot, &entry));
    n = 2;
    r.push_back(FORM_CALL(form, DIO_PWM_Start, slot, bytes, &n));
    r.push_back(FORM_CALL(form, DIO_Latch_SetDivisor, slot, bytes));
    r.push_back(FORM_CALL(form, DIO_Latch_Reset, slot));
    std::uint8_t a[4], b[4], c[4];
    n = 4;
    r.push_back(FORM_CALL(form, DIO_Latch_Read, slot, a, b, c, &n));
    n = 2;
    r.push_back(FORM_CALL(form, DIO_Deb_SetConfig, slot, bytes, &n));
    r.push_back(FORM_CALL(form, DIO_Deb_ReadAll, slot, a));
    return r;
}

TEST(DigitalExtrasLibrary, OlderFirmwareAnswers50InEveryForm) {
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        EXPECT_EQ(EveryNewerFunction(form, kOlder), std::vector<std::uint32_t>(12, 50));
        EXPECT_EQ(EveryNewerFunction(form, kNewer), std::vector<std::uint32_t>(12, 0));
        for (std::uint32_t slot : {kOlder, kNewer})
            EXPECT_EQ(FORM_CALL(form, DIO_Automap_SetTickDivisor, slot, nullptr), 50u);
    }
}

TEST(DigitalExtrasLibrary, SpiSyncDebounceAndSnapshotsInEveryForm) {
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        const auto value = static_cast<std::uint8_t>(0x40 + form);
        ASSERT_EQ(FORM_CALL(form, DIO_SPI_Write, kSpi, 3, 0x21, value), 0u);
        std::uint8_t read = 0;
        ASSERT_EQ(FORM_CALL((form + 1) % 3, DIO_SPI_Read, kSpi, 3, 0x21, &read), 0u);
        EXPECT_EQ(read, value);

        double rate = 1000, a = 1, b = 2, c = 100;
        ASSERT_EQ(FORM_CALL(form, DIO_CSA_DoSync, kSync, &rate, &a, &b, &c), 0u);
        EXPECT_EQ(rate, 1000);
        EXPECT_EQ(c, 85);

        ASSERT_EQ(FORM_CALL(form, DIO_CSA_DebounceSet, kSync, 0), 0u);
        Bytes block(8, 0);
        ASSERT_EQ(FORM_CALL(form, DIO_CSA_DebounceReadAll, kSync, block.data()), 0u);
        EXPECT_EQ(block, Bytes(8, 0xFF)); // every input 1 at power-up

        Bytes snapshots(10, 0);
        std::uint32_t size = 10;
        ASSERT_EQ(FORM_CALL(form, DIO_CSA_ReadAllString, kSync, snapshots.data(), &size), 0u);
        EXPECT_EQ(size, 8u);

        EXPECT_EQ(FORM_CALL(form, DIO_SPI_Write, kSync, 0, 0, 0), 1349u);
        EXPECT_EQ(FORM_CALL(form, DIO_CSA_DoSync, kSpi, &rate, &a, &b, &c), 1349u);
    }
}

} // namespace
