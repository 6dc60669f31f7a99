// Analog output streaming through the public functions against simulated modules: the
// requests and the clock arithmetic on the wire, the marks and blocks a stream module
// receives, what it plays (every sample once, in order, at its clock), the host queue
// filling against a module that NAKs, the priming start, the end of the stream, slow-wave
// modules, memory loads, and the faults (failed, short and stalled writes, a module removed
// mid-stream, close and unload of a streaming module, the module closed on another thread
// under a waiting close, a start that fails beside the worker's, memory that cannot be had).  Every
// stream runs a worker thread: the suites are named DacStream* for the ThreadSanitizer run.
#include "allocation_guard.h"
#include "dac_stream.h"
#include "pause_points.h"
#include "sim_fixture.h"
#include "wire_fixture.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace korixtest {
namespace {

using korixsim::DacSample;
using korixsim::DacStreamState;
using norvex::test::RunOutOfMemoryAt;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr std::uint16_t kStreamPid = 0x4001;
constexpr std::uint16_t kSlowWavePid = 0x8074; // eight outputs, two immediate inputs

// Waits until the module's stream state satisfies `done` (false when the patience runs out).
bool WaitForState(const std::shared_ptr<Module>& m,
                  const std::function<bool(const DacStreamState&)>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        if (done(m->DacState())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The words a module played, in order.
std::vector<std::uint16_t> PlayedWords(const std::shared_ptr<Module>& m) {
    std::vector<std::uint16_t> out;
    for (const DacSample& s : m->DacPlayed())
        out.push_back(s.word);
    return out;
}

// Queues a frame, trying again while the host queue is full (21).
std::uint32_t QueueFrame(std::uint32_t points, const std::uint16_t* codes) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    std::uint32_t r;
    while ((r = DACOutputFrame(0, points, const_cast<std::uint16_t*>(codes))) == 21u &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    return r;
}

// A counting waveform of 12-bit codes: code k is (first + k) & 0xFFF.
std::vector<std::uint16_t> Counting(std::size_t n, std::uint32_t first = 0) {
    std::vector<std::uint16_t> out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<std::uint16_t>((first + k) & 0xFFF);
    return out;
}

class DacStream : public SimTest {
  protected:
    // A stream module in slot 0, opened, its transcript empty.
    static std::shared_ptr<Module> Plugged(std::uint16_t pid = kStreamPid,
                                           Transport t = Transport::CyUSB3) {
        return AttachOpen(pid, t);
    }
    // The same, with its stream open at `hz` and the module's clock of zero cost.
    std::shared_ptr<Module> Streaming(double hz = 1000, Transport t = Transport::CyUSB3) {
        auto m = Plugged(kStreamPid, t);
        m->SetDacZeroCost(true);
        double clock = hz;
        EXPECT_EQ(DACOutputOpen(0, &clock), 0u);
        m->ClearTranscript();
        return m;
    }
};

// ---------------------------------------------------------------------------------------
// Requests and clocks.

TEST_F(DacStream, OpenPreparesTheModuleAndSetsTheDivisor) {
    auto m = Plugged();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    EXPECT_EQ(hz, 1000.0);
    const auto c = Controls(m);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].setup.RequestType, 0x40);
    EXPECT_EQ(c[0].setup.Request, 0xB0);
    EXPECT_EQ(c[0].setup.Value, 0x80);
    EXPECT_EQ(c[1].setup.Request, 0xB1);
    EXPECT_EQ(c[1].setup.Value, 0);
    EXPECT_EQ(c[2].setup.Request, 0xB2);
    EXPECT_EQ(c[2].setup.Value, 0);
    EXPECT_EQ(c[2].setup.Index, 12000);
    EXPECT_EQ(korix::Device(0).CtrDivisor, 12000);
    const DacStreamState s = m->DacState();
    EXPECT_TRUE(s.prepared && s.secondStep);
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.divisor, 12000u);
    ASSERT_EQ(DACOutputClose(0), 0u);
}

// The divisor is 12 MHz / rate rounded (halves to even), kept within 16 bits and above 0.
TEST_F(DacStream, ClockDivisors) {
    struct Case {
        double asked;
        std::uint32_t result;
        std::uint16_t divisor;
        double achieved;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1000, 0, 12000, 1000},
        {100, 0, 65535, 12e6 / 65535}, // below 183.1 Hz: the slowest clock
        {183.1, 0, 65535, 12e6 / 65535},
        {1e6, 0, 12, 1e6},
        {8e6, 0, 2, 6e6},   // 1.5 rounds to 2
        {4.8e6, 0, 2, 6e6}, // 2.5 rounds to 2
        {30e6, 0, 1, 12e6}, // above 24 MHz: the fastest clock
        {inf, 0, 1, 12e6},
        {0, 87, 0, 0},
        {-1000, 87, 0, -1000},
        {nan, 87, 0, nan},
    };
    auto m = Plugged();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        m->ClearTranscript();
        double hz = c.asked;
        ASSERT_EQ(DACOutputSetClock(0, &hz), c.result);
        const auto sent = Requests(m, 0xB2);
        if (c.result != 0) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(hz == c.asked || (std::isnan(hz) && std::isnan(c.asked)));
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.Index, c.divisor);
        EXPECT_DOUBLE_EQ(hz, c.achieved);
    }
}

TEST_F(DacStream, ClockVariableThatCannotBeReachedGives998) {
    auto m = Plugged();
    GuardPage readOnly(true);
    EXPECT_EQ(DACOutputOpen(0, nullptr), 998u);
    EXPECT_EQ(DACOutputOpen(0, static_cast<double*>(readOnly.get())), 998u);
    EXPECT_EQ(DACOutputSetClock(0, nullptr), 998u);
    EXPECT_TRUE(Controls(m).empty());
}

// Functions that need a stream module, an open stream, or a stream of any kind.
TEST_F(DacStream, StateAndCapabilityErrors) {
    Attach({{0x8001, Transport::CyUSB3},
            {0x8140, Transport::CyUSB3},
            {kStreamPid, Transport::CyUSB3}});
    GetDevices();
    std::uint16_t words[16] = {};
    double hz = 1000;
    for (std::uint32_t slot : {0u, 1u}) { // digital only; analog outputs without streaming
        SCOPED_TRACE(slot);
        EXPECT_EQ(DACOutputOpen(slot, &hz), 1349u);
        EXPECT_EQ(DACOutputClose(slot), 1349u);
        EXPECT_EQ(DACOutputFrame(slot, 1, words), 1349u);
        EXPECT_EQ(DACOutputStart(slot), 1349u);
        EXPECT_EQ(DACOutputSetClock(slot, &hz), 1349u);
        EXPECT_EQ(DACOutputProcess(slot, &hz, 2, words), 1349u);
    }
    // The stream module with no stream open.
    EXPECT_EQ(DACOutputClose(2), 2u);
    EXPECT_EQ(DACOutputCloseNoEnd(2), 2u);
    EXPECT_EQ(DACOutputFrame(2, 1, words), 2u);
    EXPECT_EQ(DACOutputFrameRaw(2, 1, words), 2u);
    EXPECT_EQ(DACOutputStart(2), 2u);
    EXPECT_EQ(DACOutputSetInterlock(2, 1), 2u);
    EXPECT_EQ(DACOutputSetCount(2, 1), 2u);
    EXPECT_EQ(DACOutputAbort(2), 50u);
    EXPECT_EQ(DACOutputStatus(2), 50u);
    EXPECT_EQ(DACOutputOpen(7, &hz), 2u); // an empty slot
    EXPECT_EQ(DACOutputOpen(40, &hz), 1413u);
    // With a stream open.
    ASSERT_EQ(DACOutputOpen(2, &hz), 0u);
    EXPECT_EQ(DACOutputOpen(2, &hz), 4u);
    EXPECT_EQ(DACOutputLoadProcess(2, &hz, 2, words), 4u);
    EXPECT_EQ(DACOutputFrame(2, 0, words), 87u);
    EXPECT_EQ(DACOutputFrame(2, 6401, words), 14u);
    EXPECT_EQ(DACOutputFrameRaw(2, 6401, words), 14u);
    EXPECT_EQ(DACOutputSetCount(2, 0), 87u);
    EXPECT_EQ(DACOutputSetCount(2, 9), 14u);
    EXPECT_EQ(DACOutputSetCount(2, 8), 0u);
    EXPECT_EQ(korix::Device(2).DACsUsed, 8);
    EXPECT_EQ(DACOutputStart(2), 0u);
    EXPECT_EQ(DACOutputStart(2), 183u);
    ASSERT_EQ(DACOutputClose(2), 0u);
}

