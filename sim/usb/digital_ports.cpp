// The digital side of a simulated module: its ports (requests 0x10 to 0x13 and 0x1F) and
// the simulated inputs file, the digital extras it carries, and its digital stream.
#include "module.h"

#include "norvex/lines.h"
#include "norvex/text.h"
#include "requests.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace korixsim {

namespace {

bool Bit(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return n / 8 < bytes.size() && (bytes[n / 8] >> (n % 8) & 1) != 0;
}

// Bits under a mask of 1s take the values' bits.
void Merge(std::vector<std::uint8_t>& bits, const std::uint8_t* mask, const std::uint8_t* values) {
    for (std::size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<std::uint8_t>((bits[i] & ~mask[i]) | (values[i] & mask[i]));
}

} // namespace

DigitalPorts DigitalPortsOf(std::uint16_t pid) {
    struct Row {
        std::uint16_t first, last;
        DigitalPorts ports;
    };
    static const Row kRows[] = {
        {0x8001, 0x8001, {4, 4, 1}},  {0x8002, 0x8002, {6, 6, 1}}, {0x8003, 0x8003, {12, 12, 1}},
        {0x8004, 0x8004, {4, 32, 1}}, {0x8005, 0x8006, {3, 4, 1}}, {0x8008, 0x800A, {1, 1, 0}},
        {0x800C, 0x800F, {4, 4, 2}},  {0x8010, 0x8012, {4, 4, 1}}, {0x8014, 0x8016, {4, 4, 1}},
        {0x8018, 0x801A, {4, 4, 1}},  {0x801C, 0x801F, {4, 4, 1}}, {0x8030, 0x8031, {2, 2, 1}},
        {0x8032, 0x8033, {3, 3, 1}},  {0x8036, 0x8037, {2, 2, 1}}, {0x803C, 0x803E, {9, 9, 1}},
        {0x8040, 0x805F, {2, 2, 1}},  {0x8060, 0x8060, {2, 2, 1}}, {0x8068, 0x8068, {2, 2, 1}},
        {0x8070, 0x807F, {2, 2, 1}},  {0x8140, 0x815F, {2, 2, 1}}, {0x8180, 0x8180, {2, 2, 0}},
    };
    for (const Row& row : kRows)
        if (pid >= row.first && pid <= row.last) return row.ports;
    return {};
}

DigitalPorts Module::Digital() const {
    return dio_;
}
void Module::SetDigitalInputs(const std::vector<std::uint8_t>& levels) {
    std::lock_guard lock(BusMutex());
    ChangeInputs(levels);
}
std::vector<std::uint8_t> Module::DigitalInputs() const {
    std::lock_guard lock(BusMutex());
    return dioIn_;
}
std::vector<std::uint8_t> Module::DigitalOutputs() const {
    std::lock_guard lock(BusMutex());
    return dioOut_;
}
std::vector<std::uint8_t> Module::DigitalDirections() const {
    std::lock_guard lock(BusMutex());
    return dioDirections_;
}
std::vector<std::uint8_t> Module::DigitalTristates() const {
    std::lock_guard lock(BusMutex());
    return dioTristates_;
}
std::vector<std::uint8_t> Module::DigitalLevels() const {
    std::lock_guard lock(BusMutex());
    return Levels();
}

// Called with the bus lock held.
std::vector<std::uint8_t> Module::Levels() const {
    std::vector<std::uint8_t> levels(dio_.bytes, 0);
    const bool perLine = dio_.configBits >= 8 * dio_.bytes;
    for (std::size_t n = 0; n < 8 * std::size_t{dio_.bytes}; ++n) {
        const std::size_t port = n / 8;
        const bool output = Bit(dioDirections_, perLine ? n : port);
        const bool floating =
            dio_.tristates != 0 && Bit(dioTristates_, port * dio_.tristates / dio_.bytes);
        const bool high = output && !floating ? Bit(dioOut_, n) : Bit(dioIn_, n);
        if (high) levels[port] = static_cast<std::uint8_t>(levels[port] | 1u << (n % 8));
    }
    return levels;
}

std::optional<InputLevels> ParseInputsLine(std::string_view line) {
    const std::string_view text = norvex::Trim(line);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto pid = norvex::ParseHex(norvex::Trim(text.substr(0, eq)), 4, true);
    if (!pid) return std::nullopt;
    std::string digits;
    for (char c : text.substr(eq + 1))
        if (c != ' ' && c != '\t') digits += c;
    if (digits.size() % 2 != 0) return std::nullopt;
    InputLevels parsed{static_cast<std::uint16_t>(*pid), {}};
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const auto byte = norvex::ParseHex(std::string_view(digits).substr(i, 2), 2);
        if (!byte) return std::nullopt;
        parsed.levels.push_back(static_cast<std::uint8_t>(*byte));
    }
    return parsed;
}

