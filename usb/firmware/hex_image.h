// Parsing of the firmware upload's inputs: the list text that names an image file for each
// product ID, and the Intel-hex images.  Bytes in, results out: no file or device access,
// so that any input can be fed to it.  Malformed input gives the documented result (a
// line or a file ignored), never a read past the end or an allocation beyond the input's
// own size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korix::firmware {

// One data record of an image: the load address and where its bytes lie in the image's
// byte store.
struct THexChunk {
    std::uint16_t Addr;
    std::uint32_t Offset;
    std::uint32_t Length;
};

// The data records of an image in file order, their bytes kept together in one store.
struct THexChunks {
    std::vector<THexChunk> Chunks;
    std::vector<std::uint8_t> Bytes;
    std::span<const std::uint8_t> Data(const THexChunk& c) const {
        return {Bytes.data() + c.Offset, c.Length};
    }
};

// One usable line of a list text.
struct TListEntry {
    std::uint16_t PID;    // bit 15 cleared
    std::string FileName; // as written, untrimmed
};

// Calls `line` for each line of `text`: lines end at CR, LF or CR LF; the text ends as if
// a CR followed it (so a last line without a break counts, and a final break adds no
// empty line).
template <class F> void ForEachLine(std::string_view text, F&& line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') continue;
        line(text.substr(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    line(text.substr(start));
}

// The usable lines of a list text, in order.  Empty lines and lines starting with ';' are
// skipped, and so are lines without '=', with an empty side, or whose product ID is not
// hexadecimal digits alone.
std::vector<TListEntry> ParseFirmwareList(std::string_view text);

// An Intel-hex image as read from its file.  The text is trimmed of leading and trailing
// bytes up to and including the space; letters count in either case.  Every non-empty line
// must be ':' then hexadecimal digits with an odd length, or the image is rejected
// (nullopt).  Only records of type 00 give chunks; the byte count and checksum are not
// examined.
std::optional<THexChunks> ParseIntelHex(std::string_view text);

} // namespace korix::firmware
