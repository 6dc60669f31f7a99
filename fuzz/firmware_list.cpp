// The firmware list text (usb/firmware/hex_image.cpp): every entry it gives names a file
// (one line's text after '=') and a product ID with bit 15 clear.
#include "fuzz_check.h"
#include "hex_image.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    const auto entries = korix::firmware::ParseFirmwareList(text);
    const auto breaks = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }));
    FUZZ_EXPECT(entries.size() <= breaks + 1);
    for (const korix::firmware::TListEntry& e : entries) {
        FUZZ_EXPECT(e.PID <= 0x7FFF);
        FUZZ_EXPECT(!e.FileName.empty());
        FUZZ_EXPECT(e.FileName.find_first_of("\r\n") == std::string::npos);
        FUZZ_EXPECT(text.find(e.FileName) != std::string_view::npos);
    }
    return 0;
}
