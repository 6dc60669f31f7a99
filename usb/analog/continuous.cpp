// Continuous acquisition: a reader thread drains the module's bulk pipe into a pool of
// buffers, a delivery thread hands each filled buffer to the application's callback in fill
// order.
//
// The pool keeps its blank buffers on a free list and its filled buffers in a queue in
// fill order: the reader is the only thread that fills buffers and it queues them in the
// order it filled them, so the queue's head is always the next buffer due and neither side
// ever searches the pool.  One mutex guards both lists, held only for a few pointer moves;
// the delivery thread is woken only when it sleeps, so a busy pipeline costs two short
// lock round trips per buffer and no system call.  A buffer is allocated only when the
// reader finds no blank one (the pool grows, the buffer's first delivery carries flag 4).
//
// Ending: the reader is told to stop and its waiting read aborted (again, every few
// milliseconds, until it has noticed: an abort reaches only a read that already waits);
// the reader stops the module, collects what the module still held until it reports
// nothing left (no abort is sent once it has begun) and ends; then the delivery thread is
// told to end once the queue is empty, hands over what is left, makes its last call
// (null, 0, 2) and ends.  Both threads are library threads (slot_threads.h): a transfer
// that finds the module gone only marks the slot removed, and the reader ends.
#include "continuous.h"

#include "adc.h"
#include "bulk_acquire.h"
#include "counters.h"
#include "norvex/boundary.h"
#include "norvex/system_errors.h"
#include "pause_points.h"
#include "requests.h"
#include "result_codes.h"
#include "slot_threads.h"
#include "transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace korix {

