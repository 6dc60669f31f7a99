/*
 * Runs podsim as a child process for the tests and runs other programs to their end while
 * collecting their output. Commands go to podsim through one pipe; a reader thread splits what
 * comes back through the other into lines_, guarded by mutex_ and announced through changed_.
 * Control waits there for its acknowledgement, and State and Heard use it before they search the
 * collected lines. The pump helpers at the end drive an event loop from the test's own thread.
 */
#include "podsim_harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace podbench::test {

namespace {

constexpr auto kAckTimeout = std::chrono::seconds(20);

std::string PodSimProgram() {
    const char* path = std::getenv("PODSIM");
    if (path == nullptr) throw std::runtime_error("PODSIM is not set");
    return path;
}

// The pointers lead into the given strings, which must stay alive and unchanged until exec. The
// closing null marks the end of the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

TPodSim::TPodSim(std::vector<std::string> args) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; an inherited write
    // end would stop podsim from seeing its input close. The copies made by dup2 do not carry the
    // flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {PodSimProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Prepared before the fork, so the child has only to redirect its streams and exec.
    auto pointers = Pointers(argv);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    reader_ = std::thread([this] { ReadOutput(); });
    // Any line will do: the first one podsim prints is its device path.
    if (!WaitForLine([](const std::string&) { return true; }, kAckTimeout)) {
        throw std::runtime_error("podsim did not start");
    }
    std::lock_guard lock(mutex_);
    path_ = lines_.front();
}

TPodSim::~TPodSim() {
    Quit();
}

// The order matters: closing the input lets podsim end, its end closes the pipe, and that ends the
// reader. The output is closed only after the join, since the reader still uses it. Each step
// resets its mark, so the destructor can call this again after a test did.
void TPodSim::Quit() {
    if (input_ >= 0) {
        ::close(input_); // podsim ends when its standard input closes
        input_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

void TPodSim::ReadOutput() {
    // Carries an unfinished line over to the next read; it enters lines_ only once its line feed
    // arrives.
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                lines_.push_back(pending);
                pending.clear();
            } else {
                pending += buffer[i];
            }
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Wakes waiters when podsim ends, so they need not sit out their time-out.
    ended_ = true;
    changed_.notify_all();
}

// Calls match with mutex_ held, so match must not lock it. Lines are offered from the oldest on,
// each once.
bool TPodSim::WaitForLine(const std::function<bool(const std::string&)>& match,
                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Kept across wake-ups so that no line is offered twice; Control counts on this for its index.
    std::size_t checked = 0;
    return changed_.wait_for(lock, timeout, [&] {
        for (; checked < lines_.size(); ++checked) {
            if (match(lines_[checked])) return true;
        }
        // The end of output also stops the wait. A match leaves checked below the line count, so
        // the condition after the wait tells a real match from an end with nothing found.
        return ended_;
    }) && !(ended_ && checked == lines_.size());
}

void TPodSim::Control(const std::string& command) {
    std::size_t start;
    {
        std::lock_guard lock(mutex_);
        // Taken before the command is written, so an "ok" from an earlier identical command is not
        // mistaken for this one. With 5 lines present, indexes 0-4 are passed over.
        start = lines_.size();
    }
    const std::string line = command + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("podsim control failed");
    }
    std::size_t index = 0;
    const bool acknowledged = WaitForLine(
        [&](const std::string& output) { return index++ >= start && output == "ok " + command; },
        kAckTimeout);
    if (!acknowledged) throw std::runtime_error("podsim did not take: " + command);
}

std::string TPodSim::State() {
    Control("state");
    std::lock_guard lock(mutex_);
    // Searches backwards because replies to earlier calls are still in lines_.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        if (it->rfind("state ", 0) == 0) return *it;
    }
    return {};
}

std::vector<std::string> TPodSim::Heard() {
    // Control locks mutex_ itself, so it has to come before the lock below. After Quit there is no
    // input to write to, and the lines already collected are used.
    if (input_ >= 0) Control("sync"); // every line heard so far has been reported
    std::lock_guard lock(mutex_);
    std::vector<std::string> heard;
    for (std::size_t i = forgotten_; i < lines_.size(); ++i) {
        if (lines_[i].rfind("rx ", 0) == 0) heard.push_back(lines_[i].substr(3));
    }
    return heard;
}

void TPodSim::Forget() {
    std::lock_guard lock(mutex_);
    // Moves only the starting point of Heard; the lines stay, so the positions used by Control
    // remain valid.
    forgotten_ = lines_.size();
}

TRunResult RunProgram(const std::vector<std::string>& argvIn,
                      const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv = argvIn;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Drops inherited entries that the caller replaces, so no name appears twice.
        if (!environment.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : environment)
        env.push_back(name + "=" + value);
    auto argPointers = Pointers(argv);
    auto envPointers = Pointers(env);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argPointers[0], argPointers.data(), envPointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    TRunResult result;
    pollfd waits[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[1024];
    // Both pipes are read in turn: waiting for the end of one could block forever once the child
    // fills the other.
    while (open > 0) {
        ::poll(waits, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (waits[i].fd < 0 || waits[i].revents == 0) continue;
            const ssize_t n = ::read(waits[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? result.Out : result.Err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(waits[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                waits[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported as a shell does, e.g. 130 for SIGINT (2); a failed exec gives
    // 127.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool PumpUntil(TEventLoop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tested before the first pump, so a condition that already holds returns true without
    // delivering anything.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        loop.Pump(10);
    }
    return true;
}

void PumpFor(TEventLoop& loop, std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline)
        loop.Pump(10);
}

} // namespace podbench::test
