// The boundary of exported functions: no failure crosses it.
#pragma once

#include "device_table.h"
#include "platform.h"

#include <cstdint>

namespace korix {

// Raised when a caller's argument pointer cannot be read or written.
struct CallerMemoryFault {};

// Runs the body of an exported function; any failure inside it becomes 1359.
template <class F> std::uint32_t Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return rc::kInternalError;
    }
}

// For functions that return a device index: a failure becomes kInvalidIndex with 1359
// as the thread's last error.
template <class F> std::uint32_t GuardedIndex(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        os::SetLastError(rc::kInternalError);
        return kInvalidIndex;
    }
}

// Reads or writes one argument through a caller's pointer without faulting.
template <class T> T ReadArg(const T* p) {
    T v;
    if (p == nullptr || !os::SafeRead(&v, p, sizeof v)) throw CallerMemoryFault{};
    return v;
}
template <class T> void WriteArg(T* p, const T& v) {
    if (p == nullptr || !os::SafeWrite(p, &v, sizeof v)) throw CallerMemoryFault{};
}

} // namespace korix
