// Fault-free access to memory that a caller of an exported function passed in.
//
// One contract for both libraries:
//   - n == 0 is always allowed and touches nothing (the pointer may be null);
//   - a null pointer with n > 0, a range that wraps around the address space, and a range
//     with any page that is not mapped with the needed access give false, never a fault;
//   - the thread's last error (and errno) are as the caller had them;
//   - on false, SafeWrite may have written a part of the range (the caller's buffer was
//     going to be overwritten anyway) and SafeRead's destination is unspecified.
// Windows asks the system for the pages' protection (VirtualQuery); other systems move
// the bytes through the kernel (process_vm_readv / process_vm_writev), which reports an
// unreachable range instead of faulting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace norvex {

// Copies n bytes from the caller's memory.
bool SafeRead(void* dst, const void* callerSrc, std::size_t n);
// Copies n bytes into the caller's memory.
bool SafeWrite(void* callerDst, const void* src, std::size_t n);

// Whether the whole caller range could be read (written) now, without copying it: for
// checking a caller's buffer before work is done or memory is allocated for it.
// CallerWritable leaves the range's contents as they were.
bool CallerReadable(const void* p, std::size_t n);
bool CallerWritable(void* p, std::size_t n);
// Both ranges at once (one request to the system where it can take both).
bool CallerWritable(void* a, std::size_t an, void* b, std::size_t bn);

// A caller's zero-terminated 8-bit text, read without faulting; nullopt when the pointer
// is null or the text cannot be read up to its terminator.
std::optional<std::string> ReadCallerText(const char* text);

// The size of a page of memory, the unit in which the system grants access.
std::size_t PageSize();

} // namespace norvex
