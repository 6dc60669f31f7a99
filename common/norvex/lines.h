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

// Writes a line about a settings file to standard error, once per process whatever the
// number of times it is given (files read again and again report their faults once).
// Whether this call wrote it.
bool ReportOnce(const std::string& message);

// The settings file the environment variable `variable` names, read a line at a time, with
// its faults reported once as the other settings are ("VARIABLE: ignoring "LINE" (FILE line
// N: why)"): `line` gets each line that is neither blank nor a comment (starting with '#'
// or ';') with its number, and returns an empty text to take it or why it is not taken.  A file
// that cannot be read is reported too.  False when the variable is unset or blank, or the
// file cannot be read.
using CheckedLineHandler = std::function<std::string(std::string_view line, unsigned number)>;
bool ForEachSettingIn(const char* variable, const CheckedLineHandler& line);

// The same for the file at `path`, its faults reported under `label` (a program's name, say)
// in place of the variable's name.  False when the file cannot be read.
bool ForEachSettingInFile(const std::string& label, const std::string& path,
                          const CheckedLineHandler& line);

} // namespace norvex
