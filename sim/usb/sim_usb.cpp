/*
 * Simulates USB modules inside the process: a Bus holds Modules, and SimPlatform answers the file,
 * driver-request and WinUSB calls that would otherwise reach Windows. A call looks its handle up
 * in the bus's table, meets the unplugged test and injected faults, and then goes to
 * Module::Control, which offers the setup packet to one subsystem after another, or to
 * SimPlatform::Bulk, which moves bytes through per-endpoint queues and streams. Results travel as
 * Windows error codes with 0 for success, and Record() logs them and turns them into a bool plus
 * the last error. One recursive mutex guards the bus and its modules, and one condition variable
 * wakes blocked transfers, so code that changes what a waiter tests has to notify it.
 */
#include "sim_usb.h"

#include "driver_request.h"
#include "interface_classes.h"
#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "norvex/text.h"
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace korixsim {

namespace os = korix::os;
namespace err = korix::os::err;

namespace {

// NORVEX's USB vendor ID as the simulated modules report it.
constexpr std::uint16_t kVendorId = 0x2E4B;
// Handles are kFirstHandle + 4k: both low bits set (see IsSimulatedHandle).
constexpr Handle kFirstHandle = 0x4B530003;
// MakePath() puts this between the product ID and the module's number, and IsSimulatedPath()
// recognises a path by finding it, so both depend on the same text.
constexpr const char* kPathTag = "#korixsim";
// Injected failures that report no system error, or leave the caller's last error as it was.
constexpr std::uint32_t kFailNoError = 0xFFFFFFFE;
// Like the value above, this is a result only Record() understands: the transcript shows error 0
// with ok false, and for this one SetLastError is not called.
constexpr std::uint32_t kFailUntouched = 0xFFFFFFFF;
// Module::Storage: the request is not one of the storage's.
constexpr std::uint32_t kNotStorage = 0xFFFFFFFD;

// Both live until the process ends: a library thread may still be in a transfer while
// static objects are destroyed at exit.
std::recursive_mutex& BusMutex() {
    // Recursive because code that holds the lock calls functions that take it again: a loader's
    // Control() ends in Bus::PlugSuccessor(), which locks and calls Plug(), which locks once more.
    // A wait gives up only one level, so a transfer that may block has to be entered by a thread
    // holding the lock once; a second level would keep other threads out for the whole wait.
    static auto* m = new std::recursive_mutex;
    return *m;
}
// Signalled whenever bulk data arrives, a pipe is aborted or stalled, a module leaves, or
// a counter read is answered.
std::condition_variable_any& BulkSignal() {
    // The _any form is needed because std::condition_variable waits only on a plain std::mutex.
    // Waiters with different conditions share this one signal, so notifiers use notify_all and a
    // woken waiter tests its own condition again.
    static auto* cv = new std::condition_variable_any;
    return *cv;
}

// Eight, four, four, four and twelve digits with dashes make 36 characters, the braces 38 and the
// terminator 39, which fits the 40-byte buffer.
std::string GuidText(const os::Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// The number makes the path unique, which OpenDevicePath() relies on when it compares whole
// strings. Module 1 with product 0x8060 gets usb#vid_2e4b&pid_8060#korixsim1# and the class GUID;
// in loader mode the ID is masked to 0x0060 and the hexadecimal digits are upper case.
std::string MakePath(std::uint16_t pid, Transport t, unsigned number) {
    char buf[64];
    // A loader-mode module's path names its loader's product ID, as the system writes it.
    std::snprintf(buf, sizeof buf,
                  t == Transport::Loader ? "\\\\?\\USB#VID_%04X&PID_%04X%s%u#"
                                         : "\\\\?\\usb#vid_%04x&pid_%04x%s%u#",
                  kVendorId, t == Transport::Loader ? pid & 0x7FFF : pid, kPathTag, number);
    // Has to pair transports and classes just as ListInterfacePaths() does, or a listed path would
    // name another class than the one asked for. CyUSB3 and CyUSB2 share one class.
    const os::Guid& cls = t == Transport::WinUSB   ? korix::kWinUsbInterfaceClass
                          : t == Transport::Loader ? korix::kGenericDriverInterfaceClass
                                                   : korix::kDriverInterfaceClass;
    return buf + GuidText(cls);
}

// Products with flash: the analog-output modules.
bool CarriesFlash(std::uint16_t pid) {
    // A loader-mode module has lost bit 15 of its ID before this test, so 0x8060 arrives as 0x0060
    // and counts as having no flash.
    return pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F);
}

// The bytes of a mask of `bits` bits.
std::size_t MaskBytes(std::uint32_t bits) {
    // Rounds up: 12 bits give 19 / 8 = 2 bytes, 32 bits give 4, and 0 bits give 0. The widening
    // comes before the addition so that a large count cannot wrap in 32 bits.
    return (std::size_t{bits} + 7) / 8;
}

// Bits count from the lowest bit of byte 0, so bit 10 is bit 2 of byte 1. A number past the end
// reads as 0, which lets callers ask about an empty mask.
bool Bit(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return n / 8 < bytes.size() && (bytes[n / 8] >> (n % 8) & 1) != 0;
}

// Bits under a mask of 1s take the values' bits.
void Merge(std::vector<std::uint8_t>& bits, const std::uint8_t* mask, const std::uint8_t* values) {
    // The length comes from bits alone, so mask and values must both hold at least as many bytes.
    // With bits 0xF0, mask 0x0F and values 0x05 the result is 0xF5.
    for (std::size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<std::uint8_t>((bits[i] & ~mask[i]) | (values[i] & mask[i]));
}

// For failures that leave no transcript entry; those that are logged set the last error through
// Record(). Handing the error back lets callers write the failure and their return value in one
// statement.
std::uint32_t Fail(std::uint32_t error) {
    norvex::SetLastError(error);
    return error;
}

// A number for the calling thread, given on its first request and kept: unique among all
// threads the process ever had, and no system call per request.
std::uint32_t ThreadNumber() {
    // Starts at 1, so 0 is not handed out before the 32-bit counter wraps. Transcript entries
    // carry this number and CurrentThreadId() returns it, so the two can be compared.
    static std::atomic<std::uint32_t> next{1};
    thread_local const std::uint32_t number = next++;
    return number;
}

} // namespace

// The row ranges do not overlap, so their order does not matter. An ID in none of them gets an
// empty DigitalPorts, and a module with no port bytes leaves the digital requests unanswered in
// DigitalIO().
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

// The second value is the rate of the root clock that RunCounterClock() turns elapsed seconds into
// ticks with. Product 0x8020 alone has selectable gates, which requests 0x24, 0x27 and 0x29
// require. IDs not named here get no blocks, and CounterRequest() then passes their requests on.
CounterBlocks CounterBlocksOf(std::uint16_t pid) {
    if (pid == 0x8001) return {3, 3'000'000, false};
    if (pid == 0x8006) return {2, 10'000'000, false};
    if (pid == 0x8020) return {5, 10'000'000, true};
    if ((pid >= 0x8040 && pid <= 0x805F) || (pid >= 0x8140 && pid <= 0x815F))
        return {1, 10'000'000, false};
    return {};
}

// ---------------------------------------------------------------------------------------
// Module

Module::Module(std::uint16_t pid, Transport transport, unsigned number)
    : pid_(transport == Transport::Loader ? pid & 0x7FFF : pid), transport_(transport),
      path_(MakePath(pid, transport, number)), endpoints_{{0x02, 2, 512},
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
    // Uses the constructor's argument and not pid_, so a module created as 0x8060 in loader mode
    // still shows 8060 in its name while its descriptor reports 0x0060.
    char name[32];
    std::snprintf(name, sizeof name, "NORVEX USB-%04X", pid);
    name_ = name;
    // Stored low byte first: a serial of 0x1234 becomes 34 12 and six zero bytes. serial_ is kept
    // separately as well, so code that gives a module another serial has to change both places, as
    // PlugSuccessor() does.
    for (int i = 0; i < 8; ++i)
        eeprom_[korix::req::kSerialNumberAddress + i] = static_cast<std::uint8_t>(serial_ >> 8 * i);
    // A null analog_ stands for a module without analog inputs, and the accessors below answer
    // with empty values or zeros in that case.
    if (const AnalogInputs a = AnalogInputsOf(pid_);
        transport != Transport::Loader && a.kind != AnalogInputs::Kind::None)
        analog_ = std::make_unique<AnalogFrontEnd>(pid_, a);
    // Made for loader modules too, because Control() and ChangeInputs() use extras_ without a null
    // test, whatever the transport.
    extras_ = std::make_unique<DigitalExtras>(pid_, dio_.bytes);
    // A loader module stops here, so its digitalStream_, outputs_ and dac_ stay null and their
    // users have to test for that.
    if (transport == Transport::Loader) return;
    // This callback and the two further down capture this, so a Module must stay at the address it
    // was built at. Plug() creates it in place inside a shared_ptr, which ensures that.
    if (streamKind_ = DigitalStreamOf(pid_); streamKind_.present)
        digitalStream_ = std::make_unique<DigitalStream>(
            [this](std::uint16_t word, double seconds) { StreamWordPlayed(word, seconds); });
    if (const AnalogOutputsKind k = AnalogOutputsOf(pid_); k.outputs != 0) {
        outputs_ = std::make_unique<AnalogOutputs>(k);
        // Output k drives input k, unless the input has a signal of its own.
        if (analog_ && k.wiredInputs != 0)
            analog_->SetWiring(
                [this](unsigned channel, std::optional<double> seconds, double& volts) {
                    // An input beyond the wired ones is declined with false, and volts is left as
                    // it was.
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
// The position in the list is the pipe index WinUsbQueryPipe() answers to, and the length is the
// endpoint count in the interface descriptor. Bulk transfers do not consult the list, so an
// endpoint missing from it still carries data.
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
// Keyed by request number alone, so one handler sees both directions, and a second registration
// replaces the first. It runs before the built-in answers with the bus lock held and may return
// kAnswerAsUsual to let them proceed. On a loader module only memory writes and descriptor reads
// get as far as a handler.
void Module::OnRequest(std::uint8_t request, ControlHandler handler) {
    std::lock_guard lock(BusMutex());
    handlers_[request] = std::move(handler);
}
// Bytes join the end of the endpoint's queue, and Bulk() delivers queued bytes before anything a
// stream has ready. The inner block releases the lock before the notify, so a woken read can take
// it at once.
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
// Bulk() raises the count and enters its wait under one hold of the lock, so true means a read has
// really blocked and not merely been called. A test can then abort or unplug knowing that a
// transfer is waiting. False means the timeout passed first.
bool Module::WaitForWaitingRead(std::uint8_t endpoint, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(BusMutex());
    return BulkSignal().wait_for(lock, timeout, [&] {
        auto it = waitingReads_.find(endpoint);
        return it != waitingReads_.end() && it->second > 0;
    });
}
// The swap hands the bytes over and leaves the queue empty. What a DAC stream or a writing digital
// stream accepts does not pass through this queue.
std::vector<std::uint8_t> Module::TakeBulkOut(std::uint8_t endpoint) {
    std::lock_guard lock(BusMutex());
    std::vector<std::uint8_t> out;
    out.swap(bulkOut_[endpoint]);
    return out;
}
// Armed for the next driver request or WinUSB transfer, query or abort that reaches TakeFault(),
// and used up by it; opening and closing handles do not consume it. Error 0 with setError true
// makes the call fail with a last error of 0, while setError false leaves the caller's last error
// alone. A second call replaces the first.
void Module::FailNext(std::uint32_t error, bool setError) {
    std::lock_guard lock(BusMutex());
    failNext_ = std::make_pair(error, setError);
}
// Caps the next successful device-to-host control reply or WinUSB descriptor read. Failed requests
// and writes leave it armed, and bulk transfers do not look at it.
void Module::ShortNext(std::uint32_t bytes) {
    std::lock_guard lock(BusMutex());
    shortNext_ = bytes;
}
// Each of the next count writes, on whatever OUT endpoint, is cut to at most this many bytes and
// still succeeds, reporting the smaller count. A write refused by a stalled pipe does not use one
// up.
void Module::ShortBulkWrites(std::uint32_t bytes, unsigned count) {
    std::lock_guard lock(BusMutex());
    shortWriteBytes_ = bytes;
    shortWrites_ = count;
}
// The mark counts down as bytes are delivered, and a read is cut so that it stops at the mark.
// With 100 bytes allowed, enough data and reads of 64, the first gives 64, the second 36, and the
// third fails with the error and clears the fault. The notify matters for a mark of 0, which ends
// a read already waiting.
void Module::FailBulkReadAfter(std::uint8_t endpoint, std::uint64_t bytes, std::uint32_t error) {
    {
        std::lock_guard lock(BusMutex());
        auto& f = readFaults_[endpoint];
        f.failAfter = bytes;
        f.failError = error;
    }
    BulkSignal().notify_all();
}
// Once the given number of bytes has been delivered, the next read returns at most length bytes
// and later reads are normal again. With length 0 that read succeeds with no data, as after a
// zero-length packet, and does not wait for any.
void Module::ShortBulkReadAfter(std::uint8_t endpoint, std::uint64_t bytes, std::uint32_t length) {
    {
        std::lock_guard lock(BusMutex());
        auto& f = readFaults_[endpoint];
        f.shortAfter = bytes;
        f.shortLength = length;
    }
    BulkSignal().notify_all();
}
// Unlike the stall counts that request 0x29 raises, this state persists: transfers on the endpoint
// fail with kGenFailure until the pipe is aborted through either the driver request or WinUSB.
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
// New opens fail with kAccessDenied, while handles already open keep working.
void Module::RefuseOpens(bool refuse) {
    std::lock_guard lock(BusMutex());
    refuseOpens_ = refuse;
}
// Counts file handles only; the interface handles WinUsbInitialize() makes are not included.
unsigned Module::OpenHandles() const {
    std::lock_guard lock(BusMutex());
    return openShared_ + openExclusive_;
}
// The memory spans 0x10000 bytes, so every 16-bit address is inside it and needs no check.
std::uint8_t Module::Memory(std::uint16_t address) const {
    std::lock_guard lock(BusMutex());
    return memory_[address];
}
// Writes to the CPU control address that carry data are not here; their reset bit goes to
// ResetHistory() instead.
std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> Module::MemoryWrites() const {
    std::lock_guard lock(BusMutex());
    return memoryWrites_;
}
// Null until a loader-mode module has been loaded and released from reset.
std::shared_ptr<Module> Module::Successor() const {
    std::lock_guard lock(BusMutex());
    return successor_;
}
std::uint64_t Module::SerialNumber() const {
    std::lock_guard lock(BusMutex());
    return serial_;
}
// A range that runs over the end is cut there, and one that starts past it, or has length 0, gives
// an empty vector.
std::vector<std::uint8_t> Module::Eeprom(std::uint16_t address, std::size_t length) const {
    std::lock_guard lock(BusMutex());
    const std::size_t end = std::min<std::size_t>(eeprom_.size(), address + length);
    if (address >= end) return {};
    return {eeprom_.begin() + address, eeprom_.begin() + static_cast<std::ptrdiff_t>(end)};
}
// Bytes that would fall past the end are dropped. serial_ is not derived from these bytes, so
// SerialNumber() stays the same even when the serial's place in the EEPROM is overwritten.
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
    // flash_ is filled only when something first writes it or a request reads it; until then the
    // module has flash that reads as erased, so the empty vector is answered with 0xFF bytes.
    std::lock_guard lock(BusMutex());
    if (!hasFlash_ || address >= kFlashSize) return {};
    length = std::min<std::size_t>(length, kFlashSize - address);
    if (flash_.empty()) return std::vector<std::uint8_t>(length, 0xFF);
    return {flash_.begin() + address,
            flash_.begin() + static_cast<std::ptrdiff_t>(address + length)};
}
// Ignored on a module without flash, and cut at the flash's end. Only the flash requests in
// Storage() report changes to outputs_; this direct way does not.
void Module::SetFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(BusMutex());
    if (!hasFlash_) return;
    if (flash_.empty()) flash_.assign(kFlashSize, 0xFF);
    for (std::size_t i = 0; i < bytes.size() && address + i < kFlashSize; ++i)
        flash_[address + i] = bytes[i];
}
// With no reply set, the firmware query and the PNP record both fail, single-line digital writes
// are refused and NewerFirmware() is false.
void Module::SetFirmwareQueryReply(std::optional<std::vector<std::uint8_t>> reply) {
    std::lock_guard lock(BusMutex());
    firmwareQueryReply_ = std::move(reply);
}
// DigitalIO() accepts single-line writes only if byte 0 is above 14 and byte 14 is non-zero, so a
// shorter or older record turns that feature off.
void Module::SetPNPData(const std::vector<std::uint8_t>& record) {
    std::lock_guard lock(BusMutex());
    pnp_ = record;
}
// Reported only by a module without a DAC stream; one that has it reports the number of samples
// played.
void Module::SetStreamStatus(std::uint32_t status) {
    std::lock_guard lock(BusMutex());
    streamStatus_ = status;
}
std::vector<std::uint8_t> Module::DefaultsTable() const {
    std::lock_guard lock(BusMutex());
    return defaults_;
}
// A shorter table replaces just the start and a longer one is cut to kDefaultsSize, so the stored
// table keeps its length. Neither counter of saves or restores moves.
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
// Empty until a tick-rate request has arrived.
std::optional<std::uint16_t> Module::TickDivisor() const {
    std::lock_guard lock(BusMutex());
    return tickDivisor_;
}
DacStreamState Module::DacState() const {
    std::lock_guard lock(BusMutex());
    return dac_ ? dac_->State() : DacStreamState{};
}
std::vector<DacSample> Module::DacPlayed() const {
    std::lock_guard lock(BusMutex());
    return dac_ ? dac_->Played() : std::vector<DacSample>{};
}
void Module::ClearDacPlayed() {
    std::lock_guard lock(BusMutex());
    if (dac_) dac_->ClearPlayed();
}
void Module::UseSteppedDacClock() {
    std::lock_guard lock(BusMutex());
    if (dac_) dac_->UseSteppedClock();
}
void Module::StepDacClock(std::uint64_t ticks) {
    {
        std::lock_guard lock(BusMutex());
        if (dac_) dac_->StepClock(ticks);
    }
    BulkSignal().notify_all(); // room for a waiting write
}
void Module::SetDacZeroCost(bool on) {
    {
        std::lock_guard lock(BusMutex());
        if (dac_) dac_->SetZeroCost(on);
    }
    BulkSignal().notify_all();
}
void Module::SetDacLog(bool on) {
    std::lock_guard lock(BusMutex());
    if (dac_) dac_->SetLog(on);
}
// The notify wakes a write that is waiting for room, so that it goes round its loop again and asks
// the stream for a fault.
void Module::FailDacWriteAfter(std::uint64_t bytes, std::uint32_t error) {
    {
        std::lock_guard lock(BusMutex());
        if (dac_) dac_->FailWriteAfter(bytes, error);
    }
    BulkSignal().notify_all();
}
// True once a write has found the stream's buffer full. DacWrite() raises the count under the same
// hold of the lock in which it starts to wait, so the writer is blocked by then.
bool Module::WaitForDacWrite(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(BusMutex());
    return BulkSignal().wait_for(lock, timeout, [&] { return dacWaitingWrites_ > 0; });
}
std::vector<std::uint8_t> Module::ResetHistory() const {
    std::lock_guard lock(BusMutex());
    return resets_;
}
// Needs no lock: dio_ is set in the constructor and not written afterwards. Counters() relies on
// the same for ctr_.
DigitalPorts Module::Digital() const {
    return dio_;
}
// Goes through ChangeInputs() rather than writing dioIn_ directly, because extras_ has to be shown
// both the old and the new levels.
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
        // Spreads the tristate bits evenly over the ports: with 4 ports and 2 bits, ports 0 and 1
        // use bit 0 and ports 2 and 3 use bit 1. With a single bit the division gives 0 for every
        // port.
        const bool floating =
            dio_.tristates != 0 && Bit(dioTristates_, port * dio_.tristates / dio_.bytes);
        // A line reads back its output latch only while it is driven; an input line or a floating
        // output shows the level applied from outside.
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
    // Only blanks and tabs may separate the digits. Another character is kept here and makes
    // ParseHex() reject its pair further down.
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
void Module::ReadInputsFile() {
    // The file is read anew for each port read DigitalIO() answers, so an edit takes effect on a
    // running simulation. An unset variable or a file that cannot be opened leaves the levels as
    // they are.
    const std::string path = norvex::EnvironmentVariable(kInputsVariable);
    if (path.empty()) return;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const auto parsed = ParseInputsLine(line);
        if (!parsed || parsed->pid != pid_) continue;
        // Matching lines apply in file order, so for a product named twice the later line wins on
        // the ports it gives. A line with fewer ports than the module leaves the rest alone.
        ChangeInputs(parsed->levels);
    }
    std::fclose(f);
}

// Called with the bus lock held.  kNotStorage for requests that are not digital I/O, or
// on a module without digital ports.
std::uint32_t Module::DigitalIO(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    namespace req = korix::req;
    // Bit 7 of the USB request type is the direction: set means device to host.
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
        // When a request comes through Control(), ExtrasRequest() has already applied a queued
        // snapshot, so the file's line overrides it for the ports it names. The file must be read
        // before Levels() builds the reply.
        ReadInputsFile();
        data = Levels();
        return 0;
    case req::kDIOConfigure: {
        if (in) return err::kGenFailure;
        // Index 0: the tristate choice is the value, the block's last part zeros as long as
        // the direction mask; index = the port count: the block ends with a tristate mask.
        const bool ex = setup.Index != 0;
        // With 12 ports, 12 direction bits and 1 tristate bit, b is 12, m is 2 and t is 1: index 0
        // needs 12 + 2 + 2 = 16 bytes and index 12 needs 12 + 2 + 1 = 15. Checking the exact
        // length first keeps the copies below inside the block and leaves the state untouched on
        // failure.
        if ((ex && (setup.Index != b || dio_.tristates == 0)) ||
            data.size() != b + m + (ex ? t : m))
            return err::kGenFailure;
        std::copy_n(data.begin(), b, dioOut_.begin());
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(b), m, dioDirections_.begin());
        if (ex) {
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(b + m), t,
                        dioTristates_.begin());
        } else {
            // The single choice in the value applies to every tristate bit, so the mask is cleared
            // first and then set in full when the value is non-zero.
            std::fill(dioTristates_.begin(), dioTristates_.end(), 0);
            if (setup.Value != 0)
                for (std::uint32_t i = 0; i < dio_.tristates; ++i)
                    dioTristates_[i / 8] =
                        static_cast<std::uint8_t>(dioTristates_[i / 8] | 1u << (i % 8));
        }
        return 0;
    }
    case req::kDIOConfigQuery:
        // The reply is the direction bytes followed by the tristate bytes, and a module without
        // tristates refuses it.
        if (!in || dio_.tristates == 0) return err::kGenFailure;
        data = dioDirections_;
        data.insert(data.end(), dioTristates_.begin(), dioTristates_.end());
        return 0;
    case req::kDIOConfigureMasked: {
        if (in || dio_.tristates == 0 || data.size() != 2 * (m + b + t)) return err::kGenFailure;
        // The block holds mask and values for the directions, then for the outputs, then for the
        // tristates. With m 1, b 4 and t 1 it is 12 bytes and the pairs start at 0, 2 and 10. Bits
        // with a 0 in their mask stay as they were.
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

CounterBlocks Module::Counters() const {
    return ctr_;
}
// The blocks are first run up to the present, so the time that passed before the switch is not
// lost. From then on RunCounterClock() does nothing and the counters move only by explicit steps.
void Module::UseSteppedCounterClock() {
    std::lock_guard lock(BusMutex());
    RunCounterClock();
    steppedClock_ = true;
}
void Module::StepCounterClock(std::uint64_t ticks) {
    {
        std::lock_guard lock(BusMutex());
        RunCounterClock();
        steppedClock_ = true;
        for (Counter8254& block : counterBlocks_)
            block.Step(ticks);
        // clockTicks_ is also the time base of OutputSeconds() and of the analog inputs, so it has
        // to advance together with the blocks.
        if (!counterBlocks_.empty()) clockTicks_ += ticks;
    }
    // A paced stream may have samples due for a waiting read.
    BulkSignal().notify_all();
}
// Gives a copy, so a test can examine it without the lock and without disturbing the module. A
// block number out of range throws std::out_of_range.
Counter8254 Module::CounterBlock(unsigned block) const {
    std::lock_guard lock(BusMutex());
    return counterBlocks_.at(block);
}
void Module::SetCounterGate(unsigned block, unsigned counter, bool level) {
    bool captured = false;
    {
        std::lock_guard lock(BusMutex());
        // The chip must be current before its count is captured and before the new gate level
        // acts, or ticks from before the edge would be counted under the wrong level.
        RunCounterClock();
        Counter8254& chip = counterBlocks_.at(block);
        if (level && !chip.Gate(counter) && waitGates_) {
            // A rising edge on a watched gate: its counter's count, as it is before the edge
            // acts, goes to the gate's endpoint.
            const unsigned number = block * 3 + counter;
            const std::uint16_t count = chip.Count(counter);
            // Both watched gates may name the same counter, and its count then goes to both
            // endpoints. Numbers run across the blocks: counter 2 of block 1 is 1 * 3 + 2 = 5.
            for (unsigned g = 0; g < 2; ++g) {
                if ((*waitGates_)[g] != number) continue;
                auto& q = bulkIn_[g == 0 ? korix::req::kEndpointIn82 : korix::req::kEndpointIn86];
                q.push_back(static_cast<std::uint8_t>(count & 0xFF));
                q.push_back(static_cast<std::uint8_t>(count >> 8));
                captured = true;
            }
        }
        chip.SetGate(counter, level);
    }
    if (captured) BulkSignal().notify_all();
}
std::optional<std::array<std::uint8_t, 2>> Module::WaitGates() const {
    std::lock_guard lock(BusMutex());
    return waitGates_;
}
// Each device-to-host request 0x20, 0x25 or 0x26 then advances the clock by this many ticks before
// it is answered, so a polling loop sees time pass without another thread stepping it. A value of
// 0 turns the advance off.
void Module::StepCounterClockOnRead(std::uint64_t ticks) {
    std::lock_guard lock(BusMutex());
    RunCounterClock();
    steppedClock_ = true;
    ticksPerCounterRead_ = ticks;
}
std::uint64_t Module::CounterReads() const {
    std::lock_guard lock(BusMutex());
    return counterReads_;
}
bool Module::WaitForCounterReads(std::uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(BusMutex());
    // An unplug also ends the wait, since no more reads would come, so the count is tested again
    // to tell the two endings apart.
    return BulkSignal().wait_for(lock, timeout, [&] { return counterReads_ >= n || !plugged_; }) &&
           counterReads_ >= n;
}
std::optional<std::uint16_t> Module::SelectedGate() const {
    std::lock_guard lock(BusMutex());
    return selectedGate_;
}

// Called with the bus lock held: brings the blocks up to the present, in real time.
void Module::RunCounterClock() {
    if (steppedClock_ || counterBlocks_.empty()) return;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - clockEpoch_;
    // Works from the total since the epoch and steps only the part not yet run, so rounding does
    // not add up over many calls. At 10,000,000 ticks a second, 1 ms after the epoch makes 10,000
    // due; if 9,000 have run, the blocks step 1,000.
    const auto due = static_cast<std::uint64_t>(elapsed.count() * ctr_.rootClock);
    if (due <= ticksRun_) return;
    for (Counter8254& block : counterBlocks_)
        block.Step(due - ticksRun_);
    clockTicks_ += due - ticksRun_;
    ticksRun_ = due;
}

// Called with the bus lock held.  kNotStorage for requests that are not the counters', or
// on a module without counters.  The block is the low byte of the value (requests 0x20 to
// 0x23); a reply reads each count low byte first, latched so that its two bytes belong
// together.
std::uint32_t Module::CounterRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    namespace req = korix::req;
    // On a module with counters, a number inside this range that CounterWrite() does not know
    // fails there and is not offered to the digital ports. Both bounds are inclusive.
    if (ctr_.blocks == 0 || setup.Request < req::kCounterFirst ||
        setup.Request > req::kPulseWidthCapture)
        return kNotStorage;
    RunCounterClock();
    const bool in = (setup.RequestType & 0x80) != 0;
    if (in && (setup.Request == 0x20 || setup.Request == 0x25 || setup.Request == 0x26)) {
        if (steppedClock_ && ticksPerCounterRead_ != 0) {
            for (Counter8254& chip : counterBlocks_)
                chip.Step(ticksPerCounterRead_);
            clockTicks_ += ticksPerCounterRead_;
        }
        // Counted before CounterWrite() checks the block and counter, so a read that is then
        // refused counts too.
        ++counterReads_;
        BulkSignal().notify_all();
    }
    // The analog inputs paced by block 0 take the samples of its counters as they were set.
    const bool writesBlock0 =
        (setup.Value & 0xFF) == 0 &&
        (setup.Request == 0x21 || setup.Request == 0x22 || setup.Request == 0x23);
    // Sampled before the write, so that a write which itself raises counter 2's output can be
    // recognised below as a rising edge. Block 0 exists here because modules without blocks have
    // already returned.
    const bool output2 = counterBlocks_[0].Output(2);
    if (writesBlock0 && analog_) {
        AnalogFrontEnd::Context ctx = AnalogContext();
        analog_->AdvancePacing(ctx);
    }
    const std::uint32_t result = CounterWrite(setup, data);
    if (writesBlock0 && analog_ && result == 0 && !output2 && counterBlocks_[0].Output(2)) {
        AnalogFrontEnd::Context ctx = AnalogContext();
        analog_->Counter2Edge(ctx);
        BulkSignal().notify_all();
    }
    return result;
}

// Called with the bus lock held: the counter requests proper (CounterRequest).
std::uint32_t Module::CounterWrite(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    const bool in = (setup.RequestType & 0x80) != 0;
    const unsigned block = setup.Value & 0xFF;
    const auto high = static_cast<std::uint8_t>(setup.Value >> 8);
    // Expects a latched counter in two-byte access, where the 8254 gives the low byte on the first
    // read and the high byte on the second.
    auto readCount = [&data](Counter8254& chip, unsigned c) {
        data.push_back(chip.ReadByte(c));
        data.push_back(chip.ReadByte(c));
    };
    // The index carries the 16-bit count and is written low byte first, the order the 8254 takes
    // in two-byte access.
    auto load = [&setup](Counter8254& chip, unsigned c) {
        chip.WriteCount(c, static_cast<std::uint8_t>(setup.Index & 0xFF));
        chip.WriteCount(c, static_cast<std::uint8_t>(setup.Index >> 8));
    };
    data.clear();
    switch (setup.Request) {
    case 0x20: { // read one counter: count, then status when asked for three bytes
        // For this request the value's high byte is a plain counter number from 0 to 2, whereas
        // 0x22 and 0x23 carry the counter in its top two bits.
        if (!in || block >= ctr_.blocks || high > 2) return err::kGenFailure;
        Counter8254& chip = counterBlocks_[block];
        // In the 8254's read-back command a 0 in bit 5 latches the count and a 0 in bit 4 latches
        // the status. Counter 1 with status gives 0xC4, and without it 0xD4.
        const bool status = setup.Length >= 3;
        // Read-back of this counter: count latched, and status when wanted.
        chip.WriteControl(static_cast<std::uint8_t>(0xC0 | (status ? 0 : 0x10) | 2u << high));
        // A latched status comes out of the chip before the count, yet the reply ends with it, so
        // it is read first and appended last.
        const std::uint8_t s = status ? chip.ReadByte(high) : 0;
        readCount(chip, high);
        if (status) data.push_back(s);
        return 0;
    }
    case 0x21: // control word
        // The high byte is passed on as a whole control word. Its select bits are not checked,
        // since the value 3 there is the chip's read-back command and no counter number.
        if (in || block >= ctr_.blocks) return err::kGenFailure;
        counterBlocks_[block].WriteControl(high);
        return 0;
    case 0x22: // count, to the counter of the select bits
        if (in || block >= ctr_.blocks || (high >> 6) > 2) return err::kGenFailure;
        load(counterBlocks_[block], high >> 6);
        return 0;
    case 0x23: { // control word and count; read back when device-to-host
        // The counter is programmed and loaded in both directions; device-to-host only adds the
        // read back. A high byte of 0xB6 selects counter 2 in two-byte access, as 0xB6 >> 6 is 2.
        if (block >= ctr_.blocks || (high >> 6) > 2) return err::kGenFailure;
        Counter8254& chip = counterBlocks_[block];
        chip.WriteControl(high);
        load(chip, high >> 6);
        if (in) {
            // Keeping just the select bits leaves the access field at 0, which is the 8254's latch
            // command: 0xB6 becomes 0x80 for counter 2.
            chip.WriteControl(static_cast<std::uint8_t>(high & 0xC0)); // latch
            readCount(chip, high >> 6);
        }
        return 0;
    }
    case 0x24: // the measured gate
        // The value numbers counters across the blocks, so 5 blocks allow 0 to 14.
        if (in || !ctr_.gateSelectable || setup.Value >= 3 * ctr_.blocks) return err::kGenFailure;
        selectedGate_ = setup.Value;
        return 0;
    case 0x25: // every counter, one after another
        if (!in) return err::kGenFailure;
        for (Counter8254& chip : counterBlocks_)
            for (unsigned c = 0; c < 3; ++c) {
                chip.WriteControl(static_cast<std::uint8_t>(c << 6)); // latch
                readCount(chip, c);
            }
        return 0;
    case 0x26: { // every counter latched at one instant, then a byte the firmware leaves 0
        if (!in) return err::kGenFailure;
        // Two passes, so that no chip is read before the last one is latched. 0xDE is 0xC0 with
        // 0x10 to leave the status out and 0x0E to name counters 0, 1 and 2. Five blocks make 30
        // bytes, and the closing zero 31.
        for (Counter8254& chip : counterBlocks_)
            chip.WriteControl(0xDE); // read-back: the counts of all three
        for (Counter8254& chip : counterBlocks_)
            for (unsigned c = 0; c < 3; ++c)
                readCount(chip, c);
        data.push_back(0);
        return 0;
    }
    case 0x27: { // watch two gates: index = (gate B << 8) | gate A, counter numbers
        const unsigned a = setup.Index & 0xFF, b = setup.Index >> 8;
        if (in || !ctr_.gateSelectable || a >= 3 * ctr_.blocks || b >= 3 * ctr_.blocks)
            return err::kGenFailure;
        // The order matters: SetCounterGate() sends the first gate's captures to endpoint 0x82 and
        // the second's to 0x86.
        waitGates_ = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
        return 0;
    }
    case 0x29: // stop watching: captures not yet read are dropped, waiting reads stall
        if (in || !ctr_.gateSelectable) return err::kGenFailure;
        waitGates_.reset();
        for (std::uint8_t ep : {korix::req::kEndpointIn82, korix::req::kEndpointIn86}) {
            bulkIn_[ep].clear();
            // Raising a count fails just the reads waiting now, as each compares it with the value
            // it saw when it began. A later read starts from the new value and waits normally.
            ++stalls_[ep];
        }
        BulkSignal().notify_all();
        return 0;
    default:
        return err::kGenFailure;
    }
}

AnalogInputs Module::Analog() const {
    return analog_ ? analog_->Inputs() : AnalogInputs{};
}
void Module::SetAnalogSignal(unsigned channel, Signal signal) {
    std::lock_guard lock(BusMutex());
    if (analog_) analog_->SetSignal(channel, std::move(signal));
}
// Wraps the level in a signal that ignores the time it is asked for.
void Module::SetAnalogLevel(unsigned channel, double volts) {
    SetAnalogSignal(channel, [volts](double) { return volts; });
}
double Module::AnalogSignal(unsigned channel, double seconds) const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->SignalAt(channel, seconds) : 0.0;
}
std::vector<std::uint8_t> Module::AdcConfig() const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->Config() : std::vector<std::uint8_t>{};
}
void Module::SetAdcConfig(const std::vector<std::uint8_t>& block) {
    std::lock_guard lock(BusMutex());
    if (analog_) analog_->SetConfig(block);
}
std::vector<std::uint16_t> Module::CalibrationTable(bool bipolar) const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->Table(bipolar) : std::vector<std::uint16_t>{};
}
void Module::SetCalibrationTable(bool bipolar, const std::vector<std::uint16_t>& table) {
    std::lock_guard lock(BusMutex());
    if (analog_) analog_->SetTable(bipolar, table);
}
void Module::SetCalQueryReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(BusMutex());
    if (analog_) analog_->SetCalQueryReply(std::move(reply));
}
std::vector<CalCommit> Module::CalibrationCommits() const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->CalCommits() : std::vector<CalCommit>{};
}
void Module::ClearCalibrationCommits() {
    std::lock_guard lock(BusMutex());
    if (analog_) analog_->CalCommits().clear();
}
std::uint32_t Module::AdcArmedSamples() const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->ArmedSamples() : 0;
}
// False both on a module without analog inputs and when the front end did not start. A start may
// give a blocked bulk read its samples, hence the notify.
bool Module::FireAdcTrigger() {
    bool started = false;
    {
        std::lock_guard lock(BusMutex());
        if (!analog_) return false;
        AnalogFrontEnd::Context ctx = AnalogContext();
        started = analog_->FireTrigger(ctx);
    }
    if (started) BulkSignal().notify_all();
    return started;
}
std::uint64_t Module::AdcConversions() const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->Conversions() : 0;
}
void Module::SetAdcCountingSamples(bool on) {
    std::lock_guard lock(BusMutex());
    if (analog_) analog_->SetCounting(on);
}
std::uint64_t Module::AdcSamplesStreamed() const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->SamplesStreamed() : 0;
}
double Module::AdcPacedRate() const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->PacedRate() : 0.0;
}
std::uint32_t Module::AdcFifoBytes() const {
    std::lock_guard lock(BusMutex());
    return analog_ ? analog_->FifoBytes() : 0;
}
bool Module::AdcFastMode() const {
    std::lock_guard lock(BusMutex());
    return analog_ && analog_->FastMode();
}
bool Module::AdcStreaming() const {
    std::lock_guard lock(BusMutex());
    return analog_ && analog_->Streaming();
}

