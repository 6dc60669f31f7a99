/*
 * Answers the requests behind a digital module's extra functions: SPI registers, sync timing,
 * debounced inputs, edge latches, a watchdog, an input-to-output map and a PWM table. Request
 * sorts them by code and hands the multi-function writes to Operation; both return 0, an error, or
 * nullopt for a request that is not theirs. The line levels belong to the caller and come in with
 * each call. No timer runs here: debouncing catches up in SettleDebounce and the watchdog in
 * Settle, so the caller has to report input changes through InputsChanging and call Settle as time
 * passes.
 */
#include "digital_extras.h"

#include "requests.h"

#include <algorithm>

namespace korixsim {

namespace err = korix::os::err;
namespace req = korix::req;
using std::chrono::microseconds;

namespace {

constexpr std::size_t kWatchdogStatusBytes = 2;
constexpr std::size_t kSpiRegisters = 256;

bool Bit(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return n / 8 < bytes.size() && (bytes[n / 8] >> (n % 8) & 1) != 0;
}

// Unlike Bit this does not check the range; the caller must keep n inside the vector.
void SetBit(std::vector<std::uint8_t>& bytes, std::size_t n, bool level) {
    const auto mask = static_cast<std::uint8_t>(1u << (n % 8));
    std::uint8_t& b = bytes[n / 8];
    b = static_cast<std::uint8_t>(level ? b | mask : b & ~mask);
}

microseconds Milliseconds(std::uint32_t ms) {
    return std::chrono::milliseconds(ms);
}

} // namespace

// The groups overlap: 0x8001 and 0x8006 have both sync and debounce, and 0x800B is left out of the
// SPI range.
DigitalFeatures FeaturesOf(std::uint16_t pid) {
    DigitalFeatures f;
    f.spi = (pid >= 0x8008 && pid <= 0x800A) || (pid >= 0x800C && pid <= 0x800F);
    f.sync = pid == 0x8001 || pid == 0x8004 || pid == 0x8006;
    f.debounce = pid == 0x8001 || pid == 0x8005 || pid == 0x8006;
    return f;
}

// Both debounced images start with every line high, and a line keeps that until some level has
// been held long enough.
DigitalExtras::DigitalExtras(std::uint16_t pid, std::uint32_t ports)
    : features_(FeaturesOf(pid)), ports_(ports), changedAt_(8 * std::size_t{ports}),
      debounced18_(ports, 0xFF), debouncedConfigured_(ports, 0xFF), rising_(ports, 0),
      falling_(ports, 0) {}

microseconds DigitalExtras::Now() const {
    if (stepped_) return steppedNow_;
    return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - epoch_);
}

void DigitalExtras::UseSteppedClock() {
    if (stepped_) return;
    // Must be read before stepped_ is set, as Now would then return steppedNow_ itself instead of
    // the real time reached.
    steppedNow_ = Now();
    stepped_ = true;
}

void DigitalExtras::Step(microseconds time) {
    UseSteppedClock();
    steppedNow_ += time;
}

void DigitalExtras::SetSpiRegisters(std::uint8_t address, std::uint8_t first,
                                    const std::vector<std::uint8_t>& bytes) {
    // An address seen before keeps its registers, so successive writes add up. Bytes that would
    // pass register 255 are dropped: ten bytes from register 250 store six.
    auto& file = state_.spiRegisters.try_emplace(address).first->second;
    for (std::size_t i = 0; i < bytes.size() && first + i < kSpiRegisters; ++i)
        file[first + i] = bytes[i];
}

void DigitalExtras::QueueInputs(std::vector<std::vector<std::uint8_t>> snapshots) {
    for (auto& s : snapshots)
        queued_.push_back(std::move(s));
}

// Snapshots come out in the order they were queued, each once; nullopt tells the caller that none
// is left.
std::optional<std::vector<std::uint8_t>> DigitalExtras::TakeQueuedInputs() {
    if (queued_.empty()) return std::nullopt;
    std::vector<std::uint8_t> next = std::move(queued_.front());
    queued_.pop_front();
    return next;
}

// The levels given must be those held up to now. A line's debounced bit takes its level once that
// has lasted the whole time: at 5 ms, a line changed 3 ms ago still shows its old bit. The two
// images use separate times, and a missing one counts as 0, so its image follows the inputs
// directly.
void DigitalExtras::SettleDebounce(const std::vector<std::uint8_t>& inputs) {
    const microseconds now = Now();
    const microseconds setting = Milliseconds(state_.debounceSetting.value_or(0));
    const auto& config = state_.debouncerConfig;
    // The time is sent low byte first: 0xF4, 0x01 is 500 ms.
    const microseconds configured =
        Milliseconds(config.size() < 2 ? 0u : config[0] | config[1] << 8);
    for (std::size_t line = 0; line < changedAt_.size(); ++line) {
        const bool level = Bit(inputs, line);
        const microseconds held = now - changedAt_[line];
        if (held >= setting) SetBit(debounced18_, line, level);
        if (held >= configured) SetBit(debouncedConfigured_, line, level);
    }
}

