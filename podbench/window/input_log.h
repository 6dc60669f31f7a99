// The acquisition log: one CSV line per change of the pod's inputs, the poll bookkeeping that
// decides when the link counts as lost, and the file the lines are saved to. Shared by the
// window and podctl.
#pragma once

#include "pod_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace podbench {

// A local date and time.
struct TStamp {
    int Year = 2000;
    int Month = 1;
    int Day = 1;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
};

TStamp NowStamp();

// "Log" + two-digit year, month and day + ".CSV": 14 December 2024 gives Log241214.CSV.
std::string LogFileName(const TStamp& stamp);

// The date in the user's short date format, a blank and the time in the user's long time
// format (on Windows the system's formatting; elsewhere the C library's under LC_TIME).
std::string FormatLogTime(const TStamp& stamp);

// One log line without its line end: the time text, then ",0" or ",1" for bits 0 to 7 of the
// high byte (channels 16-23), then of the middle byte (8-15), then of the low byte (0-7).
std::string LogLine(const std::string& timeText, std::uint32_t image);

// Writes every line, each ending in CR LF, replacing the file. On failure returns false and
// puts the system's reason into error.
bool SaveLogFile(const std::string& path, const std::vector<std::string>& lines,
                 std::string& error);
// Appends one line and CR LF (podctl keeps its file complete after every change).
bool AppendLogLine(const std::string& path, const std::string& line, std::string& error);

// What the poll timer keeps between ticks.
class TInputLog {
  public:
    // Polls in a row without an answer after which the link counts as lost.
    static constexpr int kMaxPollFailures = 3;

    enum class TOutcome {
        ocUnchanged, // answered, but equal to the last logged answer or not well formed
        ocLogged,    // a new input image: a line was added
        ocMissed,    // no answer, fewer misses in a row than the limit
        ocLinkLost,  // the fourth miss in a row
    };

    // Takes one poll's result; stamp is the time of a line it adds.
    TOutcome Take(const TPollResult& poll, const TStamp& stamp);

    const std::vector<std::string>& Lines() const { return lines_; }
    std::uint32_t Image() const { return image_; }
    // Starts counting misses afresh (a new acquisition).
    void ResetFailures() { pollFailures_ = 0; }

  private:
    std::vector<std::string> lines_; // LogLines: never emptied during a run
    std::string lastInputs_;         // LastInputs
    std::uint32_t image_ = 0;
    int pollFailures_ = 0; // PollFailures
};

} // namespace podbench