// Called with the bus lock held.  kNotStorage for requests that are not the analog
// inputs', or on a module without them.
std::uint32_t Module::AnalogRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    if (!analog_) return kNotStorage;
    AdvanceOutputs(); // inputs wired to outputs see what the streams have played
    AnalogFrontEnd::Context ctx = AnalogContext();
    const std::optional<std::uint32_t> result = analog_->Request(setup, data, ctx);
    if (!result) return kNotStorage;
    // A scan may have queued samples for a waiting bulk read.
    if (*result == 0) BulkSignal().notify_all();
    return *result;
}

// Called with the bus lock held.
AnalogFrontEnd::Context Module::AnalogContext() {
    // The clock is brought up to date first because the context carries clockTicks_. Levels() is a
    // snapshot, so a context should be built for the call at hand and not kept across a wait or a
    // change of the ports. Without counters the last member is null.
    RunCounterClock();
    return {eeprom_,
            Levels(),
            bulkIn_[korix::req::kEndpointIn86],
            bulkOut_[korix::req::kEndpointOut02],
            clockTicks_,
            ctr_.rootClock,
            counterBlocks_.empty() ? nullptr : &counterBlocks_[0]};
}

// Called with the bus lock held.  kNotStorage for requests that are neither the digital
// stream's nor the analog outputs'.
std::uint32_t Module::OutputRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    if (digitalStream_) {
        // A result from the stream is final even when it is an error; only an empty one passes the
        // request on to the analog outputs.
        if (const auto r = digitalStream_->Request(setup, data)) {
            BulkSignal().notify_all();
            return *r;
        }
    }
    if (outputs_)
        if (const auto r = outputs_->Request(setup, data, dioOut_, OutputSeconds())) return *r;
    return kNotStorage;
}

