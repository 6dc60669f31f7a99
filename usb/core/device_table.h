// The device table: 32 records, one per slot, and the entry steps every exported
// device function takes (resolve the index, open the record).
#pragma once

#include "norvex/library_thread.h"
#include "platform.h"
#include "result_codes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korix {

// Special device indexes, the table's size and the failed-index value: the public
// header's constants under internal names.
inline constexpr std::uint32_t siFirst = KORIX_siFirst;
inline constexpr std::uint32_t siOnly = KORIX_siOnly;
inline constexpr std::uint32_t siReloadOnly = KORIX_siReloadOnly;
inline constexpr std::uint32_t kMaxDevices = KORIX_MAX_DEVICES;
inline constexpr std::uint32_t kInvalidIndex = KORIX_INVALID_INDEX;

enum TUSBDriverType : std::uint8_t { dtNone = 0, dtWinUSB = 1, dtCyUSB2 = 2, dtCyUSB3 = 3 };
enum TUSBSpeed : std::uint8_t { usUnknown = 0, usLowFull = 1, usHigh = 2 };

// The module's plug-and-play record, read from the module byte for byte.  A field counts
// only when its offset is below PNPSize (PNPFieldPresent); PNPSize 0 means no record.
#pragma pack(push, 1)
struct TPNPData {
    std::uint8_t PNPSize;
    std::uint16_t Rev;
    std::uint8_t nADCConfigBytes;
    std::uint8_t nDIOControlBytes;
    std::uint8_t nDIOBytes;
    std::uint8_t nCounterBlocks;
    std::uint8_t nDACWords;
    std::uint8_t HasDeb;
    std::uint8_t HasLatch;
    std::uint8_t PWMTableMaxLen;
    std::uint8_t MapTableMaxLen;
    std::uint8_t MapHighSrcBit;
    std::uint8_t MapHighDstBit;
    std::uint8_t HasDIOWrite1;
};
#pragma pack(pop)
static_assert(sizeof(TPNPData) == 15);

// Worker and state objects of the digital and analog features; the record refers to them.
class TDACWorker;
class TCtrMonitorThread;
class TADCWorker;
class TADCContAcqWorker;
class TADCContBufWorker;
struct TRingAcqData;

struct THandleTableEntry {
    std::uint32_t ThreadID;
    os::Handle hDevice;
};

// The fields opening resets and fills from the product ID (the capability table), with
// the per-attachment values that go with them.  The default values are the reset values:
// opening assigns a fresh record (or a row of the table) to this part of TDeviceData,
// which is the only place the fields are reset.
struct TCapabilities {
    bool bGetName = false;
    std::uint32_t DIOBytes = 0;
    std::uint32_t DIOConfigBits = 0;
    std::uint32_t Tristates = 0;
    std::uint32_t Counters = 0;
    double RootClock = 0.0;
    bool bGateSelectable = false;
    std::uint32_t ImmDACs = 0;
    std::uint32_t ImmADCs = 0;
    double ImmADCPostScale = 1.0;
    bool bDACBoardRange = false;
    bool bDACChannelCal = false;
    bool bDACStream = false;
    bool bDACDIOStream = false;
    bool bDACSlowWaveStream = false;
    std::uint32_t WDGBytes = 0;
    std::uint32_t ADCChannels = 0;
    std::uint32_t ADCMUXChannels = 0;
    std::uint32_t ConfigBytes = 0;
    std::uint8_t RangeShift = 0;
    bool bADCBulk = false;
    bool bADCDIOStream = false;
    bool bDIOStream = false;
    bool bDIODebounce = false;
    bool bDIOSPI = false;
    bool bSetCustomClocks = false;
    bool bClearFIFO = false;
    std::int32_t FlashSectors = 0;
    std::uint32_t StreamingBlockSize = 0x7C00;
    std::uint32_t StreamingBlockSizeFloor = 0;
    TUSBSpeed USBSpeed = usUnknown;
};

