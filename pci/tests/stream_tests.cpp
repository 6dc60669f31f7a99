// ADC sequencer streams through the public functions, on simulated cards whose DMA the
// tests step (or let run) and break.  Waits for the library's threads poll a condition
// with a generous limit; nothing here measures time.
#include "stream.h"
#include "talmor_fixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

namespace talmortest {
namespace {

// Waits until `done` holds (or a long limit passes, which fails the test).
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// What the callbacks received (callbacks carry no context: one record for all).
struct Received {
    std::mutex mutex;
    std::vector<std::uint32_t> chunkSizes;
    std::vector<std::uint32_t> raw;
    std::vector<std::uint16_t> counts, status, timestamps;
    std::vector<double> volts;
    std::atomic<int> calls{0};
    // Run inside the callback, after recording (may end the stream).
    std::function<void()> inside;

    void Clear() {
        std::lock_guard lock(mutex);
        chunkSizes.clear();
        raw.clear();
        counts.clear();
        status.clear();
        timestamps.clear();
        volts.clear();
        calls = 0;
        inside = nullptr;
    }
    std::size_t Chunks() {
        std::lock_guard lock(mutex);
        return chunkSizes.size();
    }
};
Received g_received;

void TALMOR_CALLBACK OnRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t n, uint32_t* p) {
    EXPECT_EQ(iBoard, 0u);
    EXPECT_EQ(iSequencer, 0u);
    {
        std::lock_guard lock(g_received.mutex);
        g_received.chunkSizes.push_back(n);
        g_received.raw.insert(g_received.raw.end(), p, p + n);
    }
    ++g_received.calls;
    if (g_received.inside) g_received.inside();
}
void TALMOR_CALLBACK OnCounts(uint64_t, uint32_t, uint32_t n, uint16_t* data, uint16_t* status,
                              uint16_t* stamps) {
    std::lock_guard lock(g_received.mutex);
    g_received.chunkSizes.push_back(n);
    g_received.counts.insert(g_received.counts.end(), data, data + n);
    g_received.status.insert(g_received.status.end(), status, status + n);
    g_received.timestamps.insert(g_received.timestamps.end(), stamps, stamps + n);
    ++g_received.calls;
}
void TALMOR_CALLBACK OnVolts(uint64_t, uint32_t, uint32_t n, double* data, uint16_t* status,
                             uint16_t* stamps) {
    std::lock_guard lock(g_received.mutex);
    g_received.chunkSizes.push_back(n);
    g_received.volts.insert(g_received.volts.end(), data, data + n);
    g_received.status.insert(g_received.status.end(), status, status + n);
    g_received.timestamps.insert(g_received.timestamps.end(), stamps, stamps + n);
    ++g_received.calls;
}
void TALMOR_CALLBACK Throws(uint64_t, uint32_t, uint32_t n, uint32_t*) {
    {
        std::lock_guard lock(g_received.mutex);
        g_received.chunkSizes.push_back(n);
    }
    ++g_received.calls;
    throw std::runtime_error("the application's fault");
}

// A C0E8 card (32-bit sequencers) streaming 16 samples a chunk from its sequencer 0,
// single-ended, all eight channels, its DMA stepped by the test.
class StreamTest : public TalmorTest {
  protected:
    static constexpr std::uint32_t kChunkBytes = 64;
    static constexpr std::uint32_t kChunkSamples = kChunkBytes / 4;