TEST_F(DacStream, InterlockAndStartRequests) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetInterlock(0, 7), 0u);
    EXPECT_TRUE(m->DacState().interlock);
    ASSERT_EQ(DACOutputSetInterlock(0, 0), 0u);
    EXPECT_FALSE(m->DacState().interlock);
    ASSERT_EQ(DACOutputStart(0), 0u);
    const auto c = Requests(m, 0xB0);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].setup.Value, 0x20);
    EXPECT_EQ(c[1].setup.Value, 0);
    EXPECT_EQ(c[2].setup.Value, 1);
    EXPECT_TRUE(m->DacState().started);
    ASSERT_EQ(DACOutputClose(0), 0u);
}

// ---------------------------------------------------------------------------------------
// Frames, blocks and marks.

// Three points of two samples: bits 12-15 of each code cleared, bit 13 on every second
// word, bit 14 on the last; the close adds bit 15 to the pending tail, sent as a short block.
TEST_F(DacStream, FrameMarksAndTheEndOfTheStream) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetCount(0, 2), 0u);
    std::uint16_t codes[6] = {0x0FFF, 0x1234, 0xF00F, 0x2FFF, 0x0001, 0xFFFF};
    ASSERT_EQ(DACOutputFrame(0, 3, codes), 0u);
    EXPECT_TRUE(BulkCounts(m, 0x02).empty()); // less than a block: pending
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_EQ(BulkCounts(m, 0x02), std::vector<std::uint32_t>{12});
    const std::vector<std::uint16_t> expected = {0x0FFF, 0x2234, 0x000F, 0x2FFF, 0x0001, 0xEFFF};
    EXPECT_EQ(PlayedWords(m), expected);
    const auto played = m->DacPlayed();
    for (std::size_t k = 0; k < played.size(); ++k) {
        EXPECT_EQ(played[k].output, k % 2);
        EXPECT_EQ(played[k].tick, k / 2);
    }
    const DacStreamState s = m->DacState();
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.pointsPlayed, 3u);
    EXPECT_EQ(s.endMarks, 1u);
    EXPECT_EQ(korix::Device(0).WorkerThread, nullptr);
    EXPECT_FALSE(korix::Device(0).bDACOpen);
}

// A close with nothing pending and nothing queued sends the lone word 0xE000; a close
// after frames that filled whole blocks marks the newest block's last word.
TEST_F(DacStream, EndMarkWhenNothingIsPending) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_EQ(BulkCounts(m, 0x02), std::vector<std::uint32_t>{2});
    EXPECT_EQ(PlayedWords(m), std::vector<std::uint16_t>{0xE000});
}

// Frames that filled whole blocks: the close marks the last word of the newest block still
// waiting on the host.
TEST_F(DacStream, EndMarkOnTheNewestQueuedBlock) {
    auto m = Plugged();
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
    std::vector<std::uint16_t> codes = Counting(4096);
    // 32 blocks fill the module, one waits in the worker's write, one on the host.
    for (int b = 0; b < 34; ++b)
        ASSERT_EQ(QueueFrame(512, codes.data()), 0u);
    ASSERT_TRUE(m->WaitForDacWrite(kPatience));
    ASSERT_EQ(korix::Device(0).WorkerThread->Waiting(), 1u);
    auto closed = std::async(std::launch::async, [] { return DACOutputClose(0); });
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    m->SetDacZeroCost(true); // the module plays everything it gets from now on
    ASSERT_EQ(closed.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(closed.get(), 0u);
    EXPECT_EQ(BulkCounts(m, 0x02), std::vector<std::uint32_t>(34, 8192));
    const auto words = PlayedWords(m);
    ASSERT_EQ(words.size(), 34u * 4096);
    EXPECT_EQ(words[4095], 0x6FFF);  // point and frame end on code 4095
    EXPECT_EQ(words.back(), 0xEFFF); // and the stream's end
    EXPECT_EQ(m->DacState().endMarks, 1u);
}

TEST_F(DacStream, CloseNoEndSendsThePendingTailUnmarked) {
    auto m = Streaming();
    std::uint16_t codes[3] = {1, 2, 3};
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    ASSERT_EQ(DACOutputFrame(0, 3, codes), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputCloseNoEnd(0), 0u);
    EXPECT_EQ(PlayedWords(m), (std::vector<std::uint16_t>{0x2001, 0x2002, 0x6003}));
    const DacStreamState s = m->DacState();
    EXPECT_FALSE(s.ended);
    EXPECT_EQ(s.endMarks, 0u);
    // Nothing pending at all: nothing is sent.
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    m->ClearTranscript();
    ASSERT_EQ(DACOutputCloseNoEnd(0), 0u);
    EXPECT_TRUE(BulkCounts(m, 0x02).empty());
}

// A counting waveform through frames of many sizes (frames that end mid-block, a block and
// one word, the largest frame) and three samples a point: the module plays every sample
// once, in order, each on its output, bit 13 ending every point, bit 14 every frame and
// bit 15 only the stream; output starts by itself after 163840 bytes.
TEST_F(DacStream, EverySampleOnceInOrderWhateverTheFrameSizes) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetCount(0, 3), 0u);
    const std::uint32_t sizes[] = {1, 2, 1365, 1366, 6400, 7, 2731, 4096, 1, 6399, 3000, 5461};
    std::vector<std::size_t> frameEnds; // index of each frame's last word in the stream
    std::uint32_t next = 0;
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t points : sizes) {
            std::vector<std::uint16_t> codes = Counting(3 * points, next);
            // Bits 12-15 of what the caller passes are cleared.
            for (std::uint16_t& c : codes)
                c = static_cast<std::uint16_t>(c | 0xA000);
            ASSERT_EQ(QueueFrame(points, codes.data()), 0u);
            next += 3 * points;
            frameEnds.push_back(next - 1);
        }
    ASSERT_EQ(DACOutputClose(0), 0u);
    const auto played = m->DacPlayed();
    ASSERT_EQ(played.size(), next);
    std::size_t frame = 0;
    for (std::size_t k = 0; k < played.size(); ++k) {
        const bool frameEnd = k == frameEnds[frame];
        std::uint16_t want = static_cast<std::uint16_t>(k & 0xFFF);
        // Frames hold whole points, so a point ends every third word of the stream too.
        if (k % 3 == 2) want |= 0x2000;
        if (frameEnd) want |= 0x4000;
        if (k + 1 == played.size()) want |= 0x8000;
        ASSERT_EQ(played[k].word, want) << "word " << k;
        ASSERT_EQ(played[k].output, k % 3) << "word " << k;
        ASSERT_EQ(played[k].tick, k / 3) << "word " << k;
        if (frameEnd) ++frame;
    }
    // Blocks of 8192 bytes, and the short tail at the close.
    const auto writes = BulkCounts(m, 0x02);
    ASSERT_FALSE(writes.empty());
    for (std::size_t i = 0; i + 1 < writes.size(); ++i)
        EXPECT_EQ(writes[i], 8192u);
    EXPECT_EQ(writes.back(), 2 * next - 8192 * (writes.size() - 1));
    // Output was started by the worker, once.
    const auto starts = Requests(m, 0xB0);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].setup.Value, 1);
}

