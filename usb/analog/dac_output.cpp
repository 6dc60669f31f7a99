// Immediate analog output: one output, several in one request, every analog and digital
// output together; the board range; per-output calibration tables loaded from a text file
// into the module's flash; the output range limits kept in the module's EEPROM.  Outputs
// take 16-bit codes; the volts a code gives are the module's (board range, calibration).
#include "dac.h"

#include "device_table.h"
#include "disk_file.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "result_codes.h"
#include "transport.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace korix {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Entries of an output's calibration table; the most of a calibration file that is read.
constexpr std::uint32_t kCalEntries = 65536;
constexpr std::uint64_t kCalFileLimit = 134217728;
constexpr std::size_t kMultiGroup = 17;
// Pairs of DACMultiDirect read from the caller at a time.
constexpr std::uint32_t kPairsPerRead = 256;

// Resolves the index and opens the record.
std::uint32_t Open(std::uint32_t deviceIndex, std::uint32_t& slot) {
    return ResolveAndOpen(deviceIndex, slot);
}

// An immediate output on a module whose output travels in the digital stream: two equal
// samples streamed.
std::uint32_t StreamTwoSamples(std::uint32_t slot, std::uint16_t code) {
    double clock = kDACImmediateClockHz;
    const std::uint16_t samples[2] = {code, code};
    return DacOutputProcess(slot, clock, 2, samples);
}

std::uint32_t Direct(std::uint32_t slot, std::uint32_t channel, std::uint32_t counts) {
    const TDeviceData& d = Device(slot);
    if (d.ImmDACs == 0) return rc::kNoCapability;
    if (DacStreamBusy(d)) return rc::kBusy;
    const auto output = static_cast<std::uint16_t>(channel);
    const auto code = static_cast<std::uint16_t>(counts);
    if (output >= d.ImmDACs) return rc::kInvalidAddress;
    if (d.bDACDIOStream) return StreamTwoSamples(slot, code);
    return ControlOut(slot, req::kDACDirect, code, output, 0, nullptr);
}

std::uint32_t DirectImpl(std::uint32_t deviceIndex, std::uint32_t channel, std::uint32_t counts) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = Open(deviceIndex, slot)) return r;
    return Direct(slot, channel, counts);
}

std::uint32_t MultiDirectImpl(std::uint32_t deviceIndex, const void* pDACData,
                              std::uint32_t count) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = Open(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (d.ImmDACs == 0) return rc::kNoCapability;
    if (DacStreamBusy(d)) return rc::kBusy;
    if (count == 0) return rc::kSuccess;
    // The block for every output the module has; the pairs are applied in order, so an
    // output named twice keeps its last code.  Outputs it lacks are only noted.
    Bytes block((d.ImmDACs + 7) / 8 * kMultiGroup, 0);
    std::uint32_t highest = 0;
    std::uint16_t last = 0;
    std::array<std::uint16_t, 2 * kPairsPerRead> pairs{};
    const auto* from = static_cast<const std::uint8_t*>(pDACData);
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(count - done, kPairsPerRead);
        if (from == nullptr || !norvex::SafeRead(pairs.data(), from + 4 * std::size_t{done}, 4 * n))
            return rc::kNoAccess;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint16_t output = pairs[2 * i], code = pairs[2 * i + 1];
            highest = std::max<std::uint32_t>(highest, output);
            last = code;
            if (output >= d.ImmDACs) continue;
            std::uint8_t* group = &block[output / 8 * kMultiGroup];
            group[0] = static_cast<std::uint8_t>(group[0] | 1u << (output % 8));
            group[1 + 2 * (output % 8)] = static_cast<std::uint8_t>(code & 0xFF);
            group[2 + 2 * (output % 8)] = static_cast<std::uint8_t>(code >> 8);
        }
        done += n;
    }
    if (highest >= d.ImmDACs) return rc::kInvalidAddress;
    if (d.bDACDIOStream) return StreamTwoSamples(slot, last);
    block.resize((highest / 8 + 1) * kMultiGroup);
    return ControlOut(slot, req::kDACDirect, 0, 0, static_cast<std::uint32_t>(block.size()),
                      block.data());
}

