// Continuous acquisition: what the ring acquisition and the rest of the library need of it.
//
// A continuous acquisition runs two library threads per module: a reader, at
// time-critical priority, that starts the module and keeps bulk pipe 0x86 drained into
// blank buffers of a pool, and a delivery thread that calls the application's callback
// with every filled buffer exactly once, in fill order.  The pool grows instead of
// dropping data.  Its owner is the library: the threads end on ADC_BulkContinuousEnd, when
// the module is closed (every close path), and at library unload, and never outlive it.
#pragma once

#include "device_table.h"
#include "korix.h"
#include "norvex/library_thread.h"

#include <cstdint>
#include <functional>

namespace korix {

// What a start asks for.
struct ContinuousStart {
    std::uint32_t bufSize = 0;
    std::uint32_t bufCount = 0;
    std::uint32_t context = 0;
    PContCallback callback = nullptr;
    // The application's clock variable (in: rate wanted; out: achieved), or null: no clock.
    double* clockHz = nullptr;
    // Whether bufSize must reach the module's streaming floor.
    bool bufferFloor = true;
    // Run once every check has passed, just before anything is sent or started; a non-zero
    // result ends the start with it.
    std::function<std::uint32_t(std::uint32_t slot)> prepare;
};

// Starts a continuous acquisition: 1349 without an ADC stream, 1784 for an unusable
// buffer size, 4 on a busy module, 87 for a clock of 0, below 0 or NaN, 998 for a clock
// variable that cannot be read and written.  Nothing is left started on failure.
std::uint32_t StartContinuous(std::uint32_t deviceIndex, const ContinuousStart& start);

// Whether the slot has a continuous acquisition (the record's pointers, read under the lock
// that guards their changes).
bool ContinuousRunning(std::uint32_t slot);

// Before a slot's module is closed: ends its acquisition (delivering what was filled and
// the last call).  On the acquisition's own reader thread it does nothing (the reader is
// ending already); on its delivery thread it ends it as ADC_BulkContinuousEnd from inside
// the callback does.
void EndContinuousOnClose(std::uint32_t slot);

// Library unload: ends every acquisition as the mode allows, without calling any
// application callback again (see norvex/library_thread.h).  A delivery thread inside an
// application's callback is waited for until the callback returns.
void StopContinuousAcquisitions(norvex::JoinMode mode);

// The ring of a slot is released (ring.cpp): called once the slot's threads have ended.
void ReleaseRing(std::uint32_t slot);

} // namespace korix
