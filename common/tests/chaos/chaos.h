// The chaos harness shared by the libraries' chaos programs: for a given time and number of
// choices, several application threads call a loaded library at random, valid calls most of the
// time and bad ones between, while a coordinator removes modules and unloads and reloads
// the library at random moments.  The harness gives:
//   - options (duration, choices, threads, scenarios left out), a chosen random number
//     generator per thread;
//   - a log per thread of its last calls and the call in flight, a watchdog that fails the
//     run when a call does not return within its bound (naming the call), and a releaser
//     that ends a call meant to wait (a gate wait, a bulk read) once it has waited long
//     enough, as an application's other thread would;
//   - the library's loading and unloading through its file (dlopen / LoadLibrary), with the
//     threads and handles of the process counted before the load and after the unload;
//   - caller memory with guard pages (buffers that end where an unreadable page begins, an
//     unreadable page, a read-only page), so that a bad pointer or an absurd size is caught
//     by the library's own checks rather than corrupting the program;
//   - the result codes each function gave, checked against the codes it may give
//     (CodeAllowed), and the findings, printed with the number of choices and every thread's last
//     calls.
// A library's chaos program describes its calls, its callbacks and its events (Target).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "loaded_library.h"

namespace norvex::chaos {

// The result codes a function may give: each chaos program answers from its library's
// table generated from the export table (norvex/function_codes.h); a code it refuses is a
// finding.
bool CodeAllowed(const char* function, std::uint32_t code);

// ---------------------------------------------------------------------------------------
// Options

// A scenario of a known fault that a long run can leave out (--exclude NAME); every
// scenario runs by default.
struct Scenario {
    const char* name;
    const char* what;
};

struct Options {
    double seconds = 20;
    std::uint64_t choices = 0;
    unsigned threads = 6;
    bool unloads = true;
    bool removals = true;
    double bound = 0;       // seconds a call may take before the run fails (0: the build's default)
    double unloadEvery = 4; // mean seconds between unloads
    bool verbose = false;
    double slow = 0; // a call slower than this is shown with every thread's stack (0: never)
    std::vector<std::string> excluded;
    bool Excluded(const char* scenario) const;
};

// Parses the command line; prints the usage and exits on --help or a bad argument.
Options ParseOptions(int argc, char** argv, const char* program, const char* what,
                     const std::vector<Scenario>& scenarios, bool removals);

// ---------------------------------------------------------------------------------------
// Random numbers: xoshiro256**, chosen through splitmix64.

std::uint64_t ChoicesOf(std::uint64_t choices, std::uint64_t stream);

class Rng {
  public:
    explicit Rng(std::uint64_t choices);
    std::uint64_t Next();
    std::uint32_t Below(std::uint32_t n);                      // 0 .. n - 1 (0 when n is 0)
    std::uint32_t Between(std::uint32_t lo, std::uint32_t hi); // lo .. hi
    bool OneIn(std::uint32_t n);
    bool Chance(double p);
    double Uniform(double lo, double hi);
    template <class T, std::size_t N> T Pick(const T (&a)[N]) { return a[Below(N)]; }
    template <class T> T Pick(const std::vector<T>& v) {
        return v[Below(static_cast<std::uint32_t>(v.size()))];
    }
    // A 32-bit value from the edges: 0, 1, small, powers of two and their neighbours,
    // the largest values.
    std::uint32_t Edge32();

  private:
    std::uint64_t s_[4];
};

// ---------------------------------------------------------------------------------------
// Thread logs, the watchdog and the releaser

class ThreadLog;

// What ends a call meant to wait, run by the releaser (as another application thread of
// the same program would) once the call has waited `after` seconds or an unload waits
// for it.
struct Release {
    std::function<void()> action;
    double after = 0.5;
};

class ThreadLog {
  public:
    explicit ThreadLog(std::string name);
    const std::string& Name() const { return name_; }

