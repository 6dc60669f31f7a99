// Intel-hex firmware images (usb/firmware/hex_image.cpp): any text gives nullopt or chunks
// that lie in their byte store, in file order, the store no larger than the text's digits.
#include "fuzz_check.h"
#include "hex_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto image = korix::firmware::ParseIntelHex(fuzz::Text(data, size));
    if (!image) return 0;
    std::size_t next = 0;
    unsigned sum = 0;
    for (const korix::firmware::THexChunk& c : image->Chunks) {
        FUZZ_EXPECT(c.Offset == next);
        FUZZ_EXPECT(std::size_t{c.Offset} + c.Length <= image->Bytes.size());
        for (std::uint8_t b : image->Data(c))
            sum += b;
        next += c.Length;
    }
    FUZZ_EXPECT(next == image->Bytes.size());
    FUZZ_EXPECT(image->Bytes.size() <= size / 2);
    return sum == 0xFFFFFFFFu; // keeps the reads of every byte
}
