/*
 * Models the stream by arithmetic on a clock, with no thread of its own. Time is split into
 * segments: an open or new clock words start one, and ticks count from its start. Except on the
 * free clock, written words wait in a FIFO that Advance drains up to the present, so whatever
 * changes direction, rate or clock calls it first, while the old settings still hold. Reading
 * keeps no queue: ReadReady works out how many bytes are due, and Read then makes them from the
 * input word it is given.
 */
#include "digital_stream.h"

#include "requests.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace korixsim {

namespace {

constexpr std::uint32_t kGenFailure = 31;
constexpr std::uint32_t kPacket = 512;

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

double OscillatorHz(std::uint16_t word) {
    const int octave = word >> 12;
    const int dac = (word >> 2) & 0x3FF;
    // The divisor stays above 1, so it cannot reach 0. For 0x1800, octave 1 and dac 512 give 4156
    // / 1.5, about 2770.7 Hz.
    return std::ldexp(2078.0, octave) / (2.0 - dac / 1024.0);
}

DigitalStreamKind DigitalStreamOf(std::uint16_t pid) {
    if ((pid >= 0x800C && pid <= 0x800F) || pid == 0x8068) return {true, true};
    if ((pid >= 0x8008 && pid <= 0x800A) || pid == 0x8180) return {true, false};
    return {};
}

DigitalStream::DigitalStream(Player played)
    : player_(std::move(played)), epoch_(SteadyNanoseconds()) {
    state_.writeHz = state_.readHz = OscillatorHz(0);
}

double DigitalStream::Seconds() const {
    // The stepped and free clocks both read stepped_, so on either of them time stands still
    // between steps.
    if (clock_ != StreamClock::RealTime) return stepped_;
    return static_cast<double>(SteadyNanoseconds() - epoch_) * 1e-9;
}

void DigitalStream::SetClock(StreamClock clock) {
    Advance();
    // Time goes on from where it was.
    const double now = Seconds();
    // The epoch is set back by the time already gone: at 2.5 s it lies 2.5 s before the present.
    if (clock == StreamClock::RealTime)
        epoch_ = SteadyNanoseconds() - static_cast<std::int64_t>(now * 1e9);
    stepped_ = now;
    clock_ = clock;
}

void DigitalStream::Step(double seconds) {
    if (clock_ == StreamClock::RealTime) SetClock(StreamClock::Stepped);
    stepped_ += seconds;
    Advance();
}

std::optional<std::uint32_t> DigitalStream::Request(const korix::os::SetupPacket& setup,
                                                    const std::vector<std::uint8_t>& data) {
    namespace req = korix::req;
    if (setup.Request != req::kDIOStreamOpenWrite && setup.Request != req::kDIOStreamOpenRead &&
        setup.Request != req::kDIOStreamClock)
        return std::nullopt;
    if ((setup.RequestType & 0x80) != 0 || setup.Value != 0 || setup.Index != 0) return kGenFailure;
    if (setup.Request == req::kDIOStreamClock) {
        if (data.size() != 5) return kGenFailure;
        Advance();
        state_.flags = data[0];
        state_.writeWord = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
        state_.readWord = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
        // Words due at the old read clock stay due.
        readBanked_ = ReadWordsDue();
        // The rates and the segment start change only after the count above, which needs the old
        // ones: half a second at 1000 Hz banks 500 words.
        state_.writeHz = (data[0] & 1) ? 0.0 : OscillatorHz(state_.writeWord);
        state_.readHz = (data[0] & 2) ? 0.0 : OscillatorHz(state_.readWord);
        segmentStart_ = Seconds();
        ticks_ = 0;
        return 0u;
    }
    if (!data.empty()) return kGenFailure;
    Begin(setup.Request == req::kDIOStreamOpenWrite ? Direction::Write : Direction::Read);
    return 0u;
}

void DigitalStream::Begin(Direction direction) {
    // Words already due are played before the FIFO is emptied. The played log and the underrun
    // count carry over to the new direction.
    Advance();
    state_.direction = direction;
    fifo_.clear();
    writeByte_.reset();
    readByte_.reset();
    readBanked_ = 0;
    wordsRead_ = 0;
    segmentStart_ = Seconds();
    ticks_ = 0;
}

void DigitalStream::Play(std::uint16_t word, double seconds) {
    if (played_.size() >= kDigitalStreamLog) played_.pop_front();
    played_.push_back({word, seconds});
    ++wordsPlayed_;
    if (player_) player_(word, seconds);
}

void DigitalStream::Advance() {
    if (!Writing() || state_.writeHz == 0 || clock_ == StreamClock::Free) return;
    const double elapsed = Seconds() - segmentStart_;
    if (elapsed < 0) return;
    // Tick 0 falls at the segment's very start, hence the 1 added: 2.5 ms at 1000 Hz makes ticks
    // 0, 1 and 2 due.
    const auto due = static_cast<std::uint64_t>(std::floor(elapsed * state_.writeHz)) + 1;
    while (ticks_ < due) {
        if (fifo_.empty()) {
            // The remaining ticks pass in one go: with 10 due and 4 gone, 6 underruns. A word
            // written later then waits for the next tick instead of playing in the past.
            if (wordsPlayed_ != 0) underruns_ += due - ticks_;
            ticks_ = due;
            break;
        }
        Play(fifo_.front(), segmentStart_ + static_cast<double>(ticks_) / state_.writeHz);
        fifo_.pop_front();
        ++ticks_;
    }
}

std::uint32_t DigitalStream::Write(const std::uint8_t* in, std::uint32_t n) {
    Advance();
    const bool free = clock_ == StreamClock::Free;
    const std::size_t capacity = kDigitalStreamFifoBytes / 2;
    std::uint32_t taken = 0;
    while (taken < n) {
        // Room is checked only at a word's low byte; the byte is kept between calls, so a write
        // may end inside a word.
        if (!writeByte_) {
            if (!free && fifo_.size() >= capacity) break;
            writeByte_ = in[taken++];
            continue;
        }
        const auto word = static_cast<std::uint16_t>(*writeByte_ | in[taken++] << 8);
        writeByte_.reset();
        if (free) {
            // A stopped clock would divide by zero here, so its words are spaced one second apart.
            const double hz = state_.writeHz == 0 ? 1.0 : state_.writeHz;
            Play(word, segmentStart_ + static_cast<double>(ticks_++) / hz);
        } else {
            fifo_.push_back(word);
        }
    }
    return taken;
}

std::uint64_t DigitalStream::ReadWordsDue() const {
    if (!Reading()) return readBanked_;
    // A quarter of the range leaves room to add later words and to double into bytes without
    // overflow.
    if (clock_ == StreamClock::Free) return std::numeric_limits<std::uint64_t>::max() / 4;
    const double elapsed = Seconds() - segmentStart_;
    if (state_.readHz == 0 || elapsed <= 0) return readBanked_;
    // No 1 is added, unlike in Advance, because a word is due at the end of its period: 2.5 ms at
    // 1000 Hz gives 2 words.
    return readBanked_ + static_cast<std::uint64_t>(std::floor(elapsed * state_.readHz));
}

std::uint32_t DigitalStream::ReadReady(std::uint32_t length) {
    if (!Reading() || length == 0) return 0;
    if (clock_ == StreamClock::Free) return length;
    const std::uint64_t due = ReadWordsDue();
    // A held high byte belongs to a word already in wordsRead_, so it counts apart: 300 due and
    // 100 read give 400 bytes, or 401 with it. The comparison keeps the unsigned difference from
    // wrapping when free reads have run ahead.
    const std::uint64_t ready =
        (due > wordsRead_ ? 2 * (due - wordsRead_) : 0) + (readByte_ ? 1 : 0);
    if (ready < std::min(kPacket, length)) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ready, length));
}

