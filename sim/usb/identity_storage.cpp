// Identity and storage of a simulated module: its descriptors and strings, serial number,
// EEPROM and flash, the firmware query and plug-and-play record, the defaults table, the
// stream status, and the loader mode (memory writes, reset, re-enumeration).
#include "module.h"

#include "requests.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace korixsim {

std::uint8_t Module::Memory(std::uint16_t address) const {
    std::lock_guard lock(BusMutex());
    return memory_[address];
}
std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> Module::MemoryWrites() const {
    std::lock_guard lock(BusMutex());
    return memoryWrites_;
}
std::shared_ptr<Module> Module::Successor() const {
    std::lock_guard lock(BusMutex());
    return successor_;
}
std::uint64_t Module::SerialNumber() const {
    std::lock_guard lock(BusMutex());
    return serial_;
}
std::vector<std::uint8_t> Module::Eeprom(std::uint16_t address, std::size_t length) const {
    std::lock_guard lock(BusMutex());
    const std::size_t end = std::min<std::size_t>(eeprom_.size(), address + length);
    if (address >= end) return {};
    return {eeprom_.begin() + address, eeprom_.begin() + static_cast<std::ptrdiff_t>(end)};
}
void Module::SetEeprom(std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(BusMutex());
    for (std::size_t i = 0; i < bytes.size() && address + i < eeprom_.size(); ++i)
        eeprom_[address + i] = bytes[i];
}
bool Module::HasFlash() const {
    std::lock_guard lock(BusMutex());
    return hasFlash_;
}
std::vector<std::uint8_t> Module::Flash(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(BusMutex());
    if (!hasFlash_ || address >= kFlashSize) return {};
    length = std::min<std::size_t>(length, kFlashSize - address);
    if (flash_.empty()) return std::vector<std::uint8_t>(length, 0xFF);
    return {flash_.begin() + address,
            flash_.begin() + static_cast<std::ptrdiff_t>(address + length)};
}
void Module::SetFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(BusMutex());
    if (!hasFlash_) return;
    if (flash_.empty()) flash_.assign(kFlashSize, 0xFF);
    for (std::size_t i = 0; i < bytes.size() && address + i < kFlashSize; ++i)
        flash_[address + i] = bytes[i];
}
void Module::SetFirmwareQueryReply(std::optional<std::vector<std::uint8_t>> reply) {
    std::lock_guard lock(BusMutex());
    firmwareQueryReply_ = std::move(reply);
}
void Module::SetPNPData(const std::vector<std::uint8_t>& record) {
    std::lock_guard lock(BusMutex());
    pnp_ = record;
}
void Module::SetStreamStatus(std::uint32_t status) {
    std::lock_guard lock(BusMutex());
    streamStatus_ = status;
}
std::vector<std::uint8_t> Module::DefaultsTable() const {
    std::lock_guard lock(BusMutex());
    return defaults_;
}
void Module::SetDefaultsTable(const std::vector<std::uint8_t>& table) {
    std::lock_guard lock(BusMutex());
    std::copy_n(table.begin(), std::min<std::size_t>(table.size(), kDefaultsSize),
                defaults_.begin());
}
unsigned Module::DefaultsSaves() const {
    std::lock_guard lock(BusMutex());
    return defaultsSaves_;
}
unsigned Module::DefaultsRestores() const {
    std::lock_guard lock(BusMutex());
    return defaultsRestores_;
}
std::optional<std::uint16_t> Module::TickDivisor() const {
    std::lock_guard lock(BusMutex());
    return tickDivisor_;
}
std::vector<std::uint8_t> Module::ResetHistory() const {
    std::lock_guard lock(BusMutex());
    return resets_;
}
bool Module::NewerFirmware() const {
    std::lock_guard lock(BusMutex());
    const auto& r = firmwareQueryReply_;
    return r && r->size() >= 3 && (*r)[0] != 0xFF && (*r)[0] >= 3 && ((*r)[2] & 0x02) != 0;
}

std::vector<std::uint8_t> Module::DeviceDescriptor() const {
    return {18,
            1,
            0x00,
            0x02,
            0xFF,
            0xFF,
            0xFF,
            64,
            static_cast<std::uint8_t>(kVendorId & 0xFF),
            static_cast<std::uint8_t>(kVendorId >> 8),
            static_cast<std::uint8_t>(pid_ & 0xFF),
            static_cast<std::uint8_t>(pid_ >> 8),
            0x00,
            0x01,
            1,
            2,
            0,
            1};
}

