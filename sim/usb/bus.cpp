// The simulated bus: the modules plugged into the process, the lock and the signal they
// share, and the routing of a control request to the feature family that answers it.
#include "module.h"

#include "norvex/last_error.h"
#include "norvex/text.h"
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace korixsim {

// Both live until the process ends: a library thread may still be in a transfer while
// static objects are destroyed at exit.
BusLock& BusMutex() {
    static auto* m = new BusLock;
    return *m;
}
// Signalled whenever bulk data arrives, a pipe is aborted or stalled, a module leaves, or
// a counter read is answered.
std::condition_variable_any& BulkSignal() {
    static auto* cv = new std::condition_variable_any;
    return *cv;
}

std::uint32_t Fail(std::uint32_t error) {
    norvex::SetLastError(error);
    return error;
}

// A number for the calling thread, given on its first request and kept: unique among all
// threads the process ever had, and no system call per request.
std::uint32_t ThreadNumber() {
    static std::atomic<std::uint32_t> next{1};
    thread_local const std::uint32_t number = next++;
    return number;
}

// Called with the bus lock held.
std::uint32_t Module::Control(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    const bool in = (setup.RequestType & 0x80) != 0;
    std::uint32_t result = err::kGenFailure; // a request the firmware does not know stalls
    SettleExtras();
    if (transport_ == Transport::Loader && setup.Request != korix::req::kMemoryWrite &&
        setup.Request != korix::req::kGetDescriptor) {
        // The loader answers its memory writes and the standard descriptor reads, nothing else.
    } else if (auto h = handlers_.find(setup.Request);
               h != handlers_.end() && (result = h->second(*this, setup, data)) != kAnswerAsUsual) {
        // Answered by the test's handler.
    } else if (result = err::kGenFailure; transport_ != Transport::Loader &&
                                          (result = ExtrasRequest(setup, data)) != kNotStorage) {
        // SPI, synchronisation, debounce and the newer firmware's digital features.
    } else if (transport_ != Transport::Loader && (result = Storage(setup, data)) != kNotStorage) {
        // EEPROM, flash, stream control, defaults and the newer-firmware requests.
    } else if (transport_ != Transport::Loader &&
               (result = AnalogRequest(setup, data)) != kNotStorage) {
        // The analog inputs.
    } else if (transport_ != Transport::Loader &&
               (result = OutputRequest(setup, data)) != kNotStorage) {
        // The digital stream and the analog outputs.
    } else if (transport_ != Transport::Loader && (result = DacRequest(setup)) != kNotStorage) {
        // The analog output stream.
    } else if ((result = CounterRequest(setup, data)) != kNotStorage) {
        // The 8254 blocks.
    } else if ((result = DigitalIO(setup, data)) != kNotStorage) {
        // The digital ports.
    } else if (result = err::kGenFailure; setup.Request == korix::req::kGetDescriptor && in) {
        // Standard GET_DESCRIPTOR; the firmware answers the same vendor read too.
        result = Descriptor(setup, data);
    } else if (setup.Request == korix::req::kMemoryWrite && !in) {
        result = MemoryWrite(setup, data);
    }
    SettleExtras();
    if (in && result == 0) {
        std::size_t n = std::min<std::size_t>(data.size(), setup.Length);
        if (shortNext_) n = std::min<std::size_t>(n, *shortNext_), shortNext_.reset();
        data.resize(n);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Bus

Bus::Bus() : nextHandle_(kFirstHandle), platform_(NewSimPlatform(*this)) {}

Bus& Bus::Instance() {
    static Bus* bus = new Bus; // lives until the process ends; library unload must not race it
    return *bus;
}

std::shared_ptr<Module> Bus::Plug(std::uint16_t pid, Transport transport) {
    std::lock_guard lock(BusMutex());
    auto m = std::make_shared<Module>(pid, transport, nextSerial_++);
    modules_.push_back(m);
    return m;
}

std::shared_ptr<Module> Bus::PlugSuccessor(const Module& loader) {
    std::lock_guard lock(BusMutex());
    auto m = Plug(static_cast<std::uint16_t>(loader.pid_ | 0x8000), Transport::CyUSB3);
    m->serial_ = loader.serial_;
    m->eeprom_ = loader.eeprom_;
    m->fromLoader_ = true;
    return m;
}

void Bus::Unplug(const std::shared_ptr<Module>& module) {
    {
        std::lock_guard lock(BusMutex());
        module->plugged_ = false;
    }
    BulkSignal().notify_all();
}

std::shared_ptr<Module> Bus::Replace(const std::shared_ptr<Module>& module) {
    std::shared_ptr<Module> m;
    {
        std::lock_guard lock(BusMutex());
        module->plugged_ = false;
        m = std::make_shared<Module>(module->pid_, module->transport_, nextSerial_++);
        auto it = std::find(modules_.begin(), modules_.end(), module);
        if (it != modules_.end())
            *it = m;
        else
            modules_.push_back(m);
    }
    BulkSignal().notify_all();
    return m;
}

void Bus::Reset() {
    {
        std::lock_guard lock(BusMutex());
        for (auto& m : modules_)
            m->plugged_ = false;
        modules_.clear();
        handles_.clear();
        events_.clear();
        nextEvent_ = 0;
        slots_.clear();
        winUsbAvailable_ = true;
    }
    BulkSignal().notify_all();
}

std::vector<std::shared_ptr<Module>> Bus::Modules() const {
    std::lock_guard lock(BusMutex());
    return modules_;
}

void Bus::SetWinUsbAvailable(bool available) {
    std::lock_guard lock(BusMutex());
    winUsbAvailable_ = available;
}
bool Bus::WinUsbAvailable() const {
    std::lock_guard lock(BusMutex());
    return winUsbAvailable_;
}

korix::os::Platform& Bus::Platform() {
    return *platform_;
}

bool IsSimulatedPath(const std::string& path) {
    return path.find(kPathTag) != std::string::npos;
}

bool IsSimulatedHandle(Handle h) {
    return (h & 3) == 3 && h != os::kInvalidHandle;
}

std::optional<std::pair<std::uint16_t, Transport>> ParseEntry(const std::string& raw,
                                                              bool* olderFirmware) {
    std::string_view entry = norvex::Trim(raw);
    // The product ID, then at most one transport and at most one "oldfw", in any order.
    std::optional<Transport> transport;
    bool older = false;
    for (std::size_t slash; (slash = entry.rfind('/')) != std::string_view::npos;) {
        std::string word(norvex::Trim(entry.substr(slash + 1)));
        entry = norvex::Trim(entry.substr(0, slash));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::optional<Transport> t;
        if (word == "cyusb3") t = Transport::CyUSB3;
        if (word == "cyusb2") t = Transport::CyUSB2;
        if (word == "winusb") t = Transport::WinUSB;
        if (word == "loader") t = Transport::Loader;
        if (word == "oldfw" && !older)
            older = true;
        else if (!t || transport)
            return std::nullopt;
        else
            transport = t;
    }
    const auto pid = norvex::ParseHex(entry, 4, /*allowPrefix=*/true);
    if (!pid) return std::nullopt;
    if (olderFirmware) *olderFirmware = older;
    return std::make_pair(static_cast<std::uint16_t>(*pid), transport.value_or(Transport::CyUSB3));
}

unsigned Bus::PlugList(const std::string& list, std::string* diagnostics) {
    unsigned plugged = 0;
    for (const std::string& entry : norvex::SplitList(list)) {
        bool older = false;
        if (auto parsed = ParseEntry(entry, &older)) {
            auto m = Plug(parsed->first, parsed->second);
            if (older) m->SetFirmwareQueryReply(kOlderFirmwareReply);
            ++plugged;
        } else if (diagnostics) {
            *diagnostics += "KORIX_SIMULATE: ignoring malformed entry '" + entry + "'\n";
        }
    }
    return plugged;
}

} // namespace korixsim