namespace {

// The bulk packet size of a high-speed pipe: buffers are whole packets.
constexpr std::uint32_t kPacketBytes = 512;
// The delivery thread's result: it always ends by being told to.
constexpr std::uint32_t kDeliveryResult = norvex::err::kOperationAborted;
// While a reader has not noticed its stop, its pipe is aborted again this often; once it
// collects the module's remainder it is left alone for kRemainderGrace, and it reads no
// more of it after that time.
constexpr auto kAbortRetry = std::chrono::milliseconds(10);
constexpr auto kRemainderGrace = std::chrono::seconds(5);
// How long an unload under the loader lock waits for a start already under way to register
// its acquisition, so that it ends it too.
constexpr auto kClaimPatience = std::chrono::milliseconds(500);

enum TBufState : std::uint8_t { bsBlank = 0, bsAccessing = 1, bsGotData = 2 };

// The library thread the calling thread is, if it is an acquisition's reader or delivery
// thread (set by each at its start).
thread_local const void* t_acquisitionThread = nullptr;

void PutWord(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

// One buffer of the pool.
struct TContBuf {
    explicit TContBuf(std::uint32_t bytes)
        : ADBuf(std::make_unique_for_overwrite<std::uint8_t[]>(bytes)) {}
    std::unique_ptr<std::uint8_t[]> ADBuf;
    TBufState BufState = bsBlank;
    std::int32_t Index = 0;
    std::uint32_t UsedSize = 0;
    std::uint32_t Flags = 0;
    // The buffer was added by the pool and has not yet been delivered with flag 4: its
    // first delivery carries it, even when its first fill brought nothing.
    bool announce = true;
};

// The delivery thread and the pool it owns.
class TADCContBufWorker {
  public:
    TADCContBufWorker(std::uint32_t bytesPerBuf, std::uint32_t bufCount, PContCallback callback,
                      std::uint32_t context, std::shared_ptr<ContinuousSink> sink)
        : BytesPerBuf(bytesPerBuf), Callback(callback), CallbackContext(context),
          sink_(std::move(sink)) {
        BufBuf.reserve(bufCount);
        blanks_.reserve(bufCount);
        for (std::uint32_t i = 0; i < bufCount; ++i) {
            BufBuf.push_back(std::make_unique<TContBuf>(bytesPerBuf));
            BufBuf.back()->announce = false;
            blanks_.push_back(BufBuf.back().get());
        }
        queue_.resize(std::max<std::size_t>(bufCount, 4));
    }

    void Start() {
        thread_ = std::make_unique<norvex::LibraryThread>([this] { Execute(); });
    }
    void Join(norvex::JoinMode mode) {
        if (thread_) thread_->Join(mode);
    }
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    bool OnThisThread() const { return t_acquisitionThread == this; }
    // No application call from now on (library unload).
    void Silence() { silent_.store(true, std::memory_order_release); }

    // A blank buffer for the reader, marked being filled, with `flags`; a new one (flag 4)
    // when none is free.
    TContBuf* GetBlankBuf(std::uint32_t flags) {
        {
            std::lock_guard lock(hBufMutex);
            if (!blanks_.empty()) {
                TContBuf* p = blanks_.back();
                blanks_.pop_back();
                p->BufState = bsAccessing;
                p->Flags = flags | (p->announce ? KORIX_CONT_FLAG_NEW_BUFFER : 0);
                return p;
            }
        }
        return AddBuf(flags | KORIX_CONT_FLAG_NEW_BUFFER);
    }

    // A filled buffer joins the delivery queue with the next sequence number.
    void QueueDataBuf(TContBuf* p) {
        bool wake = false;
        {
            std::lock_guard lock(hBufMutex);
            p->BufState = bsGotData;
            p->Index = NextIndexIn++;
            queue_[(head_ + queued_) % queue_.size()] = p;
            ++queued_;
            wake = deliveryWaiting_;
        }
        if (wake) dataSignal_.notify_one();
    }

    void ReturnBlankBuf(TContBuf* p) {
        std::lock_guard lock(hBufMutex);
        MakeBlank(p);
    }

    // Delivery ends once every buffer queued before or after this has been handed over;
    // `status` is the error that ended the reader (the first one given counts).
    void Kill(std::uint32_t status = 0) {
        {
            std::lock_guard lock(hBufMutex);
            killed_ = true;
            if (endStatus_ == 0) endStatus_ = status;
        }
        dataSignal_.notify_one();
    }

    void GetDebugStats(std::uint32_t& blanks, std::uint32_t& accessings, std::uint32_t& gotDatas) {
        std::lock_guard lock(hBufMutex);
        blanks = static_cast<std::uint32_t>(blanks_.size());
        gotDatas = static_cast<std::uint32_t>(queued_);
        accessings = static_cast<std::uint32_t>(BufBuf.size()) - blanks - gotDatas;
    }

    const std::uint32_t BytesPerBuf;

  private:
    // A new buffer (allocated outside the lock) added to the pool, being filled.
    TContBuf* AddBuf(std::uint32_t flags) {
        auto fresh = std::make_unique<TContBuf>(BytesPerBuf);
        TContBuf* p = fresh.get();
        p->BufState = bsAccessing;
        p->Flags = flags;
        std::lock_guard lock(hBufMutex);
        BufBuf.push_back(std::move(fresh));
        blanks_.reserve(BufBuf.size());
        if (queue_.size() < BufBuf.size()) {
            // The queue holds every buffer at most once: it grows with the pool, in order.
            std::vector<TContBuf*> grown(queue_.size() * 2);
            for (std::size_t i = 0; i < queued_; ++i)
                grown[i] = queue_[(head_ + i) % queue_.size()];
            queue_.swap(grown);
            head_ = 0;
        }
        return p;
    }

    void MakeBlank(TContBuf* p) {
        p->BufState = bsBlank;
        blanks_.push_back(p); // never allocates: reserved for the whole pool
    }

    // Returns the buffer just delivered (if any) and takes the next one due: null once
    // delivery has been told to end and nothing is queued.
    TContBuf* NextDataBuf(TContBuf* delivered) {
        std::unique_lock lock(hBufMutex);
        if (delivered != nullptr) MakeBlank(delivered);
        while (queued_ == 0 && !killed_) {
            deliveryWaiting_ = true;
            dataSignal_.wait(lock);
            deliveryWaiting_ = false;
        }
        if (queued_ == 0) return nullptr;
        TContBuf* p = queue_[head_];
        head_ = (head_ + 1) % queue_.size();
        --queued_;
        p->BufState = bsAccessing;
        ++NextIndexOut;
        return p;
    }

    void Call(std::uint8_t* data, std::uint32_t size, std::uint32_t flags) {
        if (sink_) {
            if (data != nullptr) sink_->Deliver(data, size);
            return;
        }
        if (silent_.load(std::memory_order_acquire)) return;
        try {
            Callback(data, size, flags, CallbackContext);
        } catch (...) {
            // The application's failure is its own; delivery goes on.
        }
    }

    void Execute() {
        t_acquisitionThread = this;
        {
            // The application's callback runs here too: its transfers are this thread's.
            LibraryThreadScope scope;
            TContBuf* p = nullptr;
            while ((p = NextDataBuf(p)) != nullptr) {
                if (p->UsedSize == 0 && p->Flags == 0) continue;
                Call(p->ADBuf.get(), p->UsedSize, p->Flags);
                if (p->Flags & KORIX_CONT_FLAG_NEW_BUFFER) p->announce = false;
            }
            Call(nullptr, 0, KORIX_CONT_FLAG_LAST);
            if (sink_) sink_->End(EndStatus());
        }
        result_ = kDeliveryResult;
        t_acquisitionThread = nullptr;
        finished_.store(true, std::memory_order_release);
    }

    std::uint32_t EndStatus() {
        std::lock_guard lock(hBufMutex);
        return endStatus_;
    }

    std::mutex hBufMutex;
    std::condition_variable dataSignal_;
    bool deliveryWaiting_ = false;
    bool killed_ = false;
    std::uint32_t endStatus_ = 0;
    std::vector<std::unique_ptr<TContBuf>> BufBuf; // the pool, in order of creation
    std::vector<TContBuf*> blanks_;                // free, the last returned on top
    std::vector<TContBuf*> queue_;                 // filled, in fill order, from head_
    std::size_t head_ = 0;
    std::size_t queued_ = 0;
    std::int32_t NextIndexIn = 0;
    std::int32_t NextIndexOut = 0;
    const PContCallback Callback;
    const std::uint32_t CallbackContext;
    const std::shared_ptr<ContinuousSink> sink_;
    std::uint32_t result_ = 0;
    std::atomic<bool> silent_{false};
    std::atomic<bool> finished_{false};
    std::unique_ptr<norvex::LibraryThread> thread_; // last: its body uses the fields above
};

// The reader thread.
class TADCContAcqWorker {
  public:
    TADCContAcqWorker(std::uint32_t slot, TBCStyle style, TADCContBufWorker& buffers)
        : DI(slot), BCStyle(style), MyBufThread(buffers) {}

    // Starts the thread and returns once it has told the module to start (or has ended).
    void Start() {
        thread_ = std::make_unique<norvex::LibraryThread>([this] { Execute(); });
        std::unique_lock lock(stateMutex_);
        stateSignal_.wait(lock, [this] { return started_ || ended_; });
    }

    // Stops the reader and waits until its body has returned.  The aborts are sent under
    // the lock the reader takes to begin collecting the module's remainder, so none reaches
    // a read of the remainder (unless collecting takes far too long).  They are not
    // translated: closing the slot is not the stop's business.
    void Stop(norvex::JoinMode mode) {
        stop_.store(true, std::memory_order_release);
        const auto begun = std::chrono::steady_clock::now();
        std::unique_lock lock(stateMutex_);
        while (!ended_) {
            if (!stopping_ || std::chrono::steady_clock::now() - begun > kRemainderGrace)
                SendAbortPipe(DI, TargetPipe);
            stateSignal_.wait_for(lock, kAbortRetry, [this] { return ended_; });
        }
        lock.unlock();
        thread_->Join(mode);
    }

    bool OnThisThread() const { return t_acquisitionThread == this; }
    std::uint32_t Status() const { return IOStatus.load(std::memory_order_acquire); }

    const std::uint32_t DI;
    const std::uint8_t TargetPipe = req::kEndpointIn86;
    bool bCounterControl = false;
    std::uint16_t DivisorA = 0;
    std::uint16_t DivisorB = 0;

  private:
    void Execute() {
        t_acquisitionThread = this;
        // The module's FIFO is drained ahead of the application's own work.
        os::platform().RaiseToTimeCritical();
        IOStatus.store(0, std::memory_order_release);
        {
            LibraryThreadScope scope;
            try {
                StartModule();
                SetState([this] { started_ = true; });
                Run();
            } catch (...) {
                // No memory for the remainder's buffer: the reader ends all the same.
                Fail(rc::kInternalError);
            }
        }
        // A failure ends delivery after what is queued, once the reader's own handle has
        // gone with its scope.
        if (const std::uint32_t status = Status()) MyBufThread.Kill(status);
        t_acquisitionThread = nullptr;
        SetState([this] { ended_ = true; });
    }

    template <class F> void SetState(F change) {
        {
            std::lock_guard lock(stateMutex_);
            change();
        }
        stateSignal_.notify_all();
    }

    void StartModule() {
        if (BCStyle == bsDIO) {
            ControlOut(DI, req::kADCStartStop, req::kADCDigitalStreamStart, 0, 0, nullptr);
        } else if (bCounterControl) {
            ControlOut(DI, req::kADCStartClocked, DivisorA, DivisorB, 0, nullptr);
        } else {
            std::uint8_t word[4];
            PutWord(word, req::kADCFreeRunWord);
            ControlOut(DI, req::kADCStartStop, 0, 0, sizeof word, word);
        }
    }

    void SendStopRequest() {
        if (BCStyle == bsDIO) {
            ControlOut(DI, req::kADCStartStop, req::kADCDigitalStreamStop, 0, 0, nullptr);
        } else {
            std::uint8_t word[4];
            PutWord(word, req::kADCStopWord);
            ControlOut(DI, req::kADCStartStop, 0, 0, sizeof word, word);
        }
    }

    // A transfer failed: the reader ends, and with it delivery.  The first error is kept.
    void Fail(std::uint32_t error) {
        std::uint32_t none = 0;
        IOStatus.compare_exchange_strong(none, error, std::memory_order_acq_rel);
    }

    // Reads one buffer of up to `size` bytes from the pipe: queued when it brought data.
    std::uint32_t ReadInto(TContBuf* p, std::uint32_t size) {
        std::uint32_t got = 0;
        return ReadInto(p, size, got);
    }
    std::uint32_t ReadInto(TContBuf* p, std::uint32_t size, std::uint32_t& got) {
        p->UsedSize = 0;
        std::uint32_t n = 0;
        const std::uint32_t r = BulkTransfer(DI, TargetPipe, p->ADBuf.get(), size, n);
        if (r != rc::kSuccess) {
            MyBufThread.ReturnBlankBuf(p);
            return r;
        }
        p->UsedSize = got = std::min(n, size);
        if (p->UsedSize != 0)
            MyBufThread.QueueDataBuf(p);
        else
            MyBufThread.ReturnBlankBuf(p);
        return rc::kSuccess;
    }

    void Run() {
        for (;;) {
            if (stop_.load(std::memory_order_acquire)) return StopModule();
            TContBuf* p = nullptr;
            try {
                p = MyBufThread.GetBlankBuf(0);
            } catch (...) {
                // No memory for a buffer: the acquisition cannot go on.
                Fail(rc::kInternalError);
                return SendStopRequest();
            }
            if (const std::uint32_t r = ReadInto(p, MyBufThread.BytesPerBuf)) {
                // Its own abort, once told to stop, is no failure of the acquisition.
                if (stop_.load(std::memory_order_acquire)) return StopModule();
                Fail(r);
                return SendStopRequest();
            }
        }
    }

    // Told to stop: the module stops, and what it still held is collected, a buffer at a
    // time, until it reports nothing left (or, should it never, for kRemainderGrace).
    void StopModule() {
        SetState([this] { stopping_ = true; });
        if (BCStyle == bsDIO) {
            SendStopRequest();
            ControlOut(DI, req::kClearFIFOMethod0, 0, 0, 0, nullptr);
            return;
        }
        SendStopRequest();
        const auto until = std::chrono::steady_clock::now() + kRemainderGrace;
        while (std::chrono::steady_clock::now() < until) {
            std::uint8_t word[4] = {};
            std::uint32_t length = sizeof word;
            if (const std::uint32_t r = ControlIn(DI, req::kADCStartStop, 0, 0, length, word, true))
                return Fail(r);
            const std::uint32_t remainder = word[0] | word[1] << 8;
            if (remainder == 0) return;
            TContBuf* p = MyBufThread.GetBlankBuf(0);
            std::uint32_t got = 0;
            if (const std::uint32_t r =
                    ReadInto(p, std::min(remainder, MyBufThread.BytesPerBuf), got))
                return Fail(r);
            // A module that reports bytes it does not send has nothing more to give.
            if (got == 0) return;
        }
    }

    const TBCStyle BCStyle;
    TADCContBufWorker& MyBufThread;
    std::atomic<std::uint32_t> IOStatus{0};
    std::atomic<bool> stop_{false};
    std::mutex stateMutex_;
    std::condition_variable stateSignal_;
    bool started_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    std::unique_ptr<norvex::LibraryThread> thread_; // last: its body uses the fields above
};

namespace {

// The acquisitions the library owns, by slot.  The device record points at them for the
// busy rule; this table keeps them even when a refill of the record's capability fields
// has dropped those pointers, so that nothing is ever left running unowned.
struct SlotAcquisition {
    std::unique_ptr<TADCContAcqWorker> reader;
    std::unique_ptr<TADCContBufWorker> delivery;
};

struct Registry {
    std::mutex mutex;
    std::array<SlotAcquisition, kMaxDevices> slots;
    // Slots a start has claimed and is starting, or whose acquisition is being ended
    // (taken out of `slots`, its reader not yet stopped): a start meanwhile finds the module
    // busy (a callback may restart its acquisition while another thread starts one).
    std::array<bool, kMaxDevices> claimed{};
    // Of the claimed slots, those a start holds (an ending waits for no other ending).
    std::array<bool, kMaxDevices> starting{};
    // Slots being closed (a count: closes may overlap): a start there is refused, since the
    // close has ended, or is ending, whatever ran there.
    std::array<std::uint32_t, kMaxDevices> closing{};
    // Slots whose pipe a scan reads (ScanClaim): a start there is busy.
    std::array<bool, kMaxDevices> scanning{};
    // Delivery threads whose acquisition was ended from inside their own callback: they
    // finish by themselves and are freed here later.
    std::vector<std::unique_ptr<TADCContBufWorker>> detached;
    // The library is unloading: no acquisition starts any more (a callback may try to
    // restart its own while the unload ends the others).  Set under `mutex`, where a start
    // claims its slot; `claimEnded` tells the unload that a claim made before has ended.
    bool unloading = false;
    std::condition_variable claimEnded;
};

Registry& Acquisitions() {
    static auto* r = new Registry; // lives until the process ends, as library threads may
    return *r;
}

// Frees the detached delivery threads that have finished (all of them, waiting as the
// mode allows, when `all`).
void ReapDetached(bool all, norvex::JoinMode mode = norvex::JoinMode::kNormal) {
    std::vector<std::unique_ptr<TADCContBufWorker>> done;
    {
        Registry& reg = Acquisitions();
        std::lock_guard lock(reg.mutex);
        auto keep = std::partition(reg.detached.begin(), reg.detached.end(),
                                   [all](const auto& w) { return !all && !w->Finished(); });
        std::move(keep, reg.detached.end(), std::back_inserter(done));
        reg.detached.erase(keep, reg.detached.end());
    }
    for (auto& w : done) {
        if (mode == norvex::JoinMode::kProcessExit) {
            (void)w.release(); // the thread is gone, maybe holding the pool's lock
            continue;
        }
        w->Silence();
        w->Join(mode);
    }
}

// A slot claimed by a start or an ending (Registry::claimed), released when it goes.
struct SlotClaim {
    const std::uint32_t slot;
    bool held = false;
    explicit SlotClaim(std::uint32_t s) : slot(s) {}
    SlotClaim(const SlotClaim&) = delete;
    SlotClaim& operator=(const SlotClaim&) = delete;
    ~SlotClaim() {
        if (!held) return;
        Registry& reg = Acquisitions();
        std::lock_guard lock(reg.mutex);
        reg.claimed[slot] = false;
        reg.starting[slot] = false;
        reg.claimEnded.notify_all();
    }
};

// Takes a slot's acquisition out of the table and the record (empty when none).  With
// `ending`, the slot stays claimed until it goes, so that no acquisition starts on the
// module while this one is being ended (its reader still reads the pipe).
SlotAcquisition TakeAcquisition(std::uint32_t slot, SlotClaim* ending = nullptr) {
    Registry& reg = Acquisitions();
    std::lock_guard lock(reg.mutex);
    SlotAcquisition a = std::move(reg.slots[slot]);
    reg.slots[slot] = {};
    if (a.reader && ending != nullptr && !reg.claimed[slot])
        reg.claimed[slot] = ending->held = true;
    TDeviceData& d = Device(slot);
    if (a.reader && d.ADCContAcqWorker == a.reader.get()) d.ADCContAcqWorker = nullptr;
    if (a.delivery && d.ADCContBufWorker == a.delivery.get()) d.ADCContBufWorker = nullptr;
    return a;
}

// Ends an acquisition taken out of the table; the reader's status once it has stopped (the
// first error that ended it, 0 when none did).  From its own delivery thread (inside the
// callback) the delivery is left to finish by itself after the callback returns.
std::uint32_t EndAcquisition(std::uint32_t slot, SlotAcquisition a, norvex::JoinMode mode) {
    if (mode == norvex::JoinMode::kProcessExit) {
        // Every other thread is gone already, possibly inside a lock: leave the remains.
        (void)a.reader.release();
        (void)a.delivery.release();
        return 0;
    }
    if (mode == norvex::JoinMode::kUnderLoaderLock) a.delivery->Silence();
    a.reader->Stop(mode);
    const std::uint32_t status = a.reader->Status();
    a.reader.reset();
    a.delivery->Kill();
    if (a.delivery->OnThisThread()) {
        Registry& reg = Acquisitions();
        std::lock_guard lock(reg.mutex);
        reg.detached.push_back(std::move(a.delivery));
    } else {
        a.delivery->Join(mode);
        a.delivery.reset();
    }
    ReleaseRing(slot);
    return status;
}

std::uint32_t StartContinuousImpl(std::uint32_t deviceIndex, const ContinuousStart& s) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (!d.bADCBulk && !d.bADCDIOStream) return rc::kNoCapability;
    if (s.bufSize == 0 || s.bufSize % kPacketBytes != 0 ||
        (s.bufferFloor && s.bufSize < d.StreamingBlockSizeFloor))
        return rc::kInvalidUserBuffer;
    if (ADCAcquisitionRunning(d)) return rc::kBusy;
    if (s.callback == nullptr && !s.sink) return rc::kInvalidParameter;
    ReapDetached(false);
    // An acquisition of the module's earlier attachment (the record was refilled since).
    if (SlotAcquisition stale = TakeAcquisition(slot); stale.reader)
        EndAcquisition(slot, std::move(stale), norvex::JoinMode::kNormal);
    // The slot is this start's until it has registered its threads or given up.  A transfer
    // of the start that finds the module gone only marks it: closing it here would wait for
    // this very start (EndContinuous waits for a start under way); the next call closes it.
    SlotClaim claim{slot};
    RemovalDeferred deferred;
    {
        Registry& reg = Acquisitions();
        std::lock_guard lock(reg.mutex);
        if (reg.unloading) return rc::kNotReady;
        // A callback restarting its acquisition while another thread closes the module.
        if (reg.closing[slot] != 0) return rc::kFileNotFound;
        if (reg.claimed[slot] || reg.slots[slot].reader || reg.scanning[slot]) return rc::kBusy;
        reg.claimed[slot] = claim.held = true;
        reg.starting[slot] = true;
    }
    PauseAt(TPausePoint::ppContinuousStarting);

    const TBCStyle style = d.bADCDIOStream ? bsDIO : bsADC;
    ClockDivisors divisors;
    if (s.clockHz != nullptr) {
        if (!norvex::CallerWritable(s.clockHz, sizeof *s.clockHz)) return rc::kNoAccess;
        double hz = 0;
        if (!norvex::ReadArg<double>(s.clockHz, &hz)) return rc::kNoAccess;
        if (style == bsADC) {
            if (std::isnan(hz) || hz <= 0) return rc::kInvalidParameter;
            if (!ComputeClockDivisors(hz, d.RootClock, divisors)) return rc::kInvalidData;
        }
    }
    if (s.prepare)
        if (const std::uint32_t r = s.prepare(slot)) return r;

    if (s.clockHz != nullptr && style == bsADC) {
        // Counter 1 divides the root clock, counter 2 its output; the module loads them.
        CTR_8254Mode(slot, 0, 1, 2);
        CTR_8254Mode(slot, 0, 2, 3);
    }
    SlotAcquisition a;
    try {
        a.delivery = std::make_unique<TADCContBufWorker>(s.bufSize, s.bufCount, s.callback,
                                                         s.context, s.sink);
        a.reader = std::make_unique<TADCContAcqWorker>(slot, style, *a.delivery);
    } catch (...) {
        return rc::kInternalError;
    }
    if (s.clockHz != nullptr) {
        if (style == bsDIO) {
            // The stream runs on the module's own clock.
            norvex::WriteArg(s.clockHz, d.RootClock);
        } else {
            a.reader->bCounterControl = true;
            a.reader->DivisorA = static_cast<std::uint16_t>(divisors.low);
            a.reader->DivisorB = static_cast<std::uint16_t>(divisors.high);
            norvex::WriteArg(s.clockHz, divisors.achieved);
        }
    }
    // A thread that could not begin before the library began to unload: refused as a
    // start after the unload began is.
    try {
        a.delivery->Start();
    } catch (const norvex::LibraryUnloading&) {
        return rc::kNotReady;
    } catch (...) {
        return rc::kInternalError;
    }
    std::uint32_t failed = rc::kSuccess;
    try {
        a.reader->Start();
    } catch (const norvex::LibraryUnloading&) {
        failed = rc::kNotReady;
    } catch (...) {
        failed = rc::kInternalError;
    }
    if (failed != rc::kSuccess) {
        // No reader: delivery ends at once, without calling the application.
        a.delivery->Silence();
        a.delivery->Kill();
        a.delivery->Join(norvex::JoinMode::kNormal);
        return failed;
    }
    {
        Registry& reg = Acquisitions();
        std::lock_guard lock(reg.mutex);
        d.ADCContAcqWorker = a.reader.get();
        d.ADCContBufWorker = a.delivery.get();
        reg.slots[slot] = std::move(a);
    }
    DropFinishedBulkWorker(d);
    return rc::kSuccess;
}

std::uint32_t EndImpl(std::uint32_t deviceIndex, std::uint32_t* pIOStatus) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveIndex(deviceIndex, slot)) return r;
    ReapDetached(false);
    if (pIOStatus != nullptr && !norvex::CallerWritable(pIOStatus, sizeof *pIOStatus))
        return rc::kNoAccess;
    // An acquisition is ended even when its module has gone, so that nothing of it is left.
    SlotClaim ending{slot};
    SlotAcquisition a = TakeAcquisition(slot, &ending);
    if (!a.reader) {
        if (const std::uint32_t r = OpenDeviceRecord(slot)) return r;
        const TDeviceData& d = Device(slot);
        if (!d.bADCBulk && !d.bADCDIOStream) return rc::kNoCapability;
        return rc::kHandleEOF;
    }
    PauseAt(TPausePoint::ppContinuousEnding);
    // The first error that ended the reader, before the stop or while it collected the
    // module's remainder; the stop's own abort is not a failure.
    const std::uint32_t status = EndAcquisition(slot, std::move(a), norvex::JoinMode::kNormal);
    if (pIOStatus != nullptr) norvex::WriteArg(pIOStatus, status);
    return rc::kSuccess;
}