// Who touches a device record, from which thread, under which lock.
//
// Two kinds of thread use a record: the application's threads (its calls of the exported
// functions) and the library's own threads for the module: the bulk acquisition worker,
// the continuous acquisition's reader and delivery threads, the pulse-width monitor, the
// triggered scan's time-out thread and the analog output worker (each holds a
// LibraryThreadScope, slot_threads.h).  The application's callbacks run on a delivery
// thread and are treated as a library thread's work.
//   - The attachment fields (bGotHandle, bDeviceWasHere, bOpen, hWinUSBFile, USBDriverType,
//     DevPath, ModulePath) and the capability fields are written by discovery, opening and
//     closing, always under the table's lock (TableLock), since a call on one module may
//     discover or close others (a slot found removed) while other threads use them.  The
//     three flags are atomic for the checks that take no lock.  Library threads only read
//     the few fields a transfer needs, and only while they run; they run only while the
//     slot stays attached, since closing ends them first and only a closed slot is
//     refilled.  Closing never holds the lock while it ends a slot's threads (a callback
//     may call the library).
//   - Everything else not named below is written by the application's calls on the
//     module, which the application serialises per module.
//   - HandleTable: any thread, always under hHandleTableMutex, which is held around the
//     list alone, never during a transfer.  A library thread's own kernel-driver handles
//     are removed and closed when it ends.
//   - The owners of library threads (ADCWorker, ADCContAcqWorker, ADCContBufWorker,
//     pRingAcqData, CtrMonitorThread, WorkerThread) are set and cleared by the application's
//     calls that start, end and close, never by the thread they point at.  What a thread
//     shares with the application lives in its own object, under its own lock or atomic.
//   - bRemovalMarked: set from any thread (a library thread that found the module gone),
//     read by the application's calls, cleared only by closing once the slot's library
//     threads have ended.
// Removal: a library thread whose transfer finds the module gone only marks the slot
// removed and ends its own work; it never closes the slot, frees handles or resets fields.
// The application's next call on the slot (OpenDeviceRecord), or the next discovery or
// ClearDevices, closes it as a removal found by that call would; siFirst and siOnly pass
// over a marked slot.  Closing a slot (close, reload, siReloadOnly, removal) first ends
// every library thread of that slot (EndSlotThreads).  So a library thread never waits
// for another thread, and no thread waits for itself or for a thread that may be waiting
// for it.
//
// One slot of the device table.  Opening resets nothing outside TCapabilities (it sets
// PID, sizes LastDIOData, sets DACsUsed where the product names it, and forgets the fast
// scans' host blocks, which belong to the module they were read from): the attachment
// fields are written by discovery, closing and removal (ClearAttachmentState), the state
// of the digital and analog features by those features.  Discovery empties LastDIOData
// when another module than the last one takes the slot.
struct TDeviceData : TCapabilities {
    // Read by any thread without the table's lock, written under it.
    std::atomic<bool> bOpen{false};
    std::atomic<bool> bDeviceWasHere{false};
    std::atomic<bool> bGotHandle{false};
    // A library thread found the module gone; the application's next call closes the slot.
    std::atomic<bool> bRemovalMarked{false};
    // The owners of the acquisitions' threads, outside the capabilities so that opening
    // never writes them: the bulk worker is ended and freed by its owner (close, removal,
    // the next acquisition), and a refill leaves it for that owner.
    std::atomic<TADCWorker*> ADCWorker{nullptr}; // taken by one of overlapping closes
    TRingAcqData* pRingAcqData = nullptr;
    // A continuous acquisition's threads, set and cleared under its registry's lock (a
    // callback may end its own acquisition) and read without it by the busy checks.
    std::atomic<TADCContAcqWorker*> ADCContAcqWorker{nullptr};
    std::atomic<TADCContBufWorker*> ADCContBufWorker{nullptr};
    // Bulk transfers under way by pipe (endpoint number, plus 16 for IN pipes): closing the
    // slot aborts them before it closes their handles, so that no call stays blocked on a
    // handle that is gone.
    std::array<std::atomic<std::uint16_t>, 32> PipesInFlight{};
    std::mutex hHandleTableMutex;
    std::vector<THandleTableEntry> HandleTable;
    std::uintptr_t ExpandFromOldHandle = 0;
    os::Handle hWinUSBFile = 0;
    std::atomic<TUSBDriverType> USBDriverType{dtNone};
    std::string DevPath;
    // The device path the slot's module was found under, whatever its transport: a module
    // coming back to its slot is told from another by it (LastDIOData is the module's).
    std::string ModulePath;
    std::vector<std::uint8_t> LastDIOData;
    std::uint16_t LastEventCount = 0;
    std::uint32_t PID = 0;
    std::uint16_t CtrDivisor = 0;
    std::int32_t DACsUsed = 0;
    // The analog output stream: open, being closed, and the worker of a stream module's
    // stream, which owns what it shares with the application: the queue of blocks
    // (DACData) with its lock and semaphore, the tail of the last frame (PendingDACData)
    // and the started and aborting flags.
    std::atomic<bool> bDACOpen{false};
    std::atomic<bool> bDACClosing{false};
    TDACWorker* WorkerThread = nullptr;
    std::atomic<TCtrMonitorThread*> CtrMonitorThread{nullptr};
    std::vector<std::uint8_t> FastITConfig;
    std::vector<std::uint8_t> FastITBakConfig;
    std::vector<std::uint8_t> CSA_FastConfig;
    std::vector<std::uint8_t> CSA_FastBakConfig;
    std::atomic<bool> bDIOOpen{false};
    bool bDIORead = false;
    // The module's newer-firmware answer and plug-and-play record: cleared under the table's
    // lock by a close that another thread's call may make meanwhile (a removal it found), so
    // the answer is atomic and the record is read through PNPRecord.
    std::atomic<bool> bFirmware20{false};
    TPNPData PNPData{};

