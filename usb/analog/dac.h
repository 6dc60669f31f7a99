// Analog outputs: what immediate outputs and output streams share.
#pragma once

#include "device_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korix {

// On the modules whose analog output travels in the digital stream an immediate output
// is a waveform of two equal samples at this clock.
inline constexpr double kDACImmediateClockHz = 1048576.0;

// DACOutputProcess on an opened slot, with the samples in the library's memory: plays (or
// loads and starts) numSamples samples; `clockHz` in, the rate wanted; out, the rate
// achieved.  Defined with the output streams.
std::uint32_t DacOutputProcess(std::uint32_t slot, double& clockHz, std::uint32_t numSamples,
                               const std::uint16_t* samples);

// Entries of an output's calibration table.
inline constexpr std::uint32_t kDacCalEntries = 65536;

// The table of an output calibration file's text (which ends with a CR), low byte first:
// the first 65536 values of its non-empty lines (lines end with CR, LF or CR LF; blanks
// and control characters around a value, and lines of nothing else, are ignored; a value
// is a decimal integer within the 32-bit signed range, of which the low 16 bits count).
// 0; 38 when the text has fewer values; 13 at a line that is not a value.  LFs in
// `text` become CRs.
std::uint32_t ParseDacCalText(std::string& text, std::vector<std::uint8_t>& table);

// A module with an output stream that is open or being closed: its outputs belong to the
// stream, and immediate outputs give 4.
inline bool DacStreamBusy(const TDeviceData& d) {
    return (d.bDACStream || d.bDACDIOStream || d.bDACSlowWaveStream) &&
           (d.bDACOpen || d.bDACClosing);
}

} // namespace korix
