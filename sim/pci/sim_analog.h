// The analog side of a simulated card: ADC sequencers that answer the immediate
// commands of their control registers by converting the card's input signals into
// FIFOs, and DAC outputs that keep what the command register wrote.
//
// Registers (s = sequencer 0 or 1): 56 + 4s control, 48 + 4s FIFO data (a read takes the
// oldest sample, 0x80000000 when empty; any write empties it), 40 the number of samples
// in sequencer 0's FIFO, 4 the DAC command register.  Range and rate registers are plain
// registers.
//   - Cards with 16-bit sequencers (0C40 and the 8258 family): a 16-bit control write
//     with bit 5 clear is a command; the converter answers it with the previous
//     command's conversion into sequencer s's FIFO.
//   - Cards with 32-bit sequencers: a 32-bit control write with bit 16 set and bit 5
//     clear converts at once into sequencer 0's FIFO.
// A command converts channel bits 12-14 (bit 11 set: single-ended; clear: the pair of
// that channel and the next, rounded down to an even channel) in range bits 7-9; the
// sample is the signed count (saturated at the range's ends) in bits 0-15 and the range
// in bits 16-18.
//
// Inputs by default: sequencer 0 channel c (0-6) (c + 1) * 0.5 V, channel 7 looped back
// from DAC output 0; sequencer 1 channel c -(c + 1) * 0.5 V.  DAC outputs start at count
// 0x8000 in range 3 (-10 to +10 V), that is 0 V.
//
// An input may also carry a waveform (norvex/waveform.h), taken at the time of each
// conversion on the card:
//   - immediate commands: conversion n of the card (counting both sequencers' immediate
//     commands from plugging, from 0) takes place at n x kImmediateConversionPeriod, so
//     every run gives the same samples and repeated scans walk along the waveform;
//   - streams: sample k of a stream (counting from the DMA start, from 0) takes place at
//     k / rate, the rate being base clock (register 12) / sequencer 0's divisor (register
//     16) as they stand when the sample is made; a rate change carries on from the sample
//     where it happened, and while the divisor is 0 the time stands still.
// A counting input has no volts: a stream sample of it has count k mod 65536 (k as
// above: a stream whose channels all count goes up by one, sample after sample), an
// immediate conversion of it count n mod 65536.  A differential pair counts when its
// first (even) channel does; a counting second channel reads 0 V in a pair.
#pragma once

#include "norvex/waveform.h"

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace talmorsim {

class Card;

class AnalogModel {
  public:
    // What a card of a device ID has; nullopt for IDs without analog parts.
    struct Kind {
        unsigned sequencers;   // 1 or 2
        unsigned controlWidth; // 2 or 4 bytes
    };
    static std::optional<Kind> KindOf(std::uint32_t deviceId);

    static constexpr unsigned kChannels = 8;
    static constexpr unsigned kDacChannels = 4;
    static constexpr std::uint32_t kEmptyRead = 0x80000000;
    static constexpr unsigned kForever = std::numeric_limits<unsigned>::max();
    // The time each immediate conversion takes on the card's conversion clock.
    static constexpr double kImmediateConversionPeriod = 10e-6;

    explicit AnalogModel(Kind kind);
    // Installs the register hooks on the card.
    void Attach(Card& card);
    const Kind& kind() const { return kind_; }

    // Input signals: a DC level, a waveform, or the DAC output the input is looped from.
    void SetInput(unsigned sequencer, unsigned channel, double volts);
    void SetInput(unsigned sequencer, unsigned channel, const norvex::Waveform& waveform);
    void LoopToDac(unsigned sequencer, unsigned channel, unsigned dac);
    // The volts of an input at a time of the card (0 V for a counting input).
    double Input(unsigned sequencer, unsigned channel, double seconds = 0) const;
    // Immediate conversions made since plugging (the next one's number).
    std::uint64_t ImmediateConversions() const;

    // DAC outputs as the command register set them.
    std::uint16_t DacCounts(unsigned dac) const;
    std::uint32_t DacRange(unsigned dac) const;
    double DacVolts(unsigned dac) const;

    // Streaming (the card's DMA): fills `n` raw samples of sequencer 0 as it scans in
    // stream mode, continuing the scan where the last fill stopped: with single-ended
    // inputs channels 0 to half the value of control register bits 12-15 (the library
    // sends the highest channel doubled), with differential inputs pairs 0 to that value
    // (at most 3), pair p converted as channel 2p; each in its range register nibble.
    void FillStream(std::uint32_t* out, std::uint32_t n);
    // The DMA starts (control command 0x11): the next fill starts a scan, and the count.
    void RestartStream();
    // Every input counting, whatever its own signal: the stream's k-th sample (from its
    // start) has count k mod 65536 (the range bits as usual).
    void SetCountingSignal(bool on);

    // Faults: the next n conversions (kForever: all) never reach a FIFO.
    void LoseConversions(unsigned n);
    std::size_t FifoDepth(unsigned sequencer) const;

  private:
    // A waveform, or the DAC output the input is looped from.
    using Signal = std::variant<norvex::Waveform, unsigned>;
    double InputLocked(unsigned sequencer, unsigned channel, double seconds) const;
    bool Counts(unsigned sequencer, unsigned channel) const;
    bool Steady(unsigned sequencer, unsigned channel) const;
    double DacVoltsLocked(unsigned dac) const;
    // The sample of a command converted at `seconds`; `number` is what a counting input
    // gives.
    std::uint32_t Convert(unsigned sequencer, std::uint32_t command, double seconds,
                          std::uint64_t number) const;
    // An immediate command's conversion, on the card's conversion clock.
    std::uint32_t ConvertImmediate(unsigned sequencer, std::uint32_t command);
    // Takes the stream's rate (divisor, base clock) as it stands now; then StreamTime
    // gives the time of sample k.
    void StreamClock(std::pair<std::uint32_t, std::uint32_t> rate);
    double StreamTime(std::uint64_t k) const;
    void Push(unsigned fifo, std::uint32_t sample);
    void Control(unsigned sequencer, unsigned width, std::uint32_t value);
    void Dac(std::uint32_t value);

    const Kind kind_;
    Card* card_ = nullptr;
    mutable std::mutex mutex_;
    std::uint64_t streamIndex_ = 0;
    // The stream's time: sample streamBase_ at streamBaseTime_, then streamPeriod_ seconds
    // a sample, for the divisor and clock it was taken from (none yet: the stream starts).
    std::uint64_t streamBase_ = 0;
    double streamBaseTime_ = 0;
    double streamPeriod_ = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> streamRate_;
    std::uint64_t immediateConversions_ = 0;
    bool counting_ = false;
    std::array<std::array<Signal, kChannels>, 2> inputs_;
    std::array<std::deque<std::uint32_t>, 2> fifos_;
    std::array<std::uint32_t, 2> pending_{};
    std::array<std::uint16_t, kDacChannels> dacCounts_;
    std::array<std::uint32_t, kDacChannels> dacRanges_;
    unsigned lose_ = 0;
};

// Parses one TALMOR_SIMULATE_INPUTS entry, "CARD/SEQUENCER/CHANNEL=WAVEFORM" (a DC level,
// a sine or "counting": norvex/waveform.h) or "CARD/SEQUENCER/CHANNEL=dacN"; nullopt when
// malformed.
struct InputSetting {
    unsigned card, sequencer, channel;
    std::variant<norvex::Waveform, unsigned> signal; // or the DAC output looped from
};
std::optional<InputSetting> ParseInputSetting(const std::string& entry);

} // namespace talmorsim
