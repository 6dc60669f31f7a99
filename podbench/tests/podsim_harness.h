// Runs podsim for a test: a simulated pod on a pseudo-terminal, steered through its standard
// input and watched through its standard output.
#pragma once

#include "event_loop.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace podbench::test {

class TPodSim {
  public:
    explicit TPodSim(std::vector<std::string> args = {});
    ~TPodSim();
    TPodSim(const TPodSim&) = delete;
    TPodSim& operator=(const TPodSim&) = delete;

    // The terminal end of the pod's pseudo-terminal.
    const std::string& Path() const { return path_; }
    // Runs a control command and waits for podsim to acknowledge it.
    void Control(const std::string& command);
    // The pod's state line ("state addr=.. baud=.. term=.. ...").
    std::string State();
    // Lines the pod heard at its rate since the last Forget(), up to now.
    std::vector<std::string> Heard();
    void Forget();
    // Ends podsim as a hang-up of the line.
    void Quit();

  private:
    std::vector<std::string> Output();
    bool WaitForLine(const std::function<bool(const std::string&)>& match,
                     std::chrono::milliseconds timeout);
    void ReadOutput();

    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string path_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::size_t forgotten_ = 0;
    bool ended_ = false;
};

struct TRunResult {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// Runs a program to its end with extra environment entries.
TRunResult RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment = {});

// Pumps the loop until done() or the time is up; returns done().
bool PumpUntil(TEventLoop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Pumps the loop for the given time.
void PumpFor(TEventLoop& loop, std::chrono::milliseconds time);

} // namespace podbench::test
