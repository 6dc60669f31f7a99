// The calling thread's last error: the system's own value on Windows; elsewhere a
// per-thread value of the library (each library compiles its own).
#pragma once

#include <cstdint>

namespace norvex {

std::uint32_t LastError();
void SetLastError(std::uint32_t code);

// Keeps the caller's last error across a scope that may change it.
class LastErrorKeeper {
  public:
    LastErrorKeeper() : saved_(LastError()) {}
    ~LastErrorKeeper() { SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    std::uint32_t saved_;
};

} // namespace norvex
