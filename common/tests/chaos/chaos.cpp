/*
 * Drives a library with random calls from several threads while loading and unloading it, and
 * fails the run on a hang, a crash or a finding. Run parses the options, installs the last-resort
 * handlers and gives a Target to a Runner, whose coordinator loads the library, fires events,
 * unloads it and looks for leftovers. Application threads call the target's Step between the
 * gate's Enter and Leave, so that an unload can wait for them. Threads write their calls to a
 * ThreadLog of their own, which the watchdog reads for overdue calls and the releaser for calls
 * that need ending.
 */
#include "chaos.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define CHAOS_SANITIZED 1
#endif

namespace norvex::chaos {

namespace {

using Clock = std::chrono::steady_clock;
// Zero of the run's clock: Now, the logged times and the run's length all count from here, so
// option parsing and the first load are part of the seconds asked for.
const Clock::time_point g_start = Clock::now();

Options g_options;
Counts g_counts;

// Every thread log, kept for the life of the process (a library thread's log outlives it).
std::mutex g_logsMutex;
// Held by pointer so that a log keeps its address while the vector grows; t_log and the copies
// CurrentLogs hands out rely on that.
std::vector<std::unique_ptr<ThreadLog>> g_logs;
thread_local ThreadLog* t_log = nullptr;
// Guarded by g_logsMutex, like the list; it numbers the threads that log without having named
// themselves.
unsigned g_libraryThreads = 0;

std::mutex g_findingsMutex;
std::vector<std::string> g_findings;

// Guards both g_codes and g_times.
std::mutex g_codesMutex;
std::map<std::string, std::map<std::uint32_t, std::uint64_t>> g_codes;
struct Timing {
    std::uint64_t calls = 0;
    double total = 0;
    double longest = 0;
};
std::map<std::string, Timing> g_times;

// Load generations: whether the unload of each has begun and returned.
std::mutex g_generationsMutex;
// Slot 0 stands for the time before the first load, as Load counts the generation up before it
// uses it.
std::vector<std::uint8_t> g_unloadState{0}; // bit 0 begun, bit 1 done; index = generation
std::atomic<std::uint64_t> g_generation{0};

// Flushes after each text, so that what was printed is out even if the process ends abruptly right
// after.
void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// Every thread's log as the list is now (a log lives as long as the process).
std::vector<ThreadLog*> CurrentLogs() {
    std::vector<ThreadLog*> logs;
    std::lock_guard lock(g_logsMutex);
    for (auto& l : g_logs)
        logs.push_back(l.get());
    return logs;
}

// Every thread's last calls and the call in flight, after the option that repeats the run.
void Dump() {
    // The number repeats the random streams, not the scheduling of the threads, so a repeated run
    // makes the same draws but may interleave them differently.
    Print("---- repeat with --choices %" PRIu64 "; the latest calls by thread:\n",
          g_options.choices);
    std::vector<ThreadLog*> logs;
    {
        std::unique_lock lock(g_logsMutex, std::try_to_lock);
        for (auto& l : g_logs)
            logs.push_back(l.get());
    }
    for (ThreadLog* l : logs) {
        double seconds = 0;
        const std::string inFlight = l->InFlight(&seconds);
        Print("  %s:\n", l->Name().c_str());
        for (const std::string& c : l->LastCalls())
            Print("      %s\n", c.c_str());
        if (!inFlight.empty())
            Print("    > %s   (in flight for %.1f s)\n", inFlight.c_str(), seconds);
    }
}

// Ends the process without destructors or exit handlers, which could wait for a thread that is
// stuck. The codes passed here are 2 for no memory, 3 for a hang and 4 for a crash; runs that end
// normally return 0, 1 or 2 through Finish.
[[noreturn]] void Die(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    // The loader lock may be held by a hung unload: end the process without the loader.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
#endif
    std::_Exit(code);
}

// The stacks of every thread, from a debugger attached for a moment (when there is one).
void DumpStacks() {
#ifndef _WIN32
    // Setting the variable to any value, even an empty one, turns the debugger off.
    if (std::getenv("NORVEX_CHAOS_NO_GDB") != nullptr) return;
    if (std::system("command -v gdb >/dev/null 2>&1") != 0) return;
    Print("---- the stacks of every thread (gdb):\n");
    // The order of the redirections matters: gdb's output goes to the error stream first, then its
    // own error messages are dropped. The 180 s limit lies inside the 240 s alarm that Hang sets,
    // which leaves time for the final FAILED line.
    const std::string command =
        "timeout 180 gdb -p " + std::to_string(::getpid()) +
        " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 1>&2 2>/dev/null";
    if (std::system(command.c_str()) != 0) Print("(gdb gave no stacks)\n");
#endif
}

// The alarm's default action kills the process, so a dump that blocks on a lock held by the hung
// thread cannot keep the run alive.
[[noreturn]] void Hang(const std::string& what) {
#ifndef _WIN32
    ::alarm(240); // the dump and the debugger's stacks, whatever they meet
#endif
    Print("\nHANG: %s\n", what.c_str());
    Dump();
    DumpStacks();
    Print("FAILED: a call hung past its limit (--choices %" PRIu64 ")\n", g_options.choices);
    Die(3);
}

#ifdef CHAOS_SANITIZED
void SanitizerDeath() {
#ifndef _WIN32
    // Another thread may hold what the dump needs (the error output's lock, a thread's log)
    // while it waits for the sanitizer's report to end: the run ends in any case.
    ::alarm(20);
#endif
    Print("\nThe sanitizer ended the run.\n");
    Dump();
}
#endif

// A terminate handler must not return, hence the abort once the logs are out.
[[noreturn]] void Terminated() {
    Print("\nstd::terminate was called (an exception left a thread, or a thread joined itself).\n");
    Dump();
    std::abort();
}

#ifdef _WIN32
// The module and offset of each frame of the crashed thread's stack (64-bit: the system's
// unwind tables; 32-bit builds name the faulting frame only).
void PrintStack(const CONTEXT& crashed) {
#ifdef _WIN64
    // Unwinding overwrites the context, so it works on a copy and leaves the crash record as it
    // was. The loop stops at 24 frames, which also bounds a walk over a damaged stack.
    CONTEXT context = crashed;
    for (int frame = 0; frame < 24 && context.Rip != 0; ++frame) {
        HMODULE module = nullptr;
        char name[MAX_PATH] = "?";
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(context.Rip), &module))
            ::GetModuleFileNameA(module, name, sizeof name);
        const char* base = std::strrchr(name, '\\');
        Print("  #%d %p %s+0x%llx\n", frame, reinterpret_cast<void*>(context.Rip),
              base ? base + 1 : name,
              static_cast<unsigned long long>(context.Rip - reinterpret_cast<DWORD64>(module)));
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (function == nullptr) {
            // A leaf function: its return address is on top of the stack.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            // Dropping the 8-byte return address just read leaves the stack pointer as the caller
            // had it, ready for the next lookup.
            context.Rsp += 8;
            continue;
        }
        void* handlerData = nullptr;
        DWORD64 establisher = 0;
        ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context,
                           &handlerData, &establisher, nullptr);
    }
