/*
 * Simulates the analog inputs of a family of USB modules: it makes voltages, turns them into
 * 16-bit counts and hands them out as control replies or as a byte stream. Request picks a stream
 * source through BeginStream, which resets the shared stream state and fixes the scan. The reader
 * then asks StreamReady how many bytes may be taken and ReadStream takes them, calling NextWord
 * and Convert for words that are not plain counting numbers. Pacing is driven by ticks the caller
 * passes in, and StopStream turns what is left into a remainder that can still be read.
 */
#include "analog_front_end.h"

#include "norvex/lines.h"
#include "norvex/text.h"
#include "platform.h"
#include "requests.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace korixsim {

namespace {

namespace err = korix::os::err;

// With each count mapped to itself, a table that has not been written leaves raw counts, including
// their gain and offset error, unchanged.
std::vector<std::uint16_t> Identity() {
    std::vector<std::uint16_t> t(kCalTableEntries);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<std::uint16_t>(i);
    return t;
}

} // namespace

AnalogInputs AnalogInputsOf(std::uint16_t pid) {
    using Kind = AnalogInputs::Kind;
    // The values returned are kind, channel count, configuration bytes and range shift. A product
    // outside the ranges below gets the default, for which Request declines everything.
    if ((pid >= 0x8040 && pid <= 0x805F) || (pid >= 0x8140 && pid <= 0x815F)) {
        // Clearing bit 0x100 folds 0x8140-0x815F onto 0x8040-0x805F, so both blocks share the
        // tests below.
        const std::uint32_t q = pid & ~0x100u;
        if (q <= 0x8044 || q == 0x805F) return {Kind::Scanning, 16, 20, 0};
        if (q <= 0x8049) return {Kind::Scanning, 64, 21, 2};
        // Channels grow by 32 for every five products: 0x804A to 0x804E give 32, and 0x804F starts
        // the group with 64. A shift of 3 makes eight neighbouring channels share one range byte.
        return {Kind::Scanning, 32 * ((q - 0x804A) / 5 + 1), 21, 3};
    }
    if (pid == 0x8180) return {Kind::DigitalStream, 2, 2, 0};
    if (pid == 0x8036 || pid == 0x8037) return {Kind::Immediate, 2, 0, 0};
    if ((pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F)) && (pid & 1) == 0)
        return {Kind::Immediate, 2, 0, 0};
    return {};
}

// The channel number modulo 4 picks the shape and the group of four picks the level, so neighbours
// can be told apart. Channel 4 holds 1.5 V and channel 6 holds -0.5 V; the steady levels repeat
// after 64 channels.
double DefaultSignal(unsigned channel, double seconds) {
    const double step = (channel / 4) % 16;
    const double phase = 22.5 * channel;
    switch (channel % 4) {
    case 0:
        return 1.0 + 0.5 * step;
    case 1:
        return norvex::Waveform::Sine(5.0, 50.0, phase).At(seconds);
    case 2:
        return -(0.25 + 0.25 * step);
    default:
        return norvex::Waveform::Sine(2.0, 200.0, phase, 1.0).At(seconds);
    }
}

// The result depends on nothing but the two arguments, so a run with the same sequence of
// conversions gives the same noise.
double NoiseOf(unsigned channel, std::uint64_t conversion) {
    // A 64-bit mix of the two numbers, scaled to -1 .. 1.
    std::uint64_t x = conversion * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{channel} << 32);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    // Dropping 11 bits leaves 53, which a double holds exactly, so unit lies from 0 up to but not
    // including 1.
    const double unit = static_cast<double>(x >> 11) / static_cast<double>(1ull << 53);
    return kNoiseVolts * (2 * unit - 1);
}

// Bit 0 of the code selects bipolar, bit 1 halves the span and bit 2 divides it by five: codes 0,
// 2, 4 and 6 span 10, 5, 2 and 1 V. With code 0, 5 V gives 32768; with code 1, 0 V does. The
// result is neither rounded nor limited, so full scale gives 65536 and callers must clamp.
double IdealCount(double volts, std::uint8_t rangeCode) {
    const double span = ((rangeCode & 2) ? 1.0 : 2.0) * ((rangeCode & 4) ? 1.0 : 5.0);
    const double f = volts / span;
    return ((rangeCode & 1) ? (f + 1) / 2 : f) * 65536.0;
}

