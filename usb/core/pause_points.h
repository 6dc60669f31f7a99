// Points where a test may hold a thread of the library for a moment, to open a timing
// window between two threads that no simulated module can open by itself (a waiting call
// woken just as another thread closes its module, a worker's step between two of the
// application's).  Nothing is held unless a test installs a handler: each point costs one
// load of a pointer.
#pragma once

#include <atomic>

namespace korix {

enum class TPausePoint {
    // DACOutputClose has queued the end of the stream and is about to wait for the output
    // worker, and has seen it end its work (the application's thread).
    ppDACCloseWaits,
    ppDACCloseWaited,
    // The output worker is about to start output because the module's buffer is primed,
    // and has just done so (the worker's thread).
    ppDACPrimingStart,
    ppDACPrimingStarted,
    // ADC_BulkContinuousEnd has taken the acquisition out of the slot and is about to stop
    // its reader (the application's thread).
    ppContinuousEnding,
    // A continuous acquisition's start has claimed its slot and is about to make its
    // threads (the starting thread).
    ppContinuousStarting,
    // KORIX_QuerySimplePNPData has the module's newer-firmware answer and is about to read
    // its plug-and-play record (the application's thread).
    ppIdentityRecord,
};

using TPauseHandler = void (*)(TPausePoint);

inline std::atomic<TPauseHandler> gPauseHandler{nullptr};

inline void PauseAt(TPausePoint point) {
    if (const TPauseHandler h = gPauseHandler.load(std::memory_order_acquire)) h(point);
}

} // namespace korix
