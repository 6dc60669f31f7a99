// Test support for the guide tables that are generated from a library's own data: a table
// whose rows cover every 16-bit ID, runs of IDs with the same row merged into one, and the
// text a guide keeps between two marker lines.  Header only.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace norvex::test {

inline std::string Hex4(unsigned id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", id);
    return text;
}

// `header` (with its separator line), then one line per run of IDs from 0000 to FFFF whose
// row (what follows the ID cell; empty for an ID left out) is the same: "| 8000–8003 |row".
inline std::string IdRangeTable(const std::string& header,
                                const std::function<std::string(unsigned)>& rowOf) {
    std::string table = header;
    unsigned first = 0;
    std::string current;
    for (unsigned id = 0; id <= 0x10000; ++id) {
        const std::string row = id <= 0xFFFF ? rowOf(id) : std::string();
        if (row == current && id <= 0xFFFF) continue;
        if (!current.empty())
            table += "| " + Hex4(first) + (id - 1 == first ? "" : "–" + Hex4(id - 1)) + " |" +
                     current + "\n";
        first = id;
        current = row;
    }
    return table;
}

// The text of the file at `path` between the line `begin` (with its line end) and `end`.
inline std::string GuideSection(const char* path, const std::string& begin,
                                const std::string& end) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const std::string opening = begin + "\n";
    const std::size_t from = all.find(opening);
    const std::size_t to = all.find(end, from);
    if (from == std::string::npos || to == std::string::npos) return "(markers not found)";
    return all.substr(from + opening.size(), to - from - opening.size());
}

} // namespace norvex::test
