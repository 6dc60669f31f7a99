// KORIX's chaos program: application threads call the loaded library at random against
// simulated modules of many kinds (scanning ADCs, counters and gates, digital and analog
// output streams, a module with the older firmware, a module waiting for its firmware),
// starting and ending continuous acquisitions, rings, bulk acquisitions, output streams,
// digital streams and gate waits, with callbacks that end or restart their own
// acquisition; meanwhile modules are pulled out and plugged in again and the library is
// unloaded and loaded again at random moments.  It checks what always holds: no crash, no
// sanitizer report, every call returns within its bound, no callback after the call that
// ends its acquisition returned (or after the unload), one last call per acquisition and
// never two calls at once, every delivered buffer and every bulk acquisition continuing
// the samples before it (the simulated inputs count), and nothing of the library left
// after an unload.
//
// The program loads korix_chaos, the library built with the simulation's hand exported
// (sim_control.cpp), and calls everything through pointers resolved from it, so that each
// unload is real.  The application keeps the rules the library asks of it: configuration
// calls on one module from one thread at a time, no close or reload of a module while
// another of its threads uses it; apart from the close of a module whose output stream's
// close waits, which must be safe.
#define KORIX_STATIC // the declarations give the functions' types; the library is loaded
#include "korix.h"

#include "chaos.h"
#include "korix_result_codes.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <shared_mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The system errors the coordinator makes a module's transfers fail with: no reason given,
// a time-out, a module gone, an aborted transfer, a parameter the driver refused.
constexpr std::uint32_t kInjectedErrors[] = {31, 121, 1167, 995, 87};

using namespace norvex::chaos;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The library's functions

// clang-format off
#define KORIX_CHAOS_FUNCTIONS(X) \
    X(ResolveDeviceIndex) \
    X(GetDevices) \
    X(KORIX_CloseDevice) \
    X(KORIX_ReloadDeviceLinks) \
    X(ClearDevices) \
    X(GetDeviceHandle) \
    X(GetPipes) \
    X(GenericVendorRead) \
    X(GenericVendorWrite) \
    X(KXB_GenericBulkIn) \
    X(KXB_GenericBulkOut) \
    X(KORIX_AbortPipe) \
    X(KORIX_ResetChip) \
    X(QueryDeviceInfo) \
    X(GetDeviceSerialNumber) \
    X(GetDeviceUniqueStr) \
    X(GetDeviceBySerialNumber) \
    X(GetDeviceByEEPROMByte) \
    X(GetDeviceByEEPROMData) \
    X(KORIX_QuerySimplePNPData) \
    X(SelectDeviceViaUI) \
    X(CustomEEPROMRead) \
    X(CustomEEPROMWrite) \
    X(KORIX_FlashRead) \
    X(KORIX_FlashWrite) \
    X(KORIX_FlashEraseSector) \
    X(KORIX_ClearFIFO) \
    X(KORIX_GetStreamStatus) \
    X(KORIX_SetStreamingBlockSize) \
    X(KORIX_SaveStateAsDefaults) \
    X(KORIX_RestoreFactoryDefaults) \
    X(KORIX_SetDefaultsTable) \
    X(KORIX_GetDefaultsTable) \
    X(KORIX_SetGlobalTickRate) \
    X(DEB_SetInterface) \
    X(DEB_BulkIn) \
    X(DEB_BulkOut) \
    X(DEB_BufTest) \
    X(KORIX_UploadD15LoFirmwaresByPID) \
    X(KORIX_UploadFirmware) \
    X(DIO_Configure) \
    X(DIO_ConfigureEx) \
    X(DIO_ConfigureMasked) \
    X(DIO_ConfigurationQuery) \
    X(DIO_Write1) \
    X(DIO_Write8) \
    X(DIO_WriteAll) \
    X(DIO_Read1) \
    X(DIO_Read8) \
    X(DIO_ReadAll) \
    X(KORIX_OfflineWrite1) \
    X(KORIX_OfflineRead1) \
    X(DIO_StreamOpen) \
    X(DIO_StreamClose) \
    X(DIO_StreamSetClocks) \
    X(DIO_StreamFrame) \
    X(CTR_8254Mode) \
    X(CTR_8254Load) \
    X(CTR_8254ModeLoad) \
    X(CTR_8254ReadModeLoad) \
    X(CTR_8254Read) \
    X(CTR_8254ReadStatus) \
    X(CTR_8254ReadAll) \
    X(CTR_8254ReadLatched) \
    X(CTR_8254SelectGate) \
    X(CTR_StartOutputFreq) \
    X(CTR_SetWaitGates) \
    X(CTR_EndWaitGates) \
    X(CTR_WaitForGate) \
    X(CTR_StartMeasuringPulseWidth) \
    X(CTR_StopMeasuringPulseWidth) \
    X(CTR_GetPulseWidthMeasurement) \
    X(DIO_SPI_Write) \
    X(DIO_SPI_Read) \
    X(DIO_CSA_DoSync) \
    X(DIO_CSA_DebounceSet) \
    X(DIO_CSA_DebounceReadAll) \
    X(DIO_CSA_ReadAllString) \
    X(DIO_Automap_ClearTable) \
    X(DIO_Automap_SetTable) \
    X(DIO_Automap_AddEntry) \
    X(DIO_Automap_SetTickDivisor) \
    X(DIO_PWM_Start) \
    X(DIO_Latch_SetDivisor) \
    X(DIO_Latch_Reset) \
    X(DIO_Latch_Read) \
    X(DIO_Deb_SetConfig) \
    X(DIO_Deb_ReadAll) \
    X(WDG_SetConfig) \
    X(WDG_GetStatus) \
    X(WDG_Pet) \
    X(ADC_GetConfig) \
    X(ADC_SetConfig) \
    X(ADC_RangeAll) \
    X(ADC_Range1) \
    X(ADC_ADMode) \
    X(ADC_SetScanLimits) \
    X(ADC_SetOversample) \
    X(ADC_GetScan) \
    X(ADC_GetScanV) \
    X(ADC_GetTrigScan) \
    X(ADC_GetTrigScanV) \
    X(ADC_GetChannelV) \
    X(ADC_GetCalRefV) \
    X(ADC_GetImmediate) \
    X(ADC_QueryCal) \
    X(ADC_SetCal) \
    X(ADC_SetCalAndSave) \
    X(ADC_BulkContinuousCallbackStart) \
    X(ADC_BulkContinuousCallbackStartClocked) \
    X(ADC_BulkContinuousEnd) \
    X(ADC_BulkContinuousDebug) \
    X(ADC_BulkContinuousRingStart) \
    X(ADC_FullStartRing) \
    X(ADC_ReadData) \
    X(ADC_Initialize) \
    X(ADC_BulkAcquire) \
    X(ADC_BulkPoll) \
    X(ADC_BulkAbort) \
    X(ADC_BulkMode) \
    X(ADC_Start) \
    X(ADC_Stop) \
    X(ADC_InitFastITScanV) \
    X(ADC_SetFastITScanVChannels) \
    X(ADC_GetFastITScanV) \
    X(ADC_ResetFastITScanV) \
    X(ADC_GetITScanV) \
    X(ADC_InitFastScanV) \
    X(ADC_GetFastScanV) \
    X(ADC_ResetFastScanV) \
    X(DACDirect) \
    X(DACMultiDirect) \
    X(DACSetBoardRange) \
    X(DACSetChannelCal) \
    X(DACDIO_WriteAll) \
    X(DAC_CSA_SetRangeLimits) \
    X(DAC_CSA_ClearRangeLimits) \
    X(DACOutputOpen) \
    X(DACOutputClose) \
    X(DACOutputCloseNoEnd) \
    X(DACOutputAbort) \
    X(DACOutputStatus) \
    X(DACOutputSetCount) \
    X(DACOutputFrame) \
    X(DACOutputFrameRaw) \
    X(DACOutputStart) \
    X(DACOutputSetInterlock) \
    X(DACOutputSetClock) \
    X(DACOutputLoadProcess) \
    X(DACOutputProcess)
// clang-format on

// The simulation's hand, exported by the chaos build of the library (sim_control.cpp).
using SimPluggedFn = std::uint32_t (*)();
using SimUnplugFn = std::uint32_t (*)(std::uint32_t);
using SimDescribeFn = std::uint32_t (*)(std::uint32_t);
using SimPlugFn = std::uint32_t (*)(std::uint32_t);
using SimGateEdgeFn = std::uint32_t (*)(std::uint32_t, std::uint32_t);
using SimFaultFn = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t);

// The entry points of one load of the library. The list macro makes one pointer for each name,
// typed from the declaration in korix.h, so a changed signature there reaches the calls here at
// compile time. A name added to the list gets its field here and its lookup in Bind without
// further edits.
struct Api {
// The leading :: matters: the member carries the same name as the function, and the qualified name
// picks the declaration at global scope for the type.
#define KORIX_CHAOS_FIELD(name) decltype(&::name) name = nullptr;
    KORIX_CHAOS_FUNCTIONS(KORIX_CHAOS_FIELD)
#undef KORIX_CHAOS_FIELD
    SimPluggedFn SimPlugged = nullptr;
    SimUnplugFn SimUnplug = nullptr;
    SimDescribeFn SimDescribe = nullptr;
    SimPlugFn SimPlug = nullptr;
    SimGateEdgeFn SimGateEdge = nullptr;
    SimFaultFn SimFault = nullptr;
    // May stay null after Bind, which does not count it as missing; Identity tests it before the
    // call.
    std::uint32_t (*KORIX_GetLastError)() = nullptr; // systems without a last error of their own
    // The number of the load, given by Bind. Acquisitions copy it, so that a callback can tell
    // whether its own library is being unloaded or gone, and an end does not mark records that
    // belong to another load.
    std::uint64_t generation = 0;
};

// One Api per load, kept for the life of the process: a callback of an unloaded library
// (a finding) still finds its own.
std::mutex g_apisMutex;
// A deque, because adding at its end leaves references to the elements already there valid: g_api
// and the api pointers kept in acquisitions go on pointing at their records when a later load adds
// one.
std::deque<Api> g_apis;
// Switched by Bind once the new record is complete, so a thread sees either the earlier table or
// the new one, not a half-filled one.
std::atomic<Api*> g_api{nullptr};
// Needs a first Bind, as the pointer is null before it. Code that may run later on another thread,
// such as a release action, takes the address of the result beforehand instead of asking again.
Api& A() {
    return *g_api.load();
}

// Calls through the current load's pointers.
#define K(fn, ...) Call(#fn, A().fn, __VA_ARGS__)
#define KV(fn, ...) CallValue(#fn, A().fn, __VA_ARGS__)
// Separate forms for functions without arguments: K with nothing after the name would leave a
// comma dangling behind A().fn.
#define K0(fn) Call(#fn, A().fn)
#define KV0(fn) CallValue(#fn, A().fn)

// ---------------------------------------------------------------------------------------
// The modules

constexpr const char* kSimulate =
    "8001,8040/winusb,8020,4001/winusb,800C,8070,8140,8180,8010,8010/oldfw,0001/loader";

// Also decides whether samples are checked: StartContinuous and CheckBulk expect counting data
// from the products in these ranges. A simulated product in them therefore needs its counting
// lines in MakeFiles, which writes them for the 8040 and the 8140, the two in the default list.
bool Scanning(std::uint32_t pid) {
    return (pid >= 0x8040 && pid <= 0x805F) || (pid >= 0x8140 && pid <= 0x815F);
}
// Adds the 8180, which takes part in the acquisitions, but whose samples are not compared, because
// counting is set from Scanning alone.
bool Continuous(std::uint32_t pid) {
    return Scanning(pid) || pid == 0x8180;
}
bool CounterModule(std::uint32_t pid) {
    return pid == 0x8001 || pid == 0x8006 || pid == 0x8020 || Scanning(pid);
}
bool GateModule(std::uint32_t pid) {
    return pid == 0x8020;
}
bool DigitalStreamModule(std::uint32_t pid) {
    return (pid >= 0x8008 && pid <= 0x800A) || (pid >= 0x800C && pid <= 0x800F) || pid == 0x8068;
}
bool OutputStreamModule(std::uint32_t pid) {
    return pid == 0x4001 || pid == 0x4002 || (pid >= 0x800C && pid <= 0x800F) || pid == 0x8068 ||
           pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F);
}
// These products stream their outputs through pipe 6, the others through pipe 2; OutputStream
// picks the pipe to abort by this test. FlashModule uses the same set.
bool SlowWaveModule(std::uint32_t pid) {
    return pid == 0x8060 || (pid >= 0x8070 && pid <= 0x807F);
}
// Wider than the streaming set: the 4003 and the 8140 to 815F range are tried with direct writes,
// while OutputStream does not aim at them.
bool OutputModule(std::uint32_t pid) {
    return OutputStreamModule(pid) || (pid >= 0x4001 && pid <= 0x4003) ||
           (pid >= 0x8140 && pid <= 0x815F);
}
bool DigitalModule(std::uint32_t pid) {
    return pid != 0 && pid != 0x4001 && pid != 0x4002 && pid != 0x4003;
}
bool NewerFirmwareModule(std::uint32_t pid) {
    return pid == 0x8010;
}
bool FlashModule(std::uint32_t pid) {
    return SlowWaveModule(pid);
}
bool AnyModule(std::uint32_t pid) {
    return pid != 0;
}
using Kind = bool (*)(std::uint32_t);

