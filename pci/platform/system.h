// The system side of the operating system as TALMOR sees it: the registry, thread
// priority, the library's threads and text in the process's code page.  Each backend
// folder implements it for its system (pci/win32: the Windows calls; pci/posix: a
// per-thread priority value and a small file-backed registry).  The last error and
// caller-memory copies come from common/ (norvex/last_error.h, norvex/caller_memory.h).
#pragma once

#include "platform.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talmor::os {

// The calling thread's scheduling priority, in Windows' numbers (0 normal, 15
// time-critical).
int GetCurrentThreadPriority();
bool SetCurrentThreadPriority(int priority);
inline constexpr int kPriorityTimeCritical = 15;

// Wide text to the process's ANSI code page, one byte per character where the code page
// allows it (other systems: ASCII kept, anything else becomes '?').
std::string WideToAnsi(const WString& text);

// Registry.  Results are Windows error numbers (0 success, 2 missing key or value).
enum class Hive { LocalMachine, CurrentUser };
using RegKey = std::uintptr_t;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegDword = 4;
// Opens a key in the 64-bit view, for reading, or for writing and created when missing.
std::uint32_t OpenRegKey(Hive hive, const WString& path, bool write, RegKey* key);
std::uint32_t QueryRegValue(RegKey key, const WString& name, std::uint32_t* type,
                            std::vector<std::uint8_t>* data);
std::uint32_t SetRegValue(RegKey key, const WString& name, std::uint32_t type, const void* data,
                          std::uint32_t size);
void CloseRegKey(RegKey key);

// A thread of the library.
//
// StartThread returns once the thread has begun to run its body, so a Thread that
// exists is never still inside the system's thread start-up (on Windows: waiting for
// the loader lock).  It must therefore never be called with the loader lock held, nor
// from a thread of the library: the library may be being unloaded (under the loader
// lock) at any moment while its own threads run, so a thread started there could
// neither begin nor be ended.  Called from a thread of the library it throws.
//
// Join ends the thread in a way that is safe also from the library's detach
// notification: with the loader lock held (SetUnderLoaderLock) it waits until the body
// has returned and then ends the thread where it waits for release, holding no lock and
// in no system code; otherwise the thread exits normally.  Abandon leaves the thread to
// the system (the process is exiting and the thread is already gone).
class Thread {
  public:
    virtual ~Thread() = default;
    virtual void Join() = 0;
    virtual void Abandon() = 0;
};
std::unique_ptr<Thread> StartThread(std::function<void()> body);
// Whether the calling thread is one that StartThread started.
bool OnLibraryThread();
// Whether the calling code runs inside the library's load or unload notification, with
// the system's loader lock held (Windows); start-up sets it around them.  Elsewhere
// nothing sets it but tests that act out a Windows load, and it changes nothing but the
// log's start.
void SetUnderLoaderLock(bool held);
bool UnderLoaderLock();

} // namespace talmor::os
