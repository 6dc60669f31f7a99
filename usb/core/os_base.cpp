// Last error, thread identity and fault-free access to callers' memory.
#include "platform.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace korix::os {

#ifdef _WIN32

std::uint32_t LastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t code) { ::SetLastError(code); }
std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

bool SafeRead(void* dst, const void* callerSrc, std::size_t n) {
    if (n == 0) return true;
    SIZE_T done = 0;
    const DWORD saved = ::GetLastError();
    const BOOL ok = ::ReadProcessMemory(::GetCurrentProcess(), callerSrc, dst, n, &done);
    ::SetLastError(saved);
    return ok && done == n;
}

bool SafeWrite(void* callerDst, const void* src, std::size_t n) {
    if (n == 0) return true;
    SIZE_T done = 0;
    const DWORD saved = ::GetLastError();
    const BOOL ok = ::WriteProcessMemory(::GetCurrentProcess(), callerDst, src, n, &done);
    ::SetLastError(saved);
    return ok && done == n;
}

#else

namespace {
thread_local std::uint32_t t_lastError = 0;

// Moves n bytes within this process through the kernel, so that an unmapped or
// protected range is reported instead of faulting.
bool KernelCopy(void* dst, const void* src, std::size_t n, bool callerIsSource) {
    const int savedErrno = errno;
    iovec local{callerIsSource ? dst : const_cast<void*>(src), n};
    iovec remote{callerIsSource ? const_cast<void*>(src) : dst, n};
    std::size_t done = 0;
    while (done < n) {
        local.iov_base = static_cast<char*>(callerIsSource ? dst : const_cast<void*>(src)) + done;
        remote.iov_base = static_cast<char*>(callerIsSource ? const_cast<void*>(src) : dst) + done;
        local.iov_len = remote.iov_len = n - done;
        const ssize_t r = callerIsSource ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                                         : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    errno = savedErrno;
    return done == n;
}
} // namespace

std::uint32_t LastError() { return t_lastError; }
void SetLastError(std::uint32_t code) { t_lastError = code; }
std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

bool SafeRead(void* dst, const void* callerSrc, std::size_t n) {
    if (n == 0) return true;
    return KernelCopy(dst, callerSrc, n, true);
}

bool SafeWrite(void* callerDst, const void* src, std::size_t n) {
    if (n == 0) return true;
    return KernelCopy(callerDst, src, n, false);
}

#endif

} // namespace korix::os
