// What the two API fuzzers (korix_api, talmor_api) share: arguments drawn from edge values
// and from the input, caller memory that ends at a page no one can touch, a watchdog that
// frees a call that waits for the simulation and names one that hangs, and the check of
// every result against the codes the export table declares (norvex/function_codes.h).
//
// A fuzzer decodes its input into a sequence of steps: a call of an exported function (all
// of them, through the generated <name>_api_calls.h) with its arguments, or an action on
// the simulation (a removal, a fault).  Whatever runs in the background is ended when the
// input ends, so that every input starts from the same state.
//
// Environment:
//   API_FUZZ_TRACE=1         prints every call with its arguments and result
//   API_FUZZ_CALLS_FILE=F    appends the counts of the process to F at exit (calls, inputs,
//                            removals, faults, waits freed; also printed)
//   API_FUZZ_FRESH=1         (korix_api) every input on freshly plugged modules
#pragma once

#include "norvex/function_codes.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace apifuzz {

// ------------------------------------------------------------------------------------
// Counts, printed (and written to API_FUZZ_CALLS_FILE) at exit.

struct Counts {
    std::uint64_t calls = 0;
    std::uint64_t inputs = 0;
    std::uint64_t rescues = 0;
    std::uint64_t removals = 0;
    std::uint64_t faults = 0;
};

inline Counts& Totals() {
    static Counts c;
    return c;
}

inline const char*& FuzzerName() {
    static const char* name = "api";
    return name;
}

inline void PrintTotals() {
    const Counts& c = Totals();
    std::fprintf(stderr,
                 "%s: %" PRIu64 " calls in %" PRIu64 " inputs, %" PRIu64 " removals, %" PRIu64
                 " faults injected, %" PRIu64 " waits ended by the watchdog\n",
                 FuzzerName(), c.calls, c.inputs, c.removals, c.faults, c.rescues);
    // One line a process, so that the runs of libFuzzer's fork mode add up.
    if (const char* file = std::getenv("API_FUZZ_CALLS_FILE")) {
        if (std::FILE* f = std::fopen(file, "a")) {
            std::fprintf(f,
                         "%" PRIu64 " calls %" PRIu64 " inputs %" PRIu64 " removals %" PRIu64
                         " faults %" PRIu64 " rescues\n",
                         c.calls, c.inputs, c.removals, c.faults, c.rescues);
            std::fclose(f);
        }
    }
}

inline bool Tracing() {
    static const bool on = [] {
        const char* v = std::getenv("API_FUZZ_TRACE");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    return on;
}

// Prints one line of the trace (API_FUZZ_TRACE): an action on the simulation.
template <class... A> void Trace(const char* format, A... args) {
    if (!Tracing()) return;
    std::fprintf(stderr, "  ");
    std::fprintf(stderr, format, args...);
    std::fprintf(stderr, "\n");
}

// ------------------------------------------------------------------------------------
// Caller memory.  Every buffer ends where an inaccessible page begins, so a function that
// reaches past the size it was given meets memory it cannot touch (its caller-memory checks
// then answer, never a silent overrun into the fuzzer's own memory).  The arenas live for
// the whole run: a background acquisition may still write into one after its call.

class Memory {
  public:
    static constexpr std::size_t kArenas = 8;
    static constexpr std::size_t kArenaBytes = 1 << 20;

    Memory() {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (auto& a : arenas_)
            a = Reserve(kArenaBytes, PROT_READ | PROT_WRITE);
        readOnly_ = Reserve(page_, PROT_READ | PROT_WRITE);
        noAccess_ = Reserve(page_, PROT_NONE);
    }

    // `size` bytes ending at an arena's guard page (8-byte aligned, so a few more), the
    // first of them taken from the input and the rest zero.
    void* Writable(std::size_t size, FuzzedDataProvider& in) {
        size = std::min(size, kArenaBytes);
        std::uint8_t* end = arenas_[next_++ % kArenas] + kArenaBytes;
        auto* p = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(end - size) &
                                                  ~std::uintptr_t{7});
        const std::size_t n = static_cast<std::size_t>(end - p);
        std::memset(p, 0, n);
        const std::vector<std::uint8_t> head = in.ConsumeBytes<std::uint8_t>(
            std::min<std::size_t>(n, in.ConsumeIntegralInRange<std::size_t>(0, 16)));
        if (!head.empty()) std::memcpy(p, head.data(), head.size());
        return p;
    }
    // A page that can be read, not written, its bytes from the input (zero-terminated at its
    // end when `terminated`: text that can be read whole).
    void* ReadOnly(FuzzedDataProvider& in, bool terminated) {
        ::mprotect(readOnly_, page_, PROT_READ | PROT_WRITE);
        std::memset(readOnly_, terminated ? 0 : 'A', page_);
        const std::vector<std::uint8_t> head = in.ConsumeBytes<std::uint8_t>(
            std::min<std::size_t>(page_ - 1, in.ConsumeIntegralInRange<std::size_t>(0, 16)));
        for (std::size_t i = 0; i < head.size(); ++i)
            readOnly_[i] = head[i] == 0 && !terminated ? 'A' : head[i];
        ::mprotect(readOnly_, page_, PROT_READ);
        return readOnly_;
    }
    void* NoAccess() const { return noAccess_; }
    std::size_t Page() const { return page_; }

  private:
    // `bytes` of memory with `protection`, then a page that cannot be touched.
    std::uint8_t* Reserve(std::size_t bytes, int protection) {
        void* p = ::mmap(nullptr, bytes + page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        if (protection != PROT_NONE) ::mprotect(p, bytes, protection);
        return static_cast<std::uint8_t*>(p);
    }

    std::size_t page_ = 4096;
    std::uint8_t* arenas_[kArenas] = {};
    std::uint8_t* readOnly_ = nullptr;
    std::uint8_t* noAccess_ = nullptr;
    std::size_t next_ = 0;
};

// ------------------------------------------------------------------------------------
// Values.

// An integer: an edge of its type, a small number, a power of two near a boundary, or any
// value the input gives.
template <class T> T Integer(FuzzedDataProvider& in) {
    using L = std::numeric_limits<T>;
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return L::max();
    case 3:
        return L::min() == 0 ? static_cast<T>(L::max() - 1) : L::min();
    case 4:
        return static_cast<T>(-1);
    case 5: {
        const int bit = in.ConsumeIntegralInRange<int>(0, L::digits - 1);
        const T v = static_cast<T>(T{1} << bit);
        const int delta = in.ConsumeIntegralInRange<int>(-1, 1);
        return static_cast<T>(v + static_cast<T>(delta));
    }
    case 6:
    case 7:
        return static_cast<T>(in.ConsumeIntegralInRange<int>(0, 16));
    default:
        return in.ConsumeIntegral<T>();
    }
}

