/*
 * Keeps one disk file open through a single integer, handle_, over the Win32 file calls or the
 * POSIX ones, and reports failures from both as Windows error numbers. The value -1 means closed,
 * and both ways of opening close the current file first, so a failed open leaves the object
 * closed. Size, Read and Write pass handle_ on unchecked and need a successful open before them.
 * The transfers return their byte count apart from the result, and it can fall short of the
 * request even on success.
 */
#include "disk_file.h"

#include "norvex/system_errors.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korix {

namespace {

#ifdef _WIN32

HANDLE AsHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// The system's reason, or 31 when it gave none.
std::uint32_t Failure() {
    // Must run straight after the failing call, since a later system call may replace the thread's
    // last error.
    const DWORD code = ::GetLastError();
    return code != 0 ? code : norvex::err::kGenFailure;
}

std::uint32_t OpenFile(const std::string& name, DWORD access, DWORD disposition,
                       std::intptr_t& handle) {
    const HANDLE h = ::CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null; as an integer that is -1,
    // the closed value of handle_.
    if (h == INVALID_HANDLE_VALUE) return Failure();
    handle = reinterpret_cast<std::intptr_t>(h);
    return norvex::err::kSuccess;
}

#else

// The Windows number of the errno values a file open, read or write gives.
std::uint32_t Failure() {
    switch (errno) {
    case ENOENT:
        return norvex::err::kFileNotFound;
    case ENOTDIR:
        return 3; // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EISDIR:
        return norvex::err::kAccessDenied;
    case EMFILE:
    case ENFILE:
        return 4; // ERROR_TOO_MANY_OPEN_FILES
    case ENOMEM:
        return 8; // ERROR_NOT_ENOUGH_MEMORY
    case EROFS:
        return 19; // ERROR_WRITE_PROTECT
    case ENOSPC:
        return 112; // ERROR_DISK_FULL
    case ENAMETOOLONG:
        return 206; // ERROR_FILENAME_EXCED_RANGE
    case EBADF:
        return norvex::err::kInvalidHandle;
    case EINVAL:
        return norvex::err::kInvalidParameter;
    default:
        return norvex::err::kGenFailure;
    }
}

std::uint32_t OpenFile(const std::string& name, int flags, std::intptr_t& handle) {
    int fd = -1;
    // A signal can interrupt the open before it finishes, so EINTR means try again. O_CLOEXEC
    // keeps the descriptor out of programs the process starts.
    do
        fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Failure();
    // A directory cannot be opened as a file on Windows either.
    struct stat st {};
    // POSIX opens a directory read-only without complaint, so that case is caught here; opening
    // one for writing fails with EISDIR, which Failure maps to the same code.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return norvex::err::kAccessDenied;
    }
    handle = fd;
    return norvex::err::kSuccess;
}

#endif

} // namespace

bool TDiskFile::IsOpen() const {
    return handle_ != -1;
}

#ifdef _WIN32

std::uint32_t TDiskFile::OpenForReading(const std::string& name) {
    Close();
    return OpenFile(name, GENERIC_READ, OPEN_EXISTING, handle_);
}

std::uint32_t TDiskFile::Create(const std::string& name) {
    Close();
    return OpenFile(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, handle_);
}

void TDiskFile::Close() {
    // Makes a second Close harmless, as does the reset below: the system may give the old number
    // to another file.
    if (handle_ == -1) return;
    ::CloseHandle(AsHandle(handle_));
    handle_ = -1;
}

std::uint32_t TDiskFile::Size(std::uint64_t& size) {
    LARGE_INTEGER n{};
    if (!::GetFileSizeEx(AsHandle(handle_), &n)) return Failure();
    size = static_cast<std::uint64_t>(n.QuadPart);
    return norvex::err::kSuccess;
}

std::uint32_t TDiskFile::Read(void* into, std::size_t n, std::size_t& got) {
    got = 0;
    auto* at = static_cast<char*>(into);
    while (got < n) {
        // ReadFile takes a 32-bit count, and a plain cast would turn 4 GiB into 0. With the cap,
        // 2.5 GiB is asked for as 1, 1 and 0.5 GiB.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
        DWORD moved = 0;
        if (!::ReadFile(AsHandle(handle_), at + got, want, &moved, nullptr)) return Failure();
        // End of file is success with got below n.
        if (moved == 0) break;
        got += std::min<std::size_t>(moved, want);
    }
    return norvex::err::kSuccess;
}

std::uint32_t TDiskFile::Write(const void* from, std::size_t n, std::size_t& put) {
    put = 0;
    DWORD moved = 0;
    // One call writes at most 1 GiB, so put, not the result, tells how much went out.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::WriteFile(AsHandle(handle_), from, want, &moved, nullptr)) return Failure();
    put = std::min<std::size_t>(moved, want);
    return norvex::err::kSuccess;
}

#else

std::uint32_t TDiskFile::OpenForReading(const std::string& name) {
    Close();
    return OpenFile(name, O_RDONLY, handle_);
}

std::uint32_t TDiskFile::Create(const std::string& name) {
    Close();
    return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, handle_);
}

void TDiskFile::Close() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

std::uint32_t TDiskFile::Size(std::uint64_t& size) {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return Failure();
    // A negative size would become a huge number in the unsigned cast.
    size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return norvex::err::kSuccess;
}

std::uint32_t TDiskFile::Read(void* into, std::size_t n, std::size_t& got) {
    got = 0;
    auto* at = static_cast<char*>(into);
    while (got < n) {
        const ssize_t moved = ::read(static_cast<int>(handle_), at + got, n - got);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return Failure();
        if (moved == 0) break;
        got += std::min(static_cast<std::size_t>(moved), n - got);
    }
    return norvex::err::kSuccess;
}

std::uint32_t TDiskFile::Write(const void* from, std::size_t n, std::size_t& put) {
    put = 0;
    const auto* at = static_cast<const char*>(from);
    while (put < n) {
        // A write may take only part: of 100 bytes, 60 may go first, then 40 are tried from offset
        // 60. If that fails with ENOSPC, the result is 112 and put stays 60.
        const ssize_t moved = ::write(static_cast<int>(handle_), at + put, n - put);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return Failure();
        if (moved == 0) break;
        put += std::min(static_cast<std::size_t>(moved), n - put);
    }
    return norvex::err::kSuccess;
}

#endif

} // namespace korix
