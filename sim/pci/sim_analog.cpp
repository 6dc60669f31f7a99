/*
 * Register hooks turn control writes into conversions, queue the samples in FIFOs, and keep DAC
 * levels that looped inputs read back. Attach installs the hooks and must run before FillStream,
 * which reads its scan setup from the card's registers. Single conversions and streamed samples
 * both end in Convert, but each has its own clock: a running conversion count for the former, a
 * stream index with a rate-dependent base for the latter. One mutex guards the inputs, FIFOs, DAC
 * state and stream position. Private helpers such as Convert, Push and StreamClock expect their
 * caller to hold it.
 */
#include "sim_analog.h"

#include "norvex/text.h"
#include "sim_pci.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace talmorsim {

namespace {

constexpr std::uint16_t kDacRegister = 4;
constexpr std::uint16_t kFifoCountRegister = 40;
constexpr std::uint16_t kFifoDataRegister[2] = {48, 52};
constexpr std::uint16_t kControlRegister[2] = {56, 60};
constexpr std::size_t kFifoCapacity = 4096;

// Volts per count of each input range code (code 6 does not exist: no conversion).
constexpr double kVoltsPerCount[8] = {0.00075,      0.0003125,     0.00015625, 0.000078125,
                                      0.0000390625, 0.00001953125, 0.0,        0.000625};
// Output ranges: bipolar, span.
struct OutputRange {
    // A bipolar range has 0 V at count 0x8000, so a span of 20 runs from -10 V to just under +10
    // V.
    bool bipolar;
    double span;
};
// Indexed by the range code in dacRanges_. DacVoltsLocked repeats the size 5 as its bound, so the
// two must change together.
constexpr OutputRange kOutputRanges[5] = {
    {false, 5.0}, {false, 10.0}, {true, 10.0}, {true, 20.0}, {true, 5.0}};

// Each entry covers three consecutive ids: 0x8258 matches up to 0x825A, so it does not reach
// 0x825C.
bool InFamily(std::uint32_t id, std::initializer_list<std::uint32_t> firsts) {
    for (std::uint32_t f : firsts)
        if (id >= f && id <= f + 2) return true;
    return false;
}

// A decimal number, blanks around it allowed.
std::optional<unsigned> ParseUnsigned(std::string_view text) {
    text = norvex::Trim(text);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing must consume the whole text: "12x" stops at the x and is refused, as are empty text,
    // a minus sign and a value too big for unsigned.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

} // namespace

// The first number of a Kind is how many sequencers Attach hooks up, the second the width in bytes
// that Control accepts for a command.
std::optional<AnalogModel::Kind> AnalogModel::KindOf(std::uint32_t id) {
    if (id == 0x0C40 || InFamily(id, {0x8258, 0x82E8, 0xC258, 0xC2E8})) return Kind{2, 2};
    if (InFamily(id, {0x8058, 0x80E8, 0xC058, 0xC0E8, 0x825C, 0x82EC, 0xC25C, 0xC2EC}))
        return Kind{2, 4};
    if (InFamily(id, {0x805C, 0x80EC, 0xC05C, 0xC0EC})) return Kind{1, 4};
    return std::nullopt;
}

AnalogModel::AnalogModel(Kind kind) : kind_(kind) {
    for (unsigned c = 0; c < kChannels; ++c) {
        inputs_[0][c] = norvex::Waveform::Dc((c + 1) * 0.5);
        // The 1.0 makes the sum a double before the minus; negating the unsigned c + 1 would wrap
        // to a huge positive number.
        inputs_[1][c] = norvex::Waveform::Dc(-(c + 1.0) * 0.5);
    }
    // The unsigned alternative of a signal is a DAC number, so this input follows DAC 0 instead of
    // a waveform.
    inputs_[0][7] = 0u;
    // Mid-scale together with range code 3 puts the outputs at 0 V.
    dacCounts_.fill(0x8000);
    dacRanges_.fill(3);
}

void AnalogModel::Attach(Card& card) {
    // The pointer is kept and the hooks capture this, so card and model must both stay in place
    // while either still uses the other.
    card_ = &card;
    for (unsigned s = 0; s < kind_.sequencers; ++s) {
        card.OnWrite(kControlRegister[s],
                     [this, s](Card& c, std::uint16_t offset, unsigned width, std::uint32_t v) {
                         // FillStream later reads the control word back with Peek, so it is stored
                         // even when Control ignores the command.
                         c.Poke(offset, width, v);
                         Control(s, width, v);
                     });
        card.OnRead(kFifoDataRegister[s], [this, s](Card&, std::uint16_t, unsigned) {
            std::lock_guard lock(mutex_);
            if (fifos_[s].empty()) return kEmptyRead;
            const std::uint32_t sample = fifos_[s].front();
            fifos_[s].pop_front();
            return sample;
        });
        card.OnWrite(kFifoDataRegister[s],
                     [this, s](Card&, std::uint16_t, unsigned, std::uint32_t) {
                         std::lock_guard lock(mutex_);
                         // Any write empties the FIFO, whatever its value. pending_ survives, so
                         // the next 2-byte command still delivers the earlier conversion.
                         fifos_[s].clear();
                     });
    }
    card.OnRead(kFifoCountRegister, [this](Card&, std::uint16_t, unsigned) {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint32_t>(fifos_[0].size());
    });
    card.OnWrite(kDacRegister,
                 [this](Card& c, std::uint16_t offset, unsigned width, std::uint32_t v) {
                     c.Poke(offset, width, v);
                     // The command and channel fields lie in bits 16 to 23, so a narrower write is
                     // stored but changes no DAC.
                     if (width == 4) Dac(v);
                 });
}

void AnalogModel::SetInput(unsigned sequencer, unsigned channel, double volts) {
    SetInput(sequencer, channel, norvex::Waveform::Dc(volts));
}
void AnalogModel::SetInput(unsigned sequencer, unsigned channel, const norvex::Waveform& waveform) {
    std::lock_guard lock(mutex_);
    inputs_.at(sequencer).at(channel) = waveform;
}
void AnalogModel::LoopToDac(unsigned sequencer, unsigned channel, unsigned dac) {
    std::lock_guard lock(mutex_);
    // The modulo keeps the DAC number a valid index for DacVoltsLocked.
    inputs_.at(sequencer).at(channel) = dac % kDacChannels;
}
double AnalogModel::Input(unsigned sequencer, unsigned channel, double seconds) const {
    std::lock_guard lock(mutex_);
    return InputLocked(sequencer, channel, seconds);
}
std::uint64_t AnalogModel::ImmediateConversions() const {
    std::lock_guard lock(mutex_);
    return immediateConversions_;
}
std::uint16_t AnalogModel::DacCounts(unsigned dac) const {
    std::lock_guard lock(mutex_);
    return dacCounts_.at(dac);
}
std::uint32_t AnalogModel::DacRange(unsigned dac) const {
    std::lock_guard lock(mutex_);
    return dacRanges_.at(dac);
}
double AnalogModel::DacVolts(unsigned dac) const {
    std::lock_guard lock(mutex_);
    return DacVoltsLocked(dac);
}
void AnalogModel::RestartStream() {
    std::lock_guard lock(mutex_);
    streamIndex_ = 0;
    streamBase_ = 0;
    streamBaseTime_ = 0;
    streamPeriod_ = 0;
    // With no rate set, the next StreamClock call takes its rate without moving the base time, so
    // the stream starts again at 0 s.
    streamRate_.reset();
}

// Keeps stream time continuous across a rate change. After 1000 samples at {1, 1000} the base
// becomes 1.0 s; with {1, 2000} the next sample but one, number 1001, falls at 1.0005 s.
void AnalogModel::StreamClock(std::pair<std::uint32_t, std::uint32_t> rate) {
    if (streamRate_ == rate) return;
    // Must come before the base index and period are replaced, because StreamTime computes with
    // the old ones.
    if (streamRate_) streamBaseTime_ = StreamTime(streamIndex_);
    streamBase_ = streamIndex_;
    streamRate_ = rate;
    // A zero in either half gives period 0 instead of a division by zero: time stands still at the
    // base.
    streamPeriod_ =
        rate.first == 0 || rate.second == 0 ? 0.0 : static_cast<double>(rate.first) / rate.second;
}

double AnalogModel::StreamTime(std::uint64_t k) const {
    return streamBaseTime_ + static_cast<double>(k - streamBase_) * streamPeriod_;
}

void AnalogModel::SetCountingSignal(bool on) {
    std::lock_guard lock(mutex_);
    counting_ = on;
}

// Writes n samples to out and continues at streamIndex_, so with unchanged settings several short
// calls give the same samples as one long call.
void AnalogModel::FillStream(std::uint32_t* out, std::uint32_t n) {
    const std::uint32_t control = card_->Peek(kControlRegister[0], kind_.controlWidth);
    const std::uint32_t ranges = card_->Peek(24, 4);
    const std::pair<std::uint32_t, std::uint32_t> rate{card_->Peek(16, 4), card_->Peek(12, 4)};
    std::lock_guard lock(mutex_);
    StreamClock(rate);
    const bool singleEnded = (control & 0x800) != 0;
    // The channel field with bit 15: the library sends the highest channel doubled for
    // single-ended inputs (14 for channel 7); differential pairs 0 to the field's value,
    // at most the four pairs there are.
    const unsigned field = (control >> 12) & 0xF;
    // Neither branch can exceed the arrays below: a single-ended field of 15 gives 8 slots, a
    // differential field of 9 gives 4.
    const unsigned slots = singleEnded ? field / 2 + 1 : std::min(field, kChannels / 2 - 1) + 1;
    // One scan: each slot's command as the immediate commands give it.
    std::uint32_t commands[kChannels];
    std::uint32_t scan[kChannels];
    bool steady = true; // every slot converts the same at any time
    for (unsigned slot = 0; slot < slots; ++slot) {
        const unsigned channel = singleEnded ? slot : 2 * slot;
        // Each channel has four bits in the range register, of which three count. A differential
        // pair uses those of its even channel, so pair 1 reads bits 8 to 10.
        const std::uint32_t range = (ranges >> (4 * channel)) & 7;
        // Channel 2 with range 1 gives 0x2080 differential and 0x2880 single-ended, the layout
        // Convert decodes.
        commands[slot] = (control & 0x800) | (channel << 12) | (range << 7);
        steady =
            steady && !counting_ && Steady(0, channel) && (singleEnded || Steady(0, channel + 1));
        // Time 0 will do here, since these conversions are only used when every slot is steady.
        scan[slot] = counting_ ? range << 16 : Convert(0, commands[slot], 0.0, 0);
    }
    // Resumes the scan where the last call left it: with 3 slots and index 100, at slot 1.
    unsigned slot = static_cast<unsigned>(streamIndex_ % slots);
    if (counting_) {
        for (std::uint32_t i = 0; i < n; ++i) {
            // The low 16 bits carry the sample number and wrap to 0 after 65535; the range code
            // sits above them.
            out[i] = scan[slot] | static_cast<std::uint16_t>(streamIndex_ + i);
            if (++slot == slots) slot = 0;
        }
    } else if (!steady) {
        // Each sample at its own time.
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t k = streamIndex_ + i;
            out[i] = Convert(0, commands[slot], StreamTime(k), k);
            if (++slot == slots) slot = 0;
        }
    } else {
        // The scan repeats: one block of whole scans, starting at this slot, then copies
        // of it (as fast as the memory takes them).
        constexpr std::uint32_t kScansPerBlock = 128;
        std::uint32_t block[kChannels * kScansPerBlock];
        // Being a whole number of scans, each copy begins at the same slot as the one before.
        const std::uint32_t blockLength = slots * kScansPerBlock;
        for (std::uint32_t i = 0; i < blockLength; ++i) {
            block[i] = scan[slot];
            if (++slot == slots) slot = 0;
        }
        // The last copy is cut to what is left: 1000 samples from 3 slots are copied as 384, 384
        // and 232.
        for (std::uint32_t at = 0; at < n; at += blockLength)
            std::memcpy(out + at, block, std::size_t{std::min(blockLength, n - at)} * 4);
    }
    streamIndex_ += n;
}

