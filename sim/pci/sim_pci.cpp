#include "sim_pci.h"

#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "norvex/text.h"
#include "talmor_wire.h"

#include <cstdio>
#include <cstring>

namespace talmorsim {

namespace os = talmor::os;
namespace err = talmor::os::err;
namespace wire = talmor::wire;

namespace {

// Simulated handles are 1 more than a multiple of 4, system handles multiples of 4.
constexpr Handle kFirstHandle = 0x50430001;
constexpr Handle kHandleStep = 4;
constexpr const char16_t* kPathTag = u"#talmorsim";
// Bytes 4-7 of the device-ID reply; the library ignores them.
constexpr std::uint32_t kReplyTail = 0x494F5043;

std::recursive_mutex& BusMutex() {
    static std::recursive_mutex m;
    return m;
}

WString Widen(const std::string& s) {
    return WString(s.begin(), s.end());
}

WString MakePath(std::uint32_t deviceId, unsigned serial) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "\\\\?\\pci#ven_1bf4&dev_%04x&subsys_00000000&rev_01#talmorsim%u#"
                  "{e77894a2-697f-11d0-958e-af1fdadb2f1b}",
                  static_cast<unsigned>(deviceId & 0xFFFF), serial);
    return Widen(buf);
}

WString CutAtNul(const WString& s) {
    return s.substr(0, s.find(u'\0'));
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t{b[at + i]} << (8 * i);
    return v;
}

