// TALMOR's chaos program: application threads call the loaded library at random against
// simulated cards of every register layout: register (port) I/O, interrupt waits and DMA
// transfers of their own, analog set-up and immediate reads, analog outputs, and streams
// of sequencer 0 delivered to callbacks (raw, counts or volts) or queued for polling,
// with callbacks that end or restart their own stream; meanwhile the library is unloaded
// and loaded again at random moments.  It checks what always holds: no crash, no sanitizer
// report, every call returns within its bound, no callback after the ADC_AcquireEnd that
// ended its stream returned (nor after the unload), never two callbacks of one sequencer
// at once, every chunk continuing the samples before it (the simulated inputs count),
// every DMA transfer of the application's ended once the library is unloaded, and nothing
// of the library left after an unload.
#define TALMOR_STATIC // the declarations give the functions' types; the library is loaded
#include "talmor.h"

#include "chaos.h"
#include "talmor_result_codes.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace norvex::chaos;
namespace fs = std::filesystem;

// clang-format off
#define TALMOR_CHAOS_FUNCTIONS(X) \
    X(BRD_GetHighestBoardIndex) \
    X(BRD_GetDeviceID) \
    X(BRD_GetNameW) \
    X(BRD_GetNameA) \
    X(BRD_GetSerialNumber) \
    X(BRD_Reset) \
    X(PIO_In8) \
    X(PIO_In16) \
    X(PIO_In32) \
    X(PIO_Out8) \
    X(PIO_Out16) \
    X(PIO_Out32) \
    X(PIO_INS8) \
    X(PIO_INS16) \
    X(PIO_INS32) \
    X(PIO_OUTS8) \
    X(PIO_OUTS16) \
    X(PIO_OUTS32) \
    X(PIO_QueryBARBase) \
    X(PIO_GetDeviceHandle) \
    X(PIO_WaitForIRQ) \
    X(PIO_PollForIRQ) \
    X(PIO_AbortIRQWait) \
    X(PIO_DMAPiongControl) \
    X(PIO_DMAPiongIn) \
    X(PIO_DMAChPiongIn) \
    X(ADC_SetRange1) \
    X(ADC_SetRangeAll) \
    X(ADC_SetRate) \
    X(ADC_GetRate) \
    X(ADC_SetChannelCount) \
    X(ADC_SetDifferential) \
    X(ADC_GetImmediateScanRaw) \
    X(ADC_GetImmediateScanV) \
    X(ADC_GetImmediateRaw) \
    X(ADC_GetImmediateV) \
    X(ADC_SetCallback) \
    X(ADC_AcquireBlock) \
    X(ADC_AcquireStream) \
    X(ADC_AcquireEnd) \
    X(ADC_PollData) \
    X(ADC_ClearData) \
    X(ADC_ConfigureAcquire) \
    X(ADC_GetDataV) \
    X(ADC_GetDataCounts) \
    X(ADC_GetDataRaw) \
    X(DAC_SetRange1) \
    X(DAC_SetRangeAll) \
    X(DAC_OutputCounts) \
    X(DAC_OutputV)
// clang-format on

struct Api {
#define TALMOR_CHAOS_FIELD(name) decltype(&::name) name = nullptr;
    TALMOR_CHAOS_FUNCTIONS(TALMOR_CHAOS_FIELD)
#undef TALMOR_CHAOS_FIELD
    std::uint32_t (*TALMOR_GetLastError)() = nullptr; // systems without a last error of their own
    std::uint64_t generation = 0;
};

std::mutex g_apisMutex;
std::deque<Api> g_apis;
std::atomic<Api*> g_api{nullptr};
Api& A() {
    return *g_api.load();
}

#define T(fn, ...) Call(#fn, A().fn __VA_OPT__(, ) __VA_ARGS__)
#define TV(fn, ...) CallValue(#fn, A().fn __VA_OPT__(, ) __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// The cards

// Two streaming cards with two sequencers (C0E8), one with a single sequencer (C0EC), and
// two of the 16-bit register layout that do not stream (0C40, 8258).
constexpr const char* kSimulate = "C0E8,0C40,C0EC,8258,C0E8";
constexpr std::uint64_t kBoards = 5;

std::string CountingInputs() {
    std::string list;
    for (unsigned card = 0; card < kBoards; ++card)
        for (unsigned seq = 0; seq < (card == 2 ? 1u : 2u); ++seq) // the C0EC has one sequencer
            for (unsigned ch = 0; ch < 8; ++ch)
                list += (list.empty() ? "" : ",") + std::to_string(card) + "/" +
                        std::to_string(seq) + "/" + std::to_string(ch) + "=counting";
    return list;
}

// ---------------------------------------------------------------------------------------
// Streams and their callbacks

enum class Behaviour { kPlain, kSlow, kEnd, kRestart, kCallOther };