// Sets how many coming conversions Push discards, counted over both sequencers together. kForever
// is never counted down, and 0 ends the loss.
void AnalogModel::LoseConversions(unsigned n) {
    std::lock_guard lock(mutex_);
    lose_ = n;
}
std::size_t AnalogModel::FifoDepth(unsigned sequencer) const {
    std::lock_guard lock(mutex_);
    return fifos_.at(sequencer).size();
}

double AnalogModel::InputLocked(unsigned sequencer, unsigned channel, double seconds) const {
    const Signal& signal = inputs_.at(sequencer).at(channel);
    if (const auto* waveform = std::get_if<norvex::Waveform>(&signal)) return waveform->At(seconds);
    // A looped input ignores the time and gives the DAC level held at the moment of the call.
    return DacVoltsLocked(std::get<unsigned>(signal));
}

// For a counting waveform Convert returns the conversion number in place of a voltage; a looped
// input never counts.
bool AnalogModel::Counts(unsigned sequencer, unsigned channel) const {
    const auto* waveform = std::get_if<norvex::Waveform>(&inputs_.at(sequencer).at(channel));
    return waveform != nullptr && waveform->Counts();
}

// A DAC output holds its level between commands, so a looped input is steady too.
bool AnalogModel::Steady(unsigned sequencer, unsigned channel) const {
    const auto* waveform = std::get_if<norvex::Waveform>(&inputs_.at(sequencer).at(channel));
    return waveform == nullptr || waveform->Steady();
}

