/*
 * Plugs simulated cards into the shared bus, starts the library and checks the board table it
 * builds: which cards get an index, what is stored for them and which requests they receive on the
 * way. Failures and register values must be prepared before start-up, because that is when cards
 * are opened, identified and set up. Later tests use the started table to check index validation,
 * the locking done by RunOnSequencer and RunOnBoard, and the reset command. The last ones cover
 * the text list from which simulated cards can be plugged. The bus and the table are global, so a
 * test that needs a fresh card midway has to stop the library and reset the bus itself.
 */
#include "talmor_fixture.h"

#include <atomic>
#include <thread>

namespace talmortest {
namespace {

using talmor::Board;
using namespace talmor; // TImmediateMode, TRegisterMap enumerators

class BoardTableTest : public TalmorTest {};

// Start-up without cards still leaves a table that can be asked: the highest index is -1, so even
// index 0 is out of range.
TEST_F(BoardTableTest, NoCardMeansAnEmptyTableThatRejectsEveryIndex) {
    talmor::LibraryStart();
    EXPECT_EQ(BRD_GetHighestBoardIndex(), -1);
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    TALMOR_HANDLE h = nullptr;
    TALMOR_WCHAR w[4];
    char a[4];
    // Several calls get a null buffer with a count above zero. They must still report the index,
    // so it is checked before the buffer.
    const std::uint32_t results[] = {BRD_GetDeviceID(0, &u32),
                                     BRD_GetNameW(0, 4, w, &u32),
                                     BRD_GetNameA(0, 4, a, &u32),
                                     BRD_GetSerialNumber(0, &u64),
                                     BRD_Reset(0),
                                     PIO_Out8(0, 0, 0),
                                     PIO_Out16(0, 0, 0),
                                     PIO_Out32(0, 0, 0),
                                     PIO_INS8(0, 0, 2, nullptr),
                                     PIO_INS16(0, 0, 2, nullptr),
                                     PIO_INS32(0, 0, 2, nullptr),
                                     PIO_OUTS16(0, 0, 1, nullptr),
                                     PIO_QueryBARBase(0, 0, &u32),
                                     PIO_GetDeviceHandle(0, &h)};
    for (std::uint32_t r : results)
        EXPECT_EQ(r, TALMOR_ERROR_INVALID_INDEX);
    // This call returns the register's value rather than a status, so the reason for a failure is
    // found only in the last error.
    EXPECT_EQ(PIO_In32(0, 0), TALMOR_READ_FAILED);
    EXPECT_EQ(LastError(), TALMOR_ERROR_INVALID_INDEX);
}

// One device id and what start-up should make of it. When listed is false the test ends early and
// the remaining fields are not compared.
struct DeviceRow {
    std::uint32_t id;
    bool listed;
    std::uint32_t clock; // 0: the value of register 12
    TImmediateMode mode;
    TRegisterMap map;
    // True if start-up must write registers 56 and 60 before the card is used.
    bool unlocks;
};

class DeviceTableTest : public TalmorTest, public ::testing::WithParamInterface<DeviceRow> {};

TEST_P(DeviceTableTest, TheDriversIdSelectsTheRow) {
    const DeviceRow row = GetParam();
    auto card = Bus::Instance().Plug(row.id);
    // Every card gets this value, even one whose row has a fixed clock, so a clock taken from the
    // wrong source shows up in BaseClock.
    card->Poke(12, 4, 66666666);
    talmor::LibraryStart();
    if (!row.listed) {
        EXPECT_EQ(BRD_GetHighestBoardIndex(), -1);
        EXPECT_EQ(card->OpenHandles(), 0u) << "a card that is not listed is closed again";
        return;
    }
    ASSERT_EQ(BRD_GetHighestBoardIndex(), 0);
    const auto& d = Board(0);
    std::uint32_t id = 0;
    EXPECT_EQ(BRD_GetDeviceID(0, &id), 0u);
    EXPECT_EQ(id, row.id);
    EXPECT_EQ(d.BaseClock, row.clock ? row.clock : 66666666u);
    EXPECT_EQ(d.ImmediateMode, row.mode);
    EXPECT_EQ(d.RegisterMap, row.map);
    // -1 marks a range not set since start-up; volts cannot be converted until one is.
    EXPECT_EQ(d.LastDACRanges, (std::array<std::int32_t, 4>{-1, -1, -1, -1}));
    EXPECT_NE(d.hThreadingMutex, nullptr);
    EXPECT_NE(d.SequencerAcq[1].hSequencerMutex, nullptr);
    EXPECT_EQ(d.SequencerAcq[0].CallbackType, talmor::kNoCallback);
    const auto reads = Requests(card, wire::ioctl::kReadPort);
    // A fixed clock must cause no read at all; otherwise register 12 is read exactly once.
    ASSERT_EQ(reads.size(), row.clock ? 0u : 1u);
    if (!reads.empty()) {
        // Register 12 with its low byte first, width 4 in byte 3, and four data bytes that stay
        // zero in a read.
        EXPECT_EQ(reads[0].in, (std::vector<std::uint8_t>{12, 0, 1, 4, 0, 0, 0, 0}));
    }
    const auto writes = Requests(card, wire::ioctl::kWritePort);
    if (row.unlocks) {
        ASSERT_EQ(writes.size(), 2u);
        // Two 16-bit writes of 0xFCEE, low byte first, to register 56 and then to register 60.
        EXPECT_EQ(writes[0].in, (std::vector<std::uint8_t>{56, 0, 1, 2, 0xEE, 0xFC, 0, 0}));
        EXPECT_EQ(writes[1].in, (std::vector<std::uint8_t>{60, 0, 1, 2, 0xEE, 0xFC, 0, 0}));
    } else {
        EXPECT_TRUE(writes.empty());
    }
}

// Three of the unlisted ids differ by one from a listed one (0x0C41, 0x805B and 0xC0EF), so a
// lookup that ignores low bits or takes in a neighbour fails here.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceTableTest,
    ::testing::Values(DeviceRow{0x0C40, true, 10000000, imNative16, rmAIO, false},
                      DeviceRow{0x8058, true, 0, imNative32, rmHMAIO, false},
                      DeviceRow{0xC0EA, true, 0, imNative32, rmHMAIO, false},
                      DeviceRow{0x82EC, true, 0, imNative32, rmHMAIO, false},
                      DeviceRow{0xC25E, true, 0, imNative32, rmHMAIO, false},
                      DeviceRow{0x805C, true, 0, imNative32, rmADIO, false},
                      DeviceRow{0xC0EE, true, 0, imNative32, rmADIO, false},
                      DeviceRow{0x8258, true, 0, imNative16, rmAIO, true},
                      DeviceRow{0xC2EA, true, 0, imNative16, rmAIO, true},
                      DeviceRow{0x0C41, false, 0, imUnknown, rmUnknown, false},
                      DeviceRow{0x805B, false, 0, imUnknown, rmUnknown, false},
                      DeviceRow{0xC0EF, false, 0, imUnknown, rmUnknown, false},
                      DeviceRow{0x1234, false, 0, imUnknown, rmUnknown, false}));

// Seven unusable cards are plugged ahead of two good ones, each with its own reason to be skipped.
// Skipped cards leave no gaps: the good ones get indexes 0 and 1 although they come last on the
// bus.
TEST_F(BoardTableTest, CardsThatCannotBeUsedGiveUpTheirIndex) {
    auto& bus = Bus::Instance();
    auto unknown = bus.Plug(0x1234);
    auto unopenable = bus.Plug(0x0C40);
    unopenable->FailOpen(5);
    auto silent = bus.Plug(0x0C40);
    silent->FailNext(1167, wire::ioctl::kGetDeviceId);
    auto shortReply = bus.Plug(0x0C40);
    shortReply->ShortNext(4);
    // The id has to suit the failure. A 0x0C40 has a fixed clock and would never make the read
    // that is to fail, while the 0x8258 below is a type that gets the two start-up writes.
    auto noClock = bus.Plug(0xC0E8);
    noClock->FailNext(1167, wire::ioctl::kReadPort);
    auto noUnlock = bus.Plug(0x8258);
    noUnlock->FailNext(1167, wire::ioctl::kWritePort);
    auto noDetail = bus.Plug(0x0C40);
    noDetail->FailDetail();
    auto first = bus.Plug(0xC0E8);
    auto second = bus.Plug(0x0C40);
    talmor::LibraryStart();

    ASSERT_EQ(BRD_GetHighestBoardIndex(), 1);
    std::uint32_t id = 0;
    EXPECT_EQ(BRD_GetDeviceID(0, &id), 0u);
    EXPECT_EQ(id, 0xC0E8u);
    EXPECT_EQ(BRD_GetDeviceID(1, &id), 0u);
    EXPECT_EQ(id, 0x0C40u);
    EXPECT_EQ(Board(0).SymbolicLink, first->Path());
    // A card may be given up after it was opened, and its handle must then be closed. The good
    // card keeps exactly one.
    for (auto& skipped : {unknown, unopenable, silent, shortReply, noClock, noUnlock, noDetail})
        EXPECT_EQ(skipped->OpenHandles(), 0u);
    EXPECT_EQ(first->OpenHandles(), 1u);

    // Stopping must empty the table as well as close the handles, or an index would still lead to
    // a closed card.
    talmor::LibraryStop();
    EXPECT_EQ(BRD_GetHighestBoardIndex(), -1);
    EXPECT_EQ(first->OpenHandles(), 0u);
    EXPECT_EQ(second->OpenHandles(), 0u);
}

TEST_F(BoardTableTest, EachCardIsAskedForItsDeviceIdWithAnEightByteReply) {
    auto card = StartOne(0x0C40);
    const auto ids = Requests(card, wire::ioctl::kGetDeviceId);
    ASSERT_EQ(ids.size(), 1u);
    // The request carries no input, and it is sent only once per start-up.
    EXPECT_TRUE(ids[0].in.empty());
    EXPECT_EQ(ids[0].outSize, 8u);
}

TEST_F(BoardTableTest, InterfacePathIsCutAtItsFirstNul) {
    auto card = Bus::Instance().Plug(0x0C40);
    const os::WString path = card->Path();
    // The text after the zero must not reach the table or the open call. The cut is already made
    // in the platform's listing, which is checked first without the library.
    card->SetPath(path + u'\0' + u"left over");
    const auto paths = os::platform().ListInterfacePaths(wire::kBoardInterfaceClass);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], path);
    talmor::LibraryStart();
    ASSERT_EQ(BRD_GetHighestBoardIndex(), 0);
    EXPECT_EQ(Board(0).SymbolicLink, path);
    EXPECT_EQ(card->OpenHandles(), 1u);
}