#else
    (void)crashed;
#endif
}

// Runs on the thread that crashed, so Log() names that thread. The module lookup leaves the
// reference count unchanged, and the preset name stays when the address belongs to no loaded
// module.
LONG WINAPI Crashed(EXCEPTION_POINTERS* info) {
    // The module the fault's address lies in: none when the code was unloaded under it.
    HMODULE module = nullptr;
    char name[MAX_PATH] = "no module: unloaded code?";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(info->ExceptionRecord->ExceptionAddress), &module))
        ::GetModuleFileNameA(module, name, sizeof name);
    Print("\nCRASH: exception 0x%08lx at %p (%s) on %s\n",
          static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
          info->ExceptionRecord->ExceptionAddress, name, Log().Name().c_str());
    PrintStack(*info->ContextRecord);
    Dump();
    Die(4);
}
#endif

// --------------------------------------------------------------------------------------
// The gate every call into the library passes: an unload waits until no application
// thread is inside the library, and keeps them out until the library is back.

class Gate {
  public:
    // An application thread's step; false once the run is over.
    bool Enter() {
        std::unique_lock lock(mutex_);
        // The predicate also passes once the run is over, so that threads held back by a pause
        // that never ends can still leave.
        cv_.wait(lock, [&] { return !paused_ || over_; });
        if (over_) return false;
        ++active_;
        return true;
    }
    // The releaser and the coordinator: enter while paused, not while the library is away.
    bool EnterPrivileged() {
        // Does not look at paused_: the releaser has to get in during a pause, since ending
        // blocked calls is what lets active_ fall to zero. Callers must pair a true result with
        // Leave, as after Enter.
        std::lock_guard lock(mutex_);
        if (away_) return false;
        ++active_;
        return true;
    }
    void Leave() {
        std::lock_guard lock(mutex_);
        --active_;
        // Wakes WaitIdle when the last thread goes; threads waiting in Enter wake too, check their
        // predicate and sleep on.
        cv_.notify_all();
    }
    void Pause() {
        std::lock_guard lock(mutex_);
        paused_ = true;
    }
    // Waits until no thread is inside; then the library counts as away.
    bool WaitIdle(double seconds) {
        // Call Pause first, or new application threads keep the count up. On a timeout away_ stays
        // false, so privileged entries remain possible.
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return active_ == 0; }))
            return false;
        // Set under the same lock that saw active_ at zero, so no privileged entry can slip in
        // between the check and the unload.
        away_ = true;
        return true;
    }
    bool Pausing() {
        std::lock_guard lock(mutex_);
        return paused_;
    }
    void Resume() {
        std::lock_guard lock(mutex_);
        away_ = false;
        paused_ = false;
        cv_.notify_all();
    }
    void Over() {
        std::lock_guard lock(mutex_);
        over_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned active_ = 0;
    // The gate starts closed to both kinds of caller; the application threads start before the
    // first load and wait here until Load calls Resume.
    bool paused_ = true;
    bool away_ = true;
    bool over_ = false;
};

Gate g_gate;

// --------------------------------------------------------------------------------------
// Process resources

int ProcessThreads() {
    return norvex::test::Threads();
}

int ProcessHandles() {
#ifdef _WIN32
    DWORD n = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &n);
    return static_cast<int>(n);
#else
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        // Listing the directory opens a descriptor that shows up in the list: with 0, 1 and 2 open
        // the loop counts 4 and this gives 3.
        --n; // the directory's own descriptor
    }
    return n;
#endif
}

std::string ThreadNames() {
#ifdef _WIN32
    return {};
#else
    std::string names;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char path[300], comm[64] = {};
            std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
            if (FILE* f = std::fopen(path, "r")) {
                // The name read from comm ends in a newline, which is cut here to keep the list on
                // one line.
                if (std::fgets(comm, sizeof comm, f)) comm[std::strcspn(comm, "\n")] = 0;
                std::fclose(f);
            }
            names += std::string(names.empty() ? "" : ", ") + e->d_name + " " + comm;
        }
        ::closedir(d);
    }
    return names;
