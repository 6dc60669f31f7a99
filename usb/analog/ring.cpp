// Ring acquisition: a continuous acquisition whose delivery thread copies every buffer into
// a ring of 16-bit samples, from which the application takes whole scans as volts.
//
// The ring has one writer (the delivery thread, RingSink) and one reader (ADC_ReadData);
// each moves only its own index, published with release and read with acquire, so a reader
// sees every sample below the write index it read.  A writer that laps the reader
// overwrites what was not read in time; the samples' lock keeps it from doing so while a
// read converts them (a torn sample would be a wrong voltage), and is held only for a copy
// in or a conversion out.  Scans are converted straight from the ring into
// the caller's array (the block conversion when each channel has one sample), with a
// scan's worth of scratch only for the one scan that wraps around the ring's end.  The
// writer holds its own ring and never looks at the device record.  When delivery ends,
// every waiting read is woken: an acquisition that ended by itself (the module removed, a
// stalled pipe, a transfer error) answers the reads that cannot be met with its error.
#include "adc.h"
#include "continuous.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "result_codes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korix {

struct TRingAcqData {
    std::vector<std::uint16_t> RingBuffer;
    std::atomic<std::uint32_t> iNextRead{0};
    std::atomic<std::uint32_t> iNextWrite{0};
    // hSem: a count of 0 or 1, given after each delivery (and when delivery ends or the
    // ring is released, so that a reader waiting without a deadline is not left waiting
    // for nothing).
    std::mutex semMutex;
    std::condition_variable semSignal;
    bool semCount = false;
    std::atomic<bool> released{false};
    // Delivery has ended; with the error that ended the reader (0: ended by its owner).
    std::atomic<bool> ended{false};
    std::atomic<std::uint32_t> endStatus{0};
    // Held while samples are copied in or converted out.
    std::mutex samplesMutex;
    // One scan, for a scan that wraps around the ring's end (under samplesMutex).
    std::vector<std::uint16_t> wrapScratch;

    void Release() {
        {
            std::lock_guard lock(semMutex);
            semCount = true;
        }
        semSignal.notify_one();
    }

