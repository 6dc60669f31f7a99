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

#include "analog_front_end.h"
#include "analog_output.h"
#include "counter_8254.h"
#include "digital_extras.h"
#include "dac_stream.h"
#include "digital_stream.h"
#include "norvex/sim_events.h"
#include "platform.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korixsim {

using korix::os::Handle;
using korix::os::SetupPacket;

// Loader: a module running only its built-in loader, listed under the CyUSB driver's
// generic class with "PID_" and its product ID (bit 15 clear) in its path.
enum class Transport { CyUSB3, CyUSB2, WinUSB, Loader };

// One request a module received.
struct Transfer {
    enum class Kind {
        IoControl,        // kernel driver: code, block (input bytes up to the data stage), data
        WinUsbControl,    // WinUSB: setup packet in block, data stage in data
        WinUsbDescriptor, // WinUSB descriptor read: block = {type, index, lang lo, lang hi}
        WinUsbReadPipe,   // code = pipe, data = the first bytes delivered (count: all)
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
    std::uint32_t count = 0; // bytes a bulk transfer moved
};

struct Endpoint {
    std::uint8_t address;
    std::uint32_t type; // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t maxPacket;
};

class BusLock;
class Module;
class SimPlatform;

// Answers one control request.  For a read (bit 7 of RequestType) fill `data` with at
// most setup.Length bytes; for a write `data` holds the data stage.  Return 0 to
// succeed or the system error the transfer fails with, or kAnswerAsUsual to let the
// module answer as it would without the handler (a handler that only watches, or acts
// on the module first: the module's lock is held and may be taken again).
using ControlHandler =
    std::function<std::uint32_t(Module&, const SetupPacket&, std::vector<std::uint8_t>& data)>;
inline constexpr std::uint32_t kAnswerAsUsual = 0xFFFFFFFF;

// The serial number of the n-th module plugged into the process (counting from 0):
// kSerialNumberBase + n.  Distinct per module, stable for the life of the process.
inline constexpr std::uint64_t kSerialNumberBase = 0x4E56580000000001;

// Simulated storage sizes: the EEPROM (serial number at 0x1DF8, custom area at 0x1E00)
// and the flash of the analog-output products (8060, 8070 to 807F: 32 sectors).
inline constexpr std::uint32_t kEepromSize = 0x2000;
inline constexpr std::uint32_t kFlashSize = 0x200000;
inline constexpr std::uint32_t kFlashSectorSize = 0x10000;
inline constexpr std::uint32_t kDefaultsSize = 1024;

// The digital ports of a product: port bytes, direction bits and tristate bits (all 0 for
// products without digital I/O).
struct DigitalPorts {
    std::uint32_t bytes = 0;
    std::uint32_t configBits = 0;
    std::uint32_t tristates = 0;
};
DigitalPorts DigitalPortsOf(std::uint16_t pid);

// A product's 8254 blocks (three counters each), the root clock that feeds counter 1 of
// each block, and whether one of its gates can be selected as the measured gate.
struct CounterBlocks {
    std::uint32_t blocks = 0;
    double rootClock = 0;
    bool gateSelectable = false;
};
CounterBlocks CounterBlocksOf(std::uint16_t pid);

// The environment variable that names the file of simulated digital input levels: lines
// "PID=HEX" give the modules of that product ID their input levels, port 0 first (two
// hexadecimal digits a port, spaces allowed); the file is read at every digital read.
inline constexpr const char* kInputsVariable = "KORIX_SIMULATE_INPUTS";

// One line of the inputs file: the product ID it names and the levels it gives (none for
// an empty "PID="); nullopt for any other line.
struct InputLevels {
    std::uint16_t pid = 0;
    std::vector<std::uint8_t> levels;
};
std::optional<InputLevels> ParseInputsLine(std::string_view line);

class Module {
  public:
    Module(std::uint16_t pid, Transport transport, unsigned number);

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
    // Queued bytes of an IN endpoint not yet read.
    std::size_t QueuedBulkIn(std::uint8_t endpoint) const;
    std::vector<std::uint8_t> TakeBulkOut(std::uint8_t endpoint);
    // Waits until a bulk read waits on the IN endpoint for data (false when the time-out
    // passes first).
    bool WaitForWaitingRead(std::uint8_t endpoint, std::chrono::milliseconds timeout) const;

