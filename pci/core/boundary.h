// The boundary of exported functions: no failure crosses it, caller pointers are reached
// without faulting (norvex/boundary.h), and the first call from an application starts the
// log thread (which is never started while the system's loader lock is held).
#pragma once

#include "errors.h"
#include "log_thread.h"
#include "norvex/boundary.h"

#include <cstdint>

namespace talmor {

using norvex::ReadArg;
using norvex::WriteArg;

// Runs the body of an exported function that returns a result code; any failure inside
// it becomes 1359.
template <class F> std::uint32_t Exported(F&& body) noexcept {
    EnsureLogRunning();
    return norvex::Guarded(std::forward<F>(body));
}

// The same for a function that returns a value: a failure gives `onFailure` with 1359 as
// the thread's last error.
template <class T, class F> T ExportedValue(T onFailure, F&& body) noexcept {
    EnsureLogRunning();
    return norvex::GuardedValue(onFailure, std::forward<F>(body));
}

} // namespace talmor