// Called with the bus lock held: takes this product's line of the inputs file, if any.
// Lines that are not PID=HEX, and lines for this product with another number of ports than
// it has, are reported once.
void Module::ReadInputsFile() {
    norvex::ForEachSettingIn(kInputsVariable, [this](std::string_view line, unsigned) {
        const auto parsed = ParseInputsLine(line);
        if (!parsed) return std::string("expected PID=HEX, two hexadecimal digits a port");
        if (parsed->pid != pid_) return std::string();
        if (parsed->levels.size() != dio_.bytes) {
            // The ports it gives are taken; the others keep their levels.
            ChangeInputs(parsed->levels);
            return "the module has " + std::to_string(dio_.bytes) + " port(s), the line gives " +
                   std::to_string(parsed->levels.size());
        }
        ChangeInputs(parsed->levels);
        return std::string();
    });
}

// Called with the bus lock held.  kNotStorage for requests that are not digital I/O, or
// on a module without digital ports.
std::uint32_t Module::DigitalIO(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    namespace req = korix::req;
    const bool in = (setup.RequestType & 0x80) != 0;
    const std::size_t b = dio_.bytes;
    const std::size_t m = MaskBytes(dio_.configBits);
    const std::size_t t = MaskBytes(dio_.tristates);
    if (b == 0) return kNotStorage;
    switch (setup.Request) {
    case req::kDIOWrite:
        if (in) return err::kGenFailure;
        if (data.empty()) {
            // One line: value = its level, index = its number; only firmware that says so.
            const bool write1 =
                firmwareQueryReply_ && pnp_.size() > 14 && pnp_[0] > 14 && pnp_[14] != 0;
            if (!write1 || setup.Index >= 8 * b) return err::kGenFailure;
            const auto bit = static_cast<std::uint8_t>(1u << (setup.Index % 8));
            std::uint8_t& port = dioOut_[setup.Index / 8];
            port = static_cast<std::uint8_t>(setup.Value != 0 ? port | bit : port & ~bit);
            return 0;
        }
        if (data.size() != b) return err::kGenFailure;
        dioOut_ = data;
        return 0;
    case req::kDIORead:
        if (!in) return err::kGenFailure;
        ReadInputsFile();
        data = Levels();
        return 0;
    case req::kDIOConfigure: {
        if (in) return err::kGenFailure;
        // Index 0: the tristate choice is the value, the block's last part zeros as long as
        // the direction mask; index = the port count: the block ends with a tristate mask.
        const bool ex = setup.Index != 0;
        if ((ex && (setup.Index != b || dio_.tristates == 0)) ||
            data.size() != b + m + (ex ? t : m))
            return err::kGenFailure;
        std::copy_n(data.begin(), b, dioOut_.begin());
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(b), m, dioDirections_.begin());
        if (ex) {
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(b + m), t,
                        dioTristates_.begin());
        } else {
            std::fill(dioTristates_.begin(), dioTristates_.end(), 0);
            if (setup.Value != 0)
                for (std::uint32_t i = 0; i < dio_.tristates; ++i)
                    dioTristates_[i / 8] =
                        static_cast<std::uint8_t>(dioTristates_[i / 8] | 1u << (i % 8));
        }
        return 0;
    }
    case req::kDIOConfigQuery:
        if (!in || dio_.tristates == 0) return err::kGenFailure;
        data = dioDirections_;
        data.insert(data.end(), dioTristates_.begin(), dioTristates_.end());
        return 0;
    case req::kDIOConfigureMasked: {
        if (in || dio_.tristates == 0 || data.size() != 2 * (m + b + t)) return err::kGenFailure;
        const std::uint8_t* p = data.data();
        Merge(dioDirections_, p, p + m);
        p += 2 * m;
        Merge(dioOut_, p, p + b);
        p += 2 * b;
        Merge(dioTristates_, p, p + t);
        return 0;
    }
    default:
        return kNotStorage;
    }
}

