// Interrupt waits and ping-pong DMA through the public functions, against simulated cards
// whose driver completes interrupt waits and transfers later, on the caller's overlapped
// record.
#include "allocation_guard.h"
#include "overlapped.h"
#include "talmor_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace talmortest {
using norvex::test::HugeAllocations;
namespace {

// Drives the interrupt waits and ping-pong DMA of board 0, a simulated C0E8 card, and checks both
// what the caller gets back and which driver requests went out. Set-up clears the card's
// transcript after the start, so a test finds only its own requests there, picked out by request
// code. A transfer ends at once or stays pending until the test completes, fails or stops it; the
// result then lands on the caller's overlapped record, or is returned by the call when there is no
// record. The counting signal makes each sample one more than the last, so real data is recognised
// without knowing its first value.
class IrqDmaTest : public TalmorTest {
  protected:
    void SetUp() override {
        TalmorTest::SetUp();
        card_ = StartOne(0xC0E8);
        card_->Analog()->SetCountingSignal(true);
        card_->ClearTranscript();
    }
    std::shared_ptr<Card> card_;
};

// A record of the caller's, with a manual-reset event, as an application makes one.
class CallerOverlapped {
  public:
    // The event starts unsignalled, and being manual-reset it stays signalled once set, so
    // Signalled can be asked again without using the signal up.
    CallerOverlapped() : fields_{} { fields_.hEvent = os::NewEvent(true, false); }
    // The record must outlive its transfer, so a test ends a pending transfer before this goes out
    // of scope.
    ~CallerOverlapped() { os::FreeEvent(fields_.hEvent); }
    TALMOR_OVERLAPPED* get() { return reinterpret_cast<TALMOR_OVERLAPPED*>(&fields_); }
    os::Overlapped* record() { return reinterpret_cast<os::Overlapped*>(&fields_); }
    bool Signalled() { return os::WaitForEvent(fields_.hEvent, 0); }
    // An atomic load, since this field is where the end of a transfer shows: 0x103 while pending,
    // 0 after success.
    std::uintptr_t Internal() { return os::Status(record()).load(); }
    std::uintptr_t InternalHigh() { return fields_.InternalHigh; }

