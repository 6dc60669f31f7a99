// The 8254 counters: addressing a counter, building its control words, loading, reading
// and latching counts, choosing the measured gate, and turning a frequency into the pair
// of divisors that makes counter 2 of a block output it.
#include "counters.h"

#include "device_table.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "result_codes.h"
#include "transport.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace korix {

namespace {

constexpr std::uint8_t kReadCounter = 0x20;
constexpr std::uint8_t kSetMode = 0x21;
constexpr std::uint8_t kLoad = 0x22;
constexpr std::uint8_t kModeLoad = 0x23;
constexpr std::uint8_t kSelectGate = 0x24;
constexpr std::uint8_t kReadAll = 0x25;
constexpr std::uint8_t kReadLatched = 0x26;
// Ties the codes above to the range named in the shared request list, so changing either end on
// one side alone stops the build.
static_assert(kReadCounter == req::kCounterFirst && kReadLatched == req::kCounterLast);

// The counters of a block: 1 divides the root clock, 2 divides counter 1's output.
constexpr std::uint32_t kDividerCounter = 1;
constexpr std::uint32_t kOutputCounter = 2;
// On an 8254, mode 2 gives one short pulse every N clocks, which suits a divider feeding another
// counter; mode 3 gives a square wave, which suits the output. Neither accepts a count of 1, hence
// the lower limit of 2 in the divisor search.
constexpr std::uint32_t kRateMode = 2;
constexpr std::uint32_t kSquareWaveMode = 3;

} // namespace

// `Counters` holds the number of 8254 blocks, three counters each, not the number of single
// counters.
std::uint32_t OpenCounters(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    return Device(slot).Counters == 0 ? rc::kNoCapability : rc::kSuccess;
}

// Block 0 has a second meaning: the counter number may then run on through all blocks, so block 0,
// counter 7 becomes block 2, counter 1. With any other block the counter must be 0 to 2.
std::uint32_t OpenCounter(std::uint32_t deviceIndex, std::uint32_t block, std::uint32_t counter,
                          CounterAddress& at) {
    if (const std::uint32_t r = OpenCounters(deviceIndex, at.slot)) return r;
    const std::uint32_t blocks = Device(at.slot).Counters;
    if (block == 0) {
        block = counter / 3;
        counter %= 3;
    } else if (counter >= 3) {
        return rc::kInvalidAddress;
    }
    // Tested after the split above, so a running number past the last block is refused too: with
    // two blocks, counter 6 becomes block 2 and fails. The narrowing casts come after this.
    if (block >= blocks) return rc::kInvalidAddress;
    at.block = static_cast<std::uint8_t>(block);
    at.counter = static_cast<std::uint8_t>(counter);
    return rc::kSuccess;
}

// Two bytes a counter. The `true` tells ControlIn that the buffer is already known to be writable,
// so the caller must make sure of that and give room for `n` counts.
std::uint32_t ReadCounts(std::uint32_t slot, std::uint16_t* counts, std::uint32_t n) {
    std::uint32_t length = 2 * n;
    return ControlIn(slot, kReadAll, 0, 0, length, counts, true);
}

