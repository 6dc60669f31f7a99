// Fast scans: repeated one-scan measurements in volts with the set-up done once.  An
// initialisation saves the module's ADC configuration block on the host and writes a
// "fast" block; each scan arms a bulk acquisition of exactly one scan, waits for it and
// converts it; a reset writes the saved block back.
//   - The IT variant scans channels 0 up (at most 64 at initialisation), switches the
//     module's fast mode on (request 0xD4), and starts each scan itself with a rising edge
//     of counter 2 of block 0 (a change from mode 0 to mode 1).
//   - The plain variant keeps the module's scan limits and leaves the pacing to the
//     counters the application has started.
#include "adc.h"
#include "bulk_acquire.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/caller_memory.h"
#include "requests.h"
#include "result_codes.h"
#include "slot_threads.h"
#include "transport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace korix {

namespace {

// Trigger mode of a fast block: counter pacing (bit 0) and scan (bit 2); bit 4 is kept.
constexpr std::uint8_t kFastTrigger = 0x05;
constexpr std::uint8_t kKeptTriggerBits = 0x10;
// The IT variant scans at most this many channels from channel 0.
constexpr std::uint32_t kMaxITChannels = 64;
// The counter whose rising output edge starts an IT scan: block 0, counter 2; its modes.
constexpr std::uint32_t kEdgeCounter = 2;
constexpr std::uint32_t kEdgeLowMode = 0;
constexpr std::uint32_t kEdgeHighMode = 1;
// How long a scan may take, from the arm to its last sample.
constexpr auto kScanWait = std::chrono::milliseconds(1000);
// The blocks' range codes: bytes 0 to 15.
constexpr std::size_t kRangeCodes = 16;

// The samples of each slot's scan, written by the worker.  A scan that times out leaves
// its acquisition running into them, so they belong to the slot, not to the call, and are
// resized only while no acquisition runs.
std::array<std::vector<std::uint16_t>, kMaxDevices>& ScanSamples() {
    static std::array<std::vector<std::uint16_t>, kMaxDevices> samples;
    return samples;
}

// Resolves, opens and checks for a scanning ADC with a full block.
std::uint32_t OpenFast(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    return d.bADCBulk && d.ConfigBytes >= 20 ? rc::kSuccess : rc::kNoCapability;
}

// A host copy of a block: sized to the module's block, zero-filled when new.
void Size(std::vector<std::uint8_t>& block, const TDeviceData& d) {
    block.resize(d.ConfigBytes, 0);
}

// The scan limits of a block: first in the low nibbles, last in the high ones (byte 20
// only on modules whose block has it).
void EncodeScanLimits(const TDeviceData& d, std::vector<std::uint8_t>& block, std::uint32_t first,
                      std::uint32_t last) {
    block[kScanLimitsByte] = static_cast<std::uint8_t>((first & 0x0F) | (last & 0x0F) << 4);
    if (d.ConfigBytes > kHighScanLimitsByte)
        block[kHighScanLimitsByte] = static_cast<std::uint8_t>((first >> 4 & 0x0F) | (last & 0xF0));
}

// Saves the module's block into `saved`, writes the fast block built from it, and (IT
// variant) switches the fast mode on; a failure after the save writes the saved block back.
std::uint32_t InitFast(std::uint32_t deviceIndex, bool it) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenFast(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    std::vector<std::uint8_t>& fast = it ? d.FastITConfig : d.CSA_FastConfig;
    std::vector<std::uint8_t>& saved = it ? d.FastITBakConfig : d.CSA_FastBakConfig;
    Size(fast, d);
    Size(saved, d);
    if (const std::uint32_t r = ReadADCConfig(slot, saved.data())) return r;
    std::fill(fast.begin(), fast.end(), 0);
    std::copy_n(saved.begin(), kRangeCodes, fast.begin());
    fast[kTriggerModeByte] =
        static_cast<std::uint8_t>((saved[kTriggerModeByte] & kKeptTriggerBits) | kFastTrigger);
    if (it) {
        EncodeScanLimits(d, fast, 0, std::min(d.ADCMUXChannels, kMaxITChannels) - 1);
        fast[kOversampleByte] = std::max<std::uint8_t>(saved[kOversampleByte], 3);
    } else {
        fast[kScanLimitsByte] = saved[kScanLimitsByte];
        if (d.ConfigBytes > kHighScanLimitsByte)
            fast[kHighScanLimitsByte] = saved[kHighScanLimitsByte];
        fast[kOversampleByte] = std::max<std::uint8_t>(saved[kOversampleByte], 1);
    }
    std::uint32_t r = WriteADCConfig(slot, fast.data());
    if (r == rc::kSuccess && it) {
        const std::uint8_t on = 1;
        r = ControlOut(slot, req::kADCFastMode, req::kADCFastModeValue, 0, sizeof on, &on);
    }
    if (r != rc::kSuccess) WriteADCConfig(slot, saved.data());
    return r;
}

std::uint32_t SetITChannelsImpl(std::uint32_t deviceIndex, std::uint32_t count) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenFast(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (d.FastITConfig.size() < 20) return rc::kNotReady;
    // No channel at all would name channels 0 to 255 of the block's nibbles.
    if (count == 0) return rc::kInvalidParameter;
    const std::uint32_t k = std::min(count, d.ADCMUXChannels);
    EncodeScanLimits(d, d.FastITConfig, 0, k - 1);
    return WriteADCConfig(slot, d.FastITConfig.data());
}

// One scan with the fast block: armed as a bulk acquisition of exactly one scan, started
// (IT variant) by counter 2's edge, averaged and converted into elements first .. last.
std::uint32_t GetFast(std::uint32_t deviceIndex, double* pBuf, bool it) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenFast(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    const std::vector<std::uint8_t> fast = it ? d.FastITConfig : d.CSA_FastConfig;
    // A scan before any initialisation has no block to be decoded by.
    if (fast.size() < d.ConfigBytes || fast.size() < 20) return rc::kNotReady;
    std::uint32_t first = 0, last = 0;
    DecodeScanLimits(d, fast.data(), first, last);
    if (last < first || last >= d.ADCMUXChannels) return rc::kInvalidData;
    const std::uint32_t channels = last - first + 1;
    const std::uint32_t s = fast[kOversampleByte];
    const std::uint32_t perChannel = s + 1;
    auto* out = reinterpret_cast<std::uint8_t*>(pBuf) + std::size_t{first} * sizeof(double);
    if (pBuf == nullptr || !norvex::CallerWritable(out, std::size_t{channels} * sizeof(double)))
        return rc::kNoAccess;
    if (ADCAcquisitionRunning(d)) return rc::kBusy;
    std::vector<std::uint16_t>& samples = ScanSamples()[slot];
    samples.assign(std::size_t{channels} * perChannel, 0);
    std::uint32_t r = rc::kSuccess;
    {
        // The call waits on the scan's worker: a removal that its own counter writes (or the
        // worker) find is only marked until it is done with it, as closing the slot ends
        // and frees the worker.
        RemovalDeferred deferred;
        TADCWorker* worker = nullptr;
        r = StartBulkAcquire(slot, static_cast<std::uint32_t>(samples.size() * 2), samples.data(),
                             &worker);
        if (r == rc::kSuccess && it) {
            // The edge must come after the arm, or it starts nothing.
            worker->WaitArmed(kScanWait);
            r = CTR_8254Mode(slot, 0, kEdgeCounter, kEdgeLowMode);
            if (r == rc::kSuccess) r = CTR_8254Mode(slot, 0, kEdgeCounter, kEdgeHighMode);
        }
        if (r == rc::kSuccess) {
            if (!worker->WaitFinished(kScanWait))
                r = rc::kTimeout;
            else if ((r = worker->Result()) == rc::kSuccess && worker->BytesLeft() != 0)
                r = rc::kHandleEOF;
        }
    }
    if (CloseIfMarkedRemoved(slot)) return rc::kDeviceRemoved;
    if (r != rc::kSuccess) return r;
    std::vector<double> volts(channels);
    for (std::uint32_t p = 0; p < channels; ++p) {
        const std::uint32_t ch = first + p;
        const std::size_t group = std::min<std::size_t>(ch >> d.RangeShift, kRangeCodes - 1);
        const std::uint32_t j0 = it && group == 0 ? std::min(s, 4u) : std::min(s, 1u);
        const std::uint16_t* at = samples.data() + std::size_t{p} * perChannel;
        // The samples came little-endian.
        std::uint32_t sum = 0;
        for (std::uint32_t j = j0; j <= s; ++j) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(at + j);
            sum += static_cast<std::uint32_t>(b[0] | b[1] << 8);
        }
        volts[p] = CountToVolts(static_cast<double>(sum) / (s - j0 + 1), fast[group] & 7);
    }
    return norvex::SafeWrite(out, volts.data(), volts.size() * sizeof(double)) ? rc::kSuccess
                                                                               : rc::kNoAccess;
}