// One sequencer's stream, as the program knows it.
struct Sequencer {
    std::atomic<std::uint64_t> startsBegun{0};
    std::atomic<int> startsInFlight{0};
    // The streams whose first chunk (from 0) has been delivered: never more than the starts.
    std::atomic<std::uint64_t> streamsSeen{0};
    // Set when an ADC_AcquireEnd of an application thread returned 0: the starts begun
    // before it began, and whether one was still under way then.
    std::mutex endMutex;
    bool ended = false;
    std::uint64_t endedAfterStarts = 0;
    // The application's own DMA transfers or register writes, which take samples of the
    // sequencer or change its stream: counted, and the time until which a transfer of the
    // application may still end (milliseconds of the run).
    std::atomic<std::uint64_t> taint{0};
    std::atomic<std::int64_t> taintUntilMs{0};
    std::atomic<int> behaviour{0};
    std::atomic<std::uint32_t> actAt{1};
    std::atomic<std::uint64_t> calls{0};
    // A slow callback's sleeps in the current second (milliseconds): at most a fifth of the
    // time, or a fast stream's chunks would queue faster than they are delivered, without
    // end, and its end (which delivers what is queued) would take as long.
    std::atomic<std::int64_t> slowSecond{0};
    std::atomic<std::int64_t> slowSpentMs{0};
};
std::array<std::array<Sequencer, 2>, kBoards> g_seq;

std::atomic<std::uint64_t> g_chunks{0}, g_samplesChecked{0}, g_streams{0}, g_callbackRestarts{0},
    g_callbacksInUnload{0}, g_dmaTransfers{0};
std::atomic<int> g_streamCallsInFlight{0};
std::atomic<bool> g_noStreamCalls{false};

// A callback for each of 16 generations of the library, so that a callback of an
// unloaded library is known as one.
constexpr unsigned kTrampolines = 16;
std::array<std::atomic<std::uint64_t>, kTrampolines> g_generationOf{};

bool Sane(std::uint64_t board, std::uint32_t seq) {
    return board < kBoards && seq < 2;
}

// A stream start of a sequencer (from any thread): counted while it is under way.
std::uint32_t Start(Api& api, std::uint64_t board, std::uint32_t seq, bool block,
                    std::uint32_t samples) {
    Sequencer* s = Sane(board, seq) ? &g_seq[board][seq] : nullptr;
    if (s) {
        ++s->startsInFlight;
        ++s->startsBegun;
    }
    const std::uint32_t r =
        block ? Call("ADC_AcquireBlock", api.ADC_AcquireBlock, board, seq, samples)
              : Call("ADC_AcquireStream", api.ADC_AcquireStream, board, seq);
    if (s) --s->startsInFlight;
    if (r == 0) ++g_streams;
    return r;
}

// An end from an application thread: once it returns 0, no callback of the streams begun
// before it may come.
std::uint32_t EndFromApplication(std::uint64_t board, std::uint32_t seq) {
    Sequencer* s = Sane(board, seq) ? &g_seq[board][seq] : nullptr;
    std::uint64_t before = 0;
    int inFlight = 0;
    if (s) {
        // In this order: a start counts itself in flight before it counts itself begun, so
        // one that began after `before` was read either shows in flight here or is counted
        // in startsBegun beyond `before` (read the other way round, a start slipping in
        // between made its stream look ended by this call).
        before = s->startsBegun.load();
        inFlight = s->startsInFlight.load();
    }
    const std::uint32_t r = T(ADC_AcquireEnd, board, seq);
    if (s && r == 0 && inFlight == 0) {
        std::lock_guard lock(s->endMutex);
        s->ended = true;
        s->endedAfterStarts = before;
    }
    return r;
}

// Checks a chunk of counts: each sample one more than the one before, from 0 at the
// stream's start.  The thread that delivers keeps what it expects next: a card's streams
// deliver on its delivery thread one after another.  A chunk that begins with 0 where the
// count goes on is a new stream's first as long as fewer streams have shown their first
// chunk than starts have begun: the order of starts and first chunks says nothing more,
// as an ended stream's chunks, its first among them, may come after the next start (even
// the next start's from the callback of one of those chunks).
struct StreamCount {
    long expected = 0;
    std::uint64_t taint = 0;
    bool known = false;
};
thread_local StreamCount t_count;

