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

// Stream mode into a callback that touches every sample, on a C0E8 card whose DMA
// completes as soon as it is asked (the card costs only the filling of each chunk): the
// time per chunk of samples, against a memcpy of the same bytes.  The goal: at least
// half memcpy's speed.
std::atomic<std::uint64_t> g_streamedSamples{0};
std::atomic<std::uint32_t> g_sampleSum{0};

void TALMOR_CALLBACK SumSamples(uint64_t, uint32_t, uint32_t n, uint32_t* samples) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        sum += samples[i];
    g_sampleSum.fetch_add(sum, std::memory_order_relaxed);
    g_streamedSamples.fetch_add(n, std::memory_order_release);
}

void StreamToCallback(benchmark::State& state) {
    const auto chunkBytes = static_cast<std::uint32_t>(state.range(0));
    talmor::os::InstallPlatform(&talmorsim::Bus::Instance().Platform());
    talmor::LibraryStop();
    talmorsim::Bus::Instance().Reset();
    auto card = talmorsim::Bus::Instance().Plug(0xC0E8);
    card->RecordTranscript(false);
    card->SetDmaMode(talmorsim::Card::DmaMode::kInstant);
    card->Poke(32, 4, chunkBytes);
    talmor::LibraryStart();
    ADC_SetDifferential(0, 0);
    ADC_SetChannelCount(0, 0, TALMOR_ALL_CHANNELS);
    ADC_SetCallback(0, 0, TALMOR_CALLBACK_RAW, reinterpret_cast<TALMOR_PCALLBACK>(&SumSamples));
    g_streamedSamples = 0;
    if (ADC_AcquireStream(0, 0) != 0) state.SkipWithError("the stream did not start");
    std::uint64_t wanted = 0;
    for (auto _ : state) {
        wanted += chunkBytes / 4;
        while (g_streamedSamples.load(std::memory_order_acquire) < wanted)
            std::this_thread::yield();
    }
    ADC_AcquireEnd(0, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunkBytes);
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (chunkBytes / 4), benchmark::Counter::kIsRate);
    talmor::LibraryStop();
}
BENCHMARK(StreamToCallback)->Arg(65536)->UseRealTime();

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
BENCHMARK(StreamToCallback_Baseline)->Arg(65536)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
