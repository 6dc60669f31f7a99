/*
 * Turns a text list of timed events into SimEvent records in time order. ParseEventList splits the
 * list at commas: an entry with "=" is itself an event, another names a file with one event on a
 * line. Either way the text goes to ParseEvent, which cuts its fields off from left to right with
 * Take and checks the action against the caller's table. An entry that does not parse is left out
 * and, when the caller gave a diagnostics string, reported there with its place and the accepted
 * forms.
 */
#include "norvex/sim_events.h"

#include "norvex/lines.h"
#include "norvex/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace norvex {

namespace {

// A finite decimal number filling the whole text (no sign).
bool ParseDecimal(std::string_view text, double& value) {
    // from_chars would take a leading minus by itself, so signs are refused first; a time or rate
    // can thus never be negative.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    const char* const end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The stop test refuses trailing text such as "1.5s"; isfinite refuses "inf" and "nan", which
    // from_chars accepts.
    return ec == std::errc() && stop == end && std::isfinite(value);
}

// A decimal whole number of at most 10 digits that fits 32 bits.
bool ParseWhole(std::string_view text, std::uint32_t& value) {
    // Ten digits reach at most 9999999999, so the 64-bit sum cannot overflow before the 32-bit
    // range check. Leading zeros count as digits.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Takes the text up to the next `separator` (or all of it) off the front, trimmed.
std::string_view Take(std::string_view& text, char separator, bool& found) {
    const std::size_t at = text.find(separator);
    found = at != std::string_view::npos;
    // Without a separator `at` is npos, and substr then takes the whole text.
    const std::string_view part = Trim(text.substr(0, at));
    text = found ? text.substr(at + 1) : std::string_view{};
    return part;
}

std::string Expected(std::span<const EventAction> actions, std::string_view targetName) {
    std::string out = "expected SECONDS=ACTION:" + std::string(targetName) + "[:VALUE], one of ";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::string(actions[i].name) + ":" + std::string(targetName);
        if (actions[i].argument != EventArgument::kNone)
            out += ":" + std::string(actions[i].valueName);
    }
    return out;
}

} // namespace

// Fills `event` field by field, so a false return can leave it partly written. In "1.5=NAME:3" the
// seconds become 1.5, the action the index of NAME in `actions`, and the target 3.
bool ParseEvent(std::string_view entry, std::span<const EventAction> actions, SimEvent& event) {
    bool found = false;
    std::string_view rest = entry;
    const std::string_view time = Take(rest, '=', found);
    if (!found || !ParseDecimal(time, event.seconds)) return false;
    const std::string_view name = Take(rest, ':', found);
    if (!found) return false;
    const auto action = std::find_if(actions.begin(), actions.end(),
                                     [&](const EventAction& a) { return a.name == name; });
    if (action == actions.end()) return false;
    event.action = static_cast<std::size_t>(action - actions.begin());
    bool more = false;
    const std::string_view target = Take(rest, ':', more);
    if (!ParseWhole(target, event.target)) return false;
    if (action->argument == EventArgument::kNone) {
        event.argument = 0;
        // An action without a value refuses even a bare trailing colon, which sets `more`.
        return !more;
    }
    if (!more) return false;
    // The rest is not split again, so a further colon ends up in the value and makes its number
    // fail to parse.
    const std::string_view value = Trim(rest);
    switch (action->argument) {
    case EventArgument::kCount: {
        std::uint32_t count = 0;
        if (!ParseWhole(value, count) || count == 0) return false;
        event.argument = count;
        return true;
    }
    case EventArgument::kByte: {
        const auto byte = ParseHex(value, 2, /*allowPrefix=*/true);
        if (!byte) return false;
        event.argument = *byte;
        return true;
    }
    case EventArgument::kRate:
        return ParseDecimal(value, event.argument) && event.argument > 0;
    default:
        return false;
    }
}

std::vector<SimEvent> ParseEventList(std::string_view list, std::span<const EventAction> actions,
                                     const char* variable, std::string_view targetName,
                                     std::string* diagnostics) {
    std::vector<SimEvent> events;
    const auto report = [&](std::string_view text, const std::string& where,
                            const std::string& why) {
        if (diagnostics)
            *diagnostics += std::string(variable) + ": ignoring \"" + std::string(text) + "\" (" +
                            where + ": " + why + ")\n";
    };
    const auto add = [&](std::string_view text, std::string where) {
        SimEvent e;
        if (!ParseEvent(text, actions, e))
            return report(text, where, Expected(actions, targetName));
        e.text = std::string(text);
        e.where = std::move(where);
        // After the events of the same time or earlier: in time order, and in list order
        // within a time.
        const auto at = std::upper_bound(
            events.begin(), events.end(), e.seconds,
            [](double seconds, const SimEvent& other) { return seconds < other.seconds; });
        events.insert(at, std::move(e));
    };
    const std::vector<std::string> entries = SplitList(list);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        const std::string where = "entry " + std::to_string(i + 1);
        // An empty entry cannot name a file; it goes to add, where ParseEvent refuses it and it is
        // reported.
        if (entry.empty() || entry.find('=') != std::string::npos) {
            add(entry, where);
            continue;
        }
        unsigned lineNumber = 0;
        const bool read = ForEachLine(entry, [&](std::string_view line) {
            // Counted before the skip, so the reported number is the line's place in the file,
            // comments included.
            ++lineNumber;
            if (line.empty() || line.front() == '#') return;
            add(line, entry + " line " + std::to_string(lineNumber));
        });
        if (!read) report(entry, where, "neither an event nor a file that can be read");
    }
    return events;
}

} // namespace norvex
