// Simulated NORVEX USB modules: a KORIX backend.
//
// The simulation implements the library's platform interface (usb/platform/platform.h)
// and answers the wire contract (usb/wire): kernel-driver modules receive the driver's
// I/O-control codes with their 38-byte request blocks and answer as the driver would;
// WinUSB modules receive setup packets and pipe calls.  Where the library relies on how
// Windows answers, the simulation answers the same way (a driver request on a WinUSB
// interface handle fails with ERROR_INVALID_HANDLE, a second exclusive open with
// ERROR_SHARING_VIOLATION, a waiting bulk read ends with ERROR_OPERATION_ABORTED when
// its pipe is aborted).  It includes nothing of the library's core.
//
// Tests and KORIX_SIMULATE plug modules into the one simulated bus; tests can also read
// the transcript of the requests a module received, inject faults, and plug or unplug
// modules between calls.
#pragma once

#include "platform.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korixsim {

using korix::os::Handle;
using korix::os::SetupPacket;

enum class Transport { CyUSB3, CyUSB2, WinUSB };

// One request a module received.
struct Transfer {
    enum class Kind {
        IoControl,        // kernel driver: code, block (input bytes up to the data stage), data
        WinUsbControl,    // WinUSB: setup packet in block, data stage in data
        WinUsbDescriptor, // WinUSB descriptor read: block = {type, index, lang lo, lang hi}
        WinUsbReadPipe,   // code = pipe, data = bytes delivered
        WinUsbWritePipe,  // code = pipe, data = bytes written
        WinUsbQuery,      // interface settings or pipe query: code = pipe index or 0xFF
        WinUsbAbortPipe,  // code = pipe
    };
    explicit Transfer(Kind k) : kind(k) {}
    Kind kind;
    std::uint32_t code = 0;
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> data;
    SetupPacket setup{}; // control transfers of both kinds
    std::uint32_t thread = 0;
    Handle handle = 0;
    bool ok = true;
    std::uint32_t error = 0;
};

struct Endpoint {
    std::uint8_t address;
    std::uint32_t type; // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t maxPacket;
};

class Module;
class SimPlatform;

// Answers one control request.  For a read (bit 7 of RequestType) fill `data` with at
// most setup.Length bytes; for a write `data` holds the data stage.  Return 0 to
// succeed or the system error the transfer fails with.
using ControlHandler =
    std::function<std::uint32_t(Module&, const SetupPacket&, std::vector<std::uint8_t>& data)>;

class Module {
  public:
    Module(std::uint16_t pid, Transport transport, unsigned serial);

    std::uint16_t Pid() const { return pid_; }
    Transport GetTransport() const { return transport_; }
    const std::string& Path() const { return path_; }
    bool Plugged() const;

    // What the module answers with.
    void SetProductName(const std::string& name);
    std::string ProductName() const;
    void SetEndpoints(std::vector<Endpoint> endpoints);
    void SetDriverVersion(std::uint32_t version);
    void SetUSBSpeed(std::uint32_t speed);
    // Replaces or adds the answer to a request code (any direction, any value).
    void OnRequest(std::uint8_t request, ControlHandler handler);

    // Bulk data: queued bytes are read from an IN endpoint; bytes written to an OUT
    // endpoint are kept until taken.
    void QueueBulkIn(std::uint8_t endpoint, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> TakeBulkOut(std::uint8_t endpoint);

    // Faults.  The next transfer fails with `error` (when setError is false the thread's
    // last error is left as the caller had it).
    void FailNext(std::uint32_t error, bool setError = true);
    // The next control read delivers at most `bytes` bytes.
    void ShortNext(std::uint32_t bytes);

    // While set, opening the module's path fails with ERROR_ACCESS_DENIED.
    void RefuseOpens(bool refuse);
    // Handles open on the module's path (interface handles not counted).
    unsigned OpenHandles() const;

    // Microcontroller memory, written by request 0xA0.
    std::uint8_t Memory(std::uint16_t address) const;
    // The reset states the microcontroller went through (1 held, 0 released), in order.
    std::vector<std::uint8_t> ResetHistory() const;

    // The requests received, oldest first: all of them, or at least the newest
    // kTranscriptLength when there were more.
    static constexpr std::size_t kTranscriptLength = 4096;
    std::vector<Transfer> Transcript() const;
    void ClearTranscript();

  private:
    friend class Bus;
    friend class SimPlatform;
    std::uint32_t Control(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    std::vector<std::uint8_t> DeviceDescriptor() const;
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const;

    const std::uint16_t pid_;
    const Transport transport_;
    const std::string path_;
    bool plugged_ = true;
    std::string name_;
    std::vector<Endpoint> endpoints_;
    std::uint32_t driverVersion_;
    std::uint32_t speed_ = 2;
    std::map<std::uint8_t, ControlHandler> handlers_;
    std::map<std::uint8_t, std::deque<std::uint8_t>> bulkIn_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> bulkOut_;
    std::map<std::uint8_t, unsigned> aborts_;
    std::optional<std::pair<std::uint32_t, bool>> failNext_;
    std::optional<std::uint32_t> shortNext_;
    std::vector<std::uint8_t> memory_;
    std::vector<std::uint8_t> resets_;
    std::vector<Transfer> transcript_;
    bool refuseOpens_ = false;
    unsigned openShared_ = 0;
    unsigned openExclusive_ = 0;
};

// The simulated bus: every module plugged into this process.
class Bus {
  public:
    static Bus& Instance();

    std::shared_ptr<Module> Plug(std::uint16_t pid, Transport transport = Transport::CyUSB3);
    // Pulls the module: it leaves the interface lists, and every handle to it fails its
    // transfers with ERROR_DEVICE_NOT_CONNECTED (1167).
    void Unplug(const std::shared_ptr<Module>& module);
    // Removes every module and forgets every handle.
    void Reset();
    std::vector<std::shared_ptr<Module>> Modules() const;

    // Whether "WinUSB.dll" can be bound (true by default).
    void SetWinUsbAvailable(bool available);
    bool WinUsbAvailable() const;

    // Plugs the modules of a KORIX_SIMULATE list.  Malformed entries are skipped and
    // described in `diagnostics`; returns the number of modules plugged.
    unsigned PlugList(const std::string& list, std::string* diagnostics);

    // The backend that answers for the simulated modules.
    korix::os::Platform& Platform();

  private:
    Bus();
    friend class SimPlatform;
    struct HandleInfo {
        std::shared_ptr<Module> module;
        bool iface; // a WinUSB interface handle rather than a file handle
        bool exclusive;
    };
    std::vector<std::shared_ptr<Module>> modules_;
    std::map<Handle, HandleInfo> handles_;
    Handle nextHandle_;
    unsigned nextSerial_ = 0;
    bool winUsbAvailable_ = true;
    std::unique_ptr<korix::os::Platform> platform_;
};

// Parses one KORIX_SIMULATE entry ("8001", "0x8040/winusb"); nullopt when malformed.
std::optional<std::pair<std::uint16_t, Transport>> ParseEntry(const std::string& entry);

// Whether a device path or a handle is the simulation's, decided from the value alone
// (no lock is taken, no state read), so that a dispatcher can route every other call to
// the real system without touching the simulation.  Simulated paths carry a tag no
// system path has; simulated handles have both low bits set, which system handles and
// WinUSB interface handles (multiples of 4) never have.
bool IsSimulatedPath(const std::string& path);
bool IsSimulatedHandle(Handle h);

} // namespace korixsim
