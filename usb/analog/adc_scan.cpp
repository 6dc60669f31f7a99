// One scan of a module's analog inputs on demand: started by software, or armed for the
// module's trigger with a host-side time-out that starts it by software; averaged on the
// host and returned as counts or volts.  Three kinds of module: scanning ADCs read over
// the bulk pipe, the module whose ADC samples ride in its digital input stream, and modules
// with a few immediate-read inputs.
#include "adc.h"

#include "bulk_acquire.h"
#include "continuous.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "result_codes.h"
#include "slot_threads.h"
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace korix {

namespace {

// Request 0xBC: the 32-bit word that arms a scan; value 3 starts the digital stream.
// The digital stream's records: 8 bytes, channel 0's sample at byte 0, channel 1's at 2.
constexpr std::uint32_t kStreamRecords = 128;
constexpr std::uint32_t kStreamRecordBytes = 8;
constexpr std::uint32_t kStreamReadFloor = 512;
// Immediate-read inputs are read in the 0 to 5 V range, with no oversampling.
constexpr std::uint8_t kImmediateRangeCode = 2;

// Trigger mode: bits 0-1 the start source, bit 2 set by every scan the library starts.
constexpr std::uint8_t kStartSourceBits = 0x03;
constexpr std::uint8_t kLibraryScanBit = 0x04;

// Sends the software start that begins an armed scan.
std::uint32_t SoftwareStart(std::uint32_t slot, std::uint16_t channel) {
    return ControlOut(slot, req::kADCImmediate, 0, channel, 0, nullptr);
}

// What a channel outside the scan limits reads as: the quiet NaN 0xFFF8000000000000.
const double kNoValue = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

// Starts a triggered scan by software when the trigger has not come within the time-out.
// It polls its stop flag once a millisecond.  Should its start fail, it aborts the bulk
// pipe, so that the scan waiting for data ends rather than waits on.  A library thread: a
// removal its start finds is only marked (the scan closes the slot once it has ended it).
// How long a triggered scan started by its time-out waits for the started scan's samples.
constexpr auto kStartedScanPatience = std::chrono::seconds(10);

class TTimeoutTriggerThread {
  public:
    TTimeoutTriggerThread(std::uint32_t slot, std::int32_t timeoutMS)
        : slot_(slot), timeout_(std::chrono::milliseconds(timeoutMS)),
          thread_([this] { Execute(); }) {}
    ~TTimeoutTriggerThread() { Stop(); }
    TTimeoutTriggerThread(const TTimeoutTriggerThread&) = delete;
    TTimeoutTriggerThread& operator=(const TTimeoutTriggerThread&) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool TimedOut() const { return timedOut_; }

  private:
    void Execute() {
        LibraryThreadScope scope;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stop_) return;
            if (std::chrono::steady_clock::now() - start > timeout_) break;
        }
        timedOut_ = true;
        if (SoftwareStart(slot_, 0) == rc::kSuccess) {
            // The started scan's samples end the read.  Should they never come (the module
            // lost the start, another reader took them), the read is ended all the same.
            const auto started = std::chrono::steady_clock::now();
            while (!stop_ && std::chrono::steady_clock::now() - started < kStartedScanPatience)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stop_) return;
        }
        // Until the scan gives up: an abort reaches only a read already waiting.
        while (!stop_) {
            SendAbortPipe(slot_, req::kEndpointIn86);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const std::uint32_t slot_;
    const std::chrono::milliseconds timeout_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> timedOut_{false};
    std::thread thread_;
};

// Reads exactly `size` bytes from pipe 0x86, advancing by what each read returns.
std::uint32_t ReadSamples(std::uint32_t slot, std::uint8_t* into, std::uint32_t size) {
    std::uint32_t got = 0;
    while (got < size) {
        std::uint32_t n = 0;
        if (const std::uint32_t r =
                BulkTransfer(slot, req::kEndpointIn86, into + got, size - got, n))
            return r;
        got += std::min(n, size - got);
    }
    return rc::kSuccess;
}

std::uint32_t ScanScanning(std::uint32_t slot, TScan& scan, std::int32_t timeoutMS,
                           const TScanChannelsCheck& check) {
    const TDeviceData& d = Device(slot);
    TADCBlock& block = scan.block;
    block.fill(0);
    if (const std::uint32_t r = ReadADCConfig(slot, block.data())) return r;
    std::uint8_t& trigger = block[kTriggerModeByte];
    trigger = static_cast<std::uint8_t>(trigger | kLibraryScanBit);
    if (timeoutMS == 0) trigger = static_cast<std::uint8_t>(trigger & ~kStartSourceBits);
    DecodeScanLimits(d, block.data(), scan.first, scan.last);
    // A block whose channels run backwards or past the multiplexer names no scan the
    // module can take (and no element of a caller's array by channel count).
    if (scan.last < scan.first || scan.last >= d.ADCMUXChannels) return rc::kInvalidData;
    if (check)
        if (const std::uint32_t r = check(scan.first, scan.last)) return r;
    const std::uint32_t channels = scan.last - scan.first + 1;
    std::uint32_t oversample = std::max<std::uint32_t>(block[kOversampleByte], 1);
    if (channels * (oversample + 1) > kMaxScanSamples) oversample = kMaxScanSamples / channels - 1;
    block[kOversampleByte] = static_cast<std::uint8_t>(oversample);
    const std::uint32_t count = channels * (oversample + 1);
    scan.samples.assign(count, 0);
    if (const std::uint32_t r = WriteADCConfig(slot, block.data())) return r;
    const std::uint8_t arm[4] = {req::kADCArmWord, 0, 0, 0};
    if (const std::uint32_t r = ControlOut(slot, req::kADCStartStop, 0,
                                           static_cast<std::uint16_t>(count), sizeof arm, arm))
        return r;
    std::uint32_t r = rc::kSuccess;
    if (timeoutMS != 0) {
        {
            // The slot is not closed while the time-out thread may still use it.
            RemovalDeferred deferred;
            TTimeoutTriggerThread timeout(slot, timeoutMS);
            r = ReadSamples(slot, reinterpret_cast<std::uint8_t*>(scan.samples.data()), 2 * count);
            timeout.Stop();
            if (r == rc::kSuccess && timeout.TimedOut()) r = rc::kTimeout;
        }
        if (CloseIfMarkedRemoved(slot)) return rc::kDeviceRemoved;
    } else {
        // A start the module refused begins no scan: waiting for its data would not end.
        if ((r = SoftwareStart(slot, 0)) != rc::kSuccess) return r;
        r = ReadSamples(slot, reinterpret_cast<std::uint8_t*>(scan.samples.data()), 2 * count);
    }
    if (r != rc::kSuccess && r != rc::kTimeout) return r;
    // The samples came little-endian.
    for (std::uint16_t& s : scan.samples) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&s);
        s = static_cast<std::uint16_t>(b[0] | b[1] << 8);
    }
    return r;
}

