// Gate waits (the module captures a counter's count at an edge of a watched gate and
// sends it on a bulk endpoint) and pulse-width measurement (a library thread reads every
// counter over and over and keeps each count that held still for two reads in a row).
#include "gates.h"

#include "counters.h"
#include "device_table.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/system_errors.h"
#include "requests.h"
#include "result_codes.h"
#include "slot_threads.h"
#include "transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korix {

namespace {

constexpr std::uint8_t kSetWaitGates = 0x27;
constexpr std::uint8_t kEndWaitGates = 0x29;
static_assert(kSetWaitGates == req::kGateWait && kEndWaitGates == req::kPulseWidthCapture);
// After a round whose read failed, the monitor waits this long before the next.
constexpr auto kFailedReadPause = std::chrono::milliseconds(1);

} // namespace

// The pulse-width monitor of one module.  Its thread reads the counts of the slot it was
// started on until asked to stop, or until a read finds the module gone: then it marks the
// slot removed and ends (its last measurements stay to be collected until the application's
// next call closes the slot).  The owner (the slot's record) ends and frees it: stopping,
// a second start, closing the slot (close, reload, removal) and the unload.
class TCtrMonitorThread {
  public:
    TCtrMonitorThread(std::uint32_t slot, std::uint32_t counters)
        : DI(slot), MeasuredPulseWidth(counters, 0) {
        thread_ = std::make_unique<norvex::LibraryThread>([this] { Execute(); });
    }

    void Terminate() { terminated_ = true; }
    void WaitFor(norvex::JoinMode mode) { thread_->Join(mode); }

    // Hands out a counter's latest stable count once: 0 when there is none.
    std::uint16_t Take(std::uint32_t i) {
        std::lock_guard lock(hListMutex);
        const std::uint16_t v = MeasuredPulseWidth[i];
        MeasuredPulseWidth[i] = 0;
        return v;
    }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(MeasuredPulseWidth.size()); }

  private:
    void Execute() {
        LibraryThreadScope scope;
        const auto n = static_cast<std::uint32_t>(MeasuredPulseWidth.size());
        std::vector<std::uint16_t> x(n), y(n);
        if (!Read(y)) return;
        bool intoX = true;
        while (!terminated_) {
            std::vector<std::uint16_t>& target = intoX ? x : y;
            if (!Read(target)) return;
            {
                std::lock_guard lock(hListMutex);
                for (std::uint32_t i = 0; i < n; ++i)
                    if (x[i] == y[i]) MeasuredPulseWidth[i] = x[i];
            }
            intoX = !intoX;
            // Other threads of the application get the processor (and the module) between
            // rounds; the rounds still follow one another without a pause.
            std::this_thread::yield();
        }
    }

    // Reads every count of the slot; false once the module has gone.  A failed read of a
    // module still there is retried after a short pause.
    bool Read(std::vector<std::uint16_t>& into) {
        const std::uint32_t r =
            ReadCounts(DI, into.data(), static_cast<std::uint32_t>(into.size()));
        if (r == rc::kSuccess) return true;
        // A kernel-driver read reports the system's own error: the slot is marked here.
        if (r == rc::kDeviceRemoved || IsRemovalError(r)) {
            MarkSlotRemoved(DI);
            return false;
        }
        std::this_thread::sleep_for(kFailedReadPause);
        return !terminated_;
    }

    const std::uint32_t DI; // the slot, resolved once at the start
    std::mutex hListMutex;
    std::vector<std::uint16_t> MeasuredPulseWidth; // index = block x 3 + counter
    std::atomic<bool> terminated_{false};
    std::unique_ptr<norvex::LibraryThread> thread_; // last: its body uses the fields above
};

namespace {

// Ends and frees a slot's monitor, if it has one; whether it had.
bool StopMonitor(TDeviceData& d, norvex::JoinMode mode) {
    // Closes of the slot may overlap (a discovery and a call both closing a removed
    // module): one of them takes the monitor.
    TCtrMonitorThread* m = d.CtrMonitorThread.exchange(nullptr);
    if (m == nullptr) return false;
    m->Terminate();
    m->WaitFor(mode);
    // At process exit the thread may have died holding the list's lock: leave it be.
    if (mode != norvex::JoinMode::kProcessExit) delete m;
    return true;
}

// Resolves the index, opens the record and checks for counters and selectable gates.
std::uint32_t OpenGates(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = OpenCounters(deviceIndex, slot)) return r;
    return Device(slot).bGateSelectable ? rc::kSuccess : rc::kNoCapability;
}

