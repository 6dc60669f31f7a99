// The declared result codes of the export table (korix_result_codes.h) against the names the
// build exports and the codes the header names; and how a record answers for a code.
#include "korix_result_codes.h"
#include "result_codes_check.h"

#include <gtest/gtest.h>

namespace {

TEST(KorixResultCodes, EveryExportedNameDeclaresItsCodes) {
    EXPECT_EQ(norvex::test::CheckCoversExports(KorixResultCodes(), KORIX_EXPORTS_FILE),
              std::vector<std::string>{});
}

TEST(KorixResultCodes, EveryNamedCodeIsDeclared) {
    EXPECT_EQ(norvex::test::CheckNamedCodesDeclared(KorixResultCodes()),
              std::vector<std::string>{});
}

TEST(KorixResultCodes, EveryFormFindsItsFunction) {
    for (const char* name :
         {"KORIX_QuerySimplePNPData", "_KORIX_GetPNPData", "VBKORIX_QuerySimplePNPData"}) {
        const norvex::FunctionCodes* f = FindKorixResultCodes(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->function, "KORIX_QuerySimplePNPData");
    }
    EXPECT_EQ(FindKorixResultCodes("DACOutputOpenNoClear")->function, "DACOutputOpen");
    EXPECT_EQ(FindKorixResultCodes("KORIX_NoSuchFunction"), nullptr);
    EXPECT_EQ(FindKorixResultCodes(""), nullptr);
}

TEST(KorixResultCodes, AllowsTheDeclaredCodesAndUnnamedSystemErrors) {
    struct Case {
        const char* name;
        std::uint32_t code;
        bool allowed;
    } cases[] = {
        {"DIO_Read1", 487, true},     // its own
        {"DIO_Read1", 1413, true},    // the index group's
        {"DIO_Read1", 1359, true},    // the boundary's
        {"DIO_Read1", 1167, true},    // a system error the library names no code for
        {"DIO_Read1", 13, false},     // a named code it does not declare
        {"DACOutputAbort", 50, true}, // a stub that gives one code
        {"DACOutputAbort", 1359, false},
        {"DACOutputAbort", 0, false},
        {"DEB_SetInterface", 0, false},   // never succeeds
        {"ResolveDeviceIndex", 52, true}, // a last error of a value function
        {"ResolveDeviceIndex", 1617, false},
        {"KORIX_ReloadDeviceLinks", 1167, false}, // no transfer: no system error passes
    };
    for (const Case& c : cases) {
        const norvex::FunctionCodes* f = FindKorixResultCodes(c.name);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->Allows(c.code), c.allowed) << c.name << " " << c.code;
    }
}

TEST(KorixResultCodes, ValueFunctionsSayWhatTheyLeave) {
    const norvex::FunctionCodes* devices = FindKorixResultCodes("GetDevices");
    EXPECT_EQ(devices->returns, norvex::Returns::kValue);
    EXPECT_FALSE(devices->lastError);
    const norvex::FunctionCodes* resolve = FindKorixResultCodes("ResolveDeviceIndex");
    EXPECT_EQ(resolve->returns, norvex::Returns::kValue);
    EXPECT_TRUE(resolve->lastError);
    EXPECT_EQ(FindKorixResultCodes("DIO_Read1")->returns, norvex::Returns::kCode);
}

} // namespace
