// Wire contract: the modules' vendor request codes and bulk endpoints, as the library
// and the module firmware (or the simulated modules) must agree on them.  A leaf header:
// it includes nothing of the library.
//
// Values, indexes and data stages belong to the functions that send them, unless several
// senders share them (then they are here too); one code may mean different things on
// different module kinds, and is sent only to modules whose capability fields admit it.
#pragma once

#include <cstdint>

namespace korix::req {

// The standard GET_DESCRIPTOR request (request type kStandardIn), which the firmware
// also answers as a vendor read: value = descriptor type << 8 | descriptor index.
inline constexpr std::uint8_t kStandardIn = 0x80;
inline constexpr std::uint8_t kGetDescriptor = 0x06;
inline constexpr std::uint8_t kDeviceDescriptorType = 1;
inline constexpr std::uint8_t kStringDescriptorType = 3;
inline constexpr std::uint16_t kDeviceDescriptorValue = 0x0100;
inline constexpr std::uint16_t kProductStringValue = 0x0302; // string 2: the product name
inline constexpr std::uint16_t kLanguageEnglishUS = 0x0409;
// The device descriptor: its length, and where idProduct lies (low byte first).
inline constexpr std::uint32_t kDeviceDescriptorLength = 18;
inline constexpr std::uint32_t kIdProductOffset = 10;
// A product-name read (ClearDevices probes modules with it): room for any string.
inline constexpr std::uint32_t kProductNameLength = 514;

// Digital I/O.
inline constexpr std::uint8_t kDIOWrite = 0x10;
inline constexpr std::uint8_t kDIORead = 0x11; // also the snapshot read
inline constexpr std::uint8_t kDIOConfigure = 0x12;
inline constexpr std::uint8_t kDIOConfigQuery = 0x13;
inline constexpr std::uint8_t kDIOLatchRead = 0x14;     // newer firmware
inline constexpr std::uint8_t kDIODebouncedRead = 0x15; // newer firmware
inline constexpr std::uint8_t kDIODebounce = 0x18;
inline constexpr std::uint8_t kDIOConfigureMasked = 0x1F;
inline constexpr std::uint8_t kWatchdogStatus = 0x2E; // newer firmware; index kWatchdogIndex
inline constexpr std::uint8_t kDIOSPIWrite = 0xC0;
inline constexpr std::uint8_t kDIOSPIRead = 0xC1;
inline constexpr std::uint8_t kDIOSync = 0xC4;
// Request 0x18's index: write the debounce setting, read the debounce block.
inline constexpr std::uint16_t kDebounceSetIndex = 0x0100;
inline constexpr std::uint16_t kDebounceReadIndex = 0x0101;

// 8254 counters, gate waits and pulse widths.
inline constexpr std::uint8_t kCounterFirst = 0x20;
inline constexpr std::uint8_t kCounterLast = 0x26;
inline constexpr std::uint8_t kGateWait = 0x27;
inline constexpr std::uint8_t kPulseWidthCapture = 0x29;

// Digital streaming.
// Digital streaming (digital-stream modules; value 0, index 0): open for writing (host to
// module), open for reading (module to host), the clocks (a 5-byte block: flags, the write
// clock's oscillator word, the read clock's, each most significant byte first).
inline constexpr std::uint8_t kDIOStreamOpenWrite = 0xBB;
inline constexpr std::uint8_t kDIOStreamOpenRead = 0xBC;
inline constexpr std::uint8_t kDIOStreamClock = 0xBD;

// FIFO clearing, stream status, flash.
inline constexpr std::uint8_t kClearFIFOFirst = 0x34;
inline constexpr std::uint8_t kClearFIFOLast = 0x36;
inline constexpr std::uint8_t kClearFIFOAlt = 0x38;
// The FIFO clear request of each method.
inline constexpr std::uint8_t kClearFIFOMethod0 = 0x35;
inline constexpr std::uint8_t kClearFIFOMethod1 = 0x34;
inline constexpr std::uint8_t kClearFIFOMethod5 = 0x38;
inline constexpr std::uint8_t kClearFIFOMethod86 = 0x36;
inline constexpr std::uint8_t kStreamStatus = 0xB4;
inline constexpr std::uint8_t kFlashReadWrite = 0xB5;
inline constexpr std::uint8_t kFlashEraseSector = 0xFC;

// Newer-firmware features, defaults table and tick rate (operation chosen by index).
inline constexpr std::uint8_t kMultiFunction = 0x3C;
inline constexpr std::uint16_t kSaveDefaultsIndex = 0x10;
inline constexpr std::uint16_t kRestoreDefaultsIndex = 0x11;
inline constexpr std::uint16_t kGetDefaultsIndex = 0x20;
inline constexpr std::uint16_t kSetDefaultsIndex = 0x22;
inline constexpr std::uint16_t kTickRateIndex = 0x8001;
// The newer firmware's digital features on request 0x3C (value 0, host to device): the
// watchdog's configuration (also the index of its status read, request 0x2E), the
// debouncer's configuration, the latch clock divisor, the PWM block, the automatic mapping
// table (written whole, emptied, added to).
inline constexpr std::uint16_t kWatchdogIndex = 0x41;
inline constexpr std::uint16_t kDebouncerConfigIndex = 0x51;
inline constexpr std::uint16_t kLatchDivisorIndex = 0x63;
inline constexpr std::uint16_t kPWMStartIndex = 0x71;
inline constexpr std::uint16_t kAutomapSetTableIndex = 0x81;
inline constexpr std::uint16_t kAutomapClearIndex = 0x82;
inline constexpr std::uint16_t kAutomapAddEntryIndex = 0x84;
// Their sizes: the watchdog's and the debouncer's configuration bytes at most, the
// automatic mapping table and the PWM table at most, the PWM block (its first byte
// kPWMBlockMark, then the table zero-filled, then the number of 2-byte entries).
inline constexpr std::uint32_t kNewerConfigMaxSize = 1024;
inline constexpr std::uint32_t kAutomapTableMaxSize = 64;
inline constexpr std::uint32_t kPWMTableMaxSize = 16;
inline constexpr std::uint32_t kPWMBlockSize = 18;
inline constexpr std::uint8_t kPWMBlockMark = 100;
// The value the firmware checks before it changes its stored defaults.
inline constexpr std::uint16_t kDefaultsGuard = 0xD5A7;
// The defaults table's greatest length.
inline constexpr std::uint32_t kDefaultsTableSize = 1024;

// The newer-firmware query (3 bytes back) and the plug-and-play record (15 bytes).
inline constexpr std::uint8_t kFirmware20Query = 0xA3;
inline constexpr std::uint16_t kFirmware20Value = 0x8000;
inline constexpr std::uint16_t kFirmware20Index = 1;
inline constexpr std::uint8_t kPNPData = 0x3F;
inline constexpr std::uint32_t kPNPDataSize = 15;

// Microcontroller memory write; kCPUCSAddress holds (1) or releases (0) its reset.
inline constexpr std::uint8_t kMemoryWrite = 0xA0;
inline constexpr std::uint16_t kCPUCSAddress = 0xE600;

// EEPROM (custom area, serial number, references, range limits): value = EEPROM address.
inline constexpr std::uint8_t kEEPROM = 0xA2;
inline constexpr std::uint16_t kSerialNumberAddress = 0x1DF8; // 8 bytes, low byte first
inline constexpr std::uint16_t kCustomEEPROMAddress = 0x1E00; // 256 bytes
inline constexpr std::uint32_t kCustomEEPROMSize = 256;
// Flash of the analog-output modules: 2 MB, read and written in 16-bit words.
inline constexpr std::uint32_t kFlashSize = 0x200000;
inline constexpr std::uint32_t kFlashChunk = 4096;

// ADC.
inline constexpr std::uint8_t kADCConfigWrite = 0xBE;
inline constexpr std::uint8_t kADCConfigRead = 0xD2;
inline constexpr std::uint8_t kADCStartStop = 0xBC; // arm, start, stop
inline constexpr std::uint8_t kADCImmediate = 0xBF;
inline constexpr std::uint8_t kADCStartClocked = 0xC5;
inline constexpr std::uint8_t kADCCalQuery = 0xBA;
inline constexpr std::uint8_t kADCCalCommit = 0xBB; // scanning ADC modules
inline constexpr std::uint8_t kADCFastMode = 0xD4;
// Request 0xBC's 4-byte data stages (32-bit little-endian) on the scanning modules: arm a
// sample count (value = count >> 16, index = count & 0xFFFF), start the free-running
// stream, stop a stream.
inline constexpr std::uint32_t kADCArmWord = 5;
inline constexpr std::uint32_t kADCFreeRunWord = 0x01000007;
inline constexpr std::uint32_t kADCStopWord = 0x00020002;
// Request 0xBC's values (no data stage) on the module with ADC samples in its digital
// stream: start and stop the stream.
inline constexpr std::uint16_t kADCDigitalStreamStart = 3;
inline constexpr std::uint16_t kADCDigitalStreamStop = 0x10;
// Request 0xD4's value for the fast mode (one data byte: 1 on, 0 off).
inline constexpr std::uint16_t kADCFastModeValue = 0x1E;

// DAC.
// Immediate outputs: one (value = code, index = output) or several (a block of 17-byte
// groups) with 0xB3; all analog and digital outputs together with 0x8C; the board range
// with 0xB7 (value = range code); 0xF0 (index = output) after an output's calibration
// sectors were erased for the identity calibration.
inline constexpr std::uint8_t kDACDirect = 0xB3;
inline constexpr std::uint8_t kDACWriteAll = 0x8C;
inline constexpr std::uint8_t kDACBoardRange = 0xB7;
inline constexpr std::uint8_t kDACCalIdentity = 0xF0;
// The EEPROM record of the output range limits: a flag byte and 32 bytes of limits.
inline constexpr std::uint16_t kDACRangeLimitsAddress = 0x1D00;
inline constexpr std::uint32_t kDACRangeLimitsSize = 32;
// An output's calibration table in flash: 65536 16-bit entries at output << 17.
inline constexpr std::uint32_t kDACCalTableBytes = 0x20000;
// DAC streaming.  0xB0 on a stream module: value 0x80 prepares a stream (also a memory
// load), 1 starts output, 0x20 and 0 set the interlock on and off; 0xB1 is the second
// preparation step; 0xB2's index is the clock divisor (12 MHz / rate).  0xC7 value 1 opens
// a slow-wave stream, whose clock is the tick divisor (0x3C, kTickRateIndex).
inline constexpr std::uint8_t kDACStreamControl = 0xB0;
inline constexpr std::uint8_t kDACStreamSecondStep = 0xB1;
inline constexpr std::uint8_t kDACStreamDivisor = 0xB2;
inline constexpr std::uint8_t kDACSlowWaveOpen = 0xC7;
inline constexpr std::uint16_t kDACPrepareValue = 0x80;
inline constexpr std::uint16_t kDACStartValue = 1;
inline constexpr std::uint16_t kDACInterlockOnValue = 0x20;
inline constexpr std::uint16_t kDACInterlockOffValue = 0;
inline constexpr std::uint16_t kDACSlowWaveOpenValue = 1;
// The stream modules' sample words: the 12-bit code, and the marks.
inline constexpr std::uint16_t kDACCodeBits = 0x0FFF;
inline constexpr std::uint16_t kDACPointMark = 0x2000; // last sample of a point
inline constexpr std::uint16_t kDACFrameMark = 0x4000; // last sample of a frame
inline constexpr std::uint16_t kDACEndMark = 0x8000;   // last sample of the stream

// Request types of vendor control transfers.
inline constexpr std::uint8_t kVendorIn = 0xC0;
inline constexpr std::uint8_t kVendorOut = 0x40;

// Bulk endpoints.
inline constexpr std::uint8_t kEndpointIn86 = 0x86;  // ADC data, digital input stream
inline constexpr std::uint8_t kEndpointIn82 = 0x82;  // gate waits
inline constexpr std::uint8_t kEndpointOut02 = 0x02; // digital output stream, tables, DAC blocks
inline constexpr std::uint8_t kEndpointOut06 = 0x06; // slow-wave DAC samples

} // namespace korix::req