#endif
}

// Sets one bit and keeps the other, growing the table as needed; slots created on the way start as
// neither begun nor done.
void MarkUnload(std::uint64_t generation, std::uint8_t bit) {
    std::lock_guard lock(g_generationsMutex);
    if (g_unloadState.size() <= generation) g_unloadState.resize(generation + 1, 0);
    g_unloadState[generation] |= bit;
}

bool UnloadBit(std::uint64_t generation, std::uint8_t bit) {
    std::lock_guard lock(g_generationsMutex);
    // A generation that has no slot yet has not begun to unload, so it gives false.
    return generation < g_unloadState.size() && (g_unloadState[generation] & bit) != 0;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Options

bool Options::Excluded(const char* scenario) const {
    return std::find(excluded.begin(), excluded.end(), scenario) != excluded.end();
}

const Options& TheOptions() {
    return g_options;
}

namespace {

[[noreturn]] void Usage(const char* program, const char* what,
                        const std::vector<Scenario>& scenarios, bool removals, int code) {
    std::FILE* out = code == 0 ? stdout : stderr;
    std::fprintf(
        out,
        "usage: %s [SECONDS] [--choices N] [--threads N] [--no-unload]%s [--unload-every S]\n"
        "          [--bound S] [--slow S] [--verbose] [--exclude SCENARIO]...\n"
        "%s\n"
        "  SECONDS          how long to run (default 20)\n"
        "  --choices N      start of the random choices (default: new each run)\n"
        "  --threads N      application threads (default 6)\n"
        "  --no-unload      never unload the library before the end\n"
        "%s"
        "  --unload-every S mean seconds between unloads (default 4)\n"
        "  --bound S        seconds a call may take before the run fails\n"
        "  --verbose        print the unloads, removals and releases as they happen\n"
        "  --slow S         show the first call slower than S seconds, with every stack\n"
        "  --exclude NAME   leave out the scenario of a known fault:\n",
        program, removals ? " [--no-removal]" : "", what,
        removals ? "  --no-removal     never unplug a module\n" : "");
    for (const Scenario& s : scenarios)
        std::fprintf(out, "      %-26s %s\n", s.name, s.what);
    std::exit(code);
}

} // namespace

Options ParseOptions(int argc, char** argv, const char* program, const char* what,
                     const std::vector<Scenario>& scenarios, bool removals) {
    Options o;
    o.removals = removals;
    bool chosen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current one and moves `i` past it, so the loop does not
        // read it again as an option. A missing value ends the program in Usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(program, what, scenarios, removals, 2);
            return argv[++i];
        };
        try {
            if (a == "--help" || a == "-h") {
                Usage(program, what, scenarios, removals, 0);
            } else if (a == "--choices") {
                // Base 0 accepts decimal as well as 0x-prefixed numbers.
                o.choices = std::stoull(value(), nullptr, 0);
                chosen = true;
            } else if (a == "--threads") {
                o.threads = static_cast<unsigned>(std::stoul(value()));
            } else if (a == "--verbose" || a == "-v") {
                o.verbose = true;
            } else if (a == "--no-unload") {
                o.unloads = false;
            } else if (a == "--no-removal" && removals) {
                // Recognised only when the program supports removals; otherwise it falls through
                // to the usage text like an unknown option.
                o.removals = false;
            } else if (a == "--unload-every") {
                o.unloadEvery = std::stod(value());
            } else if (a == "--slow") {
                o.slow = std::stod(value());
            } else if (a == "--bound") {
                o.bound = std::stod(value());
            } else if (a == "--exclude") {
                const std::string name = value();
                // A mistyped name is refused rather than ignored, as the run would otherwise still
                // include the scenario meant to be left out.
                if (std::none_of(scenarios.begin(), scenarios.end(),
                                 [&](const Scenario& s) { return name == s.name; })) {
                    std::fprintf(stderr, "%s: no scenario %s\n", program, name.c_str());
                    Usage(program, what, scenarios, removals, 2);
                }
                o.excluded.push_back(name);
            } else if (!a.empty() && a[0] != '-') {
                o.seconds = std::stod(a);
            } else {
                Usage(program, what, scenarios, removals, 2);
            }
        } catch (const std::exception&) {
            // stoul, stoull and stod throw on text that is no number or is out of range; such
            // input ends in the usage text with code 2.
            Usage(program, what, scenarios, removals, 2);
        }
    }
    if (o.threads == 0 || o.threads > 64) Usage(program, what, scenarios, removals, 2);
    if (!chosen) {
        std::random_device rd;
        // Two 32-bit draws make up the 64 bits. The clock is mixed in because the standard lets
        // random_device be a generator that repeats its sequence.
        o.choices = (std::uint64_t{rd()} << 32 | rd()) ^
                    static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    return o;
}

// ---------------------------------------------------------------------------------------
// Random numbers