    void SetUp() override {
        TalmorTest::SetUp();
        g_received.Clear();
        card_ = StartOne(0xC0E8);
        card_->Poke(32, 4, kChunkBytes);
        card_->SetDmaMode(Card::DmaMode::kStepped);
        ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
        ASSERT_EQ(ADC_SetChannelCount(0, 0, TALMOR_ALL_CHANNELS), 0u);
        ASSERT_EQ(ADC_SetRange1(0, 0, TALMOR_ALL_CHANNELS, 1), 0u);
        card_->ClearTranscript();
    }
    void TearDown() override {
        TalmorTest::TearDown();
        g_received.Clear();
    }
    // Waits until the stream has a transfer pending, then completes it.
    void CompleteOne() {
        ASSERT_TRUE(Eventually([&] { return card_->PendingDma() > 0; }));
        ASSERT_EQ(card_->CompleteDma(), 1u);
    }
    std::vector<std::uint32_t> RegisterWrites(std::uint32_t offset) {
        std::vector<std::uint32_t> out;
        for (const Request& r : Requests(card_, 0x80FFA088))
            if ((r.in[0] | (r.in[1] << 8)) == static_cast<int>(offset)) out.push_back(Data(r));
        return out;
    }
    std::shared_ptr<Card> card_;
};

TEST_F(StreamTest, ArgumentsAndStatesThatStartNothing) {
    struct Case {
        const char* what;
        std::function<std::uint32_t()> call;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"block of 0 samples, bad board", [] { return ADC_AcquireBlock(7, 5, 0); }, 0},
        {"stream on sequencer 1", [] { return ADC_AcquireStream(0, 1); }, 1413},
        {"block on sequencer 1", [] { return ADC_AcquireBlock(0, 1, 16); }, 1413},
        {"stream on a missing board", [] { return ADC_AcquireStream(1, 0); }, 1413},
        {"end without a stream", [] { return ADC_AcquireEnd(0, 0); }, 21},
        {"end on sequencer 2", [] { return ADC_AcquireEnd(0, 2); }, 1413},
        {"poll without a stream", [] { return ADC_PollData(0, 0); }, 21},
        {"clear without a stream", [] { return ADC_ClearData(0, 1); }, 21},
        {"poll on a missing board", [] { return ADC_PollData(1, 0); }, 1413},
        {"unknown callback type",
         [] {
             return ADC_SetCallback(0, 0, 0x12345678, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw));
         },
         1426},
        {"callback on sequencer 2",
         [] {
             return ADC_SetCallback(0, 2, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw));
         },
         1413},
        {"configure", [] { return ADC_ConfigureAcquire(0, 0, 1, 2); }, 50},
        {"configure, bad board", [] { return ADC_ConfigureAcquire(9, 9, 0, 0); }, 50},
        {"read volts", [] { return ADC_GetDataV(0, 0, 1, nullptr, nullptr, nullptr, nullptr); },
         50},
        {"read counts",
         [] { return ADC_GetDataCounts(0, 1, 1, nullptr, nullptr, nullptr, nullptr); }, 50},
        {"read raw", [] { return ADC_GetDataRaw(0, 0, 1, nullptr, nullptr); }, 50},
        {"read raw, bad sequencer", [] { return ADC_GetDataRaw(0, 2, 1, nullptr, nullptr); }, 1413},
        {"read volts, bad board",
         [] { return ADC_GetDataV(1, 0, 1, nullptr, nullptr, nullptr, nullptr); }, 1413},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(card_->DmaCommands().size(), 0u);
    EXPECT_TRUE(Requests(card_, 0x80FF6102).empty());
}

// What the card cannot stream is refused by the start itself, with nothing started: a
// chunk size (register 32) that holds no sample or that no buffer can hold (its preset
// of eight chunks needs more than 32 bits of bytes), or a register that cannot be read.
TEST_F(StreamTest, StartRefusesWhatTheCardCannotStream) {
    struct Case {
        const char* what;
        std::uint32_t chunkSize;
        std::uint16_t failedRead; // 0: none
        std::uint32_t result;
    };
    const Case cases[] = {
        {"chunk size 0", 0, 0, 13},
        {"chunk size 3", 3, 0, 13},
        {"chunk size 0x20000000", 0x20000000, 0, 13},
        {"chunk size 0xFFFFFFFF", 0xFFFFFFFF, 0, 13},
        {"chunk size unreadable", kChunkBytes, 32, 1167},
        {"sequencer control unreadable", kChunkBytes, 56, 1167},
    };
    for (const Case& c : cases) {
        for (bool block : {false, true}) {
            card_->ClearTranscript();
            card_->Poke(32, 4, c.chunkSize);
            if (c.failedRead != 0) card_->FailNextRead(c.failedRead, 1167);
            EXPECT_EQ(block ? ADC_AcquireBlock(0, 0, 16) : ADC_AcquireStream(0, 0), c.result)
                << c.what << (block ? ", block" : ", stream");
            EXPECT_EQ(ADC_AcquireEnd(0, 0), 21u) << c.what;
            EXPECT_TRUE(card_->DmaCommands().empty()) << c.what;
            EXPECT_TRUE(Requests(card_, 0x80FF6102).empty()) << c.what;
            EXPECT_TRUE(Requests(card_, 0x80FFA088).empty()) << c.what << ": no register written";
        }
    }
    // The smallest chunk, one sample, streams.
    card_->Poke(32, 4, 4);
    ASSERT_EQ(ADC_AcquireBlock(0, 0, 2), 0u);
    CompleteOne();
    CompleteOne();
    ASSERT_TRUE(Eventually([&] { return card_->DmaCommands().size() == 2; }));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    const auto ins = Requests(card_, 0x80FF6102);
    ASSERT_EQ(ins.size(), 2u);
    EXPECT_EQ(ins[1].outSize, 4u);
}

