// The digital stream through the public functions against simulated modules: the
// oscillator word and the clock block on the wire, the open state, frames cut into blocks
// of the streaming block size in both directions, the words the module plays and reads at
// its clocks, and transfer faults mid-frame.
#include "device_table.h"
#include "sim_fixture.h"
#include "wire_fixture.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <numeric>
#include <thread>

namespace korixtest {
namespace {

using DigitalStream = SimTest;
using korixsim::StreamClock;

std::vector<std::uint16_t> Counting(std::size_t n, std::uint16_t first = 0) {
    std::vector<std::uint16_t> words(n);
    std::iota(words.begin(), words.end(), first);
    return words;
}

std::vector<std::uint16_t> PlayedWords(const std::shared_ptr<Module>& m) {
    std::vector<std::uint16_t> out;
    for (const auto& w : m->DigitalStreamPlayed())
        out.push_back(w.word);
    return out;
}

struct ClockCase {
    double read, write;                 // asked for
    std::vector<std::uint8_t> block;    // request 0xBD's data stage
    double readAchieved, writeAchieved; // written back
};

TEST_F(DigitalStream, ClocksBecomeOscillatorWordsSentMostSignificantByteFirst) {
    const ClockCase cases[] = {
        // 1 MHz: octave 9, DAC 959 (0x9EFC); the write clock of exactly 0 is flagged and kept.
        {1e6, 0, {0x01, 0x00, 0x00, 0x9E, 0xFC}, 1000432.0147, 0},
        // Above 40 MHz counts as 40 MHz: octave 15, DAC 305.
        {0, 50e6, {0x02, 0xF4, 0xC4, 0x00, 0x00}, 0, 40003505.276},
        // Below 1039 Hz, and negative: the word 0, the oscillator's 1039 Hz.
        {500, -20, {0x00, 0x00, 0x00, 0x00, 0x00}, 1039, 1039},
        // So far below that the quotient by 1039 Hz has no logarithm: the same.
        {std::numeric_limits<double>::denorm_min(),
         1e-320,
         {0x00, 0x00, 0x00, 0x00, 0x00},
         1039,
         1039},
        // Just below an octave's top the DAC value rounds to 1024 and carries into the
        // octave: (10, 0) gives the frequency (9, 1024) stands for.
        {1063616.8, 1039 * 4, {0x00, 0x20, 0x00, 0xA0, 0x00}, 1063936, 4156},
    };
    auto m = AttachOpen(0x8008);
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.read);
        m->ClearTranscript();
        double read = c.read, write = c.write;
        ASSERT_EQ(DIO_StreamSetClocks(0, &read, &write), 0u);
        ExpectWire(m, {{0x40, 0xBD, 0, 0, 5, c.block}});
        EXPECT_NEAR(read, c.readAchieved, 0.01);
        EXPECT_NEAR(write, c.writeAchieved, 0.01);
        // The module runs at exactly the frequencies reported.
        const auto state = m->DigitalStreamState();
        EXPECT_DOUBLE_EQ(state.readHz, c.read == 0 ? 0 : read);
        EXPECT_DOUBLE_EQ(state.writeHz, c.write == 0 ? 0 : write);
    }
}

