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
// Scanning modules (requests 0xD2 / 0xBE block read / write, 0xBC arm, start and stop,
// 0xC5 paced start, 0xBF software start, 0xD4 fast mode, 0xBA table query, 0xBB table
// chunk commit).  Whatever streams goes out on bulk pipe 0x86 as 16-bit little-endian
// samples of the scan of the block as it stood when the stream started: the channels
// first .. last (a last channel below the first wraps around the multiplexer), each
// oversample + 1 times in a row, over and over.  Samples are made when the host reads
// them, straight into its buffer, so a stream of any length costs no memory.
//   - Arm: 0xBC with the 4-byte word 5 arms (value << 16 | index) samples; value 0, index
//     0 and no data stops (disarms, dropping what was not read).  The armed samples start
//     - on the software start (0xBF host to device), always: every armed sample not yet
//       taken is ready at once;
//     - while bit 1 of the trigger mode byte (17) is set, on the trigger input
//       (FireTrigger): all at once as well;
//     - while bit 0 is set, from the counters of block 0: with fast mode off (request
//       0xD4 below), one sample per L1 x L2 root-clock periods while counter 1 and
//       counter 2 run in mode 2 or 3 with loads L1 and L2 (no sample while they do not);
//       with fast mode on, a rising edge of counter 2's output made by a control word
//       (mode 0, output low, then mode 1, output high) starts them all at once.
//     An armed acquisition's module time advances by kConversionPeriod per sample.
//     A sample paced by the counters is converted when it becomes due: its module time is
//     the arm's module time plus the counter-clock time since the arm.
//   - Free-running start: 0xBC value 0, index 0, 4-byte word 0x01000007: the module
//     streams without pacing, as fast as the host reads (a read of n bytes returns n) --
//     unless bit 0 of the trigger mode byte is set: then its conversions follow the
//     counters of block 0 as an armed acquisition's do (above), without end, whether the
//     counters were loaded before or after the start.
//   - Paced start: 0xC5 host to device, value A, index B (0 counts 65536), no data: one
//     sample per A x B periods of the counter clock (rate = root clock / (A x B)), which
//     runs in real time, or only by StepCounterClock once a test has taken it over.
//     Sample k of the stream has module time T0 + k x A x B / root clock, T0 being the
//     module time (conversions x kConversionPeriod) at the start.  A read returns the
//     whole samples due and not yet read, up to its length, waiting until one packet
//     (512 bytes, or the read length when smaller) is due.  While streaming the FIFO
//     never overruns: a slow host loses nothing.
//   - Stop: 0xBC value 0, index 0, 4-byte word 0x00020002 ends either stream.  The FIFO
//     then holds the samples that follow the last one read: a free-running stream
//     kFreeRunFifoBytes of them, a paced one those due and unread, at most kFifoBytes
//     (the rest is lost).  0xBC device to host, value 0, index 0, 4 bytes, answers that
//     byte count (32-bit little-endian), and bulk reads return those bytes; then reads
//     wait.  A new start or arm replaces whatever streamed or remained.
//   - Fast mode: 0xD4 value 0x1E, index 0, one data byte, 1 on, 0 off.
//   - Counting samples (SetCounting): every sample streamed, of any kind, is the low 16
//     bits of the module's running sample number (samples streamed since plugging): no
//     converter, no table, so a test checks continuity and a benchmark pays only a fill.
//     The signals file does the same for single channels ("PID/CHANNEL=counting").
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
// range codes of its two channels); 0xBC value 3 starts the stream, value 0 or 0x10 stops
// it (bytes not read go with it).  While it runs, pipe 0x86 streams 8-byte records as fast
// as the host reads: the sample of channel 0, of channel 1, the two digital ports, a zero
// word (with counting samples: four words of the running number).
// Modules with immediate inputs: 0xBF device to host answers one sample per input, range
// 0 to 5 V.
#pragma once

#include "counter_8254.h"

#include <deque>
#include "norvex/waveform.h"
#include "platform.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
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
// The module's sample FIFO, and what it holds when a free-running stream stops.
inline constexpr std::uint32_t kFifoBytes = 16384;
inline constexpr std::uint32_t kFreeRunFifoBytes = 1024;
// The bulk packet of pipe 0x86.
inline constexpr std::uint32_t kPacketBytes = 512;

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

// The environment variable naming the file of input signals.  Lines
// "PID/CHANNEL=WAVEFORM" give a channel a waveform (norvex/waveform.h: a DC level, a sine,
// or "counting", which makes every sample the channel streams the low 16 bits of the
// module's running sample number, as SetCounting does for every channel; a stream whose
// scan holds only counting channels is made by a plain fill); other lines are ignored.
// The file is read at every scan or stream start.
inline constexpr const char* kSignalsVariable = "KORIX_SIMULATE_SIGNALS";

