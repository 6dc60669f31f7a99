/*
 * Keeps a time-stamped history of codes for each analog output and turns a code into volts on
 * demand. Request decodes the control transfers and passes every new code to Set, which appends it
 * to that output's history. Volts picks a code from the history, replaces it through the output's
 * flash table while that table is in use, and scales it by the board range. Flash writes and
 * erases switch the tables on and off, so they must be reported here for Volts to follow them.
 */
#include "analog_output.h"

#include "requests.h"

#include <algorithm>
#include <iterator>

namespace korixsim {

namespace {

constexpr std::uint32_t kGenFailure = 31;
// One mask byte followed by eight 16-bit codes: 1 + 8 x 2 = 17.
constexpr std::size_t kGroup = 17;

std::uint16_t Word(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

} // namespace

AnalogOutputsKind AnalogOutputsOf(std::uint16_t pid) {
    if (pid >= 0x4001 && pid <= 0x4003) return {8, true, false, false, false, 0};
    if ((pid >= 0x800C && pid <= 0x800F) || pid == 0x8068) return {1, false, true, false, false, 0};
    // Bits 1 and 2 of the product ID lower the first value in steps of four: 0x8070 gives 16,
    // 0x8072 gives 12, 0x8076 gives 4.
    if (pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F))
        return {16 - 4 * ((pid >> 1) & 3u), true, false, true, true, (pid & 1) == 0 ? 2u : 0u};
    if (pid >= 0x8140 && pid <= 0x815F) return {4, true, false, true, false, 4};
    return {};
}

// Bit 1 of the range selects a 10 V span instead of 5 V, bit 0 makes it bipolar with 0 V at code
// 32768. Range 3 with code 49152 gives 10 x 16384 / 32768 = 5 V.
double CodeVolts(std::uint16_t code, std::uint16_t range) {
    const double span = (range & 2) ? 10.0 : 5.0;
    if (range & 1) return span * (static_cast<double>(code) - 32768.0) / 32768.0;
    return span * static_cast<double>(code) / 65536.0;
}

// Each history starts with one default entry, so front() and back() are valid before the first
// Set.
AnalogOutputs::AnalogOutputs(AnalogOutputsKind kind)
    : kind_(kind), history_(kind.outputs, std::deque<OutputCode>{OutputCode{}}),
      tables_(kind.outputs, false) {}

// Callers must pass times that never decrease, because Volts searches the history by binary
// search.
void AnalogOutputs::Set(unsigned output, std::uint16_t code, double seconds) {
    if (output >= history_.size()) return;
    auto& h = history_[output];
    if (h.size() >= kOutputHistory) h.pop_front();
    h.push_back({code, seconds});
}

std::uint16_t AnalogOutputs::Code(unsigned output) const {
    return output < history_.size() ? history_[output].back().code : 0;
}

std::vector<std::uint16_t> AnalogOutputs::Codes() const {
    std::vector<std::uint16_t> codes;
    for (const auto& h : history_)
        codes.push_back(h.back().code);
    return codes;
}

std::vector<OutputCode> AnalogOutputs::History(unsigned output) const {
    if (output >= history_.size()) return {};
    return {history_[output].begin(), history_[output].end()};
}

void AnalogOutputs::FlashWritten(std::uint32_t address, std::size_t n) {
    if (!kind_.channelCal || n == 0) return;
    // The last byte written, inclusive, so a write ending exactly on a table boundary leaves the
    // next table alone. A zero length would wrap here, hence the early return.
    const std::uint32_t last = address + static_cast<std::uint32_t>(n) - 1;
    for (std::uint32_t c = address / korix::req::kDACCalTableBytes;
         c <= last / korix::req::kDACCalTableBytes && c < tables_.size(); ++c)
        tables_[c] = true;
}

void AnalogOutputs::FlashErased(std::uint32_t sector) {
    // A table spans two sectors, and erasing either one disables it: sectors 6 and 7 both belong
    // to output 3.
    if (kind_.channelCal && sector / 2 < tables_.size()) tables_[sector / 2] = false;
}

bool AnalogOutputs::TableInUse(unsigned output) const {
    return output < tables_.size() && tables_[output];
}

double AnalogOutputs::Volts(unsigned output, const std::vector<std::uint8_t>& flash,
                            std::optional<double> seconds) const {
    if (output >= history_.size()) return 0;
    const auto& h = history_[output];
    std::uint16_t code = h.back().code;
    if (seconds) {
        // The last code taken at or before that time (the power-up code before any).
        auto after = std::upper_bound(h.begin(), h.end(), *seconds,
                                      [](double t, const OutputCode& c) { return t < c.seconds; });
        // upper_bound finds the first later entry, so a code set exactly at the requested time
        // already counts.
        code = after == h.begin() ? h.front().code : std::prev(after)->code;
    }
    // Byte offset of the 16-bit replacement for this code. An entry beyond the end of the flash
    // leaves the code unchanged.
    const std::size_t entry = std::size_t{output} * korix::req::kDACCalTableBytes + 2u * code;
    if (TableInUse(output) && entry + 1 < flash.size()) code = Word(&flash[entry]);
    return CodeVolts(code, range_);
}

// nullopt means the request does not apply to this kind of module; kGenFailure means it does but
// is malformed.
std::optional<std::uint32_t> AnalogOutputs::Request(const korix::os::SetupPacket& setup,
                                                    std::vector<std::uint8_t>& data,
                                                    std::vector<std::uint8_t>& digitalOut,
                                                    double seconds) {
    namespace req = korix::req;
    const bool in = (setup.RequestType & 0x80) != 0;
    const std::uint32_t n = kind_.outputs;
    switch (setup.Request) {
    case req::kDACDirect: {
        if (!kind_.immediate) return std::nullopt;
        if (in) return kGenFailure;
        if (data.empty()) {
            if (setup.Index >= n) return kGenFailure;
            Set(setup.Index, setup.Value, seconds);
            return 0u;
        }
        if (data.size() % kGroup != 0) return kGenFailure;
        // Every group is checked before any code is set, so a refused request changes no output.
        // With four outputs, mask 0x10 in the first group names output 4 and fails.
        for (std::size_t g = 0; g < data.size() / kGroup; ++g)
            for (unsigned k = 0; k < 8; ++k)
                if ((data[g * kGroup] >> k & 1) != 0 && 8 * g + k >= n) return kGenFailure;
        // A code's place is fixed by its bit, whatever other bits are set: bit 3 reads bytes 7 and
        // 8 of its group.
        for (std::size_t g = 0; g < data.size() / kGroup; ++g)
            for (unsigned k = 0; k < 8; ++k)
                if ((data[g * kGroup] >> k & 1) != 0)
                    Set(static_cast<unsigned>(8 * g + k), Word(&data[g * kGroup + 1 + 2 * k]),
                        seconds);
        return 0u;
    }
    case req::kDACWriteAll: {
        if (!kind_.immediate || digitalOut.empty()) return std::nullopt;
        const std::size_t ports = digitalOut.size();
        // Two ports and four outputs take 2 + 2 + 8 = 12 bytes: the count 2, two port bytes, the
        // length 8, then the codes from byte 4. The size test comes first and guards the indexing
        // after it.
        if (in || data.size() != 2 + ports + 2 * std::size_t{n} || data[0] != ports ||
            data[1 + ports] != 2 * n)
            return kGenFailure;
        std::copy_n(data.begin() + 1, ports, digitalOut.begin());
        for (unsigned c = 0; c < n; ++c)
            Set(c, Word(&data[2 + ports + 2 * c]), seconds);
        return 0u;
    }
    case req::kDACBoardRange:
        if (kind_.inStream) {
            if (in) {
                data = rangeState_;
                return 0u;
            }
            return setup.Value == 0 && data.empty() ? 0u : kGenFailure;
        }
        if (!kind_.boardRange) return std::nullopt;
        if (in || !data.empty()) return kGenFailure;
        range_ = setup.Value;
        return 0u;
    case req::kDACCalIdentity:
        if (!kind_.channelCal) return std::nullopt;
        if (in || setup.Index >= n) return kGenFailure;
        // Only the flag is cleared; the flash keeps its contents, and a later write to that table
        // enables it again.
        tables_[setup.Index] = false;
        return 0u;
    default:
        return std::nullopt;
    }
}

} // namespace korixsim