std::uint32_t ScanDigitalStream(std::uint32_t slot, TScan& scan, const TScanChannelsCheck& check) {
    const TDeviceData& d = Device(slot);
    scan.first = 0;
    scan.last = 1;
    if (check)
        if (const std::uint32_t r = check(scan.first, scan.last)) return r;
    if (const std::uint32_t r =
            ControlOut(slot, req::kADCStartStop, req::kADCDigitalStreamStart, 0, 0, nullptr))
        return r;
    constexpr std::uint32_t total = kStreamRecords * kStreamRecordBytes;
    std::vector<std::uint8_t> records(total);
    // Reads of the streaming block size (at least 512 bytes), never more than is missing.
    std::vector<std::uint8_t> chunk(
        std::min(std::max(d.StreamingBlockSize, kStreamReadFloor), total));
    for (std::uint32_t got = 0; got < total;) {
        const std::uint32_t want =
            std::min<std::uint32_t>(total - got, static_cast<std::uint32_t>(chunk.size()));
        std::uint32_t n = 0;
        if (const std::uint32_t r = BulkTransfer(slot, req::kEndpointIn86, chunk.data(), want, n)) {
            ControlOut(slot, req::kADCStartStop, 0, 0, 0, nullptr);
            return r;
        }
        n = std::min(n, total - got);
        std::memcpy(records.data() + got, chunk.data(), n);
        got += n;
    }
    if (const std::uint32_t r = ControlOut(slot, req::kADCStartStop, 0, 0, 0, nullptr)) return r;
    scan.block.fill(0);
    ReadADCConfig(slot, scan.block.data()); // the range codes; zeros (0 to 10 V) without them
    scan.block[kOversampleByte] = kStreamRecords - 1;
    scan.samples.resize(2 * kStreamRecords);
    for (std::uint32_t i = 0; i < kStreamRecords; ++i) {
        const std::uint8_t* rec = records.data() + i * kStreamRecordBytes;
        scan.samples[i] = static_cast<std::uint16_t>(rec[0] | rec[1] << 8);
        scan.samples[kStreamRecords + i] = static_cast<std::uint16_t>(rec[2] | rec[3] << 8);
    }
    return rc::kSuccess;
}

