// The boundary of exported functions: no exception crosses it, caller pointers are
// reached without faulting.
#pragma once

#include "norvex/caller_memory.h"
#include "norvex/last_error.h"

#include <cstdint>

namespace norvex {

// ERROR_INTERNAL_ERROR: what any failure inside an exported function becomes.
inline constexpr std::uint32_t kInternalError = 1359;

// Runs the body of an exported function that returns a result code; an exception
// becomes 1359, also left as the thread's last error.
template <class F> std::uint32_t Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        SetLastError(kInternalError);
        return kInternalError;
    }
}

// Runs the body of an exported function that returns a value rather than a code (an
// index, a port value): an exception gives `onFailure` with 1359 as the last error.
template <class T, class F> T GuardedValue(T onFailure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        SetLastError(kInternalError);
        return onFailure;
    }
}

// Reads or writes one value through a caller's pointer without faulting; false when the
// pointer is null or the memory cannot be reached.
template <class T> bool ReadArg(const T* p, T* v) {
    return p != nullptr && SafeRead(v, p, sizeof *v);
}
template <class T> bool WriteArg(T* p, const T& v) {
    return p != nullptr && SafeWrite(p, &v, sizeof v);
}

} // namespace norvex
