// The analog output streams of a simulated module: what a stream module plays from bulk
// pipe 2 and a slow-wave module from bulk pipe 6, at the module's own clock.
//
// Stream modules (4001, 4002; eight outputs).  Requests (host to device, no data):
//   - 0xB0 value 0x80 prepares a stream: output stops, the buffer empties, the stream's
//     tick count starts again at 0 and the end mark is forgotten; 0xB1 is the second step
//     (accepted, remembered); 0xB2 index D sets the clock to 12 MHz / D (D = 0 counts
//     65536), at once, also while a stream plays;
//   - 0xB0 value 1 starts output; 0x20 and 0 set the interlock on and off; any other value
//     stalls.
// The module's buffer holds kStreamBufferBytes bytes (131072 words: a whole memory load of
// 131071 samples fits).  A bulk write to pipe 2 takes what fits and waits while the buffer
// is full, as a module that NAKs does, until the rest is taken, the pipe is aborted
// (ERROR_OPERATION_ABORTED), stalled (ERROR_GEN_FAILURE) or the module goes
// (ERROR_DEVICE_NOT_CONNECTED); the bytes taken before stay in the buffer.
// Once started the module plays one point each tick of its clock: the words up to and
// including the next one with bit 13 (last sample of a point), at most eight; word k of a
// point drives output k.  A tick that finds no whole point in the buffer passes with the
// outputs held (an underrun).  A word with bit 15 (end of stream) ends its point and the
// stream: output stops after that point, and what follows waits for the next preparation.
// Bits 12-15 are marks; the code an output takes is the word's low 12 bits.
//
// Slow-wave modules (8060, 8070 to 807F; their outputs as the capability table counts
// them).  Request 0xC7 value 1 opens a stream: the buffer empties and output runs at once,
// one point per tick, a point being one word per output (output 0 first, no marks: all 16
// bits are the code).  The clock is 12 MHz / D, D the divisor of request 0x3C index 0x8001
// (value 0xFFFF - D; D = 0 counts 65536; 1 kHz until one is set).  Bulk pipe 6 takes
// what fits in a buffer of kSlowWaveBufferBytes bytes and waits as pipe 2 does.  0xB0
// value 1 is accepted (output already runs).
//
// The module's stream status word (request 0xB4, 4 bytes) is the number of samples the
// stream now prepared or opened has played (low 32 bits).
//
// Time.  The clocks run in real time from the module's plugging until a test takes them
// over (UseSteppedClock, StepClock): from then on module time advances only by steps, a
// number of ticks of the clock in use.  With the zero-cost switch on a module takes every
// bulk write at once and plays its points as they arrive, each a tick of its own (module
// time advances by the ticks played): the benchmark's module.
// A word played sets its output's code (analog_output.h): the immediate inputs wired to
// a slow-wave module's outputs read what its stream plays.
// What was played is logged, one entry a word, with the tick and module time it played at
// (the log can be switched off; the counts are kept either way: a zero-cost module without
// its log plays each write as it comes, counting its words and marks, points begun or not).
#pragma once

#include "platform.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace korixsim {

// Buffers of the two kinds, in bytes.
inline constexpr std::uint32_t kStreamBufferBytes = 262144;
inline constexpr std::uint32_t kSlowWaveBufferBytes = 65536;
// The clock both kinds divide.
inline constexpr double kDacBaseClock = 12e6;
// The most words a point of a stream module has (its outputs).
inline constexpr unsigned kStreamOutputs = 8;

// One word a module played: on which output, its whole word (the code and, on stream
// modules, the marks), the tick of the stream it played at (counted from the stream's
// start, underruns included) and the module time in seconds.
struct DacSample {
    std::uint64_t tick = 0;
    double seconds = 0;
    std::uint8_t output = 0;
    std::uint16_t word = 0;
};

// The state of a module's output stream.
struct DacStreamState {
    bool prepared = false;   // 0xB0 0x80 (stream modules) or 0xC7 (slow wave) received
    bool secondStep = false; // 0xB1 received since the preparation
    bool started = false;    // output runs
    bool ended = false;      // the end-of-stream mark has played
    bool interlock = false;
    std::uint32_t divisor = 0; // the clock divisor in use (1 to 65536)
    double rate = 0;           // ticks a second
    std::uint32_t bufferedBytes = 0;
    std::uint64_t bytesTaken = 0;    // by bulk writes since plugging
    std::uint64_t samplesPlayed = 0; // since plugging
    std::uint64_t streamSamples = 0; // by the stream now prepared or opened
    std::uint64_t pointsPlayed = 0;
    std::uint64_t underruns = 0;  // ticks that found no whole point
    std::uint64_t frameMarks = 0; // words played with bit 14
    std::uint64_t endMarks = 0;   // words played with bit 15
    double seconds = 0;           // module time
};