// Copying unipolarTable_ into bipolarTable_ relies on the class declaring unipolarTable_ first,
// since members are initialised in declaration order. Modules that do not scan get empty tables,
// so they must not convert with error.
AnalogFrontEnd::AnalogFrontEnd(std::uint16_t pid, AnalogInputs inputs)
    : pid_(pid), inputs_(inputs), config_(inputs.configBytes, 0),
      unipolarTable_(inputs.kind == AnalogInputs::Kind::Scanning ? Identity()
                                                                 : std::vector<std::uint16_t>{}),
      bipolarTable_(unipolarTable_), signals_(inputs.channels),
      countingChannels_(inputs.channels, false) {}

void AnalogFrontEnd::SetSignal(unsigned channel, Signal signal) {
    if (channel >= signals_.size()) return;
    signals_[channel] = std::move(signal);
    // Without this a channel set to counting earlier would go on sending numbers instead of the
    // new signal.
    countingChannels_[channel] = false;
}

double AnalogFrontEnd::SignalAt(unsigned channel, double seconds) const {
    if (channel < signals_.size() && signals_[channel]) return (*signals_[channel])(seconds);
    return DefaultSignal(channel, seconds);
}

// A short block changes just the leading bytes and a long one is cut. The size of config_ stays as
// constructed, which the fixed indices used elsewhere depend on.
void AnalogFrontEnd::SetConfig(const std::vector<std::uint8_t>& block) {
    std::copy_n(block.begin(), std::min(block.size(), config_.size()), config_.begin());
}

// Entries beyond the given table keep their values. On a module without tables nothing is copied.
void AnalogFrontEnd::SetTable(bool bipolar, const std::vector<std::uint16_t>& table) {
    auto& t = bipolar ? bipolarTable_ : unipolarTable_;
    std::copy_n(table.begin(), std::min(table.size(), t.size()), t.begin());
}

// The value is a 16-bit count, low byte first, on a 10 V scale: a stored 32768 makes Convert use 5
// V. An EEPROM too short to hold it, or a stored 0 or 0xFFFF, gives the default.
double AnalogFrontEnd::HighReference(const std::vector<std::uint8_t>& eeprom) {
    if (eeprom.size() < kHighReferenceAddress + 2u) return kDefaultHighReference;
    const unsigned stored = eeprom[kHighReferenceAddress] | eeprom[kHighReferenceAddress + 1] << 8;
    return stored == 0 || stored == 0xFFFF ? kDefaultHighReference : stored;
}