// A double: zero, signs, infinities, not-a-number, the extremes, or a value from the input
// (mostly in a range a rate or a voltage takes).
inline double Real(FuzzedDataProvider& in) {
    using L = std::numeric_limits<double>;
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
    case 0:
        return 0.0;
    case 1:
        return -0.0;
    case 2:
        return L::quiet_NaN();
    case 3:
        return L::infinity();
    case 4:
        return -L::infinity();
    case 5:
        return L::max();
    case 6:
        return L::denorm_min();
    case 7:
        return -1.0;
    case 8:
        return 1.0;
    case 9:
        return in.ConsumeFloatingPoint<double>();
    case 10:
        return in.ConsumeFloatingPointInRange<double>(-10.0, 10.0);
    default:
        return in.ConsumeFloatingPointInRange<double>(0.0, 2e7);
    }
}

// A buffer size: an edge, a size the functions work in, or one from the input.
inline std::size_t Size(FuzzedDataProvider& in) {
    static constexpr std::size_t kSizes[] = {0,    1,    2,    3,     4,     8,      16,    20,
                                             21,   32,   64,   128,   256,   512,    1024,  1784,
                                             2048, 4096, 8192, 32768, 65536, 131072, 262144};
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return in.ConsumeIntegralInRange<std::size_t>(0, 64);
    case 1:
        return in.ConsumeIntegralInRange<std::size_t>(0, Memory::kArenaBytes);
    default:
        return kSizes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSizes) - 1)];
    }
}

// A pointer argument: null, memory that cannot be touched, a read-only page, or a buffer of
// some size that ends at a guard page.
template <class T> T Pointer(FuzzedDataProvider& in, Memory& memory) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
        return nullptr;
    case 1:
        return static_cast<T>(memory.NoAccess());
    case 2:
        return static_cast<T>(memory.ReadOnly(in, true));
    case 3:
        return static_cast<T>(memory.Writable(0, in)); // nothing before the guard page
    default:
        return static_cast<T>(memory.Writable(Size(in), in));
    }
}

// ------------------------------------------------------------------------------------
// One call's arguments as decoded, for the report of a finding and for tracing.

struct ArgNote {
    std::string_view name;
    enum class Kind { kUnsigned, kSigned, kReal, kPointer } kind;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    double d = 0;
    const void* p = nullptr;
};