// The raw frame's words go unchanged; on a stream module they are queued like frames.
TEST_F(DacStream, RawFramesAreQueuedUnchanged) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetCount(0, 2), 0u);
    std::uint16_t words[4] = {0x1123, 0x3456, 0x0789, 0x2ABC};
    ASSERT_EQ(DACOutputFrameRaw(0, 2, words), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_EQ(PlayedWords(m), (std::vector<std::uint16_t>{0x1123, 0x3456, 0x0789, 0xAABC}));
}

TEST_F(DacStream, FrameDataThatCannotBeReadGives998) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetCount(0, 2), 0u);
    ShortArray a;
    std::uint16_t* words = a.Room<std::uint16_t>(5); // two points and a half
    EXPECT_EQ(DACOutputFrame(0, 3, words), 998u);
    EXPECT_EQ(DACOutputFrameRaw(0, 3, words), 998u);
    EXPECT_EQ(DACOutputFrame(0, 2, words), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_EQ(m->DacState().samplesPlayed, 4u);
}

// ---------------------------------------------------------------------------------------
// The module's clock, the host queue and the start.

// At 1000 Hz, stepped: each tick plays one point at module time tick / 1000 after the start;
// ticks with nothing to play pass as underruns.
TEST_F(DacStream, PointsPlayAtTheClock) {
    auto m = Plugged();
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 2), 0u);
    std::vector<std::uint16_t> codes = Counting(20);
    ASSERT_EQ(DACOutputFrame(0, 10, codes.data()), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    // The close waits until the module has the tail; its buffer takes it at once.
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_TRUE(PlayedWords(m).empty());
    m->StepDacClock(4);
    auto played = m->DacPlayed();
    ASSERT_EQ(played.size(), 8u);
    for (std::size_t k = 0; k < played.size(); ++k)
        EXPECT_NEAR(played[k].seconds - played[0].seconds, static_cast<double>(k / 2) / 1000,
                    1e-12);
    // Six points more, then the end mark stops output; the other ticks still pass.
    m->StepDacClock(10);
    const DacStreamState s = m->DacState();
    EXPECT_EQ(s.pointsPlayed, 10u);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.underruns, 0u);
    EXPECT_NEAR(s.seconds - played[0].seconds, 0.014, 1e-12);
}

// A new divisor while the stream plays: the points after the next tick follow it.
TEST_F(DacStream, ClockChangedWhilePlaying) {
    auto m = Plugged();
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    std::vector<std::uint16_t> codes = Counting(6);
    ASSERT_EQ(DACOutputFrame(0, 6, codes.data()), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    m->StepDacClock(3);
    hz = 4000;
    ASSERT_EQ(DACOutputSetClock(0, &hz), 0u);
    m->StepDacClock(3);
    const auto played = m->DacPlayed();
    ASSERT_EQ(played.size(), 6u);
    const double times[] = {0, 0.001, 0.002, 0.003, 0.00325, 0.0035};
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_NEAR(played[k].seconds - played[0].seconds, times[k], 1e-12) << k;
}

// The module NAKs while its buffer (256 KiB, 32 blocks) is full: the worker's write waits,
// blocks pile up on the host and a frame finds more than 32 waiting (21).  Once the module
// plays, frames go in again, and nothing is lost.
TEST_F(DacStream, HostQueueFillsWhileTheModuleIsFull) {
    auto m = Plugged();
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
    std::uint32_t queued = 0; // frames of 512 points: one block each
    std::uint32_t r = 0;
    // Until a frame finds the host queue full while the module NAKs the worker's write.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        // Once the write waits, the worker takes nothing more: the queue only grows.
        const bool nak = m->WaitForDacWrite(std::chrono::milliseconds(0));
        std::vector<std::uint16_t> codes = Counting(4096, queued * 4096);
        if ((r = DACOutputFrame(0, 512, codes.data())) == 0)
            ++queued;
        else if (r != 21u || nak)
            break;
    }
    ASSERT_EQ(r, 21u);
    // 32 blocks in the module, one being written, 33 waiting on the host.
    EXPECT_EQ(m->DacState().bufferedBytes, 262144u);
    EXPECT_EQ(queued, 32u + 1u + 33u);
    std::vector<std::uint16_t> more = Counting(4096, queued * 4096);
    EXPECT_EQ(DACOutputFrame(0, 512, more.data()), 21u);
    // The priming rule started output after 20 blocks; playing 512 points frees a block.
    EXPECT_TRUE(m->DacState().started);
    const std::size_t waiting = korix::Device(0).WorkerThread->Waiting();
    m->StepDacClock(2 * 512);
    ASSERT_TRUE(WaitForState(m, [&](const DacStreamState&) {
        return korix::Device(0).WorkerThread->Waiting() <= waiting - 2;
    }));
    ASSERT_EQ(DACOutputFrame(0, 512, more.data()), 0u);
    ++queued;
    // Let the module play the rest at zero cost, and close.
    m->SetDacZeroCost(true);
    ASSERT_EQ(DACOutputClose(0), 0u);
    const auto words = PlayedWords(m);
    ASSERT_EQ(words.size(), 4096u * queued);
    for (std::size_t k = 0; k < words.size(); ++k)
        ASSERT_EQ(words[k] & 0xFFF, k & 0xFFF) << k;
    EXPECT_EQ(m->DacState().underruns, 0u);
}

// Output starts by itself once 20 blocks (163840 bytes) have gone, not before; a start by
// the application before that is the only one sent.
TEST_F(DacStream, PrimingStartsOutputAfterTwentyBlocks) {
    for (const bool startFirst : {false, true}) {
        SCOPED_TRACE(startFirst);
        auto m = Plugged();
        m->UseSteppedDacClock();
        double hz = 1000;
        ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
        ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
        if (startFirst) {
            ASSERT_EQ(DACOutputStart(0), 0u);
        }
        std::vector<std::uint16_t> codes = Counting(4096);
        for (int b = 0; b < 19; ++b)
            ASSERT_EQ(DACOutputFrame(0, 512, codes.data()), 0u);
        ASSERT_TRUE(
            WaitForState(m, [](const DacStreamState& s) { return s.bytesTaken == 19u * 8192; }));
        EXPECT_EQ(m->DacState().started, startFirst);
        ASSERT_EQ(DACOutputFrame(0, 512, codes.data()), 0u);
        ASSERT_TRUE(WaitForState(m, [](const DacStreamState& s) { return s.started; }));
        EXPECT_EQ(Requests(m, 0xB0).size(), 2u); // the prepare and one start
        EXPECT_EQ(DACOutputStart(0), 183u);
        m->SetDacZeroCost(true);
        ASSERT_EQ(DACOutputClose(0), 0u);
        Fresh();
    }
}