std::uint32_t DebugImpl(std::uint32_t deviceIndex, std::uint32_t* blanks, std::uint32_t* accessings,
                        std::uint32_t* gotDatas) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    TDeviceData& d = Device(slot);
    if (!d.bADCBulk) return rc::kNoCapability;
    std::uint32_t b = 0, a = 0, g = 0;
    {
        Registry& reg = Acquisitions();
        std::lock_guard lock(reg.mutex);
        if (d.ADCContAcqWorker == nullptr || d.ADCContBufWorker == nullptr) return rc::kHandleEOF;
        d.ADCContBufWorker.load()->GetDebugStats(b, a, g);
    }
    if (!norvex::WriteArg(blanks, b) || !norvex::WriteArg(accessings, a) ||
        !norvex::WriteArg(gotDatas, g))
        return rc::kNoAccess;
    return rc::kSuccess;
}

} // namespace

std::uint32_t StartContinuous(std::uint32_t deviceIndex, const ContinuousStart& start) {
    return StartContinuousImpl(deviceIndex, start);
}

bool ContinuousRunning(std::uint32_t slot) {
    Registry& reg = Acquisitions();
    std::lock_guard lock(reg.mutex);
    const TDeviceData& d = Device(slot);
    return d.ADCContAcqWorker != nullptr && d.ADCContBufWorker != nullptr;
}

