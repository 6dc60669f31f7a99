// ADC calibration files (usb/analog/adc_calibration.cpp).  A file is one or two tables of
// 65536 little-endian entries: the input's first three bytes give the file's length (up to
// a little over two tables), the rest its bytes, repeated to fill it, so that short inputs
// reach every length that matters.
#include "adc.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korix::kCalTableBytes;
    if (size < 3) return 0;
    const std::size_t length = (data[0] | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16) %
                               (2 * kCalTableBytes + 5);
    std::vector<std::uint8_t> file(length);
    if (size > 3) {
        for (std::size_t at = 0; at < length; at += size - 3)
            std::memcpy(file.data() + at, data + 3, std::min(size - 3, length - at));
    }

    std::vector<korix::TCalTable> tables;
    const std::uint32_t r = korix::CalTablesOfFile(file.data(), file.size(), tables);
    if (length < kCalTableBytes) {
        FUZZ_EXPECT(r == 38 && tables.empty());
        return 0;
    }
    FUZZ_EXPECT(r == 0);
    FUZZ_EXPECT(tables.size() == (length >= 2 * kCalTableBytes ? 2u : 1u));
    for (std::size_t k = 0; k < tables.size(); ++k) {
        FUZZ_EXPECT(tables[k].size() == korix::kCalTableEntries);
        for (std::size_t i = 0; i < tables[k].size(); i += 4099) {
            const std::size_t at = k * kCalTableBytes + 2 * i;
            FUZZ_EXPECT(tables[k][i] == (file[at] | file[at + 1] << 8));
        }
    }
    return 0;
}
