// The signal of a simulated analog input, written as text (the value after "=" in the
// simulations' input settings):
//
//   VOLTS                                          a DC level, such as -2.5
//   sine AMPLITUDE HZ [PHASE_DEGREES [OFFSET]]     OFFSET + AMPLITUDE x sin(2 pi HZ t + PHASE)
//   counting                                       the samples count instead of converting
//
// Numbers are decimal (a sign, a fraction and an exponent allowed, whatever the process's
// locale), separated by blanks; every number is finite and |HZ| is at most kMaxWaveformHz,
// so a waveform has a value at every time (at worst an infinity, never a NaN).  What a
// counting channel counts is the simulation's to say; it has no volts.
#pragma once

#include <optional>
#include <string_view>

namespace norvex {

inline constexpr double kMaxWaveformHz = 1e9;

struct Waveform {
    enum class Kind { kDc, kSine, kCounting };
    Kind kind = Kind::kDc;
    double amplitude = 0;
    double hz = 0;
    double phaseDegrees = 0;
    double offset = 0; // the DC level, or the sine's centre

    static Waveform Dc(double volts) { return {Kind::kDc, 0, 0, 0, volts}; }
    static Waveform Sine(double amplitude, double hz, double phaseDegrees = 0, double offset = 0) {
        return {Kind::kSine, amplitude, hz, phaseDegrees, offset};
    }
    static Waveform Counting() { return {Kind::kCounting, 0, 0, 0, 0}; }

    bool Counts() const { return kind == Kind::kCounting; }
    // Whether the volts are the same at every time (a DC level).
    bool Steady() const { return kind == Kind::kDc; }
    // The volts at `seconds`; 0 for a counting waveform.
    double At(double seconds) const;

    bool operator==(const Waveform&) const = default;
};

// The waveform a text gives (white space around it allowed); nullopt for anything else.
std::optional<Waveform> ParseWaveform(std::string_view text);

} // namespace norvex
