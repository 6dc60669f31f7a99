// ADC set-up: input ranges, conversion rate, channel count and input mode.  The card's
// registers are the only record of the set-up; every change is a read-modify-write of
// them under the sequencer's mutex (the board's, for the input mode), and a register
// that cannot be read is never written back.
#include "analog.h"
#include "boundary.h"
#include "norvex/caller_memory.h"
#include "talmor.h"
#include "transport.h"

#include <algorithm>
#include <array>

namespace talmor::analog {

namespace {

std::uint32_t SetNibbles(std::uint32_t value, const std::array<std::uint32_t, kChannels>& codes) {
    for (unsigned c = 0; c < kChannels; ++c) {
        if (codes[c] == kKeepRange) continue;
        const unsigned shift = 4 * c;
        value = (value & ~(0xFu << shift)) | (codes[c] << shift);
    }
    return value;
}

// Writes the ranges into the sequencer's range register, keeping the channels whose code
// is kKeepRange.  No codes: a channel that does not exist (1413 when the sequencer is
// not busy).
std::uint32_t WriteRanges(std::uint64_t iBoard, std::uint32_t s,
                          const std::optional<std::array<std::uint32_t, kChannels>>& codes) {
    std::uint32_t status = rc::kInternalError;
    RunOnSequencer(iBoard, s, [&] {
        if (Streaming(Board(iBoard), s)) {
            status = rc::kBusy;
            return;
        }
        if (!codes) {
            status = rc::kInvalidIndex;
            return;
        }
        std::uint32_t value = 0;
        if (std::find(codes->begin(), codes->end(), kKeepRange) != codes->end()) {
            value = Read(iBoard, RangeRegister(s), 4, &status);
            if (status != rc::kSuccess) return;
        }
        status = WritePort(iBoard, RangeRegister(s), 4, SetNibbles(value, *codes));
    });
    return status;
}

// Changes the sequencer control register of s with `change`, at the card's width (a
// 32-bit write always carries bit 17).  rmUnknown: `unknownMap`.
template <class F>
std::uint32_t ChangeControl(std::uint64_t iBoard, std::uint32_t s, std::uint32_t unknownMap,
                            F change) {
    const TRegisterMap map = Board(iBoard).RegisterMap;
    if (map != rmAIO && map != rmADIO && map != rmHMAIO) return unknownMap;
    const std::uint8_t width = map == rmAIO ? 2 : 4;
    std::uint32_t error = rc::kSuccess;
    std::uint32_t value = Read(iBoard, ControlRegister(s), width, &error);
    if (error != rc::kSuccess) return error;
    const std::uint32_t status = change(&value);
    if (status != rc::kSuccess) return status;
    if (width == 4) value |= kWide;
    return WritePort(iBoard, ControlRegister(s), width, value);
}

} // namespace

} // namespace talmor::analog

using namespace talmor;
using namespace talmor::analog;

extern "C" {

uint32_t ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch, uint32_t RangeCode) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        const auto code = TranslateAdcRange(RangeCode);
        if (!code) return rc::kInvalidParameter;
        if (*code == kKeepRange) return rc::kSuccess;
        // A bad channel is found after the busy test (170 first).
        if (Ch != TALMOR_ALL_CHANNELS && Ch >= kChannels)
            return WriteRanges(iBoard, iSequencer, std::nullopt);
        std::array<std::uint32_t, kChannels> codes;
        codes.fill(Ch == TALMOR_ALL_CHANNELS ? *code : kKeepRange);
        if (Ch != TALMOR_ALL_CHANNELS) codes[Ch] = *code;
        return WriteRanges(iBoard, iSequencer, codes);
    });
}