std::uint32_t Cut(std::uint32_t v, unsigned width) {
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Card

Card::Card(std::uint32_t deviceId, unsigned serial)
    : deviceId_(deviceId), path_(MakePath(deviceId, serial)),
      registers_(0x10000 + 4, 0), bars_{0xF7E00000u, 0x0000E001u, 0xF7D00000u, 0, 0, 0} {
    Poke(12, 4, kDefaultBaseClock);
    if (const auto kind = AnalogModel::KindOf(deviceId)) {
        analog_ = std::make_unique<AnalogModel>(*kind);
        analog_->Attach(*this);
    }
}

WString Card::Path() const {
    std::lock_guard lock(BusMutex());
    return path_;
}
void Card::SetPath(const WString& path) {
    std::lock_guard lock(BusMutex());
    path_ = path;
}

std::uint32_t Card::Peek(std::uint16_t offset, unsigned width) const {
    std::lock_guard lock(BusMutex());
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= std::uint32_t{registers_[offset + i]} << (8 * i);
    return v;
}
void Card::Poke(std::uint16_t offset, unsigned width, std::uint32_t value) {
    std::lock_guard lock(BusMutex());
    for (unsigned i = 0; i < width; ++i)
        registers_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Card::OnRead(std::uint16_t offset, ReadHook hook) {
    std::lock_guard lock(BusMutex());
    readHooks_[offset] = std::move(hook);
}
void Card::OnWrite(std::uint16_t offset, WriteHook hook) {
    std::lock_guard lock(BusMutex());
    writeHooks_[offset] = std::move(hook);
}
void Card::SetBarBase(unsigned bar, std::uint32_t base) {
    std::lock_guard lock(BusMutex());
    bars_[bar] = base;
}
void Card::FailNext(std::uint32_t error, std::uint32_t onCode) {
    std::lock_guard lock(BusMutex());
    failNext_ = std::make_pair(error, onCode);
}
void Card::ShortNext(std::uint32_t bytes) {
    std::lock_guard lock(BusMutex());
    shortNext_ = bytes;
}
void Card::FailOpen(std::uint32_t error) {
    std::lock_guard lock(BusMutex());
    failOpen_ = error;
}
void Card::FailDetail(bool fail) {
    std::lock_guard lock(BusMutex());
    failDetail_ = fail;
}
std::vector<Request> Card::Transcript() const {
    std::lock_guard lock(BusMutex());
    return transcript_;
}
void Card::ClearTranscript() {
    std::lock_guard lock(BusMutex());
    transcript_.clear();
}
void Card::RecordTranscript(bool on) {
    std::lock_guard lock(BusMutex());
    recording_ = on;
}
unsigned Card::OpenHandles() const {
    std::lock_guard lock(BusMutex());
    return openHandles_;
}
std::uint32_t Card::ReadRegister(std::uint16_t offset, unsigned width) {
    auto hook = readHooks_.find(offset);
    if (hook != readHooks_.end()) return Cut(hook->second(*this, offset, width), width);
    return Peek(offset, width);
}

void Card::WriteRegister(std::uint16_t offset, unsigned width, std::uint32_t value) {
    auto hook = writeHooks_.find(offset);
    if (hook != writeHooks_.end())
        hook->second(*this, offset, width, value);
    else
        Poke(offset, width, value);
}

std::uint32_t Card::Answer(std::uint32_t code, const std::vector<std::uint8_t>& in,
                           std::uint32_t outSize, std::vector<std::uint8_t>& out) {
    // A port request block.
    auto portBlock = [&](std::uint16_t* offset, unsigned* width) {
        if (in.size() != wire::kPortRequestSize || in[wire::kPortConstantAt] != wire::kPortConstant)
            return false;
        *width = in[wire::kPortWidthAt];
        if (*width != 1 && *width != 2 && *width != 4) return false;
        *offset = static_cast<std::uint16_t>(in[wire::kPortOffsetAt] |
                                             (in[wire::kPortOffsetAt + 1] << 8));
        return true;
    };
    std::uint16_t offset = 0;
    unsigned width = 0;
    switch (code) {
    case wire::ioctl::kGetDeviceId:
        if (!in.empty() || outSize < wire::kDeviceIdReplySize) return err::kInvalidParameter;
        out.assign(wire::kDeviceIdReplySize, 0);
        Put32(out, wire::kDeviceIdAt, deviceId_);
        Put32(out, 4, kReplyTail);
        return 0;
    case wire::ioctl::kQueryBarBase: {
        if (in.size() != wire::kBarQuerySize || outSize < wire::kBarQuerySize)
            return err::kInvalidParameter;
        const std::uint32_t bar = Get32(in, 0);
        if (bar >= wire::kBarCount) return err::kInvalidParameter;
        out.assign(wire::kBarQuerySize, 0);
        Put32(out, 0, bars_[bar]);
        return 0;
    }
    case wire::ioctl::kReadPort:
        if (!portBlock(&offset, &width) || outSize < wire::kPortRequestSize)
            return err::kInvalidParameter;
        out = in;
        Put32(out, wire::kPortDataAt, ReadRegister(offset, width));
        return 0;
    case wire::ioctl::kReadPortString:
        if (!portBlock(&offset, &width) || outSize % width != 0) return err::kInvalidParameter;
        out.assign(outSize, 0);
        for (std::uint32_t at = 0; at < outSize; at += width) {
            const std::uint32_t v = ReadRegister(offset, width);
            for (unsigned i = 0; i < width; ++i)
                out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return 0;
    case wire::ioctl::kWritePort:
        if (!portBlock(&offset, &width) || outSize < wire::kPortRequestSize)
            return err::kInvalidParameter;
        WriteRegister(offset, width, Cut(Get32(in, wire::kPortDataAt), width));
        out = in;
        return 0;
    default:
        return err::kInvalidFunction;
    }
}

// ---------------------------------------------------------------------------------------
// The platform side of the simulated cards

class SimPlatform final : public os::Platform {
  public:
    explicit SimPlatform(Bus& bus) : bus_(bus) {}

    std::vector<WString> ListInterfacePaths(const os::Guid& cls) override {
        std::lock_guard lock(BusMutex());
        std::vector<WString> paths;
        if (cls != wire::kBoardInterfaceClass) return paths;
        for (const auto& card : bus_.cards_)
            if (!card->failDetail_) paths.push_back(CutAtNul(card->path_));
        return paths;
    }

    Handle OpenDevicePath(const WString& path) override {
        std::lock_guard lock(BusMutex());
        for (auto& card : bus_.cards_) {
            if (CutAtNul(card->path_) != path) continue;
            if (card->failOpen_ != 0) {
                norvex::SetLastError(card->failOpen_);
                return os::kInvalidHandle;
            }
            ++card->openHandles_;
            const Handle h = bus_.nextHandle_;
            bus_.nextHandle_ += kHandleStep;
            bus_.handles_[h] = card;
            return h;
        }
        norvex::SetLastError(err::kFileNotFound);
        return os::kInvalidHandle;
    }

    bool CloseHandle(Handle h) override {
        std::lock_guard lock(BusMutex());
        auto it = bus_.handles_.find(h);
        if (it == bus_.handles_.end()) return Fail(err::kInvalidHandle);
        --it->second->openHandles_;
        bus_.handles_.erase(it);
        return true;
    }

    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned,
                         os::Overlapped* overlapped) override {
        std::lock_guard lock(BusMutex());
        auto it = bus_.handles_.find(h);
        if (it == bus_.handles_.end()) return Fail(err::kInvalidHandle);
        Card& card = *it->second;
        Request r;
        r.code = code;
        r.outSize = outSize;
        r.overlapped = overlapped != nullptr;
        r.in.resize(inSize);
        std::uint32_t error = 0;
        if (inSize != 0 && (in == nullptr || !norvex::SafeRead(r.in.data(), in, inSize)))
            error = err::kNoAccess;
        if (error == 0 && card.failNext_ &&
            (card.failNext_->second == 0 || card.failNext_->second == code)) {
            error = card.failNext_->first;
            card.failNext_.reset();
            r.ok = false;
            r.error = error;
            if (card.recording_) card.transcript_.push_back(r);
            if (returned) *returned = 0;
            norvex::SetLastError(error);
            return false;
        }
        std::vector<std::uint8_t> reply;
        if (error == 0) error = card.Answer(code, r.in, outSize, reply);
        if (error == 0 && card.shortNext_) {
            if (reply.size() > *card.shortNext_) reply.resize(*card.shortNext_);
            card.shortNext_.reset();
        }
        if (error == 0 && reply.size() > outSize) reply.resize(outSize);
        if (error == 0 && !reply.empty() &&
            (out == nullptr || !norvex::SafeWrite(out, reply.data(), reply.size())))
            error = err::kNoAccess;
        r.ok = error == 0;
        r.error = error;
        if (r.ok) r.out = reply;
        if (card.recording_) card.transcript_.push_back(r);
        const auto n = static_cast<std::uint32_t>(r.ok ? reply.size() : 0);
        if (returned) *returned = n;
        if (overlapped) bus_.overlappedResults_[overlapped] = n;
        if (!r.ok) return Fail(error);
        norvex::SetLastError(0);
        return true;
    }

    bool GetOverlappedResult(Handle h, os::Overlapped* overlapped, std::uint32_t* returned,
                             bool) override {
        std::lock_guard lock(BusMutex());
        if (bus_.handles_.count(h) == 0) return Fail(err::kInvalidHandle);
        auto it = bus_.overlappedResults_.find(overlapped);
        if (it == bus_.overlappedResults_.end()) return Fail(err::kInvalidParameter);
        if (returned) *returned = it->second;
        bus_.overlappedResults_.erase(it);
        return true;
    }

  private:
    static bool Fail(std::uint32_t error) {
        norvex::SetLastError(error);
        return false;
    }
    Bus& bus_;
};

// ---------------------------------------------------------------------------------------
// Bus

Bus::Bus() : nextHandle_(kFirstHandle), platform_(new SimPlatform(*this)) {}

Bus& Bus::Instance() {
    // Constructed on first use (at the latest while the library loads), so destroyed only
    // after the library's shut-down has run.
    static Bus bus;
    return bus;
}

std::shared_ptr<Card> Bus::Plug(std::uint32_t deviceId) {
    std::lock_guard lock(BusMutex());
    auto card = std::make_shared<Card>(deviceId, nextSerial_++);
    cards_.push_back(card);
    return card;
}

void Bus::Reset() {
    std::lock_guard lock(BusMutex());
    cards_.clear();
    handles_.clear();
    overlappedResults_.clear();
}

std::vector<std::shared_ptr<Card>> Bus::Cards() const {
    std::lock_guard lock(BusMutex());
    return cards_;
}

talmor::os::Platform& Bus::Platform() {
    return *platform_;
}

bool Bus::OwnsPath(const WString& path) {
    return path.find(kPathTag) != WString::npos;
}

bool Bus::OwnsHandle(Handle h) {
    return h % kHandleStep == kFirstHandle % kHandleStep;
}

std::optional<std::uint16_t> ParseEntry(const std::string& entry) {
    const auto id = norvex::ParseHex(norvex::Trim(entry), 4, true);
    if (!id) return std::nullopt;
    return static_cast<std::uint16_t>(*id);
}

unsigned Bus::PlugList(const std::string& list, std::string* diagnostics) {
    unsigned plugged = 0;
    for (const std::string& entry : norvex::SplitList(list)) {
        if (auto id = ParseEntry(entry)) {
            Plug(*id);
            ++plugged;
        } else if (diagnostics) {
            *diagnostics += "TALMOR_SIMULATE: ignoring \"" + entry +
                            "\" (expected a PCI device ID in hexadecimal, such as 0C40)\n";
        }
    }
    return plugged;
}

void Bus::SetInputsList(const std::string& list, std::string* diagnostics) {
    const auto cards = Cards();
    for (const std::string& entry : norvex::SplitList(list)) {
        const auto setting = ParseInputSetting(std::string(norvex::Trim(entry)));
        AnalogModel* analog = nullptr;
        if (setting && setting->card < cards.size()) analog = cards[setting->card]->Analog();
        if (analog == nullptr || setting->sequencer >= analog->kind().sequencers) {
            if (diagnostics)
                *diagnostics += "TALMOR_SIMULATE_INPUTS: ignoring \"" + entry +
                                "\" (expected CARD/SEQUENCER/CHANNEL=VOLTS or =dacN for an "
                                "analog input of a simulated card)\n";
            continue;
        }
        if (const double* volts = std::get_if<double>(&setting->signal))
            analog->SetInput(setting->sequencer, setting->channel, *volts);
        else
            analog->LoopToDac(setting->sequencer, setting->channel,
                              std::get<unsigned>(setting->signal));
    }
}

} // namespace talmorsim