// Until its teardown has made its last writes to the card, an ending stream keeps the
// sequencer: a start or a set-up change meanwhile is refused, so the old stream's final
// writes can neither stop a new stream nor undo a change.
TEST_F(StreamTest, TheSequencerStaysBusyUntilTheTeardownIsDone) {
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(Eventually([&] { return card_->PendingDma() == 1; }));
    ASSERT_TRUE(Eventually([&] { return RegisterWrites(56).size() == 1; })) << "started";
    const std::uint32_t stopWord = RegisterWrites(56)[0] & ~0x10000u;
    // Called from the first request of ADC_AcquireEnd's teardown (its DMA stop).
    std::vector<std::uint32_t> meanwhile;
    card_->OnRequest([&](Card&, std::uint32_t code, const std::vector<std::uint8_t>& in) {
        if (code != 0x80FFA100 || in != std::vector<std::uint8_t>{0x10}) return true;
        meanwhile = {ADC_SetChannelCount(0, 0, 3), ADC_SetDifferential(0, 1),
                     ADC_SetRate(0, 0, 1000.0), ADC_AcquireStream(0, 0)};
        return false;
    });
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    EXPECT_EQ(meanwhile, (std::vector<std::uint32_t>{170, 170, 170, 170}));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 21u) << "no stream started meanwhile";
    EXPECT_EQ(card_->Peek(56, 4), stopWord);
    // Once ended, a change sticks.
    ASSERT_EQ(ADC_SetDifferential(0, 1), 0u);
    EXPECT_EQ(card_->Peek(56, 4), stopWord & ~0x0800u);
}

using AioStreamTest = TalmorTest;
TEST_F(AioStreamTest, CardWithSixteenBitSequencersCannotStream) {
    auto card = StartOne(0x0C40);
    EXPECT_EQ(ADC_AcquireStream(0, 0), 66u);
    EXPECT_EQ(ADC_AcquireBlock(0, 0, 16), 66u);
    EXPECT_TRUE(card->DmaCommands().empty());
}

TEST_F(StreamTest, PolledStreamQueuesChunksUntilCleared) {
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    EXPECT_EQ(ADC_PollData(0, 0), 38u) << "no chunk yet";
    CompleteOne();
    ASSERT_TRUE(Eventually([] { return ADC_PollData(0, 0) == 0; }));
    CompleteOne();
    // Queued once the stream has its next transfer pending.
    ASSERT_TRUE(Eventually([&] { return card_->PendingDma() == 1; }));
    EXPECT_EQ(ADC_ClearData(0, 0), 0u);
    EXPECT_EQ(ADC_PollData(0, 0), 38u);
    EXPECT_EQ(ADC_ClearData(0, 0), 38u) << "nothing left to clear";
    EXPECT_EQ(ADC_AcquireStream(0, 0), 170u) << "one stream at a time";
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 21u) << "ended already";
    EXPECT_EQ(ADC_PollData(0, 0), 21u);
}

