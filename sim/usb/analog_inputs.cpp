// The analog inputs of a simulated module: the test's hold on them and the routing of their
// requests to the front end (analog_front_end.h), with the module's state it needs.
#include "module.h"

#include "requests.h"

#include <condition_variable>
#include <mutex>

namespace korixsim {

AnalogInputs Module::Analog() const {
    return analog_ ? analog_->Inputs() : AnalogInputs{};
}
void Module::SetAnalogSignal(unsigned channel, Signal signal) {
    std::lock_guard lock(BusMutex());
    if (analog_) analog_->SetSignal(channel, std::move(signal));
}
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
    RunCounterClock();
    return {eeprom_,
            Levels(),
            bulkIn_[korix::req::kEndpointIn86],
            bulkOut_[korix::req::kEndpointOut02],
            clockTicks_,
            ctr_.rootClock,
            counterBlocks_.empty() ? nullptr : &counterBlocks_[0]};
}

} // namespace korixsim