// Applies the simulated gain and offset error that a calibration table is there to undo. The NaN
// test has to come before the cast, because clamp passes NaN through and converting it to an
// integer is undefined; infinities are limited by the clamp.
std::uint16_t AnalogFrontEnd::RawCount(double ideal) {
    const double raw = std::nearbyint(ideal * (1 + kGainError) + kOffsetCounts);
    // A signal without a value (a settings line whose sum overflows) reads as 0.
    if (std::isnan(raw)) return 0;
    return static_cast<std::uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

// Accepts lines such as 8040/3=sine 5 50, where the product is hexadecimal and the channel
// decimal. The channel is not checked against a module here, so the caller must do that.
std::optional<ChannelSignal> ParseSignalsLine(std::string_view line) {
    const std::string_view text = norvex::Trim(line);
    const std::size_t slash = text.find('/');
    const std::size_t eq = text.find('=');
    if (slash == std::string_view::npos || eq == std::string_view::npos || eq < slash)
        return std::nullopt;
    const auto pid = norvex::ParseHex(norvex::Trim(text.substr(0, slash)), 4, true);
    if (!pid) return std::nullopt;
    // strtoul needs a terminated string, which a view does not promise, hence the copy.
    const std::string channelText(norvex::Trim(text.substr(slash + 1, eq - slash - 1)));
    char* end = nullptr;
    const unsigned long channel = std::strtoul(channelText.c_str(), &end, 10);
    // The end pointer must reach the end of the text, so 3x is refused. A number too large becomes
    // the largest unsigned long and is caught by the caller's channel check.
    if (channelText.empty() || end != channelText.c_str() + channelText.size()) return std::nullopt;
    const auto waveform = norvex::ParseWaveform(text.substr(eq + 1));
    if (!waveform) return std::nullopt;
    return ChannelSignal{static_cast<std::uint16_t>(*pid), channel, *waveform};
}

// Reads this product's lines of the signals file, if one is named.
// Lines that are no signal, and lines for a channel this product does not have, are
// reported once.
void AnalogFrontEnd::ReadSignalsFile() {
    // The callback returns an empty string for a line it accepts or passes over and a message for
    // one to report. Nothing is reset beforehand, so a channel the setting no longer names keeps
    // its earlier signal.
    norvex::ForEachSettingIn(kSignalsVariable, [this](std::string_view line, unsigned) {
        const auto parsed = ParseSignalsLine(line);
        if (!parsed)
            return std::string("expected PID/CHANNEL=VOLTS, =sine AMPLITUDE HZ [PHASE [OFFSET]] "
                               "or =counting");
        // Another product's line is no error, and its channel is not checked, because this module
        // cannot know that product's channel count.
        if (parsed->pid != pid_) return std::string();
        if (parsed->channel >= signals_.size())
            return "the module has " + std::to_string(signals_.size()) + " channel(s)";
        const norvex::Waveform& waveform = parsed->waveform;
        // The flag is written for both kinds of line, so a later waveform line ends counting. The
        // waveform is captured by value below because parsed is gone when the callback returns.
        countingChannels_[parsed->channel] = waveform.Counts();
        if (!waveform.Counts())
            signals_[parsed->channel] = Signal([waveform](double t) { return waveform.At(t); });
        return std::string();
    });
}

// One conversion of a channel (or of the reference the calibration mode selects), at the
// module time of the conversion count unless a time is given.
std::uint16_t AnalogFrontEnd::Convert(unsigned channel, std::uint8_t rangeCode, bool withError,
                                      const std::vector<std::uint8_t>& eeprom,
                                      std::optional<double> seconds,
                                      std::optional<double> clockSeconds) {
    // The count advances for every conversion, even with a time given or a reference selected. It
    // is both the module time and the seed of the noise.
    const std::uint64_t n = conversions_++;
    const double t = seconds ? *seconds : static_cast<double>(n) * kConversionPeriod;
    // Configurations of 0 or 2 bytes have no calibration byte and count as mode 0.
    const std::uint8_t calMode = config_.size() > 16 ? config_[16] : 0;
    double volts = 0;
    // Bit 0 replaces the channel by a reference, and bit 1 then chooses the high one over 0 V.
    if (calMode & 1) {
        // A signal set for the channel wins over the wiring, and the wiring over the default.
        // wiring_ returns whether it has put a voltage into volts; it is not called when the
        // channel has its own signal.
        volts = (calMode & 2) ? HighReference(eeprom) * 10 / 65536 : 0.0;
    } else if (const bool own = channel < signals_.size() && signals_[channel];
               own || !wiring_ || !wiring_(channel, clockSeconds, volts)) {
        volts = SignalAt(channel, t);
        // Noise goes on odd channels that use the default, which are the ones DefaultSignal gives
        // a sine. Signals that were set stay exact.
        if (!own && channel % 2 == 1) volts += NoiseOf(channel, n);
    }
    const double ideal = IdealCount(volts, rangeCode);
    if (!withError)
        return static_cast<std::uint16_t>(std::clamp(std::nearbyint(ideal), 0.0, 65535.0));
    const std::uint16_t raw = RawCount(ideal);
    // The raw count is used directly as the index, so the tables must cover the full 16-bit range.
    return ((rangeCode & 1) ? bipolarTable_ : unipolarTable_)[raw];
}

// Clears the per-stream state, so callers must set armed_, pacedPeriod_ and the like after this
// call, not before. samplesStreamed_ and conversions_ are left alone, so counting numbers and
// module time run on from one stream to the next.
void AnalogFrontEnd::BeginStream(Source source) {
    source_ = source;
    position_ = 0;
    pendingByte_.reset();
    remainder_ = 0;
    pacedPeriod_ = 0;
    armed_ = 0;
    armDue_ = 0;
    pacingRest_ = 0;
    armEndless_ = false;
    dueRuns_.clear();
    armStart_ = ArmStart::Waiting;
    countingScan_ = false;
    if (source == Source::None) return;
    ReadSignalsFile();
    if (inputs_.kind != AnalogInputs::Kind::Scanning) return;
    const auto& b = config_;
    // Byte 18 holds the low four bits of the first and last channel, and byte 20, where present,
    // the next four. With 0x52 and 0x10 the scan runs from channel 2 to channel 21.
    unsigned first = b[18] & 0x0F;
    unsigned last = b[18] >> 4;
    if (b.size() > 20) {
        first += (b[20] & 0x0F) << 4;
        last += b[20] & 0xF0;
    }
    const unsigned channels = inputs_.channels;
    scan_.first = first % channels;
    // A last channel below the first wraps round: on 16 channels, 14 to 1 gives 16 - 14 + 1 + 1 =
    // 4 channels, namely 14, 15, 0 and 1.
    scan_.count = last >= first ? last - first + 1 : channels - first % channels + last + 1;
    scan_.repeats = b[19] + 1u;
    // The copy keeps the ranges of a running stream fixed while the host writes a new
    // configuration. The calibration mode is still read from config_ at each conversion.
    scan_.block = b;
    countingScan_ = true;
    // Stops at the first channel that does not count, since ReadStream may use its fast fill only
    // if the whole scan counts.
    for (unsigned k = 0; k < scan_.count && countingScan_; ++k)
        countingScan_ = Counts((scan_.first + k) % channels);
}

namespace {
// The armed count of a stream without end.
constexpr std::uint32_t kEndlessArm = 0xFFFFFFFF;
} // namespace

void AnalogFrontEnd::StartArmed(ArmStart how) {
    armStart_ = how;
    // Marking everything due at once makes the samples ready without any clock.
    if (how == ArmStart::AtOnce) armDue_ = armed_;
}

// The root-clock periods per sample of counters 1 and 2 of block 0, 0 while they do not
// both run in mode 2 or 3 with a count.
namespace {
std::uint64_t CountersPeriod(const Counter8254* block0) {
    if (block0 == nullptr) return 0;
    std::uint64_t period = 1;
    for (unsigned c : {1u, 2u}) {
        const unsigned mode = block0->Mode(c);
        const auto load = block0->Load(c);
        if ((mode != 2 && mode != 3) || !load) return 0;
        // The counts multiply as for chained dividers: loads of 10 and 100 give one sample every
        // 1000 root-clock periods.
        period *= *load;
    }
    return period;
}
} // namespace

// Turns the ticks since the last call into samples due. With a period of 100, a rest of 30 and 250
// elapsed at tick 1000, the total of 280 makes two samples due, at ticks 820 and 920, and leaves a
// rest of 80.
void AnalogFrontEnd::AdvancePacing(Context& ctx) {
    const std::uint64_t elapsed = ctx.ticks > pacingTick_ ? ctx.ticks - pacingTick_ : 0;
    // Moved on even when no stream is paced, so time spent waiting is not credited later.
    pacingTick_ = ctx.ticks;
    if (source_ != Source::Armed || armStart_ != ArmStart::Counters) return;
    const std::uint64_t period = CountersPeriod(ctx.block0);
    if (period == 0) {
        // A partly elapsed period is dropped when the counters stop, so pacing begins with a full
        // period once they run again.
        pacingRest_ = 0;
        return;
    }
    const std::uint64_t total = pacingRest_ + elapsed;
    const std::uint64_t due = std::min<std::uint64_t>(armed_, armDue_ + total / period);
    if (due > armDue_) {
        // The first of them became due a period after the last one did.
        const DueRun run{position_ + armDue_, ctx.ticks - elapsed + (period - pacingRest_), period,
                         due - armDue_};
        // A run that continues the last one in index, tick and period is merged into it, so
        // frequent polling at a steady rate does not lengthen the queue.
        if (!dueRuns_.empty() && dueRuns_.back().period == period &&
            dueRuns_.back().first + dueRuns_.back().count == run.first &&
            dueRuns_.back().tick + dueRuns_.back().count * period == run.tick)
            dueRuns_.back().count += run.count;
        else
            dueRuns_.push_back(run);
    }
    armDue_ = due;
    pacingRest_ = total % period;
}

// Has an effect just for a stream armed in fast mode; the first edge makes all its samples ready.
void AnalogFrontEnd::Counter2Edge(Context&) {
    if (source_ == Source::Armed && armStart_ == ArmStart::Edge) StartArmed(ArmStart::AtOnce);
}

// True while passing time can still make samples due. An armed stream whose samples are all due
// needs no more clock.
bool AnalogFrontEnd::StreamFollowsClock() const {
    return source_ == Source::Paced ||
           (source_ == Source::Armed && armStart_ == ArmStart::Counters && armDue_ < armed_);
}

double AnalogFrontEnd::PacedRate() const {
    return source_ == Source::Paced ? pacedRoot_ / static_cast<double>(pacedPeriod_) : 0.0;
}

std::uint64_t AnalogFrontEnd::SamplesReady(Context& ctx) {
    // 2^62 rather than the largest value, because StreamReady doubles it and adds one, which still
    // fits in 64 bits.
    constexpr std::uint64_t kEndless = std::uint64_t{1} << 62;
    switch (source_) {
    case Source::Armed:
        AdvancePacing(ctx);
        return armStart_ == ArmStart::AtOnce ? armed_ : std::min<std::uint64_t>(armDue_, armed_);
    case Source::FreeRunning:
    case Source::Records:
        return kEndless;
    case Source::Paced: {
        const std::uint64_t ticks = ctx.ticks > pacedStartTick_ ? ctx.ticks - pacedStartTick_ : 0;
        // Counted from the start each time, so no rounding builds up: with a period of 1000, 4500
        // ticks make 4 due, and 1 is ready if 3 were read.
        const std::uint64_t due = ticks / pacedPeriod_;
        return due > position_ ? due - position_ : 0;
    }
    case Source::Remainder:
        return remainder_;
    default:
        return 0;
    }
}

// A running stream reports 0; a count appears once StopStream has left a remainder.
std::uint32_t AnalogFrontEnd::FifoBytes() const {
    return source_ == Source::Remainder
               ? static_cast<std::uint32_t>(2 * remainder_ + (pendingByte_ ? 1 : 0))
               : 0;
}

std::uint32_t AnalogFrontEnd::StreamReady(std::uint32_t length, Context& ctx) {
    if (length == 0) return 0;
    const std::uint64_t pending = pendingByte_ ? 1 : 0;
    const std::uint64_t ready = pending + 2 * SamplesReady(ctx);
    if (ready == 0) return 0;
    const bool paced =
        source_ == Source::Paced || (source_ == Source::Armed && armStart_ == ArmStart::Counters);
    if (paced) {
        // A packet, unless the read or what is still to come is smaller.
        std::uint64_t packet = std::min<std::uint64_t>(kPacketBytes, length);
        // Near the end of an armed stream less than a packet may be left. Without this limit its
        // last 10 samples, 20 bytes, could wait for a packet that cannot fill.
        if (source_ == Source::Armed)
            packet = std::min<std::uint64_t>(packet, pending + 2 * armed_);
        if (ready < packet) return 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, ready));
}