// What a stream sends to the card, in order: the DMA start, the first transfer, the
// sequencer's start; at the end the sequencer's stop and the DMA stop.
TEST_F(StreamTest, StartAndEndOnTheWire) {
    const std::uint32_t control = card_->Peek(56, 4);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(Eventually([&] { return card_->PendingDma() == 1; }));
    ASSERT_TRUE(Eventually([&] { return !RegisterWrites(56).empty(); }));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);

    EXPECT_EQ(card_->DmaCommands(), (std::vector<std::uint8_t>{0x11, 0x10, 0x10}))
        << "start; the end's stop and the stream's own";
    const auto ins = Requests(card_, 0x80FF6102);
    ASSERT_EQ(ins.size(), 1u);
    EXPECT_TRUE(ins[0].overlapped);
    EXPECT_EQ(ins[0].outSize, 64u) << "the chunk size register";
    EXPECT_EQ(RegisterWrites(64), (std::vector<std::uint32_t>{16, 0}));
    EXPECT_EQ(RegisterWrites(60), (std::vector<std::uint32_t>{control | 0x20020}));
    EXPECT_EQ(RegisterWrites(56),
              (std::vector<std::uint32_t>{control | 0x30020, control | 0x20020}));
    // The order: DMA start, transfer, register 64, 60, 56.
    std::vector<std::uint32_t> order;
    for (const Request& r : card_->Transcript()) {
        if (r.code == 0x80FFA100 || r.code == 0x80FF6102) order.push_back(r.code);
        if (r.code == 0x80FFA088) order.push_back(r.in[0]);
    }
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(std::vector<std::uint32_t>(order.begin(), order.begin() + 5),
              (std::vector<std::uint32_t>{0x80FFA100, 0x80FF6102, 64, 60, 56}));
}

TEST_F(StreamTest, BlockStreamDeliversWholeChunksUntilItHasTheSamplesAndStaysBusy) {
    struct Case {
        std::uint32_t samples;
        std::size_t chunks;
    };
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)), 0u);
    for (const Case c : {Case{1, 1}, Case{kChunkSamples, 1}, Case{kChunkSamples + 1, 2},
                         Case{3 * kChunkSamples, 3}}) {
        g_received.Clear();
        card_->ClearTranscript();
        const std::size_t commands = card_->DmaCommands().size();
        ASSERT_EQ(ADC_AcquireBlock(0, 0, c.samples), 0u);
        for (std::size_t i = 0; i < c.chunks; ++i)
            CompleteOne();
        // The block is complete: the stream stops the sequencer and the DMA by itself.
        ASSERT_TRUE(Eventually([&] { return card_->DmaCommands().size() == commands + 2; }))
            << c.samples;
        ASSERT_TRUE(Eventually([&] { return g_received.Chunks() == c.chunks; })) << c.samples;
        EXPECT_EQ(card_->PendingDma(), 0u) << c.samples;
        EXPECT_EQ(Requests(card_, 0x80FF6102).size(), c.chunks) << c.samples;
        EXPECT_EQ(card_->Peek(56, 4) & 0x10000, 0u) << "sequencer stopped";
        EXPECT_EQ(ADC_AcquireStream(0, 0), 170u) << "finished, but not ended";
        EXPECT_EQ(ADC_SetRate(0, 0, 1000.0), 170u);
        EXPECT_EQ(ADC_SetDifferential(0, 1), 170u);
        EXPECT_EQ(ADC_SetCallback(0, 0, 0xFFFFFFFF, nullptr), 170u);
        EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
        EXPECT_EQ(g_received.Chunks(), c.chunks) << "nothing after the end";
    }
}

// A sample of count -1 (low word 0xFFFF) in range 1 (high word 0x0001), through each
// kind of callback.
TEST_F(StreamTest, EachCallbackKindGetsTheSamplesInItsForm) {
    card_->Analog()->SetInput(0, 0, -0.0003125);
    ASSERT_EQ(ADC_SetChannelCount(0, 0, 1), 0u);
    struct Case {
        std::uint32_t type;
        TALMOR_PCALLBACK callback;
    };
    for (const Case c : {Case{0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)},
                         Case{0x6E756F43, reinterpret_cast<TALMOR_PCALLBACK>(&OnCounts)},
                         Case{0x746C6F56, reinterpret_cast<TALMOR_PCALLBACK>(&OnVolts)}}) {
        g_received.Clear();
        ASSERT_EQ(ADC_SetCallback(0, 0, c.type, c.callback), 0u);
        ASSERT_EQ(ADC_AcquireBlock(0, 0, 1), 0u);
        CompleteOne();
        ASSERT_TRUE(Eventually([] { return g_received.Chunks() == 1; }));
        EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
        std::lock_guard lock(g_received.mutex);
        EXPECT_EQ(g_received.chunkSizes, (std::vector<std::uint32_t>{kChunkSamples}));
        if (c.type == 0x00776152) {
            EXPECT_EQ(g_received.raw, std::vector<std::uint32_t>(kChunkSamples, 0x0001FFFF));
            continue;
        }
        EXPECT_EQ(g_received.status, std::vector<std::uint16_t>(kChunkSamples, 0x0001));
        EXPECT_EQ(g_received.timestamps, std::vector<std::uint16_t>(kChunkSamples, 0));
        if (c.type == 0x6E756F43) {
            EXPECT_EQ(g_received.counts, std::vector<std::uint16_t>(kChunkSamples, 0xFFFF));
        } else {
            ASSERT_EQ(g_received.volts.size(), kChunkSamples);
            for (double v : g_received.volts)
                EXPECT_DOUBLE_EQ(v, -0.0003125);
        }
    }
}

