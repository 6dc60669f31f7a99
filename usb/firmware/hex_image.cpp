#include "hex_image.h"

#include <algorithm>

namespace korix::firmware {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool AllHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; });
}

// The value of hexadecimal digits already checked (the low 32 bits of longer text).
std::uint32_t HexValue(std::string_view digits) {
    std::uint32_t v = 0;
    for (char c : digits)
        v = v << 4 | static_cast<std::uint32_t>(HexDigit(c));
    return v;
}

bool ValidRecordLine(std::string_view line) {
    return line.empty() || (line.front() == ':' && line.size() % 2 == 1 && AllHex(line.substr(1)));
}

// A record of type 00: characters 8 and 9 (counting the ':' as character 1) are "00".
bool IsDataRecord(std::string_view line) {
    return line.size() >= 9 && line[7] == '0' && line[8] == '0';
}

// The data characters of a data record: characters 10 up to the checksum's two.
std::string_view DataDigits(std::string_view line) {
    return line.size() > 11 ? line.substr(9, line.size() - 11) : std::string_view();
}

std::string_view TrimControl(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

} // namespace

std::vector<TListEntry> ParseFirmwareList(std::string_view text) {
    std::vector<TListEntry> entries;
    ForEachLine(text, [&](std::string_view line) {
        if (line.empty() || line.front() == ';') return;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view pid = line.substr(0, eq);
        const std::string_view file = line.substr(eq + 1);
        if (pid.empty() || file.empty() || !AllHex(pid)) return;
        entries.push_back({static_cast<std::uint16_t>(HexValue(pid) & 0x7FFF), std::string(file)});
    });
    return entries;
}

std::optional<THexChunks> ParseIntelHex(std::string_view text) {
    text = TrimControl(text);
    // First pass: every line valid; count what the chunks will need.
    bool valid = true;
    std::size_t records = 0, bytes = 0;
    ForEachLine(text, [&](std::string_view line) {
        if (!valid) return;
        if (!ValidRecordLine(line)) {
            valid = false;
            return;
        }
        if (IsDataRecord(line)) {
            ++records;
            bytes += DataDigits(line).size() / 2;
        }
    });
    if (!valid) return std::nullopt;
    // A store larger than a 32-bit offset can reach cannot come from a file read whole.
    if (bytes > 0xFFFFFFFFu) return std::nullopt;
    THexChunks image;
    image.Chunks.reserve(records);
    image.Bytes.reserve(bytes);
    ForEachLine(text, [&](std::string_view line) {
        if (!IsDataRecord(line)) return;
        const std::string_view digits = DataDigits(line);
        const auto offset = static_cast<std::uint32_t>(image.Bytes.size());
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            image.Bytes.push_back(
                static_cast<std::uint8_t>(HexDigit(digits[i]) << 4 | HexDigit(digits[i + 1])));
        image.Chunks.push_back({static_cast<std::uint16_t>(HexValue(line.substr(3, 4))), offset,
                                static_cast<std::uint32_t>(digits.size() / 2)});
    });
    return image;
}

} // namespace korix::firmware
