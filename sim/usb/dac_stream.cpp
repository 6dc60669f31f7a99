/*
 * Turns the bytes of bulk writes into 16-bit words, keeps them in a ring and plays them as points
 * on a simulated tick clock. Write fills the ring, Request starts, resets and retimes the output,
 * and Advance converts the time passed into ticks, which PlayTicks spends on points or underruns.
 * Time comes from the host's steady clock, from explicit steps or, at zero cost, from the points
 * themselves. Methods that change the clock, the stream or the log run Advance first, so that what
 * was already due plays under the old settings.
 */
#include "dac_stream.h"

#include "requests.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korixsim {

namespace {

namespace err = korix::os::err;
namespace req = korix::req;

// The divisors until one is set: 1 MHz on a stream module, 1 kHz on a slow-wave module.
constexpr std::uint32_t kStreamDefaultDivisor = 12;
constexpr std::uint32_t kSlowWaveDefaultDivisor = 12000;

} // namespace

// A product of neither family gets None, yet the constructor and Pipe test for Stream alone, so
// such an object still has the slow-wave buffer, divisor and pipe.
DacStream::Kind DacStream::KindOf(std::uint16_t pid) {
    if (pid == 0x4001 || pid == 0x4002) return Kind::Stream;
    if (pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F)) return Kind::SlowWave;
    return Kind::None;
}

unsigned DacStream::SlowWaveOutputs(std::uint16_t pid) {
    // Bits 1 and 2 of the product number choose the count and bit 0 has no effect: 0x8070 gives
    // 16, 0x8073 gives 12 and 0x8076 gives 4.
    return 16 - 4 * ((pid >> 1) & 3);
}

// The initializers of outputs_ and buffer_ read kind_, so kind_ must stay declared before them.
// The ring holds words, hence half the byte count: 262144 bytes become 131072 words.
DacStream::DacStream(std::uint16_t pid, Player played)
    : kind_(KindOf(pid)), outputs_(kind_ == Kind::Stream ? kStreamOutputs : SlowWaveOutputs(pid)),
      player_(std::move(played)),
      buffer_((kind_ == Kind::Stream ? kStreamBufferBytes : kSlowWaveBufferBytes) / 2) {
    SetDivisor(kind_ == Kind::Stream ? kStreamDefaultDivisor : kSlowWaveDefaultDivisor);
}

std::uint8_t DacStream::Pipe() const {
    return kind_ == Kind::Stream ? korix::req::kEndpointOut02 : korix::req::kEndpointOut06;
}

// Module time must not run backwards. After a zero-cost run has carried it past the host clock,
// the maximum holds it still until real time catches up.
double DacStream::Now() const {
    if (stepped_ || zeroCost_) return state_.seconds;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - epoch_;
    return std::max(state_.seconds, elapsed.count());
}

// The tick must not lie before segmentTick_, as the difference is unsigned. With a segment begun
// at 2.0 s on tick 100 and a rate of 1000, tick 150 falls at 2.05 s.
double DacStream::TickSeconds(std::uint64_t tick) const {
    return segmentSeconds_ + static_cast<double>(tick - segmentTick_) / state_.rate;
}

// The next tick's time is worked out from the old rate and segment, so it has to come before both
// are replaced. The constructor's call finds a rate of 0 and skips it, which avoids a division by
// zero. A divisor of 0 becomes 65536, about 183 ticks a second.
void DacStream::SetDivisor(std::uint32_t divisor) {
    // The next tick keeps its time; the ones after it follow the new period.
    if (state_.rate > 0) segmentSeconds_ = TickSeconds(tick_);
    segmentTick_ = tick_;
    if (divisor == 0) divisor = 65536;
    state_.divisor = divisor;
    state_.rate = kDacBaseClock / divisor;
}

// The segment begins at the present moment with the next tick, so the first point is due at once
// and not one period later.
void DacStream::StartOutput() {
    state_.started = true;
    segmentSeconds_ = Now();
    segmentTick_ = tick_;
    if (zeroCost_) PlayAvailable();
}

// Emptying the ring only moves its indexes. A waiting low byte must go too, or the new stream's
// words would be put together one byte out of step. The divisor, the interlock and the totals
// since plugging are kept.
void DacStream::Reset() {
    head_ = 0;
    words_ = 0;
    lowByte_.reset();
    tick_ = 0;
    segmentTick_ = 0;
    segmentSeconds_ = Now();
    state_.started = false;
    state_.ended = false;
    state_.secondStep = false;
    state_.bufferedBytes = 0;
    state_.streamSamples = 0;
}