ScanClaim::ScanClaim(std::uint32_t slot) : slot_(slot) {
    if (slot_ >= kMaxDevices) return;
    Registry& reg = Acquisitions();
    std::lock_guard lock(reg.mutex);
    if (reg.claimed[slot_] || reg.slots[slot_].reader || reg.scanning[slot_]) return;
    reg.scanning[slot_] = held_ = true;
}

ScanClaim::~ScanClaim() {
    if (!held_) return;
    Registry& reg = Acquisitions();
    std::lock_guard lock(reg.mutex);
    reg.scanning[slot_] = false;
}

void EndContinuous(std::uint32_t slot, norvex::JoinMode mode, bool silent) {
    if (slot >= kMaxDevices) return;
    {
        Registry& reg = Acquisitions();
        std::unique_lock lock(reg.mutex);
        // A start under way (on a callback's thread, say) registers its threads before its
        // claim ends: they are ended with the rest.  Under the loader lock the unload has
        // already waited for starts as long as it may.
        if (mode == norvex::JoinMode::kNormal)
            reg.claimEnded.wait(lock, [&] { return !reg.starting[slot]; });
        const SlotAcquisition& a = reg.slots[slot];
        // A reader never ends its own acquisition (it would wait for itself).
        if (!a.reader || a.reader->OnThisThread()) return;
    }
    SlotClaim ending{slot};
    SlotAcquisition a = TakeAcquisition(slot, &ending);
    if (!a.reader) return;
    if (silent) a.delivery->Silence();
    EndAcquisition(slot, std::move(a), mode);
}

