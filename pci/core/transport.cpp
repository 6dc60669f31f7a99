/*
 * Moves register values between callers and a board's driver, and answers queries for BAR bases
 * and the device handle. The exported functions hand over to ReadPort, WritePort, ReadString or
 * WriteString, or do their work in place; each checks the board index before using that board's
 * handle. Every driver request built here passes through DriverIoControl, which settles both the
 * result and the thread's last error. Reads return a value rather than a status, so their outcome
 * travels in the last error and must be fetched before another call changes it.
 */
#include "transport.h"

#include "board_table.h"
#include "boundary.h"
#include "norvex/last_error.h"

#include <limits>

namespace talmor {

std::uint32_t DriverIoControl(os::Handle h, std::uint32_t code, const void* in,
                              std::uint32_t inSize, void* out, std::uint32_t outSize,
                              std::uint32_t* returned, os::Overlapped* overlapped) noexcept {
    try {
        std::uint32_t local = 0;
        // Callers that don't need the byte count may pass null; the platform call still gets a
        // valid pointer.
        if (returned == nullptr) returned = &local;
        if (os::platform().DeviceIoControl(h, code, in, inSize, out, outSize, returned,
                                           overlapped)) {
            norvex::SetLastError(rc::kSuccess);
            return rc::kSuccess;
        }
        // Fetched straight after the failed call, before anything else can overwrite it. A zero
        // here must not be returned as it is, since callers would take it for success.
        const std::uint32_t e = norvex::LastError();
        if (e != 0) return e;
        norvex::SetLastError(rc::kGenFailure);
        return rc::kGenFailure;
    } catch (...) {
        norvex::SetLastError(rc::kInternalError);
        return rc::kInternalError;
    }
}

std::uint32_t ReadPort(std::uint64_t iBoard, std::uint32_t offset, std::uint8_t width) noexcept {
    try {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) {
            norvex::SetLastError(check);
            return TALMOR_READ_FAILED;
        }
        // Clears what an earlier call left behind. If the driver then fails without setting an
        // error, DriverIoControl sees 0 and reports kGenFailure instead of a stale, unrelated
        // code.
        norvex::SetLastError(rc::kSuccess);
        // The block is both input and output, so the driver's answer overwrites the request. Only
        // the low 16 bits of the offset survive: 0x12345 is sent as 0x2345.
        wire::PortRequest block = MakePortRequest(offset, width, 0);
        std::uint32_t returned = 0;
        if (DriverIoControl(Board(iBoard).hDevice, wire::ioctl::kReadPort, &block, sizeof block,
                            &block, sizeof block, &returned, nullptr) != rc::kSuccess)
            return TALMOR_READ_FAILED;
        // Without this check an empty answer would pass for a register holding 0, because Data
        // still has the 0 put there by the request.
        if (returned < sizeof block) {
            // The driver said yes but sent no value back: not a register's contents.
            norvex::SetLastError(rc::kReadFault);
            return TALMOR_READ_FAILED;
        }
        norvex::SetLastError(rc::kSuccess);
        // Bits above the width are dropped: with width 1, 0x1234 becomes 0x34.
        return CutToWidth(block.Data, width);
    } catch (...) {
        norvex::SetLastError(rc::kInternalError);
        return TALMOR_READ_FAILED;
    }
}

std::uint32_t WritePort(std::uint64_t iBoard, std::uint32_t offset, std::uint8_t width,
                        std::uint32_t value) noexcept {
    return norvex::Guarded([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        // The value is cut before sending, so an 8-bit write of 0x1FF sends 0xFF rather than
        // failing.
        wire::PortRequest block = MakePortRequest(offset, width, CutToWidth(value, width));
        return DriverIoControl(Board(iBoard).hDevice, wire::ioctl::kWritePort, &block, sizeof block,
                               &block, sizeof block, nullptr, nullptr);
    });
}

namespace {

// Reads `count` elements from one offset. A single element goes through ReadPort; other counts,
// zero included, use the string request, which fills the caller's buffer directly.
template <class T>
std::uint32_t ReadString(std::uint64_t iBoard, std::uint32_t offset, std::uint32_t count,
                         T* pData) noexcept {
    constexpr std::uint8_t width = sizeof(T);
    return norvex::Guarded([&]() -> std::uint32_t {
        if (count == 1) {
            const T value = static_cast<T>(ReadPort(iBoard, offset, width));
            // ReadPort's status exists only in the last error, so it is saved before WriteArg
            // runs. A failed read still stores the cut failure value in pData; the result tells
            // the two apart.
            std::uint32_t result = norvex::LastError();
            // A read error takes precedence over a bad pointer, which is reported only when the
            // read itself succeeded.
            if (!WriteArg(pData, value))
                result = result != rc::kSuccess ? result : rc::kInvalidAddress;
            norvex::SetLastError(result);
            return result;
        }
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        // Computed in 64 bits because the product can exceed 32: 0x40000000 elements of 4 bytes
        // make 0x100000000, which would wrap to 0 and slip past the checks below.
        const std::uint64_t bytes = std::uint64_t{width} * count;
        if (bytes > std::numeric_limits<std::uint32_t>::max()) return rc::kInvalidParameter;
        // Null is accepted for a count of zero; that request still goes to the driver, with an
        // empty output buffer.
        if (bytes != 0 && pData == nullptr) return rc::kInvalidAddress;
        wire::PortRequest block = MakePortRequest(offset, width, 0);
        std::uint32_t returned = 0;
        const std::uint32_t r = DriverIoControl(
            Board(iBoard).hDevice, wire::ioctl::kReadPortString, &block, sizeof block, pData,
            static_cast<std::uint32_t>(bytes), &returned, nullptr);
        if (r != rc::kSuccess) return r;
        // Eight 16-bit elements need 16 bytes, so an answer of 10 is a fault even though the
        // driver reported success.
        if (returned < bytes) {
            // Fewer elements came back than were asked for: the rest of pData is stale.
            norvex::SetLastError(rc::kReadFault);
            return rc::kReadFault;
        }
        return rc::kSuccess;
    });
}

template <class T>
std::uint32_t WriteString(std::uint64_t iBoard, std::uint32_t offset, std::uint32_t count,
                          const T* pData) noexcept {
    return norvex::Guarded([&]() -> std::uint32_t {
        // Checked first, so any count but 1, zero included, gives kNotSupported whatever the board
        // index or pointer.
        if (count != 1) return rc::kNotSupported;
        T value{};
        if (!ReadArg(pData, &value)) {
            // With both a bad pointer and a bad board index, the board's error wins, as in
            // ReadString.
            const std::uint32_t check = CheckBoard(iBoard);
            return check != rc::kSuccess ? check : rc::kInvalidAddress;
        }
        return WritePort(iBoard, offset, sizeof(T), value);
    });
}

} // namespace

} // namespace talmor

