// Digital extras of some modules, each behind its capability flag: register access to the
// SPI peripherals behind the digital port, the timing generator of synchronised sampling,
// the input debounce setting with its read-back, and reading many successive snapshots of
// the inputs in one call.
#include "device_table.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "result_codes.h"
#include "transport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace korix {

namespace {

// The timing generator runs from a 3000 Hz base; its divisor and counts are 8-bit.
constexpr double kSyncBaseHz = 3000.0;
constexpr double kSyncSlowestHz = kSyncBaseHz / 255.5;
constexpr double kSyncCountsPerMs = 3.0;
constexpr std::uint32_t kSyncMaxCount = 255;

// Rounds to the nearest integer, halves to even, and caps at `most`; x is not negative.
std::uint32_t RoundCapped(double x, std::uint32_t most) {
    const double r = std::nearbyint(x);
    return r >= most ? most : static_cast<std::uint32_t>(r);
}

std::uint32_t OpenWith(std::uint32_t deviceIndex, std::uint32_t& slot, bool TCapabilities::*flag) {
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    return Device(slot).*flag ? rc::kSuccess : rc::kNoCapability;
}

std::uint32_t OpenDebounce(std::uint32_t deviceIndex, std::uint32_t& slot) {
    if (const std::uint32_t r = OpenWith(deviceIndex, slot, &TCapabilities::bDIODebounce)) return r;
    return Device(slot).DIOBytes == 0 ? rc::kNoCapability : rc::kSuccess;
}

std::uint16_t SpiIndex(std::uint8_t address, std::uint8_t reg) {
    return static_cast<std::uint16_t>(address << 8 | reg);
}

std::uint32_t SpiWriteImpl(std::uint32_t deviceIndex, std::uint8_t address, std::uint8_t reg,
                           std::uint8_t value) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenWith(deviceIndex, slot, &TCapabilities::bDIOSPI)) return r;
    return ControlOut(slot, req::kDIOSPIWrite, value, SpiIndex(address, reg), 0, nullptr);
}

std::uint32_t SpiReadImpl(std::uint32_t deviceIndex, std::uint8_t address, std::uint8_t reg,
                          std::uint8_t* pValue) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenWith(deviceIndex, slot, &TCapabilities::bDIOSPI)) return r;
    // A byte that cannot be written is an internal failure, null or not.
    if (!norvex::CallerWritable(pValue, 1)) return rc::kInternalError;
    std::uint8_t value = 0;
    std::uint32_t length = 1;
    const std::uint32_t r =
        ControlIn(slot, req::kDIOSPIRead, 0, SpiIndex(address, reg), length, &value, true);
    if (r != rc::kSuccess) return r;
    // A reply without the register's byte is not passed off as a value.
    if (length < 1) return rc::kInvalidData;
    // Checked writable above, before anything was sent.
    std::memcpy(pValue, &value, 1);
    return rc::kSuccess;
}

std::uint32_t DoSyncImpl(std::uint32_t deviceIndex, double* pRateHz, double* pTimeA, double* pTimeB,
                         double* pTimeC) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenWith(deviceIndex, slot, &TCapabilities::bSetCustomClocks))
        return r;
    double* const pointers[4] = {pRateHz, pTimeA, pTimeB, pTimeC};
    double values[4] = {};
    // Values that cannot be read or written back are an internal failure.
    for (int i = 0; i < 4; ++i) {
        if (!norvex::ReadArg(pointers[i], &values[i]) ||
            !norvex::CallerWritable(pointers[i], sizeof(double)))
            return rc::kInternalError;
        if (std::isnan(values[i])) return rc::kInvalidParameter;
    }
    const double rate = values[0];
    std::uint32_t divisor = 0;
    if (rate >= kSyncBaseHz)
        divisor = 1;
    else if (rate >= kSyncSlowestHz)
        divisor = RoundCapped(kSyncBaseHz / rate, kSyncMaxCount);
    std::uint32_t counts[3] = {};
    if (divisor == 0) {
        for (double& v : values)
            v = 0.0;
    } else {
        values[0] = kSyncBaseHz / divisor;
        for (int i = 0; i < 3; ++i) {
            // A time below zero counts as none.
            counts[i] = RoundCapped(std::max(values[i + 1], 0.0) * kSyncCountsPerMs, kSyncMaxCount);
            values[i + 1] = counts[i] / kSyncCountsPerMs;
        }
    }
    for (int i = 0; i < 4; ++i)
        if (!norvex::WriteArg(pointers[i], values[i])) return rc::kInternalError;
    return ControlOut(slot, req::kDIOSync, static_cast<std::uint16_t>(divisor | counts[0] << 8),
                      static_cast<std::uint16_t>(counts[1] | counts[2] << 8), 0, nullptr);
}