// Builds the word at position_ without advancing it; ReadStream does that afterwards.
std::uint16_t AnalogFrontEnd::NextWord(Context& ctx) {
    const std::uint64_t k = position_;
    const auto number = static_cast<std::uint16_t>(samplesStreamed_);
    if (counting_) return number;
    if (source_ == Source::Records) {
        // A record is four words: channel 0, channel 1, the digital levels and a zero. Levels that
        // are absent read as 0.
        switch (k % 4) {
        case 0:
            return Counts(0) ? number : Convert(0, config_[0] & 7, false, ctx.eeprom);
        case 1:
            return Counts(1) ? number : Convert(1, config_[1] & 7, false, ctx.eeprom);
        case 2: {
            const auto& l = ctx.digitalLevels;
            return static_cast<std::uint16_t>((l.size() > 0 ? l[0] : 0) | (l.size() > 1 ? l[1] : 0)
                                                                              << 8);
        }
        default:
            return 0;
        }
    }
    const std::uint64_t perScan = std::uint64_t{scan_.count} * scan_.repeats;
    // Each channel is sampled repeats times before the next. With first 14, four channels, two
    // repeats and 16 inputs, k = 5 gives step 2 and so channel 0.
    const unsigned ch =
        static_cast<unsigned>((scan_.first + (k % perScan) / scan_.repeats) % inputs_.channels);
    if (Counts(ch)) return number;
    const std::uint8_t code = scan_.block[ch >> inputs_.rangeShift] & 7;
    std::optional<double> t, clock;
    // k does not go back within a stream, so runs that end at or before it can be dropped.
    while (!dueRuns_.empty() && dueRuns_.front().first + dueRuns_.front().count <= k)
        dueRuns_.pop_front();
    if (!dueRuns_.empty() && dueRuns_.front().first <= k) {
        const DueRun& run = dueRuns_.front();
        // Uses the tick at which the sample fell due, not the time of the read, so a late read
        // does not shift the waveform. t is module time for the signals and clock is root-clock
        // time for the wiring; without pacing both stay empty.
        const std::uint64_t tick = run.tick + (k - run.first) * run.period;
        t = armStartTime_ + static_cast<double>(tick - armStartTick_) / ctx.rootClock;
        clock = static_cast<double>(tick) / ctx.rootClock;
    } else if (pacedPeriod_ != 0) {
        t = pacedStartTime_ +
            static_cast<double>(k) * static_cast<double>(pacedPeriod_) / ctx.rootClock;
        clock = static_cast<double>(pacedStartTick_ + k * pacedPeriod_) / ctx.rootClock;
    }
    return Convert(ch, code, true, ctx.eeprom, t, clock);
}

