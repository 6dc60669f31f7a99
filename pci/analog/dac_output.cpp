// DAC output: up to four channels behind one command register (register 4).  The card's
// ranges cannot be read back, so the library remembers the range it last set for each
// channel (LastDACRanges) to turn volts into counts.  No lock is taken; the remembered
// ranges are read and written atomically.
#include "analog.h"
#include "boundary.h"
#include "norvex/caller_memory.h"
#include "talmor.h"
#include "transport.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace talmor::analog {

namespace {

constexpr std::uint32_t kDacRegister = 4;
constexpr unsigned kDacChannels = 4;
constexpr std::int32_t kRangeUnknown = -1;

enum DacCommandCode : std::uint32_t {
    dcOutput1 = 3,
    dcRange1 = 6,
    dcOutputAll = 10,
    dcRangeAll = 14,
};

std::uint32_t DacCommand(std::uint64_t iBoard, std::uint32_t command, std::uint32_t channel,
                         std::uint32_t value) {
    return WritePort(iBoard, kDacRegister, 4,
                     ((command & 0xF) << 20) | ((channel & 0xF) << 16) | (value & 0xFFFF));
}

std::atomic_ref<std::int32_t> RangeOf(std::uint64_t iBoard, std::uint32_t channel) {
    return std::atomic_ref<std::int32_t>(Board(iBoard).LastDACRanges.at(channel));
}

// After a range write: the code when the card took it; when the write failed the card's
// range is not known, so volts are refused on it until a range is set again.
void Remember(std::uint64_t iBoard, std::uint32_t channel, std::uint32_t code,
              std::uint32_t writeResult) {
    RangeOf(iBoard, channel)
        .store(writeResult == rc::kSuccess ? static_cast<std::int32_t>(code) : kRangeUnknown);
}

bool ValidChannel(std::uint32_t channel) {
    return channel == TALMOR_ALL_CHANNELS || channel < kDacChannels;
}

} // namespace

} // namespace talmor::analog

using namespace talmor;
using namespace talmor::analog;

extern "C" {

uint32_t DAC_SetRange1(uint64_t iBoard, uint32_t Channel, uint32_t RangeCode) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (!ValidChannel(Channel)) return rc::kInvalidIndex;
        const auto code = TranslateDacRange(RangeCode);
        if (!code) return rc::kInvalidParameter;
        if (*code == kKeepRange) return rc::kSuccess;
        if (Channel == TALMOR_ALL_CHANNELS) {
            const std::uint32_t r = DacCommand(iBoard, dcRangeAll, 0, *code);
            for (std::uint32_t c = 0; c < kDacChannels; ++c)
                Remember(iBoard, c, *code, r);
            return r;
        }
        const std::uint32_t r = DacCommand(iBoard, dcRange1, Channel, *code);
        Remember(iBoard, Channel, *code, r);
        return r;
    });
}

uint32_t DAC_SetRangeAll(uint64_t iBoard, uint32_t RangeCount, const uint32_t* pRanges) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (RangeCount == 0) return rc::kSuccess;
        const std::uint32_t n = std::min<std::uint32_t>(RangeCount, kDacChannels);
        std::array<std::uint32_t, kDacChannels> codes{};
        if (pRanges == nullptr || !norvex::SafeRead(codes.data(), pRanges, n * sizeof codes[0]))
            return rc::kInvalidAddress;
        for (std::uint32_t c = 0; c < n; ++c) {
            const auto code = TranslateDacRange(codes[c]);
            if (!code) return rc::kInvalidParameter;
            codes[c] = *code;
        }
        std::fill(codes.begin() + n, codes.end(), codes[n - 1]);
        for (std::uint32_t c = 0; c < kDacChannels; ++c) {
            if (codes[c] == kKeepRange) continue;
            const std::uint32_t r = DacCommand(iBoard, dcRange1, c, codes[c]);
            Remember(iBoard, c, codes[c], r);
            if (r != rc::kSuccess) return r;
        }
        return rc::kSuccess;
    });
}

uint32_t DAC_OutputCounts(uint64_t iBoard, uint32_t Channel, int64_t Counts) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (!ValidChannel(Channel)) return rc::kInvalidIndex;
        // The converters take 16 bits; a count beyond them is not cut to fit.
        if (Counts < 0 || Counts > 0xFFFF) return rc::kInvalidData;
        const auto value = static_cast<std::uint32_t>(Counts);
        if (Channel == TALMOR_ALL_CHANNELS) return DacCommand(iBoard, dcOutputAll, 0, value);
        return DacCommand(iBoard, dcOutput1, Channel, value);
    });
}

uint32_t DAC_OutputV(uint64_t iBoard, uint32_t Channel, double Volts) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (!ValidChannel(Channel)) return rc::kInvalidIndex;
        const std::uint32_t first = Channel == TALMOR_ALL_CHANNELS ? 0 : Channel;
        const std::uint32_t last = Channel == TALMOR_ALL_CHANNELS ? kDacChannels - 1 : Channel;
        // Every channel's count first: a voltage one of them cannot give changes none.
        std::array<std::uint16_t, kDacChannels> counts{};
        for (std::uint32_t c = first; c <= last; ++c) {
            const std::int32_t range = RangeOf(iBoard, c).load();
            if (range == kRangeUnknown) return rc::kNotReady;
            const auto count = DacCount(static_cast<std::uint32_t>(range), Volts);
            if (!count) return rc::kInvalidData;
            counts[c] = *count;
        }
        for (std::uint32_t c = first; c <= last; ++c) {
            const std::uint32_t r = DacCommand(iBoard, dcOutput1, c, counts[c]);
            if (r != rc::kSuccess) return r;
        }
        return rc::kSuccess;
    });
}

} // extern "C"