// With the clock running in real time the module plays at its rate; the close returns once
// the module holds everything, which then plays out to the end mark.
TEST_F(DacStream, RealTimeClock) {
    auto m = Plugged();
    double hz = 20000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    std::vector<std::uint16_t> codes = Counting(2000);
    ASSERT_EQ(DACOutputFrame(0, 2000, codes.data()), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    ASSERT_TRUE(WaitForState(m, [](const DacStreamState& s) { return s.ended; }));
    const auto played = m->DacPlayed();
    ASSERT_EQ(played.size(), 2000u);
    for (std::size_t k = 1; k < played.size(); ++k) {
        ASSERT_EQ(played[k].tick, played[k - 1].tick + 1);
        ASSERT_NEAR(played[k].seconds - played[k - 1].seconds, 1.0 / 20000, 1e-9);
    }
}

// ---------------------------------------------------------------------------------------
// Faults.

// A write the module fails ends the worker's work: the queue is dropped, the next frame
// and the close report the error, and a new stream can be opened.
TEST_F(DacStream, FailedWriteIsReported) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
    m->FailDacWriteAfter(3 * 8192 + 100, 121);
    ASSERT_EQ(DACOutputStart(0), 0u);
    std::vector<std::uint16_t> codes = Counting(4096);
    for (int b = 0; b < 5; ++b)
        ASSERT_EQ(DACOutputFrame(0, 512, codes.data()), 0u);
    ASSERT_TRUE(WaitForState(
        m, [](const DacStreamState&) { return korix::Device(0).WorkerThread->Finished(); }));
    EXPECT_EQ(DACOutputFrame(0, 512, codes.data()), 121u);
    EXPECT_EQ(DACOutputClose(0), 121u);
    EXPECT_EQ(korix::Device(0).WorkerThread, nullptr);
    EXPECT_EQ(DACOutputClose(0), 2u);
    // The 50 words of the failed write that the module took: six whole points.
    EXPECT_EQ(m->DacState().samplesPlayed, 3u * 4096 + 48);
    double hz = 1000;
    EXPECT_EQ(DACOutputOpen(0, &hz), 0u);
    EXPECT_EQ(DACOutputClose(0), 0u);
}

// Writes the module takes only in part are continued where it stopped: nothing is lost.
TEST_F(DacStream, ShortWritesAreContinued) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    m->ShortBulkWrites(1000, 7);
    std::vector<std::uint16_t> codes = Counting(6000);
    ASSERT_EQ(DACOutputFrame(0, 6000, codes.data()), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    const auto words = PlayedWords(m);
    ASSERT_EQ(words.size(), 6000u);
    for (std::size_t k = 0; k < words.size(); ++k)
        ASSERT_EQ(words[k] & 0xFFF, k & 0xFFF);
    const auto writes = BulkCounts(m, 0x02);
    ASSERT_GE(writes.size(), 8u);
    EXPECT_EQ(std::vector<std::uint32_t>(writes.begin(), writes.begin() + 8),
              (std::vector<std::uint32_t>{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1192}));
}

// A stalled pipe fails the waiting write and ends the stream's work with 31.
TEST_F(DacStream, StalledPipe) {
    auto m = Plugged();
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
    std::vector<std::uint16_t> codes = Counting(4096);
    for (int b = 0; b < 40; ++b)
        ASSERT_EQ(QueueFrame(512, codes.data()), 0u);
    ASSERT_TRUE(m->WaitForDacWrite(kPatience));
    m->StallPipe(0x02);
    ASSERT_TRUE(WaitForState(
        m, [](const DacStreamState&) { return korix::Device(0).WorkerThread->Finished(); }));
    EXPECT_EQ(DACOutputFrame(0, 512, codes.data()), 31u);
    EXPECT_EQ(DACOutputClose(0), 31u);
}

// The module goes while the worker waits for it to take a block, on either transport: the
// worker ends, its queue is freed, the slot is left for the application's next call, which
// finds it removed; nothing hangs.
TEST_F(DacStream, ModuleRemovedWhileStreaming) {
    for (const Transport t : {Transport::CyUSB3, Transport::WinUSB}) {
        for (const bool inClose : {false, true}) {
            SCOPED_TRACE(static_cast<int>(t) * 10 + inClose);
            auto m = Plugged(kStreamPid, t);
            m->UseSteppedDacClock();
            double hz = 1000;
            ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
            ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
            std::vector<std::uint16_t> codes = Counting(4096);
            for (int b = 0; b < 40; ++b)
                ASSERT_EQ(QueueFrame(512, codes.data()), 0u);
            ASSERT_TRUE(m->WaitForDacWrite(kPatience));
            if (inClose) {
                // The close waits for the module, which goes meanwhile.
                auto closed = std::async(std::launch::async, [] { return DACOutputClose(0); });
                EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)),
                          std::future_status::timeout);
                Bus::Instance().Unplug(m);
                ASSERT_EQ(closed.wait_for(kPatience), std::future_status::ready);
                EXPECT_EQ(closed.get(), 1617u);
            } else {
                Bus::Instance().Unplug(m);
                ASSERT_TRUE(WaitForState(m, [](const DacStreamState&) {
                    return korix::Device(0).WorkerThread->Finished();
                }));
                // The worker only marked the slot removed: it still holds its handles.
                EXPECT_TRUE(korix::Device(0).bGotHandle);
                EXPECT_TRUE(korix::Device(0).bRemovalMarked);
                EXPECT_EQ(DACOutputFrame(0, 512, codes.data()), 1617u);
            }
            EXPECT_EQ(korix::Device(0).WorkerThread, nullptr);
            EXPECT_FALSE(korix::Device(0).bDACOpen);
            EXPECT_TRUE(korix::Device(0).bDeviceWasHere);
            EXPECT_EQ(DACOutputClose(0), 1617u);
            Fresh();
        }
    }
}

// Closing the module (or reloading) while its worker waits for it ends the worker at once,
// the queued blocks dropped; so does unloading the library.
TEST_F(DacStream, CloseReloadAndUnloadEndABlockedWorker) {
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        auto m = Plugged();
        m->UseSteppedDacClock();
        double hz = 1000;
        ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
        ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
        std::vector<std::uint16_t> codes = Counting(4096);
        for (int b = 0; b < 40; ++b)
            ASSERT_EQ(QueueFrame(512, codes.data()), 0u);
        ASSERT_TRUE(m->WaitForDacWrite(kPatience));
        if (how == 0) {
            EXPECT_EQ(KORIX_CloseDevice(0), 0u);
        } else if (how == 1) {
            EXPECT_EQ(KORIX_ReloadDeviceLinks(), 0u);
        } else {
            korix::LibraryUnload(norvex::JoinMode::kNormal);
        }
        EXPECT_EQ(korix::Device(0).WorkerThread, nullptr);
        EXPECT_FALSE(korix::Device(0).bDACOpen);
        Fresh();
    }
}

// ---------------------------------------------------------------------------------------
// Another thread meeting the stream, and memory that cannot be had.

// A flag one thread raises and another waits for (at most the patience).
class Flag {
  public:
    void Raise() {
        {
            std::lock_guard lock(mutex_);
            up_ = true;
        }
        signal_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, kPatience, [this] { return up_; });
    }
    bool WaitFor(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex_);
        return signal_.wait_for(lock, time, [this] { return up_; });
    }
    void Lower() {
        std::lock_guard lock(mutex_);
        up_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool up_ = false;
};

