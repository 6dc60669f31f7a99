/*
 * Turns a one-line waveform description into a Waveform and computes its value at a given time.
 * ParseWaveform takes words off the front of the trimmed text one by one; the first word picks the
 * form, and a plain number means a constant level. Leftover words or bad numbers reject the whole
 * text.
 */
#include "norvex/waveform.h"

#include "norvex/text.h"

#include <charconv>
#include <cmath>
#include <numbers>

namespace norvex {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Takes the next blank-separated word off the front of `text`; empty at the end.
std::string_view NextWord(std::string_view& text) {
    std::size_t start = 0;
    while (start < text.size() && IsBlank(text[start]))
        ++start;
    std::size_t end = start;
    while (end < text.size() && !IsBlank(text[end]))
        ++end;
    const std::string_view word = text.substr(start, end - start);
    text.remove_prefix(end);
    return word;
}

// A finite decimal number filling the whole word; a leading '+' is allowed.
std::optional<double> ParseNumber(std::string_view word) {
    // from_chars accepts a minus sign but no plus. "+-5" and "++5" keep their plus and so fail.
    if (word.size() > 1 && word[0] == '+' && word[1] != '-' && word[1] != '+')
        word.remove_prefix(1);
    double value = 0;
    const char* const end = word.data() + word.size();
    const auto [stop, ec] = std::from_chars(word.data(), end, value);
    // Trailing characters, as in "5V", are refused, and so are "inf" and "nan", which from_chars
    // itself accepts.
    if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

} // namespace

double Waveform::At(double seconds) const {
    switch (kind) {
    case Kind::kSine:
        // With amplitude 2, phase 90 and offset 1, time 0 gives 3.
        return offset + amplitude * std::sin(2 * std::numbers::pi * hz * seconds +
                                             phaseDegrees * std::numbers::pi / 180);
    case Kind::kDc:
        return offset;
    default:
        return 0.0;
    }
}

std::optional<Waveform> ParseWaveform(std::string_view text) {
    std::string_view rest = Trim(text);
    const std::string_view first = NextWord(rest);
    if (first == "counting") {
        if (!NextWord(rest).empty()) return std::nullopt;
        return Waveform::Counting();
    }
    if (first == "sine") {
        double numbers[4] = {0, 0, 0, 0}; // amplitude, hz, phase, offset
        std::size_t n = 0;
        for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
            const auto value = ParseNumber(word);
            // Testing n before the store keeps a fifth number from being written past the array.
            if (!value || n == 4) return std::nullopt;
            numbers[n++] = *value;
        }
        // Amplitude and frequency are required; phase and offset stay 0 when left out. The limit
        // applies to the magnitude, so negative frequencies pass too.
        if (n < 2 || std::fabs(numbers[1]) > kMaxWaveformHz) return std::nullopt;
        return Waveform::Sine(numbers[0], numbers[1], numbers[2], numbers[3]);
    }
    // Empty text ends here as well: its first word is empty and does not parse.
    const auto volts = ParseNumber(first);
    if (!volts || !NextWord(rest).empty()) return std::nullopt;
    return Waveform::Dc(*volts);
}

} // namespace norvex
