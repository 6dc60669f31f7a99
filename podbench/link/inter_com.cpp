// The parts of the serial link that every system shares: line splitting in the loop's thread.
#include "inter_com.h"

#include "read_thread.h"

#include <algorithm>

namespace podbench {

// Ties the port, the reader thread and the owner's loop together. The reader's Deliver appends
// bytes to RxText under hDataMutex and posts 0; HandleMessage then runs on the loop's thread and
// passes text to OnReadCOM. A read error arrives as a nonzero code and is thrown there, which
// takes it to the loop's error handler. Open starts the reader after the port is open, and Close
// joins it before closing the port it reads from.
TInterCOM::TInterCOM(TEventLoop& owner)
    : loop_(owner), target_(owner, [this](std::uintptr_t wParam) { HandleMessage(wParam); }) {}

TInterCOM::~TInterCOM() {
    if (connected_) Close();
}

bool TInterCOM::Open(std::int32_t port, std::uint32_t baud) {
    if (connected_) Close();
    portNumber_ = port;
    if (!OpenPort(baud)) return false;
    ReadThread = std::make_unique<TReadThread>(*this);
    connected_ = true;
    ReadThread->Start();
    return true;
}

void TInterCOM::Close() {
    if (ReadThread) {
        ReadThread->Terminate();
        ReadThread->WaitFor();
        ReadThread.reset();
    }
    ClosePort();
    connected_ = false;
}

std::size_t TInterCOM::WriteLine(std::string_view text) {
    std::string line(text);
    line.push_back('\r');
    return Write(line);
}

void TInterCOM::HandleMessage(std::uintptr_t wParam) {
    // A message can outlive the reader that posted it (the link was closed meanwhile): its text
    // went with the reader.
    if (!ReadThread) return;
    if (wParam != 0) {
        const auto error = static_cast<std::uint32_t>(wParam);
        throw ECOMReadError("Failed to read from COM" + std::to_string(portNumber_) + ": " +
                                SystemErrorText(error),
                            error);
    }
    if (!LineMode) {
        std::string copy;
        {
            std::lock_guard lock(ReadThread->hDataMutex);
            copy = ReadThread->RxText;
        }
        if (OnReadCOM) OnReadCOM(copy);
        return;
    }
    // One message may bring several lines or none: with terminator 13, "A1\rB2\rC" gives "A1" and
    // "B2" and leaves "C" for a later message. The lock is released before OnReadCOM runs, so the
    // handler may call Close, which joins a reader that may be waiting for that same mutex.
    for (;;) {
        std::string line;
        {
            std::lock_guard lock(ReadThread->hDataMutex);
            std::string& text = ReadThread->RxText;
            const auto end = text.find(LineTerminator);
            if (end == std::string::npos) return;
            line = text.substr(0, end);
            text.erase(0, end + 1);
        }
        if (OnReadCOM) OnReadCOM(line);
        // The handler may have closed the link.
        if (!ReadThread) return;
    }
}

void TReadThread::Deliver(std::size_t count) {
    {
        std::lock_guard lock(hDataMutex);
        // The reader fills the buffer from index 1, at most 255 bytes, so index 0 carries no data.
        RxText.append(RxBuffer + 1, count);
    }
    std::fill(std::begin(RxBuffer), std::end(RxBuffer), '\0');
    Owner.target_.Post(0);
}

void TReadThread::Start() {
    thread_ = std::thread([this] { Execute(); });
}

void TReadThread::WaitFor() {
    // Not joinable means never started or already joined, so Close and the destructor can both
    // call this.
    if (thread_.joinable()) thread_.join();
}

} // namespace podbench
