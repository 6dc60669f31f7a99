// Parsing of the short texts the libraries and tools read: hexadecimal numbers and the
// comma-separated *_SIMULATE lists of the process environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// Removes leading and trailing white space.
std::string_view Trim(std::string_view text);

// A hexadecimal number of 1 to maxDigits digits (either case); with allowPrefix a leading
// "0x" or "0X" is accepted (and not counted).  nullopt for anything else, including
// empty text, signs, spaces and values longer than maxDigits digits.  maxDigits <= 8.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::size_t maxDigits,
                                      bool allowPrefix = false);

// Splits a list at commas; every entry is trimmed, empty entries are kept (so that a
// caller can report them).  An empty or blank text is an empty list.
std::vector<std::string> SplitList(std::string_view list);

// UTF-16 text in the system's ANSI code page (Windows); elsewhere characters beyond
// ASCII become '?'.  The thread's last error is kept.
std::string AnsiFromUtf16(std::u16string_view text);

// The value of a variable in the process environment as it is now (on Windows the C
// runtime's copy is taken at its start and misses a variable set just before a library
// is loaded); empty when unset.
std::string EnvironmentVariable(const char* name);

} // namespace norvex