    TCapabilities& Capabilities() { return *this; }
};

// A module was attached to the slot, or found removed: it is not opened, no analog output
// stream runs on it, it has not answered the newer-firmware query and has given no
// plug-and-play record.  An open digital stream is the module's own state: a module found
// removed has lost it, and so has a slot another module takes, but the module that comes
// back to its slot (`sameModule`: a reload, a close and a new discovery) streams still.
inline void ClearAttachmentState(TDeviceData& d, bool sameModule = false) {
    d.bOpen = false;
    if (!sameModule) d.bDIOOpen = false;
    // The newer-firmware answer and the record belong to the module that gave them, not to
    // the slot (opening reads the record again only for known products).
    d.bFirmware20 = false;
    d.PNPData = TPNPData{};
    d.bDACOpen = false;
    d.bDACClosing = false;
}

// The lock of discovery, opening and closing (recursive: closing a slot found removed
// happens inside discovery and opening).  Never held while a slot's threads are ended.
std::recursive_mutex& TableLock();

// The table; slot k is device index k.
std::array<TDeviceData, kMaxDevices>& Devices();
inline TDeviceData& Device(std::uint32_t slot) {
    return Devices()[slot];
}

// Checks the index and turns a special value into a slot.
std::uint32_t ResolveIndex(std::uint32_t deviceIndex, std::uint32_t& slot);
// Makes sure the slot holds a module and its record is opened.
std::uint32_t OpenDeviceRecord(std::uint32_t slot);
// ResolveIndex then OpenDeviceRecord; the first non-zero result.
std::uint32_t ResolveAndOpen(std::uint32_t deviceIndex, std::uint32_t& slot);
// After a failed transfer: the calling thread's last error as a result code; a module
// that has gone gives 1617, and its slot is closed and marked removed (on a library thread,
// only marked: slot_threads.h).
std::uint32_t TranslateTransferError(std::uint32_t slot);

// Library load, once start-up code has installed the platform: binds WinUSB and runs
// the first discovery.
void LibraryLoad();
// Library unload: ends the library's own threads of every slot (EndSlotThreads; no
// application callback is called again) as the mode allows (norvex/library_thread.h).
// The table's strings and arrays go with the library; no module is closed and WinUSB
// stays loaded.
void LibraryUnload(norvex::JoinMode mode);

} // namespace korix
