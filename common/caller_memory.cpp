#include "norvex/caller_memory.h"

#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace norvex {

namespace {

// Null with bytes to move, or a range past the end of the address space.
bool BadRange(const void* p, std::size_t n) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return p == nullptr || at + n < at;
}

} // namespace

#ifdef _WIN32

namespace {

// Whether every page of [p, p + n) is committed with a protection that allows the access.
// (ReadProcessMemory and WriteProcessMemory on the own process are no such test: the
// system writes through read-only pages, and wine reads through inaccessible ones or, for
// a 32-bit process under an emulator, reaches the wrong memory.)  Asking VirtualQuery
// leaves the thread's last error alone.
bool Accessible(const void* p, std::size_t n, bool write) {
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    constexpr DWORD kWritable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (BadRange(p, n)) return false;
    const DWORD saved = ::GetLastError();
    auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = at + n;
    bool ok = true;
    while (ok && at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (::VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) {
            ok = false;
            break;
        }
        ok = info.State == MEM_COMMIT && !(info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) &&
             (info.Protect & (write ? kWritable : kReadable)) != 0;
        at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    ::SetLastError(saved);
    return ok;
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

bool CallerReadable(const void* p, std::size_t n) {
    return n == 0 || Accessible(p, n, false);
}

bool CallerWritable(void* p, std::size_t n) {
    return n == 0 || Accessible(p, n, true);
}

bool CallerWritable(void* a, std::size_t an, void* b, std::size_t bn) {
    return CallerWritable(a, an) && CallerWritable(b, bn);
}

std::size_t PageSize() {
    static const std::size_t page = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return page;
}

#else

namespace {

// This process's ID, asked of the system once (and again in a forked child), not on
// every copy.
std::atomic<pid_t> g_pid{0};

pid_t Self() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = [] {
            ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(::getpid()); });
            return true;
        }();
        (void)registered;
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Moves bytes within this process through the kernel: an unmapped or protected caller
// range is reported instead of faulting.  `local` and `remote` (the caller's side) list
// the same number of bytes; true when all were moved.
bool KernelMove(const iovec* local, unsigned long nLocal, const iovec* remote,
                unsigned long nRemote, std::size_t total, bool fromCaller) {
    const int savedErrno = errno;
    ssize_t r;
    if (fromCaller)
        r = ::process_vm_readv(Self(), local, nLocal, remote, nRemote, 0);
    else if (local == remote)
        // The write-back probe: its "local" bytes are the caller's pages themselves, one
        // byte per page, which may lie past the object the caller passed (a claimed length
        // longer than its buffer).  Asked of the kernel directly, not through the C
        // library's wrapper, which a memory checker intercepts to check local bytes as this
        // library's own reads.
        r = ::syscall(SYS_process_vm_writev, Self(), local, nLocal, remote, nRemote, 0UL);
    else
        r = ::process_vm_writev(Self(), local, nLocal, remote, nRemote, 0);
    errno = savedErrno;
    return r >= 0 && static_cast<std::size_t>(r) == total;
}

// One copy of a contiguous range; the kernel moves at most about 2 GB per call.
bool KernelCopy(void* dst, const void* src, std::size_t n, bool fromCaller) {
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    for (std::size_t done = 0; done < n;) {
        const std::size_t len = n - done < kChunk ? n - done : kChunk;
        iovec local{static_cast<char*>(fromCaller ? dst : const_cast<void*>(src)) + done, len};
        iovec remote{static_cast<char*>(fromCaller ? const_cast<void*>(src) : dst) + done, len};
        if (!KernelMove(&local, 1, &remote, 1, len, fromCaller)) return false;
        done += len;
    }
    return true;
}

// A caller range to probe.
struct Range {
    void* p;
    std::size_t n;
};

// Visits one byte of every page of the ranges, a batch at a time, in one system call per
// batch: reads them into `bytes`, or, with writeBack, copies each byte onto itself (the
// kernel reads it through the local vector and writes it through the remote one, which
// proves the page readable and writable and changes nothing).
bool ProbePages(const Range* ranges, std::size_t rangeCount, bool writeBack) {
    constexpr std::size_t kBatch = 256;
    const std::size_t page = PageSize();
    unsigned char bytes[kBatch];
    iovec remote[kBatch];
    std::size_t count = 0;
    auto flush = [&] {
        bool ok = true;
        if (count > 0 && writeBack) {
            ok = KernelMove(remote, count, remote, count, count, false);
        } else if (count > 0) {
            const iovec local{bytes, count};
            ok = KernelMove(&local, 1, remote, count, count, true);
        }
        count = 0;
        return ok;
    };
    for (std::size_t r = 0; r < rangeCount; ++r) {
        auto at = reinterpret_cast<std::uintptr_t>(ranges[r].p);
        const std::uintptr_t end = at + ranges[r].n;
        while (at < end) {
            if (count == kBatch && !flush()) return false;
            remote[count++] = iovec{reinterpret_cast<void*>(at), 1};
            at = (at / page + 1) * page;
        }
    }
    return flush();
}

bool ProbePages(void* p, std::size_t n, bool writeBack) {
    const Range range{p, n};
    return ProbePages(&range, 1, writeBack);
}

} // namespace

bool SafeRead(void* dst, const void* callerSrc, std::size_t n) {
    if (n == 0) return true;
    if (BadRange(callerSrc, n)) return false;
    return KernelCopy(dst, callerSrc, n, true);
}

bool SafeWrite(void* callerDst, const void* src, std::size_t n) {
    if (n == 0) return true;
    if (BadRange(callerDst, n)) return false;
    return KernelCopy(callerDst, src, n, false);
}

std::size_t PageSize() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

bool CallerWritable(void* a, std::size_t an, void* b, std::size_t bn) {
    if ((an != 0 && BadRange(a, an)) || (bn != 0 && BadRange(b, bn))) return false;
    const Range ranges[2] = {{a, an}, {b, bn}};
    return ProbePages(ranges, 2, true);
}

bool CallerReadable(const void* p, std::size_t n) {
    if (n == 0) return true;
    return !BadRange(p, n) && ProbePages(const_cast<void*>(p), n, false);
}

bool CallerWritable(void* p, std::size_t n) {
    if (n == 0) return true;
    return !BadRange(p, n) && ProbePages(p, n, true);
}

#endif

std::optional<std::string> ReadCallerText(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string out;
    const std::size_t page = PageSize();
    for (;;) {
        // Up to the end of the page, which is readable as a whole or not at all.
        const std::size_t n = page - reinterpret_cast<std::uintptr_t>(text) % page;
        const std::size_t at = out.size();
        out.resize(at + n);
        if (!SafeRead(out.data() + at, text, n)) return std::nullopt;
        if (const std::size_t end = out.find('\0', at); end != std::string::npos) {
            out.resize(end);
            return out;
        }
        text += n;
    }
}

} // namespace norvex