class DacStream {
  public:
    enum class Kind { None, Stream, SlowWave };
    static Kind KindOf(std::uint16_t pid);
    // The outputs a slow-wave product has (16 - 4 x ((pid >> 1) & 3)).
    static unsigned SlowWaveOutputs(std::uint16_t pid);

    // Called for every word played (not in the counted mode): the output, its code (on a
    // stream module the word's low 12 bits) and the module time.
    using Player = std::function<void(unsigned output, std::uint16_t code, double seconds)>;
    DacStream(std::uint16_t pid, Player played);

    Kind GetKind() const { return kind_; }
    // The bulk pipe the module plays from.
    std::uint8_t Pipe() const;

    // Answers a request of the family; nullopt when it is not one.
    std::optional<std::uint32_t> Request(const korix::os::SetupPacket& setup);
    // Request 0x3C index 0x8001 set the divisor (slow-wave modules follow it).
    void TickDivisor(std::uint16_t divisor);

    // Takes up to n bytes of a bulk write, as many as the buffer has room for (all of them
    // with the zero-cost switch); plays what is due first and what can play after.
    std::uint32_t Write(const std::uint8_t* bytes, std::uint32_t n);
    // Whether a write waiting for room must look again as time passes (the real-time
    // clock of a running output), rather than wait for a step or an abort.
    bool FollowsRealTime() const;
    // Plays the points due by now (real time).
    void Advance();
    // The same, and the state.
    DacStreamState State();
    std::vector<DacSample> Played();
    void ClearPlayed();

    void UseSteppedClock();
    void StepClock(std::uint64_t ticks);
    void SetZeroCost(bool on);
    void SetLog(bool on) { log_ = on; }
    // The write that would take the byte numbered `bytes` (counted from this call, in the
    // bytes bulk writes take) takes only up to it and fails with `error`, once.
    void FailWriteAfter(std::uint64_t bytes, std::uint32_t error);
    // A pending write fault due now: its error, once.
    std::optional<std::uint32_t> TakeWriteFault();
    // The most bytes a write may take before its fault acts.
    std::uint64_t BytesBeforeFault() const;

  private:
    double Now() const;
    // Module time of a tick of the running stream.
    double TickSeconds(std::uint64_t tick) const;
    void Reset();
    void StartOutput();
    // The words of the next whole point in the buffer (0 when there is none).
    unsigned NextPoint() const;
    // Plays that point on the next tick.
    void PlayPoint(unsigned words);
    // Plays `ticks` ticks, a point or an underrun each, while output runs; the ticks left
    // when the end mark stopped it.
    std::uint64_t PlayTicks(std::uint64_t ticks);
    // Zero cost: every whole point plays now.
    void PlayAvailable();
    // Zero cost, log off: what waits in the buffer and a whole write of words played at
    // once; false (nothing done) when they hold an end mark.
    bool PlayCounted(const std::uint8_t* bytes, std::uint64_t take);
    void SetDivisor(std::uint32_t divisor);
    std::uint16_t Front(std::size_t k) const { return buffer_[(head_ + k) % buffer_.size()]; }

    const Kind kind_;
    const unsigned outputs_;
    Player player_;
    std::vector<std::uint16_t> buffer_; // a ring of words
    std::size_t head_ = 0;
    std::size_t words_ = 0;
    std::optional<std::uint8_t> lowByte_; // a word split between two writes
    DacStreamState state_;
    std::uint64_t tick_ = 0; // the stream's next tick
    // Ticks since segmentTick_ follow at the rate from segmentSeconds_ (the time of that
    // tick): a start or a new divisor begins a segment.
    std::uint64_t segmentTick_ = 0;
    double segmentSeconds_ = 0;
    bool stepped_ = false;
    bool zeroCost_ = false;
    bool log_ = true;
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    std::vector<DacSample> played_;
    std::optional<std::uint64_t> failAfter_;
    std::uint32_t failError_ = 0;
};

} // namespace korixsim
