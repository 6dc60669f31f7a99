// A simulated 8254 block: three 16-bit counters programmed through control words and
// loaded, read and latched a byte at a time, as the chip is on a module's bus.  Counters 0
// and 1 count the module's root clock; counter 2 counts the falling edges of counter 1's
// output, so a block divides its root clock by the product of two loads.  Counter numbers
// above 2 throw std::out_of_range.
//
// Counts and outputs follow the chip clock by clock, except inside a mode 3 half-period,
// where the element counts down by two from the count (odd counts: one more while the
// output is high, one less while it is low) rather than the chip's own sequence: the
// output is high for (N + 1) / 2 clocks and low for (N - 1) / 2, as on the chip.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace korixsim {

class Counter8254 {
  public:
    // Writes a control word: a mode (bits 7-6 the counter, 5-4 the access, 3-1 the mode,
    // 0 BCD), a counter latch command (access 00) or a read-back command (bits 7-6 = 11).
    void WriteControl(std::uint8_t word);
    // Writes one byte of a count to counter c, low byte first when the access is 11.
    void WriteCount(unsigned c, std::uint8_t byte);
    // Reads one byte of counter c: a latched status first, then a latched count, else the
    // counting element as it is now.
    std::uint8_t ReadByte(unsigned c);
    // The status byte: bit 7 the output, bit 6 null count, 5-4 access, 3-1 mode, 0 BCD.
    std::uint8_t Status(unsigned c) const;
    bool Output(unsigned c) const { return counters_.at(c).out; }
    // A gate input; a rising edge triggers modes 1 and 5 and restarts modes 2 and 3.
    void SetGate(unsigned c, bool level);
    bool Gate(unsigned c) const { return counters_.at(c).gate; }
    // The counting element of counter c as it is now, latching nothing.
    std::uint16_t Count(unsigned c) const { return counters_.at(c).element; }
    // The mode of counter c (0 to 5) and the count written to it since its control word
    // (a count of 0 as 65536), if any.
    unsigned Mode(unsigned c) const { return counters_.at(c).mode; }
    std::optional<std::uint32_t> Load(unsigned c) const {
        const Counter& k = counters_.at(c);
        if (!k.hasCount) return std::nullopt;
        return k.countRegister == 0 ? 65536u : k.countRegister;
    }
    // Advances the block by `ticks` periods of the root clock.
    void Step(std::uint64_t ticks);

  private:
    struct Counter {
        unsigned mode = 0;
        unsigned access = 3;
        bool bcd = false;
        bool out = false;
        bool gate = true;
        bool nullCount = false; // a count was written and not yet loaded
        bool loadNext = false;  // the next clock moves the count register in
        bool writeHigh = false; // the next count byte written is the high byte
        bool readHigh = false;  // the next byte read is the high byte
        bool armed = false;     // counting (a count is in the counting element)
        bool strobe = false;    // modes 4 and 5: output low for this clock
        bool fired = false;     // modes 4 and 5: the strobe of this load has been given
        bool hasCount = false;  // a count was written since the control word
        std::uint16_t countRegister = 0;
        std::uint16_t element = 0; // the counting element (a load of 0 counts 65536)
        std::optional<std::uint16_t> latchedCount;
        std::optional<std::uint8_t> latchedStatus;
        std::uint64_t ticksSinceLoad = 0;
    };
    // One clock; whether the output fell.
    static bool Tick(Counter& k);
    // n clocks of one counter; the number of falling edges of its output.
    static std::uint64_t Advance(Counter& k, std::uint64_t n);
    static void LatchCount(Counter& k);
    static std::uint8_t StatusOf(const Counter& k);

    std::array<Counter, 3> counters_{};
};

} // namespace korixsim
