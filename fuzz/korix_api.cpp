// The KORIX API: sequences of calls of every exported function (korix_api_calls.h, from the
// export table) with arguments from edge values and the input, against simulated modules of
// many kinds, with modules removed and put back and transfer faults injected between the
// calls.  A finding: any sanitizer report, a call that hangs, or a result code outside the
// codes the export table declares for the function (korix_result_codes.h).
//
// Each input starts with the same modules in the same slots.  When it ends, every module it
// removed or gave a fault is replaced by a fresh one in the same port (the others keep what
// was written into them: their EEPROM, their configuration), and reloading the device table
// ends every acquisition, stream and monitor the input started (closing a slot ends its
// threads before its handles close).  API_FUZZ_FRESH=1 starts every input from a fresh bus
// (slower; for running one input as it ran first, when a finding needs that).  api_fuzz.h
// has the shared parts and the other environment variables.
#include "api_fuzz.h"
#include "device_table.h"
#include "korix.h"
#include "korix_api_calls.h"
#include "korix_result_codes.h"
#include "norvex/last_error.h"
#include "sim_usb.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using korixsim::Bus;
using korixsim::Module;
using korixsim::Transport;
namespace fs = std::filesystem;

// The modules of every input, in slot order: each kind of module the library drives, both
// transports, the older firmware, a product the library does not know, and a module in its
// loader that a firmware upload replaces.
struct Kind {
    std::uint16_t pid;
    Transport transport;
    bool olderFirmware;
};
constexpr Kind kModules[] = {
    {0x8001, Transport::CyUSB3, false}, // digital ports, counters, debounce, timing generator
    {0x8040, Transport::CyUSB3, false}, // scanning ADC with a counter block
    {0x4001, Transport::CyUSB3, false}, // analog output stream
    {0x8070, Transport::CyUSB3, false}, // slow-wave outputs, flash, immediate inputs
    {0x800C, Transport::CyUSB3, false}, // digital stream carrying the analog output, SPI
    {0x8180, Transport::CyUSB2, false}, // ADC samples in the digital stream
    {0x8020, Transport::WinUSB, false}, // five counter blocks with routable gates
    {0x8010, Transport::CyUSB3, true},  // watchdog on the older firmware
    {0x8012, Transport::CyUSB3, false}, // watchdog, mapping, PWM, latches
    {0x8154, Transport::WinUSB, false}, // scanning ADC with a board range
    {0x8036, Transport::CyUSB3, false}, // immediate inputs
    {0x8008, Transport::CyUSB2, false}, // digital stream, SPI
    {0x8013, Transport::CyUSB3, false}, // not a product the library knows
    {0x0001, Transport::Loader, false}, // waits for its firmware
};
constexpr std::uint32_t kSlots = std::size(kModules) - 1; // the loader takes no slot

// Calls that may wait for the simulation (data that does not come, room that does not free):
// the watchdog frees them early.  Every other call gets time to finish on its own.
constexpr std::string_view kMayWait[] = {
    "KXB_GenericBulkIn", "KXB_GenericBulkOut", "DEB_BulkOut",      "CTR_WaitForGate",
    "DIO_StreamFrame",   "ADC_GetTrigScan",    "ADC_GetTrigScanV", "ADC_ReadData",
    "DACOutputFrame",    "DACOutputFrameRaw",  "DACOutputClose",   "DACOutputCloseNoEnd",
    "ADC_GetFastScanV",  "ADC_GetFastITScanV", "ADC_GetITScanV",   "DACOutputLoadProcess",
    "DACOutputProcess",  "DACDirect",          "DACMultiDirect",   "DACSetBoardRange",
    "ADC_BulkAbort"};
constexpr auto kWaitPatience = std::chrono::milliseconds(3);
constexpr auto kPatience = std::chrono::milliseconds(300);