    // Faults.  The next transfer fails with `error` (when setError is false the thread's
    // last error is left as the caller had it).
    void FailNext(std::uint32_t error, bool setError = true);
    // The next `count` transfers fail with `error` (FailNext is one of them).
    void FailTransfers(unsigned count, std::uint32_t error);
    // The next control read delivers at most `bytes` bytes.
    void ShortNext(std::uint32_t bytes);
    // The next `count` bulk writes move at most `bytes` bytes each (and report that).
    void ShortBulkWrites(std::uint32_t bytes, unsigned count);
    // Faults of the bulk reads of an IN endpoint (such as 0x86), counted in the bytes the
    // endpoint delivers from the call on.  A read that would pass the mark delivers only up
    // to it (so exactly `bytes` bytes come first), then the fault acts once:
    //   - FailBulkReadAfter: the next read fails with `error` (a transfer error mid-stream,
    //     such as 31 or 121) and delivers nothing;
    //   - ShortBulkReadAfter: the next read delivers at most `length` bytes (a short
    //     packet; an odd length splits a sample, whose second byte comes next).
    // A new call of the same kind replaces the one not yet acted on.
    void FailBulkReadAfter(std::uint8_t endpoint, std::uint64_t bytes, std::uint32_t error);
    void ShortBulkReadAfter(std::uint8_t endpoint, std::uint64_t bytes, std::uint32_t length);
    // Stalls an endpoint: the transfers waiting on it and every later one fail as a stalled
    // pipe (ERROR_GEN_FAILURE, 31) until the pipe is aborted (KORIX_AbortPipe: the driver's
    // abort request or WinUSB's pipe abort), which clears the stall as a reset does.  (A write
    // waits only on a stream's full buffer: the digital stream's or an analog output's.)
    void StallPipe(std::uint8_t endpoint);
    bool PipeStalled(std::uint8_t endpoint) const;
    // The bulk reads of every IN pipe deliver no faster than `bytesPerSecond` together, as
    // on an overloaded bus: a read of n bytes ends n / bytesPerSecond after the bus is free
    // of the reads before it (0 ends the slowness).
    void SlowInPipes(double bytesPerSecond);
    // Ends the stalls of every pipe and the slowness.
    void Resume();

    // While set, opening the module's path fails with ERROR_ACCESS_DENIED.
    void RefuseOpens(bool refuse);
    // Handles open on the module's path (interface handles not counted).
    unsigned OpenHandles() const;

    // Microcontroller memory, written by request 0xA0.
    std::uint8_t Memory(std::uint16_t address) const;
    // The data of every memory write other than the reset register's, in order
    // (address, bytes).
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> MemoryWrites() const;
    // A loader-mode module that was released after a memory write has re-enumerated: it
    // is unplugged, and this is the working module that took its place (else null).
    std::shared_ptr<Module> Successor() const;

