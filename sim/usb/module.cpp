// A simulated module: what it is made of, and the test's hold on it (answers, bulk data,
// faults, opens and the transcript of its requests).
#include "module.h"

#include "driver_request.h"
#include "interface_classes.h"
#include "requests.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace korixsim {

namespace {

std::string GuidText(const os::Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string MakePath(std::uint16_t pid, Transport t, unsigned number) {
    char buf[64];
    // A loader-mode module's path names its loader's product ID, as the system writes it.
    std::snprintf(buf, sizeof buf,
                  t == Transport::Loader ? "\\\\?\\USB#VID_%04X&PID_%04X%s%u#"
                                         : "\\\\?\\usb#vid_%04x&pid_%04x%s%u#",
                  kVendorId, t == Transport::Loader ? pid & 0x7FFF : pid, kPathTag, number);
    const os::Guid& cls = t == Transport::WinUSB   ? korix::kWinUsbInterfaceClass
                          : t == Transport::Loader ? korix::kGenericDriverInterfaceClass
                                                   : korix::kDriverInterfaceClass;
    return buf + GuidText(cls);
}

// Products with flash: the analog-output modules.
bool CarriesFlash(std::uint16_t pid) {
    return pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F);
}

} // namespace

Module::Module(std::uint16_t pid, Transport transport, unsigned number)
    : pid_(transport == Transport::Loader ? pid & 0x7FFF : pid), transport_(transport),
      number_(number), path_(MakePath(pid, transport, number)), endpoints_{{0x02, 2, 512},
                                                                           {0x06, 2, 512},
                                                                           {0x82, 2, 512},
                                                                           {0x86, 2, 512}},
      driverVersion_(transport == Transport::CyUSB3 ? korix::ioctl::kCyUSB3VersionA : 0x01000000),
      memory_(0x10000, 0), serial_(kSerialNumberBase + number), eeprom_(kEepromSize, 0xFF),
      hasFlash_(CarriesFlash(pid_)), firmwareQueryReply_(std::vector<std::uint8_t>{3, 0, 2}),
      // A full record: revision 1, single-line digital writes present.
      pnp_{15, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, defaults_(kDefaultsSize, 0),
      dio_(transport == Transport::Loader ? DigitalPorts{} : DigitalPortsOf(pid_)),
      dioOut_(dio_.bytes, 0), dioDirections_(MaskBytes(dio_.configBits), 0),
      dioTristates_(MaskBytes(dio_.tristates), 0), dioIn_(dio_.bytes, 0xFF),
      ctr_(transport == Transport::Loader ? CounterBlocks{} : CounterBlocksOf(pid_)),
      counterBlocks_(ctr_.blocks) {
    char name[32];
    std::snprintf(name, sizeof name, "NORVEX USB-%04X", pid);
    name_ = name;
    for (int i = 0; i < 8; ++i)
        eeprom_[korix::req::kSerialNumberAddress + i] = static_cast<std::uint8_t>(serial_ >> 8 * i);
    if (const AnalogInputs a = AnalogInputsOf(pid_);
        transport != Transport::Loader && a.kind != AnalogInputs::Kind::None)
        analog_ = std::make_unique<AnalogFrontEnd>(pid_, a);
    extras_ = std::make_unique<DigitalExtras>(pid_, dio_.bytes);
    if (transport == Transport::Loader) return;
    if (streamKind_ = DigitalStreamOf(pid_); streamKind_.present)
        digitalStream_ = std::make_unique<DigitalStream>(
            [this](std::uint16_t word, double seconds) { StreamWordPlayed(word, seconds); });
    if (const AnalogOutputsKind k = AnalogOutputsOf(pid_); k.outputs != 0) {
        outputs_ = std::make_unique<AnalogOutputs>(k);
        // Output k drives input k, unless the input has a signal of its own.
        if (analog_ && k.wiredInputs != 0)
            analog_->SetWiring(
                [this](unsigned channel, std::optional<double> seconds, double& volts) {
                    if (channel >= outputs_->Kind().wiredInputs) return false;
                    volts = outputs_->Volts(channel, flash_, seconds);
                    return true;
                });
    }
    if (DacStream::KindOf(pid_) != DacStream::Kind::None)
        dac_ = std::make_unique<DacStream>(
            pid_, [this](unsigned output, std::uint16_t code, double seconds) {
                // What the stream plays drives the outputs (and so the inputs wired to them).
                if (outputs_) outputs_->Set(output, code, seconds);
            });
}

bool Module::Plugged() const {
    std::lock_guard lock(BusMutex());
    return plugged_;
}
void Module::SetProductName(const std::string& name) {
    std::lock_guard lock(BusMutex());
    name_ = name;
}
std::string Module::ProductName() const {
    std::lock_guard lock(BusMutex());
    return name_;
}
void Module::SetEndpoints(std::vector<Endpoint> endpoints) {
    std::lock_guard lock(BusMutex());
    endpoints_ = std::move(endpoints);
}
void Module::SetDriverVersion(std::uint32_t version) {
    std::lock_guard lock(BusMutex());
    driverVersion_ = version;
}
void Module::SetUSBSpeed(std::uint32_t speed) {
    std::lock_guard lock(BusMutex());
    speed_ = speed;
}
void Module::OnRequest(std::uint8_t request, ControlHandler handler) {
    std::lock_guard lock(BusMutex());
    handlers_[request] = std::move(handler);
}
void Module::QueueBulkIn(std::uint8_t endpoint, const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard lock(BusMutex());
        auto& q = bulkIn_[endpoint];
        q.insert(q.end(), bytes.begin(), bytes.end());
    }
    BulkSignal().notify_all();
}
std::size_t Module::QueuedBulkIn(std::uint8_t endpoint) const {
    std::lock_guard lock(BusMutex());
    auto it = bulkIn_.find(endpoint);
    return it == bulkIn_.end() ? 0 : it->second.size();
}
bool Module::WaitForWaitingRead(std::uint8_t endpoint, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(BusMutex());
    return BulkSignal().wait_for(lock, timeout, [&] {
        auto it = waitingReads_.find(endpoint);
        return it != waitingReads_.end() && it->second > 0;
    });
}
std::vector<std::uint8_t> Module::TakeBulkOut(std::uint8_t endpoint) {
    std::lock_guard lock(BusMutex());
    std::vector<std::uint8_t> out;
    out.swap(bulkOut_[endpoint]);
    return out;
}
void Module::FailNext(std::uint32_t error, bool setError) {
    std::lock_guard lock(BusMutex());
    failNext_ = std::make_pair(error, setError);
    failsLeft_ = 1;
}
void Module::FailTransfers(unsigned count, std::uint32_t error) {
    std::lock_guard lock(BusMutex());
    if (count == 0) return;
    failNext_ = std::make_pair(error, true);
    failsLeft_ = count;
}
void Module::ShortNext(std::uint32_t bytes) {
    std::lock_guard lock(BusMutex());
    shortNext_ = bytes;
}
void Module::ShortBulkWrites(std::uint32_t bytes, unsigned count) {
    std::lock_guard lock(BusMutex());
    shortWriteBytes_ = bytes;
    shortWrites_ = count;
}
void Module::FailBulkReadAfter(std::uint8_t endpoint, std::uint64_t bytes, std::uint32_t error) {
    {
        std::lock_guard lock(BusMutex());
        auto& f = readFaults_[endpoint];
        f.failAfter = bytes;
        f.failError = error;
    }
    BulkSignal().notify_all();
}
void Module::ShortBulkReadAfter(std::uint8_t endpoint, std::uint64_t bytes, std::uint32_t length) {
    {
        std::lock_guard lock(BusMutex());
        auto& f = readFaults_[endpoint];
        f.shortAfter = bytes;
        f.shortLength = length;
    }
    BulkSignal().notify_all();
}
void Module::StallPipe(std::uint8_t endpoint) {
    {
        std::lock_guard lock(BusMutex());
        stalled_[endpoint] = true;
    }
    BulkSignal().notify_all();
}
bool Module::PipeStalled(std::uint8_t endpoint) const {
    std::lock_guard lock(BusMutex());
    auto it = stalled_.find(endpoint);
    return it != stalled_.end() && it->second;
}
void Module::SlowInPipes(double bytesPerSecond) {
    {
        std::lock_guard lock(BusMutex());
        slowRate_ = bytesPerSecond > 0 ? bytesPerSecond : 0;
        slowFree_ = std::chrono::steady_clock::now();
    }
    BulkSignal().notify_all();
}
void Module::Resume() {
    {
        std::lock_guard lock(BusMutex());
        for (auto& [endpoint, stalled] : stalled_)
            stalled = false;
        slowRate_ = 0;
    }
    BulkSignal().notify_all();
}
void Module::RefuseOpens(bool refuse) {
    std::lock_guard lock(BusMutex());
    refuseOpens_ = refuse;
}
unsigned Module::OpenHandles() const {
    std::lock_guard lock(BusMutex());
    return openShared_ + openExclusive_;
}

std::vector<Transfer> Module::Transcript() const {
    std::lock_guard lock(BusMutex());
    return transcript_;
}
void Module::ClearTranscript() {
    std::lock_guard lock(BusMutex());
    transcript_.clear();
}

} // namespace korixsim