void DigitalExtras::InputsChanging(const std::vector<std::uint8_t>& before,
                                   const std::vector<std::uint8_t>& after) {
    // The old levels are settled before the change times are overwritten; otherwise a level held
    // long enough until this moment would be lost.
    SettleDebounce(before);
    const microseconds now = Now();
    for (std::size_t line = 0; line < changedAt_.size(); ++line)
        if (Bit(before, line) != Bit(after, line)) changedAt_[line] = now;
    for (std::size_t i = 0; i < ports_ && i < before.size() && i < after.size(); ++i) {
        // Edges pile up until a latch read clears them. From 0x0F to 0x3C, rising gains 0x30 and
        // falling gains 0x03.
        rising_[i] = static_cast<std::uint8_t>(rising_[i] | (after[i] & ~before[i]));
        falling_[i] = static_cast<std::uint8_t>(falling_[i] | (before[i] & ~after[i]));
    }
}

// Needs a watchdog to be set, which Settle checks. The configuration holds one image byte per
// port, then one mask byte per port; a missing image counts as 0 and a missing mask as 0xFF.
// Output 0xA5 with image 0x0F and mask 0x3C becomes 0x8D.
void DigitalExtras::Expire(std::vector<std::uint8_t>& outputs) {
    DigitalExtrasState::Watchdog& w = *state_.watchdog;
    w.expired = true;
    const std::vector<std::uint8_t>& config = w.config;
    for (std::size_t i = 0; i < ports_ && i < outputs.size(); ++i) {
        const std::uint8_t image = i < config.size() ? config[i] : 0;
        const std::uint8_t mask = ports_ + i < config.size() ? config[ports_ + i] : 0xFF;
        outputs[i] = static_cast<std::uint8_t>((outputs[i] & ~mask) | (image & mask));
    }
}

void DigitalExtras::ApplyMap(Lines& lines) const {
    const auto& table = state_.automapTable;
    const std::size_t lineCount = 8 * std::size_t{ports_};
    for (std::size_t i = 0; i + 1 < table.size(); i += 2) {
        const std::size_t from = table[i], to = table[i + 1];
        if (from < lineCount && to < lineCount && to / 8 < lines.outputs.size())
            SetBit(lines.outputs, to, Bit(lines.inputs, from));
    }
}

void DigitalExtras::Settle(Lines& lines) {
    auto& w = state_.watchdog;
    // The watchdog is judged before the map, so the call in which it expires already leaves the
    // safe outputs alone. Expiry needs more than the timeout to have passed, and it lasts until a
    // new watchdog is set.
    if (w && w->armed && !w->expired && Now() - lastPet_ > Milliseconds(w->timeoutMs))
        Expire(lines.outputs);
    // A module in its safe state maps nothing.
    if (!(w && w->expired)) ApplyMap(lines);
}

// data carries the host's bytes in and the reply out. A function this product or firmware lacks
// gives nullopt, while a known one used wrongly gives an error.
std::optional<std::uint32_t> DigitalExtras::Request(const korix::os::SetupPacket& setup,
                                                    std::vector<std::uint8_t>& data, Lines& lines) {
    const bool in = (setup.RequestType & 0x80) != 0;
    const bool newer = lines.newerFirmware && ports_ != 0;
    switch (setup.Request) {
    case req::kDIOSPIWrite:
    case req::kDIOSPIRead: {
        if (!features_.spi) return std::nullopt;
        const bool read = setup.Request == req::kDIOSPIRead;
        if (in != read) return err::kGenFailure;
        // The index packs both numbers: 0x2012 is address 0x20, register 0x12.
        const auto address = static_cast<std::uint8_t>(setup.Index >> 8);
        const auto reg = static_cast<std::uint8_t>(setup.Index & 0xFF);
        auto it = state_.spiRegisters.find(address);
        if (read) {
            // Reading an address nobody wrote gives 0 and does not create registers for it.
            data = {it == state_.spiRegisters.end() ? std::uint8_t{0} : it->second[reg]};
        } else {
            if (!data.empty() || setup.Value > 0xFF) return err::kGenFailure;
            SetSpiRegisters(address, reg, {static_cast<std::uint8_t>(setup.Value)});
        }
        return 0;
    }
    case req::kDIOSync:
        if (!features_.sync) return std::nullopt;
        if (in || !data.empty()) return err::kGenFailure;
        state_.sync = DigitalExtrasState::SyncTiming{static_cast<std::uint8_t>(setup.Value & 0xFF),
                                                     static_cast<std::uint8_t>(setup.Value >> 8),
                                                     static_cast<std::uint8_t>(setup.Index & 0xFF),
                                                     static_cast<std::uint8_t>(setup.Index >> 8)};
        return 0;
    case req::kDIODebounce:
        if (!features_.debounce || ports_ == 0) return std::nullopt;
        // The time passed so far is judged under the old setting before a new one replaces it, and
        // a read gets an image that is up to date.
        SettleDebounce(lines.inputs);
        if (!in && setup.Index == req::kDebounceSetIndex && data.empty()) {
            state_.debounceSetting = setup.Value;
            return 0;
        }
        if (in && setup.Index == req::kDebounceReadIndex) {
            // The reply is the debounced image followed by the levels as they are now.
            data = debounced18_;
            data.insert(data.end(), lines.inputs.begin(), lines.inputs.end());
            return 0;
        }
        return err::kGenFailure;
    case req::kDIOLatchRead:
        if (!newer) return std::nullopt;
        if (!in) return err::kGenFailure;
        data = lines.inputs;
        data.insert(data.end(), rising_.begin(), rising_.end());
        data.insert(data.end(), falling_.begin(), falling_.end());
        // Cleared only after the copy into the reply, so an edge is reported by one read and not
        // by the next.
        std::fill(rising_.begin(), rising_.end(), 0);
        std::fill(falling_.begin(), falling_.end(), 0);
        return 0;
    case req::kDIODebouncedRead:
        if (!newer) return std::nullopt;
        if (!in) return err::kGenFailure;
        SettleDebounce(lines.inputs);
        data = debouncedConfigured_;
        return 0;
    case req::kWatchdogStatus: {
        if (!newer) return std::nullopt;
        if (!in || setup.Index != req::kWatchdogIndex) return err::kGenFailure;
        auto& w = state_.watchdog;
        const bool running = w && w->armed && !w->expired;
        // Reading the status is also what keeps the watchdog from expiring. One that has expired
        // is not revived by it and reports 1, 0.
        if (running) {
            lastPet_ = Now();
            ++w->pets;
        }
        data.assign(kWatchdogStatusBytes, 0);
        data[0] = w && w->expired ? 1 : 0;
        data[1] = running ? 1 : 0;
        return 0;
    }
    case req::kMultiFunction:
        if (!newer || in) return std::nullopt;
        return Operation(setup, data, lines);
    default:
        return std::nullopt;
    }
}