std::uint64_t ChoicesOf(std::uint64_t choices, std::uint64_t stream) {
    // Spreads one number into separate streams: the odd constant times (stream + 1) gives each
    // stream its own start, and the steps below are one-to-one, so different streams of the same
    // choices never give the same value. Stream 0 is the coordinator's, 100 + i that of
    // application thread i.
    std::uint64_t z = choices + 0x9E3779B97F4A7C15ull * (stream + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The generator would give zeros for good if all four state words were zero. ChoicesOf gives four
// different values for the four streams, so at most one of them can be zero.
Rng::Rng(std::uint64_t choices) {
    for (int i = 0; i < 4; ++i)
        s_[i] = ChoicesOf(choices, static_cast<std::uint64_t>(i));
}

std::uint64_t Rng::Next() {
    auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint32_t Rng::Below(std::uint32_t n) {
    // Scales the upper 32 bits to 0 to n - 1 without a division: for n = 6 an upper half of
    // 0x80000000 gives 3. The product of two 32-bit values fits 64 bits.
    return n == 0 ? 0 : static_cast<std::uint32_t>((Next() >> 32) * n >> 32);
}

std::uint32_t Rng::Between(std::uint32_t lo, std::uint32_t hi) {
    // Both ends are included. The width is computed in 64 bits, so the full range 0 to 0xFFFFFFFF
    // divides by 2^32 and not by a wrapped 0. `lo` must not be above `hi`.
    return lo + static_cast<std::uint32_t>(Next() % (std::uint64_t{hi} - lo + 1));
}

bool Rng::OneIn(std::uint32_t n) {
    // True for n = 0 as well as for n = 1, because Below gives 0 for both.
    return Below(n) == 0;
}

bool Rng::Chance(double p) {
    // The top 53 bits, as many as a double holds exactly, scaled to 0 up to but not including 1: p
    // = 0 is never true and p = 1 always.
    return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p;
}

double Rng::Uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(Next() >> 11) * 0x1.0p-53);
}

// Values near the limits where size and index arithmetic tends to go wrong: tiny ones, small ones,
// powers of two and their neighbours, the top of the unsigned range, the signed limit, and one
// case in six of any value.
std::uint32_t Rng::Edge32() {
    switch (Below(6)) {
    case 0:
        return Below(3);
    case 1:
        return Below(300);
    case 2: {
        const std::uint32_t p = 1u << Below(32);
        // Gives p - 1, p or p + 1; for p = 256 that is 255, 256 or 257.
        return p + Below(3) - 1;
    }
    case 3:
        return 0xFFFFFFFFu - Below(3);
    case 4:
        return 0x7FFFFFFFu + Below(3) - 1;
    default:
        return static_cast<std::uint32_t>(Next());
    }
}

// ---------------------------------------------------------------------------------------
// Logs

double Now() {
    return std::chrono::duration<double>(Clock::now() - g_start).count();
}

ThreadLog::ThreadLog(std::string name) : name_(std::move(name)) {}

// Records the call as in flight until End; a thread has one such slot, so a second Begin before
// End replaces the first call. The text is put together before the lock, which keeps the
// watchdog's wait short.
void ThreadLog::Begin(const char* function, std::string args, double bound, Release release) {
    std::string text = std::string(function) + "(" + args + ")";
    std::lock_guard lock(mutex_);
    current_ = std::move(text);
    busy_ = true;
    since_ = Now();
    bound_ = bound;
    release_ = std::move(release);
    released_ = false;
    warned_ = false;
}

double ThreadLog::End(const char* result) {
    // Read before the lock, so a wait for the mutex does not count as time spent in the call.
    const double now = Now();
    std::lock_guard lock(mutex_);
    char at[32];
    std::snprintf(at, sizeof at, "%9.3f ", since_);
    ring_[next_++ % kKept] = at + current_ + " = " + result;
    busy_ = false;
    // Once cleared, the action can no longer be taken from this log, but a copy the releaser took
    // earlier may still run after the call has returned.
    release_ = {};
    return now - since_;
}

void ThreadLog::Note(const std::string& text) {
    std::lock_guard lock(mutex_);
    char at[32];
    std::snprintf(at, sizeof at, "%9.3f ", Now());
    ring_[next_++ % kKept] = at + text;
}

std::vector<std::string> ThreadLog::LastCalls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> calls;
    const std::size_t n = std::min(next_, kKept);
    // next_ counts all entries ever written, and the slot is its remainder. With 4 slots and 6
    // entries written, entries 2 to 5 are read from slots 2, 3, 0 and 1, oldest first.
    for (std::size_t i = next_ - n; i < next_; ++i)
        calls.push_back(ring_[i % kKept]);
    return calls;
}

std::string ThreadLog::InFlight(double* seconds) const {
    std::lock_guard lock(mutex_);
    // When no call is in flight the result is empty and `seconds` is left untouched.
    if (!busy_) return {};
    *seconds = Now() - since_;
    return current_;
}

bool ThreadLog::Overdue(double now, std::string* what) const {
    std::lock_guard lock(mutex_);
    if (!busy_ || now - since_ <= bound_) return false;
    char text[64];
    std::snprintf(text, sizeof text, " has not returned after %.1f s", now - since_);
    *what = name_ + ": " + current_ + text;
    return true;
}

bool ThreadLog::Slow(double now, double seconds, std::string* what) {
    std::lock_guard lock(mutex_);
    if (!busy_ || warned_ || now - since_ <= seconds) return false;
    // Reported once per call; Begin clears the mark for the next one.
    warned_ = true;
    char text[64];
    std::snprintf(text, sizeof text, " has taken %.1f s so far", now - since_);
    *what = name_ + ": " + current_ + text;
    return true;
}

// Hands out a copy of the release when it is due. A call begun at 10.0 s with `after` 2 is
// released at 12.0 s, then no sooner than 15.0 s and 18.0 s while it stays in flight; with `all`
// set it is due at once and again after half a second. The time is noted when the release is
// taken, whether or not the caller manages to run it.
bool ThreadLog::TakeRelease(double now, bool all, Release* release) {
    std::lock_guard lock(mutex_);
    if (!busy_ || !release_.action) return false;
    // Released once at its time (at once while an unload waits), then again every few
    // seconds (every half second while an unload waits) as long as it goes on waiting.
    const bool due =
        released_ ? now >= lastRelease_ + (all ? 0.5 : 3.0) : all || now >= since_ + release_.after;
    if (!due) return false;
    *release = release_;
    released_ = true;
    lastRelease_ = now;
    return true;
}