namespace {

// Counter, then access "low byte then high byte", then the mode; binary counting.
std::uint8_t ControlWord(std::uint8_t counter, std::uint32_t mode) {
    // The counter sits in bits 6 and 7, the access bits 0x30 below it, the mode from bit 1.
    // Counter 2 in mode 3 gives 0x80 | 0x30 | 0x06 = 0xB6. A mode above 5 is no mode of its own
    // and a larger one would spill into the access bits, so callers check the mode first.
    return static_cast<std::uint8_t>(counter << 6 | mode << 1 | 0x30);
}

// Packs the request's value field: control byte 0xB6 for block 1 becomes 0xB601.
std::uint16_t Value(std::uint8_t high, std::uint8_t block) {
    return static_cast<std::uint16_t>(high << 8 | block);
}

std::uint32_t ModeImpl(std::uint32_t deviceIndex, std::uint32_t block, std::uint32_t counter,
                       std::uint32_t mode) {
    CounterAddress at;
    if (const std::uint32_t r = OpenCounter(deviceIndex, block, counter, at)) return r;
    if (mode > 5) return rc::kInvalidAddress;
    return ControlOut(at.slot, kSetMode, Value(ControlWord(at.counter, mode), at.block), 0, 0,
                      nullptr);
}

std::uint32_t LoadImpl(std::uint32_t deviceIndex, std::uint32_t block, std::uint32_t counter,
                       std::uint16_t count) {
    CounterAddress at;
    if (const std::uint32_t r = OpenCounter(deviceIndex, block, counter, at)) return r;
    // Only the select bits go in the high byte, without access or mode bits; counter 2 gives 0x80.
    // The count travels in the request's index field, so there is no data stage.
    return ControlOut(at.slot, kLoad, Value(static_cast<std::uint8_t>(at.counter << 6), at.block),
                      count, 0, nullptr);
}

std::uint32_t ModeLoadImpl(std::uint32_t deviceIndex, std::uint32_t block, std::uint32_t counter,
                           std::uint32_t mode, std::uint16_t count) {
    CounterAddress at;
    if (const std::uint32_t r = OpenCounter(deviceIndex, block, counter, at)) return r;
    if (mode > 5) return rc::kInvalidAddress;
    return ControlOut(at.slot, kModeLoad, Value(ControlWord(at.counter, mode), at.block), count, 0,
                      nullptr);
}

// One vendor read both programs the counter, with the same value and index as ModeLoadImpl, and
// brings back two bytes. The caller's pointer goes to ControlIn unmarked as checked.
std::uint32_t ReadModeLoadImpl(std::uint32_t deviceIndex, std::uint32_t block,
                               std::uint32_t counter, std::uint32_t mode, std::uint16_t count,
                               std::uint16_t* pReadValue) {
    CounterAddress at;
    if (const std::uint32_t r = OpenCounter(deviceIndex, block, counter, at)) return r;
    if (mode > 5) return rc::kInvalidAddress;
    std::uint32_t length = sizeof *pReadValue;
    return ControlIn(at.slot, kModeLoad, Value(ControlWord(at.counter, mode), at.block), count,
                     length, pReadValue);
}

std::uint32_t ReadImpl(std::uint32_t deviceIndex, std::uint32_t block, std::uint32_t counter,
                       std::uint16_t* pReadValue) {
    CounterAddress at;
    if (const std::uint32_t r = OpenCounter(deviceIndex, block, counter, at)) return r;
    std::uint32_t length = sizeof *pReadValue;
    // The plain counter number here, not the control word's select bits.
    return ControlIn(at.slot, kReadCounter, Value(at.counter, at.block), 0, length, pReadValue);
}

std::uint32_t ReadStatusImpl(std::uint32_t deviceIndex, std::uint32_t block, std::uint32_t counter,
                             std::uint16_t* pReadValue, std::uint8_t* pStatus) {
    CounterAddress at;
    if (const std::uint32_t r = OpenCounter(deviceIndex, block, counter, at)) return r;
    if (pReadValue == nullptr || pStatus == nullptr) return rc::kInternalError;
    // Both outputs are tested before the transfer, since the results reach them through plain
    // memcpy afterwards.
    if (!norvex::CallerWritable(pReadValue, sizeof *pReadValue, pStatus, 1)) return rc::kNoAccess;
    // Three bytes are asked for, one more than ReadImpl takes with the same request: the count,
    // low byte first, then the status. Bytes 0x34, 0x12 give 0x1234.
    std::uint8_t scratch[3] = {};
    std::uint32_t length = sizeof scratch;
    const std::uint32_t r =
        ControlIn(at.slot, kReadCounter, Value(at.counter, at.block), 0, length, scratch, true);
    // Whatever the transfer gave: the bytes it did not deliver stay zero.
    const auto count = static_cast<std::uint16_t>(scratch[0] | scratch[1] << 8);
    // memcpy puts no alignment demand on the caller's pointer. Both outputs are written even when
    // the transfer failed, and its result is still returned.
    std::memcpy(pReadValue, &count, sizeof count);
    std::memcpy(pStatus, &scratch[2], 1);
    return r;
}

std::uint32_t ReadAllImpl(std::uint32_t deviceIndex, void* pData, std::uint32_t extra) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenCounters(deviceIndex, slot)) return r;
    // Three 2-byte counts a block, plus `extra` trailing bytes. With two blocks that is 12 bytes
    // for ReadAll and 13 for ReadLatched; `extra` also picks the request.
    std::uint32_t length = 6 * Device(slot).Counters + extra;
    return ControlIn(slot, extra == 0 ? kReadAll : kReadLatched, 0, 0, length, pData);
}