void HoldContinuousStarts(std::uint32_t slot, bool hold) {
    if (slot >= kMaxDevices) return;
    Registry& reg = Acquisitions();
    std::lock_guard lock(reg.mutex);
    if (hold)
        ++reg.closing[slot];
    else if (reg.closing[slot] != 0)
        --reg.closing[slot];
}

void AllowContinuousStarts() {
    Registry& reg = Acquisitions();
    std::lock_guard lock(reg.mutex);
    reg.unloading = false;
}

void RefuseContinuousStarts(norvex::JoinMode mode) {
    Registry& reg = Acquisitions();
    if (mode == norvex::JoinMode::kProcessExit) {
        reg.unloading = true; // the other threads are gone: no lock, nothing to wait for
        return;
    }
    std::unique_lock lock(reg.mutex);
    reg.unloading = true;
    const auto claimed = [&reg] {
        return std::find(reg.claimed.begin(), reg.claimed.end(), true) != reg.claimed.end();
    };
    if (mode == norvex::JoinMode::kNormal) {
        reg.claimEnded.wait(lock, [&] { return !claimed(); });
    } else {
        // Under the loader lock a start that has claimed its slot may be making a thread,
        // which cannot begin until the unload returns: it is given a moment, not waited for.
        // An ending (a callback ending its own acquisition, or another) makes no thread and
        // waits for no thread's exit while the library unloads; it runs the library's code
        // until it is done, however long its reader takes to stop, so it is waited for.
        reg.claimEnded.wait_for(lock, kClaimPatience, [&] { return !claimed(); });
        const auto ending = [&reg] {
            for (std::uint32_t k = 0; k < kMaxDevices; ++k)
                if (reg.claimed[k] && !reg.starting[k]) return true;
            return false;
        };
        reg.claimEnded.wait(lock, [&] { return !ending(); });
    }
}