TEST_F(StreamTest, CallbackStreamHasNoQueueAndARemovedCallbackQueues) {
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x746C6F56, reinterpret_cast<TALMOR_PCALLBACK>(&OnVolts)), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    EXPECT_EQ(ADC_PollData(0, 0), 1427u);
    EXPECT_EQ(ADC_ClearData(0, 0), 1427u);
    EXPECT_EQ(ADC_SetCallback(0, 0, 0xFFFFFFFF, nullptr), 170u) << "captured by the stream";
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    // A known type with a null pointer installs no callback: the next stream queues.
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x746C6F56, nullptr), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    EXPECT_EQ(ADC_PollData(0, 0), 38u);
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
}

TEST_F(StreamTest, FaultInsideTheCallbackEndsOnlyThatDelivery) {
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&Throws)), 0u);
    ASSERT_EQ(ADC_AcquireBlock(0, 0, 2 * kChunkSamples), 0u);
    CompleteOne();
    CompleteOne();
    EXPECT_TRUE(Eventually([] { return g_received.Chunks() == 2; }));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
}

// Each way a transfer can go wrong ends the stream without hanging; the sequencer stays
// busy until the application ends the stream.
TEST_F(StreamTest, FailedHungOrRemovedTransferEndsTheStream) {
    enum class Fault { kFails, kHangs, kCardRemoved, kNeverCompletes };
    for (Fault fault :
         {Fault::kFails, Fault::kHangs, Fault::kNeverCompletes, Fault::kCardRemoved}) {
        card_->ClearTranscript();
        if (fault == Fault::kFails) card_->FailNextDma(31);
        if (fault == Fault::kHangs) card_->HangNextDma();
        ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
        ASSERT_TRUE(Eventually([&] { return card_->PendingDma() == 1; }));
        if (fault == Fault::kFails) card_->CompleteDma();
        if (fault == Fault::kHangs) {
            EXPECT_EQ(card_->CompleteDma(), 0u) << "it does not end";
        }
        if (fault == Fault::kCardRemoved) card_->Remove();
        if (fault == Fault::kFails || fault == Fault::kCardRemoved) {
            // The stream ends by itself: it stops the DMA (once more after the end).
            // (A removed card fails the stop, so the request is what shows it.)
            ASSERT_TRUE(Eventually([&] {
                const auto stops = Requests(card_, 0x80FFA100);
                return stops.size() >= 2 && stops.back().in == std::vector<std::uint8_t>{0x10};
            }));
            EXPECT_EQ(ADC_AcquireStream(0, 0), 170u);
        }
        EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u) << static_cast<int>(fault);
        EXPECT_EQ(card_->PendingDma(), 0u);
        EXPECT_EQ(ADC_PollData(0, 0), 21u);
    }
}

TEST_F(StreamTest, ShutDownEndsARunningStream) {
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    CompleteOne();
    ASSERT_TRUE(Eventually([&] { return card_->PendingDma() == 1; }));
    talmor::LibraryStop();
    EXPECT_EQ(card_->PendingDma(), 0u);
    EXPECT_EQ(card_->DmaCommands().back(), 0x10);
    EXPECT_EQ(card_->Peek(56, 4) & 0x10000, 0u);
    EXPECT_EQ(card_->OpenHandles(), 0u);
    EXPECT_EQ(g_received.Chunks(), 1u);
}

