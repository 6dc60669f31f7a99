// KORIX_SIMULATE_EVENTS and TALMOR_SIMULATE_EVENTS (common/sim_events.cpp): the scheduled
// events of the simulations, each entry SECONDS=ACTION:TARGET[:VALUE], read with the
// modules' actions and with the cards'.  Entries without "=" name files; the harness reads
// lists only when every entry is an event, so that it never opens a file the input names.
#include "fuzz_check.h"
#include "norvex/sim_events.h"
#include "norvex/text.h"

#include <cmath>
#include <string>

namespace {

using norvex::EventAction;
using norvex::EventArgument;

const EventAction kModuleActions[] = {
    {"unplug", EventArgument::kNone, ""},
    {"replug", EventArgument::kNone, ""},
    {"stall", EventArgument::kByte, "PIPE"},
    {"fail", EventArgument::kCount, "COUNT"},
    {"slow", EventArgument::kRate, "BYTES_PER_SECOND"},
    {"resume", EventArgument::kNone, ""},
};
const EventAction kCardActions[] = {
    {"fail", EventArgument::kCount, "COUNT"},
    {"dmastall", EventArgument::kNone, ""},
    {"resume", EventArgument::kNone, ""},
};

// What the header promises of an event read with `actions`.
void CheckEvent(const norvex::SimEvent& e, std::span<const EventAction> actions) {
    FUZZ_EXPECT(std::isfinite(e.seconds) && e.seconds >= 0);
    FUZZ_EXPECT(e.action < actions.size());
    switch (actions[e.action].argument) {
    case EventArgument::kNone:
        FUZZ_EXPECT(e.argument == 0);
        break;
    case EventArgument::kCount:
        FUZZ_EXPECT(e.argument >= 1 && e.argument <= 4294967295.0 &&
                    e.argument == std::floor(e.argument));
        break;
    case EventArgument::kByte:
        FUZZ_EXPECT(e.argument >= 0 && e.argument <= 255 && e.argument == std::floor(e.argument));
        break;
    case EventArgument::kRate:
        FUZZ_EXPECT(std::isfinite(e.argument) && e.argument > 0);
        break;
    }
}

void Check(std::string_view text, std::span<const EventAction> actions) {
    std::size_t good = 0;
    bool files = false;
    for (const std::string& entry : norvex::SplitList(text)) {
        norvex::SimEvent e;
        if (norvex::ParseEvent(entry, actions, e)) {
            CheckEvent(e, actions);
            ++good;
        }
        if (!entry.empty() && entry.find('=') == std::string::npos) files = true;
    }
    if (files) return;
    std::string diagnostics;
    const auto events = norvex::ParseEventList(text, actions, "EVENTS", "SLOT", &diagnostics);
    // Every entry is kept or described, once; the kept ones in time order, each the same
    // event when read again.
    FUZZ_EXPECT(events.size() == good);
    std::size_t described = 0;
    for (std::size_t at = 0; (at = diagnostics.find('\n', at)) != std::string::npos; ++at)
        ++described;
    // (An entry with a line break inside would make its description two lines.)
    if (text.find_first_of("\r\n") == std::string_view::npos)
        FUZZ_EXPECT(good + described == norvex::SplitList(text).size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) FUZZ_EXPECT(events[i - 1].seconds <= events[i].seconds);
        norvex::SimEvent again;
        FUZZ_EXPECT(norvex::ParseEvent(events[i].text, actions, again));
        FUZZ_EXPECT(again.seconds == events[i].seconds && again.action == events[i].action &&
                    again.target == events[i].target && again.argument == events[i].argument);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    Check(text, kModuleActions);
    Check(text, kCardActions);
    return 0;
}
