// What the counters' features share: opening a module's counters and addressing one, the
// reading of every count, and the divisor search, for the parts of the library that
// start a block's clock without the exported function (the module loads the divisors
// itself).
#pragma once

#include <cstdint>

namespace korix {

// A resolved counter: the slot, the block and the counter in it (0 to 2).
struct CounterAddress {
    std::uint32_t slot = 0;
    std::uint8_t block = 0;
    std::uint8_t counter = 0;
};

// Resolves the index and opens the record; 1349 when the module has no counters.
std::uint32_t OpenCounters(std::uint32_t deviceIndex, std::uint32_t& slot);
// OpenCounters, then the address: block 0 takes a flat counter number over every block,
// another block takes 0 to 2; 487 for a counter the module does not have.
std::uint32_t OpenCounter(std::uint32_t deviceIndex, std::uint32_t block, std::uint32_t counter,
                          CounterAddress& at);
// Reads every count (request 0x25) of an open slot into `counts`, n words of the library's
// own memory: the module's reply is cut to n words.  The slot is not resolved or opened
// again (the pulse-width monitor's thread reads with it, and leaves the record alone).
std::uint32_t ReadCounts(std::uint32_t slot, std::uint16_t* counts, std::uint32_t n);

// The loads of counter 1 (low: divides the root clock) and counter 2 (high: divides
// counter 1's output), each 2 to 65536 (a load of 0 counts 65536), and the frequency
// they give, rootClock / (low x high).
struct ClockDivisors {
    std::uint32_t low = 2;
    std::uint32_t high = 2;
    double achieved = 0;
};

// The pair for a frequency above zero: (2, 2) from a quarter of the root clock up; else
// the walk of counter 2's divisor from the square root of the whole division down to 2,
// keeping the first exact pair, otherwise the nearest (the larger counter-2 divisor on a
// tie), never a counter-1 divisor above 65535; (65536, 65536) when even the starting pair
// is too slow for the counters.  False when the arithmetic fails (a quotient that is not
// finite or does not fit a 64-bit integer).
bool ComputeClockDivisors(double hz, double rootClock, ClockDivisors& out);

} // namespace korix