// The library's pause points (pause_points.h) go to `handler` while this lives.
class PausesTo {
  public:
    explicit PausesTo(korix::TPauseHandler handler) { korix::gPauseHandler.store(handler); }
    ~PausesTo() { korix::gPauseHandler.store(nullptr); }
    PausesTo(const PausesTo&) = delete;
    PausesTo& operator=(const PausesTo&) = delete;
};

Flag gCloseWaits, gCloseWaited, gOtherDone;

// Holds DACOutputClose once it has seen the worker end, until the test says the other
// thread's close of the module is done.
void HoldTheWokenClose(korix::TPausePoint p) {
    if (p == korix::TPausePoint::ppDACCloseWaits) gCloseWaits.Raise();
    if (p != korix::TPausePoint::ppDACCloseWaited) return;
    gCloseWaited.Raise();
    gOtherDone.Wait();
}

// DACOutputClose waits while the module takes nothing, for as long as that lasts
// (DACOutputAbort is not supported): closing the module on another thread is the way out.
// That close ends the stream and frees what it owns while the waiting close, woken, is held
// back; the waiting close then returns why its stream ended (995: blocks were dropped; 1617:
// the module has gone) and touches nothing the other close freed.
TEST_F(DacStream, ModuleClosedOnAnotherThreadUnderAWaitingClose) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<Module>&)> closeModule;
        std::uint32_t closeResult;
    } cases[] = {
        {"KORIX_CloseDevice", [](const auto&) { EXPECT_EQ(KORIX_CloseDevice(0), 0u); }, 995},
        {"KORIX_ReloadDeviceLinks", [](const auto&) { EXPECT_EQ(KORIX_ReloadDeviceLinks(), 0u); },
         995},
        {"siReloadOnly", [](const auto&) { EXPECT_EQ(ResolveDeviceIndex(KORIX_siReloadOnly), 0u); },
         995},
        {"GetDevices after a removal",
         [](const std::shared_ptr<Module>& m) {
             Bus::Instance().Unplug(m);
             // The worker marked the slot removed and ended; the poller closes the slot.
             ASSERT_TRUE(gCloseWaited.Wait());
             EXPECT_EQ(GetDevices(), 0u);
         },
         1617},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Plugged();
        m->UseSteppedDacClock();
        double hz = 1000;
        ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
        ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
        std::vector<std::uint16_t> codes = Counting(4096);
        for (int b = 0; b < 40; ++b)
            ASSERT_EQ(QueueFrame(512, codes.data()), 0u);
        ASSERT_TRUE(m->WaitForDacWrite(kPatience));
        for (Flag* f : {&gCloseWaits, &gCloseWaited, &gOtherDone})
            f->Lower();
        const PausesTo pauses(&HoldTheWokenClose);
        auto closed = std::async(std::launch::async, [] { return DACOutputClose(0); });
        ASSERT_TRUE(gCloseWaits.Wait());
        c.closeModule(m);
        gOtherDone.Raise();
        ASSERT_EQ(closed.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(closed.get(), c.closeResult);
        EXPECT_EQ(korix::Device(0).WorkerThread, nullptr);
        EXPECT_FALSE(korix::Device(0).bDACOpen);
        EXPECT_FALSE(korix::Device(0).bDACClosing);
        // The module, where it is still there, streams again.
        if (m->Plugged()) {
            ASSERT_EQ(GetDevices(), 1u);
            m->SetDacZeroCost(true);
            ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
            EXPECT_EQ(DACOutputClose(0), 0u);
        }
        Fresh();
    }
}

Flag gStartSent, gAtPriming, gPrimed;

// Holds the worker at its priming start until the application's start is on its way.
void HoldThePrimingStart(korix::TPausePoint p) {
    if (p == korix::TPausePoint::ppDACPrimingStart) {
        gAtPriming.Raise();
        gStartSent.Wait();
    } else if (p == korix::TPausePoint::ppDACPrimingStarted) {
        gPrimed.Raise();
    }
}

// The application's start fails while the worker's priming start finds it under way: the
// worker starts output itself once that start has failed, and the stream plays.
TEST_F(DacStream, PrimingStartAfterTheApplicationsStartFailed) {
    auto m = Plugged();
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 8), 0u);
    // The application's start (the first) fails, once the worker has settled its own start
    // or has waited a while for this one.
    auto first = std::make_shared<bool>(true);
    m->OnRequest(0xB0, [first](Module&, const SetupPacket& s, std::vector<std::uint8_t>&) {
        if (s.Value != 1 || !*first) return korixsim::kAnswerAsUsual;
        *first = false;
        gStartSent.Raise();
        gPrimed.WaitFor(std::chrono::milliseconds(250));
        return 31u;
    });
    for (Flag* f : {&gStartSent, &gAtPriming, &gPrimed})
        f->Lower();
    const PausesTo pauses(&HoldThePrimingStart);
    std::vector<std::uint16_t> codes = Counting(4096);
    for (int b = 0; b < 20; ++b)
        ASSERT_EQ(DACOutputFrame(0, 512, codes.data()), 0u);
    ASSERT_TRUE(gAtPriming.Wait());
    EXPECT_EQ(DACOutputStart(0), 31u);
    ASSERT_TRUE(WaitForState(m, [](const DacStreamState& s) { return s.started; }));
    EXPECT_EQ(Requests(m, 0xB0).size(), 3u); // the prepare, the failed start and the worker's
    m->SetDacZeroCost(true);
    ASSERT_EQ(DACOutputClose(0), 0u);
    // Everything had gone to the module: the end is the lone word.
    EXPECT_EQ(m->DacState().samplesPlayed, 20u * 4096 + 1);
}

// Memory that cannot be had: for the lone end word of a close, and for the second of the
// blocks a frame needs.  8 either time, and the stream is as it was: the close not begun
// (the stream stays open, a frame goes in, a second close ends it), nothing of the frame
// queued or kept (sent again, it plays once, after the frame before it).
TEST_F(DacStream, MemoryThatCannotBeHadLeavesTheStreamAsItWas) {
    auto m = Streaming();
    ASSERT_EQ(DACOutputSetCount(0, 4), 0u);
    RunOutOfMemoryAt(1);
    EXPECT_EQ(DACOutputClose(0), 8u);
    EXPECT_TRUE(korix::Device(0).bDACOpen);
    EXPECT_FALSE(korix::Device(0).bDACClosing);
    EXPECT_FALSE(korix::Device(0).WorkerThread->Finished());
    std::vector<std::uint16_t> codes = Counting(100 + 3 * 4096);
    ASSERT_EQ(DACOutputFrame(0, 25, codes.data()), 0u);
    // 100 words wait; a frame of 3072 points fills their block and needs three more.
    RunOutOfMemoryAt(2 * korix::kDACBlockWords, 1);
    std::uint16_t* frame = codes.data() + 100;
    EXPECT_EQ(DACOutputFrame(0, 3072, frame), 8u);
    RunOutOfMemoryAt(0);
    EXPECT_EQ(korix::Device(0).WorkerThread->Waiting(), 0u);
    ASSERT_EQ(DACOutputFrame(0, 3072, frame), 0u);
    ASSERT_EQ(DACOutputStart(0), 0u);
    ASSERT_EQ(DACOutputClose(0), 0u);
    const auto words = PlayedWords(m);
    ASSERT_EQ(words.size(), codes.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::uint16_t want = codes[k];
        if (k % 4 == 3) want |= 0x2000;
        if (k == 99 || k + 1 == words.size()) want |= 0x4000;
        if (k + 1 == words.size()) want |= 0x8000;
        ASSERT_EQ(words[k], want) << k;
    }
}