// Called with the bus lock held.
double Module::OutputSeconds() {
    // Picks the first clock the module has: the counters', then the digital stream's, then real
    // time since it was plugged in. Using the counter ticks makes the outputs follow a stepped
    // clock as well: 5,000,000 ticks at 10,000,000 a second are 0.5 s.
    if (!counterBlocks_.empty()) {
        RunCounterClock();
        return static_cast<double>(clockTicks_) / ctr_.rootClock;
    }
    if (digitalStream_) return digitalStream_->Seconds();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - pluggedAt_).count();
}

// Called with the bus lock held.  kNotStorage for requests that are not the analog output
// stream's.
std::uint32_t Module::DacRequest(const SetupPacket& setup) {
    namespace req = korix::req;
    if (dac_) return dac_->Request(setup).value_or(kNotStorage);
    // The modules whose analog output travels in the digital stream take the start request
    // that ends a waveform's playing (their stream plays as it comes).
    if (streamKind_.dacInStream && setup.Request == req::kDACStreamControl &&
        (setup.RequestType & 0x80) == 0 && setup.Value == req::kDACStartValue)
        return 0;
    return kNotStorage;
}

// Called with the bus lock held: the streams play what is due, so the outputs (and the
// inputs wired to them) are up to date.
void Module::AdvanceOutputs() const {
    // A const method can do this because unique_ptr does not pass const on to what it points to.
    // Playing calls back into the module and changes dioOut_ and outputs_, so accessors call this
    // before they read those.
    if (digitalStream_) digitalStream_->Advance();
    if (dac_) dac_->Advance();
}