std::optional<std::uint32_t> DacStream::Request(const korix::os::SetupPacket& setup) {
    const bool in = (setup.RequestType & 0x80) != 0;
    const std::uint8_t r = setup.Request;
    if (r != req::kDACStreamControl && r != req::kDACStreamSecondStep &&
        r != req::kDACStreamDivisor && r != req::kDACSlowWaveOpen)
        return std::nullopt;
    if (in) return err::kGenFailure;
    // Points due before this request play first; otherwise a reset would drop them or a new
    // divisor would shift them.
    Advance();
    if (kind_ == Kind::SlowWave) {
        if (r == req::kDACSlowWaveOpen && setup.Value == req::kDACSlowWaveOpenValue) {
            Reset();
            state_.prepared = true;
            StartOutput();
            return 0u;
        }
        if (r == req::kDACStreamControl && setup.Value == req::kDACStartValue) return 0u;
        return err::kGenFailure;
    }
    switch (r) {
    case req::kDACStreamControl:
        switch (setup.Value) {
        case req::kDACPrepareValue:
            Reset();
            state_.prepared = true;
            return 0u;
        case req::kDACStartValue:
            // A repeated start must not begin a new segment, which would move the times of the
            // ticks to come. After an end mark the stream stays stopped until it is prepared
            // again.
            if (!state_.started && !state_.ended) StartOutput();
            return 0u;
        case req::kDACInterlockOnValue:
        case req::kDACInterlockOffValue:
            state_.interlock = setup.Value == req::kDACInterlockOnValue;
            return 0u;
        default:
            return err::kGenFailure;
        }
    case req::kDACStreamSecondStep:
        state_.secondStep = true;
        return 0u;
    case req::kDACStreamDivisor:
        SetDivisor(setup.Index);
        return 0u;
    default:
        return err::kGenFailure;
    }
}

void DacStream::TickDivisor(std::uint16_t divisor) {
    if (kind_ != Kind::SlowWave) return;
    Advance();
    SetDivisor(divisor);
}

// A point ends at its first marked word, so a mark on the third waiting word gives 3. Eight
// unmarked words make a full point, while five give 0 because the rest may still arrive. The end
// mark closes a point as well, so the last one needs no separate point mark.
unsigned DacStream::NextPoint() const {
    if (kind_ == Kind::SlowWave) return words_ >= outputs_ ? outputs_ : 0;
    const std::size_t most = std::min<std::size_t>(words_, kStreamOutputs);
    for (std::size_t k = 0; k < most; ++k)
        if (Front(k) & (req::kDACPointMark | req::kDACEndMark)) return static_cast<unsigned>(k + 1);
    return words_ >= kStreamOutputs ? kStreamOutputs : 0;
}

// Expects the nonzero count NextPoint returned. The words share one time, taken before tick_ moves
// on, and head_ moves only after the loop because Front counts from it.
void DacStream::PlayPoint(unsigned words) {
    const double seconds = TickSeconds(tick_);
    for (unsigned k = 0; k < words; ++k) {
        const std::uint16_t w = Front(k);
        if (log_) played_.push_back({tick_, seconds, static_cast<std::uint8_t>(k), w});
        if (player_)
            player_(k,
                    kind_ == Kind::Stream ? static_cast<std::uint16_t>(w & req::kDACCodeBits) : w,
                    seconds);
        if (kind_ == Kind::Stream) {
            state_.frameMarks += (w & req::kDACFrameMark) != 0;
            // NextPoint stops at the first mark, so this can be true only for the point's last
            // word. Words behind it stay in the ring until Reset.
            if (w & req::kDACEndMark) {
                ++state_.endMarks;
                state_.ended = true;
                state_.started = false;
            }
        }
    }
    head_ = (head_ + words) % buffer_.size();
    words_ -= words;
    state_.samplesPlayed += words;
    state_.streamSamples += words;
    ++state_.pointsPlayed;
    ++tick_;
}

// No words can arrive during this loop, so once a point is missing the later ticks would miss
// theirs too and are counted in one go. Ten ticks with three points waiting give three points and
// seven underruns.
std::uint64_t DacStream::PlayTicks(std::uint64_t ticks) {
    while (ticks > 0 && state_.started) {
        const unsigned words = NextPoint();
        if (words == 0) {
            // Nothing to play: the remaining ticks pass at once, the outputs held.
            state_.underruns += ticks;
            tick_ += ticks;
            return 0;
        }
        PlayPoint(words);
        --ticks;
    }
    return ticks;
}