DigitalExtrasState Module::ExtrasState() const {
    std::lock_guard lock(BusMutex());
    return extras_->State();
}
void Module::SetSpiRegisters(std::uint8_t address, std::uint8_t first,
                             const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(BusMutex());
    extras_->SetSpiRegisters(address, first, bytes);
}
void Module::QueueDigitalInputs(std::vector<std::vector<std::uint8_t>> snapshots) {
    std::lock_guard lock(BusMutex());
    extras_->QueueInputs(std::move(snapshots));
}
void Module::UseSteppedDigitalClock() {
    std::lock_guard lock(BusMutex());
    extras_->UseSteppedClock();
}
void Module::StepDigitalClock(std::chrono::microseconds time) {
    std::lock_guard lock(BusMutex());
    extras_->Step(time);
    SettleExtras();
}

// Called with the bus lock held.
DigitalExtras::Lines Module::ExtrasLines() {
    return {dioOut_, dioIn_, NewerFirmware()};
}

// Called with the bus lock held.
void Module::SettleExtras() {
    DigitalExtras::Lines lines = ExtrasLines();
    extras_->Settle(lines);
}

// Called with the bus lock held: the inputs take new levels (as many ports as given), and
// the latches, debouncers and mapped outputs see the change.
void Module::ChangeInputs(const std::vector<std::uint8_t>& levels) {
    std::vector<std::uint8_t> next = dioIn_;
    std::copy_n(levels.begin(), std::min(levels.size(), next.size()), next.begin());
    SettleExtras();
    extras_->InputsChanging(dioIn_, next);
    dioIn_ = std::move(next);
    SettleExtras();
}

// Called with the bus lock held.  kNotStorage for requests that are not the extras'; a read
// of the ports first takes the next input snapshot a test queued.
std::uint32_t Module::ExtrasRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    if (setup.Request == korix::req::kDIORead && (setup.RequestType & 0x80) != 0)
        if (auto next = extras_->TakeQueuedInputs()) ChangeInputs(*next);
    DigitalExtras::Lines lines = ExtrasLines();
    const std::optional<std::uint32_t> result = extras_->Request(setup, data, lines);
    return result ? *result : kNotStorage;
}

// Called with the bus lock held: a word the writing stream played drives the output ports
// and, where the analog output travels in the stream, output 0.
void Module::StreamWordPlayed(std::uint16_t word, double seconds) {
    for (std::size_t p = 0; p < std::min<std::size_t>(dioOut_.size(), 2); ++p)
        dioOut_[p] = static_cast<std::uint8_t>(word >> 8 * p);
    if (streamKind_.dacInStream && outputs_) outputs_->Set(0, word, seconds);
}

void Module::SetDigitalStreamClock(StreamClock clock) {
    {
        std::lock_guard lock(BusMutex());
        if (digitalStream_) digitalStream_->SetClock(clock);
    }
    BulkSignal().notify_all();
}
void Module::StepDigitalStream(double seconds) {
    {
        std::lock_guard lock(BusMutex());
        if (digitalStream_) digitalStream_->Step(seconds);
    }
    BulkSignal().notify_all();
}
void Module::SetDigitalStreamCounting(bool on) {
    std::lock_guard lock(BusMutex());
    if (digitalStream_) digitalStream_->SetCounting(on);
}
DigitalStream::State Module::DigitalStreamState() const {
    std::lock_guard lock(BusMutex());
    return digitalStream_ ? digitalStream_->Now() : DigitalStream::State{};
}
std::vector<StreamWord> Module::DigitalStreamPlayed() const {
    std::lock_guard lock(BusMutex());
    if (!digitalStream_) return {};
    digitalStream_->Advance();
    return digitalStream_->Played();
}
std::uint64_t Module::DigitalStreamUnderruns() const {
    std::lock_guard lock(BusMutex());
    if (!digitalStream_) return 0;
    digitalStream_->Advance();
    return digitalStream_->Underruns();
}
std::size_t Module::DigitalStreamFifoWords() const {
    std::lock_guard lock(BusMutex());
    if (!digitalStream_) return 0;
    digitalStream_->Advance();
    return digitalStream_->FifoWords();
}
} // namespace korixsim
