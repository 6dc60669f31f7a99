// Interrupt waits and ping-pong DMA: each function checks the board index and sends one
// driver request; only the interrupt wait adds an overlapped wait of its own.  No lock is
// taken, so another thread may abort a wait while it blocks.
#include "board_table.h"
#include "boundary.h"
#include "norvex/caller_memory.h"
#include "overlapped.h"
#include "talmor_wire.h"
#include "transport.h"

namespace talmor {

namespace {

// A failed request's error (31 when the system left none).
std::uint32_t LastErrorOrGeneral() {
    const std::uint32_t e = norvex::LastError();
    return e != 0 ? e : rc::kGenFailure;
}

std::uint32_t WaitForIrq(std::uint64_t iBoard) {
    const std::uint32_t check = CheckBoard(iBoard);
    if (check != rc::kSuccess) return check;
    const os::Handle device = Board(iBoard).hDevice;
    os::OwnOverlapped overlapped;
    norvex::SetLastError(rc::kSuccess);
    std::uint32_t result = DriverIoControl(device, wire::ioctl::kWaitForIrq, nullptr, 0, nullptr, 0,
                                           nullptr, overlapped.get());
    if (result != rc::kIoPending) return result;
    // No time-out: the interrupt or PIO_AbortIRQWait ends it.  The driver ends a wait
    // that the interrupt completed with 18.
    std::uint32_t returned = 0;
    if (os::platform().GetOverlappedResult(device, overlapped.get(), &returned, true))
        result = norvex::LastError();
    else
        result = LastErrorOrGeneral();
    return result == rc::kNoMoreFiles ? rc::kSuccess : result;
}

// A transfer on the caller's overlapped record, or, without one, on a record of the
// library's that the call waits on: the handle is open for overlapped I/O, so a transfer
// without a record would be left running with nothing to wait for.
std::uint32_t DmaIn(std::uint64_t iBoard, const std::uint32_t* channel, void* pData,
                    std::uint32_t DataSize, TALMOR_OVERLAPPED* pOverlapped) {
    const std::uint32_t check = CheckBoard(iBoard);
    if (check != rc::kSuccess) return check;
    const os::Handle device = Board(iBoard).hDevice;
    auto send = [&](os::Overlapped* overlapped) {
        return DriverIoControl(device, wire::ioctl::kDmaIn, channel,
                               channel ? wire::kDmaChannelSize : 0, pData, DataSize, nullptr,
                               overlapped);
    };
    if (pOverlapped != nullptr) return send(reinterpret_cast<os::Overlapped*>(pOverlapped));
    os::OwnOverlapped overlapped;
    const std::uint32_t result = send(overlapped.get());
    if (result != rc::kIoPending) return result;
    std::uint32_t returned = 0;
    if (os::platform().GetOverlappedResult(device, overlapped.get(), &returned, true))
        return rc::kSuccess;
    return LastErrorOrGeneral();
}

} // namespace

} // namespace talmor

using namespace talmor;

extern "C" {

uint32_t PIO_WaitForIRQ(uint64_t iBoard) {
    return Exported([&] { return WaitForIrq(iBoard); });
}

uint32_t PIO_PollForIRQ(uint64_t iBoard) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        return DriverIoControl(Board(iBoard).hDevice, wire::ioctl::kPollForIrq, nullptr, 0, nullptr,
                               0, nullptr, nullptr);
    });
}

uint32_t PIO_AbortIRQWait(uint64_t iBoard) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        return DriverIoControl(Board(iBoard).hDevice, wire::ioctl::kAbortIrqWait, nullptr, 0,
                               nullptr, 0, nullptr, nullptr);
    });
}

uint32_t PIO_DMAPiongControl(uint64_t iBoard, void* pBuffer, uint32_t InSize, uint32_t* pOutSize) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        std::uint32_t outSize = 0;
        if (pOutSize != nullptr && !ReadArg(pOutSize, &outSize)) return rc::kInvalidAddress;
        std::uint32_t returned = 0;
        const std::uint32_t r =
            DriverIoControl(Board(iBoard).hDevice, wire::ioctl::kDmaControl, pBuffer, InSize,
                            pBuffer, outSize, &returned, nullptr);
        if (pOutSize != nullptr && !WriteArg(pOutSize, returned)) return rc::kInvalidAddress;
        return r;
    });
}

uint32_t PIO_DMAPiongIn(uint64_t iBoard, void* pData, uint32_t DataSize,
                        TALMOR_OVERLAPPED* pOverlapped) {
    return Exported([&] { return DmaIn(iBoard, nullptr, pData, DataSize, pOverlapped); });
}

uint32_t PIO_DMAChPiongIn(uint64_t iBoard, uint32_t Channel, void* pData, uint32_t DataSize,
                          TALMOR_OVERLAPPED* pOverlapped) {
    return Exported([&] { return DmaIn(iBoard, &Channel, pData, DataSize, pOverlapped); });
}

} // extern "C"