// The digital stream an output stream writes through is not turned into a reading stream
// behind it (its frames would read into the caller's codes): reopened for writing it goes
// on; for reading, only once the output stream is closed.
TEST_F(DacStream, DigitalStreamModuleKeepsItsStreamWriting) {
    auto m = Plugged(0x800C);
    m->SetDigitalStreamClock(korixsim::StreamClock::Free);
    double hz = 1e6;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DIO_StreamClose(0), 0u);
    EXPECT_EQ(DIO_StreamOpen(0, 1), 4u);
    EXPECT_FALSE(korix::Device(0).bDIOOpen);
    ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
    std::vector<std::uint16_t> codes = Counting(8, 0x100);
    const std::vector<std::uint16_t> sent = codes;
    ASSERT_EQ(DACOutputFrame(0, 8, codes.data()), 0u);
    EXPECT_EQ(codes, sent);
    std::vector<std::uint16_t> played;
    for (const korixsim::StreamWord& w : m->DigitalStreamPlayed())
        played.push_back(w.word);
    EXPECT_EQ(played, sent);
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_EQ(DIO_StreamOpen(0, 1), 0u);
}

// Stands in for the system: the simulation answers everything but the writes to pipe 2,
// which are taken whole without being read; where each began and its length are noted.  A
// frame of gigabytes then costs no copy.
class PipeTwoTaken final : public korix::os::Platform {
  public:
    std::vector<std::pair<const void*, std::uint32_t>> writes;

    std::vector<std::string> ListInterfacePaths(const korix::os::Guid& cls) override {
        return sim_.ListInterfacePaths(cls);
    }
    korix::os::Handle OpenDevicePath(const std::string& path, bool shared) override {
        return sim_.OpenDevicePath(path, shared);
    }
    bool CloseHandle(korix::os::Handle h) override { return sim_.CloseHandle(h); }
    bool DeviceIoControl(korix::os::Handle h, std::uint32_t code, const void* in,
                         std::uint32_t inSize, void* out, std::uint32_t outSize,
                         std::uint32_t* returned) override {
        return sim_.DeviceIoControl(h, code, in, inSize, out, outSize, returned);
    }
    bool BindWinUsb() override { return sim_.BindWinUsb(); }
    bool WinUsbInitialize(korix::os::Handle file, korix::os::Handle* iface) override {
        return sim_.WinUsbInitialize(file, iface);
    }
    bool WinUsbFree(korix::os::Handle iface) override { return sim_.WinUsbFree(iface); }
    bool WinUsbControlTransfer(korix::os::Handle iface, const SetupPacket& setup, void* buffer,
                               std::uint32_t length, std::uint32_t* transferred) override {
        return sim_.WinUsbControlTransfer(iface, setup, buffer, length, transferred);
    }
    bool WinUsbGetDescriptor(korix::os::Handle iface, std::uint8_t type, std::uint8_t index,
                             std::uint16_t language, void* buffer, std::uint32_t length,
                             std::uint32_t* transferred) override {
        return sim_.WinUsbGetDescriptor(iface, type, index, language, buffer, length, transferred);
    }
    bool WinUsbQueryInterfaceSettings(korix::os::Handle iface, std::uint8_t alt,
                                      korix::os::InterfaceDescriptor* desc) override {
        return sim_.WinUsbQueryInterfaceSettings(iface, alt, desc);
    }
    bool WinUsbQueryPipe(korix::os::Handle iface, std::uint8_t alt, std::uint8_t index,
                         korix::os::PipeInformation* info) override {
        return sim_.WinUsbQueryPipe(iface, alt, index, info);
    }
    bool WinUsbWritePipe(korix::os::Handle iface, std::uint8_t pipe, const void* buffer,
                         std::uint32_t length, std::uint32_t* transferred) override {
        if (pipe != 0x02) return sim_.WinUsbWritePipe(iface, pipe, buffer, length, transferred);
        writes.emplace_back(buffer, length);
        *transferred = length;
        return true;
    }
    bool WinUsbReadPipe(korix::os::Handle iface, std::uint8_t pipe, void* buffer,
                        std::uint32_t length, std::uint32_t* transferred) override {
        return sim_.WinUsbReadPipe(iface, pipe, buffer, length, transferred);
    }
    bool WinUsbAbortPipe(korix::os::Handle iface, std::uint8_t pipe) override {
        return sim_.WinUsbAbortPipe(iface, pipe);
    }
    std::uint32_t CurrentThreadId() override { return sim_.CurrentThreadId(); }

  private:
    korix::os::Platform& sim_ = Bus::Instance().Platform();
};

// Readable memory of any size that costs nothing until read (and then only page tables).
class ReadableRegion {
  public:
    explicit ReadableRegion(std::size_t bytes) : bytes_(bytes) {
#ifdef _WIN32
        p_ = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
#else
        p_ = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p_ == MAP_FAILED) p_ = nullptr;
#endif
    }
    ~ReadableRegion() {
        if (p_ == nullptr) return;
#ifdef _WIN32
        VirtualFree(p_, 0, MEM_RELEASE);
#else
        munmap(p_, bytes_);
#endif
    }
    ReadableRegion(const ReadableRegion&) = delete;
    ReadableRegion& operator=(const ReadableRegion&) = delete;
    std::uint16_t* get() const {
        return static_cast<std::uint16_t*>(p_);
    }

  private:
    std::size_t bytes_;
    void* p_;
};

// A frame of 2^31 words or more (4 GiB of a 64-bit caller's) on a module whose outputs
// ride the digital stream: the bytes moved are counted past 32 bits, so every word goes out
// once, in order.
// (64-bit builds only: a 32-bit process has no frame of 4 GiB.)
#if SIZE_MAX > 0xFFFFFFFFu
TEST_F(DacStream, DigitalStreamModuleFrameOfFourGigabytes) {
    constexpr std::uint32_t kPoints = 0x80000003; // 2^31 + 3 words
    const std::uint64_t bytes = 2 * std::uint64_t{kPoints};
    const ReadableRegion frame(static_cast<std::size_t>(bytes));
    ASSERT_NE(frame.get(), nullptr);
    auto m = Plugged(0x800C, Transport::WinUSB);
    double hz = 1e6;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    PipeTwoTaken system;
    korix::os::InstallPlatform(system);
    const std::uint32_t r = DACOutputFrameRaw(0, kPoints, frame.get());
    korix::os::InstallPlatform(Bus::Instance().Platform());
    EXPECT_EQ(r, 0u);
    std::uint64_t at = 0;
    for (const auto& [where, length] : system.writes) {
        ASSERT_EQ(static_cast<const std::uint8_t*>(where) -
                      reinterpret_cast<const std::uint8_t*>(frame.get()),
                  static_cast<std::ptrdiff_t>(at));
        at += length;
    }
    EXPECT_EQ(at, bytes);
    EXPECT_EQ(DACOutputClose(0), 0u);
}
#endif

// ---------------------------------------------------------------------------------------
// Memory loads.