    // No more data will come: delivery has ended, or the ring was released.
    bool Over() const { return ended.load() || released.load(); }
    // Wakes every waiting read for good: `flag` (ended or released) is set.
    void Finish(std::atomic<bool>& flag) {
        {
            std::lock_guard lock(semMutex);
            flag.store(true);
        }
        semSignal.notify_all();
    }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMinRingBytes = 4096;
constexpr std::uint32_t kUnitBytes = 512;
constexpr std::uint32_t kRingBufCount = 3;
// The digital-stream module's record: channel 0, channel 1, digital value high, low.
constexpr std::uint32_t kRecordWords = 4;
constexpr std::uint32_t kRecordOutputs = 3;

// The rings by slot; the record's pRingAcqData points at them.  ADC_ReadData holds a
// reference for its call, so a ring released meanwhile (the acquisition ended on another
// thread) outlives the read.
struct Rings {
    std::mutex mutex;
    std::array<std::shared_ptr<TRingAcqData>, kMaxDevices> slots;
};
Rings& RingTable() {
    static auto* r = new Rings; // lives until the process ends, as library threads may
    return *r;
}

std::uint32_t RingFill(const TRingAcqData& ring) {
    const auto length = static_cast<std::uint32_t>(ring.RingBuffer.size());
    const std::uint32_t w = ring.iNextWrite.load(std::memory_order_acquire);
    const std::uint32_t r = ring.iNextRead.load(std::memory_order_relaxed);
    return w >= r ? w - r : w + length - r;
}

// Waits for the next delivery until the deadline (none: no limit); false when no time was
// left.  The caller looks at the ring again either way.
bool WaitForRingData(TRingAcqData& ring, const std::optional<Clock::time_point>& deadline) {
    std::unique_lock lock(ring.semMutex);
    if (deadline) {
        if (Clock::now() > *deadline) return false;
        ring.semSignal.wait_until(lock, *deadline, [&] { return ring.semCount || ring.Over(); });
    } else {
        ring.semSignal.wait(lock, [&] { return ring.semCount || ring.Over(); });
    }
    ring.semCount = false;
    return true;
}

// What a scan is: channels first .. last (wrapping past the last channel of the module),
// P samples each, or the digital stream's four-word record.
struct ScanLayout {
    bool record = false;
    std::uint32_t channels = 0;      // C
    std::uint32_t perChannel = 1;    // P
    std::uint32_t samples = 0;       // Q = C x P
    std::uint32_t outputs = 0;       // values per scan
    std::vector<std::uint8_t> codes; // range code of each channel, in scan order
};

// Converts `scans` whole scans lying one after another in `samples`.
void ConvertContiguous(const ScanLayout& lay, const std::uint16_t* samples, std::size_t scans,
                       double* out) {
    if (lay.record) {
        for (std::size_t s = 0; s < scans; ++s, samples += kRecordWords, out += kRecordOutputs) {
            out[0] = CountToVolts(samples[0], lay.codes[0]);
            out[1] = CountToVolts(samples[1], lay.codes[1]);
            out[2] = static_cast<double>(std::uint32_t{samples[2]} << 16 | samples[3]);
        }
        return;
    }
    if (lay.perChannel == 1) {
        CountsToVolts(samples, scans * lay.channels, lay.codes.data(), lay.channels, out);
        return;
    }
    const auto p = static_cast<std::int32_t>(lay.perChannel);
    for (std::size_t s = 0; s < scans; ++s)
        for (std::uint32_t c = 0; c < lay.channels; ++c, samples += p) {
            std::int32_t sum = 0;
            for (std::int32_t k = 0; k < p; ++k)
                sum += samples[k];
            const std::uint8_t code = lay.codes[c];
            if (code & 1) sum = 2 * sum - p * 65536;
            if (!(code & 2)) sum *= 2;
            if (!(code & 4)) sum *= 5;
            *out++ = sum / 65536.0 / p;
        }
}

// Takes `scans` scans out of the ring from its read index into out (outputs per scan
// each) and advances the read index past them.
void ConvertRingScans(TRingAcqData& ring, const ScanLayout& lay, std::uint64_t scans, double* out) {
    std::lock_guard lock(ring.samplesMutex);
    const auto length = static_cast<std::uint32_t>(ring.RingBuffer.size());
    const std::uint16_t* base = ring.RingBuffer.data();
    std::uint32_t at = ring.iNextRead.load(std::memory_order_relaxed);
    while (scans > 0) {
        const std::uint64_t whole = std::min<std::uint64_t>(scans, (length - at) / lay.samples);
        if (whole > 0) {
            ConvertContiguous(lay, base + at, static_cast<std::size_t>(whole), out);
            out += whole * lay.outputs;
            at = static_cast<std::uint32_t>((at + whole * lay.samples) % length);
            scans -= whole;
            continue;
        }
        // The scan that wraps around the end.
        ring.wrapScratch.resize(lay.samples);
        const std::uint32_t tail = length - at;
        std::memcpy(ring.wrapScratch.data(), base + at, tail * sizeof *base);
        std::memcpy(ring.wrapScratch.data() + tail, base, (lay.samples - tail) * sizeof *base);
        ConvertContiguous(lay, ring.wrapScratch.data(), 1, out);
        out += lay.outputs;
        at = lay.samples - tail;
        --scans;
    }
    ring.iNextRead.store(at, std::memory_order_release);
}

std::uint32_t ScanLayoutOf(const TDeviceData& d, const std::uint8_t* block, ScanLayout& lay) {
    if (d.bADCDIOStream) {
        lay.record = true;
        lay.channels = kRecordWords;
        lay.samples = kRecordWords;
        lay.outputs = kRecordOutputs;
        lay.codes = {block[0 >> d.RangeShift], block[1 >> d.RangeShift]};
        return rc::kSuccess;
    }
    std::uint32_t first = 0, last = 0;
    DecodeScanLimits(d, block, first, last);
    if (first >= d.ADCMUXChannels || last >= d.ADCMUXChannels) return rc::kInvalidParameter;
    lay.channels = last >= first ? last - first + 1 : d.ADCMUXChannels - first + last + 1;
    lay.perChannel = block[kOversampleByte] + 1u;
    lay.samples = lay.channels * lay.perChannel;
    lay.outputs = lay.channels;
    for (std::uint32_t i = 0, ch = first; i < lay.channels; ++i, ch = (ch + 1) % d.ADCMUXChannels)
        lay.codes.push_back(block[ch >> d.RangeShift]);
    return rc::kSuccess;
}

// The delivery thread's receiver: copies every buffer's whole samples into its ring and
// gives the ring's semaphore.
class RingSink : public ContinuousSink {
  public:
    // The ring is given once the start's checks have passed, before any thread starts.
    void Attach(std::shared_ptr<TRingAcqData> ring) { ring_ = std::move(ring); }