// What the program believes each slot holds (product ID, 0 for none), from its surveys; it
// may be out of date, which only makes a call fail.
std::array<std::atomic<std::uint32_t>, 32> g_pidOf{};

// Application rules: one thread at a time per module for ordinary calls (exclusive), calls
// that wait for something another thread ends share the module; closing and reloading
// take every module they touch.
std::array<std::shared_mutex, 32> g_slotLocks;
// One waiting call of a kind per module at a time (a frame stream has one writer).
enum Family { kGateWait, kDioStream, kDacStream, kPipe, kFamilies };
// Taken with try_to_lock wherever they are used, and before the slot's lock: a thread that finds
// the kind busy drops the step and does something else, instead of queueing behind a call that may
// wait for a long time.
std::array<std::array<std::mutex, kFamilies>, 32> g_familyLocks;

// Locks, for its lifetime, the slots a call with this index may touch: one slot for a plain index,
// all 32 for the special ones. An index that is neither leaves the range empty and locks nothing,
// as no module can answer to it. The locks are not recursive, so a thread must not make a second
// Hold over a slot it already holds.
class Hold {
  public:
    // kOwn keeps all other users of the slot out; kShare admits other sharing calls, which is what
    // lets one thread end another's wait.
    enum Mode { kOwn, kShare };
    Hold(std::uint32_t index, Mode mode) : mode_(mode) {
        if (index < 32) {
            first_ = index;
            last_ = index + 1;
        } else if (index == KORIX_siFirst || index == KORIX_siOnly) {
            // The slot such an index resolves to is known to the library alone, so every slot is
            // taken, in the mode asked for.
            first_ = 0;
            last_ = 32;
        } else if (index == KORIX_siReloadOnly) {
            first_ = 0;
            last_ = 32;
            // This index closes and rediscovers all slots, so sharing is overruled even if the
            // caller asked for it.
            mode_ = kOwn;
        }
        // Taken in ascending order by every Hold, so two threads that both want all slots cannot
        // each wait for one the other has.
        for (unsigned s = first_; s < last_; ++s)
            mode_ == kOwn ? g_slotLocks[s].lock() : g_slotLocks[s].lock_shared();
    }
    static Hold All() { return Hold(KORIX_siReloadOnly, kOwn); }
    ~Hold() {
        for (unsigned s = first_; s < last_; ++s)
            mode_ == kOwn ? g_slotLocks[s].unlock() : g_slotLocks[s].unlock_shared();
    }
    // Empties the source's range, so that its destructor runs over no slot and the locks are
    // released once, by the new owner.
    Hold(Hold&& o) noexcept : mode_(o.mode_), first_(o.first_), last_(o.last_) {
        o.first_ = o.last_ = 0;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    Mode mode_;
    unsigned first_ = 0, last_ = 0;
};

// Counters that say whether a slot's samples may have been disturbed by the application
// itself (a raw pipe transfer, a software start, a FIFO clear): the continuity checks skip
// what such calls may have touched.  Topology: closes and reloads, which move modules.
std::array<std::atomic<std::uint64_t>, 32> g_taint{};
// Disturbances through an index that is not a plain slot. Which module they reached is not known,
// so TaintOf adds this to every slot's own count.
std::atomic<std::uint64_t> g_taintAll{0};
std::array<std::atomic<std::uint64_t>, 32> g_topology{};
std::atomic<std::uint64_t> g_topologyAll{0};
std::atomic<std::uint64_t> g_sequence{0}; // orders starts and ends

void Taint(std::uint32_t index) {
    if (index < 32)
        ++g_taint[index];
    else
        ++g_taintAll;
}
// For a special index (the slot it resolves to is not known): every slot's.
std::uint64_t SumOf(const std::array<std::atomic<std::uint64_t>, 32>& counts, std::uint32_t slot) {
    // The taint and topology counts only grow, so for a special index an unchanged sum proves that
    // none of the 32 counts moved.
    if (slot < 32) return counts[slot].load();
    std::uint64_t sum = 0;
    for (auto& c : counts)
        sum += c.load();
    return sum;
}
std::uint64_t TaintOf(std::uint32_t slot) {
    return SumOf(g_taint, slot) + g_taintAll.load();
}
// The calls that may disturb a slot's samples under way now (a raw bulk read may wait on the
// pipe before an acquisition starts and take its samples once it runs).
std::array<std::atomic<std::uint64_t>, 32> g_disturbing{};
std::atomic<std::uint64_t> g_disturbingAll{0};
// For the time of such a call: the slot is tainted as the call begins and again as it
// ends, and counted as disturbed in between.
class Disturbing {
  public:
    explicit Disturbing(std::uint32_t index) : index_(index) {
        // Two taints are needed. Say a raw read begins (taint 5), an acquisition then records 5,
        // and the read ends: the second taint makes it 6, and the acquisition's samples are no
        // longer trusted to follow on. With the first taint alone the two would look unrelated.
        Taint(index_);
        ++(index_ < 32 ? g_disturbing[index_] : g_disturbingAll);
    }
    ~Disturbing() {
        // Tainted before the count goes down. The other order would leave a moment in which
        // Undisturbed finds no call under way and the old taint, and accepts samples the call may
        // have taken.
        Taint(index_);
        --(index_ < 32 ? g_disturbing[index_] : g_disturbingAll);
    }
    Disturbing(const Disturbing&) = delete;
    Disturbing& operator=(const Disturbing&) = delete;

  private:
    const std::uint32_t index_;
};
// Whether nothing may have disturbed the slot's samples since its taint was `taint`.  Read in
// this order: a call no longer counted has tainted the slot as it ended.
bool Undisturbed(std::uint32_t slot, std::uint64_t taint) {
    const bool underWay = SumOf(g_disturbing, slot) + g_disturbingAll.load() != 0;
    return !underWay && TaintOf(slot) == taint;
}
// A close or reload of a slot (32 or any special index: every slot) begins.
void Moved(std::uint32_t index) {
    // Called before the close or reload itself, so that a callback running meanwhile already sees
    // a changed topology and stops comparing samples or restarting on the slot.
    if (index < 32)
        ++g_topology[index];
    else
        ++g_topologyAll;
}
std::uint64_t TopologyOf(std::uint32_t slot) {
    return SumOf(g_topology, slot) + g_topologyAll.load();
}

// ---------------------------------------------------------------------------------------
// Files the calls name

struct Files {
    fs::path dir;
    std::string signals, cal, calShort, dacCal, dacCalShort, firmwareList, missing;
    // One of four names at random, so repeated saves overwrite one another and the folder does not
    // grow during a long run.
    std::string Save(Rng& rng) const {
        return (dir / ("save" + std::to_string(rng.Below(4)) + ".cal")).string();
    }
};
Files g_files;

// Binary mode keeps the bytes as they are; text mode on Windows would widen each 0x0A inside the
// calibration tables to two bytes.
void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

void MakeFiles() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = ".";
    for (unsigned i = 0;; ++i) {
        g_files.dir = base / ("korix_chaos_" +
                              std::to_string(
#ifdef _WIN32
                                  ::GetCurrentProcessId()
#else
                                  ::getpid()
#endif
                                      ) +
                              "_" + std::to_string(i));
        // create_directory gives false for a folder that exists as well as for an error, so a
        // leftover folder of an earlier process with the same ID is passed over and the next
        // number is tried. About a hundred failures in a row mean that the place cannot be written
        // at all.
        if (fs::create_directory(g_files.dir, ec)) break;
        if (i > 100) {
            std::fprintf(stderr, "korix_chaos: cannot make a folder under %s\n",
                         base.string().c_str());
            std::exit(2);
        }
    }
    // Every channel of the scanning modules and the 8180 counts.
    std::string signals;
    // Gives lines such as "8040/0=counting" up to "8140/15=counting". The sample checks rest on
    // these lines: without them the inputs would not count, and sound data would be reported as
    // lost.
    for (unsigned pid : {0x8040u, 0x8140u})
        for (unsigned c = 0; c < 16; ++c) {
            char line[32];
            std::snprintf(line, sizeof line, "%04X/%u=counting\n", pid, c);
            signals += line;
        }
    signals += "8180/0=counting\n8180/1=counting\n";
    g_files.signals = (g_files.dir / "signals.txt").string();
    WriteFile(g_files.signals, signals);
    // Calibration tables: both tables (identity with a small offset), and a file too short.
    std::string tables(262144, '\0');
    for (unsigned i = 0; i < 131072; ++i) {
        // Entry 0 holds 3, entry 1 holds 4, and the last entries stop at 65535 instead of wrapping
        // to small values. The remainder starts the second table afresh at entry 65536; two tables
        // of 65536 two-byte entries make the 262144 bytes.
        const std::uint16_t v = static_cast<std::uint16_t>(std::min(65535u, (i % 65536) + 3));
        tables[2 * i] = static_cast<char>(v & 0xFF);
        tables[2 * i + 1] = static_cast<char>(v >> 8);
    }
    g_files.cal = (g_files.dir / "tables.cal").string();
    WriteFile(g_files.cal, tables);
    g_files.calShort = (g_files.dir / "short.cal").string();
    // 1000 bytes where a full file has 262144.
    WriteFile(g_files.calShort, std::string(1000, '\x11'));
    std::string dac;
    // Flipping the lowest bit swaps neighbours: the lines read 1, 0, 3, 2 and so on. The table is
    // thus complete, with every code present once, and yet differs from the identity on every
    // line.
    for (unsigned i = 0; i < 65536; ++i)
        dac += std::to_string(i ^ 1) + "\n";
    g_files.dacCal = (g_files.dir / "dac.txt").string();
    WriteFile(g_files.dacCal, dac);
    g_files.dacCalShort = (g_files.dir / "dac_short.txt").string();
    WriteFile(g_files.dacCalShort, "1\n2\nthree\n");
    // Firmware for the loader-mode modules: a tiny image, loaded as an 8001.
    const fs::path hex = g_files.dir / "fw.hex";
    // Intel HEX: an address record, four data bytes at address 0 and the end record. The last byte
    // of each record brings its sum to zero modulo 256; the data record's bytes add up to 0x0E, so
    // it ends in F2. Changing a byte means changing that one too.
    WriteFile(hex, ":020000040000FA\n:0400000001020304F2\n:00000001FF\n");
    g_files.firmwareList = "; chaos\n8001=" + hex.string() + "\n";
    // The folder "missing" is not created, so the name fails for reading and for writing alike.
    g_files.missing = (g_files.dir / "missing" / "none.cal").string();
}

// ---------------------------------------------------------------------------------------
// Continuous acquisitions and their callback

enum class Behaviour { kPlain, kSlow, kEndSelf, kRestart, kCallOther };