uint32_t ADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer, uint32_t RangeCount,
                         const uint32_t* pRanges) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        if (RangeCount == 0) return rc::kSuccess;
        const std::uint32_t n = std::min<std::uint32_t>(RangeCount, kChannels);
        std::array<std::uint32_t, kChannels> codes{};
        if (pRanges == nullptr || !norvex::SafeRead(codes.data(), pRanges, n * sizeof codes[0]))
            return rc::kInvalidAddress;
        for (std::uint32_t c = 0; c < n; ++c) {
            const auto code = TranslateAdcRange(codes[c]);
            if (!code) return rc::kInvalidParameter;
            codes[c] = *code;
        }
        std::fill(codes.begin() + n, codes.end(), codes[n - 1]);
        return WriteRanges(iBoard, iSequencer, codes);
    });
}

uint32_t ADC_SetRate(uint64_t iBoard, uint32_t iSequencer, double Hz) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        const auto divisor = RateDivisor(Board(iBoard).BaseClock, Hz);
        if (!divisor) return rc::kInvalidData;
        std::uint32_t status = rc::kInternalError;
        RunOnSequencer(iBoard, iSequencer, [&] {
            status = Streaming(Board(iBoard), iSequencer)
                         ? rc::kBusy
                         : WritePort(iBoard, RateDivisorRegister(iSequencer), 4, *divisor);
        });
        return status;
    });
}

uint32_t ADC_GetRate(uint64_t iBoard, uint32_t iSequencer, double* pHz) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        if (!WriteArg(pHz, 0.0)) return rc::kInvalidAddress;
        std::uint32_t error = rc::kSuccess;
        const std::uint32_t divisor = Read(iBoard, RateDivisorRegister(iSequencer), 4, &error);
        if (error != rc::kSuccess) return error;
        if (divisor == 0) return rc::kSuccess;
        if (!WriteArg(pHz, static_cast<double>(Board(iBoard).BaseClock) / divisor))
            return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

uint32_t ADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer, uint32_t ChannelCount) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoardSequencer(iBoard, iSequencer);
        if (check != rc::kSuccess) return check;
        const bool all = ChannelCount == TALMOR_ALL_CHANNELS;
        if (!all && (ChannelCount < 1 || ChannelCount > kChannels)) return rc::kInvalidIndex;
        std::uint32_t status = rc::kInternalError;
        RunOnSequencer(iBoard, iSequencer, [&] {
            if (Streaming(Board(iBoard), iSequencer)) {
                status = rc::kBusy;
                return;
            }
            status =
                ChangeControl(iBoard, iSequencer, rc::kInternalError, [&](std::uint32_t* value) {
                    // The word the card expects: the highest channel in bits 12-14,
                    // doubled with single-ended inputs (bit 11).  Doubled, the field
                    // reaches into bit 15 (set from 8 up), so it is cleared with the
                    // field: a smaller count after a larger one must not keep it.  Every
                    // other bit is kept.
                    std::uint32_t highest = (all ? kChannels : ChannelCount) - 1;
                    std::uint32_t field = kChannelMask;
                    if (*value & kSingleEnded) {
                        highest *= 2;
                        field |= kHighChannelBit;
                    }
                    *value = (*value & ~field) | (highest << kChannelShift);
                    return rc::kSuccess;
                });
        });
        return status;
    });
}

uint32_t ADC_SetDifferential(uint64_t iBoard, uint32_t bDifferential) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        std::uint32_t status = rc::kInternalError;
        RunOnBoard(iBoard, [&] {
            const TDeviceData& d = Board(iBoard);
            if (Streaming(d, 0) || Streaming(d, 1)) {
                status = rc::kBusy;
                return;
            }
            status = rc::kSuccess;
            // Both sequencers are set, also when the first fails.
            for (std::uint32_t s = 0; s < 2; ++s) {
                const std::uint32_t r =
                    ChangeControl(iBoard, s, rc::kBadDevType, [&](std::uint32_t* value) {
                        *value = bDifferential ? *value & ~kSingleEnded : *value | kSingleEnded;
                        return rc::kSuccess;
                    });
                if (status == rc::kSuccess) status = r;
            }
        });
        return status;
    });
}

} // extern "C"
