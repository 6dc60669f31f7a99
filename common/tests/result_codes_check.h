// The checks both libraries' tables of declared result codes pass (korix_result_codes.h,
// talmor_result_codes.h): each names the problems it finds, none when the table holds.
#pragma once

#include "norvex/function_codes.h"

#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace norvex::test {

// Every name of the build's export list (one a line, as the generator writes it for the
// export test) has its record, and every record is a name of that list.
inline std::vector<std::string> CheckCoversExports(std::span<const FunctionCodes> table,
                                                   const std::string& exportsFile) {
    std::vector<std::string> problems;
    std::ifstream in(exportsFile);
    if (!in) return {"cannot read " + exportsFile};
    std::vector<std::string> exported;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) exported.push_back(line);
    for (const std::string& name : exported)
        if (std::none_of(table.begin(), table.end(),
                         [&](const FunctionCodes& f) { return f.name == name; }))
            problems.push_back(name + " is exported but declares no codes");
    for (const FunctionCodes& f : table)
        if (std::find(exported.begin(), exported.end(), f.name) == exported.end())
            problems.push_back(std::string(f.name) + " declares codes but is not exported");
    return problems;
}

// Every code the library names is one some function declares (a named code no function
// gives is a stale name or a function that does not declare it), and every function that
// returns a code declares some.
inline std::vector<std::string> CheckNamedCodesDeclared(std::span<const FunctionCodes> table) {
    std::vector<std::string> problems;
    if (table.empty()) return {"no functions"};
    for (std::uint32_t code : table.front().named) {
        const bool declared = std::any_of(table.begin(), table.end(), [&](const FunctionCodes& f) {
            return std::binary_search(f.codes.begin(), f.codes.end(), code);
        });
        if (!declared) problems.push_back(std::to_string(code) + " is declared by no function");
    }
    for (const FunctionCodes& f : table)
        if (f.returns == Returns::kCode && f.codes.empty())
            problems.push_back(std::string(f.name) + " returns codes but declares none");
    return problems;
}

} // namespace norvex::test
