// Scheduled events of the simulated cards (TALMOR_SIMULATE_EVENTS) through the public
// functions: failing driver requests, transfers that stop ending and run again.  Events
// given time 0 take effect at the next request, so what a call returns during an event
// does not depend on how fast the machine is.
#include "overlapped.h"
#include "talmor_fixture.h"

#include <thread>

namespace talmortest {
namespace {

class SimEventsTest : public TalmorTest {
  protected:
    static unsigned Schedule(const std::string& list) {
        std::string diagnostics;
        const unsigned n = Bus::Instance().ScheduleEvents(list, &diagnostics);
        EXPECT_EQ(diagnostics, "");
        return n;
    }
};

// A caller's record with a manual-reset event.
class Record {
  public:
    Record() : fields_{} { fields_.hEvent = os::NewEvent(true, false); }
    ~Record() { os::FreeEvent(fields_.hEvent); }
    TALMOR_OVERLAPPED* get() { return reinterpret_cast<TALMOR_OVERLAPPED*>(&fields_); }
    os::Overlapped* record() { return reinterpret_cast<os::Overlapped*>(&fields_); }
    bool Signalled() { return os::WaitForEvent(fields_.hEvent, 0); }

  private:
    os::OverlappedFields fields_;
};

TEST_F(SimEventsTest, BadEventsAreDescribedAndSkipped) {
    StartOne(0xC0E8);
    std::string diagnostics;
    EXPECT_EQ(
        Bus::Instance().ScheduleEvents("1=fail:1:1, 2=dmastall:0:5, 3=resume:0", &diagnostics), 1u);
    EXPECT_EQ(diagnostics,
              "TALMOR_SIMULATE_EVENTS: ignoring \"2=dmastall:0:5\" (entry 2: expected "
              "SECONDS=ACTION:BOARD[:VALUE], one of fail:BOARD:COUNT, dmastall:BOARD, "
              "resume:BOARD)\n"
              "TALMOR_SIMULATE_EVENTS: ignoring \"1=fail:1:1\" (entry 1: no simulated card 1)\n");
    EXPECT_EQ(Bus::Instance().PendingEvents(), 1u);
}

// fail:BOARD:COUNT fails exactly the next COUNT requests, of that card only.
TEST_F(SimEventsTest, FailFailsTheNextRequestsOfItsCard) {
    Start({0xC0E8, 0xC0E8});
    ASSERT_EQ(PIO_Out32(0, 16, 1), 0u);
    ASSERT_EQ(Schedule("0=fail:1:2"), 1u);
    EXPECT_EQ(PIO_Out32(0, 16, 2), 0u);
    EXPECT_EQ(PIO_Out32(1, 16, 3), 31u);
    EXPECT_EQ(PIO_Out32(1, 16, 4), 31u);
    EXPECT_EQ(PIO_Out32(1, 16, 5), 0u);
    EXPECT_EQ(PIO_Out32(0, 16, 6), 0u);
}

// A stalled card leaves a transfer pending on the caller's record, which an application's
// wait with a time-out sees unfinished; resume ends it with its samples.
TEST_F(SimEventsTest, DmaStallHoldsTransfersUntilResume) {
    auto card = StartOne(0xC0E8);
    card->SetDmaMode(Card::DmaMode::kInstant);
    std::uint32_t data[8] = {};
    ASSERT_EQ(PIO_DMAPiongIn(0, data, sizeof data, nullptr), 0u);
    ASSERT_EQ(Schedule("0=dmastall:0"), 1u);
    Record record;
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, record.get()), 997u);
    EXPECT_FALSE(record.Signalled());
    EXPECT_EQ(card->PendingDma(), 1u);
    ASSERT_EQ(Schedule("0=resume:0"), 1u);
    std::uint32_t bytes = 0;
    EXPECT_TRUE(os::platform().GetOverlappedResult(talmor::Board(0).hDevice, record.record(),
                                                   &bytes, true));
    EXPECT_EQ(bytes, 32u);
    EXPECT_TRUE(record.Signalled());
}

// A call that waits for its own transfer (no record of the caller's) while the card is
// stalled returns once a later resume lets the transfer end: the wait looks at the clock
// for the events to come.  Paced transfers, which take their time again after the resume.
TEST_F(SimEventsTest, ThreadedAWaitingTransferEndsAtTheScheduledResume) {
    auto card = StartOne(0xC0E8);
    card->Poke(16, 4, 40000); // 1000 samples a second at the 40 MHz base clock
    ASSERT_EQ(Schedule("0=dmastall:0, 0.05=resume:0"), 2u);
    std::uint32_t data[8] = {};
    EXPECT_EQ(PIO_DMAPiongIn(0, data, sizeof data, nullptr), 0u);
    EXPECT_EQ(Bus::Instance().PendingEvents(), 0u);
    EXPECT_EQ(card->CompletedDma(), 1u);
}

} // namespace
} // namespace talmortest