    void Deliver(const std::uint8_t* pBuf, std::uint32_t BufSize) override {
        std::uint32_t n = BufSize / 2;
        if (n == 0) return;
        TRingAcqData& ring = *ring_;
        const auto length = static_cast<std::uint32_t>(ring.RingBuffer.size());
        std::uint32_t at = ring.iNextWrite.load(std::memory_order_relaxed);
        if (n > length) {
            // More than the ring holds: only the newest samples stay, where they would have.
            at = static_cast<std::uint32_t>((at + (n - length)) % length);
            pBuf += 2 * std::size_t{n - length};
            n = length;
        }
        const std::uint32_t first = std::min(n, length - at);
        {
            std::lock_guard lock(ring.samplesMutex);
            std::memcpy(ring.RingBuffer.data() + at, pBuf, 2 * std::size_t{first});
            std::memcpy(ring.RingBuffer.data(), pBuf + 2 * std::size_t{first},
                        2 * std::size_t{n - first});
            ring.iNextWrite.store(at + n >= length ? at + n - length : at + n,
                                  std::memory_order_release);
        }
        ring.Release();
    }

    void End(std::uint32_t status) override {
        ring_->endStatus.store(status);
        ring_->Finish(ring_->ended);
    }

  private:
    std::shared_ptr<TRingAcqData> ring_;
};

std::uint32_t RingStartImpl(std::uint32_t deviceIndex, std::uint32_t ringBytes,
                            std::uint32_t blockUnits) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bADCBulk && !d.bADCDIOStream) return rc::kNoCapability;
    ringBytes -= ringBytes % kUnitBytes;
    if (ringBytes < kMinRingBytes) return rc::kInvalidUserBuffer;
    if (blockUnits > ringBytes / kUnitBytes) return rc::kInvalidUserBuffer;
    ContinuousStart s;
    s.bufSize = blockUnits != 0 ? blockUnits * kUnitBytes
                                : (ringBytes + kMinRingBytes - 1) / kMinRingBytes * kUnitBytes;
    s.bufCount = kRingBufCount;
    s.context = slot;
    s.bufferFloor = false;
    // Each start has a ring of its own, made once every check has passed: a read may
    // still hold the ring of an earlier start.
    auto sink = std::make_shared<RingSink>();
    s.sink = sink;
    s.prepare = [sink, ringBytes](std::uint32_t at) {
        auto ring = std::make_shared<TRingAcqData>();
        ring->RingBuffer.assign(ringBytes / 2, 0);
        sink->Attach(ring);
        Rings& table = RingTable();
        std::lock_guard lock(table.mutex);
        table.slots[at] = std::move(ring);
        Device(at).pRingAcqData = table.slots[at].get();
        return rc::kSuccess;
    };
    return StartContinuous(slot, s);
}

