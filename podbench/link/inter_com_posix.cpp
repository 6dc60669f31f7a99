// The serial link on POSIX systems: a terminal device in raw mode, 7E1, and a reader thread
// that polls the port and a stop pipe.
#include "inter_com.h"

#include "read_thread.h"
#include "serial_rate_linux.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace podbench {

// Drives the serial port as a POSIX terminal device. OpenPort opens and locks the device, sets it
// to raw 7E1 and leaves descriptor and settings in system_. Execute, on the reader thread, polls
// the port together with the stop pipe, hands bytes to Deliver and posts an error code before it
// ends on a failure. Write runs on the caller's thread on the same non-blocking descriptor. The
// reader must have been joined before ClosePort, since it goes on using the descriptor it copied
// at its start.
struct TInterCOM::TSystem {
    int hComm = -1;
    struct termios PortState {};
};

struct TReadThread::TSystem {
    int hStopEvent[2] = {-1, -1}; // a pipe: writing to [1] wakes the reader
};

namespace {

speed_t StandardSpeed(std::uint32_t baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        // B0 marks a rate without a constant here, such as 14400; OpenPort then sets it through
        // SetTerminalRate.
        return B0;
    }
}

} // namespace

std::string TInterCOM::DevicePath(std::int32_t port) {
    const std::string name = "PODBENCH_COM" + std::to_string(port);
    // An empty variable counts as unset, so port 1 then becomes /dev/ttyS0.
    if (const char* path = std::getenv(name.c_str()); path != nullptr && *path != '\0') {
        return path;
    }
    return "/dev/ttyS" + std::to_string(port - 1);
}

std::string TInterCOM::SystemErrorText(std::uint32_t error) {
    return std::strerror(static_cast<int>(error));
}

bool TInterCOM::OpenPort(std::uint32_t baud) {
    const std::string path = DevicePath(portNumber_);
    // Numbers below 1 fail as a missing device without an open call. O_NONBLOCK keeps the open
    // from waiting for a carrier and makes a full output queue show up as EAGAIN in Write.
    const int fd = portNumber_ < 1
                       ? (errno = ENOENT, -1)
                       : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastOpenError_ = static_cast<std::uint32_t>(errno);
        return false;
    }
    // No sharing: a second opener (another program or another link) is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The code is saved before close, which may change errno, and put back afterwards. A lock
        // held elsewhere is reported as EBUSY.
        lastOpenError_ = static_cast<std::uint32_t>(errno == EWOULDBLOCK ? EBUSY : errno);
        ::close(fd);
        errno = static_cast<int>(lastOpenError_);
        return false;
    }
    std::unique_ptr<TSystem, TSystemDeleter> system(new TSystem);
    system->hComm = fd;
    // Driver queue sizes and read time-outs have no POSIX counterpart: the reader takes what
    // has arrived whenever the port is readable. The settings calls' results are ignored.
    struct termios& state = system->PortState;
    if (::tcgetattr(fd, &state) == 0) {
        // Input has to arrive unchanged: ICRNL, for one, would turn the carriage return that ends
        // a line into a line feed, and HandleMessage would not find its default terminator.
        state.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                                ICRNL | IXON | IXOFF | IXANY);
        state.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        state.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        state.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB | CRTSCTS);
        state.c_cflag |= CS7 | PARENB | CLOCAL | CREAD;
        // With a minimum of one byte, a non-blocking read on an idle line fails with EAGAIN; a
        // minimum of zero would let it return 0, which Execute takes for a hang-up.
        state.c_cc[VMIN] = 1;
        state.c_cc[VTIME] = 0;
        const speed_t speed = StandardSpeed(baud);
        if (speed != B0) {
            ::cfsetispeed(&state, speed);
            ::cfsetospeed(&state, speed);
        }
        ::tcsetattr(fd, TCSANOW, &state);
        // This has to follow tcsetattr, which would otherwise overwrite the rate. It rereads the
        // settings just applied and changes only the speeds.
        if (speed == B0) SetTerminalRate(fd, baud);
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);
    system_ = std::move(system);
    return true;
}

void TInterCOM::TSystemDeleter::operator()(TSystem* system) const {
    delete system;
}

void TInterCOM::ClosePort() {
    // The deleter frees only the record, so the descriptor is closed here.
    if (system_ && system_->hComm >= 0) ::close(system_->hComm);
    system_.reset();
}

std::size_t TInterCOM::Write(std::string_view text) {
    if (!connected_ || !system_) return 0;
    std::size_t written = 0;
    // The device may take only part of the text, so the loop continues from the first unsent byte.
    // A full queue waits in poll without a time limit; another error ends the loop with the count
    // so far.
    while (written < text.size()) {
        const ssize_t n = ::write(system_->hComm, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd wait{system_->hComm, POLLOUT, 0};
            ::poll(&wait, 1, -1);
        } else {
            break;
        }
    }
    return written;
}

TReadThread::TReadThread(TInterCOM& owner) : Owner(owner), System(std::make_unique<TSystem>()) {
    // Both ends are non-blocking, so the write in Terminate cannot stall, although Close and the
    // destructor each call it.
    if (::pipe2(System->hStopEvent, O_CLOEXEC | O_NONBLOCK) != 0) {
        System->hStopEvent[0] = System->hStopEvent[1] = -1;
    }
}

TReadThread::~TReadThread() {
    Terminate();
    // The reader polls the pipe, so it must have ended before the descriptors are closed.
    WaitFor();
    for (int fd : System->hStopEvent) {
        if (fd >= 0) ::close(fd);
    }
}

void TReadThread::Terminate() {
    // The flag is set before the wake-up byte, so a reader woken by the pipe finds it set and
    // returns.
    terminated_ = true;
    if (System->hStopEvent[1] >= 0) {
        const char signal = 1;
        [[maybe_unused]] const ssize_t n = ::write(System->hStopEvent[1], &signal, 1);
    }
}

void TReadThread::Execute() {
    const int port = Owner.system_->hComm;
    for (;;) {
        pollfd waits[2] = {{port, POLLIN, 0}, {System->hStopEvent[0], POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        // Tested before the port's events: once a stop is requested, bytes that arrived with it
        // are not read.
        if (terminated_) return;
        if (ready < 0) {
            if (errno == EINTR) continue;
            LastError = static_cast<std::uint32_t>(errno);
            Owner.target_.Post(LastError);
            return;
        }
        // Hang-up and error bits count here as well as input, so the read below runs and yields
        // the failure to report.
        if (waits[0].revents == 0) continue;
        const ssize_t n = ::read(port, RxBuffer + 1, 255);
        if (n > 0) {
            Deliver(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        } else {
            // End of file means the line hung up: report it as the I/O error it is.
            LastError = static_cast<std::uint32_t>(n == 0 ? EIO : errno);
            Owner.target_.Post(LastError);
            return;
        }
    }
}

} // namespace podbench