// Expects n to be no more than StreamReady allowed, as it does not check again.
void AnalogFrontEnd::ReadStream(std::uint8_t* out, std::uint32_t n, Context& ctx) {
    std::uint32_t i = 0;
    if (n > 0 && pendingByte_) {
        out[i++] = *pendingByte_;
        pendingByte_.reset();
    }
    // Rounded up, because an odd byte still needs a whole word: reading 3 bytes with none pending
    // makes 2 words and keeps the fourth byte for the next read.
    const std::uint32_t words = (n - i + 1) / 2;
    if (counting_ || countingScan_) {
        // The benchmark's path: a fill of the caller's buffer.
        auto number = static_cast<std::uint16_t>(samplesStreamed_);
        std::uint8_t* p = out + i;
        const std::uint32_t whole = (n - i) / 2;
        // Eight numbers at a time (little-endian lanes of one vector register).
        using Lanes = std::uint16_t __attribute__((vector_size(16)));
        constexpr Lanes kStep = {8, 8, 8, 8, 8, 8, 8, 8};
        Lanes lanes;
        for (std::uint16_t k = 0; k < 8; ++k)
            lanes[k] = static_cast<std::uint16_t>(number + k);
        std::uint32_t w = 0;
        // The lanes lie in memory low byte first on little-endian hosts alone; others use the byte
        // loop for all words. Both wrap from 65535 to 0.
        if constexpr (std::endian::native == std::endian::little)
            for (; w + 8 <= whole; w += 8, lanes += kStep)
                std::memcpy(p + 2 * std::size_t{w}, &lanes, sizeof lanes);
        number = static_cast<std::uint16_t>(number + w);
        for (; w < whole; ++w, ++number) {
            p[2 * std::size_t{w}] = static_cast<std::uint8_t>(number);
            p[2 * std::size_t{w} + 1] = static_cast<std::uint8_t>(number >> 8);
        }
        if (whole < words) {
            p[2 * std::size_t{whole}] = static_cast<std::uint8_t>(number);
            pendingByte_ = static_cast<std::uint8_t>(number >> 8);
        }
        position_ += words;
        samplesStreamed_ += words;
    } else {
        for (std::uint32_t w = 0; w < words; ++w) {
            const std::uint16_t word = NextWord(ctx);
            ++position_;
            ++samplesStreamed_;
            out[i++] = static_cast<std::uint8_t>(word);
            if (i < n)
                out[i++] = static_cast<std::uint8_t>(word >> 8);
            else
                pendingByte_ = static_cast<std::uint8_t>(word >> 8);
        }
    }
    // Limiting each subtraction keeps the unsigned counters from wrapping below zero. An endless
    // stream gets its full count back after every read.
    switch (source_) {
    case Source::Armed:
        armed_ -= std::min<std::uint32_t>(armed_, words);
        armDue_ -= std::min<std::uint64_t>(armDue_, words);
        if (armEndless_) armed_ = kEndlessArm;
        break;
    case Source::Remainder:
        remainder_ -= std::min<std::uint64_t>(remainder_, words);
        // The last high byte may still be waiting after the words run out, so the stream ends when
        // that is taken too.
        if (remainder_ == 0 && !pendingByte_) source_ = Source::None;
        break;
    default:
        break;
    }
}

