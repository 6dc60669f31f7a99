// The simulation's settings files (KORIX_SIMULATE_INPUTS, KORIX_SIMULATE_SIGNALS): text
// files named by an environment variable, read a line at a time.
#pragma once

#include <functional>
#include <string_view>

namespace korixsim {

// Calls `line` with each line of the file the environment variable `variable` names (its
// line break included; a line longer than 511 characters comes in pieces).  Nothing when
// the variable is unset or empty, or the file cannot be opened.
void ReadSettingsFile(const char* variable, const std::function<void(std::string_view)>& line);

} // namespace korixsim
