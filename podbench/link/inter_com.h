// The serial link to the pod: opens and configures a COM port, writes command text and turns
// received bytes into lines that reach OnReadCOM on the thread running the owner's event loop.
#pragma once

#include "event_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace podbench {

// Called on the loop's thread with one received text.
using TReadCOMProc = std::function<void(const std::string& Data)>;

// Raised in the loop's thread when the reader stopped on a read error.
class ECOMReadError : public std::runtime_error {
  public:
    ECOMReadError(const std::string& text, std::uint32_t error)
        : std::runtime_error(text), Error(error) {}
    std::uint32_t Error;
};

class TReadThread;

class TInterCOM {
  public:
    explicit TInterCOM(TEventLoop& owner);
    ~TInterCOM();
    TInterCOM(const TInterCOM&) = delete;
    TInterCOM& operator=(const TInterCOM&) = delete;

    // Opens COM<port> at the rate, 7 data bits, even parity, one stop bit, DTR and RTS on.
    // On false the system error is in LastOpenError() (and the thread's last-error value).
    bool Open(std::int32_t port, std::uint32_t baud);
    void Close();

    // Blocks until the bytes are out; returns the count the system reports (0 while closed).
    std::size_t Write(std::string_view text);
    std::size_t WriteLine(std::string_view text);

    bool Connected() const { return connected_; }
    std::int32_t PortNumber() const { return portNumber_; }
    std::uint32_t LastOpenError() const { return lastOpenError_; }

    TReadCOMProc OnReadCOM;
    bool LineMode = true;
    char LineTerminator = 13;

    // The system's message text for an error code, without trailing blanks or line breaks.
    static std::string SystemErrorText(std::uint32_t error);

    // Where COM<port> lives on this system: \\.\COM<port> on Windows; elsewhere the path in
    // PODBENCH_COM<port> when set, else /dev/ttyS<port - 1>.
    static std::string DevicePath(std::int32_t port);

  private:
    friend class TReadThread;
    struct TSystem;
    struct TSystemDeleter {
        void operator()(TSystem* system) const;
    };

    bool OpenPort(std::uint32_t baud);
    void ClosePort();
    void HandleMessage(std::uintptr_t wParam);

    TEventLoop& loop_;
    TMessageTarget target_;
    bool connected_ = false;
    std::int32_t portNumber_ = 0;
    std::uint32_t lastOpenError_ = 0;
    std::unique_ptr<TSystem, TSystemDeleter> system_; // hComm and PortState
    std::unique_ptr<TReadThread> ReadThread;
};

} // namespace podbench