void DacStream::PlayAvailable() {
    while (state_.started) {
        const unsigned words = NextPoint();
        if (words == 0) break;
        PlayPoint(words);
    }
    // Time moves to the tick after the last point played: five points at 1000 ticks a second take
    // 5 ms. An output that never started has no tick time to move to.
    if (state_.started || state_.ended)
        state_.seconds = std::max(state_.seconds, TickSeconds(tick_));
}

void DacStream::Advance() {
    const double now = Now();
    if (!stepped_ && !zeroCost_ && state_.started && TickSeconds(tick_) <= now) {
        // The added 1 is the tick already due. With the next tick at 2.000 s, a rate of 1000 and
        // the time 2.0035 s, behind is 3.5 and four ticks play, at 2.000, 2.001, 2.002 and 2.003
        // s.
        const double behind = (now - TickSeconds(tick_)) * state_.rate;
        PlayTicks(static_cast<std::uint64_t>(std::floor(behind)) + 1);
    }
    state_.seconds = now;
    state_.bufferedBytes = static_cast<std::uint32_t>(2 * words_ + (lowByte_ ? 1 : 0));
}

// Needs an even byte count and no split word waiting. The totals are gathered in locals, so giving
// up leaves the stream untouched for the ordinary path in Write.
bool DacStream::PlayCounted(const std::uint8_t* bytes, std::uint64_t take) {
    std::uint64_t points = 0, frames = 0;
    std::uint16_t any = 0;
    auto count = [&](std::uint16_t w) {
        points += (w >> 13) & 1;
        frames += (w >> 14) & 1;
        any = static_cast<std::uint16_t>(any | w);
    };
    // The words waiting in the buffer (a point begun before) first, then the write's.
    for (std::size_t k = 0; k < words_; ++k)
        count(Front(k));
    const std::size_t n = take / 2;
    // Four words at a time, each mark counted in its own 16-bit lane (emptied before a
    // lane can overflow), then the words left over.
    constexpr std::uint64_t kLanes = 0x0001000100010001;
    const auto laneSum = [](std::uint64_t v) {
        return (v & 0xFFFF) + (v >> 16 & 0xFFFF) + (v >> 32 & 0xFFFF) + (v >> 48);
    };
    std::size_t k = 0;
    while (n - k >= 4) {
        // A lane gains at most 1 per step of four words, so 0xFFFF steps just fit in 16 bits. Of
        // 300000 words the first block takes 262140 and the second the other 37860.
        const std::size_t end = k + 4 * std::min<std::size_t>((n - k) / 4, 0xFFFF);
        std::uint64_t pointLanes = 0, frameLanes = 0, anyLanes = 0;
        for (; k < end; k += 4) {
            std::uint64_t x;
            std::memcpy(&x, bytes + 2 * k, 8);
            // The shift brings bit 13 of each word to the bottom of its lane and the mask removes
            // everything else, so a word 0x2005 adds 1 to its lane.
            pointLanes += x >> 13 & kLanes;
            frameLanes += x >> 14 & kLanes;
            anyLanes |= x;
        }
        points += laneSum(pointLanes);
        frames += laneSum(frameLanes);
        // Folds the four lanes of collected bits into one word, enough to tell whether an end mark
        // occurred anywhere.
        any = static_cast<std::uint16_t>(any | anyLanes | anyLanes >> 16 | anyLanes >> 32 |
                                         anyLanes >> 48);
    }
    for (; k < n; ++k) {
        std::uint16_t w;
        std::memcpy(&w, bytes + 2 * k, 2);
        count(w);
    }
    if (any & req::kDACEndMark) return false; // the end is played word by word
    state_.samplesPlayed += words_ + n;
    state_.streamSamples += words_ + n;
    state_.pointsPlayed += points;
    state_.frameMarks += frames;
    head_ = 0;
    words_ = 0;
    tick_ += points;
    state_.seconds = std::max(state_.seconds, TickSeconds(tick_));
    return true;
}

