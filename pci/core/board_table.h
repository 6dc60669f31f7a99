// The board table: one entry per accepted card, numbered from 0 in the order the
// system lists the driver's interfaces; start-up, shut-down and the locking routines.
#pragma once

#include "errors.h"
#include "platform.h"
#include "system.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace talmor {

enum TImmediateMode : std::uint8_t {
    imUnknown = 0,
    imNative16 = 1,
    imNative32 = 2,
    imEmulated = 3
};
enum TRegisterMap : std::uint8_t { rmUnknown = 0, rmAIO = 1, rmADIO = 2, rmHMAIO = 3 };

// An unnamed mutex that its owner may take again, as a Windows mutex.  Its operations
// are virtual so that a test can watch the order in which a routine takes and releases
// the mutexes of a board.
class TMutex {
  public:
    virtual ~TMutex() = default;
    virtual void lock() { mutex_.lock(); }
    virtual bool try_lock() { return mutex_.try_lock(); }
    virtual void unlock() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};
// A board's or sequencer's mutex; null = none (not created, or closed).
using TMutexHandle = std::unique_ptr<TMutex>;

class TPoolAcquireThread;

inline constexpr std::uint32_t kNoCallback = 0xFFFFFFFF;

struct TSequencerAcq {
    std::uint32_t CallbackType = kNoCallback;
    TALMOR_PCALLBACK pCallback = nullptr;
    TMutexHandle hSequencerMutex;
    TPoolAcquireThread* AcquireThread = nullptr;
};

struct TDeviceData {
    os::WString SymbolicLink;
    os::Handle hDevice = os::kInvalidHandle;
    std::uint32_t DeviceID = 0;
    std::uint32_t BaseClock = 0;
    std::array<std::int32_t, 4> LastDACRanges{-1, -1, -1, -1};
    TImmediateMode ImmediateMode = imNative16;
    TRegisterMap RegisterMap = rmAIO;
    TMutexHandle hThreadingMutex;
    std::array<TSequencerAcq, 2> SequencerAcq;
};

// One row of the device table.
struct TDeviceKind {
    bool ReadsBaseClock;     // BaseClock from a 32-bit read of register 12
    std::uint32_t BaseClock; // otherwise this
    TImmediateMode ImmediateMode;
    TRegisterMap RegisterMap;
    bool UnlocksRegisters; // 16-bit writes of 0xFCEE to registers 56 and 60
};
// The row for a device ID; false when the ID is not listed.
bool LookUpDevice(std::uint32_t deviceId, TDeviceKind* kind);

// Register offsets the start-up touches.
inline constexpr std::uint32_t kBaseClockRegister = 12;
inline constexpr std::uint32_t kUnlockRegisters[2] = {56, 60};
inline constexpr std::uint16_t kUnlockValue = 0xFCEE;

// The table.  Written only by start-up and shut-down; entries never move.
std::size_t BoardCount();
TDeviceData& Board(std::uint64_t iBoard);

// Fills the table with the accepted cards of the driver's interfaces, in the system's
// order.
void FindBoards();

// What a subsystem with threads of its own (the streams) does when the library starts and
// stops.  The core knows the subsystem only through these: `start` runs first at
// start-up; `stop(boardCount)` runs at shut-down before any board closes, and must leave
// no thread that can still reach the table; `exit(boardCount)` runs instead when the
// process is exiting, with every other thread gone, and may take no lock and wait for
// nothing.  The subsystem registers them once, as it is initialised.
struct TThreadedSubsystem {
    void (*start)() = nullptr;
    void (*stop)(std::size_t boardCount) = nullptr;
    void (*exit)(std::size_t boardCount) = nullptr;
};
void RegisterThreadedSubsystem(TThreadedSubsystem subsystem);

// Start-up: the registered subsystem, the log (whose thread starts later, see
// log_thread.h), then the boards.  Failures are swallowed.
void LibraryStart();
// Shut-down: stops the registered subsystem, closes every board, then ends the log.
// exiting: the process is ending and the system has already stopped the library's
// threads; the subsystem's exit runs (a running stream's stop writes), and nothing is
// closed, freed, waited for or locked (the system reclaims it all).
void LibraryStop(bool exiting = false);

// 0 when iBoard is in the table, else 1413; also left as the thread's last error.
std::uint32_t CheckBoard(std::uint64_t iBoard);
// CheckBoard, then 1413 unless iSequencer is 0 or 1; left as the last error.
std::uint32_t CheckBoardSequencer(std::uint64_t iBoard, std::uint32_t iSequencer);

// Runs an operation at time-critical priority holding the sequencer's mutex.  The
// indexes must have passed CheckBoardSequencer.
void RunOnSequencer(std::uint64_t iBoard, std::uint32_t iSequencer,
                    const std::function<void()>& operation);
// The same, holding the board mutex and both sequencer mutexes (in that order).
void RunOnBoard(std::uint64_t iBoard, const std::function<void()>& operation);

} // namespace talmor