double AnalogModel::DacVoltsLocked(unsigned dac) const {
    const std::uint32_t code = dacRanges_.at(dac);
    // A range code the card does not have leaves the output at 0 V.
    if (code >= 5) return 0.0;
    const OutputRange& r = kOutputRanges[code];
    // Range code 3 with counts 0xC000 gives (49152 - 32768) / 65536 * 20 = 5 V.
    return (dacCounts_[dac] - (r.bipolar ? 32768.0 : 0.0)) / 65536.0 * r.span;
}

std::uint32_t AnalogModel::Convert(unsigned sequencer, std::uint32_t command, double seconds,
                                   std::uint64_t number) const {
    const bool singleEnded = (command & 0x800) != 0;
    // The differential mask clears the lowest channel bit, so field 3 reads channel 2 minus
    // channel 3 and channel + 1 stays in range.
    const unsigned channel = singleEnded ? (command >> 12) & 7 : (command >> 12) & 6;
    const std::uint32_t range = (command >> 7) & 7;
    if (Counts(sequencer, channel)) return static_cast<std::uint16_t>(number) | (range << 16);
    const double volts = singleEnded ? InputLocked(sequencer, channel, seconds)
                                     : InputLocked(sequencer, channel, seconds) -
                                           InputLocked(sequencer, channel + 1, seconds);
    // Stays 0 for range code 6, whose zero scale would otherwise be a divisor; the range bits are
    // still returned. As an ordinary case, 1 V in range 1 is 3200 counts, giving 0x10C80.
    double count = 0.0;
    // A waveform that has grown beyond any number (inf - inf) reads 0.
    if (kVoltsPerCount[range] != 0.0 && !std::isnan(volts))
        count = std::clamp(std::nearbyint(volts / kVoltsPerCount[range]), -32768.0, 32767.0);
    // The step through int16_t gives negative counts their two's complement bits, -1 becoming
    // 0xFFFF; converting a negative double straight to unsigned is undefined.
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(count));
    return bits | (range << 16);
}