// SamplesReady depends on source_, so the amount left is worked out before the source changes.
void AnalogFrontEnd::StopStream(Context& ctx) {
    std::uint64_t left = 0;
    if (source_ == Source::FreeRunning)
        left = kFreeRunFifoBytes / 2;
    else if (source_ == Source::Paced || source_ == Source::Armed)
        left = std::min<std::uint64_t>(SamplesReady(ctx), kFifoBytes / 2);
    else if (source_ == Source::Remainder)
        left = remainder_;
    if (left == 0 && !pendingByte_) {
        BeginStream(Source::None);
        return;
    }
    // Set directly instead of through BeginStream, so that position, scan and due times survive
    // and the remaining samples convert as they would have in the running stream.
    source_ = Source::Remainder;
    remainder_ = left;
}

bool AnalogFrontEnd::FireTrigger(Context&) {
    // The kind is tested first because byte 17 exists only in the configuration of scanning
    // modules.
    if (inputs_.kind != AnalogInputs::Kind::Scanning || source_ != Source::Armed || armed_ == 0 ||
        !(config_[17] & 2))
        return false;
    StartArmed(ArmStart::AtOnce);
    return true;
}

// Returns no value for a request it does not handle, 0 for success and an error code for a
// refusal. data carries the host's bytes in and the reply out.
std::optional<std::uint32_t> AnalogFrontEnd::Request(const korix::os::SetupPacket& setup,
                                                     std::vector<std::uint8_t>& data,
                                                     Context& ctx) {
    namespace req = korix::req;
    const std::uint8_t request = setup.Request;
    const std::uint16_t value = setup.Value;
    const std::uint16_t index = setup.Index;
    const std::uint8_t requestType = setup.RequestType;
    using Kind = AnalogInputs::Kind;
    const bool in = (requestType & 0x80) != 0;
    const Kind kind = inputs_.kind;
    if (kind == Kind::None) return std::nullopt;

    if (kind == Kind::Immediate) {
        if (request != req::kADCImmediate) return std::nullopt;
        if (!in) return err::kGenFailure;
        ReadSignalsFile();
        data.clear();
        for (unsigned ch = 0; ch < inputs_.channels; ++ch) {
            // Range code 2 is unipolar 5 V. These modules have no tables, so the conversion is
            // made without error.
            const std::uint16_t w = Convert(ch, 2, false, ctx.eeprom);
            data.push_back(static_cast<std::uint8_t>(w & 0xFF));
            data.push_back(static_cast<std::uint8_t>(w >> 8));
        }
        return 0u;
    }

    switch (request) {
    case req::kADCConfigRead:
        if (!in) return err::kGenFailure;
        data = config_;
        return 0u;
    case req::kADCConfigWrite:
        // The exact length is required so that config_ keeps the size that the fixed indices need.
        if (in || data.size() != config_.size()) return err::kGenFailure;
        config_ = data;
        return 0u;
    default:
        break;
    }

    if (kind == Kind::DigitalStream) {
        if (request != req::kADCStartStop || in || !data.empty()) return std::nullopt;
        if (value == req::kADCDigitalStreamStart && index == 0) {
            BeginStream(Source::Records);
            return 0u;
        }
        if ((value == 0 || value == req::kADCDigitalStreamStop) && index == 0) {
            // Records the host did not take go with the stream.
            BeginStream(Source::None);
            ctx.bulkIn86.clear();
            return 0u;
        }
        return err::kGenFailure;
    }

    // Scanning modules.
    switch (request) {
    case req::kADCStartStop: {
        if (in) {
            if (value != 0 || index != 0) return err::kGenFailure;
            const std::uint32_t bytes = FifoBytes();
            data = {static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(bytes >> 8),
                    static_cast<std::uint8_t>(bytes >> 16), static_cast<std::uint8_t>(bytes >> 24)};
            return 0u;
        }
        // The sample count is split over the two setup fields, high half in value: 1 and 0x86A0
        // mean 100000.
        const std::uint32_t count = std::uint32_t{value} << 16 | index;
        if (data.empty()) {
            // Disarms, and ends any stream with what it had not delivered.
            if (count != 0) return err::kGenFailure;
            BeginStream(Source::None);
            return 0u;
        }
        if (data.size() != 4) return err::kGenFailure;
        const std::uint32_t word = static_cast<std::uint32_t>(data[0]) | data[1] << 8 |
                                   data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        if (word == req::kADCArmWord) {
            if (count == 0) return err::kGenFailure;
            BeginStream(Source::Armed);
            armed_ = count;
            pacingTick_ = ctx.ticks;
            armStartTick_ = ctx.ticks;
            armStartTime_ = static_cast<double>(conversions_) * kConversionPeriod;
            // With bit 0 of byte 17 clear the stream stays waiting until kADCImmediate or
            // FireTrigger starts it. The choice is made here, so changing fast mode later affects
            // the next arming.
            if (config_[17] & 1) armStart_ = fastMode_ ? ArmStart::Edge : ArmStart::Counters;
            return 0u;
        }
        if (count != 0) return err::kGenFailure;
        if (word == req::kADCFreeRunWord && (config_[17] & 1) && ctx.block0 != nullptr &&
            !fastMode_) {
            // Paced by the counters, loaded now or later.
            BeginStream(Source::Armed);
            armed_ = kEndlessArm;
            armEndless_ = true;
            pacingTick_ = ctx.ticks;
            armStartTick_ = ctx.ticks;
            armStartTime_ = static_cast<double>(conversions_) * kConversionPeriod;
            armStart_ = ArmStart::Counters;
            return 0u;
        }
        if (word == req::kADCFreeRunWord) {
            BeginStream(Source::FreeRunning);
            return 0u;
        }
        if (word == req::kADCStopWord) {
            // Unlike the command without data, this leaves samples already due readable.
            StopStream(ctx);
            return 0u;
        }
        return err::kGenFailure;
    }
    case req::kADCStartClocked: {
        if (in || !data.empty() || ctx.rootClock <= 0) return err::kGenFailure;
        // A 0 stands for 65536, as 16 bits cannot hold that. The product is taken in 64 bits
        // because two such values give 2^32.
        const std::uint64_t a = value == 0 ? 65536 : value;
        const std::uint64_t b = index == 0 ? 65536 : index;
        const double t0 = static_cast<double>(conversions_) * kConversionPeriod;
        BeginStream(Source::Paced);
        pacedPeriod_ = a * b;
        pacedStartTick_ = ctx.ticks;
        pacedStartTime_ = t0;
        pacedRoot_ = ctx.rootClock;
        return 0u;
    }
    case req::kADCImmediate:
        if (in) return err::kGenFailure;
        // Releases an armed stream whatever it was waiting for. With nothing armed the request
        // still succeeds.
        if (source_ == Source::Armed && armed_ != 0) StartArmed(ArmStart::AtOnce);
        return 0u;
    case req::kADCFastMode:
        if (in || value != req::kADCFastModeValue || index != 0 || data.size() != 1 || data[0] > 1)
            return err::kGenFailure;
        fastMode_ = data[0] != 0;
        return 0u;
    case req::kADCCalQuery:
        if (!in) return err::kGenFailure;
        data = calQueryReply_;
        return 0u;
    case req::kADCCalCommit: {
        if (in) return err::kGenFailure;
        // A nonzero calibration byte decides by its bit 2; otherwise the polarity bit of the first
        // range byte does.
        const bool bipolar = config_[16] != 0 ? (config_[16] & 4) != 0 : (config_[0] & 1) != 0;
        auto& table = bipolar ? bipolarTable_ : unipolarTable_;
        // Writes no more than was asked for, was received or fits: start 100, count 50 and 80
        // bytes received fill 40 entries, 100 to 139.
        const std::size_t entries =
            std::min<std::size_t>({index, ctx.bulkOut02.size() / 2, kCalTableEntries - value});
        for (std::size_t i = 0; i < entries; ++i)
            table[value + i] =
                static_cast<std::uint16_t>(ctx.bulkOut02[2 * i] | ctx.bulkOut02[2 * i + 1] << 8);
        // Trimming from twice the limit down to the limit spares an erase on every commit.
        if (calCommits_.size() >= 2 * kCalCommitLog)
            calCommits_.erase(calCommits_.begin(),
                              calCommits_.end() - static_cast<std::ptrdiff_t>(kCalCommitLog));
        // Logs the requested numbers, not the entries written, and must come before the buffer is
        // cleared to record its size.
        calCommits_.push_back({value, index, ctx.bulkOut02.size(), bipolar});
        ctx.bulkOut02.clear();
        return 0u;
    }
    default:
        return std::nullopt;
    }
}

} // namespace korixsim
