// The shared text parsing of both libraries (common/text.cpp): Trim, ParseHex and
// SplitList, each against what its header promises.  The first input byte chooses the
// digit limit and the "0x" prefix of ParseHex; the rest is the text.
#include "fuzz_check.h"
#include "norvex/text.h"

#include <algorithm>

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t maxDigits = data[0] % 10; // 8 and 9: the limit and beyond it
    const bool allowPrefix = (data[0] & 0x10) != 0;
    const std::string_view text = fuzz::Text(data + 1, size - 1);

    const std::string_view trimmed = norvex::Trim(text);
    FUZZ_EXPECT(trimmed.empty() || (!IsSpace(trimmed.front()) && !IsSpace(trimmed.back())));
    FUZZ_EXPECT(text.find(trimmed) != std::string_view::npos);

    if (const auto value = norvex::ParseHex(text, maxDigits, allowPrefix)) {
        std::string_view digits = text;
        if (allowPrefix && digits.size() > 2 && digits[0] == '0' && (digits[1] | 0x20) == 'x')
            digits.remove_prefix(2);
        FUZZ_EXPECT(maxDigits <= 8 && !digits.empty() && digits.size() <= maxDigits);
        std::uint64_t expected = 0;
        for (char c : digits) {
            const char l = static_cast<char>(c | 0x20);
            FUZZ_EXPECT((c >= '0' && c <= '9') || (l >= 'a' && l <= 'f'));
            expected = expected * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : l - 'a' + 10);
        }
        FUZZ_EXPECT(*value == expected);
    }

    const auto entries = norvex::SplitList(text);
    if (trimmed.empty()) {
        FUZZ_EXPECT(entries.empty());
    } else {
        FUZZ_EXPECT(entries.size() ==
                    static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
        for (const std::string& e : entries) {
            FUZZ_EXPECT(e.find(',') == std::string::npos);
            FUZZ_EXPECT(norvex::Trim(e) == e);
        }
    }
    return 0;
}