void CheckCounts(std::uint64_t board, std::uint32_t seq, Sequencer& s, std::uint32_t n,
                 const std::function<std::uint16_t(std::uint32_t)>& at) {
    StreamCount& c = t_count;
    const std::uint64_t taint = s.taint.load();
    if (!c.known) {
        c.known = true;
        c.taint = taint;
    }
    if (taint != c.taint || static_cast<std::int64_t>(Now() * 1000) < s.taintUntilMs.load()) {
        c.taint = taint;
        c.expected = -1; // the application took samples of its own: start afresh
    }
    if (n == 0) return;
    const std::uint16_t first = at(0);
    if (first == 0 && c.expected > 0) {
        bool counted = false;
        for (std::uint64_t seen = s.streamsSeen.load(); !counted && seen < s.startsBegun.load();)
            counted = s.streamsSeen.compare_exchange_weak(seen, seen + 1);
        if (counted) c.expected = 0;
    }
    if (c.expected >= 0 && first != static_cast<std::uint16_t>(c.expected))
        Finding(
            "board " + std::to_string(board) + " sequencer " + std::to_string(seq) +
            ": a chunk begins with " + std::to_string(first) + ", not " +
            std::to_string(c.expected) +
            " (the samples count from 0 at the stream's start: data lost, repeated or reordered)");
    std::uint16_t prev = first;
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint16_t v = at(i);
        if (v != static_cast<std::uint16_t>(prev + 1)) {
            Finding("board " + std::to_string(board) + " sequencer " + std::to_string(seq) +
                    ": sample " + std::to_string(i) + " of a chunk of " + std::to_string(n) +
                    " is " + std::to_string(v) + " after " + std::to_string(prev));
            c.expected = -1;
            return;
        }
        prev = v;
    }
    c.expected = static_cast<std::uint16_t>(prev + 1);
    g_samplesChecked += n;
}

// What every callback does: the checks, then its behaviour (ending or restarting its own
// stream, calling another function, taking its time).
void OnChunk(unsigned trampoline, std::uint64_t board, std::uint32_t seq, std::uint32_t n,
             const std::function<std::uint16_t(std::uint32_t)>& countAt) {
    ++Count().callbacks;
    ++g_chunks;
    const std::uint64_t generation = g_generationOf[trampoline].load();
    const std::string which =
        "a callback of board " + std::to_string(board) + " sequencer " + std::to_string(seq);
    if (UnloadDone(generation))
        Finding(which + " after the library's unload returned");
    else if (UnloadBegun(generation))
        ++g_callbacksInUnload;
    if (!Sane(board, seq)) {
        Finding(which + ": no such sequencer");
        return;
    }
    Sequencer& s = g_seq[board][seq];
    {
        std::lock_guard lock(s.endMutex);
        if (s.ended && s.startsBegun.load() == s.endedAfterStarts)
            Finding(which + " after the ADC_AcquireEnd that ended its stream returned");
    }
    if (countAt) CheckCounts(board, seq, s, n, countAt);
    const std::uint64_t calls = ++s.calls;
    // What the callback does next uses the library of its own generation.
    Api* api = nullptr;
    {
        std::lock_guard lock(g_apisMutex);
        for (auto& a : g_apis)
            if (a.generation == generation) api = &a;
    }
    const auto behaviour = static_cast<Behaviour>(s.behaviour.load());
    const bool act = calls % std::max<std::uint32_t>(1, s.actAt.load()) == 0;
    if (api && act && behaviour != Behaviour::kPlain) {
        ++g_streamCallsInFlight;
        if (!g_noStreamCalls) {
            switch (behaviour) {
            case Behaviour::kSlow: {
                const auto ms = static_cast<std::int64_t>(Now() * 1000);
                if (s.slowSecond.exchange(ms / 1000) != ms / 1000) s.slowSpentMs = 0;
                const auto sleep = static_cast<std::int64_t>(1 + calls % 10);
                if (s.slowSpentMs.fetch_add(sleep) + sleep <= 200)
                    std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
                break;
            }
            case Behaviour::kEnd:
                Call("ADC_AcquireEnd", api->ADC_AcquireEnd, board, seq);
                break;
            case Behaviour::kRestart:
                Call("ADC_AcquireEnd", api->ADC_AcquireEnd, board, seq);
                ++g_callbackRestarts;
                Start(*api, board, seq, calls % 3 == 0, static_cast<std::uint32_t>(calls % 5000));
                break;
            case Behaviour::kCallOther: {
                double hz = 0;
                Call("ADC_GetRate", api->ADC_GetRate, board, seq, &hz);
                Call("ADC_PollData", api->ADC_PollData, board, seq);
                break;
            }
            default:
                break;
            }
        }
        --g_streamCallsInFlight;
    }
}

template <unsigned K>
void TALMOR_CALLBACK OnRaw(std::uint64_t board, std::uint32_t seq, std::uint32_t n,
                           std::uint32_t* raw) {
    OnChunk(K, board, seq, n,
            [raw](std::uint32_t i) { return static_cast<std::uint16_t>(raw[i]); });
}
template <unsigned K>
void TALMOR_CALLBACK OnCounts(std::uint64_t board, std::uint32_t seq, std::uint32_t n,
                              std::uint16_t* counts, std::uint16_t*, std::uint16_t*) {
    OnChunk(K, board, seq, n, [counts](std::uint32_t i) { return counts[i]; });
}
template <unsigned K>
void TALMOR_CALLBACK OnVolts(std::uint64_t board, std::uint32_t seq, std::uint32_t n, double*,
                             std::uint16_t*, std::uint16_t*) {
    OnChunk(K, board, seq, n, {});
}

