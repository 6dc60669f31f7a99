// Costs of the library's hot paths, measured against simulated modules.
#include "device_table.h"
#include "discovery.h"
#include "korix.h"
#include "sim_usb.h"

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