// Errors the simulated transfers are made to fail with: none (31), the removal errors and
// errors the library names no code for.
constexpr std::uint32_t kFaults[] = {0, 31, 1167, 1617, 2, 6, 121, 1, 22};

constexpr std::size_t kMaxSteps = 160;
// Every so many inputs the bus starts afresh, so what the modules keep does not pile up.
constexpr std::uint64_t kFreshEvery = 1000;

// Values some parameters take more often than any other (the rest come from api_fuzz.h).
struct Favourite {
    std::string_view parameter;
    std::vector<std::uint64_t> values;
};
const Favourite kFavourites[] = {
    {"Pipe", {0x02, 0x06, 0x82, 0x86, 0x06 | 0x80}},
    {"Method", {0, 1, 5, 86}},
    {"Mode", {0, 1, 2, 3, 5, 6}},
    {"BlockIndex", {0, 1, 2, 5}},
    {"CounterIndex", {0, 1, 2, 3, 14, 15}},
    {"BufSize", {512, 1024, 1784, 2048, 4096, 8192, 65536}},
    {"BufCount", {0, 1, 2, 3, 16}},
    {"RingBytes", {4095, 4096, 8192, 65536, 1048576}},
    {"BlockUnits", {0, 1, 2, 8, 16}},
    {"FramePoints", {1, 2, 4, 64, 1024, 6400, 6401}},
    {"NumSamples", {1, 2, 64, 4096, 0x1FFFF, 0x20000}},
    {"TimeoutMS", {0, 1, 2, 5}},
    {"Sector", {0, 1, 31, 32}},
    {"StartAddress", {0, 1, 2, 255, 256, 0x1FFFFE, 0x200000}},
    {"Channel", {0, 1, 2, 3, 7, 15, 16, 95, 96}},
    {"NewCount", {0, 1, 2, 8, 9, 16, 17}},
    {"NewChannels", {0, 1, 2, 16, 64, 65}},
    {"CalMode", {0, 1, 2, 3, 5, 7}},
    {"Request", {0xA2, 0xB5, 0x10, 0x11, 0x3C, 0xBC, 0xD2}},
};

// ------------------------------------------------------------------------------------
// The callbacks of continuous acquisitions.

void KORIX_VBCC Ignore(uint8_t*, uint32_t, uint32_t, uint32_t) {}

// Ends its own acquisition from inside its first call (the context is its device index).
void KORIX_VBCC EndOwn(uint8_t* pBuf, uint32_t, uint32_t flags, uint32_t context) {
    if (pBuf != nullptr && (flags & KORIX_CONT_FLAG_LAST) == 0) {
        std::uint32_t status = 0;
        ADC_BulkContinuousEnd(context, &status);
    }
}

// ------------------------------------------------------------------------------------
// Files the calibration and firmware functions are given, made once in a folder of the run.

struct Files {
    fs::path dir;
    std::string cal2, cal1, calShort, dac, dacBad, dacShort, missing, save, badDir, list;
    std::vector<std::string> calNames, saveNames, lists;