// Request 0x3C, host to device: the newer firmware's operations (others are not the
// extras').
std::optional<std::uint32_t> DigitalExtras::Operation(const korix::os::SetupPacket& setup,
                                                      std::vector<std::uint8_t>& data,
                                                      Lines& lines) {
    auto& table = state_.automapTable;
    switch (setup.Index) {
    // Two bytes of timeout, low first, then the configuration Expire uses: 0xE8, 0x03 is 1000 ms.
    // A timeout of 0 stores the watchdog unarmed. The old one is replaced whole, its expired mark
    // included, so the map can act again.
    case req::kWatchdogIndex: {
        if (data.size() < 2 || data.size() > 2 + req::kNewerConfigMaxSize) return err::kGenFailure;
        DigitalExtrasState::Watchdog w;
        w.timeoutMs = static_cast<std::uint16_t>(data[0] | data[1] << 8);
        w.config.assign(data.begin() + 2, data.end());
        w.armed = w.timeoutMs != 0;
        state_.watchdog = std::move(w);
        lastPet_ = Now();
        return 0;
    }
    case req::kAutomapSetTableIndex:
        // Entries are pairs, so an odd length is refused; an empty table is accepted and maps
        // nothing.
        if (data.size() % 2 != 0 || data.size() > req::kAutomapTableMaxSize)
            return err::kGenFailure;
        table = data;
        break;
    case req::kAutomapClearIndex:
        if (!data.empty()) return err::kGenFailure;
        // Returns without settling: outputs the map has set keep their last level.
        table.clear();
        return 0;
    case req::kAutomapAddEntryIndex:
        if (data.size() != 2 || table.size() + 2 > req::kAutomapTableMaxSize)
            return err::kGenFailure;
        table.insert(table.end(), data.begin(), data.end());
        break;
    case req::kPWMStartIndex: {
        // The last byte counts the entries and is read only when the size is right, so empty data
        // is never touched. With 3 entries, bytes 1 to 6 become the table and the rest of the
        // block is ignored.
        const std::size_t entries = data.size() == req::kPWMBlockSize ? data.back() : 0;
        if (data.size() != req::kPWMBlockSize || data.front() != req::kPWMBlockMark ||
            2 * entries > req::kPWMTableMaxSize)
            return err::kGenFailure;
        state_.pwmTable.emplace(data.begin() + 1,
                                data.begin() + 1 + static_cast<std::ptrdiff_t>(2 * entries));
        return 0;
    }
    case req::kLatchDivisorIndex:
        if (data.size() != 1) return err::kGenFailure;
        state_.latchDivisor = data[0];
        return 0;
    case req::kDebouncerConfigIndex:
        if (data.size() > req::kNewerConfigMaxSize) return err::kGenFailure;
        // As with the other debounce setting, the past is settled before the time changes. Fewer
        // than two bytes set it to 0 ms.
        SettleDebounce(lines.inputs);
        state_.debouncerConfig = data;
        return 0;
    default:
        return std::nullopt;
    }
    // A new table acts at once.
    Settle(lines);
    return 0;
}

} // namespace korixsim
