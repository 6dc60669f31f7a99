/*
 * Windows forwards both calls to the system's last error; elsewhere a thread-local value, zero in
 * a new thread, takes its place.
 */
#include "norvex/last_error.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace norvex {

#ifdef _WIN32

std::uint32_t LastError() {
    return ::GetLastError();
}
void SetLastError(std::uint32_t code) {
    ::SetLastError(code);
}

#else

namespace {
thread_local std::uint32_t t_lastError = 0;
}

std::uint32_t LastError() {
    return t_lastError;
}
void SetLastError(std::uint32_t code) {
    t_lastError = code;
}

#endif

} // namespace norvex
