// The numbers typed into PodBench's window (podbench/window/pod_bench.cpp): the COM port in
// decimal, the pod address and channel images in hexadecimal.
#include "fuzz_check.h"
#include "pod_bench.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::Text(data, size));
    if (const auto port = podbench::ParsePortText(text)) FUZZ_EXPECT(*port >= -0x7FFFFFFF);
    if (const auto value = podbench::ParseHexText(text)) FUZZ_EXPECT(*value <= 0x7FFFFFFF);
    return 0;
}