  private:
    os::OverlappedFields fields_;
};

// The owner of an event frees it as soon as its wait returns, while the thread that
// signalled it may still be inside the signal (a stream's transfer ended by another
// thread's DMA stop): the signal must be done with the event by then.  Repeated, and run
// under the sanitizers.
TEST(PlatformEvent, ThreadedAnEventFreedAsSoonAsItsWaitReturns) {
    for (int round = 0; round < 2000; ++round) {
        const os::Handle event = os::NewEvent(true, false);
        std::thread signaller([event] { os::SignalEvent(event); });
        EXPECT_TRUE(os::WaitForEvent(event, os::kInfinite));
        // Freed before the join on purpose: joining first would let the signal finish and hide the
        // overlap under test.
        os::FreeEvent(event);
        signaller.join();
    }
}

TEST_F(IrqDmaTest, EveryFunctionRejectsABadBoardIndexAndSendsNothing) {
    std::uint32_t buffer[4] = {};
    std::uint32_t outSize = 4;
    CallerOverlapped ov;
    // With one card, 1 is the first index out of range. All ones would be -1 to a signed compare
    // and slip under the board count.
    for (std::uint64_t board : {std::uint64_t{1}, ~std::uint64_t{0}}) {
        EXPECT_EQ(PIO_WaitForIRQ(board), 1413u);
        EXPECT_EQ(PIO_PollForIRQ(board), 1413u);
        EXPECT_EQ(PIO_AbortIRQWait(board), 1413u);
        EXPECT_EQ(PIO_DMAPiongControl(board, buffer, 1, &outSize), 1413u);
        EXPECT_EQ(PIO_DMAPiongIn(board, buffer, sizeof buffer, ov.get()), 1413u);
        EXPECT_EQ(PIO_DMAChPiongIn(board, 1, buffer, sizeof buffer, ov.get()), 1413u);
    }
    EXPECT_TRUE(card_->Transcript().empty());
    // A rejected call leaves the caller's size as it was.
    EXPECT_EQ(outSize, 4u);
}

TEST_F(IrqDmaTest, AnInterruptThatCameBeforeTheWaitEndsItAtOnce) {
    // Raised with no wait pending, so the card has to keep it for the wait that follows; that wait
    // then needs no second thread.
    card_->RaiseIrq();
    EXPECT_EQ(PIO_WaitForIRQ(0), 0u);
    const auto waits = Requests(card_, 0x80FF6040);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_TRUE(waits[0].overlapped);
    EXPECT_TRUE(waits[0].in.empty());
    EXPECT_EQ(waits[0].outSize, 0u);
}

TEST_F(IrqDmaTest, PollReportsWhetherTheInterruptCame) {
    EXPECT_EQ(PIO_PollForIRQ(0), 258u) << "the simulated driver's answer: none yet";
    card_->RaiseIrq();
    EXPECT_EQ(PIO_PollForIRQ(0), 0u);
    EXPECT_EQ(PIO_PollForIRQ(0), 258u) << "the poll took it";
    const auto polls = Requests(card_, 0x80FF6050);
    ASSERT_EQ(polls.size(), 3u);
    // Unlike the wait, the poll is answered at once and goes out without an overlapped record.
    EXPECT_FALSE(polls[0].overlapped);
    EXPECT_TRUE(polls[0].in.empty());
}

TEST_F(IrqDmaTest, WaitFailureThatLeavesNoErrorIsReportedAs31) {
    // The request fails but leaves error 0, which would read as success if returned, so the caller
    // gets 31 instead. A real code, such as the 5 below, passes through unchanged.
    card_->FailNext(0, 0x80FF6040);
    EXPECT_EQ(PIO_WaitForIRQ(0), 31u);
    card_->FailNext(5, 0x80FF6040);
    EXPECT_EQ(PIO_WaitForIRQ(0), 5u);
}

TEST_F(IrqDmaTest, ThreadedWaitEndsWhenTheInterruptComesOrIsAborted) {
    struct Case {
        bool abort;
        std::uint32_t result;
    };
    for (const Case c : {Case{false, 0}, Case{true, 995}}) {
        // A value that neither case expects, so it marks a wait that has not returned.
        std::atomic<std::uint32_t> result{0xFFFFFFFF};
        std::thread waiter([&] { result = PIO_WaitForIRQ(0); });
        // Acting before the wait is pending would test the wrong thing: an early interrupt ends
        // the wait at once, and an early abort finds nothing to end.
        while (!card_->IrqWaitPending())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "still waiting";
        if (c.abort) {
            EXPECT_EQ(PIO_AbortIRQWait(0), 0u);
        } else {
            card_->RaiseIrq();
        }
        waiter.join();
        EXPECT_EQ(result.load(), c.result) << c.abort;
    }
    // The transcript covers both rounds, and only the second one aborts.
    EXPECT_EQ(Requests(card_, 0x80FF2048).size(), 1u);
}

TEST_F(IrqDmaTest, ControlSendsTheCallersBytesAndReportsTheReplySize) {
    std::uint8_t command[3] = {0x11, 0xAB, 0xCD};
    EXPECT_EQ(PIO_DMAPiongControl(0, command, 3, nullptr), 0u);
    // Goes in as the room for the reply and comes back as the bytes returned: 16 becomes 0 here.
    std::uint32_t outSize = 16;
    std::uint8_t buffer[16] = {0x10};
    EXPECT_EQ(PIO_DMAPiongControl(0, buffer, 1, &outSize), 0u);
    EXPECT_EQ(outSize, 0u) << "the driver returned no bytes";
    const auto controls = Requests(card_, 0x80FFA100);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].in, (std::vector<std::uint8_t>{0x11, 0xAB, 0xCD}));
    EXPECT_EQ(controls[0].outSize, 0u) << "no pOutSize: no reply buffer";
    EXPECT_FALSE(controls[0].overlapped);
    EXPECT_EQ(controls[1].outSize, 16u);
    // A size pointer to memory that cannot be accessed must come back as error 487, not as a
    // crash.
    GuardPage noAccess(false);
    EXPECT_EQ(PIO_DMAPiongControl(0, buffer, 1, noAccess.as<std::uint32_t>()), 487u);
}

// A request whose length runs past its buffer fails as the driver fails it (998), at once,
// with nothing allocated for the length: a DMA control's input, a string read's output.
TEST_F(IrqDmaTest, ALengthBeyondItsBufferFailsAtOnce) {
    // Compared as a difference, so allocations made before this test do not matter.
    const unsigned before = HugeAllocations();
    std::uint8_t command[1] = {0x10};
    EXPECT_EQ(PIO_DMAPiongControl(0, command, 0x7FFFFFFE, nullptr), 998u);
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(PIO_INS8(0, 0x80, 0x80000000, bytes), 998u);
    // The refused read left the buffer's first byte alone.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(HugeAllocations(), before);
}

