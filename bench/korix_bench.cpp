// Costs of the library's hot paths, measured against simulated modules. A benchmark named
// X_Baseline is the least work X itself demands, and its counter "goal" the most X may take
// as a multiple of it; scripts/bench.sh prints X as a ratio to its baseline.
#include "adc.h"
#include "device_table.h"
#include "discovery.h"
#include "driver_request.h"
#include "korix.h"
#include "norvex/caller_memory.h"
#include "platform.h"
#include "sim_usb.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One vendor control read through the kernel-driver transport: the request block, the
// private copy, the I/O-control round trip through the simulated driver and the copy back.
void VendorReadDriverPath(benchmark::State& state) {
    korixsim::Bus::Instance().Reset();
    korixsim::Bus::Instance().Plug(0x8001, korixsim::Transport::CyUSB3);
    korix::os::InstallPlatform(korixsim::Bus::Instance().Platform());
    korix::LibraryLoad();
    KORIX_ReloadDeviceLinks();
    unsigned char buf[64];
    for (auto _ : state) {
        uint32_t size = sizeof buf;
        benchmark::DoNotOptimize(GenericVendorRead(0, 6, 0x0302, 0, &size, buf));
    }
}
BENCHMARK(VendorReadDriverPath);

// Stands for the driver: a call the compiler cannot see through or leave out.
[[gnu::noinline]] bool DriverStandIn(void* request, std::uint32_t size) {
    benchmark::DoNotOptimize(request);
    return size != 0;
}

// What the read cannot do without: the request block copied once, one call through a
// pointer to the driver, and the one fault-free write of the caller's 64-byte buffer.
void VendorReadDriverPath_Baseline(benchmark::State& state) {
    bool (*volatile driver)(void*, std::uint32_t) = DriverStandIn;
    korix::TDriverRequest block{};
    block.bmRequestType = 0xC0;
    block.bRequest = 6;
    block.wValue = 0x0302;
    block.wLength = 64;
    block.Timeout = korix::kDriverTimeout;
    block.BufferOffset = korix::kDriverRequestSize;
    block.BufferLength = 64;
    unsigned char request[sizeof block];
    const unsigned char reply[64] = {};
    unsigned char buf[64];
    for (auto _ : state) {
        std::memcpy(request, &block, sizeof block);
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(driver(request, sizeof request));
        benchmark::DoNotOptimize(norvex::SafeWrite(buf, reply, sizeof buf));
        benchmark::ClobberMemory();
    }
    state.counters["goal"] = 2.0;
}
BENCHMARK(VendorReadDriverPath_Baseline);

// One digital port written and one read through the kernel-driver transport against a
// simulated 8001: the same driver path as a vendor control read, so their baseline is that
// read (a product-name read through GenericVendorRead) and the goal allows half as much again
// for the ports' own checks and the host copy of the outputs.
void AttachDigitalModule() {
    korixsim::Bus::Instance().Reset();
    korixsim::Bus::Instance().Plug(0x8001, korixsim::Transport::CyUSB3);
    korix::os::InstallPlatform(korixsim::Bus::Instance().Platform());
    korix::LibraryLoad();
    KORIX_ReloadDeviceLinks();
}

void ControlReadBaseline(benchmark::State& state) {
    AttachDigitalModule();
    unsigned char buf[64];
    for (auto _ : state) {
        uint32_t size = sizeof buf;
        benchmark::DoNotOptimize(GenericVendorRead(0, 6, 0x0302, 0, &size, buf));
    }
    state.counters["goal"] = 1.5;
}

void DigitalByteWrite(benchmark::State& state) {
    AttachDigitalModule();
    std::uint8_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(DIO_Write8(0, 1, value++));
}
BENCHMARK(DigitalByteWrite);
void DigitalByteWrite_Baseline(benchmark::State& state) {
    ControlReadBaseline(state);
}
BENCHMARK(DigitalByteWrite_Baseline);