    Files() {
        dir = fs::temp_directory_path() / ("korix_api_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::vector<std::uint8_t> tables(4 * 65536);
        for (std::size_t i = 0; i < 2 * 65536; ++i) {
            tables[2 * i] = static_cast<std::uint8_t>(i);
            tables[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
        }
        cal2 = Write("cal2.bin", std::string(tables.begin(), tables.end()));
        cal1 = Write("cal1.bin", std::string(tables.begin(), tables.begin() + 131072));
        calShort = Write("short.bin", std::string(100, '\1'));
        std::string text;
        for (unsigned i = 0; i < 65536; ++i)
            text += std::to_string(i) + "\n";
        dac = Write("dac.txt", text);
        dacBad = Write("dacbad.txt", "12\n13\nx\n");
        dacShort = Write("dacshort.txt", "1\n2\n3\n");
        const std::string hex = Write("fw.hex", ":0400000001020304F2\n:00000001FF\n");
        list = "; firmware\n0001=" + hex + "\n";
        missing = (dir / "missing").string();
        save = (dir / "save.out").string();
        badDir = (dir / "no" / "such" / "folder" / "x").string();
        calNames = {cal2,     cal1,     calShort, dac,      dacBad,  dacShort, missing,
                    ":AUTO:", ":NORM:", ":1TO1:", ":NONE:", ":BAD:", "",       dir.string()};
        saveNames = {save, badDir, dir.string(), ""};
        lists = {list, "", "8001=" + missing, "zz=" + hex, "0001=" + dac, "\r\n;\n"};
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string Write(const char* name, const std::string& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
};

// ------------------------------------------------------------------------------------
// The fuzzer.

class KorixApiFuzzer {
  public:
    KorixApiFuzzer()
        : watchdog_([this] { Rescue(); }, [this] { return notes_.Describe(called_, memory_); }) {
        apifuzz::FuzzerName() = "korix_api";
        std::atexit(apifuzz::PrintTotals);
        korix::os::InstallPlatform(Bus::Instance().Platform());
        korix::LibraryLoad();
        for (std::size_t i = 0; i < korix_api_calls::kCount; ++i) {
            codes_[i] = FindKorixResultCodes(korix_api_calls::kNames[i]);
            if (codes_[i] == nullptr) std::abort(); // the two generated tables disagree
            for (std::string_view w : kMayWait)
                if (w == korix_api_calls::kNames[i]) mayWait_[i] = true;
        }
    }

    void Run(const std::uint8_t* data, std::size_t size) {
        ++apifuzz::Totals().inputs;
        FuzzedDataProvider in(data, size);
        in_ = &in;
        if (modules_.empty() || freshEveryInput_ || ++inputs_ % kFreshEvery == 0) Fresh();
        for (std::size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
            const std::size_t n =
                in.ConsumeIntegralInRange<std::size_t>(0, korix_api_calls::kCount + kActions - 1);
            if (n < korix_api_calls::kCount)
                CallOne(n);
            else
                Act(n - korix_api_calls::kCount);
        }
        // Every module the input changed goes back to a fresh one in its port; everything the
        // input started ends with its slot, and the table is the same as before it.
        if (rescued_.exchange(false)) dirty_.assign(dirty_.size(), true);
        for (std::size_t i = 0; i < modules_.size(); ++i)
            if (dirty_[i] || !modules_[i]->Plugged()) Replace(i);
        dirty_.assign(dirty_.size(), false);
        // Modules that came back from their loader stay behind the others: a few are kept.
        notes_.Begin("KORIX_ReloadDeviceLinks");
        called_ = "KORIX_ReloadDeviceLinks (the reload at the end of the input)";
        watchdog_.Enter(kPatience);
        if (Bus::Instance().Modules().size() > modules_.size() + 4)
            Fresh();
        else
            KORIX_ReloadDeviceLinks();
        watchdog_.Leave();
        in_ = nullptr;
    }

    // What the generated calls ask for (korix_api_calls.h).
    template <class T> T Arg(std::string_view parameter) {
        const T v = Decode<T>(parameter);
        notes_.Note(parameter, v);
        return v;
    }
    bool Vb() { return in_->ConsumeIntegralInRange<int>(0, 7) == 0; }
    template <class R> void Result(std::string_view name, R result) {
        called_ = name;
        result_ = static_cast<std::uint64_t>(result);
    }

  private:
    static constexpr std::size_t kActions = 9;

    // A fresh bus: the same modules, found in the same slots.
    void Fresh() {
        KORIX_ReloadDeviceLinks(); // ends what runs on the modules about to go
        Bus::Instance().Reset();
        modules_.clear();
        for (const Kind& k : kModules) {
            auto m = Bus::Instance().Plug(k.pid, k.transport);
            if (k.olderFirmware) m->SetFirmwareQueryReply(korixsim::kOlderFirmwareReply);
            modules_.push_back(m);
        }
        dirty_.assign(modules_.size(), false);
        KORIX_ReloadDeviceLinks();
    }

    // A fresh module in the port of module i.
    void Replace(std::size_t i) {
        modules_[i] = Bus::Instance().Replace(modules_[i]);
        if (kModules[i].olderFirmware)
            modules_[i]->SetFirmwareQueryReply(korixsim::kOlderFirmwareReply);
    }

    void CallOne(std::size_t index) {
        const std::string_view name = korix_api_calls::kNames[index];
        notes_.Begin(name);
        deviceIndex_ = 0;
        called_ = name;
        const norvex::FunctionCodes& f = *codes_[index];
        const std::uint32_t sentinel = 0xDEADC0DE;
        if (f.lastError) norvex::SetLastError(sentinel);
        watchdog_.Enter(mayWait_[index] ? kWaitPatience : kPatience);
        korix_api_calls::Call(index, *this);
        watchdog_.Leave();
        ++apifuzz::Totals().calls;
        if (apifuzz::Tracing())
            std::fprintf(stderr, "%s -> %" PRIu64 "\n", notes_.Describe(called_, memory_).c_str(),
                         result_);
        if (f.returns == norvex::Returns::kCode) {
            if (!f.Allows(static_cast<std::uint32_t>(result_)))
                apifuzz::Undeclared(notes_.Describe(called_, memory_), f, result_, false);
        } else if (f.lastError) {
            const std::uint32_t e = KORIX_GetLastError();
            if (e == sentinel || !f.Allows(e))
                apifuzz::Undeclared(notes_.Describe(called_, memory_), f, e, true);
        }
    }

    // A wait the simulation would never end: every pipe of every module stalls (any address
    // a call may have named), as a pipe whose device stopped answering does, and the waiting
    // transfer fails.
    void Rescue() {
        rescued_ = true;
        for (const auto& m : Bus::Instance().Modules())
            for (unsigned pipe = 0; pipe < 256; ++pipe)
                m->StallPipe(static_cast<std::uint8_t>(pipe));
    }

    // A module that an action changes (its port's number, which is its slot's while no
    // module has left): it is replaced when the input ends.
    std::size_t AnyModule() {
        const std::size_t i = in_->ConsumeIntegralInRange<std::size_t>(0, modules_.size() - 1);
        dirty_[i] = true;
        return i;
    }
    std::uint32_t Fault() {
        return kFaults[in_->ConsumeIntegralInRange<std::size_t>(0, std::size(kFaults) - 1)];
    }

    // One action on the simulation between calls (traced as the test API that does it).
    void Act(std::size_t action) {
        FuzzedDataProvider& in = *in_;
        switch (action) {
        case 0: { // a module leaves
            const std::size_t i = AnyModule();
            Bus::Instance().Unplug(modules_[i]);
            apifuzz::Trace("module %zu: Unplug", i);
            ++apifuzz::Totals().removals;
            break;
        }
        case 1: { // a module plugged into a port, in place of the one there (or gone)
            const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, modules_.size() - 1);
            Replace(i);
            apifuzz::Trace("module %zu: Replace", i);
            ++apifuzz::Totals().removals;
            break;
        }
        case 2: { // the next transfer fails
            const std::size_t i = AnyModule();
            const std::uint32_t error = Fault();
            const bool setError = in.ConsumeBool();
            modules_[i]->FailNext(error, setError);
            apifuzz::Trace("module %zu: FailNext(%u, %d)", i, error, int{setError});
            ++apifuzz::Totals().faults;
            break;
        }
        case 3: { // the next control read comes back short
            const std::size_t i = AnyModule();
            const auto bytes = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
            modules_[i]->ShortNext(bytes);
            apifuzz::Trace("module %zu: ShortNext(%u)", i, bytes);
            ++apifuzz::Totals().faults;
            break;
        }
        case 4: { // a pipe stalls, or a bulk write takes less than it is given
            const std::size_t i = AnyModule();
            if (in.ConsumeBool()) {
                const std::uint8_t pipe = Pipe(in);
                modules_[i]->StallPipe(pipe);
                apifuzz::Trace("module %zu: StallPipe(0x%02X)", i, unsigned{pipe});
            } else {
                const auto bytes = in.ConsumeIntegralInRange<std::uint32_t>(0, 1024);
                const auto count = in.ConsumeIntegralInRange<unsigned>(1, 4);
                modules_[i]->ShortBulkWrites(bytes, count);
                apifuzz::Trace("module %zu: ShortBulkWrites(%u, %u)", i, bytes, count);
            }
            ++apifuzz::Totals().faults;
            break;
        }
        case 5: { // a stream read fails or comes short part-way
            const std::size_t i = AnyModule();
            const std::uint64_t after = in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 20);
            if (in.ConsumeBool()) {
                const std::uint32_t error = Fault();
                modules_[i]->FailBulkReadAfter(0x86, after, error);
                apifuzz::Trace("module %zu: FailBulkReadAfter(0x86, %" PRIu64 ", %u)", i, after,
                               error);
            } else {
                const auto length = in.ConsumeIntegralInRange<std::uint32_t>(0, 511);
                modules_[i]->ShortBulkReadAfter(0x86, after, length);
                apifuzz::Trace("module %zu: ShortBulkReadAfter(0x86, %" PRIu64 ", %u)", i, after,
                               length);
            }
            ++apifuzz::Totals().faults;
            break;
        }
        case 6: { // an analog output stream's write fails part-way
            const std::size_t i = AnyModule();
            const std::uint64_t after = in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 18);
            const std::uint32_t error = Fault();
            modules_[i]->FailDacWriteAfter(after, error);
            apifuzz::Trace("module %zu: FailDacWriteAfter(%" PRIu64 ", %u)", i, after, error);
            ++apifuzz::Totals().faults;
            break;
        }
        case 7: { // the outside world: a trigger, a gate edge
            const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, modules_.size() - 1);
            const std::shared_ptr<Module>& m = modules_[i];
            m->FireAdcTrigger();
            apifuzz::Trace("module %zu: FireAdcTrigger", i);
            const unsigned counters = m->Counters().blocks;
            if (counters != 0) {
                const unsigned block = in.ConsumeIntegralInRange<unsigned>(0, counters - 1);
                const unsigned counter = in.ConsumeIntegralInRange<unsigned>(0, 2);
                m->SetCounterGate(block, counter, false);
                m->SetCounterGate(block, counter, true);
                apifuzz::Trace("module %zu: SetCounterGate(%u, %u) low, then high", i, block,
                               counter);
            }
            break;
        }
        default: { // the library's threads get some time
            const int us = in.ConsumeIntegralInRange<int>(0, 2000);
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            apifuzz::Trace("sleep %d us", us);
            break;
        }
        }
    }

