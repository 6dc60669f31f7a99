// Text files read a line at a time: the simulations' settings files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace norvex {

using LineHandler = std::function<void(std::string_view line)>;

// Cuts text that arrives in pieces into lines.  A line ends at LF, CR or CR LF; each line
// is handed over whole, however long it is and wherever the pieces were cut, with the
// white space at both of its ends removed.  Blank lines are handed over too (empty).
class LineSplitter {
  public:
    void Feed(std::string_view piece, const LineHandler& line);
    // The text has ended: hands over its last line when no line break ended it.
    void Finish(const LineHandler& line);

  private:
    std::string partial_;  // the start of a line that is still arriving (empty: none)
    bool afterCr_ = false; // the last character was a CR (a following LF belongs to it)
};

// Calls `line` with each line of the file at `path`, as LineSplitter cuts them.  False
// when the file cannot be opened.
bool ForEachLine(const std::string& path, const LineHandler& line);

// The same for the file that the environment variable `variable` names.  False when the
// variable is unset or blank, or the file cannot be opened.
bool ForEachLineOfFileIn(const char* variable, const LineHandler& line);

} // namespace norvex
