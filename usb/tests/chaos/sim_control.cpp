// The simulation's hand on the modules, exported by the chaos build of the KORIX library
// (korix_chaos), so that a program that only loads the library can pull modules out, plug
// them in again, raise gate edges and inject transfer faults at random moments.  The
// simulated bus lives inside the loaded library: nothing else reaches it.  The shipped
// library exports none of this.
#include "sim_usb.h"

#include <cstdint>
#include <memory>
#include <vector>

#ifdef _WIN32
#define CHAOS_SIM_API extern "C" __declspec(dllexport)
#else
#define CHAOS_SIM_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

using korixsim::Bus;
using korixsim::Module;
using korixsim::Transport;

std::vector<std::shared_ptr<Module>> PluggedModules() {
    std::vector<std::shared_ptr<Module>> plugged;
    for (auto& m : Bus::Instance().Modules())
        if (m->Plugged()) plugged.push_back(m);
    return plugged;
}

std::shared_ptr<Module> PluggedModule(std::uint32_t k) {
    auto plugged = PluggedModules();
    if (plugged.empty()) return nullptr;
    return plugged[k % plugged.size()];
}

// A module's description: product ID in bits 0-15, transport in bits 16-23 (0 CyUSB3,
// 1 CyUSB2, 2 WinUSB, 3 loader), bit 24 the older firmware.
std::uint32_t Describe(const Module& m) {
    return m.Pid() | static_cast<std::uint32_t>(m.GetTransport()) << 16 |
           (m.NewerFirmware() ? 0u : 1u << 24);
}

} // namespace

// Modules plugged now.
CHAOS_SIM_API std::uint32_t KorixChaosSim_Plugged() {
    try {
        return static_cast<std::uint32_t>(PluggedModules().size());
    } catch (...) {
        return 0;
    }
}

// The description of the (k mod plugged)-th plugged module, 0xFFFFFFFF when none is.
CHAOS_SIM_API std::uint32_t KorixChaosSim_Describe(std::uint32_t k) {
    try {
        auto m = PluggedModule(k);
        return m ? Describe(*m) : 0xFFFFFFFF;
    } catch (...) {
        return 0xFFFFFFFF;
    }
}

// Unplugs the (k mod plugged)-th plugged module; its description, 0xFFFFFFFF when none is.
CHAOS_SIM_API std::uint32_t KorixChaosSim_Unplug(std::uint32_t k) {
    try {
        auto m = PluggedModule(k);
        if (!m) return 0xFFFFFFFF;
        const std::uint32_t description = Describe(*m);
        Bus::Instance().Unplug(m);
        return description;
    } catch (...) {
        return 0xFFFFFFFF;
    }
}

// Plugs a new module of a description (a new serial number: another module of the kind).
CHAOS_SIM_API std::uint32_t KorixChaosSim_Plug(std::uint32_t description) {
    try {
        const auto transport = static_cast<Transport>((description >> 16) & 0xFF);
        if (transport > Transport::Loader) return 87;
        auto m = Bus::Instance().Plug(static_cast<std::uint16_t>(description), transport);
        if (description & 1u << 24) m->SetFirmwareQueryReply(korixsim::kOlderFirmwareReply);
        return 0;
    } catch (...) {
        return 1359;
    }
}

// A rising edge on a counter's gate input of the (k mod plugged)-th module (low, then
// high): a watched gate captures the counter's count for a waiting CTR_WaitForGate.
CHAOS_SIM_API std::uint32_t KorixChaosSim_GateEdge(std::uint32_t k, std::uint32_t counter) {
    try {
        auto m = PluggedModule(k);
        if (!m || m->Counters().blocks == 0) return 1349;
        const unsigned n = counter % (3 * m->Counters().blocks);
        m->SetCounterGate(n / 3, n % 3, false);
        m->SetCounterGate(n / 3, n % 3, true);
        return 0;
    } catch (...) {
        return 1359;
    }
}

// A transfer fault on the (k mod plugged)-th module: kind 0 fails its next transfer with
// `arg`, 1 stalls endpoint `arg` (until the pipe is aborted), 2 makes its next control
// read short (`arg` bytes), 3 fails the read of endpoint 0x86 after `arg` more bytes with
// 31.
CHAOS_SIM_API std::uint32_t KorixChaosSim_Fault(std::uint32_t k, std::uint32_t kind,
                                                std::uint32_t arg) {
    try {
        auto m = PluggedModule(k);
        if (!m) return 2;
        switch (kind) {
        case 0:
            m->FailNext(arg);
            break;
        case 1:
            m->StallPipe(static_cast<std::uint8_t>(arg));
            break;
        case 2:
            m->ShortNext(arg);
            break;
        case 3:
            m->FailBulkReadAfter(0x86, arg, 31);
            break;
        default:
            return 87;
        }
        return 0;
    } catch (...) {
        return 1359;
    }
}
