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

std::uint32_t LastError() {
    return ::GetLastError();
}
void SetLastError(std::uint32_t code) {
    ::SetLastError(code);
}
std::uint32_t CurrentThreadId() {
    return ::GetCurrentThreadId();
}

namespace {

// Whether every page of [p, p + n) is committed with a protection that allows the access.
// (ReadProcessMemory and WriteProcessMemory on the own process are no such test: the
// system writes through read-only pages, and wine reads through inaccessible ones.)
bool Accessible(const void* p, std::size_t n, bool write) {
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    constexpr DWORD kWritable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = at + n;
    if (end < at) return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (::VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0)
            return false;
        if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) ||
            !(info.Protect & (write ? kWritable : kReadable)))
            return false;
        at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

} // namespace

bool SafeRead(void* dst, const void* callerSrc, std::size_t n) {
    if (n == 0) return true;
    if (!Accessible(callerSrc, n, false)) return false;
    std::memcpy(dst, callerSrc, n);
    return true;
}

bool SafeWrite(void* callerDst, const void* src, std::size_t n) {
    if (n == 0) return true;
    if (!Accessible(callerDst, n, true)) return false;
    std::memcpy(callerDst, src, n);
    return true;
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

std::uint32_t LastError() {
    return t_lastError;
}
void SetLastError(std::uint32_t code) {
    t_lastError = code;
}
std::uint32_t CurrentThreadId() {
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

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
