// The analog inputs of the USB modules, as the rest of the library uses them: the ADC
// configuration block, one scan, and counts turned into volts.
#pragma once

#include "device_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korix {

// Offsets in the ADC configuration block.
inline constexpr std::size_t kCalModeByte = 16;
inline constexpr std::size_t kTriggerModeByte = 17;
inline constexpr std::size_t kScanLimitsByte = 18;
inline constexpr std::size_t kOversampleByte = 19;
inline constexpr std::size_t kHighScanLimitsByte = 20;
// The longest block any module has, with room to spare: a scan's working copy.
inline constexpr std::size_t kScratchBlockSize = 22;
using TADCBlock = std::array<std::uint8_t, kScratchBlockSize>;
// A scan never takes more samples than this.
inline constexpr std::uint32_t kMaxScanSamples = 1024;

// Reads the module's block (ConfigBytes bytes) into `block`; a reply shorter than the block
// gives 30.  Writes it from `block`.
std::uint32_t ReadADCConfig(std::uint32_t slot, std::uint8_t* block);
std::uint32_t WriteADCConfig(std::uint32_t slot, const std::uint8_t* block);

// The first and last channel a block names.
void DecodeScanLimits(const TDeviceData& d, const std::uint8_t* block, std::uint32_t& first,
                      std::uint32_t& last);

// The counts of one scan: oversample + 1 samples of each channel first .. last in turn
// (S = block[kOversampleByte]; 0 on immediate-read modules, one sample per channel), and
// the block as the scan used it (its range codes give each channel's range).
struct TScan {
    std::vector<std::uint16_t> samples;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    TADCBlock block{};
};

// Called once a scan's channels are known and before the module is changed or started:
// a non-zero result ends the scan with it (a caller's array that does not cover them).
using TScanChannelsCheck = std::function<std::uint32_t(std::uint32_t first, std::uint32_t last)>;

// One scan of any kind of module.  timeoutMS 0: started by software at once; otherwise
// armed for the module's trigger and started by software after timeoutMS (1460 when that
// happened and the data came).  On a scanning module the block is rewritten: oversample
// bounded to the 1024-sample cap (0 taken as 1), trigger mode bit 2 set, bits 0-1 cleared
// for a software start.  A module with a running acquisition gives 4.
std::uint32_t ReadOneScan(std::uint32_t deviceIndex, TScan& scan, std::int32_t timeoutMS,
                          const TScanChannelsCheck& check = {});

// Whether an acquisition owns the module's analog input (a bulk acquisition still reading,
// or a continuous one).
bool ADCAcquisitionRunning(const TDeviceData& d);

// Counts to volts by a range code (bits 0-2): bit 0 bipolar, bit 1 clear doubles the span,
// bit 2 clear multiplies it by five; 0 is 0 to 10 V, 1 is -10 to +10 V.
double CountToVolts(double count, std::uint8_t rangeCode);
// A block of counts: volts[i] = counts[i] in the range code codes[i % codeCount] (the
// channels of a scan in turn).
void CountsToVolts(const std::uint16_t* counts, std::size_t n, const std::uint8_t* codes,
                   std::size_t codeCount, double* volts);

// A scan's per-channel results, element p for channel first + p: the average of each
// channel's samples 1 .. S, or its one sample when S is 0.
std::vector<double> ScanAverages(const TScan& scan);
// A scan's per-channel volts: the averages in each channel's range (S > 0, times
// postScale unless it is 1.0), or sample x 5 / 65536 (S = 0).
std::vector<double> ScanVolts(const TDeviceData& d, const TScan& scan, double postScale);

} // namespace korix
