// Costs of TALMOR's hot paths, measured against simulated cards (see korix_bench.cpp for
// the pairing of X with X_Baseline and its "goal" counter).
#include "board_table.h"
#include "platform.h"
#include "sim_pci.h"
#include "talmor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A 0C40 card (16-bit sequencers) as the only board, its requests not recorded.
void StartOneCard() {
    talmor::os::InstallPlatform(&talmorsim::Bus::Instance().Platform());
    talmor::LibraryStop();
    talmorsim::Bus::Instance().Reset();
    talmorsim::Bus::Instance().Plug(0x0C40)->RecordTranscript(false);
    talmor::LibraryStart();
}

// One channel in volts: an immediate scan of both sequencers (the range writes, then per
// sequencer a FIFO reset, the control read, 15 commands, 15 FIFO reads and a reset: 68
// driver requests) under the board's locks, and one sample turned into volts.
void ImmediateVoltsRead(benchmark::State& state) {
    StartOneCard();
    double volts = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ADC_GetImmediateV(0, 0, &volts, 3, 1));
        benchmark::DoNotOptimize(volts);
    }
    talmor::LibraryStop();
}
BENCHMARK(ImmediateVoltsRead);

// One register read through the same path: the export, the port request block and one
// round trip through the simulated driver.  The read in volts cannot take fewer than its
// 68 such requests; the goal allows a fifth more for the locks and the conversion.
void ImmediateVoltsRead_Baseline(benchmark::State& state) {
    StartOneCard();
    for (auto _ : state)
        benchmark::DoNotOptimize(PIO_In32(0, 48));
    talmor::LibraryStop();
    state.counters["goal"] = 82.0;
}
BENCHMARK(ImmediateVoltsRead_Baseline);

// Stream mode into a callback that reads every sample, on a C0E8 card whose DMA costs
// nothing (the buffer is not written) and ends each transfer as soon as the application
// has taken the chunk before it (the callback ends the next transfer, then reads its
// chunk; the library delivers the next chunk meanwhile): the time per chunk of samples,
// against a memcpy of the same bytes.  The goal: at least half memcpy's speed.
std::atomic<std::uint64_t> g_streamedSamples{0};
std::atomic<std::uint32_t> g_sampleSum{0};
std::atomic<bool> g_ending{false};
talmorsim::Card* g_streamCard = nullptr;

// Ends the stream's pending transfer, waiting for the library to issue it.
void EndNextTransfer() {
    while (!g_ending.load(std::memory_order_acquire) && g_streamCard->CompleteDma(1) == 0)
        std::this_thread::yield();
}

void TALMOR_CALLBACK SumSamples(uint64_t, uint32_t, uint32_t n, uint32_t* samples) {
    EndNextTransfer();
    // Sixteen sums side by side in vector registers, as an application that reads its
    // samples as fast as memcpy does would.
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    Lanes a{}, b{}, c{}, d{};
    std::uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Lanes v[4];
        std::memcpy(v, samples + i, sizeof v);
        a += v[0];
        b += v[1];
        c += v[2];
        d += v[3];
    }
    const Lanes all = a + b + c + d;
    std::uint32_t sum = all[0] + all[1] + all[2] + all[3];
    for (; i < n; ++i)
        sum += samples[i];
    g_sampleSum.fetch_add(sum, std::memory_order_relaxed);
    g_streamedSamples.fetch_add(n, std::memory_order_release);
    g_streamedSamples.notify_one();
}

void StreamToCallback(benchmark::State& state) {
    const auto chunkBytes = static_cast<std::uint32_t>(state.range(0));
    talmor::os::InstallPlatform(&talmorsim::Bus::Instance().Platform());
    talmor::LibraryStop();
    talmorsim::Bus::Instance().Reset();
    auto card = talmorsim::Bus::Instance().Plug(0xC0E8);
    card->RecordTranscript(false);
    card->SetDmaMode(talmorsim::Card::DmaMode::kStepped);
    card->SetDmaFill(false);
    card->Poke(32, 4, chunkBytes);
    g_streamCard = card.get();
    talmor::LibraryStart();
    ADC_SetCallback(0, 0, TALMOR_CALLBACK_RAW, reinterpret_cast<TALMOR_PCALLBACK>(&SumSamples));
    g_streamedSamples = 0;
    g_ending = false;
    if (ADC_AcquireStream(0, 0) != 0) state.SkipWithError("the stream did not start");
    EndNextTransfer(); // the first; the callback ends each next one
    std::uint64_t wanted = 0;
    for (auto _ : state) {
        wanted += chunkBytes / 4;
        for (std::uint64_t now = g_streamedSamples.load(std::memory_order_acquire); now < wanted;
             now = g_streamedSamples.load(std::memory_order_acquire))
            g_streamedSamples.wait(now, std::memory_order_acquire);
    }
    g_ending = true;
    ADC_AcquireEnd(0, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunkBytes);
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (chunkBytes / 4), benchmark::Counter::kIsRate);
    talmor::LibraryStop();
    g_streamCard = nullptr;
}
BENCHMARK(StreamToCallback)->Arg(65536)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

void StreamToCallback_Baseline(benchmark::State& state) {
    const auto chunkBytes = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint32_t> from(chunkBytes / 4, 0x00010203), to(chunkBytes / 4);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), chunkBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunkBytes);
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (chunkBytes / 4), benchmark::Counter::kIsRate);
    state.counters["goal"] = 2.0;
}
BENCHMARK(StreamToCallback_Baseline)->Arg(65536)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
