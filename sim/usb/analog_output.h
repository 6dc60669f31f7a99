// The analog outputs of a simulated module: each output's 16-bit code with its history,
// the board range, the calibration tables in flash, and the wiring of outputs to inputs.
//
// Products: 4001 to 4003 eight outputs; 800C to 800F and 8068 one output, whose codes
// travel in the digital stream (digital_stream.h); 8060 and 8070 to 807F 16 - 4 x ((PID >> 1)
// & 3) outputs with a board range and per-output calibration tables in flash; 8140 to 815F
// four outputs with a board range.  Every output powers up at code 0.
//
// Requests (host to device):
//   - 0xB3 value = code, index = output, no data: sets one output; with a data stage of
//     17-byte groups (group g: a mask byte whose bit k names output 8g + k, then eight codes,
//     low byte first) sets every output named, each to its code.  A block whose length is
//     not a multiple of 17, or naming an output the module lacks, stalls and sets nothing.
//   - 0x8C, on modules with digital ports and immediate outputs: one block of the digital
//     byte count, the output bytes (port 0 first), twice the output count, the codes (output
//     0 first, low byte first); any other layout stalls.
//   - 0xB7 value = range code: the board range (kept as sent).  On the modules whose output
//     travels in the digital stream, 0xB7 device to host answers 2 bytes (RangeState, default
//     {2, 1}: a board with a range jumper, set to bipolar) and 0xB7 value 0 with no data is
//     accepted.
//   - 0xF0 index = output: the output's calibration returns to the identity.
// The EEPROM range-limit record (0x1D00, 33 bytes) is plain EEPROM (request 0xA2).
//
// Code to volts (OutputVolts): the board range's low two bits choose the span, bit 0 clear
// unipolar 0 to S V (S x code / 65536), set bipolar -S to +S V (S x (code - 32768) / 32768),
// bit 1 clear S = 5, set S = 10: range 0 is 0 to 5 V (also the power-up range and the range
// of modules without a board range), 1 is -5 to +5 V, 2 is 0 to 10 V, 3 is -10 to +10 V.  On
// modules with calibration tables, a code passes through its output's table (entry = code)
// once a table has been written to the output's flash (sectors 2c and 2c + 1, at c << 17),
// until either sector is erased or 0xF0 names the output.
//
// Wiring: on modules with analog inputs too, output k drives input k: on 8140 to 815F
// scanning inputs 0 to 3, on 8060 and the even 8070 to 807E the two immediate inputs.  A
// scan sees the volts of the code the output held at the sample's time (module time of the
// counter clock for the paced stream), unless a test's signal or KORIX_SIMULATE_SIGNALS
// gives the input its own.
#pragma once

#include "platform.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace korixsim {

struct AnalogOutputsKind {
    std::uint32_t outputs = 0;
    bool immediate = false;  // 0xB3 sets them
    bool inStream = false;   // their codes travel in the digital stream
    bool boardRange = false; // 0xB7 value = range code
    bool channelCal = false; // calibration tables in flash
    std::uint32_t wiredInputs = 0;
};
AnalogOutputsKind AnalogOutputsOf(std::uint16_t pid);

// The volts of a code in a board range (the table not applied).
double CodeVolts(std::uint16_t code, std::uint16_t range);

// A code an output took, and when (seconds of module time).
struct OutputCode {
    std::uint16_t code = 0;
    double seconds = 0;
};

inline constexpr std::size_t kOutputHistory = 65536;

class AnalogOutputs {
  public:
    explicit AnalogOutputs(AnalogOutputsKind kind);

    const AnalogOutputsKind& Kind() const { return kind_; }
    // Answers the outputs' requests; nullopt for any other.  `digitalOut` is the module's
    // output image (0x8C writes it); `seconds` the module time now.
    std::optional<std::uint32_t> Request(const korix::os::SetupPacket& setup,
                                         std::vector<std::uint8_t>& data,
                                         std::vector<std::uint8_t>& digitalOut, double seconds);
    // An output takes a code (immediate requests, streams).
    void Set(unsigned output, std::uint16_t code, double seconds);
    std::uint16_t Code(unsigned output) const;
    std::vector<std::uint16_t> Codes() const;
    std::vector<OutputCode> History(unsigned output) const;
    std::uint16_t BoardRange() const { return range_; }
    void SetRangeState(std::vector<std::uint8_t> reply) { rangeState_ = std::move(reply); }

    // The flash changed: bytes written at an address, a sector erased.
    void FlashWritten(std::uint32_t address, std::size_t n);
    void FlashErased(std::uint32_t sector);
    bool TableInUse(unsigned output) const;
    // The volts an output gives: its code now, or the code it held at a module time.
    double Volts(unsigned output, const std::vector<std::uint8_t>& flash,
                 std::optional<double> seconds = std::nullopt) const;

  private:
    const AnalogOutputsKind kind_;
    std::vector<std::deque<OutputCode>> history_; // never empty: the power-up code first
    std::vector<bool> tables_;
    std::uint16_t range_ = 0;
    std::vector<std::uint8_t> rangeState_{2, 1};
};

} // namespace korixsim