// Shut-down meeting callbacks.  Each test holds a callback (or the library's call it
// makes) at one point with a request tap on the card, starts the shut-down from another
// thread, and lets the callback go on once the shut-down has begun.
class ShutDownTest : public StreamTest {
  protected:
    void SetUp() override {
        StreamTest::SetUp();
        ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)),
                  0u);
    }
    void TearDown() override {
        if (stopper_.joinable()) stopper_.join();
        StreamTest::TearDown();
    }
    // Runs the shut-down on a thread of its own.
    void StopInTheBackground() {
        stopper_ = std::thread([this] {
            talmor::LibraryStop();
            stopped_ = true;
        });
    }
    // Holds the calling thread until the shut-down has begun, and then a little longer:
    // long enough for a shut-down that does not wait for it to run to its end (which it
    // also waits for).
    void HoldUntilTheShutDownHasBegun() {
        held_ = true;
        Eventually([this] { return stopped_ || talmor::StartsRefused(); });
        for (int i = 0; i < 100 && !stopped_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> held_{false};
    std::atomic<bool> stopped_{false};
    std::thread stopper_;
};

// The library's requests that a tap looks for: a register read at an offset, and the DMA
// stop.
bool IsRead(std::uint32_t code, const std::vector<std::uint8_t>& in, int offset) {
    return code == 0x80FF6080 && in.size() >= 2 && (in[0] | (in[1] << 8)) == offset;
}
bool IsDmaStop(std::uint32_t code, const std::vector<std::uint8_t>& in) {
    return code == 0x80FFA100 && in == std::vector<std::uint8_t>{0x10};
}

// A callback that ends its stream has claimed its ending: shut-down waits for that ending
// before it closes the card and frees the board table under it.
TEST_F(ShutDownTest, ThreadedShutDownWaitsForAnEndingACallbackHasBegun) {
    static std::atomic<std::uint32_t> endResult;
    endResult = 0xFFFFFFFF;
    g_received.inside = [] {
        if (g_received.calls == 1) endResult = ADC_AcquireEnd(0, 0);
    };
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    // Held at the DMA stop its ending sends, on the callback's thread.
    card_->OnRequest([this](Card&, std::uint32_t code, const std::vector<std::uint8_t>& in) {
        if (!IsDmaStop(code, in)) return true;
        HoldUntilTheShutDownHasBegun();
        return false;
    });
    CompleteOne();
    ASSERT_TRUE(Eventually([this] { return held_.load(); }));
    StopInTheBackground();
    stopper_.join();
    EXPECT_EQ(endResult.load(), 0u);
    EXPECT_EQ(card_->PendingDma(), 0u);
    EXPECT_EQ(card_->Peek(56, 4) & 0x10000, 0u);
    EXPECT_EQ(card_->OpenHandles(), 0u);
}

// A callback that starts a stream while the library is stopping is refused, also when
// its start had passed its other checks before the shut-down began: shut-down then
// neither misses the stream nor closes the card under it.
TEST_F(ShutDownTest, ThreadedAStartFromACallbackDuringShutDownIsRefused) {
    static std::atomic<std::uint32_t> startResult;
    startResult = 0xFFFFFFFF;
    g_received.inside = [] {
        if (g_received.calls != 1) return;
        ADC_AcquireEnd(0, 0);
        startResult = ADC_AcquireStream(0, 0);
    };
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    // Held at the read of the sequencer's set-up that the callback's start makes.
    card_->OnRequest([this](Card&, std::uint32_t code, const std::vector<std::uint8_t>& in) {
        if (!IsRead(code, in, 56)) return true;
        HoldUntilTheShutDownHasBegun();
        return false;
    });
    CompleteOne();
    ASSERT_TRUE(Eventually([this] { return held_.load(); }));
    StopInTheBackground();
    stopper_.join();
    EXPECT_EQ(startResult.load(), 21u);
    EXPECT_EQ(card_->PendingDma(), 0u);
    EXPECT_EQ(card_->Peek(56, 4) & 0x10000, 0u);
    EXPECT_EQ(card_->OpenHandles(), 0u);
}

// At process exit the system ends the library's threads before the library hears of it,
// perhaps inside one of its locks: a running stream is stopped on the card all the same,
// by writes that take no lock and wait for no thread (the callback here is still inside
// its call and stays there).
TEST_F(ShutDownTest, ThreadedProcessExitStopsARunningStreamOnTheCard) {
    static std::atomic<bool> release;
    release = false;
    g_received.inside = [] { Eventually([] { return release.load(); }); };
    const std::uint32_t control = card_->Peek(56, 4);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    CompleteOne();
    ASSERT_TRUE(Eventually([] { return g_received.calls == 1; }));
    ASSERT_TRUE(Eventually([&] { return card_->PendingDma() == 1; }));
    ASSERT_EQ(card_->Peek(56, 4), control | 0x30020) << "running";
    ASSERT_EQ(card_->Peek(64, 4), 16u);

    talmor::LibraryStop(true);
    // The stream's stop writes, the DMA stop last (the stream's own thread, which here
    // is still alive, answers it only after).
    EXPECT_EQ(card_->Peek(56, 4), control | 0x20020);
    EXPECT_EQ(card_->Peek(64, 4), 0u);
    const auto commands = card_->DmaCommands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], 0x11);
    EXPECT_EQ(commands[1], 0x10);
    release = true;
}