// Returns how many bytes were taken, which can be fewer than n; the caller has to offer the rest
// again. Advance comes first because playing due points frees room and refreshes bufferedBytes,
// which the limit below relies on.
std::uint32_t DacStream::Write(const std::uint8_t* bytes, std::uint32_t n) {
    Advance();
    const std::size_t capacity = 2 * buffer_.size();
    std::uint64_t take = n;
    if (!zeroCost_) take = std::min<std::uint64_t>(take, capacity - state_.bufferedBytes);
    // A pending fault cuts the write short: with 100 bytes left before it, a write of 256 takes
    // 100, and TakeWriteFault then has its error ready.
    take = std::min(take, BytesBeforeFault());
    // With the log off, a zero-cost module plays whole writes as they come (and what waits
    // in its buffer), counting their words and marks without assembling points.
    const bool counted = zeroCost_ && !log_ && state_.started && !lowByte_ && take % 2 == 0 &&
                         PlayCounted(bytes, take);
    if (!counted) {
        // The extra 1 allows for a low byte still waiting from the previous write. Growing at
        // least doubles the ring, and copying through Front lays the words out from index 0, which
        // is why head_ is cleared.
        if (zeroCost_ && 2 * words_ + take + 1 > capacity) {
            // No clock to wait for: the buffer grows instead.
            std::vector<std::uint16_t> grown(static_cast<std::size_t>(
                std::max<std::uint64_t>(2 * buffer_.size(), words_ + take / 2 + 1)));
            for (std::size_t k = 0; k < words_; ++k)
                grown[k] = Front(k);
            buffer_.swap(grown);
            head_ = 0;
        }
        for (std::uint64_t i = 0; i < take; ++i) {
            // The low byte comes first: 0x05 then 0x20 make the word 0x2005. An odd last byte
            // waits in lowByte_ for the next write.
            if (!lowByte_) {
                lowByte_ = bytes[i];
                continue;
            }
            buffer_[(head_ + words_) % buffer_.size()] =
                static_cast<std::uint16_t>(*lowByte_ | bytes[i] << 8);
            ++words_;
            lowByte_.reset();
        }
        if (zeroCost_) PlayAvailable();
    }
    state_.bytesTaken += take;
    // Cannot wrap below zero, since take was limited to this count above.
    if (failAfter_) *failAfter_ -= take;
    state_.bufferedBytes = static_cast<std::uint32_t>(2 * words_ + (lowByte_ ? 1 : 0));
    return static_cast<std::uint32_t>(take);
}

bool DacStream::FollowsRealTime() const {
    return !stepped_ && !zeroCost_ && state_.started;
}

DacStreamState DacStream::State() {
    Advance();
    return state_;
}

std::vector<DacSample> DacStream::Played() {
    Advance();
    return played_;
}

// Points already due are logged before the clearing, so they do not turn up in the fresh log
// later.
void DacStream::ClearPlayed() {
    Advance();
    played_.clear();
}

// Advance stores the real time reached in state_.seconds, and stepped time continues from there.
// Nothing sets stepped_ back.
void DacStream::UseSteppedClock() {
    Advance();
    stepped_ = true;
}

// A running output ends at the time of its next tick: started at 1.000 s with 1000 ticks a second,
// five steps play 1.000 to 1.004 and leave 1.005. If the end mark plays on the second tick, the
// three left are added to 1.002, giving 1.005 again.
void DacStream::StepClock(std::uint64_t ticks) {
    Advance();
    stepped_ = true;
    if (state_.started) {
        // Ticks left after the end mark played still pass.
        const std::uint64_t left = PlayTicks(ticks);
        state_.seconds = TickSeconds(tick_) + static_cast<double>(left) / state_.rate;
    } else {
        state_.seconds += static_cast<double>(ticks) / state_.rate;
    }
    state_.bufferedBytes = static_cast<std::uint32_t>(2 * words_ + (lowByte_ ? 1 : 0));
}

void DacStream::SetZeroCost(bool on) {
    Advance();
    zeroCost_ = on;
    if (on && state_.started) {
        // The waiting points play from the later of module time and the next tick's own time, so
        // the times logged do not go back.
        segmentSeconds_ = std::max(state_.seconds, TickSeconds(tick_));
        segmentTick_ = tick_;
        PlayAvailable();
    }
}

void DacStream::FailWriteAfter(std::uint64_t bytes, std::uint32_t error) {
    failAfter_ = bytes;
    failError_ = error;
}

// The fault is due when the countdown has reached exactly 0, at once if it was set to 0. Clearing
// it makes it act a single time.
std::optional<std::uint32_t> DacStream::TakeWriteFault() {
    if (!failAfter_ || *failAfter_ != 0) return std::nullopt;
    failAfter_.reset();
    return failError_;
}

// Without a fault the largest value stands for no limit, so the minimum in Write leaves the size
// alone.
std::uint64_t DacStream::BytesBeforeFault() const {
    return failAfter_ ? *failAfter_ : ~std::uint64_t{0};
}

} // namespace korixsim