template <unsigned... K> constexpr auto MakeTable(std::integer_sequence<unsigned, K...>) {
    struct Row {
        TPCallbackProcSRaw raw;
        TPCallbackProcSCounts counts;
        TPCallbackProcSV volts;
    };
    return std::array<Row, sizeof...(K)>{Row{&OnRaw<K>, &OnCounts<K>, &OnVolts<K>}...};
}
const auto kCallbacks = MakeTable(std::make_integer_sequence<unsigned, kTrampolines>{});

// ---------------------------------------------------------------------------------------
// The application's own DMA transfers: each thread's pending ones keep their buffer and
// overlapped record until they are seen to end (or forever).

struct Dma {
    TALMOR_OVERLAPPED overlapped{};
    Arena* buffer = nullptr;
    bool pending = false;
};
constexpr std::size_t kDmaBytes = 64 * 1024;

bool Pending(const TALMOR_OVERLAPPED& o) {
#ifdef _WIN32
    return !HasOverlappedIoCompleted(&o);
#else
    return __atomic_load_n(&o.Internal, __ATOMIC_ACQUIRE) == 0x103;
#endif
}

std::mutex g_dmaMutex;
// Every record, for the check after an unload; kept until the process ends (a transfer may
// still fill one after its thread is gone).
std::vector<Dma*> g_allDma;

// ---------------------------------------------------------------------------------------

class TalmorChaos : public Target {
  public:
    explicit TalmorChaos(const Options& o) : options_(o) {
        const char* simulate = std::getenv("TALMOR_SIMULATE");
        norvex::test::SetEnv("TALMOR_SIMULATE", simulate && *simulate ? simulate : kSimulate);
        norvex::test::SetEnv("TALMOR_SIMULATE_INPUTS", CountingInputs().c_str());
        MakeRegistry();
    }
    ~TalmorChaos() override {
        std::error_code ec;
        if (!registry_.empty()) fs::remove_all(registry_, ec);
    }

    std::string LibraryFile() const override {
#ifdef _WIN32
        return "talmor.dll";
#else
        if (const char* p = std::getenv("TALMOR_LIBRARY")) return p;
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        return (self.parent_path().parent_path() / "lib" / "libtalmor.so").string();
#endif
    }

