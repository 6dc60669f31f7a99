// The board finder's list in the registry (pci/core/board_exports.cpp): a value's type
// and raw bytes as the registry returns them, any length, odd ones too.  The first input
// byte picks the type (string, expandable string, number, binary); the rest is the data.
// The name is then made 8-bit as BRD_GetNameA makes it.
#include "board_list.h"
#include "fuzz_check.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::uint32_t kTypes[] = {talmor::os::kRegSz, talmor::os::kRegExpandSz,
                                               talmor::os::kRegDword, 3};
    const std::uint32_t type = kTypes[data[0] % 4];
    const std::vector<std::uint8_t> value(data + 1, data + size);
    const auto text = talmor::BoardListText(type, value);
    const bool isText = type == talmor::os::kRegSz || type == talmor::os::kRegExpandSz;
    FUZZ_EXPECT(text.has_value() == isText);
    if (!text) return 0;
    FUZZ_EXPECT(text->size() <= value.size() / 2);
    FUZZ_EXPECT(text->find(u'\0') == talmor::os::WString::npos);
    FUZZ_EXPECT(talmor::os::WideToAnsi(*text).size() >= text->size());
    return 0;
}
