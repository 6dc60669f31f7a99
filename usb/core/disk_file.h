// Files on disk that the library reads and writes for its callers (calibration tables),
// named by the caller in the system's 8-bit code page.  The system-specific code of the
// library's file access is here and in disk_file.cpp alone.  Failures are Windows error
// numbers on every system; 31 when the system gives no reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korix {

class TDiskFile {
  public:
    TDiskFile() = default;
    ~TDiskFile() { Close(); }
    TDiskFile(const TDiskFile&) = delete;
    TDiskFile& operator=(const TDiskFile&) = delete;

    // Opens an existing file for reading, shared for reading and writing.
    std::uint32_t OpenForReading(const std::string& name);
    // Creates the file for reading and writing, shared for reading and writing; an
    // existing file is emptied.
    std::uint32_t Create(const std::string& name);
    bool IsOpen() const;
    void Close();

    // The file's size in bytes.
    std::uint32_t Size(std::uint64_t& size);
    // Reads up to n bytes at the current position; `got` is what arrived (fewer only at
    // the end of the file).
    std::uint32_t Read(void* into, std::size_t n, std::size_t& got);
    // Writes n bytes at the current position; `put` is what the system took.
    std::uint32_t Write(const void* from, std::size_t n, std::size_t& put);

  private:
    std::intptr_t handle_ = -1; // a HANDLE on Windows, a descriptor elsewhere
};

} // namespace korix