void EndDetachedDeliveries(norvex::JoinMode mode) {
    ReapDetached(true, mode);
}

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ADC_BulkContinuousCallbackStart(uint32_t DeviceIndex, uint32_t BufSize,
                                                            uint32_t BufCount, uint32_t Context,
                                                            PContCallback Callback) {
    return norvex::Guarded([&] {
        ContinuousStart s;
        s.bufSize = BufSize;
        s.bufCount = BufCount;
        s.context = Context;
        s.callback = Callback;
        return StartContinuous(DeviceIndex, s);
    });
}

KORIX_API uint32_t KORIX_CC
ADC_BulkContinuousCallbackStartClocked(uint32_t DeviceIndex, uint32_t BufSize, uint32_t BufCount,
                                       uint32_t Context, PContCallback Callback, double* pClockHz) {
    return norvex::Guarded([&] {
        ContinuousStart s;
        s.bufSize = BufSize;
        s.bufCount = BufCount;
        s.context = Context;
        s.callback = Callback;
        s.clockHz = pClockHz;
        return StartContinuous(DeviceIndex, s);
    });
}

KORIX_API uint32_t KORIX_CC ADC_BulkContinuousEnd(uint32_t DeviceIndex, uint32_t* pIOStatus) {
    return norvex::Guarded([&] { return EndImpl(DeviceIndex, pIOStatus); });
}

KORIX_API uint32_t KORIX_CC ADC_BulkContinuousDebug(uint32_t DeviceIndex, uint32_t* Blanks,
                                                    uint32_t* Accessings, uint32_t* GotDatas) {
    return norvex::Guarded([&] { return DebugImpl(DeviceIndex, Blanks, Accessings, GotDatas); });
}

} // extern "C"
