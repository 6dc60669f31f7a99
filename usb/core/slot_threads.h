// The library's own threads and module removal: how a thread the library started for a
// module meets a module that has gone, and how closing a slot ends those threads.
//
// The rule (device_table.h has it in full where the record is defined): a library thread
// that finds its module gone only marks the slot removed and ends its own work; the
// application's next call on the slot, or the next discovery, closes it; closing a slot
// first ends every library thread of that slot.
//
// A new kind of library thread follows it in three steps:
//   1. its body holds a LibraryThreadScope for its whole run (its failed transfers then
//      mark the slot instead of closing it, and the kernel-driver handles it opened are
//      closed when the scope ends);
//   2. when a result says the module has gone (IsRemovalError, or 1617 from a transfer),
//      it ends its own work, calling MarkSlotRemoved itself for a removal error that did
//      not come through TranslateTransferError (a kernel-driver control read's own error);
//   3. EndSlotThreads, the one place that ends a slot's threads, ends and frees it; its
//      owner (the record's field) is cleared there and nowhere on the thread itself.
#pragma once

#include "norvex/library_thread.h"
#include "platform.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace korix {

// Held by the body of every thread the library starts for its modules, for the whole of
// its run: the bulk acquisition worker, the continuous reader and delivery threads, the
// pulse-width monitor, the triggered scan's time-out thread, the analog output worker.
// Scopes nest.
class LibraryThreadScope {
  public:
    LibraryThreadScope();
    ~LibraryThreadScope();
    LibraryThreadScope(const LibraryThreadScope&) = delete;
    LibraryThreadScope& operator=(const LibraryThreadScope&) = delete;

  private:
    friend void NoteThreadHandle(std::uint32_t slot, os::Handle handle);
    bool outermost_;
    // The kernel-driver handles the thread opened for itself: (slot, handle).
    std::vector<std::pair<std::uint32_t, os::Handle>> handles_;
};

// Whether the calling thread is one of the library's own (inside a LibraryThreadScope).
// The application's callbacks run on the delivery thread and count as its calls: they too
// never close a slot by finding its module gone.
bool OnLibraryThread();

// For the time an application's call runs a library thread of its own on a slot (the
// triggered scan and its time-out thread): a removal its transfers find is only marked,
// and the call closes the slot with CloseIfMarkedRemoved once that thread has ended.
class RemovalDeferred {
  public:
    RemovalDeferred();
    ~RemovalDeferred();
    RemovalDeferred(const RemovalDeferred&) = delete;
    RemovalDeferred& operator=(const RemovalDeferred&) = delete;
};

// Whether failed transfers of the calling thread only mark a removed slot (a library
// thread, or a call inside RemovalDeferred).
bool RemovalOnlyMarked();

// The four system errors that say a module has gone.
bool IsRemovalError(std::uint32_t error);

// A library thread found the module of `slot` gone: the slot is marked removed, nothing
// else is touched.  Safe from any thread.
void MarkSlotRemoved(std::uint32_t slot);
bool SlotMarkedRemoved(std::uint32_t slot);

// Closes the slot as a removal found by the application's own transfer does: every library
// thread of the slot is ended, the module closed, the slot marked removed (state
// "removed").  Returns 1617.  Never on a library thread.
std::uint32_t CloseRemovedSlot(std::uint32_t slot);

// On an application's thread (not inside RemovalDeferred): closes the slot when it is marked
// removed.  Whether it was marked (on a library thread nothing is closed).
bool CloseIfMarkedRemoved(std::uint32_t slot);
// The same for every slot (discovery, ClearDevices).
void CloseSlotsMarkedRemoved();

// The calling thread opened a kernel-driver transfer handle for itself on the slot (from
// GetTransferHandle): inside a LibraryThreadScope it is closed, and its handle-table entry
// removed, when the scope ends.
void NoteThreadHandle(std::uint32_t slot, os::Handle handle);

// How EndSlotThreads ends an acquisition's delivery: on close it hands the application
// every buffer already filled and makes its last call; at unload it calls the application
// no more.
enum class SlotEnd { kClose, kUnload };

// Ends every library thread of the slot and frees it, waiting as the mode allows
// (norvex/library_thread.h): the first step of closing a slot (close, reload, removal) and
// of unloading the library.  A thread that calls it for its own slot is not waited for (a
// delivery thread whose callback closes its module finishes by itself).
void EndSlotThreads(std::uint32_t slot, norvex::JoinMode mode, SlotEnd how = SlotEnd::kClose);

} // namespace korix
