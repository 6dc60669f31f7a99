// Scheduled events of the simulations (KORIX_SIMULATE_EVENTS, TALMOR_SIMULATE_EVENTS): what
// simulated hardware does at given times, written as text.
//
// A list is comma-separated; each entry is one event,
//
//   SECONDS=ACTION:TARGET[:ARGUMENT]
//
// SECONDS a decimal number of seconds counted from the library's start (a fraction and an
// exponent allowed, whatever the process's locale; not negative, finite), ACTION one of the
// simulation's actions (lower case), TARGET a decimal number (the slot or board), and
// ARGUMENT present exactly when the action takes one.  An entry without "=" names a text
// file of events, one a line (blank lines and lines starting with '#' skipped), read where
// it stands in the list.  Blanks around each part are allowed.
//
// A bad entry or line, or a file that cannot be read, is described in the diagnostics with
// its position (its entry number in the list, or its file and line) and skipped; the rest
// is kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// What an action's argument is.
enum class EventArgument {
    kNone,  // no argument
    kCount, // a decimal whole number, 1 to 4294967295
    kByte,  // a hexadecimal byte, "0x" allowed (a pipe address such as 0x86)
    kRate,  // a decimal number above 0 (a fraction and an exponent allowed)
};

struct EventAction {
    std::string_view name;      // as written in an entry, such as "unplug"
    EventArgument argument;     // what follows the target, if anything
    std::string_view valueName; // the argument's name in descriptions, such as "PIPE"
};

struct SimEvent {
    double seconds = 0;
    std::size_t action = 0; // index into the actions the list was read with
    std::uint32_t target = 0;
    double argument = 0; // the count, byte or rate; 0 without one
    std::string text;    // the entry as written
    std::string where;   // its position, such as "entry 2" or "events.txt line 3"
};

// One entry; false when it is not an event of these actions.
bool ParseEvent(std::string_view entry, std::span<const EventAction> actions, SimEvent& event);

// The events of a list (files read), in time order (events of the same time in list
// order).  `variable` and `targetName` ("SLOT", "BOARD") name the list and the target in the
// descriptions appended to `diagnostics` (when not null), one line a bad entry.
std::vector<SimEvent> ParseEventList(std::string_view list, std::span<const EventAction> actions,
                                     const char* variable, std::string_view targetName,
                                     std::string* diagnostics);

} // namespace norvex