    // Serial number (also in the EEPROM at 0x1DF8, low byte first).
    std::uint64_t SerialNumber() const;
    // The EEPROM (request 0xA2, value = address), kEepromSize bytes, erased to 0xFF.
    std::vector<std::uint8_t> Eeprom(std::uint16_t address, std::size_t length) const;
    void SetEeprom(std::uint16_t address, const std::vector<std::uint8_t>& bytes);
    // The flash (request 0xB5 read and write, 0xFC sector erase), erased to 0xFF; empty
    // for modules without flash.
    bool HasFlash() const;
    std::vector<std::uint8_t> Flash(std::uint32_t address, std::size_t length) const;
    void SetFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    // The answer to the newer-firmware query (request 0xA3); nullopt makes it stall, as
    // older firmware does.  Default {3, 0, 2}: newer firmware.
    void SetFirmwareQueryReply(std::optional<std::vector<std::uint8_t>> reply);
    // Whether the module runs the newer firmware: its answer to the query says so as the
    // library reads it (3 bytes or more, byte 0 at least 3 and not 0xFF, bit 1 of byte 2).
    bool NewerFirmware() const;
    // The plug-and-play record (request 0x3F, up to 15 bytes).
    void SetPNPData(const std::vector<std::uint8_t>& record);
    // The stream status word (request 0xB4); a stream or slow-wave module answers the
    // samples its output stream has played instead (dac_stream.h).
    void SetStreamStatus(std::uint32_t status);
    // The defaults table (request 0x3C, index 0x22 writes and 0x20 reads it), kDefaultsSize
    // bytes; how many times the state was saved as defaults (index 0x10) and the factory
    // defaults restored (index 0x11, which zeroes the table).
    std::vector<std::uint8_t> DefaultsTable() const;
    void SetDefaultsTable(const std::vector<std::uint8_t>& table);
    unsigned DefaultsSaves() const;
    unsigned DefaultsRestores() const;
    // The tick divisor last set (request 0x3C, index 0x8001, value 0xFFFF - divisor).
    std::optional<std::uint16_t> TickDivisor() const;
    // Digital I/O (requests 0x10 to 0x13 and 0x1F).  A line reads its output bit while its
    // direction bit is 1 and its tristate bit 0, else its input level.  With as many
    // direction bits as lines, bit n governs line n; otherwise bit k governs port k.  Port
    // k floats with tristate bit k * tristates / bytes.  At power-up every line is an input
    // and every input level is 1.
    DigitalPorts Digital() const;
    void SetDigitalInputs(const std::vector<std::uint8_t>& levels);
    std::vector<std::uint8_t> DigitalInputs() const;
    std::vector<std::uint8_t> DigitalOutputs() const;    // the output image
    std::vector<std::uint8_t> DigitalDirections() const; // the direction mask
    std::vector<std::uint8_t> DigitalTristates() const;  // the tristate mask
    // The levels the lines show, port 0 first.
    std::vector<std::uint8_t> DigitalLevels() const;

    // 8254 counters (requests 0x20 to 0x26).  The blocks run in real time from the
    // module's plugging, at its root clock, until a test takes the clock over (either
    // call): from then on they advance only by StepCounterClock, a number of root-clock
    // periods.  Request 0x23 read back answers the counter's count as a latch reads it
    // just after the load: the count the counter held, since a new count moves in only
    // on the next clock.
    CounterBlocks Counters() const;
    void UseSteppedCounterClock();
    void StepCounterClock(std::uint64_t ticks);
    // A copy of a block as it is now (its outputs, statuses and gates).
    Counter8254 CounterBlock(unsigned block) const;
    void SetCounterGate(unsigned block, unsigned counter, bool level);
    // With the stepped clock, every counter read request (0x20, 0x25, 0x26) first advances
    // the clock by `ticks` root-clock periods (0, the default: reads leave it alone), so a
    // program that reads over and over sees running counters move between its reads.
    // Takes the clock over, as UseSteppedCounterClock does.
    void StepCounterClockOnRead(std::uint64_t ticks);
    // Counter read requests answered so far; waiting for a number of them (false when the
    // time-out passes first, or the module was unplugged).
    std::uint64_t CounterReads() const;
    bool WaitForCounterReads(std::uint64_t n, std::chrono::milliseconds timeout) const;
    // Gate waits (request 0x27 watches gate A and gate B, counter numbers 0 to
    // 3 x blocks - 1 over all blocks; 0x29 stops).  While watched, a rising edge of a
    // counter's gate input (SetCounterGate from low to high; with the stepped clock, at the
    // count the clock was stepped to) captures that counter's count and queues it, 2 bytes
    // low byte first, for bulk endpoint 0x82 (gate A) or 0x86 (gate B); a bulk read there
    // waits until a capture is queued.  0x29 drops the captures not yet read and fails the
    // reads waiting on 0x82 and 0x86 as a stalled pipe does (ERROR_GEN_FAILURE, 31); an
    // unplug fails them with 1167.  The gates watched, if any: {A, B}.
    std::optional<std::array<std::uint8_t, 2>> WaitGates() const;
    // The gate chosen with request 0x24, if any.
    std::optional<std::uint16_t> SelectedGate() const;

