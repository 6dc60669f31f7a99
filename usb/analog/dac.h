// Analog outputs: what immediate outputs and output streams share.
#pragma once

#include "device_table.h"

#include <cstdint>

namespace korix {

// On the modules whose analog output travels in the digital stream an immediate output
// is a waveform of two equal samples at this clock.
inline constexpr double kDACImmediateClockHz = 1048576.0;

// DACOutputProcess on an opened slot, with the samples in the library's memory: plays (or
// loads and starts) numSamples samples; `clockHz` in, the rate wanted; out, the rate
// achieved.  Defined with the output streams.
std::uint32_t DacOutputProcess(std::uint32_t slot, double& clockHz, std::uint32_t numSamples,
                               const std::uint16_t* samples);

// A module with an output stream that is open or being closed: its outputs belong to the
// stream, and immediate outputs give 4.
inline bool DacStreamBusy(const TDeviceData& d) {
    return (d.bDACStream || d.bDACDIOStream || d.bDACSlowWaveStream) &&
           (d.bDACOpen || d.bDACClosing);
}

} // namespace korix
