// The analog inputs of a simulated module: the ADC configuration block, the two
// calibration tables, the internal references and the converter, driven by input signals
// that are functions of the module's time.
//
// Module time advances only by conversions: each sample the converter takes lasts
// kConversionPeriod, so a test sees the same samples on every run.  A sample of a channel
// at time t is its signal's volts, turned into the count of the channel's range (the code
// of its group, byte channel >> rangeShift of the block), given the converter's error
// (raw = ideal x (1 + kGainError) + kOffsetCounts, rounded, saturated to 0..65535) and
// passed through the calibration table of the range's polarity.  Only the scanning
// modules have the error and the tables; the other kinds convert ideally.
//
// Scanning modules (requests 0xD2 / 0xBE block read / write, 0xBC arm and stop, 0xBF
// software start, 0xBA table query, 0xBB table chunk commit):
//   - 0xBC with a 4-byte data stage arms a scan of (value << 16 | index) samples; value 0,
//     index 0 and no data stops (disarms).  An armed scan starts on the software start
//     (0xBF host to device) or, while bit 1 of the trigger mode byte (17) is set, on the
//     trigger input (FireTrigger).  It takes the channels first .. last of the block, each
//     oversample + 1 times in a row, over and over until the armed count is reached, and
//     queues the samples (16-bit little-endian) on pipe 0x86.
//   - Calibration mode (byte 16) with bit 0 set measures an internal reference on every
//     channel instead of its input: bit 1 clear the first (0 V), set the second
//     (H x 10 / 65536 V, H the high-reference count stored in the EEPROM at 0x1DF2, 16-bit
//     little-endian, or kDefaultHighReference when that reads 0 or 0xFFFF).
//   - Table chunks arrive as bulk writes on pipe 0x02; 0xBB (value = first entry, index =
//     entry count) commits the bytes written since the last commit into the table chosen
//     by byte 16 (bit 2 set: bipolar, clear: unipolar) when it is non-zero, else by bit 0
//     of range code 0.  Both tables are the identity at power-up.  Commits are logged
//     (CalCommits) with the bytes they found: all of them, or at least the newest
//     kCalCommitLog.
// The module with ADC samples in its digital input stream (8180): a two-byte block (the
// range codes of its two channels); 0xBC value 3 starts the stream, value 0 stops it.
// While it runs, every bulk read of pipe 0x86 is served with fresh 8-byte records: the
// sample of channel 0, of channel 1, the two digital ports, a zero word.
// Modules with immediate inputs: 0xBF device to host answers one sample per input, range
// 0 to 5 V.
#pragma once

#include "platform.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace korixsim {

// What analog inputs a product has.
struct AnalogInputs {
    enum class Kind { None, Scanning, DigitalStream, Immediate };
    Kind kind = Kind::None;
    std::uint32_t channels = 0;    // channels a scan can address (immediate inputs)
    std::uint32_t configBytes = 0; // length of the configuration block
    std::uint32_t rangeShift = 0;  // channel ch takes range code ch >> rangeShift
};
AnalogInputs AnalogInputsOf(std::uint16_t pid);

// A signal: volts as a function of the module's time in seconds.
using Signal = std::function<double(double seconds)>;

// Time each conversion takes.
inline constexpr double kConversionPeriod = 2e-6;
// The scanning converters' error before calibration.
inline constexpr double kGainError = 0.002;
inline constexpr double kOffsetCounts = 40.0;
// The high-reference count the library and the module assume when none is stored.
inline constexpr double kDefaultHighReference = 65102.80704;
inline constexpr std::uint16_t kHighReferenceAddress = 0x1DF2;
inline constexpr std::size_t kCalTableEntries = 65536;

