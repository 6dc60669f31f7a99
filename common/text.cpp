/*
 * Trims, splits and parses short settings text, and fetches text from the system. Blanks and hex
 * digits are recognised by fixed ASCII tests, so the locale plays no part. Malformed hex yields an
 * empty optional instead of a partial value. The two functions that call Windows put the thread's
 * last error back before they return, so callers can use them without disturbing an error code
 * still to be read.
 */
#include "norvex/text.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace norvex {

namespace {
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> ParseHex(std::string_view text, std::size_t maxDigits,
                                      bool allowPrefix) {
    if (allowPrefix && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // The prefix does not count towards maxDigits. Eight digits fill 32 bits, so a larger limit is
    // refused outright and the loop below cannot overflow. A bare "0x" keeps its prefix and fails
    // at the 'x'.
    if (text.empty() || text.size() > maxDigits || maxDigits > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

std::vector<std::string> SplitList(std::string_view list) {
    std::vector<std::string> entries;
    if (Trim(list).empty()) return entries;
    // Empty entries are kept: "a,,b," gives "a", "", "b" and "". Only a wholly blank list gives
    // none.
    for (;;) {
        const std::size_t comma = list.find(',');
        entries.emplace_back(Trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return entries;
}

std::string AnsiFromUtf16(std::u16string_view text) {
    if (text.empty()) return {};
#ifdef _WIN32
    const DWORD saved = ::GetLastError();
    const int units = static_cast<int>(text.size());
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    // The length is passed explicitly, so the size returned counts no terminating zero.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, wide, units, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_ACP, 0, wide, units, out.data(), n, nullptr, nullptr);
    ::SetLastError(saved);
    return out;
#else
    std::string out;
    out.reserve(text.size());
    // A surrogate pair becomes two question marks, one per unit.
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
#endif
}

std::string EnvironmentVariable(const char* name) {
#ifdef _WIN32
    const DWORD saved = ::GetLastError();
    std::string value;
    DWORD n = ::GetEnvironmentVariableA(name, nullptr, 0);
    while (n != 0) {
        value.assign(n, '\0');
        const DWORD m = ::GetEnvironmentVariableA(name, value.data(), n);
        // A fitting call returns the length without the zero, otherwise the size needed with it.
        // For "abc", n is 4 and m is 3.
        if (m < n) {
            value.resize(m);
            break;
        }
        n = m; // grew in between
    }
    if (n == 0) value.clear();
    ::SetLastError(saved);
    return value;
#else
    const char* value = std::getenv(name);
    return value ? value : "";
#endif
}

} // namespace norvex
