// Simulated NORVEX PCI cards: a backend of TALMOR's platform interface.
//
// The simulation stands in for the system and the maker's PCI driver: it publishes one
// interface of the driver's class per card and answers the driver's I/O-control requests
// with their exact buffer layouts (device ID, BAR bases, single and string register reads
// and writes), as the wire contract (talmor_wire.h) gives them.  Each card has a 64 KiB
// register file; per-register read and write hooks model the parts behind registers: a
// card of a kind with analog parts has ADC sequencers, input signals and DAC outputs
// (sim_analog.h).  Tests read the transcript of every request a card received and inject
// driver failures.
//
// Interrupt waits and DMA transfers complete later, as the driver completes them: the
// request is left pending on the caller's overlapped record (997), and its end puts the
// status and byte count into the record and signals its event (overlapped.h).
//   - Interrupts: RaiseIrq completes the pending interrupt wait (with the status that the
//     system reports as 18), or is kept for the next wait or poll.  The poll request
//     succeeds when an interrupt was kept (and takes it), else fails with 258.  The abort
//     request ends a pending wait with 995.
//   - DMA: a transfer fills the caller's buffer with raw samples of sequencer 0 (the
//     channels 0 to the highest of its control register, in their ranges; see
//     AnalogModel::FillStream).  When it ends depends on the card's DMA mode: kPaced at
//     the sequencer's rate (base clock / divisor; divisor 0: never), counted from the
//     request, and completed when GetOverlappedResult waits for it or polls it;
//     kInstant at once, inside the request; kStepped when a test calls CompleteDma.  DMA
//     control command 0x10 (stop) and closing the handle end every pending transfer
//     with 995.  A transfer that does not end at once and comes without an overlapped
//     record fails with 997 and still runs: as on the system, whose wait for it on an
//     overlapped handle ends with any other request, the caller cannot wait for it.
//
// While the process exits (Windows: after the system has ended every other thread,
// perhaps inside the bus lock or the heap's) the cards answer nothing (1167), taking no
// lock, and the bus is left to the system rather than freed.
//
// It knows nothing of the library beyond the platform interface and the wire contract.
#pragma once

#include "norvex/sim_events.h"
#include "platform.h"
#include "sim_analog.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talmorsim {

using talmor::os::Handle;
using talmor::os::WString;

// The base clock that a card's register 12 holds unless a test sets another.
inline constexpr std::uint32_t kDefaultBaseClock = 40000000;

// One request a card received.
struct Request {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> in;  // the input buffer as sent
    std::uint32_t outSize = 0;     // the output size asked for
    std::vector<std::uint8_t> out; // the output delivered
    bool overlapped = false;
    bool ok = true;
    std::uint32_t error = 0;
};

class Card {
  public:
    // Answers a register read of `width` bytes (1, 2 or 4) at `offset`.
    using ReadHook = std::function<std::uint32_t(Card&, std::uint16_t offset, unsigned width)>;
    // Takes a register write; the value is already cut to the width.
    using WriteHook =
        std::function<void(Card&, std::uint16_t offset, unsigned width, std::uint32_t value)>;

    Card(std::uint32_t deviceId, unsigned serial);

    std::uint32_t DeviceId() const { return deviceId_; }
    // The interface path as enumeration reports it (may hold a NUL and more after it).
    WString Path() const;
    void SetPath(const WString& path);

    // The register file, without hooks and without a transcript entry.
    std::uint32_t Peek(std::uint16_t offset, unsigned width) const;
    void Poke(std::uint16_t offset, unsigned width, std::uint32_t value);
    // Hooks replace the register file's behaviour for reads or writes at one offset.
    void OnRead(std::uint16_t offset, ReadHook hook);
    void OnWrite(std::uint16_t offset, WriteHook hook);
    void SetBarBase(unsigned bar, std::uint32_t base);

    // Faults.  The next request (with code `onCode`, or any when 0) fails with `error`;
    // error 0 fails it and leaves the thread's last error 0.
    void FailNext(std::uint32_t error, std::uint32_t onCode = 0);
    // The next `count` requests (any code) fail with `error`.
    void FailRequests(unsigned count, std::uint32_t error);
    // The next single read of the register at `offset` fails with `error`.
    void FailNextRead(std::uint16_t offset, std::uint32_t error);
    // Runs `tap` on the thread of each request before the card answers it, with the bus
    // locked (requests the tap makes itself go through, untapped).  It returns whether
    // it stays installed for the next request.
    using RequestTap =
        std::function<bool(Card&, std::uint32_t code, const std::vector<std::uint8_t>& in)>;
    void OnRequest(RequestTap tap);
    // The next successful request delivers at most `bytes` bytes.
    void ShortNext(std::uint32_t bytes);
    // Opening the interface fails with `error` (0: opens again).
    void FailOpen(std::uint32_t error);
    // The system lists the interface but cannot give its path: enumeration leaves it out.
    void FailDetail(bool fail = true);