// Starting a stream waits for no other card's callback: here card 1's callback has ended
// its stream and waits for the application's thread (as a window's SendMessage does),
// which starts a stream on card 0 meanwhile.
TEST_F(AioStreamTest, ThreadedStartWaitsForNoOtherCardsCallback) {
    auto cards = Start({0xC0E8, 0xC0E8});
    static std::atomic<bool> called, waiting, answered;
    called = false;
    waiting = false;
    answered = false;
    struct Callback {
        static void TALMOR_CALLBACK OnChunk(uint64_t, uint32_t, uint32_t, uint32_t*) {
            if (called.exchange(true)) return;
            ADC_AcquireEnd(1, 0);
            waiting = true;
            Eventually([] { return answered.load(); });
            waiting = false;
        }
    };
    cards[1]->SetDmaMode(Card::DmaMode::kStepped);
    ASSERT_EQ(
        ADC_SetCallback(1, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&Callback::OnChunk)),
        0u);
    ASSERT_EQ(ADC_AcquireStream(1, 0), 0u);
    ASSERT_TRUE(Eventually([&] { return cards[1]->PendingDma() == 1; }));
    ASSERT_EQ(cards[1]->CompleteDma(), 1u);
    ASSERT_TRUE(Eventually([] { return waiting.load(); }));

    cards[0]->SetDmaMode(Card::DmaMode::kStepped);
    EXPECT_EQ(ADC_AcquireStream(0, 0), 0u);
    const bool stillWaiting = waiting;
    answered = true;
    EXPECT_TRUE(stillWaiting) << "the start waited for card 1's callback";
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
}

// Every sample once and in order: a counting signal through many chunks, with a raw
// callback, while the card's DMA runs as fast as it is asked.
TEST_F(StreamTest, ThreadedEverySampleArrivesOnceAndInOrder) {
    card_->Analog()->SetCountingSignal(true);
    card_->SetDmaMode(Card::DmaMode::kInstant);
    card_->RecordTranscript(false);
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(Eventually([] { return g_received.Chunks() >= 5000; }));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    std::lock_guard lock(g_received.mutex);
    const std::vector<std::uint32_t>& raw = g_received.raw;
    ASSERT_EQ(raw.size(), g_received.chunkSizes.size() * kChunkSamples);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(raw[i] & 0xFFFF, i & 0xFFFF) << "sample " << i;
        ASSERT_EQ(raw[i] >> 16, 1u) << "range 1";
    }
}

// Inputs given by TALMOR_SIMULATE_INPUTS stream as their waveforms: sample k of the stream
// is converted at k / rate (40 MHz / 2000 here).  A counting input counts the stream's
// samples; DC inputs, given or default, stay put.
TEST_F(StreamTest, AWaveformStreamsAtTheConfiguredRate) {
    std::string diagnostics;
    Bus::Instance().SetInputsList("0/0/3=sine 4 1000 0 1,0/0/5=counting,0/0/6=-2.5", &diagnostics);
    EXPECT_EQ(diagnostics, "");
    ASSERT_EQ(ADC_SetRate(0, 0, 20000.0), 0u);
    ASSERT_EQ(card_->Peek(16, 4), 2000u);
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    for (int i = 0; i < 5; ++i)
        CompleteOne();
    ASSERT_TRUE(Eventually([] { return g_received.Chunks() == 5; }));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    std::lock_guard lock(g_received.mutex);
    const std::vector<std::uint32_t>& raw = g_received.raw;
    ASSERT_EQ(raw.size(), 5 * kChunkSamples);
    const auto sine = norvex::Waveform::Sine(4, 1000, 0, 1);
    for (std::size_t k = 0; k < raw.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(raw[k] >> 16, 1u) << "range 1";
        const auto count = static_cast<std::int16_t>(raw[k] & 0xFFFF);
        switch (k % 8) {
        case 3:
            EXPECT_NEAR(count, sine.At(static_cast<double>(k) / 20000.0) / 0.0003125, 1.0);
            break;
        case 5:
            EXPECT_EQ(raw[k] & 0xFFFF, k);
            break;
        case 6:
            EXPECT_EQ(count, -8000);
            break;
        case 0:
            EXPECT_EQ(count, 1600);
            break;
        default:
            break;
        }
    }
}

