// Any baud rate on a Linux terminal through the termios2 interface (BOTHER), for the rates
// that have no B-constant such as 14400 and 28800.
#pragma once

#include <cstdint>

namespace podbench {

// Sets input and output rate of the terminal; returns false with errno set on failure.
bool SetTerminalRate(int fd, std::uint32_t baud);

// The terminal's output rate in bits per second, or 0 with errno set on failure.
std::uint32_t TerminalRate(int fd);

} // namespace podbench