std::uint32_t ScanImmediate(std::uint32_t slot, TScan& scan, const TScanChannelsCheck& check) {
    const std::uint32_t inputs = Device(slot).ImmADCs;
    scan.first = 0;
    scan.last = inputs - 1;
    if (check)
        if (const std::uint32_t r = check(scan.first, scan.last)) return r;
    std::vector<std::uint8_t> bytes(2 * std::size_t{inputs});
    std::uint32_t length = 2 * inputs;
    if (const std::uint32_t r =
            ControlIn(slot, req::kADCImmediate, 0, 0, length, bytes.data(), true))
        return r;
    // Missing samples would read as 0 V.
    if (length != 2 * inputs) return rc::kReadFault;
    scan.samples.resize(inputs);
    for (std::uint32_t i = 0; i < inputs; ++i)
        scan.samples[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    scan.block.fill(0);
    std::fill_n(scan.block.begin(), 16, kImmediateRangeCode);
    scan.block[kOversampleByte] = 0;
    return rc::kSuccess;
}

} // namespace

// A bulk acquisition's worker counts only while it still has bytes to read.
bool ADCAcquisitionRunning(const TDeviceData& d) {
    return BulkAcquisitionRunning(d) || d.ADCContAcqWorker != nullptr ||
           d.ADCContBufWorker != nullptr;
}

std::uint32_t ReadOneScan(std::uint32_t deviceIndex, TScan& scan, std::int32_t timeoutMS,
                          const TScanChannelsCheck& check) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (d.bADCBulk || d.bADCDIOStream) {
        // The acquisition's stream owns the pipe; a scan would take its data or wait.  And
        // while the scan reads it, no acquisition starts (a callback restarting its own).
        if (ADCAcquisitionRunning(d)) return rc::kBusy;
        const ScanClaim claim(slot);
        if (!claim.Held()) return rc::kBusy;
        return d.bADCBulk ? ScanScanning(slot, scan, timeoutMS, check)
                          : ScanDigitalStream(slot, scan, check);
    }
    if (d.ImmADCs != 0) return ScanImmediate(slot, scan, check);
    return rc::kNoCapability;
}

std::vector<double> ScanAverages(const TScan& scan) {
    const std::uint32_t channels = scan.last - scan.first + 1;
    const std::uint32_t s = scan.block[kOversampleByte];
    std::vector<double> out(channels);
    for (std::uint32_t p = 0; p < channels; ++p) {
        if (s == 0) {
            out[p] = scan.samples[p];
            continue;
        }
        const std::uint16_t* first = scan.samples.data() + std::size_t{p} * (s + 1);
        std::uint32_t sum = 0;
        for (std::uint32_t j = 1; j <= s; ++j)
            sum += first[j];
        out[p] = static_cast<double>(sum) / s;
    }
    return out;
}

std::vector<double> ScanVolts(const TDeviceData& d, const TScan& scan, double postScale) {
    std::vector<double> volts = ScanAverages(scan);
    const bool averaged = scan.block[kOversampleByte] != 0;
    for (std::uint32_t p = 0; p < volts.size(); ++p) {
        if (!averaged) {
            volts[p] = volts[p] * 5 / 65536;
            continue;
        }
        const std::uint32_t ch = scan.first + p;
        const std::size_t group = std::min<std::size_t>(ch >> d.RangeShift, kScratchBlockSize - 1);
        volts[p] = CountToVolts(volts[p], scan.block[group] & 7);
        if (postScale != 1.0) volts[p] *= postScale;
    }
    return volts;
}

