// The pod's answers to the input poll (podbench/protocol/pod_protocol.cpp) as the poll timer
// takes them into the acquisition log (podbench/window/input_log.cpp): every line of the
// input is one answer, an empty line a poll without one.
#include "fuzz_check.h"
#include "input_log.h"
#include "pod_protocol.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    podbench::TInputLog log;
    std::size_t answers = 0;
    fuzz::ForEachLine(fuzz::Text(data, size), [&](std::string_view line) {
        ++answers;
        podbench::TPollResult poll;
        poll.Answered = !line.empty();
        poll.Answer = std::string(line);
        poll.Image = podbench::ParseInputImage(line);
        if (poll.Image) FUZZ_EXPECT(*poll.Image <= 0xFFFFFF && line.size() > 4);
        const auto outcome = log.Take(poll, podbench::TStamp{});
        if (outcome == podbench::TInputLog::TOutcome::ocLogged)
            FUZZ_EXPECT(log.Image() == *poll.Image);
    });
    FUZZ_EXPECT(log.Lines().size() <= answers);
    for (const std::string& line : log.Lines()) {
        // The time, then ",0" or ",1" for each of the 24 channels.
        FUZZ_EXPECT(std::count(line.begin(), line.end(), ',') >= 24);
        FUZZ_EXPECT(line.back() == '0' || line.back() == '1');
    }
    return 0;
}