TEST_F(StreamTest, ThreadedStreamEndedFromItsOwnCallback) {
    std::atomic<std::uint32_t> endResult{0xFFFFFFFF};
    g_received.inside = [&] {
        if (g_received.calls == 2) endResult = ADC_AcquireEnd(0, 0);
    };
    card_->SetDmaMode(Card::DmaMode::kInstant);
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(Eventually([&] { return endResult != 0xFFFFFFFF; }));
    EXPECT_EQ(endResult.load(), 0u);
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 21u);
    // The sequencer is free again at once; the ended stream's delivery finishes what was
    // queued behind the callback.
    ASSERT_EQ(ADC_SetCallback(0, 0, 0xFFFFFFFF, nullptr), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
}

// Callbacks that end their stream and start the next: the ended streams' deliveries go
// on while newer streams end and start, and no callback waits for a delivery.
TEST_F(StreamTest, ThreadedCallbacksThatEndAndRestartStreamsNeverWaitForEachOther) {
    card_->SetDmaMode(Card::DmaMode::kInstant);
    card_->RecordTranscript(false);
    // Outlive the test's body: ended streams' callback threads may still run after it.
    static std::atomic<bool> restarting;
    static std::atomic<int> restarts;
    restarting = true;
    restarts = 0;
    g_received.inside = [] {
        if (!restarting) return;
        ADC_AcquireEnd(0, 0);
        if (ADC_AcquireStream(0, 0) == 0) ++restarts;
    };
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    EXPECT_TRUE(Eventually([&] { return restarts >= 300; }));
    restarting = false;
    // An end from this thread waits for its stream's delivery, which comes after every
    // earlier one: once one start and end of its own go through, no callback runs any more.
    EXPECT_TRUE(Eventually([] {
        ADC_AcquireEnd(0, 0);
        return ADC_AcquireStream(0, 0) == 0 && ADC_AcquireEnd(0, 0) == 0;
    }));
}

// Ending from several threads at once: exactly one call ends it.
TEST_F(StreamTest, ThreadedEndTwiceAtOnce) {
    card_->SetDmaMode(Card::DmaMode::kPaced);
    ASSERT_EQ(ADC_SetRate(0, 0, 100000.0), 0u);
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x00776152, reinterpret_cast<TALMOR_PCALLBACK>(&OnRaw)), 0u);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
        std::atomic<int> ended{0}, notReady{0};
        std::vector<std::thread> enders;
        for (int i = 0; i < 3; ++i)
            enders.emplace_back([&] {
                const std::uint32_t r = ADC_AcquireEnd(0, 0);
                if (r == 0) ++ended;
                if (r == 21) ++notReady;
            });
        for (auto& t : enders)
            t.join();
        EXPECT_EQ(ended.load(), 1);
        EXPECT_EQ(notReady.load(), 2);
    }
}

TEST_F(StreamTest, ThreadedPacedStreamRunsAtTheSequencersRate) {
    card_->SetDmaMode(Card::DmaMode::kPaced);
    ASSERT_EQ(ADC_SetRate(0, 0, 200000.0), 0u);
    ASSERT_EQ(ADC_SetCallback(0, 0, 0x746C6F56, reinterpret_cast<TALMOR_PCALLBACK>(&OnVolts)), 0u);
    ASSERT_EQ(ADC_AcquireBlock(0, 0, 50 * kChunkSamples), 0u);
    ASSERT_TRUE(Eventually([] { return g_received.Chunks() == 50; }));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    std::lock_guard lock(g_received.mutex);
    // Channels 0-6 at (c + 1) * 0.5 V, channel 7 from DAC output 0 (0 V), in scan order.
    for (std::size_t i = 0; i < g_received.volts.size(); ++i) {
        const unsigned c = i % 8;
        const double expected = c == 7 ? 0.0 : (c + 1) * 0.5;
        ASSERT_NEAR(g_received.volts[i], expected, 0.0003125) << i;
    }
}

} // namespace
} // namespace talmortest