class CallNotes {
  public:
    void Begin(std::string_view function) {
        function_ = function;
        count_ = 0;
    }
    template <class T> void Note(std::string_view name, T value) {
        if (count_ == kMax) return;
        ArgNote& a = notes_[count_++];
        a.name = name;
        if constexpr (std::is_pointer_v<T>) {
            a.kind = ArgNote::Kind::kPointer;
            a.p = reinterpret_cast<const void*>(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            a.kind = ArgNote::Kind::kReal;
            a.d = value;
        } else if constexpr (std::is_signed_v<T>) {
            a.kind = ArgNote::Kind::kSigned;
            a.s = value;
        } else {
            a.kind = ArgNote::Kind::kUnsigned;
            a.u = value;
        }
    }
    // "Name(a=1, b=0x7f00...)", pointers told apart by what they point at.
    std::string Describe(std::string_view called, const Memory& memory) const {
        std::string out(called);
        out += '(';
        for (std::size_t i = 0; i < count_; ++i) {
            const ArgNote& a = notes_[i];
            char v[64];
            switch (a.kind) {
            case ArgNote::Kind::kUnsigned:
                std::snprintf(v, sizeof v, "%" PRIu64 " (0x%" PRIX64 ")", a.u, a.u);
                break;
            case ArgNote::Kind::kSigned:
                std::snprintf(v, sizeof v, "%" PRId64, a.s);
                break;
            case ArgNote::Kind::kReal:
                std::snprintf(v, sizeof v, "%.17g", a.d);
                break;
            case ArgNote::Kind::kPointer:
                if (a.p == nullptr)
                    std::snprintf(v, sizeof v, "null");
                else if (a.p == memory.NoAccess())
                    std::snprintf(v, sizeof v, "no-access page");
                else
                    std::snprintf(v, sizeof v, "%p", a.p);
                break;
            }
            out += (i ? ", " : "") + std::string(a.name) + "=" + v;
        }
        return out + ')';
    }

  private:
    static constexpr std::size_t kMax = 8;
    std::string_view function_;
    ArgNote notes_[kMax];
    std::size_t count_ = 0;
};

// ------------------------------------------------------------------------------------
// The watchdog.  A call that waits for the simulation (a bulk read no data comes for, an
// interrupt that never comes) is freed after `patience` by `rescue`, as another thread of an
// application would end the wait (an aborted pipe, a stall, the interrupt); the rescue is
// repeated while the call still waits.  A call still running after kHang is a hang: the
// watchdog names it and aborts the run, which libFuzzer keeps as a finding.

class Watchdog {
  public:
    static constexpr auto kHang = std::chrono::seconds(8);

    // `describe` names the call in progress (it is asked only while that call waits).
    Watchdog(std::function<void()> rescue, std::function<std::string()> describe)
        : rescue_(std::move(rescue)), describe_(std::move(describe)), thread_([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        signal_.notify_all();
        thread_.join();
    }

    void Enter(std::chrono::milliseconds patience) {
        std::lock_guard lock(mutex_);
        patience_ = patience;
        since_ = std::chrono::steady_clock::now();
        inCall_ = true;
        signal_.notify_all();
    }
    // The call has returned; a rescue under way ends first, so that nothing of it runs
    // while the fuzzer goes on (it may unload the library next).
    void Leave() {
        std::unique_lock lock(mutex_);
        inCall_ = false;
        signal_.wait(lock, [this] { return !rescuing_; });
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!inCall_) {
                signal_.wait(lock);
                continue;
            }
            const auto since = since_;
            const auto due = since + patience_;
            if (signal_.wait_until(lock, due, [&] { return stop_ || !inCall_ || since_ != since; }))
                continue;
            // Still in the same call: free it, again every few milliseconds.
            ++Totals().rescues;
            while (!stop_ && inCall_ && since_ == since) {
                if (std::chrono::steady_clock::now() - since > kHang) {
                    std::fprintf(stderr, "==%s: hang: %s has not returned after %lld s\n",
                                 FuzzerName(), describe_().c_str(),
                                 static_cast<long long>(kHang.count()));
                    std::abort();
                }
                rescuing_ = true;
                lock.unlock();
                rescue_();
                lock.lock();
                rescuing_ = false;
                signal_.notify_all();
                signal_.wait_for(lock, std::chrono::milliseconds(5),
                                 [&] { return stop_ || !inCall_ || since_ != since; });
            }
        }
    }

    std::function<void()> rescue_;
    std::function<std::string()> describe_;
    std::mutex mutex_;
    std::condition_variable signal_;
    bool stop_ = false;
    bool inCall_ = false;
    bool rescuing_ = false;
    std::chrono::milliseconds patience_{0};
    std::chrono::steady_clock::time_point since_;
    std::thread thread_; // last: its body uses the fields above
};

// ------------------------------------------------------------------------------------
// The check of a result.

// Stops the run as a finding: a function gave a code its declaration does not list.
[[noreturn]] inline void Undeclared(const std::string& call, const norvex::FunctionCodes& f,
                                    std::uint64_t result, bool asLastError) {
    std::string codes;
    for (std::uint32_t c : f.codes)
        codes += (codes.empty() ? "" : " ") + std::to_string(c);
    std::fprintf(stderr,
                 "==%s: undeclared result code: %s %s %" PRIu64
                 ", which is not one of its declared codes {%s}%s\n",
                 FuzzerName(), call.c_str(), asLastError ? "left the last error" : "returned",
                 result, codes.c_str(), f.systemErrors ? " nor an unnamed system error" : "");
    std::abort();
}

} // namespace apifuzz