std::uint32_t SetWaitGatesImpl(std::uint32_t deviceIndex, std::uint8_t gateA, std::uint8_t gateB) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenGates(deviceIndex, slot)) return r;
    const std::uint32_t gates = 3 * Device(slot).Counters;
    if (gateA >= gates || gateB >= gates) return rc::kInvalidAddress;
    return ControlOut(slot, kSetWaitGates, 0, static_cast<std::uint16_t>(gateB << 8 | gateA), 0,
                      nullptr);
}

std::uint32_t EndWaitGatesImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenGates(deviceIndex, slot)) return r;
    return ControlOut(slot, kEndWaitGates, 0, 0, 0, nullptr);
}

std::uint32_t WaitForGateImpl(std::uint32_t deviceIndex, std::uint8_t gate,
                              std::uint16_t* content) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenGates(deviceIndex, slot)) return r;
    if (gate > 1) return rc::kInvalidAddress;
    // The count is read straight into the caller's variable: it must take it.
    if (!norvex::CallerWritable(content, sizeof *content)) return rc::kNoAccess;
    std::uint32_t transferred = 0;
    return BulkTransfer(slot, gate == 0 ? req::kEndpointIn82 : req::kEndpointIn86, content,
                        sizeof *content, transferred);
}

std::uint32_t StartImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenCounters(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    StopMonitor(d, norvex::JoinMode::kNormal);
    try {
        d.CtrMonitorThread = new TCtrMonitorThread(slot, 3 * d.Counters);
    } catch (...) {
        return rc::kInternalError;
    }
    return rc::kSuccess;
}

std::uint32_t StopImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    // A monitor is ended even when its module has gone, so that nothing of it is left.
    if (StopMonitor(Device(slot), norvex::JoinMode::kNormal)) return rc::kSuccess;
    if (const std::uint32_t r = OpenCounters(slot, slot)) return r;
    return rc::kFileNotFound;
}

std::uint32_t GetMeasurementImpl(std::uint32_t deviceIndex, std::uint32_t block,
                                 std::uint32_t counter, std::uint16_t* result) {
    CounterAddress at;
    if (const std::uint32_t r = OpenCounter(deviceIndex, block, counter, at)) return r;
    TCtrMonitorThread* m = Device(at.slot).CtrMonitorThread;
    if (m == nullptr) return rc::kFileNotFound;
    if (!norvex::WriteArg(result, std::uint16_t{0})) return rc::kNoAccess;
    const std::uint32_t i = at.block * 3u + at.counter;
    // A module with more counters than the one the monitor was started on.
    if (i >= m->Size()) return rc::kInvalidAddress;
    const std::uint16_t v = m->Take(i);
    if (!norvex::WriteArg(result, v)) return rc::kNoAccess;
    return v != 0 ? rc::kSuccess : rc::kNoDataDetected;
}

} // namespace

void EndPulseWidthMonitor(std::uint32_t slot, norvex::JoinMode mode) {
    StopMonitor(Device(slot), mode);
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC CTR_SetWaitGates(uint32_t DeviceIndex, uint8_t GateA, uint8_t GateB) {
    return norvex::Guarded([&] { return SetWaitGatesImpl(DeviceIndex, GateA, GateB); });
}

KORIX_API uint32_t KORIX_CC CTR_EndWaitGates(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return EndWaitGatesImpl(DeviceIndex); });
}

KORIX_API uint32_t KORIX_CC CTR_WaitForGate(uint32_t DeviceIndex, uint8_t GateIndex,
                                            uint16_t* Content) {
    return norvex::Guarded([&] { return WaitForGateImpl(DeviceIndex, GateIndex, Content); });
}

KORIX_API uint32_t KORIX_CC CTR_StartMeasuringPulseWidth(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return StartImpl(DeviceIndex); });
}

KORIX_API uint32_t KORIX_CC CTR_StopMeasuringPulseWidth(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return StopImpl(DeviceIndex); });
}

KORIX_API uint32_t KORIX_CC CTR_GetPulseWidthMeasurement(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                         uint32_t CounterIndex,
                                                         uint16_t* pReadValue) {
    return norvex::Guarded(
        [&] { return GetMeasurementImpl(DeviceIndex, BlockIndex, CounterIndex, pReadValue); });
}

} // extern "C"
