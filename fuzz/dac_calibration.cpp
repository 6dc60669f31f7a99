// Output calibration text files (usb/analog/dac_output.cpp): one decimal value per line,
// 65536 of them.  The input's first three bytes give the text's length (up to 256 KiB), the
// rest its bytes, repeated to fill it, so that short inputs reach a whole table.
#include "dac.h"
#include "fuzz_check.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The first line of `text` with something other than blanks and control characters.
std::string_view FirstValueLine(std::string_view text) {
    for (;;) {
        const std::size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ')
            line.remove_prefix(1);
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ')
            line.remove_suffix(1);
        if (!line.empty() || end == std::string_view::npos) return line;
        text.remove_prefix(end + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t length =
        (data[0] | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16) % (1u << 18);
    std::string text(length, '\0');
    if (size > 3) {
        for (std::size_t at = 0; at < length; at += size - 3)
            std::memcpy(text.data() + at, data + 3, std::min(size - 3, length - at));
    } else {
        text.clear();
    }
    const std::string original = text;
    text.push_back('\r'); // as the file reader leaves it

    std::vector<std::uint8_t> table;
    const std::uint32_t r = korix::ParseDacCalText(text, table);
    FUZZ_EXPECT(r == 0 || r == 13 || r == 38);
    FUZZ_EXPECT(table.size() == 2 * std::size_t{korix::kDacCalEntries});
    if (r != 0) return 0;
    // A whole table takes at least two bytes a value.
    FUZZ_EXPECT(original.size() + 1 >= 2 * std::size_t{korix::kDacCalEntries});
    std::string_view first = FirstValueLine(original);
    if (!first.empty() && first.front() == '+') first.remove_prefix(1);
    long long value = 0;
    const auto parsed = std::from_chars(first.data(), first.data() + first.size(), value);
    FUZZ_EXPECT(parsed.ec == std::errc() && parsed.ptr == first.data() + first.size());
    FUZZ_EXPECT(value >= -2147483648LL && value <= 2147483647LL);
    FUZZ_EXPECT(table[0] == static_cast<std::uint8_t>(value) &&
                table[1] == static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> 8));
    return 0;
}