    // The digital extras (digital_extras.h describes them): what they keep, SPI registers
    // preloaded (from register `first` of the peripheral at `address` on), input snapshots
    // queued for the next reads of the ports (request 0x11), and the digital clock of the
    // watchdog and the debouncers, which a test takes over and steps (stepping brings the
    // module up to the new time: a watchdog due expires then).
    DigitalExtrasState ExtrasState() const;
    void SetSpiRegisters(std::uint8_t address, std::uint8_t first,
                         const std::vector<std::uint8_t>& bytes);
    void QueueDigitalInputs(std::vector<std::vector<std::uint8_t>> snapshots);
    void UseSteppedDigitalClock();
    void StepDigitalClock(std::chrono::microseconds time);

    // Analog inputs (analog_front_end.h describes the model).  Modules without analog
    // inputs ignore the setters and report empty state.
    AnalogInputs Analog() const;
    // Gives a channel a signal (volts as a function of module time in seconds), or holds it
    // at a DC level, instead of its default signal.
    void SetAnalogSignal(unsigned channel, Signal signal);
    void SetAnalogLevel(unsigned channel, double volts);
    // The volts a channel's input shows at a module time (no noise, no converter).
    double AnalogSignal(unsigned channel, double seconds) const;
    // The ADC configuration block as the module holds it.
    std::vector<std::uint8_t> AdcConfig() const;
    void SetAdcConfig(const std::vector<std::uint8_t>& block);
    // The calibration table of the bipolar or the unipolar ranges (65536 entries).
    std::vector<std::uint16_t> CalibrationTable(bool bipolar) const;
    void SetCalibrationTable(bool bipolar, const std::vector<std::uint16_t>& table);
    // The answer to the calibration query (request 0xBA); default {0xBB}.
    void SetCalQueryReply(std::vector<std::uint8_t> reply);
    // The calibration table commits (request 0xBB) received, oldest first; and forgetting
    // them.
    std::vector<CalCommit> CalibrationCommits() const;
    void ClearCalibrationCommits();
    // Samples of the armed acquisition not yet streamed, 0 when none is armed.
    std::uint32_t AdcArmedSamples() const;
    // The trigger input: starts an armed scan while bit 1 of the trigger mode is set;
    // whether it did.
    bool FireAdcTrigger();
    // Conversions taken since plugging: module time is this x kConversionPeriod.
    std::uint64_t AdcConversions() const;
    // Whether the digital stream with ADC records runs.
    bool AdcStreaming() const;
    // While set, every sample streamed on pipe 0x86 (armed, free-running, paced, the
    // FIFO's remainder, the 8180's records word by word) is the low 16 bits of the
    // module's running sample number: samples streamed since plugging, counting from 0.
    void SetAdcCountingSamples(bool on);
    std::uint64_t AdcSamplesStreamed() const;
    // The sample rate of the paced stream (request 0xC5), 0 when none runs.
    double AdcPacedRate() const;
    // The bytes left in the module's FIFO after a stop (what request 0xBC device to host
    // answers).
    std::uint32_t AdcFifoBytes() const;
    // Whether the fast mode (request 0xD4) is on.
    bool AdcFastMode() const;

    // The digital stream (digital_stream.h describes it); modules without one report a
    // closed stream and ignore the setters.  The clock runs in real time until a test
    // chooses another (stepping it takes it over too).
    void SetDigitalStreamClock(StreamClock clock);
    void StepDigitalStream(double seconds);
    // While set, a reading stream's words are its running word number (low 16 bits).
    void SetDigitalStreamCounting(bool on);
    DigitalStream::State DigitalStreamState() const;
    // The words the writing stream played, with their times (the newest kDigitalStreamLog),
    // the ticks that found the FIFO empty, and the words waiting in the FIFO.
    std::vector<StreamWord> DigitalStreamPlayed() const;
    std::uint64_t DigitalStreamUnderruns() const;
    std::size_t DigitalStreamFifoWords() const;

    // Analog outputs (analog_output.h describes them and the wiring); modules without them
    // report none.  Module time for the outputs: the counter clock on modules with counters,
    // else the digital stream's clock on modules with one, else real time since plugging.
    AnalogOutputsKind OutputsKind() const;
    std::vector<std::uint16_t> OutputCodes() const;
    std::vector<OutputCode> OutputHistory(unsigned output) const;
    // The volts an output gives now (board range and calibration table applied).
    double OutputVolts(unsigned output) const;
    std::uint16_t DacBoardRange() const;
    bool DacTableInUse(unsigned output) const;
    // The 2-byte answer of 0xB7 device to host on the modules whose output is in the stream.
    void SetDacRangeState(std::vector<std::uint8_t> reply);