    static std::uint8_t Pipe(FuzzedDataProvider& in) {
        constexpr std::uint8_t kPipes[] = {0x02, 0x06, 0x82, 0x86};
        return kPipes[in.ConsumeIntegralInRange<std::size_t>(0, 3)];
    }

    // A device index: mostly a slot that holds a module, else a special or invalid index.
    std::uint32_t DeviceIndex() {
        FuzzedDataProvider& in = *in_;
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            return KORIX_siFirst;
        case 1:
            return KORIX_siOnly;
        case 2:
            return in.ConsumeIntegralInRange<int>(0, 7) == 0 ? KORIX_siReloadOnly : KORIX_siFirst;
        case 3:
            return in.ConsumeBool() ? KORIX_MAX_DEVICES : apifuzz::Integer<std::uint32_t>(in);
        default:
            return in.ConsumeIntegralInRange<std::uint32_t>(0, kSlots);
        }
    }

    template <class T> T Decode(std::string_view parameter) {
        FuzzedDataProvider& in = *in_;
        if constexpr (std::is_same_v<T, const char*>) {
            return Text(parameter);
        } else if constexpr (std::is_same_v<T, PContCallback>) {
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                return nullptr;
            case 1:
                return &EndOwn;
            default:
                return &Ignore;
            }
        } else if constexpr (std::is_pointer_v<T>) {
            // One request a snapshot of a few bytes: a buffer of a mebibyte is half a million
            // requests.
            if (called_ == "DIO_CSA_ReadAllString" && parameter == "pBuffer")
                return static_cast<T>(memory_.Writable(in.ConsumeIntegralInRange(0, 4096), in));
            return apifuzz::Pointer<T>(in, memory_);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(apifuzz::Real(in));
        } else {
            if (parameter == "DeviceIndex") {
                deviceIndex_ = DeviceIndex();
                return static_cast<T>(deviceIndex_);
            }
            if (parameter == "Context" && in.ConsumeIntegralInRange<int>(0, 3) != 0)
                return static_cast<T>(deviceIndex_); // what EndOwn ends
            T v = apifuzz::Integer<T>(in);
            for (const Favourite& f : kFavourites)
                if (f.parameter == parameter && in.ConsumeBool()) {
                    v = static_cast<T>(
                        f.values[in.ConsumeIntegralInRange<std::size_t>(0, f.values.size() - 1)]);
                    break;
                }
            return Bounded(parameter, v);
        }
    }

    // The library allocates what these ask for (a pool of BufCount buffers of BufSize bytes,
    // a ring of RingBytes) and keeps it: beyond some tens of MiB a call only measures the
    // machine.  Sizes the library refuses stay as they are.
    template <class T> static T Bounded(std::string_view parameter, T v) {
        constexpr std::uint64_t kMost = 1 << 24;
        const auto u = static_cast<std::uint64_t>(v);
        if (parameter == "BufCount") return static_cast<T>(u % 65);
        if ((parameter == "BufSize" && u % 512 == 0) || parameter == "RingBytes")
            return u > kMost ? static_cast<T>(u % kMost) : v;
        return v;
    }

    // A file name or list text, or text that cannot be read whole.
    const char* Text(std::string_view parameter) {
        FuzzedDataProvider& in = *in_;
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
            return nullptr;
        case 1:
            return static_cast<const char*>(memory_.NoAccess());
        case 2:
            return static_cast<const char*>(memory_.ReadOnly(in, false)); // no terminator
        default:
            break;
        }
        const std::vector<std::string>& names = parameter == "List"           ? files_.lists
                                                : parameter == "SaveFileName" ? files_.saveNames
                                                                              : files_.calNames;
        return names[in.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)].c_str();
    }

    Files files_;
    apifuzz::Memory memory_;
    apifuzz::CallNotes notes_;
    std::string_view called_;
    std::uint64_t result_ = 0;
    std::uint32_t deviceIndex_ = 0;
    FuzzedDataProvider* in_ = nullptr;
    std::vector<std::shared_ptr<Module>> modules_; // in their ports' order
    std::vector<bool> dirty_;                      // changed by an action of this input
    std::atomic<bool> rescued_{false};             // the watchdog stalled every pipe
    std::uint64_t inputs_ = 0;
    const bool freshEveryInput_ = [] {
        const char* v = std::getenv("API_FUZZ_FRESH");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    std::array<const norvex::FunctionCodes*, korix_api_calls::kCount> codes_{};
    std::array<bool, korix_api_calls::kCount> mayWait_{};
    apifuzz::Watchdog watchdog_; // last: its thread uses the fields above
};

KorixApiFuzzer& Fuzzer() {
    static auto* f = new KorixApiFuzzer; // lives until the process ends, as its watchdog does
    return *f;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzzer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzzer().Run(data, size);
    return 0;
}