std::uint32_t FullStartRingImpl(std::uint32_t deviceIndex, void* pConfigBuf,
                                std::uint32_t* pConfigBufSize, const char* calFileName,
                                double* pClockHz, std::uint32_t ringBytes,
                                std::uint32_t blockUnits) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bADCBulk && !d.bADCDIOStream) return rc::kNoCapability;
    if (d.ConfigBytes == 0) return rc::kNoCapability;
    if (pConfigBufSize == nullptr) return rc::kInvalidParameter;
    std::uint32_t size = 0;
    if (!norvex::ReadArg(pConfigBufSize, &size)) return rc::kNoAccess;
    if (size < d.ConfigBytes)
        return norvex::WriteArg(pConfigBufSize, d.ConfigBytes) ? rc::kInsufficientBuffer
                                                               : rc::kNoAccess;
    if (pConfigBuf == nullptr) return rc::kInvalidParameter;
    TADCBlock block{};
    if (!norvex::SafeRead(block.data(), pConfigBuf, d.ConfigBytes)) return rc::kNoAccess;
    if (pClockHz != nullptr && !norvex::CallerWritable(pClockHz, sizeof *pClockHz))
        return rc::kNoAccess;
    // Before anything is sent: the steps below would stop the running acquisition's clock,
    // rewrite its block and replace its calibration.
    if (ADCAcquisitionRunning(d)) return rc::kBusy;

    const bool paced = d.bADCBulk && (block[kTriggerModeByte] & 1) != 0;
    if (paced) {
        // Stops the sample clock: counters 1 and 2 set to their modes without a count.
        double stop = 0;
        if (const std::uint32_t r = CTR_StartOutputFreq(slot, 0, &stop)) return r;
    }
    if (const std::uint32_t r = ADC_SetConfig(slot, pConfigBuf, pConfigBufSize)) return r;
    if (d.bADCBulk && calFileName != nullptr) {
        const std::uint32_t r = ADC_SetCal(slot, calFileName);
        if (r != rc::kSuccess && r != rc::kNotSupported) return r;
    }
    if (const std::uint32_t r = RingStartImpl(slot, ringBytes, blockUnits)) return r;
    if (d.bADCDIOStream) {
        if (pClockHz != nullptr) norvex::WriteArg(pClockHz, d.RootClock);
    } else if (paced) {
        // Not reported: the ring runs, and the application may start the clock itself.
        CTR_StartOutputFreq(slot, 0, pClockHz);
    }
    return rc::kSuccess;
}