namespace {

// The caller's array covers elements first .. last (checked before the scan is taken).
template <class T> TScanChannelsCheck Covers(T* pBuf) {
    return [pBuf](std::uint32_t first, std::uint32_t last) {
        auto* at = reinterpret_cast<std::uint8_t*>(pBuf) + std::size_t{first} * sizeof(T);
        return norvex::CallerWritable(at, std::size_t{last - first + 1} * sizeof(T))
                   ? rc::kSuccess
                   : rc::kNoAccess;
    };
}

// Writes a scan's channel values into elements first .. last of the caller's array.
template <class T> std::uint32_t Deliver(T* pBuf, const TScan& scan, const std::vector<T>& values) {
    auto* at = reinterpret_cast<std::uint8_t*>(pBuf) + std::size_t{scan.first} * sizeof(T);
    return norvex::SafeWrite(at, values.data(), values.size() * sizeof(T)) ? rc::kSuccess
                                                                           : rc::kNoAccess;
}

// The module has an ADC that scans (any kind), and the caller gave an array.
std::uint32_t CheckScanArgs(std::uint32_t deviceIndex, const void* pBuf) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bADCBulk && !d.bADCDIOStream && d.ImmADCs == 0) return rc::kNoCapability;
    return pBuf == nullptr ? rc::kInvalidParameter : rc::kSuccess;
}

// The scan functions resolve the index once: siReloadOnly reloads the table once a call,
// and every later step names the slot it found.
std::uint32_t GetScanCounts(std::uint32_t deviceIndex, std::uint16_t* pBuf,
                            std::int32_t timeoutMS) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    if (const std::uint32_t r = CheckScanArgs(slot, pBuf)) return r;
    TScan scan;
    if (const std::uint32_t r = ReadOneScan(slot, scan, timeoutMS, Covers(pBuf))) return r;
    const std::vector<double> averages = ScanAverages(scan);
    std::vector<std::uint16_t> counts(averages.size());
    for (std::size_t p = 0; p < counts.size(); ++p)
        counts[p] = static_cast<std::uint16_t>(std::nearbyint(averages[p]));
    return Deliver(pBuf, scan, counts);
}

// Volts of a scan into the caller's array; a triggered scan's volts are delivered also when
// it timed out, and carry no post-scale.
std::uint32_t GetScanVolts(std::uint32_t deviceIndex, double* pBuf, std::int32_t timeoutMS) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    if (const std::uint32_t r = CheckScanArgs(slot, pBuf)) return r;
    TScan scan;
    const std::uint32_t r = ReadOneScan(slot, scan, timeoutMS, Covers(pBuf));
    if (r != rc::kSuccess && !(r == rc::kTimeout && timeoutMS != 0)) return r;
    const TDeviceData& d = Device(slot);
    const double postScale = timeoutMS == 0 ? d.ImmADCPostScale : 1.0;
    if (const std::uint32_t e = Deliver(pBuf, scan, ScanVolts(d, scan, postScale))) return e;
    return r;
}

std::int32_t TriggerTimeout(std::int32_t timeoutMS) {
    return timeoutMS <= 0 ? 1 : timeoutMS;
}

std::uint32_t GetChannelVImpl(std::uint32_t deviceIndex, std::uint32_t channel, double* pVolts) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    const std::uint32_t count = (d.bADCBulk || d.bADCDIOStream) ? d.ADCMUXChannels : d.ImmADCs;
    if (count == 0) return rc::kNoCapability;
    if (channel >= count) return rc::kInvalidIndex;
    if (pVolts == nullptr) return rc::kInvalidParameter;
    if (!norvex::CallerWritable(pVolts, sizeof *pVolts)) return rc::kNoAccess;
    std::vector<double> volts(count, kNoValue);
    if (const std::uint32_t r = GetScanVolts(slot, volts.data(), 0)) return r;
    return norvex::WriteArg(pVolts, volts[channel]) ? rc::kSuccess : rc::kNoAccess;
}