TEST_F(DigitalStream, OpenCloseAndTheirErrors) {
    auto plain = AttachOpen(0x8001);
    std::uint32_t moved = 7;
    double hz = 1e6;
    std::uint16_t word = 0;
    EXPECT_EQ(DIO_StreamOpen(0, 1), 1349u);
    EXPECT_EQ(DIO_StreamClose(0), 1349u);
    EXPECT_EQ(DIO_StreamSetClocks(0, &hz, &hz), 1349u);
    EXPECT_EQ(DIO_StreamFrame(0, 1, &word, &moved), 1349u);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(Controls(plain).empty());

    auto m = AttachOpen(0x8008);
    const korix::TDeviceData& d = korix::Device(1);
    EXPECT_EQ(DIO_StreamFrame(1, 1, &word, &moved), 2u);
    EXPECT_EQ(DIO_StreamClose(1), 2u);
    ASSERT_EQ(DIO_StreamOpen(1, 1), 0u);
    EXPECT_TRUE(d.bDIORead);
    // A second open is refused and leaves the open stream's direction alone: its frames
    // still read.
    EXPECT_EQ(DIO_StreamOpen(1, 0), 4u);
    EXPECT_TRUE(d.bDIORead);
    m->SetDigitalStreamClock(StreamClock::Free);
    ASSERT_EQ(DIO_StreamFrame(1, 1, &word, &moved), 0u);
    EXPECT_EQ(BulkCounts(m, 0x86), std::vector<std::uint32_t>{2});
    ExpectWire(m, {{0x40, 0xBC, 0, 0, 0}});
    EXPECT_EQ(DIO_StreamFrame(1, 0, &word, &moved), 87u);
    EXPECT_EQ(DIO_StreamFrame(1, 1, &word, nullptr), 1359u);
    ASSERT_EQ(DIO_StreamClose(1), 0u);
    EXPECT_EQ(DIO_StreamClose(1), 2u);
    // A refused open leaves the stream closed.
    m->FailNext(31);
    EXPECT_EQ(DIO_StreamOpen(1, 0), 31u);
    EXPECT_FALSE(d.bDIOOpen);
    m->ClearTranscript();
    ASSERT_EQ(DIO_StreamOpen(1, 0), 0u);
    ExpectWire(m, {{0x40, 0xBB, 0, 0, 0}});
    EXPECT_EQ(m->DigitalStreamState().direction, korixsim::DigitalStream::Direction::Write);
    EXPECT_EQ(DIO_StreamSetClocks(1, nullptr, &hz), 87u);
    EXPECT_EQ(DIO_StreamClose(1), 0u);
    EXPECT_EQ(VBDIO_StreamClose(1), 2u);
}

// The open stream is the module's: the same module reopened in its slot (a reload,
// siReloadOnly, a close and discovery) still streams, and its frames go on; a module found
// removed has lost its stream, and another module taking the slot has none open.
TEST_F(DigitalStream, TheOpenStreamBelongsToTheModule) {
    auto first = AttachOpen(0x800C);
    first->SetDigitalStreamClock(StreamClock::Free);
    const korix::TDeviceData& d = korix::Device(0);
    std::uint16_t word = 0x1234;
    std::uint32_t moved = 0;
    ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
    const std::function<void()> reopens[] = {
        [] { ASSERT_EQ(KORIX_ReloadDeviceLinks(), 0u); },
        [] { ASSERT_EQ(ResolveDeviceIndex(KORIX_siReloadOnly), 0u); },
        [] {
            ASSERT_EQ(KORIX_CloseDevice(0), 0u);
            ASSERT_EQ(GetDevices(), 1u);
        },
    };
    for (const auto& reopen : reopens) {
        reopen();
        EXPECT_TRUE(d.bDIOOpen);
        EXPECT_FALSE(d.bDIORead);
        EXPECT_EQ(DIO_StreamOpen(0, 0), 4u);
        ASSERT_EQ(DIO_StreamFrame(0, 1, &word, &moved), 0u);
        EXPECT_EQ(moved, 2u);
    }
    EXPECT_EQ(PlayedWords(first), std::vector<std::uint16_t>(3, 0x1234));
    // The module leaves with its stream open.
    Bus::Instance().Unplug(first);
    EXPECT_EQ(DIO_StreamFrame(0, 1, &word, &moved), 1617u);
    EXPECT_FALSE(d.bDIOOpen);
    // Another module of the same product takes the slot.
    auto second = Bus::Instance().Plug(0x800C);
    ASSERT_EQ(KORIX_ReloadDeviceLinks(), 0u);
    ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
    auto third = Bus::Instance().Plug(0x800C);
    Bus::Instance().Unplug(second);
    ASSERT_EQ(KORIX_CloseDevice(0), 0u);
    ASSERT_EQ(GetDevices(), 1u);
    EXPECT_FALSE(d.bDIOOpen);
    EXPECT_EQ(DIO_StreamFrame(0, 1, &word, &moved), 2u);
}

