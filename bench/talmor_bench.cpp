// Costs of TALMOR's hot paths, measured against simulated cards (see korix_bench.cpp for
// the pairing of X with X_Baseline and its "goal" counter).
#include "board_table.h"
#include "platform.h"
#include "sim_pci.h"
#include "talmor.h"

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