void DigitalByteRead(benchmark::State& state) {
    AttachDigitalModule();
    std::uint8_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DIO_Read8(0, 1, &value));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(DigitalByteRead);
void DigitalByteRead_Baseline(benchmark::State& state) {
    ControlReadBaseline(state);
}
BENCHMARK(DigitalByteRead_Baseline);

// Counts to volts.  The least work a conversion demands is moving its counts once, so its
// baseline is a memcpy of the same bytes.

// The 16 channels of a scan, each in its own range code.
std::vector<std::uint8_t> ScanCodes() {
    std::vector<std::uint8_t> codes(16);
    for (std::size_t c = 0; c < codes.size(); ++c)
        codes[c] = static_cast<std::uint8_t>(c % 8);
    return codes;
}

std::vector<std::uint16_t> Counts(std::size_t n) {
    std::vector<std::uint16_t> counts(n);
    for (std::size_t i = 0; i < n; ++i)
        counts[i] = static_cast<std::uint16_t>(i * 40503u);
    return counts;
}

// The host's share of ADC_GetScanV after the transfer: a full 16-channel scan (16 x 64
// samples) averaged per channel and turned into volts in each channel's range.
void ScanToVolts(benchmark::State& state) {
    korix::TDeviceData d;
    korix::TScan scan;
    scan.samples = Counts(korix::kMaxScanSamples);
    scan.first = 0;
    scan.last = 15;
    const std::vector<std::uint8_t> codes = ScanCodes();
    std::copy(codes.begin(), codes.end(), scan.block.begin());
    scan.block[korix::kOversampleByte] = 63;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan.samples.data());
        std::vector<double> volts = korix::ScanVolts(d, scan, 1.0);
        benchmark::DoNotOptimize(volts.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                            korix::kMaxScanSamples);
}
BENCHMARK(ScanToVolts);

