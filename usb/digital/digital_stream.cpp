// Digital streaming: a module with a digital stream moves 16-bit port words between the
// host and its ports, in one direction at a time, at the clocks of its programmable
// oscillator.  Frames go straight from and into the caller's buffer, one bulk transfer
// per streaming block.
#include "digital_stream.h"

#include "device_table.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "requests.h"
#include "result_codes.h"
#include "transport.h"

#include <cmath>
#include <cstdint>

namespace korix {

std::uint16_t OscillatorClockWord(double& hz) {
    if (hz == 0) return 0;
    double f = hz > kOscillatorCeilingHz ? kOscillatorCeilingHz : hz;
    int octave = 0;
    int dac = 0;
    // Not above zero (or not a number): the slowest clock, as for any request below it.
    if (f > 0) {
        // Below the floor, however far (a rate so small that its quotient has no logarithm:
        // an octave of minus infinity), is octave 0.
        const double o = std::floor(3.322 * std::log10(f / kOscillatorFloorHz));
        if (o < 0) {
            octave = 0;
        } else {
            octave = static_cast<int>(o);
            // The oscillator's constant for the octave, formed in single precision.
            const auto scale = static_cast<float>(2078.0f * std::ldexp(1.0f, octave + 10));
            // Halves to even (the default rounding mode); never below 0.
            dac = static_cast<int>(std::nearbyint(2048.0 - static_cast<double>(scale) / f));
            if (dac < 0) dac = 0;
        }
    }
    hz = std::ldexp(2078.0, octave) / (2.0 - dac / 1024.0);
    // A DAC value of 1024 carries into the octave: (octave + 1, 0) gives the same frequency.
    return static_cast<std::uint16_t>((octave << 12) + (dac << 2));
}

std::uint32_t SendStreamClocks(std::uint32_t slot, std::uint8_t flags, std::uint16_t writeWord,
                               std::uint16_t readWord) {
    const std::uint8_t block[5] = {flags, static_cast<std::uint8_t>(writeWord >> 8),
                                   static_cast<std::uint8_t>(writeWord & 0xFF),
                                   static_cast<std::uint8_t>(readWord >> 8),
                                   static_cast<std::uint8_t>(readWord & 0xFF)};
    return ControlOut(slot, req::kDIOStreamClock, 0, 0, sizeof block, block);
}

std::uint32_t DioStreamOpen(std::uint32_t slot, bool read) {
    TDeviceData& d = Device(slot);
    if (!d.bDIOStream) return rc::kNoCapability;
    if (d.bDIOOpen) return rc::kBusy;
    // An analog output stream writes through it (its frames would read into the caller's
    // codes): it stays a writing stream until that is closed.
    if (read && d.bDACDIOStream && d.bDACOpen) return rc::kBusy;
    d.bDIORead = read;
    const std::uint32_t r = ControlOut(
        slot, read ? req::kDIOStreamOpenRead : req::kDIOStreamOpenWrite, 0, 0, 0, nullptr);
    if (r == rc::kSuccess) d.bDIOOpen = true;
    return r;
}

std::uint32_t DioStreamClose(std::uint32_t slot) {
    TDeviceData& d = Device(slot);
    if (!d.bDIOStream) return rc::kNoCapability;
    if (!d.bDIOOpen) return rc::kFileNotFound;
    d.bDIOOpen = false;
    return rc::kSuccess;
}

std::uint32_t DioStreamFrame(std::uint32_t slot, std::uint32_t points, void* data,
                             std::uint64_t& moved) {
    moved = 0;
    const TDeviceData& d = Device(slot);
    if (!d.bDIOStream) return rc::kNoCapability;
    if (!d.bDIOOpen) return rc::kFileNotFound;
    if (points == 0) return rc::kInvalidParameter;
    const std::uint8_t endpoint = d.bDIORead ? req::kEndpointIn86 : req::kEndpointOut02;
    // The block size in words; a block's transfer moves twice as many bytes.
    const std::uint32_t block = d.StreamingBlockSize;
    auto* at = static_cast<std::uint8_t*>(data);
    std::uint32_t left = points;
    while (left > block) {
        std::uint32_t n = 0;
        std::uint32_t r = BulkTransfer(slot, endpoint, at, 2 * block, n);
        moved += n;
        if (r == rc::kSuccess && n < 2 * block) r = rc::kHandleEOF;
        if (r != rc::kSuccess) return r;
        at += 2 * std::size_t{block};
        left -= block;
    }
    std::uint32_t n = 0;
    const std::uint32_t r = BulkTransfer(slot, endpoint, at, 2 * left, n);
    if (r == rc::kSuccess) moved += n;
    return r;
}

namespace {

std::uint32_t StreamSetClocksImpl(std::uint32_t deviceIndex, double* pReadClockHz,
                                  double* pWriteClockHz) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (!Device(slot).bDIOStream) return rc::kNoCapability;
    if (pReadClockHz == nullptr || pWriteClockHz == nullptr) return rc::kInvalidParameter;
    double readHz = 0, writeHz = 0;
    if (!norvex::ReadArg(pReadClockHz, &readHz) || !norvex::ReadArg(pWriteClockHz, &writeHz))
        return rc::kNoAccess;
    const auto flags = static_cast<std::uint8_t>((writeHz == 0 ? 1 : 0) | (readHz == 0 ? 2 : 0));
    const std::uint16_t writeWord = OscillatorClockWord(writeHz);
    const std::uint16_t readWord = OscillatorClockWord(readHz);
    if (!norvex::WriteArg(pWriteClockHz, writeHz) || !norvex::WriteArg(pReadClockHz, readHz))
        return rc::kNoAccess;
    return SendStreamClocks(slot, flags, writeWord, readWord);
}

std::uint32_t StreamFrameImpl(std::uint32_t deviceIndex, std::uint32_t points, void* data,
                              std::uint32_t* pBytesTransferred) {
    if (pBytesTransferred == nullptr) return rc::kInternalError;
    if (!norvex::WriteArg(pBytesTransferred, std::uint32_t{0})) return rc::kNoAccess;
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    std::uint64_t moved = 0;
    const std::uint32_t r = DioStreamFrame(slot, points, data, moved);
    // The caller's count has 32 bits: a frame of 2^31 words or more is told modulo 2^32.
    if (!norvex::WriteArg(pBytesTransferred, static_cast<std::uint32_t>(moved)))
        return rc::kNoAccess;
    return r;
}

// Resolves the index, then runs a stream function on the slot.
template <class F> std::uint32_t OnSlot(std::uint32_t deviceIndex, F&& body) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    return body(slot);
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC DIO_StreamOpen(uint32_t DeviceIndex, uint32_t bIsRead) {
    return norvex::Guarded([&] {
        return OnSlot(DeviceIndex, [&](std::uint32_t s) { return DioStreamOpen(s, bIsRead != 0); });
    });
}

KORIX_API uint32_t KORIX_CC DIO_StreamClose(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return OnSlot(DeviceIndex, DioStreamClose); });
}

KORIX_API uint32_t KORIX_CC DIO_StreamSetClocks(uint32_t DeviceIndex, double* pReadClockHz,
                                                double* pWriteClockHz) {
    return norvex::Guarded(
        [&] { return StreamSetClocksImpl(DeviceIndex, pReadClockHz, pWriteClockHz); });
}

KORIX_API uint32_t KORIX_CC DIO_StreamFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                            void* pFrameData, uint32_t* BytesTransferred) {
    return norvex::Guarded(
        [&] { return StreamFrameImpl(DeviceIndex, FramePoints, pFrameData, BytesTransferred); });
}

} // extern "C"