std::uint32_t ResetFast(std::uint32_t deviceIndex, bool it) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenFast(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    const std::vector<std::uint8_t>& saved = it ? d.FastITBakConfig : d.CSA_FastBakConfig;
    // Nothing was saved: there is nothing to restore.
    if (saved.size() < d.ConfigBytes) return rc::kNotReady;
    if (const std::uint32_t r = WriteADCConfig(slot, saved.data())) return r;
    if (!it) return rc::kSuccess;
    const std::uint8_t off = 0;
    return ControlOut(slot, req::kADCFastMode, req::kADCFastModeValue, 0, sizeof off, &off);
}

std::uint32_t GetITScanImpl(std::uint32_t deviceIndex, double* pBuf) {
    if (const std::uint32_t r = InitFast(deviceIndex, true)) return r;
    const std::uint32_t scan = GetFast(deviceIndex, pBuf, true);
    const std::uint32_t reset = ResetFast(deviceIndex, true);
    return scan != rc::kSuccess ? scan : reset;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ADC_InitFastITScanV(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return InitFast(DeviceIndex, true); });
}

KORIX_API uint32_t KORIX_CC ADC_SetFastITScanVChannels(uint32_t DeviceIndex, uint32_t NewChannels) {
    return norvex::Guarded([&] { return SetITChannelsImpl(DeviceIndex, NewChannels); });
}

KORIX_API uint32_t KORIX_CC ADC_GetFastITScanV(uint32_t DeviceIndex, double* pData) {
    return norvex::Guarded([&] { return GetFast(DeviceIndex, pData, true); });
}

KORIX_API uint32_t KORIX_CC ADC_ResetFastITScanV(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return ResetFast(DeviceIndex, true); });
}

KORIX_API uint32_t KORIX_CC ADC_GetITScanV(uint32_t DeviceIndex, double* pBuf) {
    return norvex::Guarded([&] { return GetITScanImpl(DeviceIndex, pBuf); });
}

KORIX_API uint32_t KORIX_CC ADC_InitFastScanV(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return InitFast(DeviceIndex, false); });
}

KORIX_API uint32_t KORIX_CC ADC_GetFastScanV(uint32_t DeviceIndex, double* pData) {
    return norvex::Guarded([&] { return GetFast(DeviceIndex, pData, false); });
}

KORIX_API uint32_t KORIX_CC ADC_ResetFastScanV(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return ResetFast(DeviceIndex, false); });
}

} // extern "C"
