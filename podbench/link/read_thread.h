// The serial reader: waits on the port, queues what arrives in RxText and posts to its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace podbench {

class TInterCOM;

class TReadThread {
  public:
    // Created suspended: nothing runs until Start.
    explicit TReadThread(TInterCOM& owner);
    ~TReadThread();
    TReadThread(const TReadThread&) = delete;
    TReadThread& operator=(const TReadThread&) = delete;

    void Start();
    // Asks the thread to leave its wait, then waits for it to end.
    void Terminate();
    void WaitFor();

    TInterCOM& Owner;
    std::mutex hDataMutex; // guards RxText
    std::string RxText;
    std::uint32_t LastError = 0;

    struct TSystem; // the stop signal and the overlapped records
    std::unique_ptr<TSystem> System;

  private:
    void Execute();
    void Deliver(std::size_t count);

    std::atomic<bool> terminated_{false};
    std::thread thread_;
    char RxBuffer[256] = {};
};

} // namespace podbench
