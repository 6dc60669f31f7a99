// What an exported function declares it can give back, as its library's export table says
// (the "## codes:" lines of usb/core/exports.tbl and pci/core/exports.tbl).  The build
// generates one table of these per library, korix_result_codes.h and talmor_result_codes.h
// (CMake targets korix_result_codes and talmor_result_codes), for tests that check the
// codes the functions really return:
//
//     #include "korix_result_codes.h"
//     const norvex::FunctionCodes* f = FindKorixResultCodes("DIO_Read1");
//     EXPECT_TRUE(f->Allows(DIO_Read1(0, 99, &level)));
//
// Every exported name (plain, underscore twin, VB wrapper) has its record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace norvex {

// What a function returns: a result code, or a value (a slot, a mask, a count, a register's
// contents) that is no code.
enum class Returns { kCode, kValue };

struct FunctionCodes {
    std::string_view name;     // the exported name
    std::string_view function; // the plain name of the function it reaches
    Returns returns;
    // A value function that leaves one of `codes` as the thread's last error.
    bool lastError;
    // System errors the library names no code for (a failed transfer's, a file's) pass
    // through unchanged.
    bool systemErrors;
    // The codes it gives, in ascending order: its results, or for a value function the last
    // errors it leaves (none when it leaves none).
    std::span<const std::uint32_t> codes;
    // Every code the library names, in ascending order.
    std::span<const std::uint32_t> named;

    // Whether the function may give `code`: as its result, or (a value function) as the
    // last error it leaves.  A system error passes when the library passes them through
    // and names no code of its own with that number.
    constexpr bool Allows(std::uint32_t code) const {
        if (std::binary_search(codes.begin(), codes.end(), code)) return true;
        return systemErrors && !std::binary_search(named.begin(), named.end(), code);
    }
};

} // namespace norvex
