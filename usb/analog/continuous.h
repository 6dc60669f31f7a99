// Continuous acquisition: what the ring acquisition and the rest of the library need of it.
//
// A continuous acquisition runs two library threads per module: a reader, at
// time-critical priority, that starts the module and keeps bulk pipe 0x86 drained into
// blank buffers of a pool, and a delivery thread that calls the application's callback
// with every filled buffer exactly once, in fill order.  The pool grows instead of
// dropping data.  Its owner is the library: the threads end on ADC_BulkContinuousEnd, when
// the module is closed (every close path: EndSlotThreads), and at library unload, and never
// outlive it.  A reader that finds the module gone only marks its slot removed.
#pragma once

#include "device_table.h"
#include "korix.h"
#include "norvex/library_thread.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace korix {

// A receiver of an acquisition's buffers that belongs to the library (the ring), used
// instead of an application callback: called on the delivery thread with every buffer in
// fill order, then once when delivery ends, with the first error that ended the reader (0
// when the acquisition was ended by ADC_BulkContinuousEnd, a close or the unload).
class ContinuousSink {
  public:
    virtual ~ContinuousSink() = default;
    virtual void Deliver(const std::uint8_t* data, std::uint32_t size) = 0;
    virtual void End(std::uint32_t status) = 0;
};

// What a start asks for.
struct ContinuousStart {
    std::uint32_t bufSize = 0;
    std::uint32_t bufCount = 0;
    std::uint32_t context = 0;
    PContCallback callback = nullptr;
    // Instead of the callback: the library's own receiver (the callback is then not used).
    std::shared_ptr<ContinuousSink> sink;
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

// Held by a scan for the time it reads the module's pipe: a continuous acquisition that
// starts meanwhile (a callback restarting its own on another thread) would take the scan's
// samples, and the scan wait for ever, so such a start finds the module busy.  Not held
// (`Held` false) when an acquisition runs or is starting there, or another scan reads the
// pipe: the scan is then busy itself.
class ScanClaim {
  public:
    explicit ScanClaim(std::uint32_t slot);
    ~ScanClaim();
    ScanClaim(const ScanClaim&) = delete;
    ScanClaim& operator=(const ScanClaim&) = delete;
    bool Held() const { return held_; }

  private:
    const std::uint32_t slot_;
    bool held_ = false;
};

// Ends the slot's acquisition, if it has one, and frees it (EndSlotThreads: close and
// unload).  On close (`silent` false) delivery hands over what was filled and makes its
// last call; at unload (`silent`) the application's callback is not called again, and a
// delivery thread inside it is waited for until it returns.  On the acquisition's own
// delivery thread (a callback that closes its module) the delivery finishes by itself
// after the callback returns; on its reader thread nothing is done.
void EndContinuous(std::uint32_t slot, norvex::JoinMode mode, bool silent);

// Library unload, before any slot's acquisition is ended: from now on every start of a
// continuous acquisition (also from a callback) gives 21, and a start already under way
// has registered its acquisition, or given up, when this returns (under the loader lock it
// is waited for only briefly: it may be making a thread, which cannot begin then).
void RefuseContinuousStarts(norvex::JoinMode mode);
// Library load: starts are allowed (again, in a test that unloaded the library's state).
void AllowContinuousStarts();
// While a slot is being closed (`hold`, then not), a start there is refused with 2: the
// close ends what runs there, a start under way included, and nothing starts behind it.
void HoldContinuousStarts(std::uint32_t slot, bool hold);

// Library unload, after every slot's acquisition has ended: the delivery threads of
// acquisitions ended from inside their own callbacks are ended as the mode allows.
void EndDetachedDeliveries(norvex::JoinMode mode);

// The ring of a slot is released (ring.cpp): called once the slot's threads have ended.
void ReleaseRing(std::uint32_t slot);

} // namespace korix