std::uint32_t DebounceSetImpl(std::uint32_t deviceIndex, std::uint16_t setting) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDebounce(deviceIndex, slot)) return r;
    return ControlOut(slot, req::kDIODebounce, setting, req::kDebounceSetIndex, 0, nullptr);
}

std::uint32_t DebounceReadAllImpl(std::uint32_t deviceIndex, void* pData) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = OpenDebounce(deviceIndex, slot)) return r;
    std::uint32_t length = 2 * Device(slot).DIOBytes;
    return ControlIn(slot, req::kDIODebounce, 0, req::kDebounceReadIndex, length, pData);
}

std::uint32_t ReadAllStringImpl(std::uint32_t deviceIndex, void* pBuffer, std::uint32_t* pSize) {
    std::uint32_t slot = 0;
    std::uint32_t r = ResolveAndOpen(deviceIndex, slot);
    if (r == rc::kSuccess && Device(slot).DIOBytes == 0) r = rc::kNoCapability;
    if (r != rc::kSuccess)
        return norvex::WriteArg(pSize, std::uint32_t{0}) ? r : rc::kInternalError;
    std::uint32_t room = 0;
    if (!norvex::ReadArg(pSize, &room)) return rc::kInternalError;
    const std::uint32_t snapshot = Device(slot).DIOBytes;
    std::uint32_t filled = 0;
    auto* out = static_cast<std::uint8_t*>(pBuffer);
    while (r == rc::kSuccess && room - filled >= snapshot) {
        std::uint32_t length = snapshot;
        r = ControlIn(slot, req::kDIORead, 0, 0, length, out + filled);
        // A snapshot that came back short is not counted, and ends the reading.
        if (r != rc::kSuccess || length < snapshot) break;
        filled += length;
    }
    if (!norvex::WriteArg(pSize, filled)) return rc::kInternalError;
    return r;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC DIO_SPI_Write(uint32_t DeviceIndex, uint8_t Address, uint8_t Register,
                                          uint8_t Value) {
    return norvex::Guarded([&] { return SpiWriteImpl(DeviceIndex, Address, Register, Value); });
}

KORIX_API uint32_t KORIX_CC DIO_SPI_Read(uint32_t DeviceIndex, uint8_t Address, uint8_t Register,
                                         uint8_t* pValue) {
    return norvex::Guarded([&] { return SpiReadImpl(DeviceIndex, Address, Register, pValue); });
}

KORIX_API uint32_t KORIX_CC DIO_CSA_DoSync(uint32_t DeviceIndex, double* pRateHz, double* pTimeA,
                                           double* pTimeB, double* pTimeC) {
    return norvex::Guarded(
        [&] { return DoSyncImpl(DeviceIndex, pRateHz, pTimeA, pTimeB, pTimeC); });
}

KORIX_API uint32_t KORIX_CC DIO_CSA_DebounceSet(uint32_t DeviceIndex, uint16_t DebounceSetting) {
    return norvex::Guarded([&] { return DebounceSetImpl(DeviceIndex, DebounceSetting); });
}

KORIX_API uint32_t KORIX_CC DIO_CSA_DebounceReadAll(uint32_t DeviceIndex, void* pData) {
    return norvex::Guarded([&] { return DebounceReadAllImpl(DeviceIndex, pData); });
}

KORIX_API uint32_t KORIX_CC DIO_CSA_ReadAllString(uint32_t DeviceIndex, void* pBuffer,
                                                  uint32_t* pBufferSize) {
    return norvex::Guarded([&] {
        try {
            return ReadAllStringImpl(DeviceIndex, pBuffer, pBufferSize);
        } catch (...) {
            // An internal failure reports nothing read.
            norvex::WriteArg(pBufferSize, std::uint32_t{0});
            throw;
        }
    });
}

} // extern "C"