// One line of the signals file: the product ID, the channel and the waveform it gives;
// nullopt for any other line.
struct ChannelSignal {
    std::uint16_t pid = 0;
    unsigned long channel = 0;
    norvex::Waveform waveform;
};
std::optional<ChannelSignal> ParseSignalsLine(std::string_view line);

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
        // The counter clock: root-clock periods since plugging, the root clock, and
        // counter block 0 (null on a module without counters).
        std::uint64_t ticks = 0;
        double rootClock = 0;
        const Counter8254* block0 = nullptr;
    };
    // Answers an analog request; nullopt when the request is not the front end's.
    std::optional<std::uint32_t> Request(const korix::os::SetupPacket& setup,
                                         std::vector<std::uint8_t>& data, Context& ctx);
    // The bytes the stream has ready for a read of `length` bytes on pipe 0x86 now: 0 while
    // it has none, or while a paced stream has less than a packet due (then it holds back
    // what it has), else up to `length`.
    std::uint32_t StreamReady(std::uint32_t length, Context& ctx);
    // Makes n bytes of the stream (n no more than StreamReady gave) into `out`.
    void ReadStream(std::uint8_t* out, std::uint32_t n, Context& ctx);
    // Whether the stream waits for the counter clock (a paced stream, or an armed one paced
    // by the counters): a read waiting on it must look again as the clock runs.
    bool StreamFollowsClock() const;
    // Before a counter request changes block 0: the samples its counters have paced so far.
    void AdvancePacing(Context& ctx);
    // Counter 2 of block 0 has raised its output by a control word.
    void Counter2Edge(Context& ctx);
    // The trigger input; true when it started an armed scan.
    bool FireTrigger(Context& ctx);
    void SetCounting(bool on) { counting_ = on; }
    std::uint64_t SamplesStreamed() const { return samplesStreamed_; }
    double PacedRate() const;
    std::uint32_t FifoBytes() const;
    bool FastMode() const { return fastMode_; }

    // Inputs driven by the module's analog outputs: gives the volts of an input at a time
    // of the counter clock (seconds since plugging; nullopt: now), or false for an input no
    // output drives.  A channel's own signal (SetSignal, the signals file) comes first.
    using Wiring =
        std::function<bool(unsigned channel, std::optional<double> clockSeconds, double& volts)>;
    void SetWiring(Wiring wiring) { wiring_ = std::move(wiring); }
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
    std::uint32_t ArmedSamples() const { return source_ == Source::Armed ? armed_ : 0; }
    bool Streaming() const { return source_ == Source::Records; }
    // The high-reference count in use (stored, or the default).
    static double HighReference(const std::vector<std::uint8_t>& eeprom);
    // The raw count (converter error, saturation) of an ideal count.
    static std::uint16_t RawCount(double ideal);

  private:
    // What streams on pipe 0x86.
    enum class Source { None, Armed, FreeRunning, Paced, Remainder, Records };
    // How an armed acquisition's samples become ready.
    enum class ArmStart { Waiting, AtOnce, Counters, Edge };

    void ReadSignalsFile();
    // Whether a sample of the channel is the running sample number.
    bool Counts(unsigned channel) const {
        return counting_ || (channel < countingChannels_.size() && countingChannels_[channel]);
    }
    std::uint16_t Convert(unsigned channel, std::uint8_t rangeCode, bool withError,
                          const std::vector<std::uint8_t>& eeprom,
                          std::optional<double> seconds = std::nullopt,
                          std::optional<double> clockSeconds = std::nullopt);
    // A new stream of the block's scan (or of records) replaces the old one.
    void BeginStream(Source source);
    void StopStream(Context& ctx);
    void StartArmed(ArmStart how);
    // Samples ready now (without the packet rule).
    std::uint64_t SamplesReady(Context& ctx);
    std::uint16_t NextWord(Context& ctx);

    struct ScanLayout {
        unsigned first = 0;
        unsigned count = 1;
        std::uint32_t repeats = 1;
        std::vector<std::uint8_t> block;
    };

    const std::uint16_t pid_;
    const AnalogInputs inputs_;
    std::vector<std::uint8_t> config_;
    std::vector<std::uint16_t> unipolarTable_;
    std::vector<std::uint16_t> bipolarTable_;
    std::vector<std::uint8_t> calQueryReply_{0xBB};
    std::vector<CalCommit> calCommits_;
    std::vector<std::optional<Signal>> signals_;
    std::vector<bool> countingChannels_; // channels the signals file made count
    Wiring wiring_;
    std::uint64_t conversions_ = 0;
    Source source_ = Source::None;
    ArmStart armStart_ = ArmStart::Waiting;
    std::uint32_t armed_ = 0;      // armed samples not yet made
    std::uint64_t armDue_ = 0;     // of them, ready (paced by the counters)
    std::uint64_t pacingTick_ = 0; // counter clock up to which the counters paced
    std::uint64_t pacingRest_ = 0; // ticks of a period begun
    bool armEndless_ = false;      // armed without a count: a free-running start paced by
                                   // the counters, whose samples never run out
    // When the counter-paced samples became due: runs of samples at a fixed period, from
    // the stream's sample `first` (counting as position_ does) at counter tick `tick`.
    struct DueRun {
        std::uint64_t first, tick, period, count;
    };
    std::deque<DueRun> dueRuns_;
    std::uint64_t armStartTick_ = 0;
    double armStartTime_ = 0;
    ScanLayout scan_;
    std::uint64_t position_ = 0; // words made since the stream began
    std::uint64_t pacedPeriod_ = 0;
    std::uint64_t pacedStartTick_ = 0;
    double pacedStartTime_ = 0;
    double pacedRoot_ = 0;
    std::uint64_t remainder_ = 0;             // samples left in the FIFO after a stop
    std::optional<std::uint8_t> pendingByte_; // the high byte of a sample split by a read
    bool counting_ = false;
    bool countingScan_ = false; // every sample of the stream is a counting one
    std::uint64_t samplesStreamed_ = 0;
    bool fastMode_ = false;
};

} // namespace korixsim