    void Begin(const char* function, std::string args, double bound, Release release);
    double End(const char* result);     // the call's seconds
    void Note(const std::string& text); // an entry of its own (a callback, an event)

    // The last calls, oldest first, and the call in flight.
    std::vector<std::string> LastCalls() const;
    std::string InFlight(double* seconds) const;
    // For the watchdog and the releaser.
    bool Overdue(double now, std::string* what) const;
    // Once per call: whether it has taken longer than `seconds` so far.
    bool Slow(double now, double seconds, std::string* what);
    bool TakeRelease(double now, bool all, Release* release);

  private:
    static constexpr std::size_t kKept = 24;
    std::string name_;
    mutable std::mutex mutex_;
    std::array<std::string, kKept> ring_;
    std::size_t next_ = 0;
    std::string current_;
    bool busy_ = false;
    double since_ = 0;
    double bound_ = 0;
    Release release_;
    bool released_ = false;
    double lastRelease_ = 0;
    bool warned_ = false;
};

// The calling thread's log; a thread the program did not name (a library thread running a
// callback) gets "library thread N" on its first use.
ThreadLog& Log();
void NameThisThread(const std::string& name);

double Now(); // seconds since the run began

// ---------------------------------------------------------------------------------------
// Findings and counts

void Finding(const std::string& what); // records it and prints it with the thread's calls
std::size_t Findings();

struct Counts {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> removals{0};
    std::atomic<std::uint64_t> replugs{0};
    std::atomic<std::uint64_t> unloads{0};
    std::atomic<std::uint64_t> faults{0};
    std::atomic<std::uint64_t> releases{0};
};
Counts& Count();

// The hard bound of a call in seconds (--bound, or the build's default).
double CallBound();

// ---------------------------------------------------------------------------------------
// Calls

std::string FormatArg(std::uint64_t v);
std::string FormatArg(std::int64_t v);
std::string FormatArg(double v);
std::string FormatArg(const void* p);
template <class T> std::string FormatArgOf(T v) {
    if constexpr (std::is_pointer_v<T>)
        return FormatArg(reinterpret_cast<const void*>(v));
    else if constexpr (std::is_floating_point_v<T>)
        return FormatArg(static_cast<double>(v));
    else if constexpr (std::is_signed_v<T>)
        return FormatArg(static_cast<std::int64_t>(v));
    else
        return FormatArg(static_cast<std::uint64_t>(v));
}
template <class... A> std::string FormatArgs(A... args) {
    std::string s;
    ((s += (s.empty() ? "" : ", ") + FormatArgOf(args)), ...);
    return s;
}

// Records a result code: counted per function and checked with CodeAllowed.
void RecordCode(const char* function, std::uint32_t code);
// Records how long a call took (the summary names the slowest functions).
void RecordTime(const char* function, double seconds);
// An event of the run (an unload, a removal): kept in the coordinator's log, and printed
// as it happens with --verbose.
void Announce(const std::string& what);

// Calls an exported function through its pointer, logged and watched.  Call checks the
// result code; CallValue is for the functions that return a value (an index, a mask).
template <class F, class... A>
auto CallReleased(const char* name, Release release, F fn, A... args) {
    ThreadLog& log = Log();
    log.Begin(name, FormatArgs(args...), CallBound(), std::move(release));
    const auto r = fn(args...);
    RecordTime(name, log.End(std::to_string(r).c_str()));
    RecordCode(name, static_cast<std::uint32_t>(r));
    return r;
}
template <class F, class... A> auto Call(const char* name, F fn, A... args) {
    return CallReleased(name, {}, fn, args...);
}
template <class F, class... A> auto CallValue(const char* name, F fn, A... args) {
    ThreadLog& log = Log();
    log.Begin(name, FormatArgs(args...), CallBound(), {});
    const auto r = fn(args...);
    RecordTime(name, log.End(std::to_string(r).c_str()));
    ++Count().calls;
    return r;
}

// ---------------------------------------------------------------------------------------
// Caller memory

// Memory with a page behind it that cannot be touched: Room(n) gives n writable bytes
// ending where that page begins.  Also an unreadable page and read-only bytes.  Kept for
// the life of the process (an acquisition may still write into it).
class Arena {
  public:
    explicit Arena(std::size_t bytes = 1 << 20);
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    std::size_t Size() const { return size_; }
    void* Room(std::size_t n); // n bytes before the guard page (n <= Size())
    void* Unreadable() const { return unreadable_; }
    const void*
    ReadOnly(std::size_t n) const; // n readable bytes (n <= a page) that cannot be written

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::uint8_t* unreadable_ = nullptr;
    std::uint8_t* readOnly_ = nullptr;
    std::size_t page_ = 0;
};

// One application thread's tools: its index, random numbers and caller memory.
struct Worker {
    unsigned index = 0;
    Rng rng{0};
    Arena arena;
    std::uint32_t badOneIn = 25; // one call in this many gets a bad pointer
    explicit Worker(unsigned i, std::uint64_t choices) : index(i), rng(choices) {}