// The input of a channel when no test or settings file gives it one:
//   channel % 4 == 0: DC, 1.0 + 0.5 x ((channel / 4) % 16) V;
//   channel % 4 == 1: 5 V sine at 50 Hz, phase channel x 22.5 degrees;
//   channel % 4 == 2: DC, -(0.25 + 0.25 x ((channel / 4) % 16)) V;
//   channel % 4 == 3: 1 V + 2 V sine at 200 Hz, phase channel x 22.5 degrees;
// the sines carry a deterministic noise of at most kNoiseVolts (NoiseOf).
inline constexpr double kNoiseVolts = 0.002;
double DefaultSignal(unsigned channel, double seconds);
// The noise added to a default waveform's conversion number n of the module.
double NoiseOf(unsigned channel, std::uint64_t conversion);

// The environment variable naming the file of input signals.  Lines "PID/CHANNEL=VOLTS"
// hold a channel at a DC level, "PID/CHANNEL=sine AMPLITUDE HZ [PHASE_DEGREES [OFFSET]]"
// give it a sine; other lines are ignored.  The file is read at every scan start.
inline constexpr const char* kSignalsVariable = "KORIX_SIMULATE_SIGNALS";

// The ideal count of volts in a range code's span (before the converter's error), not
// rounded and not saturated.
double IdealCount(double volts, std::uint8_t rangeCode);

// One table commit (request 0xBB) as the module took it: its value and index, the bytes
// written to pipe 0x02 since the previous commit, and the table it went to.
inline constexpr std::size_t kCalCommitLog = 8192;
struct CalCommit {
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::size_t bytes = 0;
    bool bipolar = false;
};

class AnalogFrontEnd {
  public:
    AnalogFrontEnd(std::uint16_t pid, AnalogInputs inputs);

    const AnalogInputs& Inputs() const { return inputs_; }

    // What the module needs from the rest of it for one request.
    struct Context {
        const std::vector<std::uint8_t>& eeprom;
        std::vector<std::uint8_t> digitalLevels;
        std::deque<std::uint8_t>& bulkIn86;
        std::vector<std::uint8_t>& bulkOut02;
    };
    // Answers an analog request; nullopt when the request is not the front end's.
    std::optional<std::uint32_t> Request(const korix::os::SetupPacket& setup,
                                         std::vector<std::uint8_t>& data, Context& ctx);
    // Before a bulk read of `length` bytes on pipe 0x86: a running stream adds records.
    void ProduceStream(std::uint32_t length, Context& ctx);
    // The trigger input; true when it started an armed scan.
    bool FireTrigger(Context& ctx);

    void SetSignal(unsigned channel, Signal signal);
    double SignalAt(unsigned channel, double seconds) const;
    const std::vector<std::uint8_t>& Config() const { return config_; }
    void SetConfig(const std::vector<std::uint8_t>& block);
    const std::vector<std::uint16_t>& Table(bool bipolar) const {
        return bipolar ? bipolarTable_ : unipolarTable_;
    }
    void SetTable(bool bipolar, const std::vector<std::uint16_t>& table);
    void SetCalQueryReply(std::vector<std::uint8_t> reply) { calQueryReply_ = std::move(reply); }
    std::vector<CalCommit>& CalCommits() { return calCommits_; }
    std::uint64_t Conversions() const { return conversions_; }
    std::uint32_t ArmedSamples() const { return armed_; }
    bool Streaming() const { return streaming_; }
    // The high-reference count in use (stored, or the default).
    static double HighReference(const std::vector<std::uint8_t>& eeprom);
    // The raw count (converter error, saturation) of an ideal count.
    static std::uint16_t RawCount(double ideal);

  private:
    void ReadSignalsFile();
    std::uint16_t Convert(unsigned channel, std::uint8_t rangeCode, bool withError,
                          const std::vector<std::uint8_t>& eeprom);
    void RunScan(Context& ctx);

    const std::uint16_t pid_;
    const AnalogInputs inputs_;
    std::vector<std::uint8_t> config_;
    std::vector<std::uint16_t> unipolarTable_;
    std::vector<std::uint16_t> bipolarTable_;
    std::vector<std::uint8_t> calQueryReply_{0xBB};
    std::vector<CalCommit> calCommits_;
    std::vector<std::optional<Signal>> signals_;
    std::uint64_t conversions_ = 0;
    std::uint32_t armed_ = 0;
    bool streaming_ = false;
};

} // namespace korixsim