TEST_F(DacStream, MemoryLoad) {
    auto m = Plugged();
    m->SetDacZeroCost(true);
    std::vector<std::uint16_t> samples = Counting(40000);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] |= 0x2000; // one sample a point, as the caller marks them
    double hz = 1000;
    ASSERT_EQ(DACOutputLoadProcess(0, &hz, 131072, samples.data()), 14u);
    ASSERT_EQ(DACOutputLoadProcess(0, &hz, 0, samples.data()), 87u);
    EXPECT_TRUE(Controls(m).empty());
    ASSERT_EQ(DACOutputLoadProcess(0, &hz, 40000, samples.data()), 0u);
    EXPECT_EQ(BulkCounts(m, 0x02), (std::vector<std::uint32_t>{31744, 31744, 16512}));
    const auto c = Controls(m);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].setup.Value, 0x80);
    EXPECT_EQ(c[2].setup.Index, 12000);
    // No worker, no open stream; nothing plays before the start.
    EXPECT_EQ(korix::Device(0).WorkerThread, nullptr);
    EXPECT_EQ(DACOutputFrame(0, 1, samples.data()), 2u);
    EXPECT_EQ(m->DacState().bufferedBytes, 80000u);
    m->ClearTranscript();
    ASSERT_EQ(DACOutputProcess(0, &hz, 40000, samples.data()), 0u);
    const auto starts = Requests(m, 0xB0);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].setup.Value, 1);
    EXPECT_EQ(PlayedWords(m), samples);
}

// ---------------------------------------------------------------------------------------
// Slow-wave modules.

TEST_F(DacStream, SlowWaveOpenClockAndFrames) {
    auto m = Plugged(kSlowWavePid);
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    EXPECT_EQ(hz, 1000.0);
    auto c = Controls(m);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].setup.Request, 0xC7);
    EXPECT_EQ(c[0].setup.Value, 1);
    EXPECT_EQ(c[1].setup.Request, 0x3C);
    EXPECT_EQ(c[1].setup.Value, 0xFFFF - 12000);
    EXPECT_EQ(c[1].setup.Index, 0x8001);
    EXPECT_EQ(m->DacState().divisor, 12000u);
    EXPECT_EQ(korix::Device(0).DACsUsed, 8);
    EXPECT_EQ(DACOutputSetCount(0, 9), 14u);
    EXPECT_EQ(DACOutputStart(0), 1349u);
    EXPECT_EQ(DACOutputSetInterlock(0, 1), 1349u);
    // Frames go to pipe 6 as they are, marks or not.
    std::vector<std::uint16_t> words(16);
    for (std::size_t k = 0; k < words.size(); ++k)
        words[k] = static_cast<std::uint16_t>(0xF000 + k);
    ASSERT_EQ(DACOutputFrame(0, 1, words.data()), 0u);
    ASSERT_EQ(DACOutputFrameRaw(0, 1, words.data() + 8), 0u);
    EXPECT_EQ(BulkCounts(m, 0x06), (std::vector<std::uint32_t>{16, 16}));
    m->StepDacClock(2);
    const auto played = m->DacPlayed();
    ASSERT_EQ(played.size(), 16u);
    for (std::size_t k = 0; k < played.size(); ++k) {
        EXPECT_EQ(played[k].word, words[k]);
        EXPECT_EQ(played[k].output, k % 8);
        EXPECT_DOUBLE_EQ(played[k].seconds - played[0].seconds, (k / 8) * 0.001);
    }
    m->ClearTranscript();
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_TRUE(Controls(m).empty());
    EXPECT_EQ(DACOutputClose(0), 2u);
}

TEST_F(DacStream, SlowWaveClocks) {
    struct Case {
        double asked;
        std::uint32_t result;
        std::uint16_t value; // 0xFFFF - divisor
        double achieved;
    };
    const Case cases[] = {
        {1000, 0, 0xFFFF - 12000, 1000},
        {0, 0, 0, 0},                // the slowest clock, reported as 0
        {100, 0, 0, 12e6 / 65535},   // below 183.1 Hz: the slowest clock
        {30e6, 0, 0xFFFF - 1, 12e6}, // the fastest clock rather than a divisor of 0
        {-1, 87, 0, -1},
        {std::numeric_limits<double>::infinity(), 87, 0, 0},
    };
    auto m = Plugged(kSlowWavePid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        m->ClearTranscript();
        double hz = c.asked;
        ASSERT_EQ(DACOutputSetClock(0, &hz), c.result);
        const auto sent = Requests(m, 0x3C);
        if (c.result != 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.Value, c.value);
        EXPECT_EQ(sent[0].setup.Index, 0x8001);
        EXPECT_DOUBLE_EQ(hz, c.achieved);
    }
}

// A frame larger than the module's buffer: the write waits while the module is full and
// goes on as it plays.
TEST_F(DacStream, SlowWaveWriteWaitsForTheModule) {
    auto m = Plugged(kSlowWavePid);
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    std::vector<std::uint16_t> words = Counting(40000);
    auto sent =
        std::async(std::launch::async, [&] { return DACOutputFrame(0, 40000, words.data()); });
    ASSERT_TRUE(m->WaitForDacWrite(kPatience));
    EXPECT_EQ(m->DacState().bufferedBytes, 65536u);
    m->StepDacClock(4096); // 8 words a tick: the module takes the rest
    ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(sent.get(), 0u);
    m->StepDacClock(5000);
    EXPECT_EQ(PlayedWords(m), words);
    ASSERT_EQ(DACOutputClose(0), 0u);
}

// A whole waveform through the slow-wave stream: opened, sent one sample a point, closed;
// the samples per point are as they were.  DACOutputProcess then sends the start request.
TEST_F(DacStream, SlowWaveLoadAndProcess) {
    auto m = Plugged(kSlowWavePid);
    m->SetDacZeroCost(true);
    std::vector<std::uint16_t> words = Counting(24, 0x800);
    double hz = 2000;
    ASSERT_EQ(DACOutputLoadProcess(0, &hz, 24, words.data()), 0u);
    EXPECT_EQ(hz, 2000.0);
    EXPECT_FALSE(korix::Device(0).bDACOpen);
    EXPECT_EQ(korix::Device(0).DACsUsed, 8);
    EXPECT_EQ(BulkCounts(m, 0x06), std::vector<std::uint32_t>{48});
    EXPECT_EQ(PlayedWords(m), words);
    m->ClearTranscript();
    ASSERT_EQ(DACOutputProcess(0, &hz, 24, words.data()), 0u);
    const auto c = Controls(m);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].setup.Request, 0xC7);
    EXPECT_EQ(c[1].setup.Request, 0x3C);
    EXPECT_EQ(c[2].setup.Request, 0xB0);
    EXPECT_EQ(c[2].setup.Value, 1);
}

// ---------------------------------------------------------------------------------------
// Modules whose analog output travels in the digital stream.

