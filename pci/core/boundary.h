// The boundary of exported functions: no failure crosses it.
#pragma once

#include "errors.h"
#include "platform.h"

#include <cstdint>

namespace talmor {

// Runs the body of an exported function; any failure inside it becomes 1359.
template <class F> std::uint32_t Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        os::SetLastError(rc::kInternalError);
        return rc::kInternalError;
    }
}

// Reads or writes one value through a caller's pointer without faulting; false when
// the pointer is null or the memory cannot be reached.
template <class T> bool ReadArg(const T* p, T* v) {
    return p != nullptr && os::SafeRead(v, p, sizeof *v);
}
template <class T> bool WriteArg(T* p, const T& v) {
    return p != nullptr && os::SafeWrite(p, &v, sizeof v);
}

} // namespace talmor
