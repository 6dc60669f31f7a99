// The outputs of a simulated module: the requests of its digital stream and analog outputs
// (analog_output.h) and of its analog output stream (dac_stream.h), the test's hold on them,
// and the module time they run on.
#include "module.h"

#include "requests.h"

#include <condition_variable>
#include <mutex>

namespace korixsim {

// Called with the bus lock held.  kNotStorage for requests that are neither the digital
// stream's nor the analog outputs'.
std::uint32_t Module::OutputRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) {
    if (digitalStream_) {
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
    if (digitalStream_) digitalStream_->Advance();
    if (dac_) dac_->Advance();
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
void Module::FailDacWriteAfter(std::uint64_t bytes, std::uint32_t error) {
    {
        std::lock_guard lock(BusMutex());
        if (dac_) dac_->FailWriteAfter(bytes, error);
    }
    BulkSignal().notify_all();
}
bool Module::WaitForDacWrite(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(BusMutex());
    return BulkSignal().wait_for(lock, timeout, [&] { return dacWaitingWrites_ > 0; });
}

} // namespace korixsim