    // Analog output streams of stream and slow-wave modules (dac_stream.h describes the
    // model).  Modules without them report an empty state and ignore the setters.
    DacStreamState DacState() const;
    // What the outputs played, one entry a word, oldest first; and forgetting it.
    std::vector<DacSample> DacPlayed() const;
    void ClearDacPlayed();
    // The clock: real time until a test takes it over; then only steps of `ticks` ticks.
    void UseSteppedDacClock();
    void StepDacClock(std::uint64_t ticks);
    // The zero-cost switch, and whether played words are logged (default on).
    void SetDacZeroCost(bool on);
    void SetDacLog(bool on);
    // The bulk write that takes the byte numbered `bytes` from now on (of the stream's pipe)
    // takes only up to it and fails with `error`, once.
    void FailDacWriteAfter(std::uint64_t bytes, std::uint32_t error);
    // Waits until a bulk write waits for room in the module's buffer (false when the time-out
    // passes first).
    bool WaitForDacWrite(std::chrono::milliseconds timeout) const;

    // The reset states the microcontroller went through (1 held, 0 released), in order.
    std::vector<std::uint8_t> ResetHistory() const;

    // The requests received, oldest first: all of them, or at least the newest
    // kTranscriptLength when there were more.  A bulk read keeps at most the first
    // kTranscriptReadBytes of the bytes it delivered, a write to an analog output stream of
    // the bytes it wrote (Transfer::count has them all).
    static constexpr std::size_t kTranscriptLength = 4096;
    static constexpr std::size_t kTranscriptReadBytes = 64;
    std::vector<Transfer> Transcript() const;
    void ClearTranscript();