TEST_F(IrqDmaTest, PendingTransferEndsOnTheCallersRecordWithTheSamples) {
    // Stepped mode holds a transfer pending until CompleteDma, so the record can be examined
    // before and after.
    card_->SetDmaMode(Card::DmaMode::kStepped);
    // Eight samples of 4 bytes make the 32 bytes expected below. Counts are compared in their low
    // 16 bits, so a step from 0xFFFF to 0 still passes as consecutive.
    std::uint32_t data[8] = {};
    CallerOverlapped ov;
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, ov.get()), 997u);
    EXPECT_EQ(ov.Internal(), 0x103u);
    EXPECT_FALSE(ov.Signalled());
    EXPECT_EQ(data[0], 0u) << "nothing written while pending";
    const auto ins = Requests(card_, 0x80FF6102);
    ASSERT_EQ(ins.size(), 1u);
    EXPECT_TRUE(ins[0].in.empty());
    EXPECT_EQ(ins[0].outSize, 32u);
    EXPECT_TRUE(ins[0].overlapped);

    EXPECT_EQ(card_->CompleteDma(), 1u);
    EXPECT_TRUE(ov.Signalled());
    EXPECT_EQ(ov.Internal(), 0u);
    EXPECT_EQ(ov.InternalHigh(), 32u);
    std::uint32_t bytes = 0;
    EXPECT_TRUE(
        os::platform().GetOverlappedResult(talmor::Board(0).hDevice, ov.record(), &bytes, true));
    EXPECT_EQ(bytes, 32u);
#ifdef _WIN32
    // The system's own call reads the record the same way.
    DWORD systemBytes = 0;
    // FALSE asks for the result without waiting, which is enough because the transfer has already
    // ended.
    EXPECT_TRUE(::GetOverlappedResult(reinterpret_cast<HANDLE>(talmor::Board(0).hDevice),
                                      reinterpret_cast<OVERLAPPED*>(ov.get()), &systemBytes,
                                      FALSE));
    EXPECT_EQ(systemBytes, 32u);
#endif
    // The counting signal: consecutive counts.
    for (unsigned i = 1; i < 8; ++i)
        EXPECT_EQ(static_cast<std::uint16_t>(data[i]), static_cast<std::uint16_t>(data[0] + i));
}

// DMA writes bytes: a buffer that starts at an odd address takes the same samples.
TEST_F(IrqDmaTest, ATransferIntoABufferAtAnOddAddressTakesItsSamples) {
    card_->SetDmaMode(Card::DmaMode::kInstant);
    // Aligned to 4, so that bytes + 1 is certain to be odd; the extra byte leaves room for all 32
    // after it.
    alignas(4) std::uint8_t bytes[4 * 8 + 1] = {};
    ASSERT_EQ(PIO_DMAPiongIn(0, bytes + 1, 4 * 8, nullptr), 0u);
    std::uint32_t data[8];
    // Copied out first, because reading 32-bit values straight from an odd address is not allowed
    // in C++.
    std::memcpy(data, bytes + 1, sizeof data);
    for (unsigned i = 1; i < 8; ++i)
        EXPECT_EQ(static_cast<std::uint16_t>(data[i]), static_cast<std::uint16_t>(data[0] + i));
}