std::uint32_t SelectGateImpl(std::uint32_t deviceIndex, std::uint32_t gate) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenCounters(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bGateSelectable) return rc::kNoCapability;
    // Gates are numbered through all blocks, so two blocks allow 0 to 5.
    if (gate >= 3 * d.Counters) return rc::kInvalidAddress;
    return ControlOut(slot, kSelectGate, static_cast<std::uint16_t>(gate), 0, 0, nullptr);
}

// Rounds to the nearest integer, halves to even, kept as 32-bit unsigned; false when the
// value is not finite or does not fit a 64-bit integer.
bool Round(double x, std::uint32_t& out) {
    const double r = std::nearbyint(x);
    // Must come before the cast: converting a double outside the integer's range is undefined. The
    // finite test also catches NaN, which would pass both comparisons.
    if (!std::isfinite(r) || r >= 0x1p63 || r < -0x1p63) return false;
    out = static_cast<std::uint32_t>(static_cast<std::int64_t>(r));
    return true;
}

// Walks counter 2's divisor down from the square root of the whole division to 2.
bool SearchDivisors(double rootClock, double hz, ClockDivisors& out) {
    // With a 10 MHz clock and 1 MHz wanted, the total is 10 and n starts at 3. There o = 3 gives
    // about 1.11 MHz; at n = 2, o = 5 is exact, so the result is high 2, low 5.
    const double total = rootClock / hz;
    std::uint32_t n = 0;
    std::uint32_t o = 0;
    if (!Round(std::sqrt(total), n) || !Round(total / n, o)) return false;
    std::uint32_t best = n;
    double bestError = std::fabs(hz - rootClock / (static_cast<double>(o) * n));
    while (n >= 2) {
        if (!Round(total / n, o)) return false;
        // o grows as n shrinks, so once it passes 65535 no smaller n can bring it back.
        if (o > 65535) break;
        const double error = std::fabs(hz - rootClock / (static_cast<double>(o) * n));
        if (error == 0) {
            best = n;
            break;
        }
        // Strictly smaller only, so among equal errors the larger n, tried first, stays.
        if (bestError > error) best = n, bestError = error;
        if (n == 2) break;
        --n;
    }
    out.high = best;
    // low is worked out again from the chosen n, because o belongs to the last n tried, which need
    // not be the best one.
    return Round(total / best, out.low);
}

} // namespace

bool ComputeClockDivisors(double hz, double rootClock, ClockDivisors& out) {
    out = ClockDivisors{};
    // 4 is the smallest total division, 2 by 2. At or above a quarter of the clock, an infinite hz
    // included, the search is skipped and the pair keeps its initial values. Below it the root
    // exceeds 2, so the search starts at 2 or more.
    if (4 * hz < rootClock && !SearchDivisors(rootClock, hz, out)) return false;
    if (out.low > 65536 || out.high > 65536) {
        // Slower than the block can divide: the slowest pair.
        out.low = out.high = 65536;
    }
    // Widened first because 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits. For a 10 MHz
    // clock that slowest pair gives about 0.0023 Hz.
    out.achieved = rootClock / static_cast<double>(std::uint64_t{out.low} * out.high);
    return true;
}

