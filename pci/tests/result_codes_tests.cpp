// The declared result codes of the export table (talmor_result_codes.h) against the names the
// build exports and the codes the header names; and how a record answers for a code.
#include "result_codes_check.h"
#include "talmor_result_codes.h"

#include <gtest/gtest.h>

namespace {

TEST(TalmorResultCodes, EveryExportedNameDeclaresItsCodes) {
    EXPECT_EQ(norvex::test::CheckCoversExports(TalmorResultCodes(), TALMOR_EXPORTS_FILE),
              std::vector<std::string>{});
}

TEST(TalmorResultCodes, EveryNamedCodeIsDeclared) {
    EXPECT_EQ(norvex::test::CheckNamedCodesDeclared(TalmorResultCodes()),
              std::vector<std::string>{});
}

TEST(TalmorResultCodes, AllowsTheDeclaredCodesAndUnnamedSystemErrors) {
    struct Case {
        const char* name;
        std::uint32_t code;
        bool allowed;
    } cases[] = {
        {"PIO_Out8", 0, true},
        {"_PIO_Out8", 1413, true},         // the index group's, under the underscore twin
        {"VBPIO_Out8", 1167, true},        // a driver's error the library names no code for
        {"PIO_Out8", 170, false},          // a named code it does not declare
        {"BRD_GetSerialNumber", 0, false}, // never succeeds
        {"BRD_GetSerialNumber", 50, true},
        {"BRD_GetNameA", 1359, true},    // a null length
        {"ADC_AcquireEnd", 1167, false}, // sends no driver request of its own
        {"PIO_In8", 30, true},           // a last error of a value function
    };
    for (const Case& c : cases) {
        const norvex::FunctionCodes* f = FindTalmorResultCodes(c.name);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->Allows(c.code), c.allowed) << c.name << " " << c.code;
    }
    EXPECT_EQ(FindTalmorResultCodes("PIO_In8")->returns, norvex::Returns::kValue);
    EXPECT_EQ(FindTalmorResultCodes("PIO_NoSuchFunction"), nullptr);
}

} // namespace
