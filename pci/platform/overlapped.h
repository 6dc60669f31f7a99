// Overlapped requests as the system and a driver share them: the system's OVERLAPPED
// record and the events that signal a request's end.  The library creates its own
// overlapped records and events here; a backend that plays the driver (the simulated
// cards) completes requests through the same record: status and byte count into its
// fields, then its event signalled.
//
// Windows: the record is OVERLAPPED and the events are the system's.  Elsewhere both are
// stand-ins with the same fields and behaviour (header-only, so the library and a backend
// share one definition without linking each other).
#pragma once

#include "platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

namespace talmor::os {

// The fields of OVERLAPPED, in its layout.  Internal is the request's status (an NTSTATUS:
// kStatusPending while the request runs), InternalHigh the bytes it moved.
struct OverlappedFields {
    std::uintptr_t Internal;
    std::uintptr_t InternalHigh;
    std::uint32_t Offset;
    std::uint32_t OffsetHigh;
    Handle hEvent;
};
#ifdef _WIN32
static_assert(sizeof(OverlappedFields) == sizeof(OVERLAPPED));
static_assert(offsetof(OverlappedFields, Internal) == offsetof(OVERLAPPED, Internal));
static_assert(offsetof(OverlappedFields, InternalHigh) == offsetof(OVERLAPPED, InternalHigh));
static_assert(offsetof(OverlappedFields, hEvent) == offsetof(OVERLAPPED, hEvent));
#endif

// Request statuses (NTSTATUS) a driver leaves in Internal, and the error numbers the
// system's GetOverlappedResult turns them into.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusPending = 0x103;
inline constexpr std::uint32_t kStatusNoMoreFiles = 0x80000006;        // 18
inline constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001;       // 31
inline constexpr std::uint32_t kStatusCancelled = 0xC0000120;          // 995
inline constexpr std::uint32_t kStatusDeviceNotConnected = 0xC000009D; // 1167
// The error number of a status, for the statuses above (others: 31).
inline std::uint32_t StatusToError(std::uint32_t status) {
    switch (status) {
    case kStatusSuccess:
        return 0;
    case kStatusPending:
        return err::kIoPending;
    case kStatusNoMoreFiles:
        return 18;
    case kStatusCancelled:
        return err::kOperationAborted;
    case kStatusDeviceNotConnected:
        return err::kDeviceNotConnected;
    default:
        return err::kGenFailure;
    }
}
// The status a driver completes a request with for an error number (the inverse).
inline std::uint32_t ErrorToStatus(std::uint32_t error) {
    switch (error) {
    case 0:
        return kStatusSuccess;
    case 18:
        return kStatusNoMoreFiles;
    case err::kOperationAborted:
        return kStatusCancelled;
    case err::kDeviceNotConnected:
        return kStatusDeviceNotConnected;
    default:
        return kStatusUnsuccessful;
    }
}

inline OverlappedFields* Fields(Overlapped* o) {
    return reinterpret_cast<OverlappedFields*>(o);
}
// The status field, shared between the thread that waits and the one that completes.
inline std::atomic_ref<std::uintptr_t> Status(Overlapped* o) {
    return std::atomic_ref<std::uintptr_t>(Fields(o)->Internal);
}

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

#ifdef _WIN32

inline Handle NewEvent(bool manualReset, bool signalled) {
    HANDLE h = ::CreateEventW(nullptr, manualReset, signalled, nullptr);
    return h == nullptr ? kInvalidHandle : reinterpret_cast<Handle>(h);
}
inline void SignalEvent(Handle h) {
    ::SetEvent(reinterpret_cast<HANDLE>(h));
}
inline void ClearEvent(Handle h) {
    ::ResetEvent(reinterpret_cast<HANDLE>(h));
}
// Waits for the event up to `ms` milliseconds (kInfinite: no limit); true when it came.
inline bool WaitForEvent(Handle h, std::uint32_t ms) {
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(h), ms) == WAIT_OBJECT_0;
}
inline void FreeEvent(Handle h) {
    if (h != kInvalidHandle && h != 0) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

#else

// An event as Windows has them: manual-reset (stays signalled until reset) or
// auto-reset (one wait takes the signal).
class Event {
  public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
    // Notified under the lock: a waiter that returns may free the event at once, so the
    // signal touches nothing of it once the lock is released.
    void Signal() {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        cv_.notify_all();
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        signalled_ = false;
    }
    bool Wait(std::uint32_t ms) {
        std::unique_lock lock(mutex_);
        auto ready = [this] { return signalled_; };
        if (ms == kInfinite)
            cv_.wait(lock, ready);
        else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), ready))
            return false;
        if (!manualReset_) signalled_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const bool manualReset_;
    bool signalled_;
};

inline Handle NewEvent(bool manualReset, bool signalled) {
    return reinterpret_cast<Handle>(new Event(manualReset, signalled));
}
inline void SignalEvent(Handle h) {
    reinterpret_cast<Event*>(h)->Signal();
}
inline void ClearEvent(Handle h) {
    reinterpret_cast<Event*>(h)->Clear();
}
inline bool WaitForEvent(Handle h, std::uint32_t ms) {
    return reinterpret_cast<Event*>(h)->Wait(ms);
}
inline void FreeEvent(Handle h) {
    if (h != kInvalidHandle && h != 0) delete reinterpret_cast<Event*>(h);
}

#endif

// An overlapped record of the library's own with its event.
class OwnOverlapped {
  public:
    explicit OwnOverlapped(bool manualReset = true) : fields_{} {
        fields_.hEvent = NewEvent(manualReset, false);
        if (fields_.hEvent == kInvalidHandle) throw std::bad_alloc();
    }
    ~OwnOverlapped() { FreeEvent(fields_.hEvent); }
    OwnOverlapped(const OwnOverlapped&) = delete;
    OwnOverlapped& operator=(const OwnOverlapped&) = delete;
    Overlapped* get() { return reinterpret_cast<Overlapped*>(&fields_); }

  private:
    OverlappedFields fields_;
};

} // namespace talmor::os