namespace {

std::uint32_t StartOutputFreqImpl(std::uint32_t deviceIndex, std::uint32_t block, double* pHz) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenCounters(deviceIndex, slot)) return r;
    const double rootClock = Device(slot).RootClock;
    if (block >= Device(slot).Counters) return rc::kInvalidAddress;
    if (pHz == nullptr) return rc::kInvalidParameter;
    double hz = 0;
    if (!norvex::ReadArg<double>(pHz, &hz)) return rc::kNoAccess;
    // NaN needs its own test: it compares false with everything and would slip past the `hz <= 0`
    // branch.
    if (std::isnan(hz)) return rc::kInvalidData;
    // Zero or a negative frequency means stop. The caller's value is left as it was.
    if (hz <= 0) {
        // A control word without a count halts an 8254 counter.
        ModeImpl(deviceIndex, block, kDividerCounter, kRateMode);
        return ModeImpl(deviceIndex, block, kOutputCounter, kSquareWaveMode);
    }
    ClockDivisors d;
    if (!ComputeClockDivisors(hz, rootClock, d)) return rc::kInvalidData;
    // The frequency really reached replaces the requested one before any counter is touched, so an
    // unwritable pointer leaves the hardware unchanged.
    if (!norvex::WriteArg(pHz, d.achieved)) return rc::kNoAccess;
    // `low` goes to counter 1 and `high` to counter 2. The cast turns 65536 into 0, which an 8254
    // counts as 65536 in binary mode. Block 0 is fine here despite its second meaning, as counters
    // 1 and 2 stay in block 0.
    ModeLoadImpl(deviceIndex, block, kDividerCounter, kRateMode, static_cast<std::uint16_t>(d.low));
    return ModeLoadImpl(deviceIndex, block, kOutputCounter, kSquareWaveMode,
                        static_cast<std::uint16_t>(d.high));
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC CTR_8254Mode(uint32_t DeviceIndex, uint32_t BlockIndex,
                                         uint32_t CounterIndex, uint32_t Mode) {
    return norvex::Guarded([&] { return ModeImpl(DeviceIndex, BlockIndex, CounterIndex, Mode); });
}

KORIX_API uint32_t KORIX_CC CTR_8254Load(uint32_t DeviceIndex, uint32_t BlockIndex,
                                         uint32_t CounterIndex, uint16_t LoadValue) {
    return norvex::Guarded(
        [&] { return LoadImpl(DeviceIndex, BlockIndex, CounterIndex, LoadValue); });
}

KORIX_API uint32_t KORIX_CC CTR_8254ModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                             uint32_t CounterIndex, uint32_t Mode,
                                             uint16_t LoadValue) {
    return norvex::Guarded(
        [&] { return ModeLoadImpl(DeviceIndex, BlockIndex, CounterIndex, Mode, LoadValue); });
}

KORIX_API uint32_t KORIX_CC CTR_8254ReadModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                 uint32_t CounterIndex, uint32_t Mode,
                                                 uint16_t LoadValue, uint16_t* pReadValue) {
    return norvex::Guarded([&] {
        return ReadModeLoadImpl(DeviceIndex, BlockIndex, CounterIndex, Mode, LoadValue, pReadValue);
    });
}

KORIX_API uint32_t KORIX_CC CTR_8254Read(uint32_t DeviceIndex, uint32_t BlockIndex,
                                         uint32_t CounterIndex, uint16_t* pReadValue) {
    return norvex::Guarded(
        [&] { return ReadImpl(DeviceIndex, BlockIndex, CounterIndex, pReadValue); });
}

KORIX_API uint32_t KORIX_CC CTR_8254ReadStatus(uint32_t DeviceIndex, uint32_t BlockIndex,
                                               uint32_t CounterIndex, uint16_t* pReadValue,
                                               uint8_t* pStatus) {
    return norvex::Guarded(
        [&] { return ReadStatusImpl(DeviceIndex, BlockIndex, CounterIndex, pReadValue, pStatus); });
}

// pData needs room for three counts for each block on the module; no size is passed in, so the
// caller has to know it.
KORIX_API uint32_t KORIX_CC CTR_8254ReadAll(uint32_t DeviceIndex, uint16_t* pData) {
    return norvex::Guarded([&] { return ReadAllImpl(DeviceIndex, pData, 0); });
}

// Takes a byte pointer since the data has an odd length: the counts and one more byte after them.
KORIX_API uint32_t KORIX_CC CTR_8254ReadLatched(uint32_t DeviceIndex, uint8_t* pData) {
    return norvex::Guarded([&] { return ReadAllImpl(DeviceIndex, pData, 1); });
}

KORIX_API uint32_t KORIX_CC CTR_8254SelectGate(uint32_t DeviceIndex, uint32_t GateIndex) {
    return norvex::Guarded([&] { return SelectGateImpl(DeviceIndex, GateIndex); });
}

KORIX_API uint32_t KORIX_CC CTR_StartOutputFreq(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                double* pHz) {
    return norvex::Guarded([&] { return StartOutputFreqImpl(DeviceIndex, BlockIndex, pHz); });
}

} // extern "C"