std::uint32_t SetBoardRangeImpl(std::uint32_t deviceIndex, std::uint32_t rangeCode) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = Open(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (d.bDACDIOStream) {
        // The board's range is its own; a board that tells its output's polarity gets its
        // output set to the middle (bipolar) or the bottom of the range before the finish.
        std::array<std::uint8_t, 2> state{};
        std::uint32_t length = 2;
        if (const std::uint32_t r =
                ControlIn(slot, req::kDACBoardRange, 0, 0, length, state.data(), true))
            return r;
        if (state[0] >= 2)
            if (const std::uint32_t r = Direct(slot, 0, state[1] != 0 ? 0x8000 : 0)) return r;
        return ControlOut(slot, req::kDACBoardRange, 0, 0, 0, nullptr);
    }
    if (!d.bDACBoardRange) return rc::kNoCapability;
    return ControlOut(slot, req::kDACBoardRange, static_cast<std::uint16_t>(rangeCode), 0, 0,
                      nullptr);
}

bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// One line of a calibration file as a decimal integer (an optional sign, digits, within
// the 32-bit signed range), its low 16 bits; false when it is not one.
bool ParseEntry(std::string_view text, std::uint16_t& entry) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = 10 * value + (c - '0');
        if (value > 2147483648) return false;
    }
    if (negative) value = -value;
    if (value > 2147483647) return false;
    entry = static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFF);
    return true;
}

// The table of a calibration file, low byte first: the first 65536 values of its non-empty
// lines (lines end with CR, LF or CR LF; blanks and control characters around a value, and
// lines of nothing else, are ignored).
std::uint32_t ParseCalText(std::string& text, Bytes& table) {
    std::replace(text.begin(), text.end(), '\n', '\r');
    table.assign(2 * std::size_t{kCalEntries}, 0);
    std::size_t at = 0;
    for (std::uint32_t entry = 0; entry < kCalEntries;) {
        const std::size_t end = text.find('\r', at);
        if (end == std::string::npos) return rc::kHandleEOF;
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && IsBlankOrControl(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && IsBlankOrControl(line.back()))
            line.remove_suffix(1);
        if (line.empty()) continue;
        std::uint16_t value = 0;
        if (!ParseEntry(line, value)) return rc::kInvalidData;
        table[2 * std::size_t{entry}] = static_cast<std::uint8_t>(value & 0xFF);
        table[2 * std::size_t{entry} + 1] = static_cast<std::uint8_t>(value >> 8);
        ++entry;
    }
    return rc::kSuccess;
}

// Reads a calibration file (at most its first 128 MiB) into `text`, which ends with a CR.
std::uint32_t ReadCalText(const std::string& name, std::string& text) {
    TDiskFile file;
    if (const std::uint32_t r = file.OpenForReading(name)) return r;
    std::uint64_t size = 0;
    if (const std::uint32_t r = file.Size(size)) return r;
    const auto n = static_cast<std::size_t>(std::min(size, kCalFileLimit));
    try {
        text.assign(n + 1, '\r');
    } catch (const std::bad_alloc&) {
        return rc::kOutOfMemory;
    }
    std::size_t got = 0;
    if (const std::uint32_t r = file.Read(text.data(), n, got)) return r;
    if (got < n) return rc::kGenFailure; // the file shrank under us: the system gives no reason
    return rc::kSuccess;
}

std::uint32_t EraseTableSectors(std::uint32_t slot, std::uint32_t channel) {
    for (std::uint32_t sector : {2 * channel, 2 * channel + 1})
        if (const std::uint32_t r = KORIX_FlashEraseSector(slot, sector)) return r;
    return rc::kSuccess;
}

std::uint32_t SetChannelCalImpl(std::uint32_t deviceIndex, std::uint32_t channel,
                                const char* calFileName) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = Open(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (d.FlashSectors == 0 || !d.bDACChannelCal) return rc::kNoCapability;
    if (channel >= d.ImmDACs) return rc::kInvalidAddress;
    if (calFileName == nullptr) return rc::kInvalidParameter;
    const std::optional<std::string> name = norvex::ReadCallerText(calFileName);
    if (!name) return rc::kNoAccess;
    if (*name == ":1TO1:" || *name == ":NONE:") {
        if (const std::uint32_t r = EraseTableSectors(slot, channel)) return r;
        return ControlOut(slot, req::kDACCalIdentity, 0, static_cast<std::uint16_t>(channel), 0,
                          nullptr);
    }
    Bytes table;
    {
        std::string text;
        if (const std::uint32_t r = ReadCalText(*name, text)) return r;
        if (const std::uint32_t r = ParseCalText(text, table)) return r;
    }
    if (const std::uint32_t r = EraseTableSectors(slot, channel)) return r;
    return KORIX_FlashWrite(slot, channel * req::kDACCalTableBytes,
                            static_cast<std::uint32_t>(table.size()), table.data());
}