std::vector<std::uint8_t> Module::StringDescriptor(std::uint8_t index) const {
    if (index == 0) return {4, 3, 0x09, 0x04}; // languages: English (US)
    if (index != 1 && index != 2) return {};
    const std::string_view text = index == 1 ? std::string_view("NORVEX") : std::string_view(name_);
    // The length and type bytes, then the text in UTF-16LE.
    std::vector<std::uint8_t> d;
    d.reserve(2 + 2 * text.size());
    d.push_back(static_cast<std::uint8_t>(2 + 2 * text.size()));
    d.push_back(korix::req::kStringDescriptorType);
    for (char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// Called with the bus lock held: a standard descriptor read (value = type << 8 | index).
std::uint32_t Module::Descriptor(const SetupPacket& setup, std::vector<std::uint8_t>& data) const {
    std::uint32_t result = err::kGenFailure;
    const std::uint8_t type = static_cast<std::uint8_t>(setup.Value >> 8);
    if (type == 1)
        data = DeviceDescriptor(), result = 0;
    else if (type == 3 && !(data = StringDescriptor(setup.Value & 0xFF)).empty())
        result = 0;
    return result;
}

// Called with the bus lock held: a write to the microcontroller's memory (request 0xA0,
// value = address).  A loader-mode module released after a load comes back working.
std::uint32_t Module::MemoryWrite(const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
    for (std::size_t i = 0; i < data.size() && setup.Value + i < memory_.size(); ++i)
        memory_[setup.Value + i] = data[i];
    if (setup.Value == korix::req::kCPUCSAddress && !data.empty()) {
        resets_.push_back(data[0] & 1);
        // Released after a load: the firmware starts and the module comes back.
        if ((data[0] & 1) == 0 && transport_ == Transport::Loader && !memoryWrites_.empty() &&
            !successor_)
            Reenumerate();
    } else {
        memoryWrites_.emplace_back(setup.Value, data);
    }
    return 0;
}

// Called with the bus lock held.  kNotStorage for requests that are not the storage's.
std::uint32_t Module::Storage(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    namespace req = korix::req;
    const bool in = (setup.RequestType & 0x80) != 0;
    switch (setup.Request) {
    case req::kEEPROM: {
        const std::size_t at = setup.Value;
        if (in) {
            if (at + setup.Length > eeprom_.size()) return err::kGenFailure;
            data.assign(eeprom_.begin() + static_cast<std::ptrdiff_t>(at),
                        eeprom_.begin() + static_cast<std::ptrdiff_t>(at + setup.Length));
        } else {
            if (at + data.size() > eeprom_.size()) return err::kGenFailure;
            std::copy(data.begin(), data.end(), eeprom_.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return 0;
    }
    case req::kFlashReadWrite: {
        if (!hasFlash_) return err::kGenFailure;
        const std::size_t at = (std::size_t{setup.Index} << 17) | (std::size_t{setup.Value} << 1);
        const std::size_t n = in ? setup.Length : data.size();
        if (at + n > kFlashSize) return err::kGenFailure;
        if (flash_.empty()) flash_.assign(kFlashSize, 0xFF);
        if (in)
            data.assign(flash_.begin() + static_cast<std::ptrdiff_t>(at),
                        flash_.begin() + static_cast<std::ptrdiff_t>(at + n));
        else
            std::copy(data.begin(), data.end(), flash_.begin() + static_cast<std::ptrdiff_t>(at));
        if (!in && outputs_) outputs_->FlashWritten(static_cast<std::uint32_t>(at), n);
        return 0;
    }
    case req::kFlashEraseSector:
        if (!hasFlash_ || in || setup.Index >= kFlashSize / kFlashSectorSize)
            return err::kGenFailure;
        if (!flash_.empty())
            std::fill_n(flash_.begin() +
                            static_cast<std::ptrdiff_t>(setup.Index * kFlashSectorSize),
                        kFlashSectorSize, 0xFF);
        if (outputs_) outputs_->FlashErased(setup.Index);
        return 0;
    case req::kClearFIFOMethod0:
    case req::kClearFIFOMethod1:
    case req::kClearFIFOMethod5:
    case req::kClearFIFOMethod86:
        return in ? err::kGenFailure : 0;
    case req::kStreamStatus: {
        if (!in) return err::kGenFailure;
        // An analog output stream reports the samples it has played.
        const auto status =
            dac_ ? static_cast<std::uint32_t>(dac_->State().streamSamples) : streamStatus_;
        data = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8),
                static_cast<std::uint8_t>(status >> 16), static_cast<std::uint8_t>(status >> 24)};
        return 0;
    }
    case req::kFirmware20Query:
        if (!in || !firmwareQueryReply_ || setup.Value != req::kFirmware20Value ||
            setup.Index != req::kFirmware20Index)
            return err::kGenFailure;
        data = *firmwareQueryReply_;
        return 0;
    case req::kPNPData:
        if (!in || !firmwareQueryReply_) return err::kGenFailure;
        data = pnp_;
        return 0;
    case req::kMultiFunction:
        return MultiFunction(setup, data);
    default:
        return kNotStorage;
    }
}

// Request 0x3C: the operation is chosen by the index.
std::uint32_t Module::MultiFunction(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    namespace req = korix::req;
    const bool in = (setup.RequestType & 0x80) != 0;
    if (in) {
        if (setup.Index != req::kGetDefaultsIndex) return err::kGenFailure;
        data = defaults_;
        return 0;
    }
    if (setup.Index == req::kTickRateIndex) {
        tickDivisor_ = static_cast<std::uint16_t>(0xFFFF - setup.Value);
        if (dac_) dac_->TickDivisor(*tickDivisor_); // the slow-wave clock
        return 0;
    }
    // The stored defaults change only behind the guard value.
    if (setup.Value != req::kDefaultsGuard) return err::kGenFailure;
    switch (setup.Index) {
    case req::kSaveDefaultsIndex:
        ++defaultsSaves_;
        return 0;
    case req::kRestoreDefaultsIndex:
        ++defaultsRestores_;
        std::fill(defaults_.begin(), defaults_.end(), 0);
        return 0;
    case req::kSetDefaultsIndex:
        if (data.size() > defaults_.size()) return err::kGenFailure;
        std::copy(data.begin(), data.end(), defaults_.begin());
        return 0;
    default:
        return err::kGenFailure;
    }
}

// Called with the bus lock held: the loader-mode module leaves the bus and its working
// self (product ID with bit 15 set, on the kernel driver) arrives.
void Module::Reenumerate() {
    plugged_ = false;
    successor_ = Bus::Instance().PlugSuccessor(*this);
    BulkSignal().notify_all();
}

} // namespace korixsim
