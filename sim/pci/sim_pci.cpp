#include "sim_pci.h"

#include "interface_class.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace talmorsim {

namespace os = talmor::os;
namespace err = talmor::os::err;

namespace {

constexpr Handle kFirstHandle = 0x50430001; // odd: never a real handle
constexpr os::DevInfo kFirstSet = 0x50430003;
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
unsigned Card::OpenHandles() const {
    std::lock_guard lock(BusMutex());
    return openHandles_;
}
std::uint32_t Card::LastOpenAccess() const {
    std::lock_guard lock(BusMutex());
    return lastAccess_;
}
std::uint32_t Card::LastOpenShare() const {
    std::lock_guard lock(BusMutex());
    return lastShare_;
}
std::uint32_t Card::LastOpenFlags() const {
    std::lock_guard lock(BusMutex());
    return lastFlags_;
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
    // A port request block: offset (2), constant 1, width, data (4).
    auto portBlock = [&](std::uint16_t* offset, unsigned* width) {
        if (in.size() != 8 || in[2] != 1) return false;
        *width = in[3];
        if (*width != 1 && *width != 2 && *width != 4) return false;
        *offset = static_cast<std::uint16_t>(in[0] | (in[1] << 8));
        return true;
    };
    std::uint16_t offset = 0;
    unsigned width = 0;
    switch (code) {
    case talmor::ioctl::kGetDeviceId:
        if (!in.empty() || outSize < 8) return err::kInvalidParameter;
        out.assign(8, 0);
        Put32(out, 0, deviceId_);
        Put32(out, 4, kReplyTail);
        return 0;
    case talmor::ioctl::kQueryBarBase: {
        if (in.size() != 4 || outSize < 4) return err::kInvalidParameter;
        const std::uint32_t bar = Get32(in, 0);
        if (bar > 5) return err::kInvalidParameter;
        out.assign(4, 0);
        Put32(out, 0, bars_[bar]);
        return 0;
    }
    case talmor::ioctl::kReadPort:
        if (!portBlock(&offset, &width) || outSize < 8) return err::kInvalidParameter;
        out = in;
        Put32(out, 4, ReadRegister(offset, width));
        return 0;
    case talmor::ioctl::kReadPortString:
        if (!portBlock(&offset, &width) || outSize % width != 0) return err::kInvalidParameter;
        out.assign(outSize, 0);
        for (std::uint32_t at = 0; at < outSize; at += width) {
            const std::uint32_t v = ReadRegister(offset, width);
            for (unsigned i = 0; i < width; ++i)
                out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return 0;
    case talmor::ioctl::kWritePort:
        if (!portBlock(&offset, &width) || outSize < 8) return err::kInvalidParameter;
        WriteRegister(offset, width, Cut(Get32(in, 4), width));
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

    os::DevInfo GetClassDevs(const os::Guid& cls, std::uint32_t flags) override {
        std::lock_guard lock(BusMutex());
        if ((flags & os::kDigcfDeviceInterface) == 0) {
            os::SetLastError(err::kInvalidParameter);
            return os::kInvalidDevInfo;
        }
        const os::DevInfo set = bus_.nextSet_;
        bus_.nextSet_ += 4;
        auto& members = bus_.sets_[set];
        if (cls == talmor::kBoardInterfaceClass) members = bus_.cards_;
        return set;
    }

    bool EnumDeviceInterfaces(os::DevInfo set, const os::Guid&, std::uint32_t index,
                              os::InterfaceData* data) override {
        std::lock_guard lock(BusMutex());
        auto it = bus_.sets_.find(set);
        if (it == bus_.sets_.end()) return Fail(err::kInvalidHandle);
        if (index >= it->second.size()) return Fail(err::kNoMoreItems);
        std::memset(data->Bytes, 0, sizeof data->Bytes);
        std::memcpy(data->Bytes, &index, sizeof index);
        return true;
    }

    bool GetDeviceInterfaceDetail(os::DevInfo set, const os::InterfaceData& data, void* detail,
                                  std::uint32_t size, std::uint32_t* required) override {
        std::lock_guard lock(BusMutex());
        auto it = bus_.sets_.find(set);
        std::uint32_t index = 0;
        std::memcpy(&index, data.Bytes, sizeof index);
        if (it == bus_.sets_.end() || index >= it->second.size()) return Fail(err::kInvalidHandle);
        const Card& card = *it->second[index];
        if (card.failDetail_) return Fail(err::kGenFailure);
        const std::uint32_t need = static_cast<std::uint32_t>(
            os::kDetailPathOffset + (card.path_.size() + 1) * sizeof(char16_t));
        if (required) *required = need;
        if (detail == nullptr || size < need) return Fail(err::kInsufficientBuffer);
        std::uint32_t cb = 0;
        std::memcpy(&cb, detail, sizeof cb);
        if (cb != os::kDetailRecordSize) return Fail(err::kInvalidUserBuffer);
        auto* path = static_cast<std::uint8_t*>(detail) + os::kDetailPathOffset;
        std::memcpy(path, card.path_.c_str(), (card.path_.size() + 1) * sizeof(char16_t));
        return true;
    }

    bool DestroyDeviceInfoList(os::DevInfo set) override {
        std::lock_guard lock(BusMutex());
        return bus_.sets_.erase(set) == 1 || Fail(err::kInvalidHandle);
    }

    Handle CreateFileW(const WString& path, std::uint32_t access, std::uint32_t share,
                       std::uint32_t disposition, std::uint32_t flags) override {
        std::lock_guard lock(BusMutex());
        for (auto& card : bus_.cards_) {
            if (CutAtNul(card->path_) != path) continue;
            if (card->failOpen_ != 0) {
                os::SetLastError(card->failOpen_);
                return os::kInvalidHandle;
            }
            if (disposition != os::kOpenExisting) break;
            card->lastAccess_ = access;
            card->lastShare_ = share;
            card->lastFlags_ = flags;
            ++card->openHandles_;
            const Handle h = bus_.nextHandle_;
            bus_.nextHandle_ += 4;
            bus_.handles_[h] = card;
            return h;
        }
        os::SetLastError(err::kFileNotFound);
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
        if (inSize != 0 && (in == nullptr || !os::SafeRead(r.in.data(), in, inSize)))
            error = err::kNoAccess;
        if (error == 0 && card.failNext_ &&
            (card.failNext_->second == 0 || card.failNext_->second == code)) {
            error = card.failNext_->first;
            card.failNext_.reset();
            r.ok = false;
            r.error = error;
            card.transcript_.push_back(r);
            if (returned) *returned = 0;
            os::SetLastError(error);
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
            (out == nullptr || !os::SafeWrite(out, reply.data(), reply.size())))
            error = err::kNoAccess;
        r.ok = error == 0;
        r.error = error;
        if (r.ok) r.out = reply;
        card.transcript_.push_back(r);
        const auto n = static_cast<std::uint32_t>(r.ok ? reply.size() : 0);
        if (returned) *returned = n;
        if (overlapped) bus_.overlappedResults_[overlapped] = n;
        if (!r.ok) return Fail(error);
        os::SetLastError(0);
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
        os::SetLastError(error);
        return false;
    }
    Bus& bus_;
};

// ---------------------------------------------------------------------------------------
// Bus

Bus::Bus() : nextHandle_(kFirstHandle), nextSet_(kFirstSet), platform_(new SimPlatform(*this)) {}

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
    sets_.clear();
    overlappedResults_.clear();
}

std::vector<std::shared_ptr<Card>> Bus::Cards() const {
    std::lock_guard lock(BusMutex());
    return cards_;
}

talmor::os::Platform& Bus::Platform() {
    return *platform_;
}

bool Bus::OwnsPath(const WString& path) const {
    return path.find(kPathTag) != WString::npos;
}

bool Bus::OwnsHandle(Handle h) const {
    std::lock_guard lock(BusMutex());
    return handles_.count(h) != 0;
}

bool Bus::OwnsSet(talmor::os::DevInfo set) const {
    std::lock_guard lock(BusMutex());
    return sets_.count(set) != 0;
}

std::optional<std::uint16_t> ParseEntry(const std::string& raw) {
    std::size_t b = 0, e = raw.size();
    while (b < e && std::isspace(static_cast<unsigned char>(raw[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1])))
        --e;
    std::string s = raw.substr(b, e - b);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
    if (s.empty() || s.size() > 4) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                    ? c - '0'
                                                    : std::tolower(static_cast<unsigned char>(c)) -
                                                          'a' + 10);
    }
    return static_cast<std::uint16_t>(v);
}

unsigned Bus::PlugList(const std::string& list, std::string* diagnostics) {
    unsigned plugged = 0;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string entry = list.substr(start, comma - start);
        if (auto id = ParseEntry(entry)) {
            Plug(*id);
            ++plugged;
        } else if (diagnostics) {
            *diagnostics += "TALMOR_SIMULATE: ignoring \"" + entry +
                            "\" (expected a PCI device ID in hexadecimal, such as 0C40)\n";
        }
        start = comma + 1;
    }
    return plugged;
}

} // namespace talmorsim