std::uint32_t WriteAllImpl(std::uint32_t deviceIndex, const void* pDACData, const void* pDIOData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = Open(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (d.DIOBytes == 0 || d.ImmDACs == 0 || d.bDACDIOStream) return rc::kNoCapability;
    const std::size_t ports = d.DIOBytes, codes = 2 * std::size_t{d.ImmDACs};
    Bytes block(2 + ports + codes);
    block[0] = static_cast<std::uint8_t>(ports);
    block[1 + ports] = static_cast<std::uint8_t>(codes);
    if (pDIOData == nullptr || pDACData == nullptr ||
        !norvex::SafeRead(&block[1], pDIOData, ports) ||
        !norvex::SafeRead(&block[2 + ports], pDACData, codes))
        return rc::kNoAccess;
    const std::uint32_t r = ControlOut(slot, req::kDACWriteAll, 0, 0,
                                       static_cast<std::uint32_t>(block.size()), block.data());
    // The ports now show these bytes: a later single-line or single-port write, which sends
    // the whole image, keeps them.
    if (r == rc::kSuccess) d.LastDIOData.assign(block.begin() + 1, block.begin() + 1 + ports);
    return r;
}

std::uint32_t SetRangeLimitsImpl(std::uint32_t deviceIndex, const void* pLimits) {
    std::uint8_t record[1 + req::kDACRangeLimitsSize] = {1};
    if (pLimits == nullptr || !norvex::SafeRead(record + 1, pLimits, req::kDACRangeLimitsSize))
        return rc::kNoAccess;
    return GenericVendorWriteImpl(deviceIndex, req::kEEPROM, req::kDACRangeLimitsAddress, 0,
                                  sizeof record, record);
}

std::uint32_t ClearRangeLimitsImpl(std::uint32_t deviceIndex) {
    const std::uint8_t none = 0;
    return GenericVendorWriteImpl(deviceIndex, req::kEEPROM, req::kDACRangeLimitsAddress, 0, 1,
                                  &none);
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC DACDirect(uint32_t DeviceIndex, uint32_t Channel, uint32_t Counts) {
    return norvex::Guarded([&] { return DirectImpl(DeviceIndex, Channel, Counts); });
}

KORIX_API uint32_t KORIX_CC DACMultiDirect(uint32_t DeviceIndex, void* pDACData,
                                           uint32_t DACDataCount) {
    return norvex::Guarded([&] { return MultiDirectImpl(DeviceIndex, pDACData, DACDataCount); });
}

KORIX_API uint32_t KORIX_CC DACSetBoardRange(uint32_t DeviceIndex, uint32_t RangeCode) {
    return norvex::Guarded([&] { return SetBoardRangeImpl(DeviceIndex, RangeCode); });
}

KORIX_API uint32_t KORIX_CC DACSetChannelCal(uint32_t DeviceIndex, uint32_t Channel,
                                             const char* CalFileName) {
    return norvex::Guarded([&] { return SetChannelCalImpl(DeviceIndex, Channel, CalFileName); });
}

KORIX_API uint32_t KORIX_CC DACDIO_WriteAll(uint32_t DeviceIndex, void* pDACData, void* pDIOData) {
    return norvex::Guarded([&] { return WriteAllImpl(DeviceIndex, pDACData, pDIOData); });
}

KORIX_API uint32_t KORIX_CC DAC_CSA_SetRangeLimits(uint32_t DeviceIndex, void* pLimits) {
    return norvex::Guarded([&] { return SetRangeLimitsImpl(DeviceIndex, pLimits); });
}

KORIX_API uint32_t KORIX_CC DAC_CSA_ClearRangeLimits(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return ClearRangeLimitsImpl(DeviceIndex); });
}

} // extern "C"