// Called with the bus lock held: a word the writing stream played drives the output ports
// and, where the analog output travels in the stream, output 0.
void Module::StreamWordPlayed(std::uint16_t word, double seconds) {
    // The low byte drives port 0 and the high byte port 1, so 0x1234 puts 0x34 on port 0 and 0x12
    // on port 1. A module with one port takes the low byte only, and further ports are left alone.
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
// Moving the stream can supply a waiting read or make room for a waiting write, so both kinds of
// waiter are woken.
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
    // The stream is brought up to the present first, so the log includes words that are due but
    // have not been asked for yet. The underrun and FIFO accessors do the same.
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
AnalogOutputsKind Module::OutputsKind() const {
    return outputs_ ? outputs_->Kind() : AnalogOutputsKind{};
}
std::vector<std::uint16_t> Module::OutputCodes() const {
    std::lock_guard lock(BusMutex());
    AdvanceOutputs();
    return outputs_ ? outputs_->Codes() : std::vector<std::uint16_t>{};
}
std::vector<OutputCode> Module::OutputHistory(unsigned output) const {
    std::lock_guard lock(BusMutex());
    AdvanceOutputs();
    return outputs_ ? outputs_->History(output) : std::vector<OutputCode>{};
}
double Module::OutputVolts(unsigned output) const {
    std::lock_guard lock(BusMutex());
    AdvanceOutputs();
    return outputs_ ? outputs_->Volts(output, flash_) : 0.0;
}
std::uint16_t Module::DacBoardRange() const {
    std::lock_guard lock(BusMutex());
    return outputs_ ? outputs_->BoardRange() : 0;
}
bool Module::DacTableInUse(unsigned output) const {
    std::lock_guard lock(BusMutex());
    return outputs_ && outputs_->TableInUse(output);
}
void Module::SetDacRangeState(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(BusMutex());
    if (outputs_) outputs_->SetRangeState(std::move(reply));
}

// Needs a reply of at least 3 bytes whose first is 3 or more but not 0xFF, with bit 1 set in the
// third. The constructor's reply 3, 0, 2 passes; no reply at all gives false.
bool Module::NewerFirmware() const {
    std::lock_guard lock(BusMutex());
    const auto& r = firmwareQueryReply_;
    return r && r->size() >= 3 && (*r)[0] != 0xFF && (*r)[0] >= 3 && ((*r)[2] & 0x02) != 0;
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
// One snapshot is used up by each port read that reaches ExtrasRequest(), so a test can script
// what successive reads see.
void Module::QueueDigitalInputs(std::vector<std::vector<std::uint8_t>> snapshots) {
    std::lock_guard lock(BusMutex());
    extras_->QueueInputs(std::move(snapshots));
}
void Module::UseSteppedDigitalClock() {
    std::lock_guard lock(BusMutex());
    extras_->UseSteppedClock();
}
// Settling right after the step applies what has become due, so the ports are current without
// waiting for the next request.
void Module::StepDigitalClock(std::chrono::microseconds time) {
    std::lock_guard lock(BusMutex());
    extras_->Step(time);
    SettleExtras();
}

// Called with the bus lock held.
DigitalExtras::Lines Module::ExtrasLines() {
    // NewerFirmware() takes the bus lock again although the caller holds it, which the recursive
    // mutex allows.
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
    // Built as a full copy so that extras_ can compare complete old and new levels. Surplus bytes
    // are ignored, and ports not given keep their level.
    std::vector<std::uint8_t> next = dioIn_;
    std::copy_n(levels.begin(), std::min(levels.size(), next.size()), next.begin());
    // The order keeps the past apart from the change: extras_ settles on the old levels, is shown
    // the transition, and settles again once dioIn_ holds the new ones. Without the first call,
    // time that passed before the change would be judged by the new levels.
    SettleExtras();
    extras_->InputsChanging(dioIn_, next);
    dioIn_ = std::move(next);
    SettleExtras();
}

// Called with the bus lock held.  kNotStorage for requests that are not the extras'; a read
// of the ports first takes the next input snapshot a test queued.
std::uint32_t Module::ExtrasRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    // Done even when extras_ then declines the read, because DigitalIO() answers it afterwards
    // from the levels set here.
    if (setup.Request == korix::req::kDIORead && (setup.RequestType & 0x80) != 0)
        if (auto next = extras_->TakeQueuedInputs()) ChangeInputs(*next);
    DigitalExtras::Lines lines = ExtrasLines();
    const std::optional<std::uint32_t> result = extras_->Request(setup, data, lines);
    return result ? *result : kNotStorage;
}

std::vector<Transfer> Module::Transcript() const {
    std::lock_guard lock(BusMutex());
    return transcript_;
}
void Module::ClearTranscript() {
    std::lock_guard lock(BusMutex());
    transcript_.clear();
}

std::vector<std::uint8_t> Module::DeviceDescriptor() const {
    // The IDs are stored low byte first, as USB requires. The string indexes 1 and 2 near the end
    // are the two StringDescriptor() has text for, and the 0 after them says there is no serial
    // number string.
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

// An index without a string gives an empty vector, which callers turn into a failed request. The
// first byte is the total length: a text of 6 characters gives 2 + 2 * 6 = 14. Each char is
// widened by a zero byte, which is right for ASCII text.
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

// Called with the bus lock held.
std::uint32_t Module::Control(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    const bool in = (setup.RequestType & 0x80) != 0;
    std::uint32_t result = err::kGenFailure; // a request the firmware does not know stalls
    // Settled before the request, so the answer reflects what time has changed, and once more
    // after it, so what the request changed takes effect before the caller goes on.
    SettleExtras();
    // A chain in which the first subsystem not returning kNotStorage has the answer, so the order
    // decides who gets a number that two of them know. The conditions assign result as they go;
    // the two places that set it back to kGenFailure are needed because a condition cut short by
    // the loader test, or the last kNotStorage, would otherwise be returned as the outcome.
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
        const std::uint8_t type = static_cast<std::uint8_t>(setup.Value >> 8);
        if (type == 1)
            data = DeviceDescriptor(), result = 0;
        else if (type == 3 && !(data = StringDescriptor(setup.Value & 0xFF)).empty())
            result = 0;
    } else if (setup.Request == korix::req::kMemoryWrite && !in) {
        // Bytes that would land past the end of the memory are dropped, yet the request succeeds
        // and the transcript of memory writes keeps them all.
        for (std::size_t i = 0; i < data.size() && setup.Value + i < memory_.size(); ++i)
            memory_[setup.Value + i] = data[i];
        if (setup.Value == korix::req::kCPUCSAddress && !data.empty()) {
            // Bit 0 holds the CPU in reset. A loader sets it, writes the firmware and clears it,
            // giving a history of 1, 0. Clearing it without an earlier memory write starts
            // nothing, and the successor test makes the module come back only once.
            resets_.push_back(data[0] & 1);
            // Released after a load: the firmware starts and the module comes back.
            if ((data[0] & 1) == 0 && transport_ == Transport::Loader && !memoryWrites_.empty() &&
                !successor_)
                Reenumerate();
        } else {
            memoryWrites_.emplace_back(setup.Value, data);
        }
        result = 0;
    }
    SettleExtras();
    // A host never gets more than the length it asked for. The pending short reply is consumed
    // here, so failed requests and writes keep it for later.
    if (in && result == 0) {
        std::size_t n = std::min<std::size_t>(data.size(), setup.Length);
        if (shortNext_) n = std::min<std::size_t>(n, *shortNext_), shortNext_.reset();
        data.resize(n);
    }
    return result;
}

// Called with the bus lock held.  kNotStorage for requests that are not the storage's.
std::uint32_t Module::Storage(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    namespace req = korix::req;
    const bool in = (setup.RequestType & 0x80) != 0;
    switch (setup.Request) {
    case req::kEEPROM: {
        const std::size_t at = setup.Value;
        if (in) {
            // A range that is not wholly inside the EEPROM is refused before a byte moves, for
            // reads and writes alike.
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
        // The index selects a 128 KiB part and the value counts 16-bit words within it: index 1
        // with value 0x10 is 0x20000 + 0x20 = 0x20020. A transfer therefore starts at an even
        // address.
        const std::size_t at = (std::size_t{setup.Index} << 17) | (std::size_t{setup.Value} << 1);
        const std::size_t n = in ? setup.Length : data.size();
        if (at + n > kFlashSize) return err::kGenFailure;
        // The whole flash is created erased on first use, after the range check, so a refused
        // request allocates nothing.
        if (flash_.empty()) flash_.assign(kFlashSize, 0xFF);
        if (in)
            data.assign(flash_.begin() + static_cast<std::ptrdiff_t>(at),
                        flash_.begin() + static_cast<std::ptrdiff_t>(at + n));
        else
            std::copy(data.begin(), data.end(), flash_.begin() + static_cast<std::ptrdiff_t>(at));
        // Told only after the bytes are in flash_, so outputs_ finds the new contents if it looks.
        if (!in && outputs_) outputs_->FlashWritten(static_cast<std::uint32_t>(at), n);
        return 0;
    }
    case req::kFlashEraseSector:
        if (!hasFlash_ || in || setup.Index >= kFlashSize / kFlashSectorSize)
            return err::kGenFailure;
        // A flash that was never filled already counts as erased, so there is nothing to
        // overwrite; outputs_ is still told about the sector.
        if (!flash_.empty())
            std::fill_n(flash_.begin() +
                            static_cast<std::ptrdiff_t>(setup.Index * kFlashSectorSize),
                        kFlashSectorSize, 0xFF);
        if (outputs_) outputs_->FlashErased(setup.Index);
        return 0;
    // Accepted as writes and refused as reads. Bytes queued on the endpoints are not touched.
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
    // Has to come before the guard test, because here the value carries the data. It is stored as
    // 0xFFFF minus the divisor: 0xFFFE means 1 and 0xFF00 means 255.
    if (setup.Index == req::kTickRateIndex) {
        tickDivisor_ = static_cast<std::uint16_t>(0xFFFF - setup.Value);
        if (dac_) dac_->TickDivisor(*tickDivisor_); // the slow-wave clock
        return 0;
    }
    // The stored defaults change only behind the guard value.
    if (setup.Value != req::kDefaultsGuard) return err::kGenFailure;
    switch (setup.Index) {
    case req::kSaveDefaultsIndex:
        // Saving is only counted, since the table lives in memory anyway; restoring is counted too
        // and also clears the table to zeros.
        ++defaultsSaves_;
        return 0;
    case req::kRestoreDefaultsIndex:
        ++defaultsRestores_;
        std::fill(defaults_.begin(), defaults_.end(), 0);
        return 0;
    case req::kSetDefaultsIndex:
        // A shorter table is accepted and replaces only the beginning, while one longer than the
        // store is refused whole.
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
    // Marked as gone first, so the old and the new module are not listed together. Its handles
    // stay in the table, and calls on them fail with kDeviceNotConnected until they are closed.
    plugged_ = false;
    successor_ = Bus::Instance().PlugSuccessor(*this);
    BulkSignal().notify_all();
}

// ---------------------------------------------------------------------------------------
// The platform side of the simulated modules.

class SimPlatform final : public os::Platform {
  public:
    explicit SimPlatform(Bus& bus) : bus_(bus) {}

    std::vector<std::string> ListInterfacePaths(const os::Guid& cls) override {
        std::lock_guard lock(BusMutex());
        std::vector<std::string> paths;
        for (auto& m : bus_.modules_) {
            // Unplugged modules remain in modules_ until the bus is reset, so they have to be
            // passed over here.
            if (!m->plugged_) continue;
            const Transport t = m->transport_;
            if ((t == Transport::WinUSB && cls == korix::kWinUsbInterfaceClass) ||
                (t == Transport::Loader && cls == korix::kGenericDriverInterfaceClass) ||
                ((t == Transport::CyUSB3 || t == Transport::CyUSB2) &&
                 cls == korix::kDriverInterfaceClass))
                paths.push_back(m->path_);
        }
        return paths;
    }

    Handle OpenDevicePath(const std::string& path, bool shared) override {
        std::lock_guard lock(BusMutex());
        for (auto& m : bus_.modules_) {
            if (!m->plugged_ || m->path_ != path) continue;
            if (m->refuseOpens_) {
                Fail(err::kAccessDenied);
                return os::kInvalidHandle;
            }
            // An exclusive handle keeps out every other open, and an exclusive open needs the
            // module to have no open handle at all. Shared opens go together freely.
            if (m->openExclusive_ > 0 || (!shared && m->openShared_ > 0)) {
                Fail(err::kSharingViolation);
                return os::kInvalidHandle;
            }
            (shared ? m->openShared_ : m->openExclusive_)++;
            return NewHandle(m, false, !shared);
        }
        Fail(err::kFileNotFound);
        return os::kInvalidHandle;
    }

    // Takes file handles only; an interface handle has to go to WinUsbFree(). The entry remembers
    // how it was opened, so the right count goes down. Interface handles made from this file
    // handle are entries of their own and stay.
    bool CloseHandle(Handle h) override {
        std::lock_guard lock(BusMutex());
        auto it = bus_.handles_.find(h);
        if (it == bus_.handles_.end() || it->second.iface) return Fail(err::kInvalidHandle), false;
        auto& m = *it->second.module;
        (it->second.exclusive ? m.openExclusive_ : m.openShared_)--;
        bus_.handles_.erase(it);
        return true;
    }

    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned) override {
        // A unique_lock is needed, not a lock_guard, because Bulk() gives the lock up while it
        // waits.
        std::unique_lock lock(BusMutex());
        if (returned) *returned = 0;
        Transfer t(Transfer::Kind::IoControl);
        t.code = code;
        t.handle = h;
        const auto* inBytes = static_cast<const std::uint8_t*>(in);
        t.block.assign(inBytes, inBytes + std::min(inSize, korix::kDriverRequestSize));
        auto it = bus_.handles_.find(h);
        if (it == bus_.handles_.end()) return Fail(err::kInvalidHandle), false;
        // A copy of the shared_ptr, because during a wait another thread may close the handle or
        // reset the bus. It keeps the module alive until the outcome is recorded; the iterator
        // must not be used after the wait.
        auto module = it->second.module;
        Module& m = *module;
        // WinUSB's interface handles are no file handles: Windows refuses driver requests
        // on them as it refuses any unknown handle.
        if (it->second.iface) return Record(m, t, err::kInvalidHandle);
        // Tested before TakeFault(), so a call to an unplugged module leaves an injected fault
        // armed.
        if (!m.plugged_) return Record(m, t, err::kDeviceNotConnected);
        if (auto f = TakeFault(m)) return Record(m, t, *f);

        std::uint32_t result = 0, count = 0;
        switch (code) {
        case korix::ioctl::kDriverVersion:
        case korix::ioctl::kUSBSpeed: {
            if (outSize < 4) {
                result = err::kInvalidParameter;
                break;
            }
            const std::uint32_t v = code == korix::ioctl::kUSBSpeed ? m.speed_ : m.driverVersion_;
            std::memcpy(out, &v, 4);
            count = 4;
            break;
        }
        case korix::ioctl::kControlTransfer: {
            // Both buffers begin with the driver's request header, and the data follows it, so
            // each must have room for at least the header. Passing this test also keeps the
            // subtractions below from wrapping.
            if (inSize < korix::kDriverRequestSize || outSize < korix::kDriverRequestSize) {
                result = err::kInvalidParameter;
                break;
            }
            const auto r = korix::LoadDriverRequest(in);
            t.setup = {r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength};
            const bool read = (r.bmRequestType & 0x80) != 0;
            std::vector<std::uint8_t> data;
            if (!read) {
                // Limited by the length in the request and by what really follows the header: a
                // length of 64 with 10 bytes supplied sends 10.
                const std::uint32_t n =
                    std::min<std::uint32_t>(r.wLength, inSize - korix::kDriverRequestSize);
                data.assign(inBytes + korix::kDriverRequestSize,
                            inBytes + korix::kDriverRequestSize + n);
            }
            result = m.Control(t.setup, data);
            if (result == 0 && read) {
                const std::uint32_t n = std::min<std::uint32_t>(
                    static_cast<std::uint32_t>(data.size()), outSize - korix::kDriverRequestSize);
                // The caller may pass the same memory for input and output, which memcpy does not
                // permit, so the header is moved. The data goes in after it.
                std::memmove(out, in, korix::kDriverRequestSize);
                if (n > 0)
                    std::memcpy(static_cast<std::uint8_t*>(out) + korix::kDriverRequestSize,
                                data.data(), n);
                // Cut to what fitted the caller's buffer, so the transcript shows the bytes
                // delivered and not the full reply.
                data.resize(n);
                count = korix::kDriverRequestSize + n;
            } else if (result == 0) {
                // A write reports its whole input block, header included.
                count = inSize;
            }
            t.data = std::move(data);
            break;
        }
        case korix::ioctl::kAbortPipe:
            if (inSize < 1) {
                result = err::kInvalidParameter;
                break;
            }
            // A count and not a flag: a transfer that began earlier notices the change, while one
            // that starts afterwards is unaffected and nobody has to reset anything. The abort
            // also lifts a stall set by StallPipe().
            m.aborts_[inBytes[0]]++;
            m.stalled_[inBytes[0]] = false;
            BulkSignal().notify_all();
            break;
        case korix::ioctl::kBulkTransfer: {
            if (inSize < korix::kDriverRequestSize) {
                result = err::kInvalidParameter;
                break;
            }
            const auto r = korix::LoadDriverRequest(in);
            // The data goes through the output buffer in both directions; the input block carries
            // just the header naming the endpoint.
            result = Bulk(lock, m, r.EndpointAddress, out, outSize, &count, t.data);
            t.count = count;
            // The wait gave up the lock, so the handle is looked up again by value. Its closing
            // overrides the transfer's own outcome.
            if (!bus_.handles_.count(h)) result = err::kInvalidHandle; // closed meanwhile
            break;
        }
        default:
            result = err::kInvalidFunction;
        }
        if (result == 0 && returned) *returned = count;
        return Record(m, t, result);
    }

    bool BindWinUsb() override {
        std::lock_guard lock(BusMutex());
        return bus_.winUsbAvailable_;
    }

    bool WinUsbInitialize(Handle file, Handle* iface) override {
        std::lock_guard lock(BusMutex());
        auto it = bus_.handles_.find(file);
        // The argument must be a file handle; an interface handle is refused because no second
        // interface can be made from it.
        if (it == bus_.handles_.end() || it->second.iface) return Fail(err::kInvalidHandle), false;
        if (!it->second.module->plugged_) return Fail(err::kDeviceNotConnected), false;
        *iface = NewHandle(it->second.module, true, false);
        return true;
    }

    bool WinUsbFree(Handle iface) override {
        std::lock_guard lock(BusMutex());
        auto it = bus_.handles_.find(iface);
        if (it == bus_.handles_.end() || !it->second.iface) return Fail(err::kInvalidHandle), false;
        bus_.handles_.erase(it);
        return true;
    }

    bool WinUsbControlTransfer(Handle iface, const SetupPacket& setup, void* buffer,
                               std::uint32_t length, std::uint32_t* transferred) override {
        std::lock_guard lock(BusMutex());
        Transfer t(Transfer::Kind::WinUsbControl);
        t.setup = setup;
        t.handle = iface;
        // The transcript keeps the raw bytes of the packet, so this relies on SetupPacket having
        // no padding.
        const auto* s = reinterpret_cast<const std::uint8_t*>(&setup);
        t.block.assign(s, s + sizeof setup);
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        std::vector<std::uint8_t> data;
        const bool read = (setup.RequestType & 0x80) != 0;
        // The smaller of the buffer's size and the packet's own length bounds what is read from or
        // written to the caller's memory.
        const std::uint32_t n = std::min<std::uint32_t>(length, setup.Length);
        if (!read)
            data.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + n);
        const std::uint32_t result = m->Control(setup, data);
        if (result == 0) {
            if (read) {
                data.resize(std::min<std::size_t>(data.size(), n));
                if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
            }
            if (transferred) *transferred = static_cast<std::uint32_t>(read ? data.size() : n);
        }
        t.data = std::move(data);
        return Record(*m, t, result);
    }

    bool WinUsbGetDescriptor(Handle iface, std::uint8_t type, std::uint8_t index,
                             std::uint16_t language, void* buffer, std::uint32_t length,
                             std::uint32_t* transferred) override {
        std::lock_guard lock(BusMutex());
        Transfer t(Transfer::Kind::WinUsbDescriptor);
        t.handle = iface;
        t.block = {type, index, static_cast<std::uint8_t>(language & 0xFF),
                   static_cast<std::uint8_t>(language >> 8)};
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        // Answered directly and not through Control(), so a handler set with OnRequest() is not
        // asked and a loader module answers as well. The language is only recorded.
        std::vector<std::uint8_t> d = type == 1   ? m->DeviceDescriptor()
                                      : type == 3 ? m->StringDescriptor(index)
                                                  : std::vector<std::uint8_t>{};
        if (d.empty()) return Record(*m, t, err::kGenFailure);
        std::size_t n = std::min<std::size_t>(d.size(), length);
        if (m->shortNext_) n = std::min<std::size_t>(n, *m->shortNext_), m->shortNext_.reset();
        std::memcpy(buffer, d.data(), n);
        if (transferred) *transferred = static_cast<std::uint32_t>(n);
        t.data.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
        return Record(*m, t, 0);
    }

    bool WinUsbQueryInterfaceSettings(Handle iface, std::uint8_t alt,
                                      os::InterfaceDescriptor* desc) override {
        std::lock_guard lock(BusMutex());
        Transfer t(Transfer::Kind::WinUsbQuery);
        // Marks the interface query in the transcript. Pipe queries are logged under the same kind
        // and put their pipe index here.
        t.code = 0xFF;
        t.handle = iface;
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        // Only alternate setting 0 exists, and this error is how WinUSB ends an enumeration.
        if (alt != 0) return Record(*m, t, err::kNoMoreItems);
        *desc = {9, 4, 0, 0, static_cast<std::uint8_t>(m->endpoints_.size()), 0xFF, 0, 0, 0};
        return Record(*m, t, 0);
    }

    bool WinUsbQueryPipe(Handle iface, std::uint8_t alt, std::uint8_t pipeIndex,
                         os::PipeInformation* info) override {
        std::lock_guard lock(BusMutex());
        Transfer t(Transfer::Kind::WinUsbQuery);
        t.code = pipeIndex;
        t.handle = iface;
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        if (alt != 0 || pipeIndex >= m->endpoints_.size()) return Record(*m, t, err::kNoMoreItems);
        const Endpoint& ep = m->endpoints_[pipeIndex];
        *info = {ep.type, ep.address, ep.maxPacket, 0};
        return Record(*m, t, 0);
    }

    bool WinUsbWritePipe(Handle iface, std::uint8_t pipe, const void* buffer, std::uint32_t length,
                         std::uint32_t* transferred) override {
        // The cast serves the signature shared with reads: on an endpoint without bit 7, Bulk()
        // does no more than read the buffer.
        return Pipe(Transfer::Kind::WinUsbWritePipe, iface, pipe, const_cast<void*>(buffer), length,
                    transferred);
    }

    bool WinUsbReadPipe(Handle iface, std::uint8_t pipe, void* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override {
        return Pipe(Transfer::Kind::WinUsbReadPipe, iface, pipe, buffer, length, transferred);
    }

    bool WinUsbAbortPipe(Handle iface, std::uint8_t pipe) override {
        std::lock_guard lock(BusMutex());
        Transfer t(Transfer::Kind::WinUsbAbortPipe);
        t.code = pipe;
        t.handle = iface;
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        m->aborts_[pipe]++;
        m->stalled_[pipe] = false;
        BulkSignal().notify_all();
        return Record(*m, t, 0);
    }

    std::uint32_t CurrentThreadId() override { return ThreadNumber(); }

  private:
    // Handles go up in steps of 4 from 0x4B530003, so the next is 0x4B530007 and both low bits
    // stay set, which IsSimulatedHandle() depends on. A closed handle's number is not handed out
    // again.
    Handle NewHandle(const std::shared_ptr<Module>& m, bool iface, bool exclusive) {
        const Handle h = bus_.nextHandle_;
        bus_.nextHandle_ += 4;
        bus_.handles_[h] = {m, iface, exclusive};
        return h;
    }

    // The plain pointer is good only while the caller keeps the lock, as the handle entry owns the
    // module. Calls that wait hold a shared_ptr of their own instead. On failure the last error is
    // already set and nothing is logged.
    Module* Interface(Handle iface) {
        auto it = bus_.handles_.find(iface);
        if (it == bus_.handles_.end() || !it->second.iface) {
            Fail(err::kInvalidHandle);
            return nullptr;
        }
        return it->second.module.get();
    }

    // An injected fault as the result code Record() takes.
    std::optional<std::uint32_t> TakeFault(Module& m) {
        auto f = m.failNext_;
        m.failNext_.reset();
        if (!f) return std::nullopt;
        if (!f->second) return kFailUntouched;
        // An injected error of 0 cannot be returned as it is, because Record() would take it for
        // success.
        return f->first == 0 ? kFailNoError : f->first;
    }

    // Unplugged modules and injected faults, common to the WinUSB calls.
    std::optional<std::uint32_t> Precheck(Module& m, Transfer&) {
        // Comes first so that a fault is not used up by a call that fails anyway.
        if (!m.plugged_) return err::kDeviceNotConnected;
        if (auto f = TakeFault(m)) return *f;
        return std::nullopt;
    }

    // Appends the transfer to the module's transcript and reports its outcome the way
    // the system does: false with the thread's last error set (to 0 for kFailNoError,
    // left alone for kFailUntouched).
    bool Record(Module& m, Transfer& t, std::uint32_t result) {
        t.thread = ThreadNumber();
        t.ok = result == 0;
        t.error = (result == kFailNoError || result == kFailUntouched) ? 0 : result;
        // Copied out because t is moved into the transcript before the last error is set.
        const std::uint32_t error = t.error;
        auto& transcript = m.transcript_;
        // The list may grow to twice the kept length and is then cut back to the newest
        // kTranscriptLength entries. The costly erase thus happens once in that many transfers,
        // and a reader finds at least that many recent ones once enough have been made.
        if (transcript.size() >= 2 * Module::kTranscriptLength)
            transcript.erase(transcript.begin(), transcript.end() - static_cast<std::ptrdiff_t>(
                                                                        Module::kTranscriptLength));
        transcript.push_back(std::move(t));
        // Success leaves the thread's last error as it was.
        if (result == 0) return true;
        if (result != kFailUntouched) norvex::SetLastError(error);
        return false;
    }

    // One bulk transfer; a read waits for data, an abort of the pipe or an unplug.
    std::uint32_t Bulk(std::unique_lock<std::recursive_mutex>& lock, Module& m,
                       std::uint8_t endpoint, void* buffer, std::uint32_t length,
                       std::uint32_t* count, std::vector<std::uint8_t>& moved) {
        // The caller's buffer is used directly; like the system, fail rather than fault on
        // memory that cannot be read or written.
        if (!(endpoint & 0x80)) {
            // A stalled pipe refuses the write before a planned short write is used up.
            if (m.stalled_[endpoint]) return err::kGenFailure;
            if (m.shortWrites_ != 0) {
                --m.shortWrites_;
                length = std::min(length, m.shortWriteBytes_);
            }
            // Branches off before the data is copied, as DacWrite() feeds the stream straight from
            // the caller's buffer.
            if (m.dac_ && endpoint == m.dac_->Pipe())
                return DacWrite(lock, m, endpoint, buffer, length, count, moved);
            moved.resize(length);
            // The bytes are copied before anything changes, so unreadable memory leaves the queue
            // and the stream untouched.
            if (!norvex::SafeRead(moved.data(), buffer, length)) return err::kNoAccess;
            if (m.digitalStream_ && endpoint == korix::req::kEndpointOut02 &&
                m.digitalStream_->Writing())
                return StreamWrite(lock, m, endpoint, moved, count);
            auto& sink = m.bulkOut_[endpoint];
            sink.insert(sink.end(), moved.begin(), moved.end());
            *count = length;
            return 0;
        }
        // Without this a zero-length read would find nothing ready however much was queued, and
        // would wait for ever.
        if (length == 0) return *count = 0, 0;
        // These two counts date the start of the read: a different value later means an abort or a
        // one-time stall happened since, even if further transfers have started meanwhile.
        const unsigned aborts = m.aborts_[endpoint];
        const unsigned stalls = m.stalls_[endpoint];
        Module::ReadFaults& faults = m.readFaults_[endpoint];
        const bool stream = m.analog_ && endpoint == korix::req::kEndpointIn86;
        // Chosen once at the start, and only if the digital stream is reading at that moment.
        // Otherwise the analog stream serves the endpoint.
        DigitalStream* digital =
            endpoint == korix::req::kEndpointIn86 && m.digitalStream_ && m.digitalStream_->Reading()
                ? m.digitalStream_.get()
                : nullptr;
        // This reference and faults are held while the lock is released in a wait, so the
        // containers must keep references valid when other threads add entries.
        auto& q = m.bulkIn_[endpoint];
        // The most this read may deliver: its length, a short packet due now, or up to the
        // next fault's mark.
        auto allowed = [&] {
            // With a length of 512 and 100 bytes left before a short packet, this is 100; once
            // that mark has reached 0 and the short length is 10, it is 10. Marks at 0 are left
            // out of the loop, since they are due now and no longer a limit to read up to.
            std::uint32_t want = length;
            if (faults.shortAfter && *faults.shortAfter == 0)
                want = std::min(want, faults.shortLength);
            for (const auto& mark : {faults.failAfter, faults.shortAfter})
                if (mark && *mark != 0)
                    want = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, *mark));
            return want;
        };
        // Bytes ready: those queued, else what the analog stream has.
        auto ready = [&]() -> std::uint32_t {
            const std::uint32_t want = allowed();
            if (want == 0) return 0;
            // Queued bytes go first, so data a test supplies is delivered ahead of a stream, and
            // one read does not mix the two.
            if (!q.empty())
                return static_cast<std::uint32_t>(std::min<std::size_t>(want, q.size()));
            if (digital) return digital->ReadReady(want);
            if (!stream) return 0;
            AnalogFrontEnd::Context ctx = m.AnalogContext();
            return m.analog_->StreamReady(want, ctx);
        };
        auto ended = [&] {
            // Whatever should stop a wait without data: an abort, either kind of stall, an unplug,
            // an error that is due, or a zero-length packet, which needs no bytes to arrive.
            return m.aborts_[endpoint] != aborts || m.stalls_[endpoint] != stalls || !m.plugged_ ||
                   m.stalled_[endpoint] || (faults.failAfter && *faults.failAfter == 0) ||
                   (faults.shortAfter && *faults.shortAfter == 0 && faults.shortLength == 0);
        };
        std::uint32_t n = 0;
        // The end test comes before the data test, here and after each wake, so an abort wins over
        // bytes that arrived with it. In that case n stays 0.
        if (!ended() && (n = ready()) == 0) {
            ++m.waitingReads_[endpoint];
            BulkSignal().notify_all();
            for (;;) {
                // A stream paced by the running counter clock gets its samples as time
                // passes, with no one to signal them: look again every millisecond.
                if ((stream && m.analog_->StreamFollowsClock() && !m.steppedClock_) ||
                    (digital && digital->FollowsRealTime()))
                    BulkSignal().wait_for(lock, std::chrono::milliseconds(1));
                else
                    BulkSignal().wait(lock);
                if (ended() || (n = ready()) != 0) break;
            }
            --m.waitingReads_[endpoint];
        }
        // Looks at the causes again in a fixed order, as several may hold by now and the wait does
        // not say which ended it. The unplug outranks an abort, an abort a stall, and these three
        // an injected error.
        if (!m.plugged_) return err::kDeviceNotConnected;
        if (m.aborts_[endpoint] != aborts) return err::kOperationAborted;
        if (m.stalls_[endpoint] != stalls || m.stalled_[endpoint]) return err::kGenFailure;
        if (faults.failAfter && *faults.failAfter == 0) {
            // Cleared as it is reported, so the error happens once and the next read proceeds.
            faults.failAfter.reset();
            return faults.failError;
        }
        if (faults.shortAfter && *faults.shortAfter == 0) {
            faults.shortAfter.reset();
            // The only way to get this far with n at 0: the other reasons to stop have returned
            // above.
            if (n == 0) return *count = 0, 0; // a zero-length packet
        }
        auto* out = static_cast<std::uint8_t*>(buffer);
        if (!q.empty()) {
            moved.assign(q.begin(), q.begin() + n);
            // Written out before the erase, so a buffer that cannot be written leaves the bytes
            // queued for another read.
            if (!norvex::SafeWrite(buffer, moved.data(), n)) return err::kNoAccess;
            q.erase(q.begin(), q.begin() + n);
            if (moved.size() > Module::kTranscriptReadBytes)
                moved.resize(Module::kTranscriptReadBytes);
        } else {
            // Made straight into the caller's buffer, once it is known to be writable.
            if (!norvex::CallerWritable(buffer, n)) return err::kNoAccess;
            if (digital) {
                // The ports are sampled once for the whole read and combined with port 0 in the
                // low byte and port 1 in the high byte; a missing port counts as 0.
                const std::vector<std::uint8_t> levels = m.Levels();
                digital->Read(out, n,
                              static_cast<std::uint16_t>((levels.empty() ? 0 : levels[0]) |
                                                         (levels.size() > 1 ? levels[1] : 0) << 8));
            } else {
                AnalogFrontEnd::Context ctx = m.AnalogContext();
                m.analog_->ReadStream(out, n, ctx);
            }
            moved.assign(out, out + std::min<std::size_t>(n, Module::kTranscriptReadBytes));
        }
        // Both marks count only bytes that were really delivered, as failures have returned before
        // this. A short packet that was just due has no mark any more and is passed over.
        for (auto* mark : {&faults.failAfter, &faults.shortAfter})
            if (*mark) **mark -= std::min<std::uint64_t>(**mark, n);
        *count = n;
        return 0;
    }

    // A bulk write to the analog output stream: the module takes what its buffer has room
    // for and NAKs the rest until it has room, the pipe is aborted or stalled, or the module
    // goes.  The transcript keeps the first bytes written (Transfer::count has them all).
    std::uint32_t DacWrite(std::unique_lock<std::recursive_mutex>& lock, Module& m,
                           std::uint8_t endpoint, void* buffer, std::uint32_t length,
                           std::uint32_t* count, std::vector<std::uint8_t>& moved) {
        // Checked over the full length before the first byte is taken, because the stream reads
        // this memory directly; the caller's buffer also has to stay in place while the write
        // waits.
        if (!norvex::CallerReadable(buffer, length)) return err::kNoAccess;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const unsigned aborts = m.aborts_[endpoint];
        DacStream& dac = *m.dac_;
        std::uint32_t taken = 0;
        for (;;) {
            // These tests stand at the top of the loop, so they run before the first byte and
            // again after each wait, ahead of offering more data.
            if (!m.plugged_) return err::kDeviceNotConnected;
            if (m.aborts_[endpoint] != aborts) return err::kOperationAborted;
            if (m.stalled_[endpoint]) return err::kGenFailure;
            // The stream says how many bytes it took, which may be none. The fault is asked for
            // before the completion test, so it is reported even if the last byte went in. On a
            // failure the bytes already taken stay in the stream and count is not set.
            taken += dac.Write(bytes + taken, length - taken);
            if (auto fault = dac.TakeWriteFault()) return *fault;
            if (taken == length) break;
            ++m.dacWaitingWrites_;
            BulkSignal().notify_all();
            // A clock running in real time makes room with no one to signal it.
            if (dac.FollowsRealTime())
                BulkSignal().wait_for(lock, std::chrono::milliseconds(1));
            else
                BulkSignal().wait(lock);
            --m.dacWaitingWrites_;
        }
        moved.assign(bytes, bytes + std::min<std::size_t>(length, Module::kTranscriptReadBytes));
        *count = taken;
        return 0;
    }

    // A bulk write into the writing digital stream: taken as the FIFO makes room, waiting
    // while it is full, until the last byte is in (or the pipe is aborted or stalled, or
    // the module leaves).
    std::uint32_t StreamWrite(std::unique_lock<std::recursive_mutex>& lock, Module& m,
                              std::uint8_t endpoint, std::vector<std::uint8_t>& moved,
                              std::uint32_t* count) {
        const unsigned aborts = m.aborts_[endpoint];
        const auto length = static_cast<std::uint32_t>(moved.size());
        DigitalStream& stream = *m.digitalStream_;
        // Works on the copy in moved, so the caller's memory is not touched again during the
        // waits. If the FIFO takes the whole block at once, the loop and its checks are skipped.
        std::uint32_t taken = stream.Write(moved.data(), length);
        while (taken < length) {
            if (stream.FollowsRealTime())
                BulkSignal().wait_for(lock, std::chrono::milliseconds(1));
            else
                BulkSignal().wait(lock);
            if (!m.plugged_) return err::kDeviceNotConnected;
            if (m.aborts_[endpoint] != aborts) return err::kOperationAborted;
            if (m.stalled_[endpoint]) return err::kGenFailure;
            // Ends as a success with the smaller count, unlike the three cases above, which fail.
            if (!stream.Writing()) break; // the stream was turned round: the rest is lost
            taken += stream.Write(moved.data() + taken, length - taken);
        }
        // The new words may matter to others waiting on the module, so they are told even when
        // this write never waited.
        BulkSignal().notify_all();
        if (moved.size() > Module::kTranscriptReadBytes) moved.resize(Module::kTranscriptReadBytes);
        *count = std::min(taken, length);
        return 0;
    }

    bool Pipe(Transfer::Kind kind, Handle iface, std::uint8_t pipe, void* buffer,
              std::uint32_t length, std::uint32_t* transferred) {
        // Shared by WinUSB reads and writes; Bulk() tells them apart by bit 7 of the endpoint, and
        // kind only labels the transcript entry.
        std::unique_lock lock(BusMutex());
        Transfer t{kind};
        t.code = pipe;
        t.handle = iface;
        auto it = bus_.handles_.find(iface);
        if (it == bus_.handles_.end() || !it->second.iface) return Fail(err::kInvalidHandle), false;
        // Held as a shared_ptr because Bulk() may wait, and the handle can be freed or the bus
        // reset in that time.
        auto module = it->second.module;
        if (auto e = Precheck(*module, t)) return Record(*module, t, *e);
        std::uint32_t count = 0;
        const std::uint32_t result = Bulk(lock, *module, pipe, buffer, length, &count, t.data);
        if (result == 0 && transferred) *transferred = count;
        t.count = count;
        return Record(*module, t, result);
    }

    Bus& bus_;
};

// ---------------------------------------------------------------------------------------
// Bus

Bus::Bus() : nextHandle_(kFirstHandle), platform_(std::make_unique<SimPlatform>(*this)) {}

Bus& Bus::Instance() {
    static Bus* bus = new Bus; // lives until the process ends; library unload must not race it
    return *bus;
}

// nextSerial_ gives each module its own path and serial number, and Reset() does not set it back,
// so a path from before a reset does not match a module plugged in after it.
std::shared_ptr<Module> Bus::Plug(std::uint16_t pid, Transport transport) {
    std::lock_guard lock(BusMutex());
    auto m = std::make_shared<Module>(pid, transport, nextSerial_++);
    modules_.push_back(m);
    return m;
}

// Setting bit 15 turns loader ID 0x0060 into 0x8060. The serial and the EEPROM carry over, because
// to the host it is the same device; memory, flash and queues start afresh.
std::shared_ptr<Module> Bus::PlugSuccessor(const Module& loader) {
    std::lock_guard lock(BusMutex());
    auto m = Plug(static_cast<std::uint16_t>(loader.pid_ | 0x8000), Transport::CyUSB3);
    m->serial_ = loader.serial_;
    m->eeprom_ = loader.eeprom_;
    return m;
}

// The module stays in modules_ and its handles stay valid numbers, so later calls fail with
// kDeviceNotConnected and not as unknown handles. The notify lets transfers that are waiting end
// the same way.
void Bus::Unplug(const std::shared_ptr<Module>& module) {
    {
        std::lock_guard lock(BusMutex());
        module->plugged_ = false;
    }
    BulkSignal().notify_all();
}

void Bus::Reset() {
    {
        std::lock_guard lock(BusMutex());
        // Needed although the list is cleared next: a waiting transfer holds its module by
        // shared_ptr and would otherwise see no reason to stop.
        for (auto& m : modules_)
            m->plugged_ = false;
        modules_.clear();
        // nextHandle_ keeps counting, so a handle left over from before the reset does not come to
        // name a new module.
        handles_.clear();
        winUsbAvailable_ = true;
    }
    BulkSignal().notify_all();
}

// Includes modules that have been unplugged or replaced by their successor, until the next
// Reset().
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

// Windows gives out kernel handles as multiples of 4, so both low bits set marks one of these. The
// invalid handle is all ones and would pass the bit test, hence the exception. This looks only at
// the number's form and does not say whether the handle is open.
bool IsSimulatedHandle(Handle h) {
    return (h & 3) == 3 && h != os::kInvalidHandle;
}

// The entry 8001/WinUSB/oldfw gives product 0x8001 on WinUSB with older true, and plain 8001 gives
// CyUSB3. Case and surrounding blanks in the words do not matter.
std::optional<std::pair<std::uint16_t, Transport>> ParseEntry(const std::string& raw,
                                                              bool* olderFirmware) {
    std::string_view entry = norvex::Trim(raw);
    // The product ID, then at most one transport and at most one "oldfw", in any order.
    std::optional<Transport> transport;
    bool older = false;
    // Words are cut off from the right until no slash remains, which leaves the product ID. An
    // unknown word, a second transport or a repeated oldfw rejects the entry.
    for (std::size_t slash; (slash = entry.rfind('/')) != std::string_view::npos;) {
        std::string word(norvex::Trim(entry.substr(slash + 1)));
        entry = norvex::Trim(entry.substr(0, slash));
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char may hold.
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
    // Set only when the whole entry is valid, so a rejected one leaves the caller's flag
    // unchanged.
    if (olderFirmware) *olderFirmware = older;
    return std::make_pair(static_cast<std::uint16_t>(*pid), transport.value_or(Transport::CyUSB3));
}

// A malformed entry is skipped and the rest are still plugged in, in list order. The result counts
// the modules added, and the bad entries are described only if diagnostics is given.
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