void MemcpyBaseline(benchmark::State& state, std::size_t bytes) {
    std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ScanToVolts_Baseline(benchmark::State& state) {
    MemcpyBaseline(state, 2 * korix::kMaxScanSamples);
}
BENCHMARK(ScanToVolts_Baseline);

// A 1 MiB block of counts of a 16-channel acquisition, channel after channel, into volts.
constexpr std::size_t kBlockBytes = 1 << 20;

void BlockCountsToVolts(benchmark::State& state) {
    const std::vector<std::uint16_t> counts = Counts(kBlockBytes / 2);
    const std::vector<std::uint8_t> codes = ScanCodes();
    std::vector<double> volts(counts.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(counts.data());
        korix::CountsToVolts(counts.data(), counts.size(), codes.data(), codes.size(),
                             volts.data());
        benchmark::DoNotOptimize(volts.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockBytes));
}
BENCHMARK(BlockCountsToVolts);

// The goal: at least a quarter of memcpy's bandwidth over the counts.
void BlockCountsToVolts_Baseline(benchmark::State& state) {
    MemcpyBaseline(state, kBlockBytes);
    state.counters["goal"] = 4.0;
}
BENCHMARK(BlockCountsToVolts_Baseline);

// A bulk read of a simulated 8040 streaming free-running counting samples (the "zero-cost"
// module): the I/O-control round trip through the simulated driver and the samples made
// straight into the caller's buffer.  Its baseline is what any read into a caller's buffer
// demands: the fault-free check that the buffer takes the bytes, a copy of as many bytes,
// and the fault-free write of the count read.  Reported in bytes a second.
// A fresh simulated bus with one kernel-driver module in slot 0 of a loaded library.
std::shared_ptr<korixsim::Module> AttachOnly(std::uint16_t pid) {
    korixsim::Bus::Instance().Reset();
    auto m = korixsim::Bus::Instance().Plug(pid, korixsim::Transport::CyUSB3);
    korix::os::InstallPlatform(korixsim::Bus::Instance().Platform());
    korix::LibraryLoad();
    KORIX_ReloadDeviceLinks();
    return m;
}

void AdcStreamRead(benchmark::State& state) {
    auto m = AttachOnly(0x8040);
    m->SetAdcCountingSamples(true);
    std::uint8_t start[4] = {0x07, 0x00, 0x00, 0x01};
    GenericVendorWrite(0, 0xBC, 0, 0, sizeof start, start);
    const auto size = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> buf(size);
    for (auto _ : state) {
        std::uint32_t n = 0;
        benchmark::DoNotOptimize(KXB_GenericBulkIn(0, 0x86, buf.data(), size, &n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(AdcStreamRead)->Arg(65536);

// The least a read of state.range(0) bytes into a caller's buffer costs: the check that the
// buffer can be written, a copy into it, and the count written back.  Goal: 2x.
void CallerReadBaseline(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> from(size, 1), buf(size);
    std::uint32_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(norvex::CallerWritable(buf.data(), size));
        std::memcpy(buf.data(), from.data(), size);
        const auto n = static_cast<std::uint32_t>(size);
        benchmark::DoNotOptimize(norvex::SafeWrite(&count, &n, sizeof n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.counters["goal"] = 2.0;
}

void AdcStreamRead_Baseline(benchmark::State& state) {
    CallerReadBaseline(state);
}
BENCHMARK(AdcStreamRead_Baseline)->Arg(65536);

// One DIO_StreamFrame read of state.range(0) bytes (64 KiB: a block of the default 31744
// words and the rest) from a simulated 8008 whose reading stream costs nothing (a free
// clock): the library's checks, the two bulk transfers through the kernel-driver
// transport, and the input-port words made straight into the caller's buffer.
void DigitalStreamRead(benchmark::State& state) {
    auto m = AttachOnly(0x8008);
    m->SetDigitalStreamClock(korixsim::StreamClock::Free);
    if (DIO_StreamOpen(0, 1) != 0) {
        state.SkipWithError("no stream");
        return;
    }
    const auto words = static_cast<std::uint32_t>(state.range(0) / 2);
    std::vector<std::uint16_t> buf(words);
    for (auto _ : state) {
        std::uint32_t n = 0;
        benchmark::DoNotOptimize(DIO_StreamFrame(0, words, buf.data(), &n));
        benchmark::ClobberMemory();
    }
    DIO_StreamClose(0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(DigitalStreamRead)->Arg(65536);

void DigitalStreamRead_Baseline(benchmark::State& state) {
    CallerReadBaseline(state);
}
BENCHMARK(DigitalStreamRead_Baseline)->Arg(65536);

// The continuous pipeline: a simulated 8040 streaming free-running counting samples (as fast
// as the host reads), the reader thread, the pool and the delivery thread, and a callback
// that reads every byte (sums it) and follows the samples' sequence across buffers, 64 KiB
// a buffer.  One operation is 16 buffers delivered.  Counters: buffers lost or out of order
// (must be 0), and the pool's size at the end (it grows when the callback falls behind).
// The baseline copies the same 16 buffers with memcpy.
constexpr std::uint32_t kPipeBuffer = 64 * 1024;
constexpr std::uint32_t kPipeBuffersPerOp = 16;
// A pool past this many buffers (256 MiB) means the callback cannot keep up: the run stops.
constexpr std::uint32_t kPipePoolLimit = 4096;

// Sum of the bytes, eight at a time in 16-bit lanes (folded before they can overflow).
std::uint64_t SumBytes(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kLow = 0x00FF00FF00FF00FF;
    std::uint64_t total = 0;
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t lanes = 0;
        for (int k = 0; k < 128 && i + 8 <= n; ++k, i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            lanes += (w & kLow) + ((w >> 8) & kLow);
        }
        total += (lanes & 0xFFFF) + (lanes >> 16 & 0xFFFF) + (lanes >> 32 & 0xFFFF) + (lanes >> 48);
    }
    for (; i < n; ++i)
        total += p[i];
    return total;
}

struct PipelineSink {
    std::atomic<std::uint64_t> buffers{0};
    std::atomic<std::uint64_t> wanted{~std::uint64_t{0}};
    std::uint64_t sum = 0;
    std::uint64_t breaks = 0;
    std::uint16_t next = 0;
    std::mutex mutex;
    std::condition_variable signal;
};
PipelineSink* g_sink = nullptr;

void KORIX_VBCC PipelineCallback(std::uint8_t* p, std::uint32_t n, std::uint32_t, std::uint32_t) {
    if (p == nullptr || n < 2) return;
    PipelineSink& s = *g_sink;
    s.sum += SumBytes(p, n);
    std::uint16_t first, last;
    std::memcpy(&first, p, 2);
    std::memcpy(&last, p + (n & ~1u) - 2, 2);
    // A buffer that does not start where the last ended, or does not run on by one.
    if (first != s.next || static_cast<std::uint16_t>(last - first) != (n / 2 - 1) % 65536)
        ++s.breaks;
    s.next = static_cast<std::uint16_t>(last + 1);
    if (s.buffers.fetch_add(1, std::memory_order_release) + 1 >=
        s.wanted.load(std::memory_order_acquire)) {
        { std::lock_guard lock(s.mutex); }
        s.signal.notify_one();
    }
}

void ContinuousPipeline(benchmark::State& state) {
    korixsim::Bus::Instance().Reset();
    auto m = korixsim::Bus::Instance().Plug(0x8040, korixsim::Transport::CyUSB3);
    korix::os::InstallPlatform(korixsim::Bus::Instance().Platform());
    korix::LibraryLoad();
    KORIX_ReloadDeviceLinks();
    GetDevices();
    m->SetAdcCountingSamples(true);
    PipelineSink sink;
    g_sink = &sink;
    if (ADC_BulkContinuousCallbackStart(0, kPipeBuffer, 8, 0, PipelineCallback) != 0) {
        state.SkipWithError("no acquisition");
        return;
    }
    std::uint64_t target = kPipeBuffersPerOp; // the first operation is a warm-up's worth
    std::uint32_t blanks = 0, accessings = 0, gotDatas = 0;
    for (auto _ : state) {
        target += kPipeBuffersPerOp;
        sink.wanted.store(target, std::memory_order_release);
        std::unique_lock lock(sink.mutex);
        sink.signal.wait(lock,
                         [&] { return sink.buffers.load(std::memory_order_acquire) >= target; });
        lock.unlock();
        ADC_BulkContinuousDebug(0, &blanks, &accessings, &gotDatas);
        if (blanks + accessings + gotDatas > kPipePoolLimit) {
            state.SkipWithError("the pool keeps growing: the callback falls behind");
            break;
        }
    }
    ADC_BulkContinuousDebug(0, &blanks, &accessings, &gotDatas);
    ADC_BulkContinuousEnd(0, nullptr);
    benchmark::DoNotOptimize(sink.sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPipeBuffersPerOp *
                            kPipeBuffer);
    state.counters["lost_or_reordered"] = static_cast<double>(sink.breaks);
    // Throughput in units of what a USB 2.0 high-speed bulk pipe can carry (53.248 MB/s);
    // the host must not be the bottleneck: at least 20.
    state.counters["usb2_ceilings"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kPipeBuffersPerOp * kPipeBuffer / 53.248e6,
        benchmark::Counter::kIsRate);
    state.counters["pool_buffers"] = blanks + accessings + gotDatas;
    g_sink = nullptr;
}
BENCHMARK(ContinuousPipeline)->UseRealTime();

// The goal: at least half of memcpy's bandwidth over the same buffers.
void ContinuousPipeline_Baseline(benchmark::State& state) {
    std::vector<std::uint8_t> from(kPipeBuffer, 0x5A), to(kPipeBuffer);
    for (auto _ : state)
        for (std::uint32_t k = 0; k < kPipeBuffersPerOp; ++k) {
            benchmark::DoNotOptimize(from.data());
            std::memcpy(to.data(), from.data(), kPipeBuffer);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPipeBuffersPerOp *
                            kPipeBuffer);
    state.counters["goal"] = 2.0;
}
BENCHMARK(ContinuousPipeline_Baseline)->UseRealTime();

// Ring read-back: ADC_ReadData taking 2048 scans of 16 channels (one sample each: 64 KiB of
// counts) out of a running ring acquisition and converting them to volts.  The module's
// samples are queued, and waited for until they are in the ring, outside the timing (the
// quiet stream requests below keep the simulated module from streaming by itself), so a
// read finds its scans waiting.
constexpr std::uint32_t kRingScans = 2048;
constexpr std::uint32_t kRingChannels = 16;
constexpr std::size_t kRingReadBytes = std::size_t{kRingScans} * kRingChannels * 2;
constexpr std::uint32_t kRingBytes = 8u << 20;
constexpr std::uint32_t kReadsPerChunk = 32;

std::shared_ptr<korixsim::Module> AttachQuietAnalogModule() {
    korixsim::Bus::Instance().Reset();
    auto m = korixsim::Bus::Instance().Plug(0x8040, korixsim::Transport::CyUSB3);
    korix::os::InstallPlatform(korixsim::Bus::Instance().Platform());
    korix::LibraryLoad();
    KORIX_ReloadDeviceLinks();
    GetDevices();
    m->OnRequest(0xBC,
                 [](korixsim::Module&, const korix::os::SetupPacket& s,
                    std::vector<std::uint8_t>& data) -> std::uint32_t {
                     if (s.RequestType & 0x80) data.assign(4, 0);
                     return 0;
                 });
    return m;
}

void RingReadBack(benchmark::State& state) {
    auto m = AttachQuietAnalogModule();
    if (ADC_BulkContinuousRingStart(0, kRingBytes, 0) != 0) {
        state.SkipWithError("no ring");
        return;
    }
    std::uint8_t block[20] = {};
    for (std::uint32_t c = 0; c < kRingChannels; ++c)
        block[c] = static_cast<std::uint8_t>(c % 8);
    block[korix::kScanLimitsByte] = 0xF0;
    std::vector<std::uint8_t> chunk(kRingReadBytes * kReadsPerChunk);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i * 131);
    std::vector<double> volts(std::size_t{kRingScans} * kRingChannels);
    // Queues a chunk and waits until the ring holds it: the reader has read it all and waits
    // in its next read, and the delivery thread has handed every buffer over.
    auto feed = [&] {
        m->ClearTranscript();
        m->QueueBulkIn(0x86, chunk);
        for (;;) {
            std::size_t read = 0;
            for (const korixsim::Transfer& t : m->Transcript())
                if (t.kind == korixsim::Transfer::Kind::IoControl && t.code == 0x22004B)
                    read += t.count;
            std::uint32_t blanks = 0, accessings = 0, gotDatas = 0;
            ADC_BulkContinuousDebug(0, &blanks, &accessings, &gotDatas);
            // All read, the reader waiting in its next read, nothing queued or being copied.
            if (read >= chunk.size() && m->WaitForWaitingRead(0x86, std::chrono::milliseconds(0)) &&
                gotDatas == 0 && accessings == 1)
                return;
            std::this_thread::yield();
        }
    };
    std::uint32_t reads = 0;
    for (auto _ : state) {
        if (reads++ % kReadsPerChunk == 0) {
            state.PauseTiming();
            feed();
            state.ResumeTiming();
        }
        std::uint32_t scans = kRingScans;
        const std::uint32_t r = ADC_ReadData(0, block, &scans, volts.data(), 0);
        if (r != 0 || scans != kRingScans) {
            const std::string what =
                "short read: " + std::to_string(r) + ", " + std::to_string(scans) + " scans";
            state.SkipWithError(what.c_str());
            break;
        }
        benchmark::DoNotOptimize(volts.data());
        benchmark::ClobberMemory();
    }
    ADC_BulkContinuousEnd(0, nullptr);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRingReadBytes));
}
BENCHMARK(RingReadBack);

// The goal: at least a quarter of memcpy's bandwidth over the counts.
void RingReadBack_Baseline(benchmark::State& state) {
    MemcpyBaseline(state, kRingReadBytes);
    state.counters["goal"] = 4.0;
}
BENCHMARK(RingReadBack_Baseline);

// Analog output streaming: frames of 6400 points of five samples (the stream modules' own
// count: 64000 bytes a frame) queued with DACOutputFrame on a simulated 4001 on WinUSB of
// zero cost, which takes every block as it comes and counts what it plays, through the
// worker thread that sends the 8192-byte blocks.  One operation is one frame queued; a frame that
// finds the host queue full (21) is tried again.  Counters: samples lost (queued and not played by
// the close, must be 0) and usb2_ceilings, the throughput in units of a USB 2.0 high-speed bulk
// pipe (53.248 MB/s; must be at least 20).  The baseline copies the frame's bytes with memcpy.
constexpr std::uint32_t kDacFramePoints = 6400;
constexpr std::uint32_t kDacSamplesPerPoint = 5;
constexpr std::size_t kDacFrameBytes = std::size_t{2} * kDacFramePoints * kDacSamplesPerPoint;

void DacStreamPipeline(benchmark::State& state) {
    korixsim::Bus::Instance().Reset();
    auto m = korixsim::Bus::Instance().Plug(0x4001, korixsim::Transport::WinUSB);
    korix::os::InstallPlatform(korixsim::Bus::Instance().Platform());
    korix::LibraryLoad();
    KORIX_ReloadDeviceLinks();
    GetDevices();
    m->SetDacZeroCost(true);
    m->SetDacLog(false);
    double hz = 1e6;
    if (DACOutputOpen(0, &hz) != 0 || DACOutputSetCount(0, kDacSamplesPerPoint) != 0) {
        state.SkipWithError("no stream");
        return;
    }
    std::vector<std::uint16_t> frame(kDacFramePoints * kDacSamplesPerPoint);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint16_t>(i & 0xFFF);
    std::uint64_t frames = 0;
    for (auto _ : state) {
        std::uint32_t r;
        while ((r = DACOutputFrame(0, kDacFramePoints, frame.data())) == 21)
            std::this_thread::yield();
        if (r != 0) {
            state.SkipWithError(("frame: " + std::to_string(r)).c_str());
            break;
        }
        ++frames;
    }
    DACOutputClose(0);
    const std::uint64_t queued = frames * kDacFramePoints * kDacSamplesPerPoint;
    // A stream that ended on a block boundary gets the lone end-of-stream word as well when
    // the worker had sent every block by the close (else the newest block's last word
    // carries the mark).
    const korixsim::DacStreamState played = m->DacState();
    const std::uint64_t ending =
        (2 * queued) % 8192 == 0 && played.samplesPlayed == queued + 1 ? 1 : 0;
    state.counters["lost"] =
        static_cast<double>(queued + ending) - static_cast<double>(played.samplesPlayed);
    state.counters["usb2_ceilings"] = benchmark::Counter(
        static_cast<double>(frames) * kDacFrameBytes / 53.248e6, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * kDacFrameBytes));
}
BENCHMARK(DacStreamPipeline)->UseRealTime();

// The goal: at least a quarter of memcpy's bandwidth over the same bytes.
void DacStreamPipeline_Baseline(benchmark::State& state) {
    MemcpyBaseline(state, kDacFrameBytes);
    state.counters["goal"] = 4.0;
}
BENCHMARK(DacStreamPipeline_Baseline)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
