// The library's own threads and module removal: marking a slot removed from a library
// thread, closing marked slots on the application's calls, closing the handles a library
// thread opened when it ends, and the one place that ends a slot's threads.
#include "slot_threads.h"

#include "bulk_acquire.h"
#include "continuous.h"
#include "dac_stream.h"
#include "device_table.h"
#include "discovery.h"
#include "gates.h"
#include "norvex/system_errors.h"

#include <algorithm>

namespace korix {

namespace {

// The outermost scope of the calling thread, if it is a library thread.  Plain pointers
// and counts only: thread-local objects with destructors are avoided in the library.
thread_local LibraryThreadScope* t_scope = nullptr;
thread_local unsigned t_deferred = 0;

// Closes the handles a library thread opened for itself, each under its record's lock,
// and removes their entries.  An entry that is no longer there (its slot was closed
// meanwhile) has had its handle closed with it.
void ReleaseHandles(const std::vector<std::pair<std::uint32_t, os::Handle>>& handles) {
    if (handles.empty()) return;
    const std::uint32_t me = os::platform().CurrentThreadId();
    for (const auto& [slot, handle] : handles) {
        TDeviceData& d = Device(slot);
        std::lock_guard lock(d.hHandleTableMutex);
        const auto it = std::find_if(
            d.HandleTable.begin(), d.HandleTable.end(),
            [&](const THandleTableEntry& e) { return e.ThreadID == me && e.hDevice == handle; });
        if (it == d.HandleTable.end()) continue;
        if (handle != os::kInvalidHandle) os::platform().CloseHandle(handle);
        d.HandleTable.erase(it);
    }
}

} // namespace

LibraryThreadScope::LibraryThreadScope() : outermost_(t_scope == nullptr) {
    if (outermost_) t_scope = this;
}

LibraryThreadScope::~LibraryThreadScope() {
    if (!outermost_) return;
    try {
        ReleaseHandles(handles_);
    } catch (...) {
        // A handle that cannot be closed stays in the table until the slot closes.
    }
    t_scope = nullptr;
}

bool OnLibraryThread() {
    return t_scope != nullptr;
}

RemovalDeferred::RemovalDeferred() {
    ++t_deferred;
}

RemovalDeferred::~RemovalDeferred() {
    --t_deferred;
}

bool RemovalOnlyMarked() {
    return t_scope != nullptr || t_deferred != 0;
}

bool IsRemovalError(std::uint32_t error) {
    return error == norvex::err::kFileNotFound || error == norvex::err::kInvalidHandle ||
           error == norvex::err::kDeviceNotConnected || error == norvex::err::kDeviceRemoved;
}

void MarkSlotRemoved(std::uint32_t slot) {
    if (slot < kMaxDevices) Device(slot).bRemovalMarked.store(true, std::memory_order_release);
}

bool SlotMarkedRemoved(std::uint32_t slot) {
    return slot < kMaxDevices && Device(slot).bRemovalMarked.load(std::memory_order_acquire);
}

std::uint32_t CloseRemovedSlot(std::uint32_t slot) {
    CloseSlot(slot, true);
    return rc::kDeviceRemoved;
}

bool CloseIfMarkedRemoved(std::uint32_t slot) {
    if (!SlotMarkedRemoved(slot)) return false;
    if (!RemovalOnlyMarked()) CloseRemovedSlot(slot);
    return true;
}

void CloseSlotsMarkedRemoved() {
    for (std::uint32_t k = 0; k < kMaxDevices; ++k)
        CloseIfMarkedRemoved(k);
}

void NoteThreadHandle(std::uint32_t slot, os::Handle handle) {
    if (t_scope == nullptr) return;
    try {
        t_scope->handles_.emplace_back(slot, handle);
    } catch (...) {
        // Not noted: the handle stays in the table until the slot closes.
    }
}

void EndSlotThreads(std::uint32_t slot, norvex::JoinMode mode, SlotEnd how) {
    if (slot >= kMaxDevices) return;
    // The acquisition first: its reader reads through the same handles as the others.
    EndContinuous(slot, mode, how == SlotEnd::kUnload);
    EndBulkWorker(Device(slot), mode);
    EndPulseWidthMonitor(slot, mode);
    EndDACStream(slot, mode);
}

} // namespace korix