// The stream opens the digital output stream and sets its write clock (flags 0, read clock
// word 0); frames go out through it as they are, one sample a point.
TEST_F(DacStream, DigitalStreamModuleOpenFramesAndClose) {
    auto m = Plugged(0x800C);
    m->SetDigitalStreamClock(korixsim::StreamClock::Free);
    double hz = 1e6;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    EXPECT_NEAR(hz, 1000432.01, 0.01); // octave 9, DAC value 959
    ExpectWire(m, {{0x40, 0xBB, 0, 0, 0}, {0x40, 0xBD, 0, 0, 5, {0x00, 0x9E, 0xFC, 0x00, 0x00}}});
    EXPECT_TRUE(korix::Device(0).bDIOOpen);
    EXPECT_EQ(DACOutputSetCount(0, 2), 14u);
    EXPECT_EQ(DACOutputSetCount(0, 1), 0u);
    EXPECT_EQ(DACOutputStart(0), 1349u);
    // Larger than the streaming block: two transfers of it and the rest.
    ASSERT_EQ(KORIX_SetStreamingBlockSize(0, 256), 0u);
    std::vector<std::uint16_t> words = Counting(600, 0xF00);
    for (std::uint16_t& w : words)
        w = static_cast<std::uint16_t>(w | 0xA000); // no marks are added or cleared
    m->ClearTranscript();
    ASSERT_EQ(DACOutputFrame(0, 600, words.data()), 0u);
    EXPECT_EQ(BulkCounts(m, 0x02), (std::vector<std::uint32_t>{512, 512, 176}));
    std::vector<std::uint16_t> played;
    for (const korixsim::StreamWord& w : m->DigitalStreamPlayed())
        played.push_back(w.word);
    EXPECT_EQ(played, words);
    EXPECT_EQ(m->OutputCodes(), std::vector<std::uint16_t>{words.back()});
    m->ClearTranscript();
    ASSERT_EQ(DACOutputClose(0), 0u);
    EXPECT_TRUE(Controls(m).empty()); // nothing is sent
    EXPECT_FALSE(korix::Device(0).bDIOOpen);
    EXPECT_EQ(DACOutputClose(0), 2u);
    // The digital stream open by itself makes the module busy.
    ASSERT_EQ(DIO_StreamOpen(0, 1), 0u);
    EXPECT_EQ(DACOutputOpen(0, &hz), 4u);
    EXPECT_EQ(DACOutputLoadProcess(0, &hz, 2, words.data()), 4u);
}

// The write clock of an output stream on these modules: the oscillator's word of the rate
// (a DAC value of 1024 carries into the octave); a rate not above 0 gives 87, with nothing
// sent and the digital stream left closed, whether opening or changing the clock.
TEST_F(DacStream, DigitalStreamModuleClocks) {
    struct Case {
        double asked;
        std::uint32_t result;
        std::vector<std::uint8_t> block;
        double achieved;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1e6, 0, {0x00, 0x9E, 0xFC, 0x00, 0x00}, 1000432.01},
        {500, 0, {0x00, 0x00, 0x00, 0x00, 0x00}, 1039},          // below the oscillator
        {1063616.8, 0, {0x00, 0xA0, 0x00, 0x00, 0x00}, 1063936}, // (9, 1024) sent as (10, 0)
        {0, 87, {}, 0},
        {-1000, 87, {}, -1000},
        {nan, 87, {}, nan},
    };
    auto m = Plugged(0x800C);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        for (const bool open : {true, false}) {
            m->ClearTranscript();
            double hz = c.asked;
            ASSERT_EQ(open ? DACOutputOpen(0, &hz) : DACOutputSetClock(0, &hz), c.result);
            if (c.result != 0) {
                EXPECT_TRUE(Controls(m).empty());
                EXPECT_FALSE(korix::Device(0).bDIOOpen);
                EXPECT_TRUE(hz == c.asked || (std::isnan(hz) && std::isnan(c.asked)));
                continue;
            }
            EXPECT_EQ(Requests(m, 0xBD).back().data, c.block);
            EXPECT_NEAR(hz, c.achieved, 0.01);
            if (open) {
                ASSERT_EQ(DACOutputClose(0), 0u);
            }
        }
    }
}

// A frame the stream fails closes the digital stream; the close still ends the output
// stream, and a new one opens.
TEST_F(DacStream, DigitalStreamModuleFailedFrame) {
    auto m = Plugged(0x8068);
    m->SetDigitalStreamClock(korixsim::StreamClock::Free);
    double hz = 20000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    std::vector<std::uint16_t> words = Counting(16);
    m->FailNext(121);
    EXPECT_EQ(DACOutputFrame(0, 16, words.data()), 121u);
    EXPECT_FALSE(korix::Device(0).bDIOOpen);
    EXPECT_EQ(DACOutputClose(0), 0u);
    EXPECT_FALSE(korix::Device(0).bDACOpen);
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    EXPECT_EQ(DACOutputFrame(0, 16, words.data()), 0u);
    EXPECT_EQ(DACOutputClose(0), 0u);
}

// An immediate output on these modules is two equal samples streamed at 1048576 Hz, then
// the start request; a waveform goes the same way.
TEST_F(DacStream, DigitalStreamModuleImmediateOutputAndProcess) {
    auto m = Plugged(0x800C);
    m->SetDigitalStreamClock(korixsim::StreamClock::Free);
    ASSERT_EQ(DACDirect(0, 0, 0x1234), 0u);
    // 1048576 Hz: octave 9, DAC value 1009 (0x9FC4), exactly.
    ExpectWire(m, {{0x40, 0xBB, 0, 0, 0},
                   {0x40, 0xBD, 0, 0, 5, {0x00, 0x9F, 0xC4, 0x00, 0x00}},
                   {0x40, 0xB0, 1, 0, 0}});
    EXPECT_EQ(BulkCounts(m, 0x02), std::vector<std::uint32_t>{4});
    EXPECT_EQ(m->OutputCodes(), std::vector<std::uint16_t>{0x1234});
    EXPECT_FALSE(korix::Device(0).bDIOOpen);
    EXPECT_FALSE(korix::Device(0).bDACOpen);
    std::vector<std::uint16_t> wave = Counting(100, 7);
    double hz = 50000;
    m->ClearTranscript();
    ASSERT_EQ(DACOutputLoadProcess(0, &hz, 100, wave.data()), 0u);
    EXPECT_EQ(Requests(m, 0xB0).size(), 0u); // only DACOutputProcess starts
    EXPECT_EQ(m->OutputCodes(), std::vector<std::uint16_t>{wave.back()});
    EXPECT_FALSE(korix::Device(0).bDIOOpen);
    hz = 50000;
    ASSERT_EQ(DACOutputSetClock(0, &hz), 0u);
    EXPECT_EQ(Requests(m, 0xBD).back().data[0], 0); // flags 0, the write clock's word
    EXPECT_EQ(Requests(m, 0xBD).back().data[3], 0);
}

// ---------------------------------------------------------------------------------------
// Outputs wired to inputs.

// A slow-wave stream drives the module's outputs, and the immediate inputs wired to
// outputs 0 and 1 read what it plays.
TEST_F(DacStream, SlowWaveStreamDrivesTheWiredInputs) {
    auto m = Plugged(kSlowWavePid);
    m->UseSteppedDacClock();
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    std::vector<std::uint16_t> point(8, 0);
    point[0] = 0xC000; // 3.75 V in the power-up range, 0 to 5 V
    point[1] = 0x4000; // 1.25 V
    ASSERT_EQ(DACOutputFrame(0, 1, point.data()), 0u);
    m->StepDacClock(1);
    EXPECT_EQ(m->OutputCodes()[0], 0xC000);
    EXPECT_NEAR(m->OutputVolts(0), 3.75, 1e-9);
    double volts[2] = {};
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    EXPECT_NEAR(volts[0], 3.75, 0.001);
    EXPECT_NEAR(volts[1], 1.25, 0.001);
    ASSERT_EQ(DACOutputClose(0), 0u);
}

} // namespace
} // namespace korixtest
