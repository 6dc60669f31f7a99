// The serial link on Windows: a COM port opened for overlapped I/O and a reader thread that
// waits on its read or on a stop event.
#include "inter_com.h"

#include "read_thread.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace podbench {

// Drives the serial port with overlapped Windows I/O. OpenPort opens and configures the port and
// leaves its handle in system_. Execute, on the reader thread, keeps one read outstanding, waits
// for it or for the stop event, and hands each result to Deliver or posts the error code and ends.
// Write runs on the caller's thread, with its own overlapped record kept in the reader object, so
// it needs a live reader. The reader must have ended before ClosePort closes the handle.
struct TInterCOM::TSystem {
    HANDLE hComm = INVALID_HANDLE_VALUE;
    DCB PortState{};
};

// Reads and writes can be in progress together on different threads, so each has its own record
// and event. The system writes to a record until its operation completes, so this object must
// outlive both.
struct TReadThread::TSystem {
    HANDLE hStopEvent = nullptr;
    OVERLAPPED ReadOverlapped{};
    OVERLAPPED WriteOverlapped{};
    DWORD BytesRead = 0;
};

std::string TInterCOM::DevicePath(std::int32_t port) {
    return "\\\\.\\COM" + std::to_string(port);
}

std::string TInterCOM::SystemErrorText(std::uint32_t error) {
    char* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer; LocalFree releases it below.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length)
                                                       : "System error " + std::to_string(error);
    if (buffer != nullptr) LocalFree(buffer);
    // System messages normally end in a line break, which would split the sentence HandleMessage
    // builds around them.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool TInterCOM::OpenPort(std::uint32_t baud) {
    const std::string path = DevicePath(portNumber_);
    // Share mode 0 refuses a second opener while this handle is open. The overlapped flag lets a
    // write proceed while the reader's read is still pending.
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        lastOpenError_ = GetLastError();
        return false;
    }
    std::unique_ptr<TSystem, TSystemDeleter> system(new TSystem);
    system->hComm = port;
    SetupComm(port, 1026, 255);
    COMMTIMEOUTS timeouts{};
    // With both read totals at zero, a read waits without limit for its first byte and then
    // completes after a 5 ms gap or when 255 bytes are in. A short reply is thus delivered without
    // filling the buffer.
    timeouts.ReadIntervalTimeout = 5;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    SetCommTimeouts(port, &timeouts);
    DCB& state = system->PortState;
    state.DCBlength = sizeof(state);
    // The current settings are read first, so that fields not assigned below keep the driver's
    // values.
    GetCommState(port, &state);
    state.BaudRate = baud;
    state.ByteSize = 7;
    state.Parity = EVENPARITY;
    state.StopBits = ONESTOPBIT;
    // The low bit of the DTR-control and of the RTS-control field: both lines on.
    state.fDtrControl |= DTR_CONTROL_ENABLE;
    state.fRtsControl |= RTS_CONTROL_ENABLE;
    SetCommState(port, &state);
    system_ = std::move(system);
    return true;
}

void TInterCOM::TSystemDeleter::operator()(TSystem* system) const {
    delete system;
}

void TInterCOM::ClosePort() {
    if (system_ && system_->hComm != INVALID_HANDLE_VALUE) CloseHandle(system_->hComm);
    system_.reset();
}

std::size_t TInterCOM::Write(std::string_view text) {
    // The reader is checked because the write's overlapped record lives in it.
    if (!connected_ || !system_ || !ReadThread) return 0;
    OVERLAPPED& overlapped = ReadThread->System->WriteOverlapped;
    DWORD written = 0;
    // A pending result is the normal case, not a failure. The wait below lasts until the write is
    // over, so the caller's text need only stay valid during this call.
    if (!WriteFile(system_->hComm, text.data(), static_cast<DWORD>(text.size()), nullptr,
                   &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        return 0;
    }
    if (!GetOverlappedResult(system_->hComm, &overlapped, &written, TRUE)) return written;
    return written;
}

TReadThread::TReadThread(TInterCOM& owner) : Owner(owner), System(std::make_unique<TSystem>()) {
    // A manual-reset event stays signalled once set, so a stop requested before the reader reaches
    // its wait is not lost.
    System->hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    System->ReadOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    System->WriteOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TReadThread::~TReadThread() {
    Terminate();
    // The thread must be over before the events it waits on are closed.
    WaitFor();
    for (HANDLE event :
         {System->hStopEvent, System->ReadOverlapped.hEvent, System->WriteOverlapped.hEvent}) {
        if (event != nullptr) CloseHandle(event);
    }
}

void TReadThread::Terminate() {
    // The flag goes first, so a reader woken by the event sees it.
    terminated_ = true;
    if (System->hStopEvent != nullptr) SetEvent(System->hStopEvent);
}

void TReadThread::Execute() {
    HANDLE port = Owner.system_->hComm;
    OVERLAPPED& overlapped = System->ReadOverlapped;
    for (;;) {
        System->BytesRead = 0;
        if (ReadFile(port, RxBuffer + 1, 255, &System->BytesRead, &overlapped)) {
            // Completed at once. The count comes from the overlapped result, which every
            // system fills for a completed overlapped read.
            DWORD count = 0;
            GetOverlappedResult(port, &overlapped, &count, FALSE);
            Deliver(count);
            continue;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            LastError = error;
            Owner.target_.Post(error);
            return;
        }
        HANDLE waits[2] = {overlapped.hEvent, System->hStopEvent};
        // Either handle ends the wait. Which one did is not examined: the flag decides, so a stop
        // wins even when a read finished at the same moment.
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD count = 0;
        if (terminated_) {
            // The pending read must be over before its buffer and record go away.
            CancelIo(port);
            // CancelIo only requests the cancellation; this call waits until the system no longer
            // writes to RxBuffer and the record.
            GetOverlappedResult(port, &overlapped, &count, TRUE);
            return;
        }
        if (!GetOverlappedResult(port, &overlapped, &count, TRUE)) {
            LastError = GetLastError();
            Owner.target_.Post(LastError);
            return;
        }
        Deliver(count);
    }
}

} // namespace podbench
