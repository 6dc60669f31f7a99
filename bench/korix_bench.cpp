// Costs of the library's hot paths, measured against simulated modules. A benchmark named
// X_Baseline is the least work X itself demands, and its counter "goal" the most X may take
// as a multiple of it; scripts/bench.sh prints X as a ratio to its baseline.
#include "device_table.h"
#include "discovery.h"
#include "driver_request.h"
#include "korix.h"
#include "norvex/caller_memory.h"
#include "platform.h"
#include "sim_usb.h"

#include <benchmark/benchmark.h>

#include <cstring>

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

} // namespace

BENCHMARK_MAIN();
