// The device table: 32 records, one per slot, and the entry steps every exported
// device function takes (resolve the index, open the record).
#pragma once

#include "platform.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korix {

// Special device indexes.
inline constexpr std::uint32_t siFirst = 0xFFFFFFFE;
inline constexpr std::uint32_t siOnly = 0xFFFFFFFD;
inline constexpr std::uint32_t siReloadOnly = 0xFFFFFFFC;
inline constexpr std::uint32_t kMaxDevices = 32;
inline constexpr std::uint32_t kInvalidIndex = 0xFFFFFFFF;

// Result codes.
namespace rc {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kBadLength = 24;
inline constexpr std::uint32_t kSeek = 25;
inline constexpr std::uint32_t kReadFault = 30;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kDupName = 52;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kNoAccess = 998;
inline constexpr std::uint32_t kNoCapability = 1349;
inline constexpr std::uint32_t kInternalError = 1359;
inline constexpr std::uint32_t kInvalidIndex = 1413;
inline constexpr std::uint32_t kDeviceRemoved = 1617;
} // namespace rc

enum TUSBDriverType : std::uint8_t { dtNone = 0, dtWinUSB = 1, dtCyUSB2 = 2, dtCyUSB3 = 3 };
enum TUSBSpeed : std::uint8_t { usUnknown = 0, usLowFull = 1, usHigh = 2 };

// The module's plug-and-play record.
struct TPNPData {
    std::uint8_t Bytes[15];
};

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

struct TDeviceData {
    bool bOpen = false;
    bool bDeviceWasHere = false;
    bool bGotHandle = false;
    std::mutex hHandleTableMutex;
    std::vector<THandleTableEntry> HandleTable;
    std::uintptr_t ExpandFromOldHandle = 0;
    os::Handle hWinUSBFile = 0;
    TUSBDriverType USBDriverType = dtNone;
    std::string DevPath;
    std::uint32_t DIOBytes = 0;
    std::uint32_t DIOConfigBits = 0;
    std::vector<std::uint8_t> LastDIOData;
    std::uint32_t Counters = 0;
    std::uint32_t Tristates = 0;
    bool bGateSelectable = false;
    double RootClock = 0.0;
    std::uint16_t LastEventCount = 0;
    std::uint32_t PID = 0;
    std::uint16_t CtrDivisor = 0;
    bool bGetName = false;
    std::uint32_t ConfigBytes = 0;
    std::uint32_t ImmDACs = 0;
    std::uint32_t ImmADCs = 0;
    double ImmADCPostScale = 1.0;
    bool bDACBoardRange = false;
    bool bDACChannelCal = false;
    bool bDACStream = false;
    bool bDACDIOStream = false;
    bool bDACSlowWaveStream = false;
    std::int32_t DACsUsed = 0;
    bool bDACOpen = false;
    bool bDACClosing = false;
    bool bDACAborting = false;
    bool bDACStarted = false;
    std::vector<std::uint8_t> DACData;
    std::string PendingDACData;
    TDACWorker* WorkerThread = nullptr;
    TCtrMonitorThread* CtrMonitorThread = nullptr;
    bool bADCBulk = false;
    bool bADCDIOStream = false;
    std::uint32_t ADCChannels = 0;
    std::uint32_t ADCMUXChannels = 0;
    TADCWorker* ADCWorker = nullptr;
    TADCContAcqWorker* ADCContAcqWorker = nullptr;
    TADCContBufWorker* ADCContBufWorker = nullptr;
    TRingAcqData* pRingAcqData = nullptr;
    std::uint8_t RangeShift = 0;
    std::vector<std::uint8_t> FastITConfig;
    std::vector<std::uint8_t> FastITBakConfig;
    std::vector<std::uint8_t> CSA_FastConfig;
    std::vector<std::uint8_t> CSA_FastBakConfig;
    bool bDIOStream = false;
    bool bDIOOpen = false;
    bool bDIORead = false;
    std::uint32_t StreamingBlockSize = 0;
    std::uint32_t StreamingBlockSizeFloor = 0;
    bool bDIODebounce = false;
    bool bDIOSPI = false;
    bool bSetCustomClocks = false;
    std::uint32_t WDGBytes = 0;
    bool bClearFIFO = false;
    std::int32_t FlashSectors = 0;
    bool bFirmware20 = false;
    TUSBSpeed USBSpeed = usUnknown;
    TPNPData PNPData{};
};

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
// that has gone is closed and its slot marked removed (1617).
std::uint32_t TranslateTransferError(std::uint32_t slot);

// Library load: binds WinUSB and runs the first discovery.  At unload the table's
// strings and arrays go with it; no handle is closed and WinUSB stays loaded.
void LibraryLoad();

} // namespace korix