TEST_F(IrqDmaTest, ChannelTransferSendsTheChannelAsFourBytes) {
    card_->SetDmaMode(Card::DmaMode::kInstant);
    std::uint32_t data[4] = {};
    CallerOverlapped ov;
    // Four different bytes make the order visible: the channel goes out low byte first, as 04 03
    // 02 01. A transfer that ends at once returns 0, not 997, even with a record.
    EXPECT_EQ(PIO_DMAChPiongIn(0, 0x01020304, data, sizeof data, ov.get()), 0u)
        << "completed at once";
    EXPECT_EQ(ov.Internal(), 0u);
    const auto ins = Requests(card_, 0x80FF6102);
    ASSERT_EQ(ins.size(), 1u);
    EXPECT_EQ(ins[0].in, (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(ins[0].outSize, 16u);
}

TEST_F(IrqDmaTest, FailedTransferEndsWithTheDriversErrorAndWithoutData) {
    card_->SetDmaMode(Card::DmaMode::kStepped);
    // Spoils the end of the transfer, not its start: the call still returns 997 and the 31 shows
    // up on the record. FailNext further down refuses the request itself, so there the call
    // returns the error.
    card_->FailNextDma(31);
    std::uint32_t data[4] = {};
    CallerOverlapped ov;
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, ov.get()), 997u);
    card_->CompleteDma();
    EXPECT_TRUE(ov.Signalled());
    std::uint32_t bytes = 99;
    // Cleared, like the 99 planted in bytes, so that the 31 and the 0 checked below must come from
    // this call.
    SetLastError(0);
    EXPECT_FALSE(
        os::platform().GetOverlappedResult(talmor::Board(0).hDevice, ov.record(), &bytes, true));
    EXPECT_EQ(LastError(), 31u);
    EXPECT_EQ(bytes, 0u);
    // A driver that refuses the transfer outright.
    card_->FailNext(1167, 0x80FF6102);
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, ov.get()), 1167u);
}

// Without an overlapped record there is nothing the caller could wait on: the call waits
// for the transfer itself and returns its result.
TEST_F(IrqDmaTest, ThreadedTransferWithoutARecordReturnsWhenItEnds) {
    struct Case {
        const char* what;
        bool fails;
        std::function<void()> end;
        std::uint32_t result;
    };
    card_->SetDmaMode(Card::DmaMode::kStepped);
    auto complete = [&] { card_->CompleteDma(); };
    // Sent from the main thread while the other is blocked in its transfer, which then returns
    // 995, the code for an aborted operation.
    auto stop = [] {
        std::uint8_t command = 0x10;
        PIO_DMAPiongControl(0, &command, 1, nullptr);
    };
    const Case cases[] = {
        {"completes", false, complete, 0},
        {"fails", true, complete, 31},
        {"is stopped", false, stop, 995},
    };
    for (const Case& c : cases) {
        // Armed before the thread starts, so that it is this round's transfer that fails.
        if (c.fails) card_->FailNextDma(31);
        // Cleared each round, so that exactly one transfer request is expected below.
        card_->ClearTranscript();
        std::uint32_t data[8] = {};
        std::atomic<std::uint32_t> result{0xFFFFFFFF};
        std::thread caller([&] { result = PIO_DMAPiongIn(0, data, sizeof data, nullptr); });
        // Ending the transfer before it is pending would do nothing, and the caller would then
        // wait for good.
        while (card_->PendingDma() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(result.load(), 0xFFFFFFFFu) << c.what << ": still waiting";
        c.end();
        caller.join();
        EXPECT_EQ(result.load(), c.result) << c.what;
        // The buffer starts as zeros, and 0 is not 0 + 1, so this holds only if samples arrived.
        const bool filled =
            static_cast<std::uint16_t>(data[1]) == static_cast<std::uint16_t>(data[0] + 1);
        EXPECT_EQ(filled, c.result == 0) << c.what;
        const auto ins = Requests(card_, 0x80FF6102);
        ASSERT_EQ(ins.size(), 1u);
        EXPECT_TRUE(ins[0].overlapped) << "on a record of the library's";
        EXPECT_EQ(ins[0].outSize, 32u);
    }
    // One that ends at once returns at once.
    card_->SetDmaMode(Card::DmaMode::kInstant);
    std::uint32_t data[4] = {};
    EXPECT_EQ(PIO_DMAChPiongIn(0, 2, data, sizeof data, nullptr), 0u);
    EXPECT_EQ(static_cast<std::uint16_t>(data[3]), static_cast<std::uint16_t>(data[0] + 3));
}

TEST_F(IrqDmaTest, StoppingTheDmaEndsAPendingTransfer) {
    card_->SetDmaMode(Card::DmaMode::kStepped);
    std::uint32_t data[4] = {};
    CallerOverlapped ov;
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, ov.get()), 997u);
    std::uint8_t stop = 0x10;
    EXPECT_EQ(PIO_DMAPiongControl(0, &stop, 1, nullptr), 0u);
    // Checked with no wait in between: the transfer has ended by the time the stop command
    // returns.
    EXPECT_TRUE(ov.Signalled());
    std::uint32_t bytes = 0;
    EXPECT_FALSE(
        os::platform().GetOverlappedResult(talmor::Board(0).hDevice, ov.record(), &bytes, true));
    EXPECT_EQ(LastError(), 995u);
}

} // namespace
} // namespace talmortest