void DigitalStream::Read(std::uint8_t* out, std::uint32_t n, std::uint16_t inputWord) {
    std::uint32_t i = 0;
    if (n > 0 && readByte_) {
        out[i++] = *readByte_;
        readByte_.reset();
    }
    if (counting_) {
        for (; i + 1 < n; i += 2) {
            const auto w = static_cast<std::uint16_t>(wordsRead_++);
            std::memcpy(out + i, &w, 2);
        }
    } else {
        const std::uint32_t words = (n - i) / 2;
        const std::uint8_t pair[2] = {static_cast<std::uint8_t>(inputWord & 0xFF),
                                      static_cast<std::uint8_t>(inputWord >> 8)};
        // Sixty-four bytes at a time.
        std::uint8_t block[64];
        for (int k = 0; k < 64; ++k)
            block[k] = pair[k % 2];
        std::uint32_t k = 0;
        for (; k + 32 <= words; k += 32)
            std::memcpy(out + i + 2 * k, block, sizeof block);
        for (; k < words; ++k)
            std::memcpy(out + i + 2 * k, pair, 2);
        i += 2 * words;
        wordsRead_ += words;
    }
    if (i < n) {
        // A read that ends inside a word: its high byte comes first in the next read.
        const auto w = counting_ ? static_cast<std::uint16_t>(wordsRead_) : inputWord;
        // The split word counts as read now, and its high byte is fixed now, so both halves come
        // from the same word even if the inputs change.
        ++wordsRead_;
        out[i] = static_cast<std::uint8_t>(w & 0xFF);
        readByte_ = static_cast<std::uint8_t>(w >> 8);
    }
}

} // namespace korixsim