ThreadLog& Log() {
    // A thread that never named itself gets a numbered library-thread log at its first use, so
    // callbacks on the library's own threads appear in the dumps apart from the application
    // threads.
    if (t_log) return *t_log;
    std::lock_guard lock(g_logsMutex);
    g_logs.push_back(
        std::make_unique<ThreadLog>("library thread " + std::to_string(++g_libraryThreads)));
    t_log = g_logs.back().get();
    return *t_log;
}

void NameThisThread(const std::string& name) {
    std::lock_guard lock(g_logsMutex);
    g_logs.push_back(std::make_unique<ThreadLog>(name));
    t_log = g_logs.back().get();
}

// ---------------------------------------------------------------------------------------
// Findings, counts, codes

void Finding(const std::string& what) {
    {
        std::lock_guard lock(g_findingsMutex);
        g_findings.push_back(what);
        // Later findings are stored all the same, so they still count and appear in the summary,
        // which groups equal texts.
        if (g_findings.size() > 20) return; // printed once enough are shown
    }
    Print("\nFINDING (%s, at %.3f s): %s\n", Log().Name().c_str(), Now(), what.c_str());
    for (const std::string& c : Log().LastCalls())
        Print("      %s\n", c.c_str());
}

std::size_t Findings() {
    std::lock_guard lock(g_findingsMutex);
    return g_findings.size();
}

Counts& Count() {
    return g_counts;
}

double CallBound() {
    // A bound from the command line replaces the platform default, which is longer on Windows and
    // under the thread sanitizer.
    if (g_options.bound > 0) return g_options.bound;
#if defined(_WIN32)
    return 60;
#elif defined(__SANITIZE_THREAD__)
    return 60;
#else
    return 30;
#endif
}

void RecordCode(const char* function, std::uint32_t code) {
    ++g_counts.calls;
    {
        std::lock_guard lock(g_codesMutex);
        ++g_codes[function][code];
    }
    // Checked after the lock on the codes is gone, as Finding takes other locks and prints.
    if (!CodeAllowed(function, code))
        Finding(std::string(function) + " gave " + std::to_string(code) +
                ", a code its reference does not list");
}

void RecordTime(const char* function, double seconds) {
    std::lock_guard lock(g_codesMutex);
    Timing& t = g_times[function];
    ++t.calls;
    t.total += seconds;
    t.longest = std::max(t.longest, seconds);
}

void Announce(const std::string& what) {
    Log().Note(what);
    if (g_options.verbose) Print("%9.3f %s\n", Now(), what.c_str());
}

std::string FormatArg(std::uint64_t v) {
    char s[32];
    // Small values read best as decimal, addresses and flags as hexadecimal: 65535 stays "65535"
    // while 65536 becomes "0x10000".
    std::snprintf(s, sizeof s, v < 0x10000 ? "%" PRIu64 : "0x%" PRIX64, v);
    return s;
}
std::string FormatArg(std::int64_t v) {
    return std::to_string(v);
}
std::string FormatArg(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%g", v);
    return s;
}
std::string FormatArg(const void* p) {
    if (p == nullptr) return "null";
    char s[32];
    std::snprintf(s, sizeof s, "%p", p);
    return s;
}

// ---------------------------------------------------------------------------------------
// Caller memory

namespace {

std::size_t PageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// `bytes` (whole pages) of memory with the given access.
std::uint8_t* Pages(std::size_t bytes) {
#ifdef _WIN32
    void* p = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
#endif
    if (p == nullptr) {
        Print("chaos: no memory for the caller's buffers\n");
        Die(2);
    }
    return static_cast<std::uint8_t*>(p);
}

enum class Access { kNone, kRead };
void Protect(std::uint8_t* p, std::size_t bytes, Access access) {
#ifdef _WIN32
    DWORD old = 0;
    ::VirtualProtect(p, bytes, access == Access::kNone ? PAGE_NOACCESS : PAGE_READONLY, &old);
#else
    ::mprotect(p, bytes, access == Access::kNone ? PROT_NONE : PROT_READ);
#endif
}

} // namespace

Arena::Arena(std::size_t bytes) : page_(PageSize()) {
    // Rounds up to whole pages, because protection works on pages: with 4096-byte pages, 5000
    // bytes become 8192.
    size_ = (bytes + page_ - 1) / page_ * page_;
    // The data, a guard page, an unreadable page, a read-only page, a guard page.
    data_ = Pages(size_ + 4 * page_);
    Protect(data_ + size_, page_, Access::kNone);
    unreadable_ = data_ + size_ + page_;
    Protect(unreadable_, page_, Access::kNone);
    readOnly_ = data_ + size_ + 2 * page_;
    // Filled while the page can still be written; after the next line a write to it faults.
    std::memset(readOnly_, 0x5A, page_);
    Protect(readOnly_, page_, Access::kRead);
    Protect(readOnly_ + page_, page_, Access::kNone);
}

void* Arena::Room(std::size_t n) {
    // Places the room so that it ends where the guard page begins: the first byte past Room(4)
    // faults instead of changing a neighbour unseen. Room(0) points at the guard page itself, and
    // a request above size_ gets the whole data area, shorter than asked.
    return data_ + size_ - std::min(n, size_);
}