std::uint32_t AnalogModel::ConvertImmediate(unsigned sequencer, std::uint32_t command) {
    // Both sequencers share this count, and it advances even if Push then drops the sample, so
    // lost conversions still take up time.
    const std::uint64_t n = immediateConversions_++;
    return Convert(sequencer, command, static_cast<double>(n) * kImmediateConversionPeriod, n);
}

void AnalogModel::Push(unsigned fifo, std::uint32_t sample) {
    if (lose_ != 0) {
        if (lose_ != kForever) --lose_;
        return;
    }
    // A full FIFO keeps its old samples and drops the new one.
    if (fifos_[fifo].size() < kFifoCapacity) fifos_[fifo].push_back(sample);
}

void AnalogModel::Control(unsigned sequencer, unsigned width, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    // A write of another width, or one with bit 5 set, starts no conversion.
    if (width != kind_.controlWidth || (value & 0x20)) return;
    if (width == 2) {
        // The converter answers a command with the conversion of the one before.
        Push(sequencer, pending_[sequencer]);
        pending_[sequencer] = ConvertImmediate(sequencer, value);
    } else if (value & 0x10000) {
        // Cards with 4-byte commands convert at once, and both sequencers deliver to FIFO 0, the
        // one the count register reports.
        Push(0, ConvertImmediate(sequencer, value));
    }
}

