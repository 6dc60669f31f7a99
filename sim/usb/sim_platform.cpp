// The platform side of the simulated modules: interface lists, opening and closing, the
// driver's I/O-control requests and the WinUSB calls, answered as the system answers them.
#include "module.h"

#include "driver_request.h"
#include "interface_classes.h"
#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "requests.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace korixsim {

// Apart from CurrentThreadId, each call takes the bus lock and runs the bus's due events before it
// looks at any state, so a removal that has fallen due is seen by the call that follows it. File
// handles and WinUSB interface handles share the bus's one table, told apart by the entry's iface
// flag. Transfers that reach a module end in Record(), which keeps the transcript and sets the
// last error; calls that fail on the handle itself go through Fail() and leave no transcript
// entry.
class SimPlatform final : public os::Platform {
  public:
    explicit SimPlatform(Bus& bus) : bus_(bus) {}

    std::vector<std::string> ListInterfacePaths(const os::Guid& cls) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        std::vector<std::string> paths;
        for (auto& m : bus_.modules_) {
            if (!m->plugged_) continue;
            const Transport t = m->transport_;
            // A module is listed under one interface class only, the one its transport belongs to;
            // both CyUSB transports share a class. An unplugged module is skipped, so its path
            // vanishes from the list while the module object stays on the bus.
            if ((t == Transport::WinUSB && cls == korix::kWinUsbInterfaceClass) ||
                (t == Transport::Loader && cls == korix::kGenericDriverInterfaceClass) ||
                ((t == Transport::CyUSB3 || t == Transport::CyUSB2) &&
                 cls == korix::kDriverInterfaceClass))
                paths.push_back(m->path_);
        }
        return paths;
    }

    // Sharing is kept with two counts per module. With one shared open, a further shared open
    // succeeds and an exclusive one fails; with one exclusive open, both kinds fail with a sharing
    // violation. A path that is unknown or belongs to an unplugged module gives "file not found".
    Handle OpenDevicePath(const std::string& path, bool shared) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        for (auto& m : bus_.modules_) {
            if (!m->plugged_ || m->path_ != path) continue;
            // Tested before the sharing counts, so a module set to refuse opens answers "access
            // denied" even when it is already open elsewhere.
            if (m->refuseOpens_) {
                Fail(err::kAccessDenied);
                return os::kInvalidHandle;
            }
            if (m->openExclusive_ > 0 || (!shared && m->openShared_ > 0)) {
                Fail(err::kSharingViolation);
                return os::kInvalidHandle;
            }
            (shared ? m->openShared_ : m->openExclusive_)++;
            // The handle remembers whether it was exclusive, as CloseHandle must lower the same
            // count that was raised here.
            return NewHandle(m, false, !shared);
        }
        Fail(err::kFileNotFound);
        return os::kInvalidHandle;
    }

    bool CloseHandle(Handle h) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        auto it = bus_.handles_.find(h);
        // An interface handle is refused here and must go to WinUsbFree: it was never counted as
        // an open, so closing it this way would put the counts out of step.
        if (it == bus_.handles_.end() || it->second.iface) return Fail(err::kInvalidHandle), false;
        // The reference is used before the table entry is erased, since that entry may be what
        // keeps the module alive.
        auto& m = *it->second.module;
        (it->second.exclusive ? m.openExclusive_ : m.openShared_)--;
        bus_.handles_.erase(it);
        return true;
    }

    // Checks run from the handle outwards: unknown handle, interface handle, unplugged module,
    // injected fault, and only then the request itself. From the second check on, failures are
    // recorded in the module's transcript.
    bool DeviceIoControl(Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned) override {
        std::unique_lock lock(BusMutex());
        bus_.RunDueEvents();
        // Cleared first, so that a failing request reports 0 bytes; the real count is stored only
        // on success.
        if (returned) *returned = 0;
        Transfer t(Transfer::Kind::IoControl);
        t.code = code;
        t.handle = h;
        const auto* inBytes = static_cast<const std::uint8_t*>(in);
        // The transcript's block holds at most the request header, or less when the caller's input
        // is shorter; the payload goes into t.data.
        t.block.assign(inBytes, inBytes + std::min(inSize, korix::kDriverRequestSize));
        auto it = bus_.handles_.find(h);
        if (it == bus_.handles_.end()) return Fail(err::kInvalidHandle), false;
        // A shared pointer of its own, because Bulk() lets go of the lock while it waits and
        // another thread may close the handle, and with it the table's share of the module.
        auto module = it->second.module;
        Module& m = *module;
        // WinUSB's interface handles are no file handles: Windows refuses driver requests
        // on them as it refuses any unknown handle.
        if (it->second.iface) return Record(m, t, err::kInvalidHandle);
        if (!m.plugged_) return Record(m, t, err::kDeviceNotConnected);
        if (auto f = TakeFault(m)) return Record(m, t, *f);

        std::uint32_t result = 0, count = 0;
        switch (code) {
        case korix::ioctl::kDriverVersion:
        case korix::ioctl::kUSBSpeed: {
            if (outSize < 4) {
                result = err::kInvalidParameter;
                break;
            }
            const std::uint32_t v = code == korix::ioctl::kUSBSpeed ? m.speed_ : m.driverVersion_;
            std::memcpy(out, &v, 4);
            count = 4;
            break;
        }
        case korix::ioctl::kControlTransfer: {
            // Both buffers must hold a whole request header. The subtractions of the header size
            // from inSize and outSize further down rely on this, as they are unsigned and would
            // wrap round.
            if (inSize < korix::kDriverRequestSize || outSize < korix::kDriverRequestSize) {
                result = err::kInvalidParameter;
                break;
            }
            const auto r = korix::LoadDriverRequest(in);
            t.setup = {r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength};
            // Bit 7 of the request type gives the direction: set means from the module to the
            // host.
            const bool read = (r.bmRequestType & 0x80) != 0;
            std::vector<std::uint8_t> data;
            if (!read) {
                // The payload is the shorter of what the request asks for and what follows the
                // header: a wLength of 64 with 16 bytes behind the header sends 16.
                const std::uint32_t n =
                    std::min<std::uint32_t>(r.wLength, inSize - korix::kDriverRequestSize);
                data.assign(inBytes + korix::kDriverRequestSize,
                            inBytes + korix::kDriverRequestSize + n);
            }
            result = m.Control(t.setup, data);
            if (result == 0 && read) {
                // A reply longer than the room behind the header is cut to fit, and the count
                // returned covers the header as well as the bytes copied.
                const std::uint32_t n = std::min<std::uint32_t>(
                    static_cast<std::uint32_t>(data.size()), outSize - korix::kDriverRequestSize);
                // The request header is echoed in front of the reply. Callers may pass one buffer
                // as both input and output, hence memmove, which allows overlap.
                std::memmove(out, in, korix::kDriverRequestSize);
                if (n > 0)
                    std::memcpy(static_cast<std::uint8_t*>(out) + korix::kDriverRequestSize,
                                data.data(), n);
                data.resize(n);
                count = korix::kDriverRequestSize + n;
            } else if (result == 0) {
                // A write that succeeds counts the whole input, header included, whatever part of
                // it went to the module.
                count = inSize;
            }
            t.data = std::move(data);
            break;
        }
        case korix::ioctl::kAbortPipe:
            if (inSize < 1) {
                result = err::kInvalidParameter;
                break;
            }
            // A waiting transfer compares this counter with the value it saw at its start, so it
            // learns of the abort even if it wakes much later. The abort also clears a stall, and
            // the signal is what gets the waiting threads to look.
            m.aborts_[inBytes[0]]++;
            m.stalled_[inBytes[0]] = false;
            BulkSignal().notify_all();
            break;
        case korix::ioctl::kBulkTransfer: {
            if (inSize < korix::kDriverRequestSize) {
                result = err::kInvalidParameter;
                break;
            }
            const auto r = korix::LoadDriverRequest(in);
            // Waits inside with the lock released, so what was looked up before this call may have
            // changed after it; only the module is held.
            result = Bulk(lock, m, r.EndpointAddress, out, outSize, &count, t.data, r.Timeout);
            t.count = count;
            // Looks the handle up again by its number, as the old iterator may no longer be valid.
            // The request then fails even if its bytes were moved, and the transcript still has
            // their count.
            if (!bus_.handles_.count(h)) result = err::kInvalidHandle; // closed meanwhile
            break;
        }
        default:
            result = err::kInvalidFunction;
        }
        if (result == 0 && returned) *returned = count;
        return Record(m, t, result);
    }

    bool BindWinUsb() override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        return bus_.winUsbAvailable_;
    }

    // The interface handle holds a share of the module but adds nothing to the open counts, so it
    // neither blocks nor permits other opens. It needs a file handle to start from; an interface
    // handle will not do.
    bool WinUsbInitialize(Handle file, Handle* iface) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        auto it = bus_.handles_.find(file);
        if (it == bus_.handles_.end() || it->second.iface) return Fail(err::kInvalidHandle), false;
        if (!it->second.module->plugged_) return Fail(err::kDeviceNotConnected), false;
        *iface = NewHandle(it->second.module, true, false);
        return true;
    }

    bool WinUsbFree(Handle iface) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        auto it = bus_.handles_.find(iface);
        if (it == bus_.handles_.end() || !it->second.iface) return Fail(err::kInvalidHandle), false;
        bus_.handles_.erase(it);
        return true;
    }

    bool WinUsbControlTransfer(Handle iface, const SetupPacket& setup, void* buffer,
                               std::uint32_t length, std::uint32_t* transferred) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        Transfer t(Transfer::Kind::WinUsbControl);
        t.setup = setup;
        t.handle = iface;
        // The transcript keeps the setup packet's raw bytes as well as its fields, the counterpart
        // of the driver request's header in DeviceIoControl.
        const auto* s = reinterpret_cast<const std::uint8_t*>(&setup);
        t.block.assign(s, s + sizeof setup);
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        std::vector<std::uint8_t> data;
        const bool read = (setup.RequestType & 0x80) != 0;
        // The buffer's length and the packet's own length both bound the data stage: a 64-byte
        // buffer with a packet length of 18 moves at most 18 bytes. A module's shorter reply is
        // passed on short.
        const std::uint32_t n = std::min<std::uint32_t>(length, setup.Length);
        if (!read)
            data.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + n);
        const std::uint32_t result = m->Control(setup, data);
        if (result == 0) {
            if (read) {
                data.resize(std::min<std::size_t>(data.size(), n));
                if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
            }
            // For a read this is what was delivered after the cut, for a write what was sent.
            if (transferred) *transferred = static_cast<std::uint32_t>(read ? data.size() : n);
        }
        t.data = std::move(data);
        return Record(*m, t, result);
    }

    bool WinUsbGetDescriptor(Handle iface, std::uint8_t type, std::uint8_t index,
                             std::uint16_t language, void* buffer, std::uint32_t length,
                             std::uint32_t* transferred) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        Transfer t(Transfer::Kind::WinUsbDescriptor);
        t.handle = iface;
        // The language goes in low byte first: 0x0409 is kept as 09 04.
        t.block = {type, index, static_cast<std::uint8_t>(language & 0xFF),
                   static_cast<std::uint8_t>(language >> 8)};
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        // Types 1 and 3 are USB's device and string descriptors. Any other type, and a string the
        // module returns empty, ends as a general failure.
        std::vector<std::uint8_t> d = type == 1   ? m->DeviceDescriptor()
                                      : type == 3 ? m->StringDescriptor(index)
                                                  : std::vector<std::uint8_t>{};
        if (d.empty()) return Record(*m, t, err::kGenFailure);
        std::size_t n = std::min<std::size_t>(d.size(), length);
        // A one-time shortening: it is used up by the first descriptor that gets this far, and it
        // can only lower the length, never raise it above the buffer's.
        if (m->shortNext_) n = std::min<std::size_t>(n, *m->shortNext_), m->shortNext_.reset();
        std::memcpy(buffer, d.data(), n);
        if (transferred) *transferred = static_cast<std::uint32_t>(n);
        t.data.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
        return Record(*m, t, 0);
    }

    bool WinUsbQueryInterfaceSettings(Handle iface, std::uint8_t alt,
                                      os::InterfaceDescriptor* desc) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        Transfer t(Transfer::Kind::WinUsbQuery);
        // Pipe queries are recorded under the same kind with the pipe's index here; 0xFF marks the
        // query for the interface itself.
        t.code = 0xFF;
        t.handle = iface;
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        // Alternate setting 0 is the only one, and "no more items" is the answer that ends a
        // caller's loop over the settings.
        if (alt != 0) return Record(*m, t, err::kNoMoreItems);
        *desc = {9, 4, 0, 0, static_cast<std::uint8_t>(m->endpoints_.size()), 0xFF, 0, 0, 0};
        return Record(*m, t, 0);
    }

    bool WinUsbQueryPipe(Handle iface, std::uint8_t alt, std::uint8_t pipeIndex,
                         os::PipeInformation* info) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        Transfer t(Transfer::Kind::WinUsbQuery);
        t.code = pipeIndex;
        t.handle = iface;
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        // The index is the endpoint's place in the module's list, not its address. With two
        // endpoints, 0 and 1 answer and 2 ends the caller's loop.
        if (alt != 0 || pipeIndex >= m->endpoints_.size()) return Record(*m, t, err::kNoMoreItems);
        const Endpoint& ep = m->endpoints_[pipeIndex];
        *info = {ep.type, ep.address, ep.maxPacket, 0};
        return Record(*m, t, 0);
    }

    bool WinUsbWritePipe(Handle iface, std::uint8_t pipe, const void* buffer, std::uint32_t length,
                         std::uint32_t* transferred) override {
        // The cast only lets both directions share Pipe(). Bulk() takes the direction from the top
        // bit of the pipe's address; the kind serves the transcript.
        return Pipe(Transfer::Kind::WinUsbWritePipe, iface, pipe, const_cast<void*>(buffer), length,
                    transferred);
    }

    bool WinUsbReadPipe(Handle iface, std::uint8_t pipe, void* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override {
        return Pipe(Transfer::Kind::WinUsbReadPipe, iface, pipe, buffer, length, transferred);
    }

    bool WinUsbAbortPipe(Handle iface, std::uint8_t pipe) override {
        std::lock_guard lock(BusMutex());
        bus_.RunDueEvents();
        Transfer t(Transfer::Kind::WinUsbAbortPipe);
        t.code = pipe;
        t.handle = iface;
        Module* m = Interface(iface);
        if (!m) return false;
        if (auto e = Precheck(*m, t)) return Record(*m, t, *e);
        // Same steps as the driver's abort request, so transfers waiting in Bulk(), DacWrite() or
        // StreamWrite() end alike whichever way the abort came.
        m->aborts_[pipe]++;
        m->stalled_[pipe] = false;
        BulkSignal().notify_all();
        return Record(*m, t, 0);
    }

    std::uint32_t CurrentThreadId() override { return ThreadNumber(); }

  private:
    Handle NewHandle(const std::shared_ptr<Module>& m, bool iface, bool exclusive) {
        // Numbers only go up, by 4 each time, so a closed handle's number is not given to the next
        // one opened, and using the old handle fails as invalid.
        const Handle h = bus_.nextHandle_;
        bus_.nextHandle_ += 4;
        bus_.handles_[h] = {m, iface, exclusive};
        return h;
    }

    // Finds the module behind an interface handle. On null the last error is already set, so
    // callers just return false. The pointer is borrowed from the table and is used only while the
    // lock is held throughout.
    Module* Interface(Handle iface) {
        auto it = bus_.handles_.find(iface);
        if (it == bus_.handles_.end() || !it->second.iface) {
            Fail(err::kInvalidHandle);
            return nullptr;
        }
        return it->second.module.get();
    }

    // An injected fault as the result code Record() takes.
    std::optional<std::uint32_t> TakeFault(Module& m) {
        // Copied before the count is touched, because the last use clears it. With failsLeft_ at 3
        // the next three transfers fail: the count goes to 2, then 1, and the third clears the
        // fault. A count of 0 or 1 gives a single failure.
        auto f = m.failNext_;
        if (m.failsLeft_ <= 1) {
            m.failNext_.reset();
            m.failsLeft_ = 0;
        } else {
            --m.failsLeft_;
        }
        if (!f) return std::nullopt;
        // The pair's second value says whether the last error is to be set at all. An error of 0
        // cannot be returned as it is, since Record() takes 0 for success, so it gets a code of
        // its own.
        if (!f->second) return kFailUntouched;
        return f->first == 0 ? kFailNoError : f->first;
    }

    // Unplugged modules and injected faults, common to the WinUSB calls.
    std::optional<std::uint32_t> Precheck(Module& m, Transfer&) {
        // Comes before the fault, so that calls on an unplugged module do not use up injected
        // failures.
        if (!m.plugged_) return err::kDeviceNotConnected;
        if (auto f = TakeFault(m)) return *f;
        return std::nullopt;
    }

    // Appends the transfer to the module's transcript and reports its outcome the way
    // the system does: false with the thread's last error set (to 0 for kFailNoError,
    // left alone for kFailUntouched).
    bool Record(Module& m, Transfer& t, std::uint32_t result) {
        t.thread = ThreadNumber();
        t.ok = result == 0;
        t.error = (result == kFailNoError || result == kFailUntouched) ? 0 : result;
        // Read out now because the transfer is moved into the transcript before the last error is
        // set.
        const std::uint32_t error = t.error;
        auto& transcript = m.transcript_;
        // Trimmed only at twice the length to keep, and then to the newest half. Were the length
        // 1000, the transcript would grow to 2000 entries and drop to 1000, so the costly erase is
        // rare and at least the last 1000 stay.
        if (transcript.size() >= 2 * Module::kTranscriptLength)
            transcript.erase(transcript.begin(), transcript.end() - static_cast<std::ptrdiff_t>(
                                                                        Module::kTranscriptLength));
        transcript.push_back(std::move(t));
        if (result == 0) return true;
        if (result != kFailUntouched) norvex::SetLastError(error);
        return false;
    }

    // One bulk transfer; a read waits for data, an abort of the pipe or an unplug, and
    // through the kernel driver for at most its request's time-out (this driver counts it
    // in seconds; 0: none), after which it fails as the driver's does (121).
    static constexpr std::uint32_t kStreamPieceBytes = 1u << 20;

    // The lock is held on entry and on return but let go during waits, so conditions are tested
    // again after each one. The direction is the endpoint's top bit. On failure *count is left as
    // the caller set it, which is 0 in both callers; `moved` receives bytes for the transcript.
    std::uint32_t Bulk(std::unique_lock<BusLock>& lock, Module& m, std::uint8_t endpoint,
                       void* buffer, std::uint32_t length, std::uint32_t* count,
                       std::vector<std::uint8_t>& moved, std::uint32_t timeoutSeconds = 0) {
        // The caller's buffer is used directly; like the system, fail rather than fault on
        // memory that cannot be read or written, and check all of it when the transfer is
        // asked for (before waiting for data, or taking a length the buffer does not have).
        if (!((endpoint & 0x80) ? norvex::CallerWritable(buffer, length)
                                : norvex::CallerReadable(buffer, length)))
            return err::kNoAccess;
        if (!(endpoint & 0x80)) {
            // A write to a stalled pipe fails at once and does not use up one of the shortened
            // writes.
            if (m.stalled_[endpoint]) return err::kGenFailure;
            // Shortened before the write is handed on, so it applies to the analog output stream,
            // the digital stream and the plain store alike; the caller sees success with a smaller
            // count.
            if (m.shortWrites_ != 0) {
                --m.shortWrites_;
                length = std::min(length, m.shortWriteBytes_);
            }
            if (m.dac_ && endpoint == m.dac_->Pipe())
                return DacWrite(lock, m, endpoint, buffer, length, count, moved);
            // Checked before a copy is made: a length the caller's memory does not hold is
            // refused, whatever its size.
            if (!norvex::CallerReadable(buffer, length)) return err::kNoAccess;
            moved.resize(length);
            if (!norvex::SafeRead(moved.data(), buffer, length)) return err::kNoAccess;
            // Only while the stream is writing. At other times bytes for this endpoint are
            // collected in bulkOut_ like those of any other.
            if (m.digitalStream_ && endpoint == korix::req::kEndpointOut02 &&
                m.digitalStream_->Writing())
                return StreamWrite(lock, m, endpoint, moved, count);
            auto& sink = m.bulkOut_[endpoint];
            sink.insert(sink.end(), moved.begin(), moved.end());
            *count = length;
            return 0;
        }
        // A read of nothing succeeds without waiting, and leaves injected faults in place.
        if (length == 0) return *count = 0, 0;
        // The counts at the start of this read. Aborts made earlier do not end it; one made during
        // a wait does, even though the stall flag may have been cleared by then.
        const unsigned aborts = m.aborts_[endpoint];
        const unsigned stalls = m.stalls_[endpoint];
        Module::ReadFaults& faults = m.readFaults_[endpoint];
        const bool stream = m.analog_ && endpoint == korix::req::kEndpointIn86;
        DigitalStream* digital =
            endpoint == korix::req::kEndpointIn86 && m.digitalStream_ && m.digitalStream_->Reading()
                ? m.digitalStream_.get()
                : nullptr;
        auto& q = m.bulkIn_[endpoint];
        // The most this read may deliver: its length, a short packet due now, or up to the
        // next fault's mark.
        auto allowed = [&] {
            // With shortAfter at 100 and reads of 64, the first read may take 64 and the second
            // 36, which brings the mark to 0. The third then gets at most shortLength bytes.
            // Stopping at the mark keeps a fault from falling in the middle of a read.
            std::uint32_t want = length;
            if (faults.shortAfter && *faults.shortAfter == 0)
                want = std::min(want, faults.shortLength);
            for (const auto& mark : {faults.failAfter, faults.shortAfter})
                if (mark && *mark != 0)
                    want = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, *mark));
            return want;
        };
        // Bytes ready: those queued, else what the analog stream has.
        auto ready = [&]() -> std::uint32_t {
            const std::uint32_t want = allowed();
            if (want == 0) return 0;
            // Queued bytes go out before any stream data, and the copying below makes the same
            // choice. A read does not wait to be filled: it ends with what the queue has.
            if (!q.empty())
                return static_cast<std::uint32_t>(std::min<std::size_t>(want, q.size()));
            if (digital) return digital->ReadReady(want);
            if (!stream) return 0;
            AnalogFrontEnd::Context ctx = m.AnalogContext();
            return m.analog_->StreamReady(want, ctx);
        };
        // Reasons to stop waiting without data. A short packet of length 0 is among them because
        // ready() would stay at 0 for it and the read would never end.
        auto ended = [&] {
            return m.aborts_[endpoint] != aborts || m.stalls_[endpoint] != stalls || !m.plugged_ ||
                   m.stalled_[endpoint] || (faults.failAfter && *faults.failAfter == 0) ||
                   (faults.shortAfter && *faults.shortAfter == 0 && faults.shortLength == 0);
        };
        std::uint32_t n = 0;
        if (!ended() && (n = ready()) == 0) {
            // Counted while the lock is held and then signalled, so a thread watching for a
            // waiting read can see it. Every way out of the loop passes the matching decrement.
            ++m.waitingReads_[endpoint];
            BulkSignal().notify_all();
            const auto deadline = timeoutSeconds == 0 ? std::chrono::steady_clock::time_point::max()
                                                      : std::chrono::steady_clock::now() +
                                                            std::chrono::seconds(timeoutSeconds);
            bool timedOut = false;
            for (;;) {
                // A stream paced by the running counter clock gets its samples as time
                // passes, with no one to signal them: look again every millisecond.
                const bool poll = (stream && m.analog_->StreamFollowsClock() && !m.steppedClock_) ||
                                  (digital && digital->FollowsRealTime());
                if (timeoutSeconds == 0)
                    bus_.WaitForSignal(lock, poll);
                else
                    bus_.WaitUntil(lock, poll
                                             ? std::min(deadline, std::chrono::steady_clock::now() +
                                                                      std::chrono::milliseconds(1))
                                             : deadline);
                // Tested before the deadline, so data or an abort that arrives just as time runs
                // out still wins over the time-out.
                if (ended() || (n = ready()) != 0) break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    timedOut = true;
                    break;
                }
            }
            --m.waitingReads_[endpoint];
            if (timedOut) return err::kSemTimeout;
        }
        // A slowed bus: the read ends once its bytes have crossed at the module's rate,
        // after the reads before it.
        if (n != 0 && m.slowRate_ > 0 && !ended()) {
            // Reads queue up behind slowFree_. At 100000 bytes a second a 1000-byte read takes 10
            // ms, and a second one started at the same moment ends after 20 ms. Setting the rate
            // to 0 meanwhile lets a waiting read go.
            const auto now = std::chrono::steady_clock::now();
            const auto done = std::max(now, m.slowFree_) +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(n / m.slowRate_));
            m.slowFree_ = done;
            while (m.slowRate_ > 0 && !ended() && std::chrono::steady_clock::now() < done)
                bus_.WaitUntil(lock, done);
            // The lock was free during the wait and another read may have taken bytes, so the
            // amount is checked again before copying.
            n = std::min(n, ready());
        }
        // The order decides which error is reported when several apply: removal, then abort, then
        // stall, then an injected fault. The abort must precede the stall test, since aborting
        // clears the stall flag.
        if (!m.plugged_) return err::kDeviceNotConnected;
        if (m.aborts_[endpoint] != aborts) return err::kOperationAborted;
        if (m.stalls_[endpoint] != stalls || m.stalled_[endpoint]) return err::kGenFailure;
        // The fault fires once, when the bytes before it have been delivered, and is then gone;
        // the next read goes on as usual.
        if (faults.failAfter && *faults.failAfter == 0) {
            faults.failAfter.reset();
            return faults.failError;
        }
        if (faults.shortAfter && *faults.shortAfter == 0) {
            // Cleared here, before the marks are counted down at the end, so the short packet's
            // own bytes are not charged to it.
            faults.shortAfter.reset();
            if (n == 0) return *count = 0, 0; // a zero-length packet
        }
        auto* out = static_cast<std::uint8_t*>(buffer);
        if (!q.empty()) {
            moved.assign(q.begin(), q.begin() + n);
            // The queue is emptied only after the copy has worked, so a failed write to the
            // caller's memory loses no data.
            if (!norvex::SafeWrite(buffer, moved.data(), n)) return err::kNoAccess;
            q.erase(q.begin(), q.begin() + n);
            if (moved.size() > Module::kTranscriptReadBytes)
                moved.resize(Module::kTranscriptReadBytes);
        } else {
            // Made straight into the caller's buffer, once it is known to be writable.
            if (!norvex::CallerWritable(buffer, n)) return err::kNoAccess;
            if (digital) {
                // The module's first two level bytes make one 16-bit word, the first one low: 0x12
                // and 0x34 give 0x3412. Missing bytes count as 0.
                const std::vector<std::uint8_t> levels = m.Levels();
                digital->Read(out, n,
                              static_cast<std::uint16_t>((levels.empty() ? 0 : levels[0]) |
                                                         (levels.size() > 1 ? levels[1] : 0) << 8));
            } else {
                // A megabyte at a time, letting the bus go in between: a long read leaves
                // other transfers (other modules' too) their turn, as a real bus does.  A
                // removal or an abort in between ends the read as it would a waiting one.
                for (std::uint32_t done = 0; done < n;) {
                    // A read of 2.5 MiB is made in pieces of 1, 1 and 0.5 MiB. The loop leaves
                    // after the last piece without giving up the lock, so a finished read cannot
                    // turn into an aborted one.
                    const std::uint32_t part = std::min(kStreamPieceBytes, n - done);
                    // Built anew for each piece, as the module may have changed while the lock was
                    // free.
                    AnalogFrontEnd::Context ctx = m.AnalogContext();
                    m.analog_->ReadStream(out + done, part, ctx);
                    done += part;
                    if (done == n) break;
                    lock.unlock();
                    lock.lock();
                    if (!m.plugged_) return err::kDeviceNotConnected;
                    if (m.aborts_[endpoint] != aborts) return err::kOperationAborted;
                    if (m.stalls_[endpoint] != stalls || m.stalled_[endpoint])
                        return err::kGenFailure;
                }
            }
            moved.assign(out, out + std::min<std::size_t>(n, Module::kTranscriptReadBytes));
        }
        // Both marks move down by the bytes delivered and stop at 0, where the next read finds its
        // fault due.
        for (auto* mark : {&faults.failAfter, &faults.shortAfter})
            if (*mark) **mark -= std::min<std::uint64_t>(**mark, n);
        *count = n;
        return 0;
    }

    // A bulk write to the analog output stream: the module takes what its buffer has room
    // for and NAKs the rest until it has room, the pipe is aborted or stalled, or the module
    // goes.  The transcript keeps the first bytes written (Transfer::count has them all).
    std::uint32_t DacWrite(std::unique_lock<BusLock>& lock, Module& m, std::uint8_t endpoint,
                           void* buffer, std::uint32_t length, std::uint32_t* count,
                           std::vector<std::uint8_t>& moved) {
        if (!norvex::CallerReadable(buffer, length)) return err::kNoAccess;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        // Taken before the first pass, so only an abort made while this write is in progress ends
        // it.
        const unsigned aborts = m.aborts_[endpoint];
        DacStream& dac = *m.dac_;
        std::uint32_t taken = 0;
        // The tests come first in each pass, so a removal or abort during the wait is noticed
        // before more bytes are offered. With 1000 bytes to write and room for 600, the first pass
        // takes 600 and the write waits; once there is room the other 400 go in.
        for (;;) {
            if (!m.plugged_) return err::kDeviceNotConnected;
            if (m.aborts_[endpoint] != aborts) return err::kOperationAborted;
            if (m.stalled_[endpoint]) return err::kGenFailure;
            taken += dac.Write(bytes + taken, length - taken);
            // Asked after the bytes are offered and before the test for completion, so a fault
            // falling on the last byte still fails the write.
            if (auto fault = dac.TakeWriteFault()) return *fault;
            if (taken == length) break;
            // Module::WaitForDacWrite waits for this count to rise above 0, and the signal wakes
            // it. The count is lowered right after the wait, before any return, so it stays
            // balanced when the write fails.
            ++m.dacWaitingWrites_;
            BulkSignal().notify_all();
            // A clock running in real time makes room with no one to signal it.
            bus_.WaitForSignal(lock, dac.FollowsRealTime());
            --m.dacWaitingWrites_;
        }
        moved.assign(bytes, bytes + std::min<std::size_t>(length, Module::kTranscriptReadBytes));
        *count = taken;
        return 0;
    }

    // A bulk write into the writing digital stream: taken as the FIFO makes room, waiting
    // while it is full, until the last byte is in (or the pipe is aborted or stalled, or
    // the module leaves).
    std::uint32_t StreamWrite(std::unique_lock<BusLock>& lock, Module& m, std::uint8_t endpoint,
                              std::vector<std::uint8_t>& moved, std::uint32_t* count) {
        const unsigned aborts = m.aborts_[endpoint];
        const auto length = static_cast<std::uint32_t>(moved.size());
        DigitalStream& stream = *m.digitalStream_;
        // Tried once before waiting, so a write that fits returns without letting go of the lock.
        std::uint32_t taken = stream.Write(moved.data(), length);
        while (taken < length) {
            bus_.WaitForSignal(lock, stream.FollowsRealTime());
            if (!m.plugged_) return err::kDeviceNotConnected;
            if (m.aborts_[endpoint] != aborts) return err::kOperationAborted;
            if (m.stalled_[endpoint]) return err::kGenFailure;
            if (!stream.Writing()) break; // the stream was turned round: the rest is lost
            taken += stream.Write(moved.data() + taken, length - taken);
        }
        BulkSignal().notify_all();
        // Cut only now, because until the last byte was taken this copy was also the source of the
        // write.
        if (moved.size() > Module::kTranscriptReadBytes) moved.resize(Module::kTranscriptReadBytes);
        *count = std::min(taken, length);
        return 0;
    }

    bool Pipe(Transfer::Kind kind, Handle iface, std::uint8_t pipe, void* buffer,
              std::uint32_t length, std::uint32_t* transferred) {
        // A unique lock, which Bulk() can release while it waits; the single-step calls make do
        // with a lock guard.
        std::unique_lock lock(BusMutex());
        bus_.RunDueEvents();
        Transfer t{kind};
        t.code = pipe;
        t.handle = iface;
        auto it = bus_.handles_.find(iface);
        if (it == bus_.handles_.end() || !it->second.iface) return Fail(err::kInvalidHandle), false;
        // Keeps the module alive through the wait, in case the interface handle is freed by
        // another thread.
        auto module = it->second.module;
        if (auto e = Precheck(*module, t)) return Record(*module, t, *e);
        std::uint32_t count = 0;
        const std::uint32_t result = Bulk(lock, *module, pipe, buffer, length, &count, t.data);
        if (result == 0 && transferred) *transferred = count;
        // The transcript's own bytes may be cut short, so the full count is stored beside them,
        // also when the caller passed no place for it.
        t.count = count;
        return Record(*module, t, result);
    }

    // Not owned: the bus must outlive the platform. Handles and modules live there, so this class
    // has no state of its own.
    Bus& bus_;
};

// The caller owns the platform returned, and must keep the bus alive as long as it is used.
std::unique_ptr<korix::os::Platform> NewSimPlatform(Bus& bus) {
    return std::make_unique<SimPlatform>(bus);
}

} // namespace korixsim