std::uint32_t ReadDataImpl(std::uint32_t deviceIndex, void* pConfigBuf, std::uint32_t* pScans,
                           double* pVolts, double waitSeconds) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    const TDeviceData& d = Device(slot);
    if (!d.bADCBulk && !d.bADCDIOStream) return rc::kNoCapability;
    if (!ContinuousRunning(slot)) return rc::kNotSupported;
    std::shared_ptr<TRingAcqData> ring;
    {
        Rings& table = RingTable();
        std::lock_guard lock(table.mutex);
        if (d.pRingAcqData == nullptr || table.slots[slot].get() != d.pRingAcqData)
            return rc::kNotSupported;
        ring = table.slots[slot];
    }
    if (pScans == nullptr) return rc::kInvalidParameter;
    std::uint32_t wanted = 0;
    if (!norvex::ReadArg(pScans, &wanted)) return rc::kNoAccess;
    if (wanted == 0) return rc::kSuccess;

    if (pConfigBuf == nullptr) return rc::kInvalidParameter;
    TADCBlock block{};
    const std::uint32_t blockBytes = std::min<std::uint32_t>(d.ConfigBytes, kScratchBlockSize);
    if (!norvex::SafeRead(block.data(), pConfigBuf, blockBytes)) return rc::kNoAccess;
    ScanLayout lay;
    if (const std::uint32_t r = ScanLayoutOf(d, block.data(), lay)) return r;
    if (pVolts == nullptr) return rc::kInvalidParameter;
    const std::uint64_t voltsBytes = std::uint64_t{wanted} * lay.outputs * sizeof(double);
    // Both outputs at once, before anything is taken out of the ring.
    if (voltsBytes > SIZE_MAX || !norvex::CallerWritable(pScans, sizeof *pScans, pVolts,
                                                         static_cast<std::size_t>(voltsBytes)))
        return rc::kNoAccess;
    if (std::isnan(waitSeconds)) return rc::kInvalidParameter;
    // The ring holds at most its length less one sample: more never comes together.
    const std::uint64_t capacity = ring->RingBuffer.size() - 1;
    const std::uint64_t total = std::uint64_t{lay.samples} * wanted;
    if (lay.samples > capacity || (waitSeconds < 0 && total > capacity))
        return rc::kInvalidParameter;

    std::optional<Clock::time_point> deadline;
    const double limit = std::fabs(waitSeconds);
    // Beyond about 30 000 years a deadline is no deadline.
    if (waitSeconds != 0 && limit < 1e12)
        deadline = Clock::now() + std::chrono::milliseconds(
                                      static_cast<std::int64_t>(std::nearbyint(limit * 1000)));

    // Whether no more data will come is read before the fill, so that the fill then counts
    // every sample delivered before the end.
    std::uint32_t delivered = 0;
    if (waitSeconds == 0) {
        delivered = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(RingFill(*ring) / lay.samples, wanted));
        ConvertRingScans(*ring, lay, delivered, pVolts);
    } else if (waitSeconds < 0) {
        for (;;) {
            const bool over = ring->Over();
            if (RingFill(*ring) >= total) {
                ConvertRingScans(*ring, lay, wanted, pVolts);
                delivered = wanted;
                break;
            }
            if (over || !WaitForRingData(*ring, deadline)) break;
        }
    } else {
        for (;;) {
            const bool over = ring->Over();
            const std::uint32_t n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(RingFill(*ring) / lay.samples, wanted - delivered));
            if (n > 0) {
                ConvertRingScans(*ring, lay, n, pVolts + std::size_t{delivered} * lay.outputs);
                delivered += n;
                if (delivered == wanted) break;
            }
            if (over || !WaitForRingData(*ring, deadline)) break;
        }
    }
    if (!norvex::WriteArg(pScans, delivered)) return rc::kNoAccess;
    if (delivered != 0) return rc::kSuccess;
    // Nothing: the time ran out (1460), or the acquisition ended by itself with an error.
    const std::uint32_t status = ring->ended.load() ? ring->endStatus.load() : 0;
    return status != 0 ? status : rc::kTimeout;
}

} // namespace

void ReleaseRing(std::uint32_t slot) {
    std::shared_ptr<TRingAcqData> ring;
    {
        Rings& table = RingTable();
        std::lock_guard lock(table.mutex);
        ring = std::move(table.slots[slot]);
        table.slots[slot].reset();
        if (ring && Device(slot).pRingAcqData == ring.get()) Device(slot).pRingAcqData = nullptr;
    }
    if (ring) ring->Finish(ring->released);
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ADC_BulkContinuousRingStart(uint32_t DeviceIndex, uint32_t RingBytes,
                                                        uint32_t BlockUnits) {
    return norvex::Guarded([&] { return RingStartImpl(DeviceIndex, RingBytes, BlockUnits); });
}

KORIX_API uint32_t KORIX_CC ADC_FullStartRing(uint32_t DeviceIndex, void* pConfigBuf,
                                              uint32_t* pConfigBufSize, const char* CalFileName,
                                              double* pClockHz, uint32_t RingBytes,
                                              uint32_t BlockUnits) {
    return norvex::Guarded([&] {
        return FullStartRingImpl(DeviceIndex, pConfigBuf, pConfigBufSize, CalFileName, pClockHz,
                                 RingBytes, BlockUnits);
    });
}

KORIX_API uint32_t KORIX_CC ADC_ReadData(uint32_t DeviceIndex, void* pConfigBuf, uint32_t* pScans,
                                         double* pVolts, double WaitSeconds) {
    return norvex::Guarded(
        [&] { return ReadDataImpl(DeviceIndex, pConfigBuf, pScans, pVolts, WaitSeconds); });
}

} // extern "C"