struct FrameCase {
    std::uint32_t points;
    std::vector<std::uint32_t> transfers; // bytes, with a block of 256 words
};

TEST_F(DigitalStream, FramesGoOutInBlocksAndAreReadBackInBlocks) {
    const FrameCase cases[] = {{1, {2}}, {256, {512}}, {257, {512, 2}}, {600, {512, 512, 176}}};
    for (Transport t : {Transport::CyUSB3, Transport::WinUSB}) {
        for (const FrameCase& c : cases) {
            SCOPED_TRACE(c.points);
            auto m = AttachOpen(0x800C, t);
            m->SetDigitalStreamClock(StreamClock::Free);
            m->SetDigitalStreamCounting(true);
            ASSERT_EQ(KORIX_SetStreamingBlockSize(0, 200), 0u); // rounded up to 256 words
            const std::vector<std::uint16_t> words = Counting(c.points, 100);
            ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
            m->ClearTranscript();
            std::uint32_t moved = 0;
            ASSERT_EQ(
                DIO_StreamFrame(0, c.points, const_cast<std::uint16_t*>(words.data()), &moved), 0u);
            EXPECT_EQ(moved, 2 * c.points);
            EXPECT_EQ(BulkCounts(m, 0x02), c.transfers);
            EXPECT_EQ(PlayedWords(m), words);
            // The last word played drives the ports and output 0 (its analog output).
            EXPECT_EQ(m->DigitalOutputs()[0], words.back() & 0xFF);
            EXPECT_EQ(m->DigitalOutputs()[1], words.back() >> 8);
            EXPECT_EQ(m->OutputCodes(), std::vector<std::uint16_t>{words.back()});

            ASSERT_EQ(DIO_StreamClose(0), 0u);
            ASSERT_EQ(DIO_StreamOpen(0, 1), 0u);
            m->ClearTranscript();
            std::vector<std::uint16_t> in(c.points + 1, 0xEEEE);
            ASSERT_EQ(DIO_StreamFrame(0, c.points, in.data(), &moved), 0u);
            EXPECT_EQ(moved, 2 * c.points);
            EXPECT_EQ(BulkCounts(m, 0x86), c.transfers);
            EXPECT_EQ(std::vector<std::uint16_t>(in.begin(), in.end() - 1), Counting(c.points));
            EXPECT_EQ(in.back(), 0xEEEE);
            Fresh();
        }
    }
}

TEST_F(DigitalStream, TransferFaultsEndTheFrameWithTheBytesMovedSoFar) {
    auto m = AttachOpen(0x8008);
    m->SetDigitalStreamClock(StreamClock::Free);
    ASSERT_EQ(KORIX_SetStreamingBlockSize(0, 256), 0u);
    std::vector<std::uint16_t> words(600);
    std::uint32_t moved = 0;
    ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
    // A full-size block that moves less, without an error: 38.
    m->ShortBulkWrites(100, 1);
    EXPECT_EQ(DIO_StreamFrame(0, 600, words.data(), &moved), 38u);
    EXPECT_EQ(moved, 100u);
    // A short last transfer is no error.
    m->ShortBulkWrites(100, 1);
    EXPECT_EQ(DIO_StreamFrame(0, 200, words.data(), &moved), 0u);
    EXPECT_EQ(moved, 100u);
    // A failed transfer: its error; memory that cannot be read: 998.
    m->FailNext(121);
    EXPECT_EQ(DIO_StreamFrame(0, 600, words.data(), &moved), 121u);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(DIO_StreamFrame(0, 2, nullptr, &moved), 998u);
    // A stalled pipe fails until it is aborted.
    m->StallPipe(0x02);
    EXPECT_EQ(DIO_StreamFrame(0, 600, words.data(), &moved), 31u);
    ASSERT_EQ(KORIX_AbortPipe(0, 0x02), 0u);
    EXPECT_EQ(DIO_StreamFrame(0, 600, words.data(), &moved), 0u);
    EXPECT_EQ(moved, 1200u);

    ASSERT_EQ(DIO_StreamClose(0), 0u);
    ASSERT_EQ(DIO_StreamOpen(0, 1), 0u);
    // Reading: an error after two blocks keeps their bytes counted.
    m->FailBulkReadAfter(0x86, 1024, 31);
    EXPECT_EQ(DIO_StreamFrame(0, 600, words.data(), &moved), 31u);
    EXPECT_EQ(moved, 1024u);
}