TEST_F(BoardTableTest, ListingAnotherClassFindsNothing) {
    Bus::Instance().Plug(0x0C40);
    // The card is present but registered under the board interface class, so the listing has to
    // filter by class.
    const os::Guid other{0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_TRUE(os::platform().ListInterfacePaths(other).empty());
}

TEST_F(BoardTableTest, CheckBoardAndSequencerLeaveTheirResultAsLastError) {
    Start({0x0C40, 0xC0E8});
    struct Case {
        std::uint64_t board;
        std::uint32_t sequencer;
        std::uint32_t board_only, with_sequencer;
    };
    // Indexes are compared in full width: 1 << 32 would pass as board 0 if cut to 32 bits. Board 1
    // with sequencer 2 separates the two checks, as the board alone is valid.
    for (const Case c :
         {Case{0, 0, 0, 0}, Case{1, 1, 0, 0}, Case{2, 0, 1413, 1413}, Case{1, 2, 0, 1413},
          Case{~0ull, 0, 1413, 1413}, Case{1ull << 32, 0, 1413, 1413}}) {
        // A value neither check produces, so a success that merely left the last error alone would
        // be noticed: it has to be set to 0.
        SetLastError(777);
        EXPECT_EQ(talmor::CheckBoard(c.board), c.board_only);
        EXPECT_EQ(LastError(), c.board_only);
        SetLastError(777);
        EXPECT_EQ(talmor::CheckBoardSequencer(c.board, c.sequencer), c.with_sequencer);
        EXPECT_EQ(LastError(), c.with_sequencer);
    }
}

TEST_F(BoardTableTest, ThreadedRunOnSequencerRaisesPriorityAndRestoresItEvenOnFailure) {
    StartOne(0x0C40);
    ASSERT_TRUE(os::SetCurrentThreadPriority(0));
    int inside = -1;
    // The operation runs on the calling thread, which is why it can read the raised priority
    // itself.
    talmor::RunOnSequencer(0, 1, [&] { inside = os::GetCurrentThreadPriority(); });
    EXPECT_EQ(inside, os::kPriorityTimeCritical);
    EXPECT_EQ(os::GetCurrentThreadPriority(), 0);

    // The exception must reach the caller, but only after priority and mutex have been put back.
    EXPECT_THROW(talmor::RunOnSequencer(0, 1, [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(os::GetCurrentThreadPriority(), 0);
    // The mutex was released: another thread can take it.
    bool free = false;
    // It has to be another thread: the mutex is reentrant, so this one could take it again even if
    // it were still held.
    std::thread([&] {
        auto& m = *Board(0).SequencerAcq[1].hSequencerMutex;
        free = m.try_lock();
        if (free) m.unlock();
    }).join();
    EXPECT_TRUE(free);
}

TEST_F(BoardTableTest, ThreadedRunOnSequencerSerialisesOneSequencer) {
    StartOne(0x0C40);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto work = [&] {
        for (int i = 0; i < 200; ++i)
            talmor::RunOnSequencer(0, 0, [&] {
                // A count other than zero on entry means the other thread is inside as well. The
                // yield gives that thread a chance to run in the middle of the operation, where
                // missing exclusion would show.
                if (inside.fetch_add(1) != 0) overlapped = true;
                std::this_thread::yield();
                inside.fetch_sub(1);
            });
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped);
}

TEST_F(BoardTableTest, ThreadedRunOnBoardHoldsTheBoardAndBothSequencers) {
    StartOne(0xC0E8);
    auto& d = Board(0);
    std::vector<bool> taken;
    talmor::RunOnBoard(0, [&] {
        EXPECT_EQ(os::GetCurrentThreadPriority(), os::kPriorityTimeCritical);
        // The probe runs on a second thread, since the owner's own try_lock would succeed. A mutex
        // it does get is released at once, so that a failing test does not leave it locked by a
        // finished thread.
        std::thread([&] {
            for (auto* m : {d.hThreadingMutex.get(), d.SequencerAcq[0].hSequencerMutex.get(),
                            d.SequencerAcq[1].hSequencerMutex.get()}) {
                const bool got = m->try_lock();
                taken.push_back(got);
                if (got) m->unlock();
            }
        }).join();
    });
    EXPECT_EQ(taken, (std::vector<bool>{false, false, false}));
    // The operation may run a sequencer operation of its own (the mutexes are reentrant).
    bool nested = false;
    // RunOnBoard already holds sequencer 1's mutex here; without reentrancy the inner call would
    // wait for itself forever.
    talmor::RunOnBoard(0, [&] { talmor::RunOnSequencer(0, 1, [&] { nested = true; }); });
    EXPECT_TRUE(nested);
}

// Records, across the mutexes of one board, the order in which they are taken and
// released.
class WatchedMutex final : public talmor::TMutex {
  public:
    // The event list is only borrowed and must outlive the last lock or unlock of this mutex.
    WatchedMutex(std::string name, std::vector<std::string>* events)
        : name_(std::move(name)), events_(events) {}
    // The event is added after taking the mutex and, in unlock, before giving it up, so each entry
    // is made while the mutex is held.
    void lock() override {
        TMutex::lock();
        events_->push_back("take " + name_);
    }
    void unlock() override {
        events_->push_back("release " + name_);
        TMutex::unlock();
    }

  private:
    std::string name_;
    std::vector<std::string>* events_;
};

TEST_F(BoardTableTest, RunOnBoardTakesBoardThenSequencersAndReleasesSequencersZeroFirst) {
    StartOne(0xC0E8);
    auto& d = Board(0);
    std::vector<std::string> events;
    // The mutexes can be swapped only while nobody holds them, so this is done before the first
    // RunOnBoard.
    d.hThreadingMutex = std::make_unique<WatchedMutex>("board", &events);
    d.SequencerAcq[0].hSequencerMutex = std::make_unique<WatchedMutex>("seq0", &events);
    d.SequencerAcq[1].hSequencerMutex = std::make_unique<WatchedMutex>("seq1", &events);
    talmor::RunOnBoard(0, [&] { events.push_back("operation"); });
    // The sequencers are released in the order they were taken, not in reverse, and the board's
    // mutex goes last.
    EXPECT_EQ(events, (std::vector<std::string>{"take board", "take seq0", "take seq1", "operation",
                                                "release seq0", "release seq1", "release board"}));

    events.clear();
    // An operation that throws must release the same mutexes in the same order.
    EXPECT_THROW(talmor::RunOnBoard(0, [] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(events, (std::vector<std::string>{"take board", "take seq0", "take seq1",
                                                "release seq0", "release seq1", "release board"}));
    // Shut-down takes these mutexes too, once `events` is gone: plain ones go back.
    d.hThreadingMutex = std::make_unique<talmor::TMutex>();
    for (auto& s : d.SequencerAcq)
        s.hSequencerMutex = std::make_unique<talmor::TMutex>();
}

TEST_F(BoardTableTest, DeviceIdAndSerialNumberOutputs) {
    StartOne(0x0C40);
    EXPECT_EQ(BRD_GetDeviceID(0, nullptr), TALMOR_ERROR_INVALID_ADDRESS);
    std::uint64_t serial = 0x1234;
    // The serial number is not supported, yet the output is still set to 0, and a null pointer
    // gives the same result instead of an address error.
    EXPECT_EQ(BRD_GetSerialNumber(0, &serial), TALMOR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(BRD_GetSerialNumber(0, nullptr), TALMOR_ERROR_NOT_SUPPORTED);
}

// Depending on the card, a reset is a single byte 0xFF or a 32-bit 1, both to register 0. Byte 3
// of the block holds the width, 1 or 4.
TEST_F(BoardTableTest, ResetWritesRegisterZeroByRegisterMap) {
    struct Case {
        std::uint32_t id;
        std::vector<std::uint8_t> block;
    };
    for (const Case& c :
         {Case{0x0C40, {0, 0, 1, 1, 0xFF, 0, 0, 0}}, Case{0x8259, {0, 0, 1, 1, 0xFF, 0, 0, 0}},
          Case{0xC0E8, {0, 0, 1, 4, 1, 0, 0, 0}}, Case{0x805D, {0, 0, 1, 4, 1, 0, 0, 0}}}) {
        // The library is stopped before the bus is reset because it still has the previous card
        // open. The new card is then alone and gets index 0.
        talmor::LibraryStop();
        Bus::Instance().Reset();
        auto card = StartOne(c.id);
        card->ClearTranscript();
        EXPECT_EQ(BRD_Reset(0), 0u);
        const auto writes = Requests(card, wire::ioctl::kWritePort);
        ASSERT_EQ(writes.size(), 1u) << std::hex << c.id;
        EXPECT_EQ(writes[0].in, c.block) << std::hex << c.id;
    }
    // The last card from the loop is still started, so its next request can be made to fail, and
    // BRD_Reset has to pass that error on.
    auto card = Bus::Instance().Cards().back();
    card->FailNext(1167);
    EXPECT_EQ(BRD_Reset(0), 1167u);
}

// An entry is one to four hex digits, with an optional prefix in either case and spaces around it.
// A bare prefix, a fifth digit or a sign makes it malformed.
TEST(SimulateList, EntriesAreHexDeviceIdsWithOrWithoutPrefix) {
    struct Case {
        const char* text;
        int id; // -1: malformed
    };
    for (const Case c :
         {Case{"0C40", 0x0C40}, Case{"0xc0e8", 0xC0E8}, Case{" 0X805c ", 0x805C}, Case{"1", 1},
          Case{"", -1}, Case{"0x", -1}, Case{"12345", -1}, Case{"C0G8", -1}, Case{"-1", -1}}) {
        const auto id = talmorsim::ParseEntry(c.text);
        if (c.id < 0) {
            EXPECT_FALSE(id) << c.text;
        } else {
            ASSERT_TRUE(id) << c.text;
            EXPECT_EQ(*id, c.id) << c.text;
        }
    }
}

class SimulateListTest : public TalmorTest {};
TEST_F(SimulateListTest, PlugsInListOrderAndReportsMalformedEntries) {
    std::string diagnostics;
    // A malformed entry is reported on a line of its own and does not stop the list. The count is
    // of plugged cards, not usable ones: 0x1234 is among the 3, but start-up skips it, which
    // leaves indexes 0 and 1.
    EXPECT_EQ(Bus::Instance().PlugList("0C40,bogus,C0E8,1234", &diagnostics), 3u);
    EXPECT_NE(diagnostics.find("\"bogus\""), std::string::npos);
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1);
    talmor::LibraryStart();
    ASSERT_EQ(BRD_GetHighestBoardIndex(), 1);
    std::uint32_t id = 0;
    BRD_GetDeviceID(1, &id);
    EXPECT_EQ(id, 0xC0E8u);
    EXPECT_EQ(PIO_In32(1, 12), talmorsim::kDefaultBaseClock);
}

} // namespace
} // namespace talmortest
