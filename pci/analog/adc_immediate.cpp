// Immediate ADC reads: one scan of every channel of every sequencer, taken with the
// card's immediate commands, raw or in volts, whole or one channel of it.
//
// A scan holds the board's mutex and both sequencer mutexes from the range write to the
// last FIFO read, and refuses while a stream runs on the card: it rewrites ranges and
// control registers and empties the FIFO, and two scans that interleave would read each
// other's samples.
#include "analog.h"
#include "boundary.h"
#include "norvex/caller_memory.h"
#include "talmor.h"
#include "transport.h"

#include <array>
#include <chrono>

namespace talmor::analog {

namespace {

using Slots = std::array<std::uint32_t, kScanSlots>;
using RangeValues = std::array<std::uint32_t, 2>;

// How long a 32-bit card takes for one immediate conversion.
constexpr std::chrono::microseconds kConversionTime{15};

std::uint32_t Nibble(std::uint32_t value, unsigned c) {
    return (value >> (4 * c)) & 7;
}

std::uint32_t ResetFifo(std::uint64_t iBoard, std::uint32_t s) {
    return WritePort(iBoard, FifoDataRegister(s), 4, 0);
}

void Pause(std::chrono::microseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// 16-bit sequencers: per sequencer eight commands (channels 0-7) and seven repeats of the
// last; the converter answers each command with the previous conversion, so FIFO row
// c + 1 holds channel c.
std::uint32_t ScanNative16(std::uint64_t iBoard, const RangeValues& ranges, Slots& slots) {
    constexpr unsigned kCommands = 15;
    for (std::uint32_t s = 0; s < 2; ++s) {
        std::uint32_t r = ResetFifo(iBoard, s);
        if (r != rc::kSuccess) return r;
        std::uint32_t command = Read(iBoard, ControlRegister(s), 2, &r) & ~kStreamBit;
        if (r != rc::kSuccess) return r;
        for (unsigned i = 0; i < kCommands; ++i) {
            if (i < kChannels)
                command = (command & 0x8C7F) | (i << kChannelShift) |
                          (Nibble(ranges[s], i) << kRangeShift);
            r = WritePort(iBoard, ControlRegister(s), 2, command);
            if (r != rc::kSuccess) return r;
        }
        std::array<std::uint32_t, kCommands> rows{};
        for (auto& row : rows) {
            row = Read(iBoard, FifoDataRegister(s), 4, &r);
            if (r != rc::kSuccess) return r;
        }
        if (command & kSingleEnded) {
            for (unsigned c = 0; c < kChannels; ++c)
                slots[s * kChannels + c] = rows[1 + c];
        } else {
            for (unsigned c = 0; c < kChannels / 2; ++c)
                slots[s * kChannels + c] = rows[1 + 2 * c];
        }
        r = ResetFifo(iBoard, s);
        if (r != rc::kSuccess) return r;
    }
    return rc::kSuccess;
}

// 32-bit sequencers: one command per channel (or pair), each converted into sequencer 0's
// FIFO within the conversion time, then the whole scan read from that FIFO.  The FIFO is
// emptied first, so samples left from an earlier scan cannot shift this one's.
std::uint32_t ScanNative32(std::uint64_t iBoard, const RangeValues& ranges, Slots& slots) {
    const unsigned sequencers = SequencerCount(Board(iBoard).RegisterMap);
    if (sequencers == 0) return rc::kBadTokenType;
    std::uint32_t r = rc::kSuccess;
    std::uint32_t command = Read(iBoard, ControlRegister(0), 4, &r);
    if (r != rc::kSuccess) return r;
    command = (command | kConvertBit | kWide) & ~(kStreamBit | kRangeMask | kChannelMask);
    const bool singleEnded = (command & kSingleEnded) != 0;
    const unsigned perSequencer = singleEnded ? kChannels : kChannels / 2;
    // Pair c is converted as channel 2c.
    const unsigned shift = singleEnded ? kChannelShift : kChannelShift + 1;

    r = ResetFifo(iBoard, 0);
    if (r != rc::kSuccess) return r;
    // Sequencer 0's clock stops, so that only the commands fill the FIFO.
    WritePort(iBoard, RateDivisorRegister(0), 4, 0);
    for (std::uint32_t s = 0; s < sequencers; ++s) {
        for (unsigned c = 0; c < perSequencer; ++c) {
            r = WritePort(iBoard, ControlRegister(s), 4,
                          command | (c << shift) | (Nibble(ranges[s], c) << kRangeShift));
            if (r != rc::kSuccess) return r;
            Pause(kConversionTime);
        }
    }
    const std::uint32_t waiting = Read(iBoard, kFifoCountRegister, 4, &r);
    if (r != rc::kSuccess) return r;
    if (waiting < sequencers * perSequencer) return rc::kReadFault;
    for (std::uint32_t s = 0; s < sequencers; ++s) {
        for (unsigned c = 0; c < perSequencer; ++c) {
            slots[s * kChannels + c] = Read(iBoard, FifoDataRegister(0), 4, &r);
            if (r != rc::kSuccess) return r;
        }
    }
    return rc::kSuccess;
}

// One immediate scan into `slots`, all kNoData unless it succeeds.  The ranges are
// written first and stay in place: `rangeCode` in every channel, or kKeepRange.
std::uint32_t Scan(std::uint64_t iBoard, std::uint32_t rangeCode, Slots& slots) {
    std::uint32_t status = rc::kInternalError;
    RunOnBoard(iBoard, [&] {
        const TDeviceData& d = Board(iBoard);
        if (Streaming(d, 0) || Streaming(d, 1)) {
            status = rc::kBusy;
            return;
        }
        RangeValues ranges{};
        for (std::uint32_t s = 0; s < 2; ++s) {
            if (rangeCode == kKeepRange) {
                ranges[s] = Read(iBoard, RangeRegister(s), 4, &status);
                if (status != rc::kSuccess) return;
            } else {
                ranges[s] = rangeCode * 0x11111111u;
            }
        }
        for (std::uint32_t s = 0; s < 2; ++s) {
            status = WritePort(iBoard, RangeRegister(s), 4, ranges[s]);
            if (status != rc::kSuccess) return;
        }
        switch (d.ImmediateMode) {
        case imNative16:
            status = ScanNative16(iBoard, ranges, slots);
            break;
        case imNative32:
            status = ScanNative32(iBoard, ranges, slots);
            break;
        default:
            status = rc::kBadDevType;
            break;
        }
    });
    if (status != rc::kSuccess) slots.fill(kNoData);
    return status;
}

// The checks of the one-channel reads, and the scan: the sample of sequencer s, channel c.
std::uint32_t ReadOne(std::uint64_t iBoard, std::uint32_t s, std::uint32_t c,
                      std::uint32_t rangeArg, std::uint32_t* sample) {
    if (c >= kChannels) return rc::kInvalidIndex;
    // A sequencer the card does not have has no inputs to read.
    if (s >= SequencerCount(Board(iBoard).RegisterMap)) return rc::kInvalidIndex;
    const auto code = TranslateAdcRange(rangeArg);
    if (!code) return rc::kInvalidParameter;
    Slots slots;
    slots.fill(kNoData);
    const std::uint32_t r = Scan(iBoard, *code, slots);
    if (r != rc::kSuccess) return r;
    *sample = slots[s * kChannels + c];
    return rc::kSuccess;
}

} // namespace

} // namespace talmor::analog

using namespace talmor;
using namespace talmor::analog;

extern "C" {

uint32_t ADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pData, uint32_t RangeCode) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        const auto code = TranslateAdcRange(RangeCode);
        if (!code) return rc::kInvalidParameter;
        Slots slots;
        slots.fill(kNoData);
        if (!norvex::SafeWrite(pData, slots.data(), sizeof slots)) return rc::kInvalidAddress;
        const std::uint32_t r = Scan(iBoard, *code, slots);
        if (r != rc::kSuccess) return r;
        if (!norvex::SafeWrite(pData, slots.data(), sizeof slots)) return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

uint32_t ADC_GetImmediateScanV(uint64_t iBoard, double* pVolts, uint32_t RangeCode) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (SequencerCount(Board(iBoard).RegisterMap) == 0) return rc::kBadTokenType;
        const auto code = TranslateAdcRange(RangeCode);
        if (!code) return rc::kInvalidParameter;
        std::array<double, kScanSlots> volts;
        volts.fill(kNoValueVolts);
        if (!norvex::SafeWrite(pVolts, volts.data(), sizeof volts)) return rc::kInvalidAddress;
        Slots slots;
        slots.fill(kNoData);
        const std::uint32_t r = Scan(iBoard, *code, slots);
        if (r != rc::kSuccess) return r;
        for (unsigned i = 0; i < kScanSlots; ++i)
            volts[i] = CountsToVolts(slots[i]);
        if (!norvex::SafeWrite(pVolts, volts.data(), sizeof volts)) return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

uint32_t ADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t* pData, uint32_t Ch,
                             uint32_t RangeCode) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        if (!WriteArg(pData, std::uint32_t{0})) return rc::kInvalidAddress;
        std::uint32_t sample = 0;
        const std::uint32_t r = ReadOne(iBoard, iSequencer, Ch, RangeCode, &sample);
        if (r != rc::kSuccess) return r;
        if (!WriteArg(pData, sample)) return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

uint32_t ADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer, double* pVolts, uint32_t Ch,
                           uint32_t RangeCode) {
    return Exported([&]() -> std::uint32_t {
        if (!WriteArg(pVolts, kNoValueVolts)) return rc::kInvalidAddress;
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        std::uint32_t sample = 0;
        const std::uint32_t r = ReadOne(iBoard, iSequencer, Ch, RangeCode, &sample);
        if (r != rc::kSuccess) return r;
        if (!WriteArg(pVolts, CountsToVolts(sample))) return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

} // extern "C"