    void Bind(norvex::test::Library library, std::uint64_t generation) override {
        Api api;
        bool missing = false;
#define TALMOR_CHAOS_BIND(name)                                                                    \
    api.name = norvex::test::Fn<decltype(api.name)>(library, #name);                               \
    if (!api.name) {                                                                               \
        Finding("the library does not export " #name);                                             \
        missing = true;                                                                            \
    }
        TALMOR_CHAOS_FUNCTIONS(TALMOR_CHAOS_BIND)
#undef TALMOR_CHAOS_BIND
        if (missing) std::exit(2);
        api.TALMOR_GetLastError =
            norvex::test::Fn<std::uint32_t (*)()>(library, "TALMOR_GetLastError");
        api.generation = generation;
        g_generationOf[generation % kTrampolines] = generation;
        {
            std::lock_guard lock(g_apisMutex);
            g_apis.push_back(api);
            g_api = &g_apis.back();
        }
        for (auto& board : g_seq)
            for (auto& s : board) {
                std::lock_guard lock(s.endMutex);
                s.ended = false;
            }
    }

    void Step(Worker& w) override {
        const std::uint32_t pick = w.rng.Below(1000);
        if (pick < 60) return Boards(w);
        if (pick < 200) return PortIO(w);
        if (pick < 260) return Interrupts(w);
        if (pick < 320) return DmaTransfers(w);
        if (pick < 450) return AnalogSetUp(w);
        if (pick < 550) return ImmediateReads(w);
        if (pick < 880) return Streams(w);
        return Outputs(w);
    }

    void Event(Rng& rng) override {
        // No removals on PCI: the coordinator pokes a stream's sequencer now and then.
        const std::uint64_t board = rng.Below(kBoards);
        double hz = 0;
        Call("ADC_GetRate", A().ADC_GetRate, board, 0u, &hz);
    }

    void BeforeUnload(Rng&) override {
        if (options_.Excluded("callback-stream-at-unload")) {
            // Left out: callbacks ending or restarting their stream while the library
            // unloads.  None begins from now on, and the ones under way finish first.
            g_noStreamCalls = true;
            while (g_streamCallsInFlight != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void AfterUnload() override {
        g_noStreamCalls = false;
        // Every transfer of the application ends with the library's handles.
        std::lock_guard lock(g_dmaMutex);
        for (Dma* d : g_allDma)
            if (d->pending && Pending(d->overlapped)) {
                Finding("a DMA transfer of the application is still pending after the library's "
                        "unload");
                d->buffer = nullptr; // never reused
            } else {
                d->pending = false;
            }
    }

    void Finish() override {
        for (std::uint64_t b = 0; b < kBoards; ++b)
            EndFromApplication(b, 0);
    }

    void Report() override {
        std::fprintf(stderr,
                     "\n==== TALMOR: %" PRIu64 " streams started (%" PRIu64
                     " restarts by a callback), %" PRIu64 " chunks delivered, %" PRIu64
                     " counting samples checked, %" PRIu64
                     " callbacks while an unload ran, %" PRIu64
                     " DMA transfers of the application\n",
                     g_streams.load(), g_callbackRestarts.load(), g_chunks.load(),
                     g_samplesChecked.load(), g_callbacksInUnload.load(), g_dmaTransfers.load());
    }

  private:
    void MakeRegistry() {
#ifndef _WIN32
        if (std::getenv("TALMOR_REGISTRY_DIR")) return;
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) return;
        registry_ = base / ("talmor_chaos_" + std::to_string(::getpid()));
        const fs::path scout = registry_ / "HKEY_LOCAL_MACHINE" / "Software" / "BoardScout";
        const fs::path list = registry_ / "HKEY_LOCAL_MACHINE" / "Software" / "NORVEX" / "Cardlist";
        fs::create_directories(scout, ec);
        fs::create_directories(list, ec);
        std::ofstream(scout / "Company") << "sz:NORVEX\n";
        std::ofstream(list / "C0E8") << "sz:NORVEX PX-3216 analog card\n";
        std::ofstream(list / "0C40") << "sz:NORVEX PX-0C40\n";
        norvex::test::SetEnv("TALMOR_REGISTRY_DIR", registry_.string().c_str());
#endif
    }

    // A board index: mostly one of the cards, now and then one past them or absurd.
    static std::uint64_t Board(Worker& w) {
        Rng& r = w.rng;
        if (r.OneIn(20))
            return r.Pick({kBoards, kBoards + 1, std::uint64_t{1} << 32, ~std::uint64_t{0},
                           std::uint64_t{1} << 63});
        return r.Below(kBoards);
    }
    static std::uint32_t Seq(Worker& w) {
        return w.rng.OneIn(15) ? w.rng.Edge32() : w.rng.Below(2);
    }

    void Boards(Worker& w) {
        Rng& r = w.rng;
        const std::uint64_t b = Board(w);
        switch (r.Below(7)) {
        case 0:
            TV(BRD_GetHighestBoardIndex);
            break;
        case 1:
            T(BRD_GetDeviceID, b, w.Out<std::uint32_t>(4));
            break;
        case 2: {
            const std::uint32_t room = r.OneIn(6) ? r.Edge32() : r.Below(80);
            T(BRD_GetNameW, b, room, w.Out<TALMOR_WCHAR>(2 * std::size_t{std::min(room, 4096u)}),
              w.Out<std::uint32_t>(4));
            break;
        }
        case 3: {
            const std::uint32_t room = r.OneIn(6) ? r.Edge32() : r.Below(80);
            T(BRD_GetNameA, b, room, w.Out<char>(std::min(room, 4096u)), w.Out<std::uint32_t>(4));
            break;
        }
        case 4:
            T(BRD_GetSerialNumber, b, w.Out<std::uint64_t>(8));
            break;
        case 5:
            if (b < kBoards) ++g_seq[b][0].taint; // a reset of the card
            T(BRD_Reset, b);
            break;
        default:
            if (A().TALMOR_GetLastError) TV(TALMOR_GetLastError);
            break;
        }
    }

    // Registers the streams do not use, and now and then one they do.
    std::uint32_t Offset(Worker& w, std::uint64_t b, unsigned width) {
        Rng& r = w.rng;
        if (r.OneIn(20)) return r.Edge32();
        if (r.OneIn(8)) {
            const std::uint32_t o = r.Pick({4u, 12u, 32u, 40u, 48u, 52u, 56u, 60u, 64u});
            if (b < kBoards && o >= 48) {
                ++g_seq[b][0].taint;
                g_seq[b][0].taintUntilMs = static_cast<std::int64_t>(Now() * 1000) + 1000;
            }
            return o;
        }
        return 0x80 + width * r.Below(64);
    }

    void PortIO(Worker& w) {
        Rng& r = w.rng;
        const std::uint64_t b = Board(w);
        const std::uint32_t pick = r.Below(9);
        const unsigned width = 1u << (pick % 3);
        const std::uint32_t offset = Offset(w, b, width);
        if (offset == 32 && pick >= 3 && pick < 6) {
            // The chunk size a stream takes: a sane one.
            T(PIO_Out32, b, offset, r.Pick({4096u, 8192u, 32768u, 65536u}));
            return;
        }
        const std::uint32_t count = r.OneIn(10) ? r.Edge32() : r.Below(64);
        const std::size_t bytes = std::min<std::size_t>(std::size_t{count} * width, 1 << 17);
        switch (pick) {
        case 0:
            TV(PIO_In8, b, offset);
            break;
        case 1:
            TV(PIO_In16, b, offset);
            break;
        case 2:
            TV(PIO_In32, b, offset);
            break;
        case 3:
            T(PIO_Out8, b, offset, static_cast<std::uint32_t>(r.Next()));
            break;
        case 4:
            T(PIO_Out16, b, offset, static_cast<std::uint32_t>(r.Next()));
            break;
        case 5:
            if (offset == 56 || offset == 60 || offset == 64) return; // a stream's own switches
            T(PIO_Out32, b, offset, static_cast<std::uint32_t>(r.Next()));
            break;
        case 6:
            if (width == 1)
                T(PIO_INS8, b, offset, count, w.Out<std::uint8_t>(bytes));
            else if (width == 2)
                T(PIO_INS16, b, offset, count, w.Out<std::uint16_t>(bytes));
            else
                T(PIO_INS32, b, offset, count, w.Out<std::uint32_t>(bytes));
            break;
        case 7:
            if (offset == 56 || offset == 60 || offset == 64 || offset == 32) return;
            if (width == 1)
                T(PIO_OUTS8, b, offset, count, w.In<const std::uint8_t>(bytes));
            else if (width == 2)
                T(PIO_OUTS16, b, offset, count, w.In<const std::uint16_t>(bytes));
            else
                T(PIO_OUTS32, b, offset, count, w.In<const std::uint32_t>(bytes));
            break;
        default:
            if (r.OneIn(2))
                T(PIO_QueryBARBase, b, r.OneIn(4) ? r.Edge32() : r.Below(6),
                  w.Out<std::uint32_t>(4));
            else
                T(PIO_GetDeviceHandle, b, w.Out<TALMOR_HANDLE>(sizeof(TALMOR_HANDLE)));
            break;
        }
    }

    void Interrupts(Worker& w) {
        Rng& r = w.rng;
        const std::uint64_t b = Board(w);
        switch (r.Below(4)) {
        case 0:
        case 1: {
            // Waits for an interrupt that may never come: another thread aborts the wait.
            Api* api = &A();
            CallReleased("PIO_WaitForIRQ",
                         Release{[api, b] { Call("PIO_AbortIRQWait", api->PIO_AbortIRQWait, b); },
                                 r.Uniform(0.05, 1.0)},
                         A().PIO_WaitForIRQ, b);
            break;
        }
        case 2:
            T(PIO_PollForIRQ, b);
            break;
        default:
            T(PIO_AbortIRQWait, b);
            break;
        }
    }

    // The thread's records.  Not thread_local objects with destructors: MinGW runs those
    // after the thread's own storage is freed.
    std::vector<Dma*>& ThreadDma() {
        thread_local std::vector<Dma*>* mine = nullptr;
        if (!mine) mine = new std::vector<Dma*>; // lives as long as the records
        return *mine;
    }

    // A record whose last transfer (if any) has ended, with a buffer of its own.
    Dma* FreeDma() {
        auto& mine = ThreadDma();
        for (Dma* d : mine) {
            if (!d->buffer) continue;
            if (d->pending && Pending(d->overlapped)) continue;
            d->pending = false;
            return d;
        }
        if (mine.size() >= 8) return nullptr;
        auto* d = new Dma;
        d->buffer = new Arena(kDmaBytes); // kept: a transfer may still fill it
#ifdef _WIN32
        d->overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OwnHandlesOpened(1);
#endif
        {
            std::lock_guard lock(g_dmaMutex);
            g_allDma.push_back(d);
        }
        mine.push_back(d);
        return d;
    }

    void DmaTransfers(Worker& w) {
        Rng& r = w.rng;
        // Mostly the cards whose sequencer does not stream: a transfer on a streaming card
        // leaves its stream's samples unchecked for a while.
        const std::uint64_t b =
            r.OneIn(4) ? Board(w) : r.Pick({std::uint64_t{1}, std::uint64_t{3}});
        if (b < kBoards) {
            // The transfer takes samples of the sequencer's, now or when it ends.
            ++g_seq[b][0].taint;
            g_seq[b][0].taintUntilMs = static_cast<std::int64_t>(Now() * 1000) + 3000;
        }
        const std::uint32_t pick = r.Below(6);
        if (pick == 0) {
            // A control request: 0x11 before transfers, 0x10 stops every pending one.
            const std::uint8_t command = r.OneIn(4)
                                             ? static_cast<std::uint8_t>(r.Next())
                                             : r.Pick({std::uint8_t{0x10}, std::uint8_t{0x11}});
            const std::uint32_t in = r.OneIn(6) ? r.Edge32() : 1;
            auto* buffer = static_cast<std::uint8_t*>(w.InCopy(&command, 1));
            T(PIO_DMAPiongControl, b, static_cast<void*>(buffer), in,
              w.SizeIn(r.OneIn(6) ? r.Edge32() : r.Below(8)));
            return;
        }
        Dma* d = FreeDma();
        if (!d) return;
        const std::uint32_t size = r.OneIn(10) ? r.Edge32() : 4 * r.Between(1, 4096);
        void* buffer = d->buffer->Room(std::min<std::size_t>(size, kDmaBytes));
        if (r.OneIn(25)) buffer = r.OneIn(2) ? nullptr : d->buffer->Unreadable();
        Api* api = &A();
        std::uint8_t stop = 0x10;
        Release release{[api, b, stop]() mutable {
                            Call("PIO_DMAPiongControl", api->PIO_DMAPiongControl, b,
                                 static_cast<void*>(&stop), 1u,
                                 static_cast<std::uint32_t*>(nullptr));
                        },
                        0.5};
        if (r.OneIn(4)) {
            // Without a record: the call waits for the transfer.
            if (r.OneIn(2))
                CallReleased("PIO_DMAPiongIn", release, A().PIO_DMAPiongIn, b, buffer, size,
                             static_cast<TALMOR_OVERLAPPED*>(nullptr));
            else
                CallReleased("PIO_DMAChPiongIn", release, A().PIO_DMAChPiongIn, b, r.Below(3),
                             buffer, size, static_cast<TALMOR_OVERLAPPED*>(nullptr));
            ++g_dmaTransfers;
            return;
        }
#ifdef _WIN32
        ::ResetEvent(d->overlapped.hEvent);
        HANDLE event = d->overlapped.hEvent;
        d->overlapped = {};
        d->overlapped.hEvent = event;
#else
        d->overlapped = {};
#endif
        const std::uint32_t result =
            r.OneIn(2) ? T(PIO_DMAPiongIn, b, buffer, size, &d->overlapped)
                       : T(PIO_DMAChPiongIn, b, r.Below(3), buffer, size, &d->overlapped);
        if (result == 997) d->pending = true;
        ++g_dmaTransfers;
    }

    void AnalogSetUp(Worker& w) {
        Rng& r = w.rng;
        const std::uint64_t b = Board(w);
        const std::uint32_t s = Seq(w);
        switch (r.Below(7)) {
        case 0:
            T(ADC_SetRange1, b, s,
              r.OneIn(5)   ? r.Edge32()
              : r.OneIn(8) ? 0xFFFFFFFFu
                           : r.Below(8),
              r.OneIn(5) ? r.Edge32()
                         : r.Pick({0u, 1u, 2u, 3u, 4u, 5u, 7u, 0x3530E142u, 0xFFFFFFFFu}));
            break;
        case 1: {
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Below(10);
            auto* ranges = w.In<std::uint32_t>(4 * std::size_t{std::min(n, 1000u)});
            T(ADC_SetRangeAll, b, s, n, static_cast<const std::uint32_t*>(ranges));
            break;
        }
        case 2:
        case 3:
            T(ADC_SetRate, b, s,
              r.OneIn(8) ? r.Pick({0.0, -1.0, std::nan(""), 1e12, 1e-3})
                         : r.Pick({1000.0, 10000.0, 100000.0, 500000.0}));
            break;
        case 4:
            T(ADC_GetRate, b, s, w.Out<double>(8));
            break;
        case 5:
            T(ADC_SetChannelCount, b, s,
              r.OneIn(6)   ? r.Edge32()
              : r.OneIn(8) ? 0xFFFFFFFFu
                           : r.Between(1, 8));
            break;
        default:
            T(ADC_SetDifferential, b, r.OneIn(5) ? r.Edge32() : r.Below(2));
            break;
        }
    }

    void ImmediateReads(Worker& w) {
        Rng& r = w.rng;
        const std::uint64_t b = Board(w);
        const std::uint32_t range = r.OneIn(5) ? r.Edge32() : r.OneIn(4) ? 0xFFFFFFFFu : r.Below(8);
        switch (r.Below(4)) {
        case 0:
            T(ADC_GetImmediateScanRaw, b, w.Out<std::uint32_t>(r.OneIn(10) ? 8 : 64), range);
            break;
        case 1:
            T(ADC_GetImmediateScanV, b, w.Out<double>(r.OneIn(10) ? 16 : 128), range);
            break;
        case 2:
            T(ADC_GetImmediateRaw, b, Seq(w), w.Out<std::uint32_t>(4),
              r.OneIn(6) ? r.Edge32() : r.Below(8), range);
            break;
        default:
            T(ADC_GetImmediateV, b, Seq(w), w.Out<double>(8), r.OneIn(6) ? r.Edge32() : r.Below(8),
              range);
            break;
        }
    }

    void Streams(Worker& w) {
        Rng& r = w.rng;
        const std::uint64_t b = Board(w);
        const std::uint32_t s = r.OneIn(10) ? Seq(w) : 0;
        const std::uint32_t pick = r.Below(20);
        if (pick < 4) {
            // The callback for the next stream, and what it will do.
            const unsigned k = static_cast<unsigned>(A().generation % kTrampolines);
            const std::uint32_t type =
                r.OneIn(10)
                    ? r.Edge32()
                    : r.Pick({TALMOR_CALLBACK_RAW, TALMOR_CALLBACK_RAW, TALMOR_CALLBACK_COUNTS,
                              TALMOR_CALLBACK_VOLTS, TALMOR_CALLBACK_NONE});
            TALMOR_PCALLBACK fn = type == TALMOR_CALLBACK_COUNTS
                                      ? reinterpret_cast<TALMOR_PCALLBACK>(kCallbacks[k].counts)
                                  : type == TALMOR_CALLBACK_VOLTS
                                      ? reinterpret_cast<TALMOR_PCALLBACK>(kCallbacks[k].volts)
                                      : reinterpret_cast<TALMOR_PCALLBACK>(kCallbacks[k].raw);
            if (r.OneIn(15)) fn = nullptr;
            if (Sane(b, s)) {
                const std::uint32_t behaviour = r.Below(100);
                g_seq[b][s].behaviour = static_cast<int>(behaviour < 45   ? Behaviour::kPlain
                                                         : behaviour < 60 ? Behaviour::kSlow
                                                         : behaviour < 72 ? Behaviour::kEnd
                                                         : behaviour < 92 ? Behaviour::kRestart
                                                                          : Behaviour::kCallOther);
                g_seq[b][s].actAt =
                    r.OneIn(2) ? 1 : r.Between(2, 20); // at every chunk, or now and then
            }
            T(ADC_SetCallback, b, s, type, fn);
        } else if (pick < 9) {
            if (r.OneIn(2)) {
                // A stream that delivers often: a fast rate, small chunks.
                T(ADC_SetRate, b, s, r.Pick({200000.0, 1000000.0}));
                T(PIO_Out32, b, 32u, r.Pick({64u, 256u, 4096u, 16384u}));
            }
            Start(A(), b, s, false, 0);
        } else if (pick < 11) {
            Start(A(), b, s, true, r.OneIn(6) ? r.Edge32() : r.Below(100000));
        } else if (pick < 14) {
            EndFromApplication(b, s);
        } else if (pick < 18) {
            T(ADC_PollData, b, s);
            T(ADC_ClearData, b, s);
        } else {
            const std::uint32_t n = r.OneIn(5) ? r.Edge32() : r.Below(100);
            switch (r.Below(4)) {
            case 0:
                T(ADC_ConfigureAcquire, b, s, r.Edge32(), r.Edge32());
                break;
            case 1:
                T(ADC_GetDataV, b, s, n, w.Out<double>(8 * 100), w.Out<std::uint16_t>(200),
                  w.Out<std::uint16_t>(200), w.Out<std::uint32_t>(4));
                break;
            case 2:
                T(ADC_GetDataCounts, b, s, n, w.Out<std::uint16_t>(200), w.Out<std::uint16_t>(200),
                  w.Out<std::uint16_t>(200), w.Out<std::uint32_t>(4));
                break;
            default:
                T(ADC_GetDataRaw, b, s, n, w.Out<std::uint32_t>(400), w.Out<std::uint32_t>(4));
                break;
            }
        }
    }

    void Outputs(Worker& w) {
        Rng& r = w.rng;
        const std::uint64_t b = Board(w);
        const std::uint32_t channel = r.OneIn(6)   ? r.Edge32()
                                      : r.OneIn(6) ? 0xFFFFFFFFu
                                                   : r.Below(4);
        switch (r.Below(4)) {
        case 0:
            T(DAC_SetRange1, b, channel,
              r.OneIn(5) ? r.Edge32() : r.Pick({0u, 1u, 2u, 3u, 4u, 0x35303055u, 0x3031E142u}));
            break;
        case 1: {
            const std::uint32_t n = r.OneIn(8) ? r.Edge32() : r.Below(6);
            T(DAC_SetRangeAll, b, n,
              static_cast<const std::uint32_t*>(
                  w.In<std::uint32_t>(4 * std::size_t{std::min(n, 1000u)})));
            break;
        }
        case 2:
            T(DAC_OutputCounts, b, channel,
              r.OneIn(6) ? static_cast<std::int64_t>(r.Next())
                         : static_cast<std::int64_t>(r.Below(65536)));
            break;
        default:
            T(DAC_OutputV, b, channel,
              r.OneIn(6) ? r.Pick({std::nan(""), 1e9, -1e9}) : r.Uniform(-12, 12));
            break;
        }
    }

    const Options& options_;
    fs::path registry_;
};

} // namespace

int main(int argc, char** argv) {
    const std::vector<Scenario> scenarios = {
        {"callback-stream-at-unload",
         "callbacks ending or restarting their stream while the library unloads"},
    };
    return Run(argc, argv, "talmor_chaos",
               "Runs application threads against simulated PCI cards through the loaded TALMOR\n"
               "library, with unloads, and checks what always holds.",
               scenarios, false, [](const Options& o) { return std::make_unique<TalmorChaos>(o); });
}

// Each call's result against the codes its export table declares for it (a name the
// table does not have, or a function that returns a value, is not checked).
bool norvex::chaos::CodeAllowed(const char* function, std::uint32_t code) {
    const norvex::FunctionCodes* f = FindTalmorResultCodes(function);
    return f == nullptr || f->returns != norvex::Returns::kCode || f->Allows(code);
}
