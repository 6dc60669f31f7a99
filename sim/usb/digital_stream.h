// The digital stream of a simulated module (8008 to 800A, 800C to 800F, 8068, 8180): 16-bit
// port words moved between the host and the ports at the clocks of the module's
// programmable oscillator, in one direction at a time.
//
// Requests (value 0, index 0): 0xBB opens the stream for writing, 0xBC for reading (on the
// 8180, whose input stream carries its ADC records, 0xBC is the ADC's: analog_front_end.h),
// 0xBD sets the clocks (5 bytes: flags, the write clock's word, the read clock's, each most
// significant byte first; flag bit 0 stops the write clock, bit 1 the read clock).  A word
// gives 2^octave x 2078 / (2 - DAC / 1024) Hz, octave = bits 12-15, DAC = bits 2-11; the
// word 0 gives 1039 Hz.  Nothing closes the stream: it runs until the other direction is
// opened, and a new open or new clocks start the direction afresh at the present time.
//
// Writing (bulk pipe 0x02): the words go into the module's FIFO (kDigitalStreamFifoBytes);
// a bulk write waits while the FIFO is full, as a module that NAKs does, until its last byte
// is taken (or the pipe is aborted, stalled, or the module unplugged).  At each tick of the
// write clock the oldest word leaves the FIFO and is played: it drives the output ports
// (port 0 the low byte, port 1 the high byte, as far as the module has ports) and, on the
// modules whose analog output travels in the stream (800C to 800F, 8068), it is output 0's
// code.  Tick k of a stream started at time T is at T + k / write clock; a tick that finds
// the FIFO empty plays nothing (an underrun, counted once the first word has played).
//
// Reading (bulk pipe 0x86): word k of a stream started at T is the input ports' word
// (port 0 the low byte) at T + (k + 1) / read clock; a read returns the whole words due and
// not yet read, up to its length, waiting until one packet (512 bytes, or the read's
// length when smaller) is due.  Words never overrun: a slow host loses nothing.  With
// counting words, word k is k's low 16 bits.
//
// The clock runs in real time from the module's plugging, or only as a test steps it, or
// costs nothing (free): then a write is taken at once and played at its ticks' times, and a
// read gets every word it asks for at once.
#pragma once

#include "platform.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace korixsim {

// How a simulated stream's clock runs.
enum class StreamClock { RealTime, Stepped, Free };

inline constexpr std::uint32_t kDigitalStreamFifoBytes = 8192;
// The played words kept for tests (the newest).
inline constexpr std::size_t kDigitalStreamLog = 1u << 20;

// The frequency an oscillator word gives.
double OscillatorHz(std::uint16_t word);

// Whether a product has the digital stream, and whether its analog output travels in it.
struct DigitalStreamKind {
    bool present = false;
    bool dacInStream = false;
};
DigitalStreamKind DigitalStreamOf(std::uint16_t pid);

// A word as the module played it, and when (seconds of the stream clock).
struct StreamWord {
    std::uint16_t word = 0;
    double seconds = 0;
};

class DigitalStream {
  public:
    enum class Direction { Closed, Read, Write };
    struct State {
        Direction direction = Direction::Closed;
        double writeHz = 0; // 0: stopped
        double readHz = 0;
        std::uint8_t flags = 0;
        std::uint16_t writeWord = 0;
        std::uint16_t readWord = 0;
    };
    using Player = std::function<void(std::uint16_t word, double seconds)>;

    explicit DigitalStream(Player played);

    // Answers 0xBB, 0xBC and 0xBD; nullopt for any other request.
    std::optional<std::uint32_t> Request(const korix::os::SetupPacket& setup,
                                         const std::vector<std::uint8_t>& data);
    const State& Now() const { return state_; }
    bool Writing() const { return state_.direction == Direction::Write; }
    bool Reading() const { return state_.direction == Direction::Read; }

    void SetClock(StreamClock clock);
    void Step(double seconds);
    // Whether a transfer waiting on the stream must look again as real time passes.
    bool FollowsRealTime() const { return clock_ == StreamClock::RealTime; }
    double Seconds() const;

    // Takes up to n bytes into the FIFO; the bytes taken.
    std::uint32_t Write(const std::uint8_t* in, std::uint32_t n);
    // Bytes a read of `length` bytes may take now (the packet rule applied).
    std::uint32_t ReadReady(std::uint32_t length);
    // Makes n bytes (no more than ReadReady gave) of input words.
    void Read(std::uint8_t* out, std::uint32_t n, std::uint16_t inputWord);
    void SetCounting(bool on) { counting_ = on; }

    // Plays the words whose ticks have come.
    void Advance();
    std::vector<StreamWord> Played() const { return {played_.begin(), played_.end()}; }
    std::uint64_t WordsPlayed() const { return wordsPlayed_; }
    std::uint64_t Underruns() const { return underruns_; }
    std::uint64_t WordsRead() const { return wordsRead_; }
    std::size_t FifoWords() const { return fifo_.size(); }

  private:
    void Begin(Direction direction);
    void Play(std::uint16_t word, double seconds);
    std::uint64_t ReadWordsDue() const;

    Player player_;
    State state_;
    StreamClock clock_ = StreamClock::RealTime;
    double stepped_ = 0;
    std::int64_t epoch_; // steady-clock nanoseconds at construction
    // Writing: the FIFO, a byte of a split word, the clock's segment (start, ticks gone).
    std::deque<std::uint16_t> fifo_;
    std::optional<std::uint8_t> writeByte_;
    double segmentStart_ = 0;
    std::uint64_t ticks_ = 0;
    std::deque<StreamWord> played_;
    std::uint64_t wordsPlayed_ = 0;
    std::uint64_t underruns_ = 0;
    // Reading: words due before the present clock's segment, and those read.
    std::uint64_t readBanked_ = 0;
    std::uint64_t wordsRead_ = 0;
    std::optional<std::uint8_t> readByte_;
    bool counting_ = false;
};

} // namespace korixsim
