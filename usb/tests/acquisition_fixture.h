// What the continuous and ring acquisition tests share: a callback that records every call,
// simulated modules whose stream requests are answered without streaming (the test queues
// the samples itself, so it knows every byte and every read), and counting samples.
#pragma once

#include "device_table.h"
#include "driver_request.h"
#include "sim_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korixtest {

inline constexpr std::uint8_t kPipe86 = 0x86;
inline constexpr auto kPatience = std::chrono::seconds(20);

// One call of the continuous-acquisition callback.
struct ContCall {
    std::vector<std::uint8_t> data;
    bool nullBuffer = false;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
    std::uint32_t context = 0;
};

// Records the calls of the callback of the acquisition whose Context is its number.  A hook
// runs inside each call (on the delivery thread) before it is recorded.
class CallRecorder {
  public:
    CallRecorder() {
        for (std::uint32_t i = 0; i < kSlots; ++i)
            if (Table()[i] == nullptr) {
                Table()[i] = this;
                context_ = i;
                return;
            }
        ADD_FAILURE() << "too many recorders";
    }
    ~CallRecorder() { Table()[context_] = nullptr; }
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    std::uint32_t Context() const { return context_; }
    static PContCallback Callback() { return &Record; }

    // Runs inside every call before it is recorded (on the delivery thread).
    std::function<void(const ContCall&)> hook;

    std::vector<ContCall> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Waits until the calls satisfy `done` (false when the patience runs out).
    bool WaitFor(const std::function<bool(const std::vector<ContCall>&)>& done) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, kPatience, [&] { return done(calls_); });
    }
    bool WaitForLastCall() {
        return WaitFor([](const std::vector<ContCall>& c) {
            return !c.empty() && c.back().flags == KORIX_CONT_FLAG_LAST;
        });
    }
    bool WaitForBytes(std::size_t bytes) {
        return WaitFor([bytes](const std::vector<ContCall>& c) { return DataBytes(c) >= bytes; });
    }
    static std::size_t DataBytes(const std::vector<ContCall>& calls) {
        std::size_t n = 0;
        for (const ContCall& c : calls)
            n += c.data.size();
        return n;
    }

  private:
    static constexpr std::uint32_t kSlots = 8;
    static CallRecorder** Table() {
        static CallRecorder* table[kSlots] = {};
        return table;
    }
    static void KORIX_VBCC Record(std::uint8_t* p, std::uint32_t size, std::uint32_t flags,
                                  std::uint32_t context) {
        if (context >= kSlots || Table()[context] == nullptr) return;
        CallRecorder& r = *Table()[context];
        ContCall call;
        call.nullBuffer = p == nullptr;
        call.size = size;
        call.flags = flags;
        call.context = context;
        if (p != nullptr) call.data.assign(p, p + size);
        if (r.hook) r.hook(call);
        {
            std::lock_guard lock(r.mutex_);
            r.calls_.push_back(std::move(call));
        }
        r.signal_.notify_all();
    }

    std::uint32_t context_ = 0;
    std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<ContCall> calls_;
};

// A gate a callback waits at until the test opens it.
class Gate {
  public:
    void Wait() {
        std::unique_lock lock(mutex_);
        signal_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        signal_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool open_ = false;
};

// Samples first, first + 1, ... (16-bit, wrapping), little-endian.
inline std::vector<std::uint8_t> CountingBytes(std::uint32_t first, std::size_t samples) {
    std::vector<std::uint8_t> out(2 * samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::uint16_t>(first + i);
        out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}
inline std::vector<std::uint8_t> SampleBytes(const std::vector<std::uint16_t>& samples) {
    std::vector<std::uint8_t> out(2 * samples.size());
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// A module's stream requests (0xBC, 0xC5) answered as the firmware would, without data of
// its own: after a stop the first remainder read queues `remainder` bytes of counting
// samples (from remainderFirst) on pipe 0x86; every remainder read reports the bytes
// queued there and not yet read.
struct QuietStream {
    std::atomic<std::uint32_t> remainder{0};
    std::atomic<std::uint32_t> remainderFirst{0};

    void Install(const std::shared_ptr<Module>& m) {
        m->OnRequest(0xBC,
                     [this](Module& mod, const SetupPacket& s,
                            std::vector<std::uint8_t>& data) -> std::uint32_t {
                         if ((s.RequestType & 0x80) == 0) return 0;
                         if (const std::uint32_t n = remainder.exchange(0))
                             mod.QueueBulkIn(kPipe86, CountingBytes(remainderFirst, n / 2));
                         const auto q = static_cast<std::uint32_t>(mod.QueuedBulkIn(kPipe86));
                         data = {static_cast<std::uint8_t>(q), static_cast<std::uint8_t>(q >> 8),
                                 static_cast<std::uint8_t>(q >> 16),
                                 static_cast<std::uint8_t>(q >> 24)};
                         return 0;
                     });
        m->OnRequest(0xC5, [](Module&, const SetupPacket& s, std::vector<std::uint8_t>&) {
            return (s.RequestType & 0x80) == 0 ? 0u : 31u;
        });
    }
};

// A test whose module in slot 0 answers the stream requests quietly.
class QuietStreamTest : public SimTest {
  protected:
    // A module in slot 0, opened, with the quiet stream and an empty transcript.
    std::shared_ptr<Module> Open(std::uint16_t pid = 0x8040) {
        auto m = Bus::Instance().Plug(pid);
        GetDevices();
        stream_.Install(m);
        m->ClearTranscript();
        return m;
    }
    QuietStream stream_;
};

// The pool of a running acquisition: {blanks, accessings, gotDatas}; all ~0u on failure.
struct PoolStats {
    std::uint32_t blanks = ~0u, accessings = ~0u, gotDatas = ~0u;
    std::uint32_t Total() const { return blanks + accessings + gotDatas; }
};
inline PoolStats Pool(std::uint32_t slot) {
    PoolStats s;
    if (ADC_BulkContinuousDebug(slot, &s.blanks, &s.accessings, &s.gotDatas) != 0) return {};
    return s;
}
// Waits until the pool satisfies `done`.
inline bool WaitForPool(std::uint32_t slot, const std::function<bool(const PoolStats&)>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        if (done(Pool(slot))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Bulk reads a module received on pipe 0x86 through the kernel driver, with the size each
// asked for (the request block's buffer length).
inline std::vector<std::uint32_t> BulkReadSizes(const std::shared_ptr<Module>& m) {
    std::vector<std::uint32_t> out;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x22004B &&
            t.block.size() >= korix::kDriverRequestSize) {
            const auto r = korix::LoadDriverRequest(t.block.data());
            const std::uint32_t length = r.BufferLength; // a packed field: copied first
            if (r.EndpointAddress == kPipe86) out.push_back(length);
        }
    return out;
}

} // namespace korixtest
