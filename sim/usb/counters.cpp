// The 8254 counters of a simulated module (requests 0x20 to 0x29): the blocks' clock,
// the counter requests, the gate captures, and the analog pacing block 0 drives.
#include "module.h"

#include "requests.h"

#include <condition_variable>
#include <mutex>

namespace korixsim {

CounterBlocks CounterBlocksOf(std::uint16_t pid) {
    if (pid == 0x8001) return {3, 3'000'000, false};
    if (pid == 0x8006) return {2, 10'000'000, false};
    if (pid == 0x8020) return {5, 10'000'000, true};
    if ((pid >= 0x8040 && pid <= 0x805F) || (pid >= 0x8140 && pid <= 0x815F))
        return {1, 10'000'000, false};
    return {};
}

CounterBlocks Module::Counters() const {
    return ctr_;
}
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
        if (!counterBlocks_.empty()) clockTicks_ += ticks;
    }
    // A paced stream may have samples due for a waiting read.
    BulkSignal().notify_all();
}
Counter8254 Module::CounterBlock(unsigned block) const {
    std::lock_guard lock(BusMutex());
    return counterBlocks_.at(block);
}
void Module::SetCounterGate(unsigned block, unsigned counter, bool level) {
    bool captured = false;
    {
        std::lock_guard lock(BusMutex());
        RunCounterClock();
        Counter8254& chip = counterBlocks_.at(block);
        if (level && !chip.Gate(counter) && waitGates_) {
            // A rising edge on a watched gate: its counter's count, as it is before the edge
            // acts, goes to the gate's endpoint.
            const unsigned number = block * 3 + counter;
            const std::uint16_t count = chip.Count(counter);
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
        ++counterReads_;
        BulkSignal().notify_all();
    }
    // The analog inputs paced by block 0 take the samples of its counters as they were set.
    const bool writesBlock0 =
        (setup.Value & 0xFF) == 0 &&
        (setup.Request == 0x21 || setup.Request == 0x22 || setup.Request == 0x23);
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
    auto readCount = [&data](Counter8254& chip, unsigned c) {
        data.push_back(chip.ReadByte(c));
        data.push_back(chip.ReadByte(c));
    };
    auto load = [&setup](Counter8254& chip, unsigned c) {
        chip.WriteCount(c, static_cast<std::uint8_t>(setup.Index & 0xFF));
        chip.WriteCount(c, static_cast<std::uint8_t>(setup.Index >> 8));
    };
    data.clear();
    switch (setup.Request) {
    case 0x20: { // read one counter: count, then status when asked for three bytes
        if (!in || block >= ctr_.blocks || high > 2) return err::kGenFailure;
        Counter8254& chip = counterBlocks_[block];
        const bool status = setup.Length >= 3;
        // Read-back of this counter: count latched, and status when wanted.
        chip.WriteControl(static_cast<std::uint8_t>(0xC0 | (status ? 0 : 0x10) | 2u << high));
        const std::uint8_t s = status ? chip.ReadByte(high) : 0;
        readCount(chip, high);
        if (status) data.push_back(s);
        return 0;
    }
    case 0x21: // control word
        if (in || block >= ctr_.blocks) return err::kGenFailure;
        counterBlocks_[block].WriteControl(high);
        return 0;
    case 0x22: // count, to the counter of the select bits
        if (in || block >= ctr_.blocks || (high >> 6) > 2) return err::kGenFailure;
        load(counterBlocks_[block], high >> 6);
        return 0;
    case 0x23: { // control word and count; read back when device-to-host
        if (block >= ctr_.blocks || (high >> 6) > 2) return err::kGenFailure;
        Counter8254& chip = counterBlocks_[block];
        chip.WriteControl(high);
        load(chip, high >> 6);
        if (in) {
            chip.WriteControl(static_cast<std::uint8_t>(high & 0xC0)); // latch
            readCount(chip, high >> 6);
        }
        return 0;
    }
    case 0x24: // the measured gate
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
        waitGates_ = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
        return 0;
    }
    case 0x29: // stop watching: captures not yet read are dropped, waiting reads stall
        if (in || !ctr_.gateSelectable) return err::kGenFailure;
        waitGates_.reset();
        for (std::uint8_t ep : {korix::req::kEndpointIn82, korix::req::kEndpointIn86}) {
            bulkIn_[ep].clear();
            ++stalls_[ep];
        }
        BulkSignal().notify_all();
        return 0;
    default:
        return err::kGenFailure;
    }
}

} // namespace korixsim