    // A buffer for `bytes` bytes the library writes: mostly good; now and then null, an
    // unreadable page, read-only or too short.
    template <class T = void> T* Out(std::size_t bytes) {
        return static_cast<T*>(Pointer(bytes, true));
    }
    // A buffer of `bytes` bytes the library reads, filled with random bytes; mostly good.
    template <class T = void> T* In(std::size_t bytes) {
        return static_cast<T*>(Pointer(bytes, false));
    }
    // A copy of n bytes the library reads; mostly good.
    void* InCopy(const void* bytes, std::size_t n);
    // A 32-bit in/out size: a good pointer to `value` mostly.
    std::uint32_t* SizeIn(std::uint32_t value);
    double* DoubleIn(double value);
    // Fills n bytes with random bytes.
    void Fill(void* p, std::size_t n);

  private:
    void* Pointer(std::size_t bytes, bool out);
};

// ---------------------------------------------------------------------------------------
// The library and the run

// What a library's chaos program gives the harness.
class Target {
  public:
    virtual ~Target() = default;
    // The library's file (a path on Linux, the DLL's name on Windows).
    virtual std::string LibraryFile() const = 0;
    // The library was loaded (generation counts the loads from 1): resolve its functions.
    virtual void Bind(norvex::test::Library library, std::uint64_t generation) = 0;
    // One random step of an application thread (calls made through Call).
    virtual void Step(Worker& w) = 0;
    // One random event of the coordinator (a removal, a fault); the library is loaded and
    // no unload runs meanwhile.
    virtual void Event(Rng& rng) = 0;
    // Around an unload: every application thread waits outside the library; the library's
    // own threads (and the callbacks on them) run on.
    virtual void BeforeUnload(Rng& rng) = 0;
    virtual void AfterUnload() = 0;
    // The end of the run, before the last unload: what the program checks or ends last.
    virtual void Finish() = 0;
    // Extra lines of the summary.
    virtual void Report() = 0;
};

// Whether an unload of the generation has begun / has returned (callbacks check).
bool UnloadBegun(std::uint64_t generation);
bool UnloadDone(std::uint64_t generation);
std::uint64_t Generation();
// Handles the program itself opened during the run (an event for an overlapped record):
// the check after an unload does not count them as the library's.
void OwnHandlesOpened(int n);

// Whether an unload (or the end) waits for the application threads: a step that makes
// many calls stops early.
bool Hurry();

// Runs the chaos program: parses the options, prints the number of choices, runs the threads and
// the coordinator for the duration, prints the summary; the process's exit code.
int Run(int argc, char** argv, const char* program, const char* what,
        const std::vector<Scenario>& scenarios, bool removals,
        const std::function<std::unique_ptr<Target>(const Options&)>& make);

const Options& TheOptions();

} // namespace norvex::chaos