using namespace talmor;

extern "C" {

uint32_t PIO_In8(uint64_t iBoard, uint32_t Offset) {
    return ExportedValue(TALMOR_READ_FAILED, [&] { return ReadPort(iBoard, Offset, 1); });
}
uint32_t PIO_In16(uint64_t iBoard, uint32_t Offset) {
    return ExportedValue(TALMOR_READ_FAILED, [&] { return ReadPort(iBoard, Offset, 2); });
}
// A register can hold any 32-bit value, including TALMOR_READ_FAILED, so only the last error
// separates that from a failed read.
uint32_t PIO_In32(uint64_t iBoard, uint32_t Offset) {
    return ExportedValue(TALMOR_READ_FAILED, [&] { return ReadPort(iBoard, Offset, 4); });
}

uint32_t PIO_Out8(uint64_t iBoard, uint32_t Offset, uint32_t Data) {
    return Exported([&] { return WritePort(iBoard, Offset, 1, Data); });
}
uint32_t PIO_Out16(uint64_t iBoard, uint32_t Offset, uint32_t Data) {
    return Exported([&] { return WritePort(iBoard, Offset, 2, Data); });
}
uint32_t PIO_Out32(uint64_t iBoard, uint32_t Offset, uint32_t Data) {
    return Exported([&] { return WritePort(iBoard, Offset, 4, Data); });
}

// The transfer width is deduced from pData's element type, so changing the pointer type in one of
// these functions also changes the width sent to the driver.
uint32_t PIO_INS8(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint8_t* pData) {
    return Exported([&] { return ReadString(iBoard, Offset, Count, pData); });
}
uint32_t PIO_INS16(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint16_t* pData) {
    return Exported([&] { return ReadString(iBoard, Offset, Count, pData); });
}
uint32_t PIO_INS32(uint64_t iBoard, uint32_t Offset, uint32_t Count, uint32_t* pData) {
    return Exported([&] { return ReadString(iBoard, Offset, Count, pData); });
}

uint32_t PIO_OUTS8(uint64_t iBoard, uint32_t Offset, uint32_t Count, const uint8_t* pData) {
    return Exported([&] { return WriteString(iBoard, Offset, Count, pData); });
}
uint32_t PIO_OUTS16(uint64_t iBoard, uint32_t Offset, uint32_t Count, const uint16_t* pData) {
    return Exported([&] { return WriteString(iBoard, Offset, Count, pData); });
}
uint32_t PIO_OUTS32(uint64_t iBoard, uint32_t Offset, uint32_t Count, const uint32_t* pData) {
    return Exported([&] { return WriteString(iBoard, Offset, Count, pData); });
}

uint32_t PIO_QueryBARBase(uint64_t iBoard, uint32_t BARIndex, uint32_t* pBARBase) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        // Tests the pointer before the driver is asked and leaves 0 behind for the later failures.
        // A bad board index returns earlier and leaves the caller's variable untouched.
        if (!WriteArg(pBARBase, std::uint32_t{0})) return rc::kInvalidAccess;
        if (BARIndex >= wire::kBarCount) return rc::kInvalidParameter;
        // Carries the index to the driver and the base address back.
        std::uint32_t bar = BARIndex;
        static_assert(sizeof bar == wire::kBarQuerySize);
        std::uint32_t returned = 0;
        const std::uint32_t r =
            DriverIoControl(Board(iBoard).hDevice, wire::ioctl::kQueryBarBase, &bar, sizeof bar,
                            &bar, sizeof bar, &returned, nullptr);
        if (r != rc::kSuccess) return r;
        // After a short answer `bar` could still be the index: a query for BAR 2 would report a
        // base of 2.
        if (returned < sizeof bar) {
            norvex::SetLastError(rc::kReadFault);
            return rc::kReadFault;
        }
        if (!WriteArg(pBARBase, bar)) return rc::kInvalidAccess;
        return rc::kSuccess;
    });
}

uint32_t PIO_GetDeviceHandle(uint64_t iBoard, TALMOR_HANDLE* pHandle) {
    return Exported([&]() -> std::uint32_t {
        // Cleared before the board check, unlike in PIO_QueryBARBase, so a bad index leaves the
        // caller with a null handle.
        if (!WriteArg(pHandle, TALMOR_HANDLE{nullptr})) return rc::kNoAccess;
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        // This is the board's own handle, not a duplicate; if the caller closes it, the other
        // functions lose their access to the board.
        const auto h = reinterpret_cast<TALMOR_HANDLE>(Board(iBoard).hDevice);
        if (!WriteArg(pHandle, h)) return rc::kNoAccess;
        return rc::kSuccess;
    });
}

} // extern "C"