const void* Arena::ReadOnly(std::size_t n) const {
    return readOnly_ + page_ - std::min(n, page_);
}

namespace {
// Each pointer of one call gets its own part of the thread's memory, so that two buffers
// of a call never overlap.
constexpr unsigned kLanes = 8;
// A thread that uses all its lanes holds 2 MB of data pages, plus the extra pages of each arena.
constexpr std::size_t kLaneBytes = 256 * 1024;
// Plain pointers, not thread_local objects with destructors: MinGW runs those after the
// thread's own storage is freed.  The lanes live until the process ends.
thread_local Arena* t_lanes[kLanes];
thread_local unsigned t_nextLane = 0;
std::mutex g_lanesMutex;
std::vector<std::unique_ptr<Arena>> g_lanes;

Arena& NextLane() {
    // Lanes are handed out in turn and made at first use. A call with more than eight pointers
    // would come round to its first lane again and lose the separation.
    Arena*& lane = t_lanes[t_nextLane++ % kLanes];
    if (!lane) {
        std::lock_guard lock(g_lanesMutex);
        g_lanes.push_back(std::make_unique<Arena>(kLaneBytes));
        lane = g_lanes.back().get();
    }
    return *lane;
}
} // namespace

// Gives a buffer for one argument, now and then a bad one. A bad output pointer is null,
// unreadable, read-only or too short with equal odds; for an input a read-only page would be no
// fault, so that draw falls through and makes the short buffer twice as likely.
void* Worker::Pointer(std::size_t bytes, bool out) {
    Arena& lane = NextLane();
    if (rng.OneIn(badOneIn)) {
        switch (rng.Below(4)) {
        case 0:
            return nullptr;
        case 1:
            return lane.Unreadable();
        case 2:
            if (out) return const_cast<void*>(lane.ReadOnly(bytes));
            [[fallthrough]];
        default:
            return lane.Room(bytes / 2); // too short: the guard page follows half-way
        }
    }
    void* p = lane.Room(bytes);
    // Input buffers get random bytes, at most 4096 to keep calls cheap; beyond that, and in output
    // buffers, earlier contents stay. The limit by lane size matters because Room shortens larger
    // requests.
    if (!out) Fill(p, std::min<std::size_t>(std::min(bytes, lane.Size()), 4096));
    return p;
}

// Passes known bytes to a call from guarded memory. `n` must fit one lane, since Room limits its
// result but the copy below uses `n` as given.
void* Worker::InCopy(const void* bytes, std::size_t n) {
    if (rng.OneIn(badOneIn)) return Pointer(n, false);
    void* p = NextLane().Room(n);
    std::memcpy(p, bytes, n);
    return p;
}

// A size argument that the callee may read and write. The bad case asks for an output pointer, so
// a read-only page that can be read but not updated is among the draws.
std::uint32_t* Worker::SizeIn(std::uint32_t value) {
    if (rng.OneIn(badOneIn)) return static_cast<std::uint32_t*>(Pointer(4, true));
    auto* p = static_cast<std::uint32_t*>(NextLane().Room(4));
    *p = value;
    return p;
}

double* Worker::DoubleIn(double value) {
    if (rng.OneIn(badOneIn)) return static_cast<double*>(Pointer(8, true));
    auto* p = static_cast<double*>(NextLane().Room(8));
    *p = value;
    return p;
}

void Worker::Fill(void* p, std::size_t n) {
    auto* b = static_cast<std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng.Next();
        // The last step copies only what is left: for n = 12 it writes 8 bytes, then 4.
        std::memcpy(b + i, &v, std::min<std::size_t>(8, n - i));
    }
}

// ---------------------------------------------------------------------------------------
// Generations

bool UnloadBegun(std::uint64_t generation) {
    return UnloadBit(generation, 1);
}
bool UnloadDone(std::uint64_t generation) {
    return UnloadBit(generation, 2);
}
std::uint64_t Generation() {
    return g_generation.load();
}

namespace {
std::atomic<int> g_ownHandles{0};
} // namespace

void OwnHandlesOpened(int n) {
    // Handles the test itself holds, which CheckResources subtracts before it compares with the
    // baseline; a negative n takes closed ones out of the count.
    g_ownHandles += n;
}

bool Hurry() {
    // True from Pause until Resume, so also before the first load; a step that asks can cut its
    // work short to let the unload go ahead.
    return g_gate.Pausing();
}

// ---------------------------------------------------------------------------------------
// The run

namespace {

class Runner {
  public:
    Runner(const Options& o, Target& target)
        : options_(o), target_(target), rng_(ChoicesOf(o.choices, 0)) {}