// The record of one attempt to start. Its id is the context given to the library, which is how a
// callback finds it again. Records are not removed, so a callback that comes far too late still
// has something to be reported against. What the callback reads is filled in before the start, and
// what both sides change while it runs is atomic.
struct Acquisition {
    std::uint32_t id = 0;
    std::uint32_t slot = 0;
    std::uint32_t pid = 0;
    std::uint32_t bufSize = 0;
    // The load that started it. Ends and restarts from the callback go through this table and not
    // through A(), which may have moved on to another load.
    Api* api = nullptr;
    std::uint64_t generation = 0;
    Behaviour behaviour = Behaviour::kPlain;
    std::uint32_t actAt = 0;  // the call at which the callback ends or restarts
    std::uint32_t budget = 0; // unpaced: ended from inside after this many buffers (0: none)
    bool paced = false;
    bool counting = false;
    std::uint64_t taint = 0;
    std::uint64_t topology = 0;
    // Where the start's return falls in g_sequence. An end draws its own number before it calls: a
    // start numbered 7 must be finished by an end numbered 8, while a restart that returned as
    // number 9 may have come after the end took effect and is left alone.
    std::uint64_t startSeq = 0;
    std::uint32_t depth = 0; // restarts that led to it
    std::string origin;      // who started it, when, how
    // Set after startSeq, because MarkEnded tests this first and then reads the number.
    std::atomic<bool> started{false};
    std::atomic<bool> inCall{false};
    std::atomic<bool> lastCall{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> endedInside{false}; // its callback ended it: delivery goes on by itself
    // Owned by the delivery thread (one call at a time).
    std::uint64_t calls = 0;
    // Kept modulo 65536: after 65535 the next sample is 0.
    int expected = -1; // the next sample, -1 before the first
    int carry = -1;    // an odd byte held over from the last buffer
    std::uint64_t checked = 0;
    // A slow callback's sleeps in the current second (milliseconds of the run).
    std::int64_t slowSecond = -1;
    std::int64_t slowSpentMs = 0;
    // The callback runs on the library's delivery thread, so it cannot draw from the starting
    // worker's generator; it has one of its own, seeded at the start.
    Rng rng{0};
};

// Guards the list, not the records in it: once found, a record is used without the lock, and
// growth of the deque does not move it.
std::mutex g_acqMutex;
std::deque<Acquisition> g_acquisitions;
std::atomic<std::uint64_t> g_callbacksInUnload{0};
// Restarts from callbacks under way, and whether they are held back (an unload that
// leaves out the restarts during unloads waits until none is under way).
std::atomic<int> g_restartsInFlight{0};
// Read by the callback after it has counted itself in g_restartsInFlight. BeforeUnload goes the
// other way, setting this and then reading the count, so at least one of the two sees the other.
std::atomic<bool> g_noRestarts{false};
std::atomic<std::uint64_t> g_samplesChecked{0}, g_bulkChecked{0}, g_acqStarted{0},
    g_callbackRestarts{0};

Acquisition& NewAcquisition() {
    std::lock_guard lock(g_acqMutex);
    g_acquisitions.emplace_back();
    Acquisition& a = g_acquisitions.back();
    // The id is the record's position in the deque, which FindAcquisition relies on; records must
    // not be erased or reordered.
    a.id = static_cast<std::uint32_t>(g_acquisitions.size() - 1);
    return a;
}

Acquisition* FindAcquisition(std::uint32_t id) {
    std::lock_guard lock(g_acqMutex);
    return id < g_acquisitions.size() ? &g_acquisitions[id] : nullptr;
}

// Every acquisition on `slot` (all slots: 32) whose start returned before `seq` has ended:
// its last call came, and no call may follow.
void MarkEnded(std::uint32_t slot, std::uint64_t seq, const char* how, bool expectLastCall) {
    // Collected under the lock and dealt with after it, so that callbacks looking up their record
    // do not wait while findings are written.
    std::vector<Acquisition*> ended;
    {
        std::lock_guard lock(g_acqMutex);
        // An acquisition ended from inside its callback is left out, because that end returns
        // before the last call comes. So are those of other loads, whose slots merely have the
        // same numbers.
        for (auto& a : g_acquisitions)
            if (a.started && !a.ended && !a.endedInside && a.startSeq < seq &&
                (slot == 32 || a.slot == slot) && a.generation == A().generation)
                ended.push_back(&a);
    }
    for (Acquisition* a : ended) {
        // From here on, OnBuffer reports any further call for this record as a finding.
        a->ended = true;
        if (expectLastCall && !a->lastCall)
            Finding(std::string(how) + " returned before the last call (flags 2) of acquisition " +
                    std::to_string(a->id) + " on slot " + std::to_string(a->slot) + " (" +
                    a->origin + ")");
    }
}

void KORIX_VBCC OnBuffer(std::uint8_t* buf, std::uint32_t size, std::uint32_t flags,
                         std::uint32_t context);
void CheckSamples(Acquisition& a, const std::uint8_t* buf, std::uint32_t size);

// A free-running acquisition fills buffers as fast as the host takes them: only each
// buffer's first and last sample are checked (a buffer lost or repeated shows there), so
// that the checks keep up.
void CheckEnds(Acquisition& a, const std::uint8_t* buf, std::uint32_t size) {
    // Falls back to the full check when the buffer is too small to skip anything, when its size is
    // odd, or when a byte is held over, since the samples then do not sit at even offsets.
    if (size < 8 || a.carry >= 0 || size % 2 != 0) return CheckSamples(a, buf, size);
    CheckSamples(a, buf, 2);
    // The first sample was already wrong and has been reported; going on would report the same gap
    // a second time.
    if (!a.counting) return;
    // Jumps over the samples between the first and the last. For 512 bytes starting with sample
    // 100, the first check leaves 101 expected; (512 - 4) / 2 = 254 more gives 355, which is what
    // sample 255 of the buffer must be.
    a.expected = static_cast<std::uint16_t>(a.expected + (size - 4) / 2);
    CheckSamples(a, buf + size - 2, 2);
}

// Starts a continuous acquisition on a slot with a new record; its result.  From an
// application thread (holding the slot) or from a callback (restarting its own).
std::uint32_t StartContinuous(Api& api, Rng& rng, std::uint32_t slot, std::uint32_t pid,
                              std::uint32_t depth) {
    // Made before the library is called, and kept even if the start is refused; such a record
    // stays without "started", and MarkEnded passes it by.
    Acquisition& a = NewAcquisition();
    a.slot = slot;
    a.pid = pid;
    a.api = &api;
    a.generation = api.generation;
    a.depth = depth;
    a.rng = Rng(rng.Next());
    // Out of a hundred: 45 plain, 15 slow, 12 that end themselves, 20 that restart, 8 that call
    // other functions.
    const std::uint32_t r = rng.Below(100);
    a.behaviour = r < 45   ? Behaviour::kPlain
                  : r < 60 ? Behaviour::kSlow
                  : r < 72 ? Behaviour::kEndSelf
                  : r < 92 ? Behaviour::kRestart
                           : Behaviour::kCallOther;
    a.actAt = rng.Between(1, 12);
    static const std::uint32_t kSizes[] = {512, 1024, 4096, 4096, 16384, 65536, 65536, 262144};
    // One start in thirty draws from the odd sizes instead of the ordinary ones; the number of
    // buffers below is varied in the same way, independently.
    a.bufSize =
        rng.OneIn(30) ? rng.Pick({0u, 1000u, 511u, 0x4000000u, 0xFFFFFFFFu}) : rng.Pick(kSizes);
    std::uint32_t count = rng.OneIn(30) ? rng.Pick({0u, 1u, 200u}) : rng.Between(0, 6);
    // The largest sizes begin at 64 MiB a buffer, so the count is held to 0 or 1; with up to 200
    // buffers one start could ask for gigabytes.
    if (a.bufSize >= 0x4000000) count = rng.Below(2);
    a.counting = Scanning(pid);
    // Both marks are taken before the start, so that a disturbance or a close which falls into the
    // start itself also turns the sample check off.
    a.taint = TaintOf(slot);
    a.topology = TopologyOf(slot);
    std::uint32_t result = 0;
    const bool clocked = !rng.OneIn(6);
    a.paced = clocked;
    {
        // Written before the start: its callbacks may come before it returns.
        char text[160];
        std::snprintf(text, sizeof text,
                      "started by %s at %.3f s, product %04X, %s, depth %u, behaviour %d",
                      Log().Name().c_str(), Now(), pid, clocked ? "paced" : "free-running", depth,
                      static_cast<int>(a.behaviour));
        a.origin = text;
    }
    if (!clocked) a.budget = rng.Between(1, 40); // free-running: as fast as the host takes it
    if (clocked) {
        static const double kRates[] = {100, 1000, 5000, 20000, 100000, 250000, 1e6};
        double hz =
            rng.OneIn(25) ? rng.Pick({0.0, -5.0, std::nan(""), 1e12, 1e-9}) : rng.Pick(kRates);
        // Written as a negation so that a NaN, which fails both comparisons, lands here as well.
        // The budget makes sure such an acquisition ends if it does start.
        if (!(hz > 0 && hz <= 2.5e6)) a.budget = 40; // the start refuses it, or it runs flat out
        a.started = false;
        // The record's id travels as the context and comes back in every callback.
        result = Call("ADC_BulkContinuousCallbackStartClocked",
                      api.ADC_BulkContinuousCallbackStartClocked, slot, a.bufSize, count, a.id,
                      &OnBuffer, &hz);
    } else {
        result = Call("ADC_BulkContinuousCallbackStart", api.ADC_BulkContinuousCallbackStart, slot,
                      a.bufSize, count, a.id, &OnBuffer);
    }
    if (result == 0) {
        // The number first, then the flag, as the order in which MarkEnded reads them demands. A
        // refused start gets neither.
        a.startSeq = ++g_sequence;
        a.started = true;
        ++g_acqStarted;
    }
    return result;
}

// Checks that a buffer continues the counting samples before it.
void CheckSamples(Acquisition& a, const std::uint8_t* buf, std::uint32_t size) {
    std::uint32_t i = 0;
    // Compares one sample and moves the expectation on. With nothing expected yet, any value is
    // accepted and becomes the starting point, as the counting inputs may be anywhere when the
    // acquisition begins.
    auto sample = [&](std::uint16_t v) {
        if (a.expected >= 0 && v != static_cast<std::uint16_t>(a.expected)) {
            Finding("acquisition " + std::to_string(a.id) + " (slot " + std::to_string(a.slot) +
                    ", " + a.origin + "): sample " + std::to_string(a.checked) + " is " +
                    std::to_string(v) + ", not " + std::to_string(a.expected) +
                    " (the samples count: data lost, repeated or reordered)");
            // Switched off after the first finding, so one lost buffer gives one report and not
            // one for each sample that follows.
            a.counting = false;
            return false;
        }
        a.expected = static_cast<std::uint16_t>(v + 1);
        ++a.checked;
        return true;
    };
    // Joins a sample split across two buffers: a held byte 0x34 and a first byte 0x12 make 0x1234.
    // The rest of the buffer is then read from offset 1.
    if (a.carry >= 0 && size > 0) {
        if (!sample(static_cast<std::uint16_t>(a.carry | buf[0] << 8))) return;
        a.carry = -1;
        i = 1;
    }
    for (; i + 1 < size; i += 2)
        if (!sample(static_cast<std::uint16_t>(buf[i] | buf[i + 1] << 8))) return;
    // An odd byte at the end is the low half of a sample whose high half opens the next buffer.
    if (i < size) a.carry = buf[i];
    // Counts what this call was given: a buffer seen through CheckEnds adds two samples, not its
    // full length.
    g_samplesChecked += size / 2;
}

// Ends the callback's own acquisition from inside the callback: it returns at once, and the
// delivery thread hands over what is queued and makes the last call by itself.
std::uint32_t EndInside(Acquisition& a, std::uint32_t* status) {
    // Marked first: a close on another thread meanwhile may find the acquisition already
    // ended from here (and return while delivery goes on by itself).
    const bool before = a.endedInside.exchange(true);
    const std::uint32_t r =
        Call("ADC_BulkContinuousEnd", a.api->ADC_BulkContinuousEnd, a.slot, status);
    // The mark is taken back only if this call set it. If an earlier end had succeeded, clearing
    // it would make MarkEnded demand a last call at a moment when delivery may still be going on.
    if (r != 0 && !before) a.endedInside = false;
    return r;
}

// Entered on the library's delivery thread. First the rules of delivery are checked against the
// record (unload, overlap, calls after the end), then the data, and then the record's behaviour is
// played out, which may end or restart the acquisition or call other functions from inside the
// callback.
void KORIX_VBCC OnBuffer(std::uint8_t* buf, std::uint32_t size, std::uint32_t flags,
                         std::uint32_t context) {
    ++Count().callbacks;
    Acquisition* found = FindAcquisition(context);
    if (!found) {
        Finding("a callback with a context no start gave: " + std::to_string(context));
        return;
    }
    Acquisition& a = *found;
    const std::string which = "acquisition " + std::to_string(a.id) + " (slot " +
                              std::to_string(a.slot) + ", " + a.origin + ")";
    if (UnloadDone(a.generation))
        Finding("a callback of " + which + " after the library's unload returned");
    else if (UnloadBegun(a.generation))
        ++g_callbacksInUnload; // the unload silences each acquisition in turn
    // The exchange leaves the flag set until this call is over, so a second thread that enters
    // meanwhile finds it true. Each way out past this point has to clear it again.
    if (a.inCall.exchange(true)) Finding("two callbacks of " + which + " at once");
    if (a.lastCall) Finding("a callback of " + which + " after its last call (flags 2)");
    if (a.ended)
        Finding("a callback of " + which + " (flags " + std::to_string(flags) +
                ") after the call that ended it returned");
    ++a.calls;
    // The last call returns before the behaviours, so no acquisition is ended or restarted from
    // it.
    if (flags == KORIX_CONT_FLAG_LAST) {
        if (buf != nullptr || size != 0) Finding("the last call of " + which + " carries data");
        a.lastCall = true;
        a.inCall = false;
        return;
    }
    if (flags != 0 && flags != KORIX_CONT_FLAG_NEW_BUFFER)
        Finding("a callback of " + which + " with flags " + std::to_string(flags));
    // Three outcomes: a malformed buffer is reported and its data not read; an undisturbed one is
    // compared; anything else turns the comparison off for the rest of the acquisition, as the
    // next expected sample is no longer known.
    if (buf == nullptr || size == 0 || size > a.bufSize)
        Finding("a callback of " + which + " with " + std::to_string(size) + " bytes at " +
                FormatArg(static_cast<const void*>(buf)) + " (buffers of " +
                std::to_string(a.bufSize) + ")");
    else if (a.counting && Undisturbed(a.slot, a.taint) && TopologyOf(a.slot) == a.topology)
        a.paced ? CheckSamples(a, buf, size) : CheckEnds(a, buf, size);
    else
        a.counting = false;

    Api& api = *a.api;
    // Read before the behaviours run. If it is true, a restart further down began with the unload
    // already under way, and its success is a finding.
    const bool unloading = UnloadBegun(a.generation);
    Log().Note("callback of " + which + ", call " + std::to_string(a.calls) +
               (unloading ? " (unloading)" : ""));
    // The budget is compared with >=, so an end that failed is tried again at the next buffer,
    // while actAt gives a single chance.
    const bool act = a.calls == a.actAt || (a.budget != 0 && a.calls >= a.budget);
    switch (a.behaviour) {
    case Behaviour::kSlow:
        if (a.paced && a.rng.OneIn(3)) {
            // Asleep at most a fifth of each second: a fast acquisition's buffers would
            // otherwise queue faster than they are delivered, without end, and a close
            // (which delivers what is queued) would take as long.
            const std::int64_t sleep = a.rng.Between(1, 15);
            const auto second = static_cast<std::int64_t>(Now());
            if (a.slowSecond != second) {
                a.slowSecond = second;
                a.slowSpentMs = 0;
            }
            // The sleep is added even when it is not taken: at 195 ms spent, a draw of 10 gives
            // 205 and is skipped, and the rest of that second passes without sleep.
            if ((a.slowSpentMs += sleep) <= 200)
                std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
        }
        // A slow acquisition may have a budget too, namely when its rate was one of the unusable
        // ones, and then it has to be ended as a plain one is.
        [[fallthrough]];
    case Behaviour::kPlain:
        // Tests the budget again, because "act" is also true at actAt, which means nothing to
        // these two behaviours.
        if (act && a.budget != 0 && a.calls >= a.budget) {
            std::uint32_t status = 0;
            EndInside(a, &status);
        }
        break;
    case Behaviour::kEndSelf:
        if (act) {
            std::uint32_t status = 0;
            EndInside(a, a.rng.OneIn(2) ? &status : static_cast<std::uint32_t*>(nullptr));
        }
        break;
    case Behaviour::kRestart:
        if (act) {
            std::uint32_t status = 0;
            // The new acquisition is started on the same slot while this callback, which belongs
            // to the old one, has yet to return.
            const std::uint32_t r = EndInside(a, &status);
            // Counted before g_noRestarts is read. In the other order an unload could set the
            // flag, find the count at zero and go ahead while this restart, having read the old
            // flag, was about to begin.
            ++g_restartsInFlight;
            // No restart if the slot was closed or reloaded since, as it may hold another module
            // now, and none past a chain of 1000.
            if (r == 0 && a.depth < 1000 && TopologyOf(a.slot) == a.topology && !g_noRestarts) {
                ++g_callbackRestarts;
                if (StartContinuous(api, a.rng, a.slot, a.pid, a.depth + 1) == 0 && unloading)
                    Finding("a start from the callback of " + which +
                            " succeeded while the library was being unloaded: its threads may "
                            "outlive the library");
            }
            --g_restartsInFlight;
        }
        break;
    case Behaviour::kCallOther:
        // Calls back into the library from its own delivery thread, on the module that is
        // delivering; these calls have to return although the callback has not.
        if (a.rng.OneIn(2)) {
            std::uint32_t blanks = 0, accessing = 0, got = 0;
            Call("ADC_BulkContinuousDebug", api.ADC_BulkContinuousDebug, a.slot, &blanks,
                 &accessing, &got);
        } else {
            std::uint32_t room = 4;
            std::uint8_t block[32];
            std::uint32_t blockSize = sizeof block;
            Call("CustomEEPROMRead", api.CustomEEPROMRead, a.slot, 0u, &room,
                 static_cast<void*>(block));
            Call("ADC_GetConfig", api.ADC_GetConfig, a.slot, static_cast<void*>(block), &blockSize);
        }
        // This behaviour ends the acquisition for the sake of the budget alone. Without one it
        // runs until a thread ends it or closes the module.
        if (act && a.budget != 0) {
            std::uint32_t status = 0;
            EndInside(a, &status);
        }
        break;
    }
    // Cleared after the behaviour, so that the overlap check also covers the calls made from
    // inside.
    a.inCall = false;
}

// ---------------------------------------------------------------------------------------
// Bulk acquisitions: each slot has its own buffer, kept for the life of the process.

constexpr std::size_t kBulkBytes = 4 << 20;
// What the program remembers of a slot's last bulk acquisition, so that a poll which finds it
// complete can check the samples. The taint and topology are those from before the start.
struct BulkRun {
    Arena* buffer = nullptr;
    std::uint32_t size = 0;
    std::uint32_t pid = 0;
    std::uint64_t taint = 0;
    std::uint64_t topology = 0;
    bool running = false;
};
std::array<BulkRun, 32> g_bulk; // under the slot's lock

// ---------------------------------------------------------------------------------------
// The program

class KorixChaos : public Target {
  public:
    explicit KorixChaos(const Options& o) : options_(o) {
        MakeFiles();
        const char* simulate = std::getenv("KORIX_SIMULATE");
        // Set in the constructor, since the target exists before the library is loaded and the
        // library's simulation needs its list by then. A list given from outside is kept; the
        // signals file below replaces any that was set.
        norvex::test::SetEnv("KORIX_SIMULATE", simulate && *simulate ? simulate : kSimulate);
        norvex::test::SetEnv("KORIX_SIMULATE_SIGNALS", g_files.signals.c_str());
    }
    ~KorixChaos() override {
        std::error_code ec;
        fs::remove_all(g_files.dir, ec);
    }