    // The card's ADC sequencers, inputs and DAC outputs; null for a card without them.
    AnalogModel* Analog() { return analog_.get(); }

    // DMA and interrupts (see above).
    enum class DmaMode { kPaced, kInstant, kStepped };
    void SetDmaMode(DmaMode mode);
    // kStepped: completes up to n pending transfers, oldest first, from the calling
    // thread; the number completed (hung transfers are left alone).
    unsigned CompleteDma(unsigned n = 1);
    // Transfers pending now; transfers completed with data since the card was plugged.
    unsigned PendingDma() const;
    std::uint64_t CompletedDma() const;
    // DMA control commands (first byte of each control request) received.
    std::vector<std::uint8_t> DmaCommands() const;
    // Whether a transfer writes its samples (on at first).  Off: the buffer keeps what it
    // held, a DMA that costs the processor nothing (benchmarks).
    void SetDmaFill(bool on);
    // Raises the card's interrupt.
    void RaiseIrq();
    bool IrqWaitPending() const;
    // Faults: the next transfer ends with `error` instead of data; the next transfer
    // never ends by itself (a DMA stop, closing the handle or removal ends it).
    void FailNextDma(std::uint32_t error);
    void HangNextDma();
    // While stalled, as a card whose clock stopped, no transfer ends by itself (kPaced and
    // kInstant; a DMA stop, closing the handle or removal still end them).  Ending the stall
    // lets the pending transfers run again from then, each taking its time anew.
    void StallDma(bool stalled);
    // The card is removed: pending requests end with 1167, later requests fail with it.
    void Remove();

    std::vector<Request> Transcript() const;
    void ClearTranscript();
    // Whether requests are recorded (on at first); off for long runs such as benchmarks.
    void RecordTranscript(bool on);
    // Handles open on the card now.
    unsigned OpenHandles() const;

  private:
    friend class SimPlatform;
    friend class Bus;
    // Runs one request; returns 0 or the error it fails with.
    std::uint32_t Answer(std::uint32_t code, const std::vector<std::uint8_t>& in,
                         std::uint32_t outSize, std::vector<std::uint8_t>& out);
    std::uint32_t ReadRegister(std::uint16_t offset, unsigned width);
    void WriteRegister(std::uint16_t offset, unsigned width, std::uint32_t value);

    // A request left pending on an overlapped record.
    struct Pending {
        enum class Kind { kIrq, kDma } kind;
        Handle handle;
        talmor::os::Overlapped* overlapped;
        void* out;
        std::uint32_t size;
        std::uint32_t error; // ends with this error instead of data
        bool hung;           // ends only by stop, close or removal
        std::uint64_t dueNs; // kPaced: when it ends (steady clock)
    };
    // Fills a transfer's buffer (or not) and ends the request; the record is not touched
    // after its event is signalled.
    void Finish(const Pending& p, std::uint32_t error);
    // Ends every pending request of a kind (and handle, unless kInvalidHandle) with error.
    void EndPending(Pending::Kind kind, Handle handle, std::uint32_t error);
    // kPaced: ends the transfers that are due; the next due time (0: none pending).
    std::uint64_t EndDue();
    std::uint64_t TransferNs(std::uint32_t bytes);
    bool HandleOverlapped(Handle h, std::uint32_t code, const std::vector<std::uint8_t>& in,
                          void* out, std::uint32_t outSize, std::uint32_t* returned,
                          talmor::os::Overlapped* overlapped, Request& r);

    const std::uint32_t deviceId_;
    WString path_;
    std::vector<std::uint8_t> registers_;
    std::map<std::uint16_t, ReadHook> readHooks_;
    std::map<std::uint16_t, WriteHook> writeHooks_;
    std::uint32_t bars_[6];
    std::optional<std::pair<std::uint32_t, std::uint32_t>> failNext_; // error, code
    unsigned failsLeft_ = 0; // requests failNext_ still fails
    bool dmaStalled_ = false;
    std::optional<std::uint32_t> shortNext_;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> failRead_; // offset, error
    RequestTap tap_;
    std::uint32_t failOpen_ = 0;
    bool failDetail_ = false;
    std::vector<Request> transcript_;
    bool recording_ = true;
    unsigned openHandles_ = 0;
    std::unique_ptr<AnalogModel> analog_;
    DmaMode dmaMode_ = DmaMode::kPaced;
    bool dmaFill_ = true;
    std::vector<Pending> pending_;
    unsigned irqLatched_ = 0;
    std::optional<std::uint32_t> failNextDma_;
    bool hangNextDma_ = false;
    bool removed_ = false;
    std::uint64_t completedDma_ = 0;
    std::vector<std::uint8_t> dmaCommands_;
};