    int Go() {
        NameThisThread("coordinator");
        watchdog_ = std::thread([this] { Watch(); });
        releaser_ = std::thread([this] { ReleaseLoop(); });
        for (unsigned i = 0; i < options_.threads; ++i)
            workers_.push_back(std::make_unique<Worker>(i, ChoicesOf(options_.choices, 100 + i)));
        // Started only after all workers exist, so no thread reads the workers_ vector while it is
        // still growing.
        for (unsigned i = 0; i < options_.threads; ++i)
            threads_.emplace_back([this, i] { Application(*workers_[i]); });
        // The baseline is taken with the run's own threads started and before the library is
        // loaded, so whatever exceeds it after an unload is put down to the library.
        baseThreads_ = ProcessThreads();
        baseHandles_ = ProcessHandles();

        const std::string file = target_.LibraryFile();
        if (!Load()) return Finish(2);
        double nextUnload = NextUnloadAfter(Now());
        while (Now() < options_.seconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng_.Between(10, 200)));
            if (options_.unloads && Now() >= nextUnload) {
                if (!UnloadAndReload(false)) return Finish(2);
                nextUnload = NextUnloadAfter(Now());
            } else if (g_gate.EnterPrivileged()) {
                // Runs inside the gate like any call into the library; when the gate refuses, the
                // loop just goes round again.
                target_.Event(rng_);
                g_gate.Leave();
            }
        }
        // The end: the threads stop, the program ends what it checks last, the library goes.
        stopping_ = true;
        if (!UnloadAndReload(true)) return Finish(2);
        return Finish(Findings() == 0 ? 0 : 1);
    }

  private:
    double NextUnloadAfter(double now) {
        // Exponential intervals around the mean, at least a tenth of a second.
        const double u = std::max(1e-9, rng_.Uniform(0, 1));
        // Draws an exponential wait: u = 0.5 with a mean of 4 s gives about 2.8 s. The floor of
        // 1e-9 on u keeps the logarithm finite and limits a wait to about 21 times the mean.
        return now + std::max(0.1, -std::log(u) * options_.unloadEvery);
    }

    bool Load() {
        Log().Begin("load", target_.LibraryFile(), CallBound(), {});
        library_ = norvex::test::Load(target_.LibraryFile());
        Log().End(library_ ? "loaded" : "failed");
        if (!library_) {
            Finding("the library " + target_.LibraryFile() + " did not load");
            return false;
        }
        // Counted and bound before the gate opens, so no step can run against a target that still
        // refers to the previous load.
        const std::uint64_t generation = ++g_generation;
        target_.Bind(library_, generation);
        g_gate.Resume();
        return true;
    }

    // Waits until no application thread is inside the library (the releaser ends the calls
    // that wait), unloads it, checks that nothing of it is left and loads it again.
    bool UnloadAndReload(bool last) {
        // Closes the gate before pausing_ makes the releaser end waiting calls; in the opposite
        // order a freed thread could start another call that waits.
        g_gate.Pause();
        pausing_ = true;
        if (!g_gate.WaitIdle(CallBound())) {
            std::string inFlight;
            std::lock_guard lock(g_logsMutex);
            for (auto& l : g_logs) {
                double s = 0;
                const std::string c = l->InFlight(&s);
                if (!c.empty()) inFlight += "\n    " + l->Name() + ": " + c;
            }
            Hang("application threads still inside the library before an unload:" + inFlight);
        }
        // From here until Load reopens the gate, neither application threads nor the releaser can
        // enter, so the releaser goes back to its usual pace.
        pausing_ = false;
        const std::uint64_t generation = g_generation.load();
        if (last) {
            target_.Finish();
        } else {
            target_.BeforeUnload(rng_);
        }
        // Marked before the unload starts, so code that runs during it already sees UnloadBegun as
        // true; the second bit follows only when the unload has returned.
        MarkUnload(generation, 1);
        Announce("unload " + std::to_string(generation) + " begins");
        Log().Begin("unload", target_.LibraryFile(), CallBound(), {});
        const bool unloaded = norvex::test::Unload(library_);
        const double took = Log().End(unloaded ? "unloaded" : "failed");
        Announce("unload " + std::to_string(generation) + " returned after " +
                 std::to_string(took) + " s");
        MarkUnload(generation, 2);
        ++g_counts.unloads;
        if (!unloaded) Finding("the library did not unload");
        if (norvex::test::StillLoaded(target_.LibraryFile()))
            Finding("the library is still loaded after its unload returned");
        // Checked before AfterUnload and before the next load, either of which might change the
        // counts.
        CheckResources();
        target_.AfterUnload();
        if (last) return true;
        return Load();
    }

    // No thread or handle of the library is left once its unload returned.  A thread that
    // has ended may still show for a moment, so counts are taken again for up to a second.
    void CheckResources() {
        int threads = 0, handles = 0;
        for (int i = 0; i < 100; ++i) {
            threads = ProcessThreads();
            handles = ProcessHandles() - g_ownHandles.load();
            // Counts below the baseline pass too, since only an excess means something was left.
            if (threads <= baseThreads_ && handles <= baseHandles_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (threads > baseThreads_)
            Finding("the unload left " + std::to_string(threads - baseThreads_) +
                    " thread(s) behind (threads: " + ThreadNames() + ")");
        if (handles > baseHandles_)
            Finding("the unload left " + std::to_string(handles - baseHandles_) +
                    " handle(s) behind");
        // Raises the baseline to the excess just reported, so that one leftover is not reported
        // again at each later unload.
        baseThreads_ = std::max(baseThreads_, threads);
        baseHandles_ = std::max(baseHandles_, handles);
    }

    void Application(Worker& w) {
        NameThisThread("application thread " + std::to_string(w.index));
        while (g_gate.Enter()) {
            // An application thread may get in after stopping_ is set but before the gate closes;
            // it then leaves without another step. The others are held in Enter until Over sends
            // them out.
            if (stopping_) {
                g_gate.Leave();
                break;
            }
            target_.Step(w);
            g_gate.Leave();
        }
    }

    void Watch() {
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double now = Now();
            for (ThreadLog* l : CurrentLogs()) {
                std::string what;
                if (l->Overdue(now, &what)) Hang(what);
                // Slow marks the call as shown even after slowShown_ is set, but the dump with its
                // stacks is made once in a run.
                if (options_.slow > 0 && l->Slow(now, options_.slow, &what) && !slowShown_) {
                    slowShown_ = true;
                    Print("\nSLOW: %s\n", what.c_str());
                    Dump();
                    DumpStacks();
                }
            }
            // A limit on the whole run, for a stall in which no single logged call is overdue:
            // with 20 s and a bound of 30 s it strikes after 320 s.
            if (now > options_.seconds + 10 * CallBound()) Hang("the run did not end in time");
        }
    }

    void ReleaseLoop() {
        NameThisThread("releaser");
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const double now = Now();
            for (ThreadLog* l : CurrentLogs()) {
                Release r;
                if (!l->TakeRelease(now, pausing_ || stopping_, &r)) continue;
                // While the library is away the action must not run; it counts as taken, and is
                // offered again later if the call is still in flight.
                if (!g_gate.EnterPrivileged()) continue;
                ++g_counts.releases;
                Announce("releases " + l->Name());
                // Runs with no log locked, so the call it was meant for may have returned in the
                // meantime; an action has to tolerate that.
                r.action();
                g_gate.Leave();
            }
        }
    }

    int Finish(int code) {
        // Frees the threads held in Enter, or the joins below would never return. The watchdog is
        // stopped only after them, so it still catches a call that keeps an application thread
        // from ending.
        g_gate.Over();
        for (auto& t : threads_)
            t.join();
        done_ = true;
        watchdog_.join();
        releaser_.join();
        Summary(code);
        return code;
    }

    void Summary(int code) {
        Print("\n==== result codes seen (function: code x times)\n");
        {
            std::lock_guard lock(g_codesMutex);
            for (auto& [function, codes] : g_codes) {
                std::string line = "  " + function + ":";
                for (auto& [c, n] : codes)
                    line += " " + std::to_string(c) + "x" + std::to_string(n);
                Print("%s\n", line.c_str());
            }
        }
        {
            std::lock_guard lock(g_codesMutex);
            std::vector<std::pair<std::string, Timing>> slowest(g_times.begin(), g_times.end());
            // Sorted by total time, so a function called very often can rank above one with a
            // single long call; the first 12 are printed.
            std::sort(slowest.begin(), slowest.end(),
                      [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
            Print("\n==== time spent (function: calls, seconds in all, longest call)\n");
            for (std::size_t i = 0; i < slowest.size() && i < 12; ++i)
                Print("  %s: %" PRIu64 ", %.2f s, %.3f s\n", slowest[i].first.c_str(),
                      slowest[i].second.calls, slowest[i].second.total, slowest[i].second.longest);
        }
        target_.Report();
        const std::size_t findings = Findings();
        Print("\n==== choices %" PRIu64 ", %.1f s, %u threads: %" PRIu64 " calls, %" PRIu64
              " callbacks, %" PRIu64 " removals, %" PRIu64 " re-plugs, %" PRIu64 " faults, %" PRIu64
              " unloads, %" PRIu64 " releases; %zu finding(s)\n",
              options_.choices, Now(), options_.threads, g_counts.calls.load(),
              g_counts.callbacks.load(), g_counts.removals.load(), g_counts.replugs.load(),
              g_counts.faults.load(), g_counts.unloads.load(), g_counts.releases.load(), findings);
        {
            std::lock_guard lock(g_findingsMutex);
            std::map<std::string, unsigned> distinct;
            for (auto& f : g_findings)
                ++distinct[f];
            for (auto& [f, n] : distinct)
                Print("  finding x%u: %s\n", n, f.c_str());
        }
        if (code != 0) Dump();
        Print("%s (choices %" PRIu64 ")\n", code == 0 ? "PASSED" : "FAILED", options_.choices);
    }

    // Held as references: Run's options are global and its target is declared before the runner,
    // so both outlive it.
    const Options& options_;
    Target& target_;
    Rng rng_;
    norvex::test::Library library_{};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::thread watchdog_, releaser_;
    // Read by other threads than the coordinator, which sets them, hence atomic. pausing_ covers
    // only the wait for the threads to get out; stopping_ stays set from the end of the main loop
    // on.
    std::atomic<bool> done_{false}, stopping_{false}, pausing_{false};
    int baseThreads_ = 0, baseHandles_ = 0;
    bool slowShown_ = false;
};

} // namespace