    std::string LibraryFile() const override {
#ifdef _WIN32
        return "korix_chaos.dll";
#else
        // The variable wins. Without it the library is looked for beside the program's folder: a
        // program at root/bin/korix_chaos gives root/lib/libkorix_chaos.so.
        if (const char* p = std::getenv("KORIX_CHAOS_LIBRARY")) return p;
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        return (self.parent_path().parent_path() / "lib" / "libkorix_chaos.so").string();
#endif
    }

    void Bind(norvex::test::Library library, std::uint64_t generation) override {
        Api api;
        bool missing = false;
#define KORIX_CHAOS_BIND(name)                                                                     \
    api.name = norvex::test::Fn<decltype(api.name)>(library, #name);                               \
    if (!api.name) {                                                                               \
        Finding("the library does not export " #name);                                             \
        missing = true;                                                                            \
    }
        // Goes through the whole list before giving up, so that one run names all the missing
        // exports.
        KORIX_CHAOS_FUNCTIONS(KORIX_CHAOS_BIND)
#undef KORIX_CHAOS_BIND
        api.KORIX_GetLastError =
            norvex::test::Fn<std::uint32_t (*)()>(library, "KORIX_GetLastError");
        api.SimPlugged = norvex::test::Fn<SimPluggedFn>(library, "KorixChaosSim_Plugged");
        api.SimUnplug = norvex::test::Fn<SimUnplugFn>(library, "KorixChaosSim_Unplug");
        api.SimDescribe = norvex::test::Fn<SimDescribeFn>(library, "KorixChaosSim_Describe");
        api.SimPlug = norvex::test::Fn<SimPlugFn>(library, "KorixChaosSim_Plug");
        api.SimGateEdge = norvex::test::Fn<SimGateEdgeFn>(library, "KorixChaosSim_GateEdge");
        api.SimFault = norvex::test::Fn<SimFaultFn>(library, "KorixChaosSim_Fault");
        if (!api.SimPlugged || !api.SimUnplug || !api.SimDescribe || !api.SimPlug ||
            !api.SimGateEdge || !api.SimFault) {
            Finding("the library does not export the simulation's hand (not the chaos build?)");
            missing = true;
        }
        if (missing) {
            std::fprintf(stderr, "korix_chaos: %s is not the library's chaos build\n",
                         LibraryFile().c_str());
            std::exit(2);
        }
        api.generation = generation;
        {
            std::lock_guard lock(g_apisMutex);
            // A copy of the finished record goes into the list, and its address there becomes the
            // current table. The survey below calls through that table, so it has to come
            // afterwards.
            g_apis.push_back(api);
            g_api = &g_apis.back();
        }
        Survey();
    }

    void Step(Worker& w) override {
        Rng& r = w.rng;
        // One draw against rising limits, so a step's weight is the distance to the limit before
        // it: continuous acquisitions get 620 - 480 = 140 in a thousand, output streams 130, and
        // the last step the remaining 55. Raising one limit takes from the step that follows.
        const std::uint32_t pick = r.Below(1000);
        // Weights, per thousand.
        if (pick < 15) return Topology(w);
        if (pick < 40) return Survey();
        if (pick < 70) return Identity(w);
        if (pick < 95) return Storage(w);
        if (pick < 110) return RawTransfers(w);
        if (pick < 190) return Digital(w);
        if (pick < 215) return DigitalStream(w);
        if (pick < 290) return Counters(w);
        if (pick < 320) return Gates(w);
        if (pick < 350) return Extras(w);
        if (pick < 420) return AdcConfig(w);
        if (pick < 480) return Scans(w);
        if (pick < 620) return ContinuousAcquisition(w);
        if (pick < 680) return Ring(w);
        if (pick < 730) return Bulk(w);
        if (pick < 755) return FastScans(w);
        if (pick < 800) return Outputs(w);
        if (pick < 930) return OutputStream(w);
        if (pick < 940) return Calibration(w);
        if (pick < 945) return Firmware(w);
        return Unsupported(w);
    }

    void Event(Rng& rng) override {
        Api& api = A();
        // With removals allowed: 30 in a hundred pull a module out, 25 plug one in, 25 give a gate
        // edge and 20 a fault. Without them the first two tests fail and their share falls to the
        // gate edges, which then make up 80.
        const std::uint32_t pick = rng.Below(100);
        if (pick < 30 && options_.removals) {
            // Pull a module out, at most a few at a time.
            if (unplugged_.size() >= 4) return Replug(api, rng);
            const std::uint32_t k = rng.Below(64);
            // Left out: removing a module whose output stream's worker a call may be using.
            if (options_.Excluded("output-worker-freed") &&
                OutputStreamModule(api.SimDescribe(k) & 0xFFFF))
                return;
            // The result describes the module pulled out, or is 0xFFFFFFFF if there was none. It
            // is kept as it is, because SimPlug takes the same value to bring the module back.
            const std::uint32_t d = api.SimUnplug(k);
            Announce("unplugged module " + Describe(d));
            if (d != 0xFFFFFFFF) {
                unplugged_.push_back(d);
                ++Count().removals;
            }
        } else if (pick < 55 && options_.removals) {
            Replug(api, rng);
        } else if (pick < 80) {
            const std::uint32_t r = api.SimGateEdge(rng.Below(64), rng.Below(15));
            Log().Note("gate edge: " + std::to_string(r));
        } else {
            const std::uint32_t kind = rng.Below(4);
            const std::uint32_t arg = kind == 0   ? rng.Pick(kInjectedErrors)
                                      : kind == 1 ? rng.Pick({0x86u, 0x82u, 0x02u, 0x06u})
                                      : kind == 2 ? rng.Below(8)
                                                  : rng.Below(1 << 20);
            const std::uint32_t k = rng.Below(64);
            // A transfer failing as a module that has gone: a removal too.
            if (kind == 0 && arg == 1167 && options_.Excluded("output-worker-freed") &&
                OutputStreamModule(api.SimDescribe(k) & 0xFFFF))
                return;
            const std::uint32_t r = api.SimFault(k, kind, arg);
            Announce("fault " + std::to_string(kind) + "/" + std::to_string(arg) + ": " +
                     std::to_string(r));
            ++Count().faults;
        }
    }

    void BeforeUnload(Rng& rng) override {
        if (options_.Excluded("callback-restart-at-unload")) {
            // Left out: a callback restarting its acquisition while the library unloads.
            g_noRestarts = true;
            // Waits for the restarts that passed the test of the flag before it was set; those
            // that come later see it and do nothing.
            while (g_restartsInFlight != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (options_.Excluded("output-stream-unload")) {
            // Left out: unloading with an output stream running.  Close the modules that
            // stream outputs first.
            for (std::uint32_t s = 0; s < 32; ++s)
                if (OutputStreamModule(g_pidOf[s])) {
                    Moved(s);
                    K(KORIX_CloseDevice, s);
                }
        }
        (void)rng;
        unloading_ = true;
    }

    void AfterUnload() override {
        unloading_ = false;
        g_noRestarts = false;
        // The modules are plugged afresh at the next load: the ones pulled out are back.
        unplugged_.clear();
        // The runs are forgotten but their buffers stay, to be used again by the slot's next bulk
        // acquisition.
        for (auto& b : g_bulk)
            b.running = false;
        for (auto& p : g_pidOf)
            p = 0;
    }

    void Finish() override {
        // Every acquisition ends, each with its last call before the end returns.
        for (std::uint32_t s = 0; s < 32; ++s) {
            // Drawn before the end is called, so that an acquisition started after this point is
            // not held to it.
            const std::uint64_t seq = ++g_sequence;
            std::uint32_t status = 0;
            if (K(ADC_BulkContinuousEnd, s, &status) == 0)
                MarkEnded(s, seq, "ADC_BulkContinuousEnd", true);
        }
    }

    void Report() override {
        std::fprintf(stderr,
                     "\n==== KORIX: %" PRIu64 " continuous acquisitions started (%" PRIu64
                     " restarted by their callback), %" PRIu64
                     " counting samples checked in callbacks, %" PRIu64
                     " in bulk acquisitions; %" PRIu64 " callbacks while an unload ran; %" PRIu64
                     " output frames queued, %" PRIu64 " gate counts\n",
                     g_acqStarted.load(), g_callbackRestarts.load(), g_samplesChecked.load(),
                     g_bulkChecked.load(), g_callbacksInUnload.load(), frames_.load(),
                     gateCounts_.load());
    }

  private:
    static std::string Describe(std::uint32_t d) {
        if (d == 0xFFFFFFFF) return "(none)";
        char s[48];
        // The low 16 bits are the product, the next 8 the transport, and bit 24 marks the older
        // firmware: 0x01008010 reads "8010 transport 0 older firmware".
        std::snprintf(s, sizeof s, "%04X transport %u%s", d & 0xFFFF, (d >> 16) & 0xFF,
                      (d >> 24) & 1 ? " older firmware" : "");
        return s;
    }

    void Replug(Api& api, Rng& rng) {
        if (unplugged_.empty()) return;
        const std::size_t k = rng.Below(static_cast<std::uint32_t>(unplugged_.size()));
        const std::uint32_t d = unplugged_[k];
        // Taken off the list before the plugging, whatever its result, so the same module is not
        // plugged twice.
        unplugged_.erase(unplugged_.begin() + static_cast<std::ptrdiff_t>(k));
        const std::uint32_t r = api.SimPlug(d);
        Announce("plugged module " + Describe(d) + ": " + std::to_string(r));
        ++Count().replugs;
    }

    // A device index: mostly a slot holding a module of the kind; now and then a special
    // index or a bad one.
    std::uint32_t Dev(Worker& w, Kind kind) {
        Rng& r = w.rng;
        // Out of a thousand: 30 and 10 for the two resolving indices, 2 for the reload, 38 for
        // numbers with no module behind them, and the remaining 920 for a slot believed to hold
        // the wanted kind.
        const std::uint32_t pick = r.Below(1000);
        if (pick < 30) return KORIX_siFirst;
        if (pick < 40) return KORIX_siOnly;
        if (pick < 42) {
            Moved(32); // the call closes every slot and discovers afresh
            return KORIX_siReloadOnly;
        }
        if (pick < 80)
            return r.Pick({32u, 33u, 0xFFFFFFFFu, 0xFFFFFFFBu, 0x80000000u, r.Between(12, 31)});
        std::uint32_t candidates[32];
        std::uint32_t n = 0;
        for (std::uint32_t s = 0; s < 32; ++s)
            if (kind(g_pidOf[s])) candidates[n++] = s;
        // One draw in twenty ignores the kind, and so do all draws when no slot fits, so functions
        // also meet modules they are not meant for and empty slots.
        if (n == 0 || r.OneIn(20)) return r.Below(14);
        return candidates[r.Below(n)];
    }

    // A module's slot for a call that closes or reloads: it ends acquisitions there.
    void Closed(std::uint32_t index, std::uint64_t seq, const char* how) {
        if (index < 32)
            MarkEnded(index, seq, how, true);
        else
            MarkEnded(32, seq, how, true);
    }

    // Learns what each slot holds (taking each slot, unless the caller holds them all).
    void Survey(bool held = false) {
        for (std::uint32_t s = 0; s < 32; ++s) {
            // Locked here unless the caller already holds all slots: a second lock by the same
            // thread would wait for itself. One slot at a time otherwise, so the others stay
            // usable during a survey.
            std::unique_lock<std::shared_mutex> h(g_slotLocks[s], std::defer_lock);
            if (!held) h.lock();
            std::uint32_t pid = 0;
            const std::uint32_t r =
                K(QueryDeviceInfo, s, &pid, static_cast<std::uint32_t*>(nullptr),
                  static_cast<char*>(nullptr), static_cast<std::uint32_t*>(nullptr),
                  static_cast<std::uint32_t*>(nullptr));
            // A slot that does not answer counts as empty, and Dev stops choosing it for its kind.
            g_pidOf[s] = r == 0 ? pid : 0;
        }
    }

    void Topology(Worker& w) {
        Rng& r = w.rng;
        switch (r.Below(6)) {
        case 0: {
            Hold h = Hold::All();
            const std::uint64_t seq = ++g_sequence;
            Moved(32);
            (void)seq;
            KV0(GetDevices); // closes only the slots of modules gone
            break;
        }
        case 1: {
            const std::uint32_t s = Dev(w, AnyModule);
            // With an index that is not a plain slot any module may be the one closed, so all
            // slots are taken exclusively.
            Hold h(s < 32 ? s : KORIX_siReloadOnly, Hold::kOwn);
            // The number is drawn before the close, and the acquisitions it covers are marked
            // afterwards: those whose start returned earlier must have had their last call by the
            // time the close returns.
            const std::uint64_t seq = ++g_sequence;
            Moved(s);
            K(KORIX_CloseDevice, s);
            if (s < 32) Closed(s, seq, "KORIX_CloseDevice"); // a special index: some slot
            break;
        }
        case 2: {
            Hold h = Hold::All();
            const std::uint64_t seq = ++g_sequence;
            Moved(32);
            K0(KORIX_ReloadDeviceLinks);
            Closed(32, seq, "KORIX_ReloadDeviceLinks");
            // Told that the slots are held, because this thread still owns them all.
            Survey(true);
            break;
        }
        case 3: {
            Hold h = Hold::All();
            Moved(32);
            K0(ClearDevices);
            break;
        }
        case 4: {
            const std::uint32_t s = Dev(w, AnyModule);
            Hold h(s, Hold::kOwn);
            KV(ResolveDeviceIndex, s);
            break;
        }
        default: {
            Hold h = Hold::All();
            std::uint64_t serial = 0x4E56580000000001ull + r.Below(40);
            if (r.OneIn(5)) serial = r.Next();
            KV(GetDeviceBySerialNumber, serial);
            KV(GetDeviceByEEPROMByte, static_cast<std::uint8_t>(r.Below(256)));
            const std::uint32_t n = r.OneIn(10) ? r.Edge32() : r.Below(8);
            K(GetDeviceByEEPROMData, r.Between(0x1E00, 0x1F00), n, w.In<std::uint8_t>(n));
            break;
        }
        }
    }

    void Identity(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, AnyModule);
        Hold h(s, Hold::kOwn);
        switch (r.Below(8)) {
        case 0: {
            // The pattern of most steps here: a plausible size most of the time and an extreme one
            // now and then, used both for the size the library is told and for the buffer it gets.
            const std::uint32_t room = r.OneIn(8) ? r.Edge32() : r.Below(40);
            K(QueryDeviceInfo, s, w.Out<std::uint32_t>(4), w.SizeIn(room), w.Out<char>(room),
              w.Out<std::uint32_t>(4), w.Out<std::uint32_t>(4));
            break;
        }
        case 1:
            K(GetDeviceSerialNumber, s, w.Out<std::uint64_t>(8));
            break;
        case 2: {
            const std::uint32_t room = r.OneIn(8) ? r.Edge32() : r.Below(12);
            K(GetDeviceUniqueStr, s, w.SizeIn(room), w.Out(room));
            break;
        }
        case 3: {
            const std::uint32_t room = r.OneIn(8) ? r.Edge32() : r.Below(20);
            K(KORIX_QuerySimplePNPData, s, w.Out(room), w.SizeIn(room));
            break;
        }
        case 4:
            K(GetDeviceHandle, s, w.Out<KORIX_HANDLE>(sizeof(KORIX_HANDLE)));
            break;
        case 5: {
            const std::uint32_t room = r.OneIn(8) ? r.Edge32() : r.Below(8);
            // The size counts 32-bit words, so the buffer needs four bytes for each; the cap of
            // 1000 keeps an extreme draw from asking for gigabytes.
            K(GetPipes, s, w.SizeIn(room),
              w.Out<std::uint32_t>(4 * std::size_t{std::min(room, 1000u)}));
            break;
        }
        case 6:
            K(SelectDeviceViaUI, w.Out(8), w.Out(8), w.Out(8), w.Out(8), w.Out(8), w.Out(8),
              w.Out(8));
            break;
        default:
            if (A().KORIX_GetLastError) KV0(KORIX_GetLastError);
            break;
        }
    }

    void Storage(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, r.OneIn(3) ? FlashModule : AnyModule);
        Hold h(s, Hold::kOwn);
        switch (r.Below(13)) {
        case 0: {
            // Ordinary draws stay below 300, well under the 4096 bytes the buffer is capped at, so
            // the cap concerns the extreme draws alone. The flash cases below keep the same
            // relation, with 8191 against 65536.
            const std::uint32_t n = r.OneIn(10) ? r.Edge32() : r.Below(300);
            K(CustomEEPROMRead, s, r.OneIn(5) ? r.Edge32() : r.Below(256), w.SizeIn(n),
              w.Out(std::min(n, 4096u)));
            break;
        }
        case 1: {
            const std::uint32_t n = r.OneIn(10) ? r.Edge32() : r.Below(300);
            K(CustomEEPROMWrite, s, r.OneIn(5) ? r.Edge32() : r.Below(256), n,
              w.In(std::min(n, 4096u)));
            break;
        }
        case 2: {
            const std::uint32_t n = r.OneIn(10) ? r.Edge32() : r.Below(8192);
            K(KORIX_FlashRead, s, r.OneIn(5) ? r.Edge32() : r.Below(0x200000), w.SizeIn(n),
              w.Out(std::min(n, 65536u)));
            break;
        }
        case 3: {
            const std::uint32_t n = r.OneIn(10) ? r.Edge32() : r.Below(8192);
            K(KORIX_FlashWrite, s, r.OneIn(5) ? r.Edge32() : r.Below(0x200000), n,
              w.In(std::min(n, 65536u)));
            break;
        }
        case 4:
            K(KORIX_FlashEraseSector, s, r.OneIn(5) ? r.Edge32() : r.Below(34));
            break;
        case 5: {
            // Clearing the FIFO throws samples away, so the slot's acquisitions must not be
            // compared across it; the chip reset below is marked for the same reason.
            Disturbing d(s);
            K(KORIX_ClearFIFO, s, r.OneIn(3) ? r.Edge32() : r.Pick({0u, 1u, 5u, 86u}));
            break;
        }
        case 6:
            K(KORIX_GetStreamStatus, s, w.Out<std::uint32_t>(4));
            break;
        case 7:
            K(KORIX_SetStreamingBlockSize, s,
              r.OneIn(4) ? r.Edge32() : r.Pick({0u, 256u, 512u, 4096u, 65536u, 1u << 20}));
            break;
        case 8:
            if (r.OneIn(2))
                K(KORIX_SaveStateAsDefaults, s);
            else
                K(KORIX_RestoreFactoryDefaults, s);
            break;
        case 9: {
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Below(1100);
            K(KORIX_SetDefaultsTable, s, w.In(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        case 10: {
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Below(1100);
            K(KORIX_GetDefaultsTable, s, w.Out(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        case 11:
            K(KORIX_SetGlobalTickRate, s,
              w.DoubleIn(r.OneIn(5) ? r.Pick({0.0, -1.0, std::nan(""), 1e12})
                                    : r.Uniform(100, 1e6)));
            break;
        default: {
            Disturbing d(s);
            K(KORIX_ResetChip, s);
            break;
        }
        }
    }

    // Raw transfers: vendor requests, bulk pipes and the firmware developers' entry points.
    // They may disturb anything the module streams, so the slot's samples go unchecked.
    void RawTransfers(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, AnyModule);
        // Made before any slot lock, so the disturbance also counts while this thread waits for
        // the slot, and it ends after the lock is given back.
        Disturbing d(s);
        switch (r.Below(7)) {
        case 0: {
            Hold h(s, Hold::kOwn);
            // Reads only the requests that read something harmless.
            const std::uint8_t req =
                r.Pick({std::uint8_t{0xA2}, std::uint8_t{0xB4}, std::uint8_t{0x3F},
                        std::uint8_t{0xD2}, std::uint8_t{0x12}, std::uint8_t{0x06}});
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Below(64);
            K(GenericVendorRead, s, req, static_cast<std::uint16_t>(r.Below(0x2000)),
              static_cast<std::uint16_t>(r.Below(4)), w.SizeIn(n), w.Out(std::min(n, 4096u)));
            break;
        }
        case 1: {
            Hold h(s, Hold::kOwn);
            const std::uint8_t req =
                r.Pick({std::uint8_t{0x10}, std::uint8_t{0x12}, std::uint8_t{0xB4},
                        std::uint8_t{0x77}, std::uint8_t{0xBF}, std::uint8_t{0x34}});
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Below(16);
            K(GenericVendorWrite, s, req, static_cast<std::uint16_t>(r.Below(4)),
              static_cast<std::uint16_t>(0), n, w.In(std::min(n, 4096u)));
            break;
        }
        case 2:
        case 3: {
            // A bulk read waits for data that may never come: another thread aborts it.
            if (s >= 32) return;
            std::unique_lock family(g_familyLocks[s][kPipe], std::try_to_lock);
            if (!family) return;
            // Shared, since the read may wait until its release comes; exclusive calls on the
            // module wait until it is over, but other sharing ones go on beside it.
            Hold h(s, Hold::kShare);
            const std::uint32_t pipe = r.Pick({0x86u, 0x82u, 0x86u, 0x06u, 0x88u});
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Between(1, 4096);
            // Captured as a pointer by the release action, which may run on another thread while
            // this one is stuck in the call; it must abort through the same load.
            Api* api = &A();
            auto* bytes = w.Out<std::uint32_t>(4);
            if (r.OneIn(3)) {
                CallReleased("DEB_BulkIn", AbortRead(api, s, pipe), A().DEB_BulkIn, s, pipe,
                             w.Out(std::min(n, 65536u)), n);
            } else {
                CallReleased("KXB_GenericBulkIn", AbortRead(api, s, pipe), A().KXB_GenericBulkIn, s,
                             pipe, w.Out(std::min(n, 65536u)), n, bytes);
            }
            break;
        }
        case 4: {
            if (s >= 32) return;
            std::unique_lock family(g_familyLocks[s][kPipe], std::try_to_lock);
            if (!family) return;
            Hold h(s, Hold::kShare);
            const std::uint32_t pipe = r.Pick({0x02u, 0x06u, 0x08u});
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Between(1, 4096);
            Api* api = &A();
            if (r.OneIn(3))
                CallReleased("DEB_BulkOut", Abort(api, s, pipe), A().DEB_BulkOut, s, pipe,
                             w.In(std::min(n, 65536u)), n);
            else
                CallReleased("KXB_GenericBulkOut", Abort(api, s, pipe), A().KXB_GenericBulkOut, s,
                             pipe, w.In(std::min(n, 65536u)), n, w.Out<std::uint32_t>(4));
            break;
        }
        case 5: {
            // Shares the slot, so that the abort can hit a transfer another thread is waiting in.
            Hold h(s, Hold::kShare);
            K(KORIX_AbortPipe, s, r.OneIn(4) ? r.Edge32() : r.Pick({0x02u, 0x06u, 0x82u, 0x86u}));
            break;
        }
        default: {
            Hold h(s, Hold::kOwn);
            K(DEB_SetInterface, s, r.Below(3));
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Below(64);
            K(DEB_BufTest, s, r.Edge32(), r.Edge32(), w.In(std::min(n, 4096u)), n);
            break;
        }
        }
    }

    // What ends a transfer waiting on a pipe: aborting the pipe.
    static Release Abort(Api* api, std::uint32_t slot, std::uint32_t pipe) {
        // Pairs the action with the wait allowed before it is taken. It locks no slot: the waiting
        // transfer's thread holds the slot, and the abort has to get through regardless.
        return {[api, slot, pipe] { Call("KORIX_AbortPipe", api->KORIX_AbortPipe, slot, pipe); },
                0.3};
    }
    // A read of pipe n reads endpoint n | 0x80, which its abort names.
    static Release AbortRead(Api* api, std::uint32_t slot, std::uint32_t pipe) {
        // Pipe 0x06 becomes 0x86, while 0x82, which already has the bit, stays as it is.
        return Abort(api, slot, (pipe & 0xFF) | 0x80);
    }

    void Digital(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, DigitalModule);
        Hold h(s, Hold::kOwn);
        switch (r.Below(12)) {
        case 0:
            K(DIO_Configure, s, static_cast<std::uint8_t>(r.OneIn(4)), w.In(4), w.In(32));
            break;
        case 1:
            K(DIO_ConfigureEx, s, w.In(4), w.In(32), w.In(4));
            break;
        case 2: {
            // Each pointer is null one time in four, independently of the others, so the call
            // meets many mixtures of given and left-out tables.
            auto maybe = [&](std::size_t n) { return r.OneIn(4) ? nullptr : w.In(n); };
            K(DIO_ConfigureMasked, s, maybe(32), maybe(32), maybe(32), maybe(32), maybe(4),
              maybe(4));
            break;
        }
        case 3:
            K(DIO_ConfigurationQuery, s, w.Out(4), w.Out(4));
            break;
        case 4:
            // Bit numbers go to 99 and byte numbers, below, to 12. A module with 4 digital bytes
            // ends at bit 31, so many draws lie past its last one without being extreme.
            K(DIO_Write1, s, r.OneIn(8) ? r.Edge32() : r.Below(100),
              static_cast<std::uint8_t>(r.Below(2)));
            break;
        case 5:
            K(DIO_Write8, s, r.OneIn(8) ? r.Edge32() : r.Below(13),
              static_cast<std::uint8_t>(r.Below(256)));
            break;
        case 6:
            K(DIO_WriteAll, s, w.In(32));
            break;
        case 7:
            K(DIO_Read1, s, r.OneIn(8) ? r.Edge32() : r.Below(100), w.Out<std::uint8_t>(1));
            break;
        case 8:
            K(DIO_Read8, s, r.OneIn(8) ? r.Edge32() : r.Below(13), w.Out<std::uint8_t>(1));
            break;
        case 9:
            K(DIO_ReadAll, s, w.Out(32));
            break;
        case 10:
            K(KORIX_OfflineWrite1, s, r.Below(40), static_cast<std::uint8_t>(r.Below(2)));
            break;
        default:
            K(KORIX_OfflineRead1, s, r.Below(40), w.Out<std::uint8_t>(1));
            break;
        }
    }

    void DigitalStream(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, DigitalStreamModule);
        const std::uint32_t pick = r.Below(10);
        if (pick < 5 && s < 32) {
            // Frames wait for the stream's clock; a stopped clock waits until another
            // thread aborts the pipe.
            std::unique_lock family(g_familyLocks[s][kDioStream], std::try_to_lock);
            if (!family) return;
            Hold h(s, Hold::kShare);
            const std::uint32_t points = r.OneIn(10) ? r.Edge32() : r.Between(1, 8192);
            Api* api = &A();
            Release release{[api, s] {
                                // Both directions are aborted, because the frame may be waiting to
                                // write or to read, depending on how the stream was opened.
                                Call("KORIX_AbortPipe", api->KORIX_AbortPipe, s, 0x02u);
                                Call("KORIX_AbortPipe", api->KORIX_AbortPipe, s, 0x86u);
                            },
                            0.5};
            // Two bytes a point: 8192 points, the most an ordinary draw gives, need 16384 bytes,
            // far below the cap of 128 KiB.
            CallReleased("DIO_StreamFrame", release, A().DIO_StreamFrame, s, points,
                         r.OneIn(2)
                             ? w.In(std::min<std::size_t>(2 * std::size_t{points}, 1 << 17))
                             : w.Out(std::min<std::size_t>(2 * std::size_t{points}, 1 << 17)),
                         w.Out<std::uint32_t>(4));
            return;
        }
        Hold h(s, Hold::kOwn);
        switch (pick) {
        case 5:
        case 6:
            K(DIO_StreamOpen, s, r.OneIn(5) ? r.Edge32() : r.Below(2));
            break;
        case 7:
            K(DIO_StreamClose, s);
            break;
        default: {
            // Five clocks in six are usable; the sixth is a null pointer or an impossible rate,
            // half and half. The two clocks are drawn separately.
            auto clock = [&] {
                return r.OneIn(6)
                           ? (r.OneIn(2) ? nullptr
                                         : w.DoubleIn(r.Pick({0.0, -1.0, std::nan(""), 1e15})))
                           : w.DoubleIn(r.Pick({1e3, 5e4, 1e5, 1e6, 4e6}));
            };
            K(DIO_StreamSetClocks, s, clock(), clock());
            break;
        }
        }
    }

    void Counters(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, CounterModule);
        Hold h(s, Hold::kOwn);
        const std::uint32_t block = r.OneIn(6) ? r.Edge32() : r.Below(6);
        // An 8254 has three counters, so 0 to 2 is the ordinary range; with block 0 the numbers
        // run on to 15.
        const std::uint32_t counter = r.OneIn(6) ? r.Edge32() : r.Below(block == 0 ? 16 : 3);
        const std::uint32_t mode = r.OneIn(8) ? r.Edge32() : r.Below(6);
        const auto load = static_cast<std::uint16_t>(r.Next());
        switch (r.Below(11)) {
        case 0:
            K(CTR_8254Mode, s, block, counter, mode);
            break;
        case 1:
            K(CTR_8254Load, s, block, counter, load);
            break;
        case 2:
            K(CTR_8254ModeLoad, s, block, counter, mode, load);
            break;
        case 3:
            K(CTR_8254ReadModeLoad, s, block, counter, mode, load, w.Out<std::uint16_t>(2));
            break;
        case 4:
            K(CTR_8254Read, s, block, counter, w.Out<std::uint16_t>(2));
            break;
        case 5:
            K(CTR_8254ReadStatus, s, block, counter, w.Out<std::uint16_t>(2),
              w.Out<std::uint8_t>(1));
            break;
        case 6:
            K(CTR_8254ReadAll, s, w.Out<std::uint16_t>(64));
            break;
        case 7:
            K(CTR_8254ReadLatched, s, w.Out<std::uint8_t>(64));
            break;
        case 8:
            K(CTR_8254SelectGate, s, r.OneIn(5) ? r.Edge32() : r.Below(16));
            break;
        case 9:
            K(CTR_StartOutputFreq, s, block,
              w.DoubleIn(r.OneIn(5) ? r.Pick({0.0, -1.0, std::nan(""), 1e12, 1e-6})
                                    : r.Uniform(1, 1e6)));
            break;
        default:
            switch (r.Below(3)) {
            case 0:
                K(CTR_StartMeasuringPulseWidth, s);
                break;
            case 1:
                K(CTR_StopMeasuringPulseWidth, s);
                break;
            default:
                K(CTR_GetPulseWidthMeasurement, s, block, counter, w.Out<std::uint16_t>(2));
                break;
            }
            break;
        }
    }

    void Gates(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, GateModule);
        const std::uint32_t pick = r.Below(10);
        if (pick < 5 && s < 32) {
            // Waits until a gate edge comes, the gates are ended or the module goes.
            std::unique_lock family(g_familyLocks[s][kGateWait], std::try_to_lock);
            if (!family) return;
            Hold h(s, Hold::kShare);
            Api* api = &A();
            // The delay is random, so that sometimes a simulated gate edge ends the wait and
            // sometimes this does.
            Release release{[api, s] { Call("CTR_EndWaitGates", api->CTR_EndWaitGates, s); },
                            r.Uniform(0.05, 1.5)};
            const std::uint32_t result =
                CallReleased("CTR_WaitForGate", release, A().CTR_WaitForGate, s,
                             static_cast<std::uint8_t>(r.OneIn(8) ? r.Below(256) : r.Below(2)),
                             w.Out<std::uint16_t>(2));
            if (result == 0) ++gateCounts_;
            return;
        }
        // Shared, although these calls change the gates: the waiting thread holds the slot shared,
        // and an end that wanted it exclusively could not get in before the wait was over.
        Hold h(s, Hold::kShare);
        if (pick < 8)
            K(CTR_SetWaitGates, s, static_cast<std::uint8_t>(r.Below(r.OneIn(5) ? 256 : 15)),
              static_cast<std::uint8_t>(r.Below(r.OneIn(5) ? 256 : 15)));
        else
            K(CTR_EndWaitGates, s);
    }

    void Extras(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, r.OneIn(2) ? NewerFirmwareModule : DigitalModule);
        Hold h(s, Hold::kOwn);
        auto sizeOf = [&](std::uint32_t typical) {
            return r.OneIn(8) ? r.Edge32() : r.Below(typical);
        };
        switch (r.Below(19)) {
        case 0:
            K(DIO_SPI_Write, s, static_cast<std::uint8_t>(r.Below(4)),
              static_cast<std::uint8_t>(r.Below(256)), static_cast<std::uint8_t>(r.Below(256)));
            break;
        case 1:
            K(DIO_SPI_Read, s, static_cast<std::uint8_t>(r.Below(4)),
              static_cast<std::uint8_t>(r.Below(256)), w.Out<std::uint8_t>(1));
            break;
        case 2:
            K(DIO_CSA_DoSync, s, w.DoubleIn(r.OneIn(5) ? std::nan("") : r.Uniform(0, 4000)),
              w.DoubleIn(r.Uniform(-5, 90)), w.DoubleIn(r.Uniform(-5, 90)),
              w.DoubleIn(r.Uniform(-5, 90)));
            break;
        case 3:
            K(DIO_CSA_DebounceSet, s, static_cast<std::uint16_t>(r.Next()));
            break;
        case 4:
            K(DIO_CSA_DebounceReadAll, s, w.Out(64));
            break;
        case 5: {
            const std::uint32_t n = sizeOf(200);
            K(DIO_CSA_ReadAllString, s, w.Out(std::min(n, 65536u)), w.SizeIn(n));
            break;
        }
        case 6:
            K(DIO_Automap_ClearTable, s);
            break;
        case 7: {
            const std::uint32_t n = sizeOf(80);
            K(DIO_Automap_SetTable, s, w.In(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        case 8:
            K(DIO_Automap_AddEntry, s, w.In<std::uint16_t>(2));
            break;
        case 9:
            K(DIO_Automap_SetTickDivisor, s, w.In(4));
            break;
        case 10: {
            const std::uint32_t n = sizeOf(24);
            K(DIO_PWM_Start, s, w.In(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        case 11:
            K(DIO_Latch_SetDivisor, s, w.In<std::uint8_t>(1));
            break;
        case 12:
            K(DIO_Latch_Reset, s);
            break;
        case 13: {
            const std::uint32_t n = sizeOf(16);
            // Three buffers but one size, so each of them has room for the full number announced.
            K(DIO_Latch_Read, s, w.Out(std::min(n, 4096u)), w.Out(std::min(n, 4096u)),
              w.Out(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        case 14: {
            const std::uint32_t n = sizeOf(1100);
            K(DIO_Deb_SetConfig, s, w.In(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        case 15:
            K(DIO_Deb_ReadAll, s, w.Out(64));
            break;
        case 16: {
            const std::uint32_t n = sizeOf(1100);
            K(WDG_SetConfig, s,
              w.DoubleIn(r.OneIn(5) ? r.Pick({-1.0, std::nan(""), 1e9}) : r.Uniform(100, 60000)),
              w.In(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        case 17: {
            const std::uint32_t n = sizeOf(1100);
            K(WDG_GetStatus, s, w.Out(std::min(n, 4096u)), w.SizeIn(n));
            break;
        }
        default:
            K(WDG_Pet, s, r.OneIn(4) ? r.Edge32() : 0u);
            break;
        }
    }

    // A configuration block: the module's own, changed a little, or random bytes.
    std::uint32_t BlockFor(Worker& w, std::uint32_t s, std::uint8_t* block, std::uint32_t room) {
        std::uint32_t size = room;
        // If the module gives no block, the caller's bytes are used as they are, with a length of
        // 21, the longest configuration block in the capability table. A step can so send a block
        // to a module that has none.
        if (K(ADC_GetConfig, s, static_cast<void*>(block), &size) != 0) size = 21;
        Rng& r = w.rng;
        if (r.OneIn(6)) {
            w.Fill(block, room);
        } else if (size >= 20) {
            // The edits reach up to byte 19, so shorter blocks, such as the two bytes of an 8180,
            // are passed on unchanged.
            if (r.OneIn(2))
                block[17] = static_cast<std::uint8_t>(r.Below(2)); // paced by the counters, or not
            if (r.OneIn(3))
                block[16] =
                    r.Pick({std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{5}});
            if (r.OneIn(3)) block[19] = static_cast<std::uint8_t>(r.Below(r.OneIn(5) ? 256 : 4));
            if (r.OneIn(3)) block[18] = static_cast<std::uint8_t>(r.Below(256));
        }
        return size;
    }

    void AdcConfig(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, Continuous);
        Hold h(s, Hold::kOwn);
        switch (r.Below(7)) {
        case 0: {
            const std::uint32_t room = r.OneIn(6) ? r.Edge32() : r.Below(40);
            K(ADC_GetConfig, s, w.Out(std::min(room, 4096u)), w.SizeIn(room));
            break;
        }
        case 1: {
            std::uint8_t block[64] = {};
            std::uint32_t size = BlockFor(w, s, block, sizeof block);
            if (r.OneIn(8)) size = r.Edge32();
            // The copy stops at the 64 bytes that exist, while the size given beside it may be an
            // extreme one.
            K(ADC_SetConfig, s, w.InCopy(block, std::min<std::size_t>(size, sizeof block)),
              w.SizeIn(size));
            break;
        }
        case 2:
            K(ADC_RangeAll, s, w.In(16), r.Below(2));
            break;
        case 3:
            K(ADC_Range1, s, r.OneIn(6) ? r.Edge32() : r.Below(20),
              static_cast<std::uint8_t>(r.Below(r.OneIn(6) ? 256 : 8)), r.Below(2));
            break;
        case 4:
            K(ADC_ADMode, s, static_cast<std::uint8_t>(r.Below(r.OneIn(6) ? 256 : 4)),
              static_cast<std::uint8_t>(r.OneIn(6) ? r.Below(256) : r.Pick({0u, 1u, 3u, 5u, 7u})));
            break;
        case 5:
            // The two limits are drawn separately, so the first may well lie above the last.
            K(ADC_SetScanLimits, s, r.OneIn(6) ? r.Edge32() : r.Below(170),
              r.OneIn(6) ? r.Edge32() : r.Below(170));
            break;
        default:
            K(ADC_SetOversample, s, static_cast<std::uint8_t>(r.Below(r.OneIn(6) ? 256 : 8)));
            break;
        }
    }

    void Scans(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, r.OneIn(5) ? AnyModule : Continuous);
        Hold h(s, Hold::kOwn);
        switch (r.Below(7)) {
        case 0:
            K(ADC_GetScan, s, w.Out<std::uint16_t>(r.OneIn(8) ? r.Below(64) : 512));
            break;
        case 1:
            K(ADC_GetScanV, s, w.Out<double>(r.OneIn(8) ? r.Below(128) : 2048));
            break;
        case 2:
        case 3: {
            const auto timeout =
                static_cast<std::int32_t>(r.OneIn(10) ? r.Pick({0, -1, 3000}) : r.Between(1, 60));
            // Flips at each use by whichever thread comes along, so the raw and the voltage form
            // take turns over the whole run.
            if (pickTrig_ ^= 1)
                K(ADC_GetTrigScan, s, w.Out<std::uint16_t>(512), timeout);
            else
                K(ADC_GetTrigScanV, s, w.Out<double>(2048), timeout);
            break;
        }
        case 4:
            K(ADC_GetChannelV, s, r.OneIn(6) ? r.Edge32() : r.Below(170), w.Out<double>(8));
            break;
        case 5:
            K(ADC_GetCalRefV, s, r.OneIn(6) ? r.Edge32() : r.Below(2), w.Out<double>(8));
            break;
        default:
            K(ADC_GetImmediate, s, r.OneIn(3) ? r.Edge32() : r.Below(2), w.Out<std::uint16_t>(2));
            break;
        }
    }

    void ContinuousAcquisition(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, Continuous);
        Hold h(s, Hold::kOwn);
        const std::uint32_t pick = r.Below(10);
        if (pick < 5) {
            // The start, from this thread; the product as the slot holds it now.
            std::uint32_t pid = 0;
            if (s < 32 && K(QueryDeviceInfo, s, &pid, static_cast<std::uint32_t*>(nullptr),
                            static_cast<char*>(nullptr), static_cast<std::uint32_t*>(nullptr),
                            static_cast<std::uint32_t*>(nullptr)) != 0)
                pid = 0;
            // Without a plain index the product is passed as 0, which is not a scanning one: the
            // acquisition runs, but its samples are not compared, since the slot behind them is
            // unknown.
            StartContinuous(A(), r, s, s < 32 ? pid : 0, 0);
        } else if (pick < 9) {
            const std::uint64_t seq = ++g_sequence;
            const std::uint32_t result =
                K(ADC_BulkContinuousEnd, s, r.OneIn(3) ? nullptr : w.Out<std::uint32_t>(4));
            // A special index ended the acquisition of the one slot it resolved to, which
            // removals may change meanwhile: only a plain slot is checked.
            if (result == 0 && s < 32) MarkEnded(s, seq, "ADC_BulkContinuousEnd", true);
        } else {
            K(ADC_BulkContinuousDebug, s, w.Out<std::uint32_t>(4), w.Out<std::uint32_t>(4),
              w.Out<std::uint32_t>(4));
        }
    }

    void Ring(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, Continuous);
        const std::uint32_t pick = r.Below(10);
        if (pick < 3) {
            Hold h(s, Hold::kOwn);
            const std::uint32_t bytes = r.OneIn(10) ? r.Pick({0u, 1000u, 4095u, 0x4000000u})
                                                    : r.Pick({4096u, 65536u, 1u << 20});
            const std::uint32_t units = r.OneIn(10) ? r.Edge32() : r.Pick({0u, 1u, 8u, 16u});
            K(ADC_BulkContinuousRingStart, s, bytes, units);
        } else if (pick < 5) {
            Hold h(s, Hold::kOwn);
            std::uint8_t block[64] = {};
            std::uint32_t size = BlockFor(w, s, block, sizeof block);
            // Three times in four the pacing bit is set over whatever BlockFor chose; the
            // remaining starts use the block as it came.
            if (!r.OneIn(4) && size >= 20) block[17] |= 1; // paced by the counters
            static const char* const kCals[] = {":NONE:", ":1TO1:", ":NORM:", ":BAD:"};
            const char* cal = r.OneIn(2) ? nullptr : r.Pick(kCals);
            const std::uint32_t bytes =
                r.OneIn(10) ? r.Pick({0u, 1000u, 0x4000000u}) : r.Pick({4096u, 65536u, 1u << 20});
            K(ADC_FullStartRing, s, r.OneIn(20) ? nullptr : static_cast<void*>(block),
              w.SizeIn(r.OneIn(10) ? r.Below(30) : size), cal,
              w.DoubleIn(r.OneIn(8) ? r.Pick({0.0, -1.0, std::nan("")})
                                    : r.Pick({1000.0, 20000.0, 200000.0})),
              bytes, r.OneIn(10) ? r.Edge32() : r.Below(9));
        } else if (pick < 9 && s < 32) {
            // Reads scans out; a wait that goes on is ended by ending the ring.
            Hold h(s, Hold::kShare);
            std::uint8_t block[64] = {};
            std::uint32_t size = sizeof block;
            Call("ADC_GetConfig", A().ADC_GetConfig, s, static_cast<void*>(block), &size);
            if (r.OneIn(10)) w.Fill(block, sizeof block);
            const double wait =
                r.OneIn(10)
                    ? r.Pick({std::numeric_limits<double>::infinity(), -0.2, 2.0, std::nan("")})
                    : r.Pick({0.0, 0.0, 0.01, 0.05, -0.05});
            std::uint32_t* scans = w.SizeIn(r.OneIn(10) ? r.Edge32() : r.Between(1, 200));
            Api* api = &A();
            Release release{
                [api, s] {
                    std::uint32_t status = 0;
                    // Drawn when the release runs and not when it is made, so that it covers
                    // acquisitions started up to that moment.
                    const std::uint64_t seq = ++g_sequence;
                    if (Call("ADC_BulkContinuousEnd", api->ADC_BulkContinuousEnd, s, &status) == 0)
                        MarkEnded(s, seq, "ADC_BulkContinuousEnd", true);
                },
                1.0};
            CallReleased("ADC_ReadData", release, A().ADC_ReadData, s,
                         r.OneIn(20) ? nullptr : static_cast<void*>(block), scans,
                         w.Out<double>(256 * 1024), wait);
        } else {
            Hold h(s, Hold::kOwn);
            const std::uint64_t seq = ++g_sequence;
            if (K(ADC_BulkContinuousEnd, s, w.Out<std::uint32_t>(4)) == 0)
                if (s < 32) MarkEnded(s, seq, "ADC_BulkContinuousEnd", true);
        }
    }

    void Bulk(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, Continuous);
        Hold h(s, Hold::kOwn);
        const std::uint32_t pick = r.Below(10);
        if (pick < 3) {
            if (s >= 32) {
                K(ADC_BulkAcquire, s, 4096u, w.Out(4096));
                return;
            }
            BulkRun& b = g_bulk[s];
            // Made at the slot's first bulk acquisition. All later ones on the slot write into the
            // same memory, one after the other under the slot's lock.
            if (!b.buffer) b.buffer = new Arena(kBulkBytes); // kept: a worker may still write
            const std::uint32_t size = r.OneIn(10)
                                           ? r.Pick({0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
                                           : r.Pick({2u, 512u, 4096u, 65536u, 1u << 20, 4u << 20});
            std::uint32_t pid = 0;
            K(QueryDeviceInfo, s, &pid, static_cast<std::uint32_t*>(nullptr),
              static_cast<char*>(nullptr), static_cast<std::uint32_t*>(nullptr),
              static_cast<std::uint32_t*>(nullptr));
            // Taken before the acquisition is requested, so that a disturbance during the request
            // counts against it.
            const std::uint64_t taint = TaintOf(s), topology = TopologyOf(s);
            // The largest ordinary size, 4 MiB, fills the arena exactly; the extreme sizes are cut
            // down to it.
            void* buffer = b.buffer->Room(std::min<std::size_t>(size, kBulkBytes));
            if (K(ADC_BulkAcquire, s, size, buffer) == 0) {
                b = {b.buffer, size, pid, taint, topology, true};
                // Half of the runs get a software start at once; the others depend on how the
                // module is configured to start, and may stay unfinished until they are aborted.
                if (r.OneIn(2))
                    K(ADC_GetImmediate, s, 0u, w.Out<std::uint16_t>(2)); // the software start
            }
        } else if (pick < 7) {
            // Starts at 1, so that a poll that was given a null pointer, or left the value alone,
            // is not taken for a finished acquisition.
            std::uint32_t left = 1;
            const std::uint32_t result = K(ADC_BulkPoll, s, r.OneIn(10) ? nullptr : &left);
            if (s < 32 && result == 0 && left == 0 && g_bulk[s].running) CheckBulk(s);
        } else if (pick < 9) {
            K(ADC_BulkAbort, s);
            // An aborted run leaves its buffer partly filled, so it must not be checked as a
            // finished one.
            if (s < 32) g_bulk[s].running = false;
        } else {
            K(ADC_BulkMode, s, r.Edge32());
            K(ADC_Start, s);
            K(ADC_Stop, s);
        }
    }

    // A finished bulk acquisition on a counting module holds samples that count.
    void CheckBulk(std::uint32_t s) {
        BulkRun& b = g_bulk[s];
        // Cleared first, so that another poll which also reports nothing left does not check and
        // count the same samples again.
        b.running = false;
        if (!Scanning(b.pid) || !Undisturbed(s, b.taint) || TopologyOf(s) != b.topology) return;
        // Relies on Room giving the same place for the same size as it did when the acquisition
        // was started.
        const auto* p = static_cast<const std::uint8_t*>(b.buffer->Room(b.size));
        const std::uint32_t samples = b.size / 2;
        // Starts with the second sample, as the first may have any value. The sum below is cut to
        // 16 bits, so 0 after 65535 counts as the next one.
        for (std::uint32_t i = 1; i < samples; ++i) {
            const std::uint16_t prev = static_cast<std::uint16_t>(p[2 * i - 2] | p[2 * i - 1] << 8);
            const std::uint16_t v = static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
            if (v != static_cast<std::uint16_t>(prev + 1)) {
                Finding("bulk acquisition on slot " + std::to_string(s) + " (" +
                        std::to_string(b.size) + " bytes): sample " + std::to_string(i) + " is " +
                        std::to_string(v) + " after " + std::to_string(prev));
                return;
            }
        }
        g_bulkChecked += samples;
    }

    void FastScans(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, Scanning);
        Hold h(s, Hold::kOwn);
        switch (r.Below(9)) {
        case 0:
            K(ADC_InitFastITScanV, s);
            break;
        case 1:
            K(ADC_SetFastITScanVChannels, s, r.OneIn(5) ? r.Edge32() : r.Below(70));
            break;
        case 2:
            K(ADC_GetFastITScanV, s, w.Out<double>(r.OneIn(8) ? 64 : 2048));
            break;
        case 3:
            K(ADC_ResetFastITScanV, s);
            break;
        case 4:
            K(ADC_GetITScanV, s, w.Out<double>(2048));
            break;
        case 5:
            K(ADC_InitFastScanV, s);
            break;
        case 6:
            // Sets the counters' rate on the same module first, so that the scan runs at a drawn
            // pace; 0.0 is one of the three.
            K(CTR_StartOutputFreq, s, 0u, w.DoubleIn(r.Pick({1000.0, 50000.0, 0.0})));
            K(ADC_GetFastScanV, s, w.Out<double>(2048));
            break;
        case 7:
            K(ADC_ResetFastScanV, s);
            break;
        default:
            K(ADC_QueryCal, s);
            break;
        }
    }

    void Outputs(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, OutputModule);
        Hold h(s, Hold::kOwn);
        switch (r.Below(7)) {
        case 0:
            K(DACDirect, s, r.OneIn(6) ? r.Edge32() : r.Below(20), r.Edge32());
            break;
        case 1: {
            const std::uint32_t pairs = r.OneIn(8) ? r.Edge32() : r.Below(20);
            // A pair takes four bytes: the 19 pairs an ordinary draw gives at most need 76.
            auto* data = w.In<std::uint16_t>(std::min<std::size_t>(4 * std::size_t{pairs}, 65536));
            K(DACMultiDirect, s, static_cast<void*>(data), pairs);
            break;
        }
        case 2:
            K(DACSetBoardRange, s, r.OneIn(5) ? r.Edge32() : r.Below(4));
            break;
        case 3:
            K(DACDIO_WriteAll, s, w.In(64), w.In(32));
            break;
        case 4:
            K(DAC_CSA_SetRangeLimits, s, w.In(32));
            break;
        case 5:
            K(DAC_CSA_ClearRangeLimits, s);
            break;
        default:
            K(DACOutputSetInterlock, s, r.Below(2));
            break;
        }
    }

    // Output streams: open, frames, start, close.  A close waits for the module to take
    // what is queued; when it waits too long another thread ends it: it aborts the pipe
    // or closes the module (which must be safe).
    void OutputStream(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, OutputStreamModule);
        if (s >= 32) {
            Hold h(s, Hold::kOwn);
            double hz = 1000;
            K(DACOutputOpen, s, &hz);
            K(DACOutputClose, s);
            return;
        }
        // Held for the whole step, although the slot's own lock is taken and given back several
        // times below: it keeps a second thread from mixing its frames into this stream.
        std::unique_lock family(g_familyLocks[s][kDacStream], std::try_to_lock);
        if (!family) return;
        Api* api = &A();
        // From the last survey, so it may be out of date; the pipe aborted is then the wrong one
        // for the module now in the slot.
        const bool slow = SlowWaveModule(g_pidOf[s]);
        const std::uint32_t pipe = slow ? 6 : 2;
        const bool closeSlot = !options_.Excluded("output-worker-freed");
        Release closeRelease{[api, s, pipe, closeSlot] {
                                 if (closeSlot && (Count().releases % 2 == 0)) {
                                     // Closes without taking the slot's lock. The waiting close is
                                     // made under that lock, so a Hold here would wait for the
                                     // very call it is meant to free.
                                     const std::uint64_t seq = ++g_sequence;
                                     Moved(s);
                                     Call("KORIX_CloseDevice", api->KORIX_CloseDevice, s);
                                     MarkEnded(s, seq, "KORIX_CloseDevice", true);
                                 } else {
                                     Call("KORIX_AbortPipe", api->KORIX_AbortPipe, s, pipe);
                                 }
                             },
                             r.Uniform(0.2, 2.0)};
        const std::uint32_t pick = r.Below(12);
        if (pick < 6) {
            // A whole stream in one go.
            {
                // Exclusive for the opening, then given back at the end of the block, since the
                // frames below take the slot shared.
                Hold h(s, Hold::kOwn);
                double hz = r.OneIn(10) ? r.Pick({0.0, -1.0, std::nan(""), 1e9})
                                        : r.Pick({5000.0, 50000.0, 200000.0, 1e6});
                if (K(DACOutputOpen, s, &hz) != 0) return;
                if (r.OneIn(2)) K(DACOutputSetCount, s, r.OneIn(6) ? r.Edge32() : r.Between(1, 8));
            }
            const std::uint32_t frames = r.Between(0, 30);
            for (std::uint32_t f = 0; f < frames && !Hurry(); ++f) {
                // Taken anew for every frame, so other threads can configure or close the module
                // between two frames of a running stream.
                Hold h(s, Hold::kShare);
                const std::uint32_t points = r.OneIn(10) ? r.Edge32() : r.Between(1, 6400);
                // Sixteen bytes a point, room for eight 16-bit codes: 6400 points need 102400
                // bytes, within the cap of 200000.
                auto* codes =
                    w.In<std::uint16_t>(std::min<std::size_t>(16 * std::size_t{points}, 200000));
                const std::uint32_t result =
                    r.OneIn(5) ? CallReleased("DACOutputFrameRaw", Abort(api, s, pipe),
                                              A().DACOutputFrameRaw, s, points, codes)
                               : CallReleased("DACOutputFrame", Abort(api, s, pipe),
                                              A().DACOutputFrame, s, points, codes);
                if (result == 0) ++frames_;
                // Result 21 is the one failure after which the stream goes on with its next frame;
                // any other ends the frames, and the step moves on to start and close.
                if (result != 0 && result != 21) break;
            }
            Hold h(s, Hold::kShare);
            if (r.OneIn(2)) K(DACOutputStart, s);
            // A quarter close without an end. Of the remaining three quarters one in six is not
            // closed, so one stream in eight stays open.
            if (r.OneIn(4))
                CallReleased("DACOutputCloseNoEnd", closeRelease, A().DACOutputCloseNoEnd, s);
            else if (!r.OneIn(6))
                CallReleased("DACOutputClose", closeRelease, A().DACOutputClose, s);
            // else: left open for another step, an unload or a close of the module
            return;
        }
        // A lone close or frame may wait, and shares the slot as the whole stream above does; the
        // other calls here take it for themselves.
        Hold h(s, pick < 8 ? Hold::kShare : Hold::kOwn);
        switch (pick) {
        case 6:
            CallReleased("DACOutputClose", closeRelease, A().DACOutputClose, s);
            break;
        case 7: {
            const std::uint32_t points = r.Between(1, 6400);
            if (CallReleased("DACOutputFrame", Abort(api, s, pipe), A().DACOutputFrame, s, points,
                             w.In<std::uint16_t>(16 * std::size_t{points})) == 0)
                ++frames_;
            break;
        }
        case 8:
            K(DACOutputSetClock, s,
              w.DoubleIn(r.OneIn(6) ? r.Pick({0.0, -1.0, std::nan("")})
                                    : r.Pick({1000.0, 1e5, 1e6})));
            break;
        case 9: {
            const std::uint32_t n =
                r.OneIn(8) ? r.Pick({0u, 131072u, 0xFFFFFFFFu}) : r.Between(1, 20000);
            double hz = r.Pick({1e5, 1e6});
            // Two bytes a sample: 20000 samples, the most an ordinary draw gives, need 40000
            // bytes.
            auto* samples = w.In<std::uint16_t>(std::min<std::size_t>(2 * std::size_t{n}, 200000));
            if (r.OneIn(2))
                CallReleased("DACOutputLoadProcess", Abort(api, s, pipe), A().DACOutputLoadProcess,
                             s, &hz, n, samples);
            else
                CallReleased("DACOutputProcess", Abort(api, s, pipe), A().DACOutputProcess, s, &hz,
                             n, samples);
            break;
        }
        case 10:
            K(DACOutputAbort, s);
            K(DACOutputStatus, s);
            break;
        default:
            K(DACOutputStart, s);
            break;
        }
    }

    void Calibration(Worker& w) {
        Rng& r = w.rng;
        switch (r.Below(3)) {
        case 0: {
            const std::uint32_t s = Dev(w, Scanning);
            Hold h(s, Hold::kOwn);
            K(ADC_SetCal, s, CalName(r));
            break;
        }
        case 1: {
            const std::uint32_t s = Dev(w, Scanning);
            Hold h(s, Hold::kOwn);
            // A named string, so that the pointer from c_str stays valid until the call has
            // returned.
            const std::string save = g_files.Save(r);
            K(ADC_SetCalAndSave, s, CalName(r),
              r.OneIn(3) ? nullptr : (r.OneIn(5) ? g_files.missing.c_str() : save.c_str()));
            break;
        }
        default: {
            const std::uint32_t s = Dev(w, FlashModule);
            Hold h(s, Hold::kOwn);
            const char* const names[] = {":1TO1:",
                                         ":NONE:",
                                         g_files.dacCal.c_str(),
                                         g_files.dacCalShort.c_str(),
                                         g_files.missing.c_str(),
                                         nullptr};
            const char* name = r.Pick(names);
            K(DACSetChannelCal, s, r.OneIn(5) ? r.Edge32() : r.Below(16), name);
            break;
        }
        }
    }

    // Mixes names in the library's colon form with a full table file, a short one, a missing one
    // and a null pointer. The file names live in g_files, so the pointers outlast the call.
    static const char* CalName(Rng& r) {
        const char* const names[] = {":AUTO:",
                                     ":NORM:",
                                     ":1TO1:",
                                     ":NONE:",
                                     ":WHAT:",
                                     g_files.cal.c_str(),
                                     g_files.calShort.c_str(),
                                     g_files.missing.c_str(),
                                     nullptr};
        return r.Pick(names);
    }

    void Firmware(Worker& w) {
        Rng& r = w.rng;
        // Uploads and reloads concern all modules, so no other thread may be using one. Dev,
        // called further down, takes no lock and can be used under this.
        Hold h = Hold::All();
        Moved(32);
        const std::uint64_t seq = ++g_sequence;
        switch (r.Below(4)) {
        case 0:
        case 1:
            KV(KORIX_UploadD15LoFirmwaresByPID,
               r.OneIn(8) ? nullptr : g_files.firmwareList.c_str());
            // Reloads whether or not the upload did anything, and all acquisitions of this load
            // that started before it must have ended when it returns.
            K0(KORIX_ReloadDeviceLinks);
            Closed(32, seq, "KORIX_ReloadDeviceLinks");
            break;
        case 2:
            K0(KORIX_UploadFirmware);
            break;
        default: {
            std::uint8_t block[64] = {};
            std::uint32_t size = sizeof block;
            const std::uint32_t s = Dev(w, Continuous);
            void* config = r.OneIn(3) ? nullptr : static_cast<void*>(block);
            std::uint32_t* configSize = r.OneIn(5) ? nullptr : &size;
            const char* cal = r.OneIn(2) ? nullptr : ":NONE:";
            K(ADC_Initialize, s, config, configSize, cal);
            // The index is resolved (and siReloadOnly reloads) only when there is something
            // to apply: a block with its size, or a calibration.
            const bool resolved =
                !(config && !configSize) && ((config && configSize) || cal != nullptr);
            if (s == KORIX_siReloadOnly && resolved)
                Closed(32, seq, "ADC_Initialize(siReloadOnly)");
            break;
        }
        }
    }

    void Unsupported(Worker& w) {
        Rng& r = w.rng;
        const std::uint32_t s = Dev(w, AnyModule);
        Hold h(s, Hold::kOwn);
        switch (r.Below(3)) {
        case 0:
            K(ADC_BulkMode, s, r.Edge32());
            break;
        case 1:
            K(DACOutputAbort, s);
            break;
        default:
            K(DIO_Automap_SetTickDivisor, s, w.In(4));
            break;
        }
    }

    const Options& options_;
    // Has no lock of its own: Event, with Replug, and AfterUnload change it, so they must not run
    // at the same time.
    std::vector<std::uint32_t> unplugged_;
    std::atomic<bool> unloading_{false};
    std::atomic<std::uint64_t> frames_{0}, gateCounts_{0};
    // Changed by all workers, hence atomic. Only its lowest bit matters, to choose between the two
    // triggered scans.
    std::atomic<unsigned> pickTrig_{0};
};

} // namespace

int main(int argc, char** argv) {
    // The names must match the strings given to Excluded in Event, BeforeUnload and OutputStream.
    // A name changed in one place alone still compiles, but leaving the scenario out then has no
    // effect.
    const std::vector<Scenario> scenarios = {
        {"output-worker-freed",
         "closing a module while a call uses its output stream's worker (another thread's close\n"
         "                                 of the module, or the call's own transfer finding it "
         "removed)"},
        {"output-stream-unload", "unloading the library while an output stream runs"},
        {"callback-restart-at-unload",
         "a callback restarting its acquisition while the library unloads"},
    };
    return Run(
        argc, argv, "korix_chaos",
        "Runs application threads against simulated USB modules through the loaded KORIX\n"
        "library (its chaos build), with removals and unloads, and checks what always holds.",
        scenarios, true, [](const Options& o) { return std::make_unique<KorixChaos>(o); });
}

// Each call's result against the codes its export table declares for it (a name the
// table does not have, or a function that returns a value, is not checked).  The errors
// the coordinator makes transfers fail with are system errors, which a function whose
// failed transfers pass through may give even where the library names the same number.
bool norvex::chaos::CodeAllowed(const char* function, std::uint32_t code) {
    const norvex::FunctionCodes* f = FindKorixResultCodes(function);
    // Three ways to pass at once: a function the table does not know, one that returns something
    // other than a code, and a code its entry declares.
    if (f == nullptr || f->returns != norvex::Returns::kCode || f->Allows(code)) return true;
    // Last chance for a code the table does not declare: 1167, say, is accepted for a function
    // whose entry lets system errors through and is a finding for any other. An error added to
    // kInjectedErrors is allowed here without further change.
    return f->systemErrors && std::find(std::begin(kInjectedErrors), std::end(kInjectedErrors),
                                        code) != std::end(kInjectedErrors);
}