  private:
    friend class Bus;
    friend class SimPlatform;
    std::uint32_t Control(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    std::vector<std::uint8_t> DeviceDescriptor() const;
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const;
    std::uint32_t Descriptor(const SetupPacket& setup, std::vector<std::uint8_t>& data) const;
    std::uint32_t MemoryWrite(const SetupPacket& setup, const std::vector<std::uint8_t>& data);

    const std::uint16_t pid_;
    const Transport transport_;
    const unsigned number_;   // the module's number on the bus, which its path carries
    bool fromLoader_ = false; // it came up from a loader-mode module given its firmware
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
    std::map<std::uint8_t, unsigned> waitingReads_;
    std::optional<std::pair<std::uint32_t, bool>> failNext_;
    unsigned failsLeft_ = 0; // transfers failNext_ still fails
    double slowRate_ = 0;    // bytes a second the IN pipes deliver, 0: as fast as asked
    std::chrono::steady_clock::time_point slowFree_{}; // when the slowed bus is free again
    std::optional<std::uint32_t> shortNext_;
    std::uint32_t shortWriteBytes_ = 0;
    unsigned shortWrites_ = 0;
    std::uint32_t Storage(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    std::uint32_t MultiFunction(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    std::uint32_t DigitalIO(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    std::vector<std::uint8_t> Levels() const;
    std::uint32_t CounterRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    std::uint32_t CounterWrite(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    void RunCounterClock();
    void ReadInputsFile();
    AnalogFrontEnd::Context AnalogContext();
    std::uint32_t AnalogRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    DigitalExtras::Lines ExtrasLines();
    std::uint32_t ExtrasRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    void SettleExtras();
    void ChangeInputs(const std::vector<std::uint8_t>& levels);
    void Reenumerate();
    std::uint32_t OutputRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data);
    std::uint32_t DacRequest(const SetupPacket& setup);
    void AdvanceOutputs() const;
    double OutputSeconds();
    void StreamWordPlayed(std::uint16_t word, double seconds);

    std::vector<std::uint8_t> memory_;
    std::vector<std::uint8_t> resets_;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> memoryWrites_;
    std::shared_ptr<Module> successor_;
    std::uint64_t serial_;
    std::vector<std::uint8_t> eeprom_;
    std::vector<std::uint8_t> flash_; // allocated on first use
    bool hasFlash_ = false;
    std::optional<std::vector<std::uint8_t>> firmwareQueryReply_;
    std::vector<std::uint8_t> pnp_;
    std::uint32_t streamStatus_ = 0;
    std::vector<std::uint8_t> defaults_;
    unsigned defaultsSaves_ = 0;
    unsigned defaultsRestores_ = 0;
    std::optional<std::uint16_t> tickDivisor_;
    std::vector<Transfer> transcript_;
    DigitalPorts dio_;
    std::vector<std::uint8_t> dioOut_;
    std::vector<std::uint8_t> dioDirections_;
    std::vector<std::uint8_t> dioTristates_;
    std::vector<std::uint8_t> dioIn_;
    CounterBlocks ctr_;
    std::vector<Counter8254> counterBlocks_;
    std::optional<std::uint16_t> selectedGate_;
    std::optional<std::array<std::uint8_t, 2>> waitGates_;
    std::map<std::uint8_t, unsigned> stalls_;
    struct ReadFaults {
        std::optional<std::uint64_t> failAfter;
        std::uint32_t failError = 0;
        std::optional<std::uint64_t> shortAfter;
        std::uint32_t shortLength = 0;
    };
    std::map<std::uint8_t, ReadFaults> readFaults_;
    std::map<std::uint8_t, bool> stalled_;
    std::uint64_t clockTicks_ = 0; // root-clock periods the blocks have run
    std::uint64_t ticksPerCounterRead_ = 0;
    std::uint64_t counterReads_ = 0;
    bool steppedClock_ = false;
    std::chrono::steady_clock::time_point clockEpoch_ = std::chrono::steady_clock::now();
    std::uint64_t ticksRun_ = 0;
    std::unique_ptr<AnalogFrontEnd> analog_;
    std::unique_ptr<DigitalStream> digitalStream_;
    DigitalStreamKind streamKind_;
    std::unique_ptr<AnalogOutputs> outputs_;
    std::chrono::steady_clock::time_point pluggedAt_ = std::chrono::steady_clock::now();
    std::unique_ptr<DigitalExtras> extras_;
    std::unique_ptr<DacStream> dac_;
    unsigned dacWaitingWrites_ = 0;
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
    // Puts a new module of the same product and transport into the port of `module`, which
    // is pulled first (if it was still plugged) and forgotten: the new module takes its place
    // in the interface lists, so a rediscovery finds the modules in the same order.
    std::shared_ptr<Module> Replace(const std::shared_ptr<Module>& module);
    // Removes every module and forgets every handle.
    void Reset();
    std::vector<std::shared_ptr<Module>> Modules() const;

    // Whether "WinUSB.dll" can be bound (true by default).
    void SetWinUsbAvailable(bool available);
    bool WinUsbAvailable() const;

    // Plugs a module whose serial number, EEPROM and flash are another's (a loader-mode
    // module coming back with its firmware).
    std::shared_ptr<Module> PlugSuccessor(const Module& loader);

    // Brings back a module that was unplugged: a new module in its port with its product
    // ID, transport, path, serial number, EEPROM, flash and firmware family, powered up
    // afresh; a module that came up from a loader-mode module comes back in loader mode
    // (its firmware gone).  It takes the other's place in the interface lists, so a
    // rediscovery finds it in the same slot.  A module still plugged is returned as it is.
    std::shared_ptr<Module> Replug(const std::shared_ptr<Module>& gone);

    // Plugs the modules of a KORIX_SIMULATE list.  Malformed entries are skipped and
    // described in `diagnostics`; returns the number of modules plugged.
    unsigned PlugList(const std::string& list, std::string* diagnostics);

    // Schedules the events of a KORIX_SIMULATE_EVENTS list (norvex/sim_events.h; the
    // actions are kEventActions), their times counted from this call, replacing those
    // scheduled before.  SLOT numbers the modules plugged now as the library's discovery
    // fills its slots: kernel-driver modules in the order plugged, then WinUSB modules, then
    // loader-mode modules (whose working successors take slots once given firmware); an
    // event follows its module through re-enumeration and replugging.  Bad entries and
    // events for a slot with no module are skipped and described in `diagnostics`; returns
    // the number of events scheduled.  An event takes effect when the simulation is next
    // used at or after its time (every request, discovery, and every transfer waiting in
    // the simulation, looks at the clock), so no thread of its own runs it.
    unsigned ScheduleEvents(const std::string& list, std::string* diagnostics);
    // Events scheduled and not yet taken effect.
    std::size_t PendingEvents() const;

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
    // Called with the bus lock held: runs the events that are due, and waits for the bus
    // signal until an event is due at the latest (and, with `poll`, a millisecond).
    void RunDueEvents();
    void WaitForSignal(std::unique_lock<BusLock>& lock, bool poll);
    void WaitUntil(std::unique_lock<BusLock>& lock, std::chrono::steady_clock::time_point until);
    struct Event {
        std::chrono::steady_clock::time_point due;
        unsigned action; // index into kEventActions
        std::uint32_t slot;
        double argument;
    };
    std::vector<Event> events_; // in time order
    std::size_t nextEvent_ = 0;
    std::vector<std::shared_ptr<Module>> slots_; // the module each event slot names now
    std::vector<std::shared_ptr<Module>> modules_;
    std::map<Handle, HandleInfo> handles_;
    Handle nextHandle_;
    unsigned nextSerial_ = 0;
    bool winUsbAvailable_ = true;
    std::unique_ptr<korix::os::Platform> platform_;
};

// What older firmware answers to the newer-firmware query (request 0xA3): its family, 2,
// without the newer features.  A module given this answer (SetFirmwareQueryReply, or
// "/oldfw" in KORIX_SIMULATE) runs the older firmware: the library finds the newer
// firmware absent (50), and the module stalls the newer firmware's requests.
inline const std::vector<std::uint8_t> kOlderFirmwareReply = {2, 0, 0};

// The variable of the simulated modules' scheduled events, and their actions:
//   unplug:SLOT          the module is pulled (Bus::Unplug)
//   replug:SLOT          it comes back (Bus::Replug)
//   stall:SLOT:PIPE      the pipe stalls (Module::StallPipe)
//   fail:SLOT:COUNT      the next COUNT transfers fail with ERROR_GEN_FAILURE (31), as the
//                        system reports a transfer the module did not answer
//   slow:SLOT:BYTES_PER_SECOND   the IN pipes deliver no faster (Module::SlowInPipes)
//   resume:SLOT          stalls and slowness end (Module::Resume)
inline constexpr const char* kEventsVariable = "KORIX_SIMULATE_EVENTS";
enum EventKind : unsigned { kUnplug, kReplug, kStall, kFail, kSlow, kResume };
// Constant (never a dynamic initialiser): the library's start-up reads it while static
// objects are still being made.
inline constexpr norvex::EventAction kEventActions[] = {
    {"unplug", norvex::EventArgument::kNone, ""},
    {"replug", norvex::EventArgument::kNone, ""},
    {"stall", norvex::EventArgument::kByte, "PIPE"},
    {"fail", norvex::EventArgument::kCount, "COUNT"},
    {"slow", norvex::EventArgument::kRate, "BYTES_PER_SECOND"},
    {"resume", norvex::EventArgument::kNone, ""},
};

// Parses one KORIX_SIMULATE entry ("8001", "0x8040/winusb", "0001/loader", "8010/oldfw",
// "8010/cyusb2/oldfw"); nullopt when malformed.  *olderFirmware (when not null) tells
// whether the entry asks for the older firmware.
std::optional<std::pair<std::uint16_t, Transport>> ParseEntry(const std::string& entry,
                                                              bool* olderFirmware = nullptr);

// Whether a device path or a handle is the simulation's, decided from the value alone
// (no lock is taken, no state read), so that a dispatcher can route every other call to
// the real system without touching the simulation.  Simulated paths carry a tag no
// system path has; simulated handles have both low bits set, which system handles and
// WinUSB interface handles (multiples of 4) never have.
bool IsSimulatedPath(const std::string& path);
bool IsSimulatedHandle(Handle h);

} // namespace korixsim