TEST_F(DigitalStream, AModuleRemovedDuringAFrameEndsItWith1617) {
    auto m = AttachOpen(0x8008);
    double read = 1039, write = 0;
    ASSERT_EQ(DIO_StreamSetClocks(0, &read, &write), 0u);
    m->SetDigitalStreamClock(StreamClock::Stepped);
    ASSERT_EQ(DIO_StreamOpen(0, 1), 0u);
    std::vector<std::uint16_t> words(1024);
    std::uint32_t moved = 0;
    auto frame = std::async(std::launch::async,
                            [&] { return DIO_StreamFrame(0, 1024, words.data(), &moved); });
    ASSERT_TRUE(m->WaitForWaitingRead(0x86, std::chrono::seconds(10)));
    Bus::Instance().Unplug(m);
    EXPECT_EQ(frame.get(), 1617u);
    EXPECT_EQ(moved, 0u);
}

TEST_F(DigitalStream, TheModuleMovesWordsAtItsClocks) {
    // Writing at 1039 Hz on a stepped clock: a frame larger than the module's FIFO waits
    // until the clock has played enough of it; every word plays once, in order, one tick
    // apart.
    auto m = AttachOpen(0x800C);
    m->SetDigitalStreamClock(StreamClock::Stepped);
    double read = 0, write = 1000;
    ASSERT_EQ(DIO_StreamSetClocks(0, &read, &write), 0u);
    ASSERT_EQ(write, 1039);
    ASSERT_EQ(DIO_StreamOpen(0, 0), 0u);
    constexpr std::uint32_t kWords = korixsim::kDigitalStreamFifoBytes / 2 + 500;
    const std::vector<std::uint16_t> words = Counting(kWords, 7);
    std::uint32_t moved = 0;
    auto frame = std::async(std::launch::async, [&] {
        return DIO_StreamFrame(0, kWords, const_cast<std::uint16_t*>(words.data()), &moved);
    });
    EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    while (frame.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        m->StepDigitalStream(0.05);
    ASSERT_EQ(frame.get(), 0u);
    EXPECT_EQ(moved, 2 * kWords);
    m->StepDigitalStream(10);
    const auto played = m->DigitalStreamPlayed();
    ASSERT_EQ(played.size(), kWords);
    for (std::size_t k = 0; k < played.size(); ++k) {
        ASSERT_EQ(played[k].word, words[k]);
        ASSERT_NEAR(played[k].seconds - played[0].seconds, k / 1039.0, 1e-9);
    }
    EXPECT_EQ(m->OutputHistory(0).back().code, words.back());
    EXPECT_GT(m->DigitalStreamUnderruns(), 0u); // the clock ran on after the last word

    // Reading at 1039 Hz: the input ports' word, delivered once a packet is due.
    auto in = AttachOpen(0x8008);
    in->SetDigitalStreamClock(StreamClock::Stepped);
    in->SetDigitalInputs({0x5A});
    read = 1039;
    ASSERT_EQ(DIO_StreamSetClocks(1, &read, &write), 0u);
    ASSERT_EQ(DIO_StreamOpen(1, 1), 0u);
    std::vector<std::uint16_t> got(256);
    auto reading =
        std::async(std::launch::async, [&] { return DIO_StreamFrame(1, 256, got.data(), &moved); });
    ASSERT_TRUE(in->WaitForWaitingRead(0x86, std::chrono::seconds(10)));
    in->StepDigitalStream(200 / 1039.0); // 200 words due: less than a packet
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    in->StepDigitalStream(100 / 1039.0);
    ASSERT_EQ(reading.get(), 0u);
    EXPECT_EQ(moved, 512u);
    EXPECT_EQ(got, std::vector<std::uint16_t>(256, 0x005A));
}

} // namespace
} // namespace korixtest