std::uint32_t GetCalRefVImpl(std::uint32_t deviceIndex, std::uint32_t calRefIndex, double* pRef) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bADCBulk || d.ConfigBytes < 20) return rc::kNoCapability;
    if (calRefIndex > 1) return rc::kInvalidIndex;
    if (pRef == nullptr) return rc::kInvalidParameter;
    if (!norvex::CallerWritable(pRef, sizeof *pRef)) return rc::kNoAccess;
    TADCBlock saved{};
    if (const std::uint32_t r = ReadADCConfig(slot, saved.data())) return r;
    TADCBlock block{};
    block[0] = saved[0];
    const bool bipolar = (saved[0] & 1) != 0;
    block[kCalModeByte] =
        static_cast<std::uint8_t>(calRefIndex == 0 ? (bipolar ? 5 : 1) : (bipolar ? 7 : 3));
    block[kOversampleByte] = 255; // channel 0 alone, averaged over 255 samples
    std::vector<double> volts(d.ADCMUXChannels, kNoValue);
    const std::uint32_t r = RestoreBlockIfRaised(slot, saved.data(), [&] {
        const std::uint32_t written = WriteADCConfig(slot, block.data());
        // Without the reference selected the scan would measure channel 0's input instead.
        return written != rc::kSuccess ? written : GetScanVolts(slot, volts.data(), 0);
    });
    const std::uint32_t restored = WriteADCConfig(slot, saved.data());
    if (r != rc::kSuccess) return r;
    if (restored != rc::kSuccess) return restored;
    return norvex::WriteArg(pRef, volts[0]) ? rc::kSuccess : rc::kNoAccess;
}

std::uint32_t GetImmediateImpl(std::uint32_t deviceIndex, std::uint32_t channel,
                               std::uint16_t* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bADCBulk) return rc::kNoCapability;
    if (ADCAcquisitionRunning(d)) return rc::kBusy;
    if (!norvex::WriteArg<std::uint16_t>(pData, 0)) return rc::kNoAccess;
    return SoftwareStart(slot, static_cast<std::uint16_t>(channel));
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ADC_GetScan(uint32_t DeviceIndex, uint16_t* pBuf) {
    return norvex::Guarded([&] { return GetScanCounts(DeviceIndex, pBuf, 0); });
}

KORIX_API uint32_t KORIX_CC ADC_GetScanV(uint32_t DeviceIndex, double* pBuf) {
    return norvex::Guarded([&] { return GetScanVolts(DeviceIndex, pBuf, 0); });
}

KORIX_API uint32_t KORIX_CC ADC_GetTrigScan(uint32_t DeviceIndex, uint16_t* pBuf,
                                            int32_t TimeoutMS) {
    return norvex::Guarded(
        [&] { return GetScanCounts(DeviceIndex, pBuf, TriggerTimeout(TimeoutMS)); });
}

KORIX_API uint32_t KORIX_CC ADC_GetTrigScanV(uint32_t DeviceIndex, double* pBuf,
                                             int32_t TimeoutMS) {
    return norvex::Guarded(
        [&] { return GetScanVolts(DeviceIndex, pBuf, TriggerTimeout(TimeoutMS)); });
}

KORIX_API uint32_t KORIX_CC ADC_GetChannelV(uint32_t DeviceIndex, uint32_t Channel,
                                            double* pVolts) {
    return norvex::Guarded([&] { return GetChannelVImpl(DeviceIndex, Channel, pVolts); });
}

KORIX_API uint32_t KORIX_CC ADC_GetCalRefV(uint32_t DeviceIndex, uint32_t CalRefIndex,
                                           double* pRef) {
    return norvex::Guarded([&] { return GetCalRefVImpl(DeviceIndex, CalRefIndex, pRef); });
}

KORIX_API uint32_t KORIX_CC ADC_GetImmediate(uint32_t DeviceIndex, uint32_t Channel,
                                             uint16_t* pData) {
    return norvex::Guarded([&] { return GetImmediateImpl(DeviceIndex, Channel, pData); });
}

} // extern "C"