void AnalogModel::Dac(std::uint32_t value) {
    std::lock_guard lock(mutex_);
    // For example, 0x00328000 is command 3 for channel 2 with data 0x8000.
    const unsigned command = (value >> 20) & 0xF;
    const unsigned channel = (value >> 16) & 0xF;
    const auto data = static_cast<std::uint16_t>(value);
    switch (command) {
    case 3:
        if (channel < kDacChannels) dacCounts_[channel] = data;
        break;
    case 6:
        // The code is stored unchecked: DacRange returns it as written, while DacVoltsLocked turns
        // unknown codes into 0 V.
        if (channel < kDacChannels) dacRanges_[channel] = data;
        break;
    case 10:
        // Commands 10 and 14 set every DAC and ignore the channel field.
        dacCounts_.fill(data);
        break;
    case 14:
        dacRanges_.fill(data);
        break;
    default:
        break;
    }
}

// Reads card/sequencer/channel=signal: "0/1/3=dac2" loops channel 3 of sequencer 1 on card 0 to
// DAC 2. The card number is not bounded here.
std::optional<InputSetting> ParseInputSetting(const std::string& entry) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string_view where = std::string_view(entry).substr(0, eq);
    const std::string_view what = std::string_view(entry).substr(eq + 1);
    const std::size_t s1 = where.find('/');
    // A missing first slash is carried into s2, so the one check below catches both cases and s1 +
    // 1 never wraps to 0.
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : where.find('/', s1 + 1);
    if (s2 == std::string_view::npos) return std::nullopt;
    const auto card = ParseUnsigned(where.substr(0, s1));
    const auto sequencer = ParseUnsigned(where.substr(s1 + 1, s2 - s1 - 1));
    const auto channel = ParseUnsigned(where.substr(s2 + 1));
    if (!card || !sequencer || !channel || *sequencer > 1 || *channel >= AnalogModel::kChannels)
        return std::nullopt;
    InputSetting setting{*card, *sequencer, *channel, norvex::Waveform{}};
    const std::string_view value = norvex::Trim(what);
    // Text starting with "dac" is never tried as a waveform: a missing or too large number fails
    // the whole entry.
    if (value.substr(0, 3) == "dac") {
        const auto dac = ParseUnsigned(value.substr(3));
        if (!dac || *dac >= AnalogModel::kDacChannels) return std::nullopt;
        setting.signal = *dac;
        return setting;
    }
    const auto waveform = norvex::ParseWaveform(value);
    if (!waveform) return std::nullopt;
    setting.signal = *waveform;
    return setting;
}

} // namespace talmorsim