int Run(int argc, char** argv, const char* program, const char* what,
        const std::vector<Scenario>& scenarios, bool removals,
        const std::function<std::unique_ptr<Target>(const Options&)>& make) {
    // Stored globally because the crash, hang and sanitizer reports print the choices without
    // having access to the runner.
    g_options = ParseOptions(argc, argv, program, what, scenarios, removals);
#ifdef CHAOS_SANITIZED
    __sanitizer_set_death_callback(SanitizerDeath);
#endif
    // Installed before the target is made, so that a failure in its construction is reported with
    // the logs as well.
    std::set_terminate(Terminated);
#ifdef _WIN32
    ::SetUnhandledExceptionFilter(Crashed);
#endif
    std::string excluded;
    for (auto& e : g_options.excluded)
        excluded += " " + e;
    Print("%s: choices %" PRIu64 ", %.0f s, %u threads, unloads %s%s%s%s\n", program,
          g_options.choices, g_options.seconds, g_options.threads, g_options.unloads ? "on" : "off",
          removals ? (g_options.removals ? ", removals on" : ", removals off") : "",
          excluded.empty() ? "" : ", left out:", excluded.c_str());
    std::unique_ptr<Target> target = make(g_options);
    Runner runner(g_options, *target);
    return runner.Go();
}

} // namespace norvex::chaos