// Every simulated card of this process.
class Bus {
  public:
    static Bus& Instance();

    std::shared_ptr<Card> Plug(std::uint32_t deviceId);
    // Removes every card and forgets every handle and set.
    void Reset();
    std::vector<std::shared_ptr<Card>> Cards() const;

    // Plugs the cards of a TALMOR_SIMULATE list ("0C40,0xC0E8").  Malformed entries are
    // skipped and described in `diagnostics`, one line each; returns the number of cards
    // plugged.
    unsigned PlugList(const std::string& list, std::string* diagnostics);
    // Sets input signals from a TALMOR_SIMULATE_INPUTS list
    // ("0/0/3=2.5,0/1/0=sine 4 1000 0 1,1/0/7=dac1": card of the plugged list, sequencer,
    // channel, then a waveform (norvex/waveform.h) or the DAC output it is looped from),
    // in order, a later entry for an input replacing an earlier one.  An entry without
    // "=" names a text file of entries, one a line (blank lines and lines starting with #
    // skipped), applied where it stands in the list.  Malformed entries, entries for a card
    // that is not plugged or has no analog inputs, and files that cannot be read are
    // skipped and described in `diagnostics`, one line each.
    void SetInputsList(const std::string& list, std::string* diagnostics);

    // Schedules the events of a TALMOR_SIMULATE_EVENTS list (norvex/sim_events.h; the
    // actions are kEventActions), their times counted from this call, replacing those
    // scheduled before; BOARD counts the cards plugged, from 0.  Bad entries and events for
    // a card that is not plugged are skipped and described in `diagnostics`; returns the
    // number of events scheduled.  An event takes effect when the simulation is next used
    // at or after its time (every request, and every wait for a transfer, looks at the
    // clock), so no thread of its own runs it.
    unsigned ScheduleEvents(const std::string& list, std::string* diagnostics);
    std::size_t PendingEvents() const;

    // The platform backend that answers for the simulated cards.
    talmor::os::Platform& Platform();

    // Whether a path or handle is one of the simulation's, told from its value alone
    // (without taking any lock), so that a router in front of the system and the
    // simulation sends the system's own calls straight on.  Simulated paths carry a tag
    // of their own; simulated handles are never multiples of 4, as every system handle is.
    static bool OwnsPath(const WString& path);
    static bool OwnsHandle(Handle h);

  private:
    Bus();
    friend class SimPlatform;
    // Called with the bus lock held: runs the events that are due; when the next is due
    // (steady clock, ns; 0: none).
    void RunDueEvents();
    std::uint64_t NextEventNs() const;
    struct Event {
        std::uint64_t dueNs;
        unsigned action; // index into kEventActions
        std::uint32_t board;
        double argument;
    };
    std::vector<Event> events_; // in time order
    std::size_t nextEvent_ = 0;
    std::vector<std::shared_ptr<Card>> cards_;
    std::map<Handle, std::shared_ptr<Card>> handles_;
    Handle nextHandle_;
    unsigned nextSerial_ = 0;
    std::unique_ptr<talmor::os::Platform> platform_;
};

// The variable of the simulated cards' scheduled events, and their actions:
//   fail:BOARD:COUNT   the next COUNT driver requests fail with ERROR_GEN_FAILURE (31), as a
//                      device request the card did not answer
//   dmastall:BOARD     transfers stop ending (Card::StallDma)
//   resume:BOARD       they run again
inline constexpr const char* kEventsVariable = "TALMOR_SIMULATE_EVENTS";
enum EventKind : unsigned { kFail, kDmaStall, kResume };
// Constant (never a dynamic initialiser): the library's start-up reads it while static
// objects are still being made.
inline constexpr norvex::EventAction kEventActions[] = {
    {"fail", norvex::EventArgument::kCount, "COUNT"},
    {"dmastall", norvex::EventArgument::kNone, ""},
    {"resume", norvex::EventArgument::kNone, ""},
};

// Parses one TALMOR_SIMULATE entry ("0C40", "0xc0e8", blanks around it allowed); nullopt
// when malformed.
std::optional<std::uint16_t> ParseEntry(const std::string& entry);

} // namespace talmorsim
