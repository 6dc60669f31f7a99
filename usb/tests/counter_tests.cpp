// The 8254 counters through the public functions against simulated modules: counter
// addressing both ways, the control words and setup fields on the wire, the divisor
// search, and the simulated chip counting on a clock the tests step.
#include "sim_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace korixtest {
namespace {

using Counters = SimTest;
using korixsim::Counter8254;

std::shared_ptr<Module> AttachOpen(std::uint16_t pid) {
    auto m = Bus::Instance().Plug(pid);
    m->UseSteppedCounterClock();
    GetDevices();
    m->ClearTranscript();
    return m;
}

struct Wire {
    std::uint8_t requestType, request;
    std::uint16_t value, index, length;
};

std::vector<Wire> WireOf(const std::shared_ptr<Module>& m) {
    std::vector<Wire> out;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::WinUsbControl ||
            (t.kind == Transfer::Kind::IoControl && t.code == 0x220020))
            out.push_back({t.setup.RequestType, t.setup.Request, t.setup.Value, t.setup.Index,
                           t.setup.Length});
    return out;
}

void ExpectWire(const std::shared_ptr<Module>& m, const std::vector<Wire>& expected) {
    const std::vector<Wire> got = WireOf(m);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].requestType, expected[i].requestType);
        EXPECT_EQ(got[i].request, expected[i].request);
        EXPECT_EQ(got[i].value, expected[i].value);
        EXPECT_EQ(got[i].index, expected[i].index);
        EXPECT_EQ(got[i].length, expected[i].length);
    }
}

TEST_F(Counters, EachFunctionAddressesItsCounterOnTheWire) {
    // 8006: two blocks.  (0, 4) is block 1 counter 1; (1, 2) is block 1 counter 2.
    auto m = AttachOpen(0x8006);
    std::uint16_t count = 0;
    std::uint8_t status = 0;
    struct Case {
        const char* what;
        std::uint32_t result;
        Wire wire;
    } cases[] = {
        {"mode (0,4) 3", CTR_8254Mode(0, 0, 4, 3), {0x40, 0x21, 0x7601, 0, 0}},
        {"mode (0,0) 0", CTR_8254Mode(0, 0, 0, 0), {0x40, 0x21, 0x3000, 0, 0}},
        {"load (1,2) 1000", CTR_8254Load(0, 1, 2, 1000), {0x40, 0x22, 0x8001, 1000, 0}},
        {"load (0,3) 7", CTR_8254Load(0, 0, 3, 7), {0x40, 0x22, 0x0001, 7, 0}},
        {"modeload (0,5) 5", CTR_8254ModeLoad(0, 0, 5, 5, 0xBEEF), {0x40, 0x23, 0xBA01, 0xBEEF, 0}},
        {"readmodeload (1,0) 2",
         CTR_8254ReadModeLoad(0, 1, 0, 2, 300, &count),
         {0xC0, 0x23, 0x3401, 300, 2}},
        {"read (1,2)", CTR_8254Read(0, 1, 2, &count), {0xC0, 0x20, 0x0201, 0, 2}},
        {"read (0,1)", CTR_8254Read(0, 0, 1, &count), {0xC0, 0x20, 0x0100, 0, 2}},
        {"status (0,5)", CTR_8254ReadStatus(0, 0, 5, &count, &status), {0xC0, 0x20, 0x0201, 0, 3}},
    };
    const std::vector<Wire> got = WireOf(m);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].result, 0u);
        EXPECT_EQ(got[i].requestType, cases[i].wire.requestType);
        EXPECT_EQ(got[i].request, cases[i].wire.request);
        EXPECT_EQ(got[i].value, cases[i].wire.value);
        EXPECT_EQ(got[i].index, cases[i].wire.index);
        EXPECT_EQ(got[i].length, cases[i].wire.length);
    }
}

TEST_F(Counters, BadAddressesModesAndMissingCountersSendNothing) {
    auto two = AttachOpen(0x8006);  // two blocks
    auto none = AttachOpen(0x8002); // no counters
    std::uint16_t count = 0;
    std::uint8_t status = 0;
    struct Case {
        std::uint32_t device, block, counter, mode;
        std::uint32_t withMode, addressOnly; // the functions with a mode, the others
    } cases[] = {
        {0, 0, 6, 0, 487, 487},        // flat number past the last block
        {0, 2, 0, 0, 487, 487},        // block past the last
        {0, 1, 3, 0, 487, 487},        // counter above 2 with a block named
        {0, 0, 5, 6, 487, 0},          // mode 6 at a good address
        {0, 1, 0, 0xFFFFFFFF, 487, 0}, //
        {1, 0, 0, 0, 1349, 1349},      // no counters: before the address
        {1, 9, 9, 9, 1349, 1349},      //
        {7, 0, 0, 0, 2, 2},            // no module in the slot
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.device << " " << c.block << " " << c.counter << " " << c.mode);
        two->ClearTranscript();
        EXPECT_EQ(CTR_8254Mode(c.device, c.block, c.counter, c.mode), c.withMode);
        EXPECT_EQ(CTR_8254ModeLoad(c.device, c.block, c.counter, c.mode, 1), c.withMode);
        EXPECT_EQ(CTR_8254ReadModeLoad(c.device, c.block, c.counter, c.mode, 1, &count),
                  c.withMode);
        EXPECT_TRUE(Controls(two).empty());
        EXPECT_EQ(CTR_8254Load(c.device, c.block, c.counter, 1), c.addressOnly);
        EXPECT_EQ(CTR_8254Read(c.device, c.block, c.counter, &count), c.addressOnly);
        EXPECT_EQ(CTR_8254ReadStatus(c.device, c.block, c.counter, &count, &status), c.addressOnly);
    }
    two->ClearTranscript();
    std::uint16_t all[6] = {};
    double hz = 1000;
    EXPECT_EQ(CTR_8254ReadAll(1, all), 1349u);
    EXPECT_EQ(CTR_8254ReadLatched(1, nullptr), 1349u);
    EXPECT_EQ(CTR_8254SelectGate(1, 0), 1349u);
    EXPECT_EQ(CTR_StartOutputFreq(1, 0, &hz), 1349u);
    EXPECT_TRUE(Controls(two).empty());
    EXPECT_TRUE(Controls(none).empty());
}

TEST_F(Counters, NullAndUnwritableResultsGiveCodes) {
    auto m = AttachOpen(0x8006);
    GuardPage noAccess(false), readOnly(true);
    auto* bad16 = static_cast<std::uint16_t*>(noAccess.get());
    auto* ro16 = static_cast<std::uint16_t*>(readOnly.get());
    std::uint16_t count = 0x1234;
    std::uint8_t status = 0x56;
    // Handed straight to the vendor read: 998.
    EXPECT_EQ(CTR_8254Read(0, 0, 0, nullptr), 998u);
    EXPECT_EQ(CTR_8254Read(0, 0, 0, ro16), 998u);
    EXPECT_EQ(CTR_8254ReadModeLoad(0, 0, 0, 2, 5, nullptr), 998u);
    EXPECT_EQ(CTR_8254ReadAll(0, nullptr), 998u);
    EXPECT_EQ(CTR_8254ReadAll(0, bad16), 998u);
    EXPECT_EQ(CTR_8254ReadLatched(0, nullptr), 998u);
    // The status read checks its own pointers: null is 1359, unwritable 998, nothing sent.
    m->ClearTranscript();
    EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, nullptr, &status), 1359u);
    EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, &count, nullptr), 1359u);
    EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, &count, static_cast<std::uint8_t*>(readOnly.get())),
              998u);
    EXPECT_TRUE(Controls(m).empty());
    EXPECT_EQ(count, 0x1234);
    EXPECT_EQ(status, 0x56);
    // The frequency: null 87; unreadable or unwritable 998, nothing sent.
    EXPECT_EQ(CTR_StartOutputFreq(0, 0, nullptr), 87u);
    EXPECT_EQ(CTR_StartOutputFreq(0, 0, static_cast<double*>(noAccess.get())), 998u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(Counters, ReadStatusSplitsTheReplyEvenWhenTheTransferFails) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 0, 0, 0x0102), 0u);
    m->StepCounterClock(1); // the count moves in; output low, count valid
    std::uint16_t count = 0;
    std::uint8_t status = 0;
    ASSERT_EQ(CTR_8254ReadStatus(0, 0, 0, &count, &status), 0u);
    EXPECT_EQ(count, 0x0102);
    EXPECT_EQ(status, 0x30); // output low, count loaded, low-then-high, mode 0, binary
    m->FailNext(31);
    count = 0xFFFF, status = 0xFF;
    EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, &count, &status), 31u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(status, 0);
    // A short reply: the status byte stays zero.
    m->ShortNext(2);
    status = 0xFF;
    EXPECT_EQ(CTR_8254ReadStatus(0, 0, 0, &count, &status), 0u);
    EXPECT_EQ(count, 0x0102);
    EXPECT_EQ(status, 0);
}

// The output of counter 0 of an 8040 after each of the first clocks, count loaded as
// given; modes 1 and 5 are triggered by a gate edge after the load.
TEST_F(Counters, SimulatedCounterOutputFollowsEachMode) {
    struct Case {
        std::uint32_t mode;
        std::uint16_t count;
        bool trigger;
        const char* outputs; // after clocks 1, 2, ...
    } cases[] = {
        {0, 3, false, "LLLHHHH"}, // high once the count reaches 0, and stays
        {1, 3, true, "LLLHHHH"},  // one-shot of the count's length from the trigger
        {1, 3, false, "HHHHHHH"}, // no trigger, no shot
        {2, 3, false, "HHLHHLH"}, // low for one clock in every three
        {3, 4, false, "HHLLHHLL"}, {3, 5, false, "HHHLLHHHLL"}, // odd count: high one clock longer
        {4, 3, false, "HHHLHHHH"},                              // one strobe, once
        {5, 3, true, "HHHLHHHH"},  {5, 3, false, "HHHHHHHH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " count " << c.count);
        Fresh();
        auto m = AttachOpen(0x8040);
        ASSERT_EQ(CTR_8254ModeLoad(0, 0, 0, c.mode, c.count), 0u);
        if (c.trigger) {
            m->SetCounterGate(0, 0, false);
            m->SetCounterGate(0, 0, true);
        }
        std::string seen;
        for (std::size_t i = 0; i < std::strlen(c.outputs); ++i) {
            m->StepCounterClock(1);
            std::uint16_t count = 0;
            std::uint8_t status = 0;
            ASSERT_EQ(CTR_8254ReadStatus(0, 0, 0, &count, &status), 0u);
            EXPECT_EQ(status & 0x0E, c.mode << 1);
            seen += (status & 0x80) != 0 ? 'H' : 'L';
        }
        EXPECT_EQ(seen, c.outputs);
    }
}

TEST_F(Counters, LoadLowThenHighAndNullCountUntilTheNextClock) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(CTR_8254Mode(0, 0, 1, 0), 0u);
    EXPECT_EQ(m->CounterBlock(0).Status(1), 0x70); // waiting for a count: null count set
    ASSERT_EQ(CTR_8254Load(0, 0, 1, 0x1234), 0u);
    m->StepCounterClock(1);
    std::uint16_t count = 0;
    ASSERT_EQ(CTR_8254Read(0, 0, 1, &count), 0u);
    EXPECT_EQ(count, 0x1234);
    EXPECT_EQ(m->CounterBlock(0).Status(1), 0x30);
    m->StepCounterClock(0x34);
    ASSERT_EQ(CTR_8254Read(0, 0, 1, &count), 0u);
    EXPECT_EQ(count, 0x1200);
    // The load alone keeps the mode; a load of 0 counts 65536.
    ASSERT_EQ(CTR_8254Load(0, 0, 1, 0), 0u);
    m->StepCounterClock(2);
    ASSERT_EQ(CTR_8254Read(0, 0, 1, &count), 0u);
    EXPECT_EQ(count, 0xFFFF);
    EXPECT_EQ(m->CounterBlock(0).Status(1) & 0x0E, 0);
}

TEST_F(Counters, CounterTwoCountsTheFallingEdgesOfCounterOne) {
    auto m = AttachOpen(0x8040);
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 1, 2, 4), 0u); // a pulse every 4 clocks
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 2, 3, 6), 0u); // a square wave of 6 pulses
    struct Step {
        std::uint64_t clocks;
        std::uint16_t count2;
        bool out2;
    } steps[] = {
        {3, 0, true},  // counter 1 not yet low: counter 2 still waits for its count
        {1, 6, true},  // first falling edge of counter 1 loads counter 2
        {4, 4, true},  //
        {8, 6, false}, // third edge after the load: counter 2 turns low
        {12, 6, true}, // 24 clocks after the first edge: a whole period of 4 x 6
    };
    for (const Step& s : steps) {
        m->StepCounterClock(s.clocks);
        std::uint16_t count = 0;
        std::uint8_t status = 0;
        ASSERT_EQ(CTR_8254ReadStatus(0, 0, 2, &count, &status), 0u);
        EXPECT_EQ(count, s.count2);
        EXPECT_EQ((status & 0x80) != 0, s.out2);
    }
}

TEST_F(Counters, ReadAllAndLatchedGiveEveryCountLowByteFirst) {
    auto m = AttachOpen(0x8006); // two blocks
    const std::uint16_t loads[6] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C};
    for (std::uint32_t n = 0; n < 6; ++n)
        ASSERT_EQ(CTR_8254ModeLoad(0, 0, n, 0, loads[n]), 0u);
    m->StepCounterClock(1);
    m->ClearTranscript();
    std::uint16_t all[7] = {};
    all[6] = 0xAAAA;
    ASSERT_EQ(CTR_8254ReadAll(0, all), 0u);
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(all[n], n % 3 == 2 ? 0 : loads[n]) << n; // counter 2: no edge from 1 yet
    EXPECT_EQ(all[6], 0xAAAA);                             // nothing beyond 6 x blocks bytes
    std::uint8_t latched[14] = {};
    latched[13] = 0xAA;
    latched[12] = 0xAA;
    ASSERT_EQ(CTR_8254ReadLatched(0, latched), 0u);
    EXPECT_EQ(latched[0], 0x02);
    EXPECT_EQ(latched[1], 0x01);
    EXPECT_EQ(latched[8], 0x0A);
    EXPECT_EQ(latched[9], 0x09);
    EXPECT_EQ(latched[12], 0);
    EXPECT_EQ(latched[13], 0xAA);
    ExpectWire(m, {{0xC0, 0x25, 0, 0, 12}, {0xC0, 0x26, 0, 0, 13}});
}

TEST_F(Counters, SelectGateNeedsASelectableModuleAndAGateOfItsBlocks) {
    auto sel = AttachOpen(0x8020);   // five blocks, gate selectable
    auto fixed = AttachOpen(0x8006); // not selectable
    EXPECT_EQ(CTR_8254SelectGate(0, 15), 487u);
    EXPECT_EQ(CTR_8254SelectGate(1, 0), 1349u);
    EXPECT_EQ(CTR_8254SelectGate(0, 14), 0u);
    ExpectWire(sel, {{0x40, 0x24, 14, 0, 0}});
    EXPECT_EQ(sel->SelectedGate(), std::optional<std::uint16_t>(14));
    EXPECT_TRUE(Controls(fixed).empty());
}

TEST_F(Counters, StartOutputFreqSearchesTheDivisorsAndReportsTheFrequency) {
    struct Case {
        double rootClock, requested;
        std::uint16_t low, high;
        double achieved;
    } cases[] = {
        {1'000'000, 1000, 40, 25, 1000},                   // the exact pair at 25
        {10'000'000, 12345.6, 30, 27, 10'000'000.0 / 810}, // the nearest
        {1'000'000, 300'000, 2, 2, 250'000},               // 4 x F not below the clock
        {1'000'000, 250'000, 2, 2, 250'000},               // 4 x F equal to the clock
        {10'000'000, 1e9, 2, 2, 2'500'000},
        {10'000'000, 0.001, 0, 0, 10'000'000.0 / 4294967296}, // slower than 65536 x 65536
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        Fresh();
        auto m = AttachOpen(0x8006);
        korix::Device(0).RootClock = c.rootClock;
        double hz = c.requested;
        ASSERT_EQ(CTR_StartOutputFreq(0, 1, &hz), 0u);
        EXPECT_DOUBLE_EQ(hz, c.achieved);
        // Counter 1 in mode 2 (0x74), counter 2 in mode 3 (0xB6), block 1.
        ExpectWire(m, {{0x40, 0x23, 0x7401, c.low, 0}, {0x40, 0x23, 0xB601, c.high, 0}});
    }
}

TEST_F(Counters, StartOutputFreqHaltsOnZeroAndRefusesNotANumber) {
    auto m = AttachOpen(0x8006);
    for (double request : {0.0, -5.0}) {
        SCOPED_TRACE(request);
        m->ClearTranscript();
        double hz = request;
        EXPECT_EQ(CTR_StartOutputFreq(0, 0, &hz), 0u);
        EXPECT_EQ(hz, request);
        ExpectWire(m, {{0x40, 0x21, 0x7400, 0, 0}, {0x40, 0x21, 0xB600, 0, 0}});
    }
    m->ClearTranscript();
    double hz = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(CTR_StartOutputFreq(0, 0, &hz), 13u);
    EXPECT_TRUE(std::isnan(hz));
    hz = 1000;
    EXPECT_EQ(CTR_StartOutputFreq(0, 2, &hz), 487u);
    EXPECT_EQ(hz, 1000);
    EXPECT_TRUE(Controls(m).empty());
    // The second request's failure is the result; the frequency is already reported.
    hz = 1000;
    m->OnRequest(0x23, [](Module&, const SetupPacket& s, std::vector<std::uint8_t>&) {
        return (s.Value >> 8) == 0xB6 ? 31u : 0u;
    });
    EXPECT_EQ(CTR_StartOutputFreq(0, 0, &hz), 31u);
    EXPECT_EQ(hz, 10'000'000.0 / 10'000);
}

TEST_F(Counters, SimulatedSquareWaveHasTheReportedPeriod) {
    auto m = AttachOpen(0x8040); // 10 MHz
    double hz = 1000;
    ASSERT_EQ(CTR_StartOutputFreq(0, 0, &hz), 0u);
    ASSERT_EQ(hz, 1000);
    // 10000 clocks per period, the first edge of counter 1 after 100: count the output's
    // changes over ten periods from there.
    m->StepCounterClock(100);
    bool last = m->CounterBlock(0).Output(2);
    unsigned changes = 0;
    for (int i = 0; i < 200; ++i) {
        m->StepCounterClock(500);
        const bool now = m->CounterBlock(0).Output(2);
        changes += now != last ? 1 : 0;
        last = now;
    }
    EXPECT_EQ(changes, 20u);
}

TEST_F(Counters, ARemovedModuleGivesItsCode) {
    auto m = AttachOpen(0x8040);
    Bus::Instance().Unplug(m);
    std::uint16_t count = 0;
    // The first transfer finds the module gone; from then on the slot is removed.
    EXPECT_EQ(CTR_8254Read(0, 0, 0, &count), 1167u);
    double hz = 100;
    EXPECT_EQ(CTR_StartOutputFreq(0, 0, &hz), 1617u);
}

TEST_F(Counters, SimulatedBlocksMatchTheLibrarysProductTable) {
    for (std::uint32_t pid = 0x8000; pid <= 0x81FF; ++pid) {
        Fresh();
        Attach(static_cast<std::uint16_t>(pid));
        const auto blocks = korixsim::CounterBlocksOf(static_cast<std::uint16_t>(pid));
        std::uint32_t counters = 0xEE;
        ASSERT_EQ(QueryDeviceInfo(0, nullptr, nullptr, nullptr, nullptr, &counters), 0u);
        ASSERT_EQ(counters, blocks.blocks) << std::hex << pid;
        if (blocks.blocks == 0) continue;
        ASSERT_EQ(korix::Device(0).RootClock, blocks.rootClock) << std::hex << pid;
        ASSERT_EQ(korix::Device(0).bGateSelectable, blocks.gateSelectable) << std::hex << pid;
    }
}

TEST_F(Counters, SimulatedModuleRefusesWhatItsFirmwareWould) {
    auto m = AttachOpen(0x8006); // two blocks, gate not selectable
    std::uint8_t bytes[16] = {};
    struct Case {
        const char* name;
        bool in;
        std::uint8_t request;
        std::uint16_t value, index;
    } cases[] = {
        {"read of block 2", true, 0x20, 0x0002, 0},
        {"read of counter 3", true, 0x20, 0x0300, 0},
        {"mode written as a read", true, 0x21, 0x3000, 0},
        {"mode of block 2", false, 0x21, 0x3002, 0},
        {"load to select bits 11", false, 0x22, 0xC000, 5},
        {"mode and load with a read-back command", false, 0x23, 0xC200, 5},
        {"gate on a fixed-gate module", false, 0x24, 0, 0},
        {"read all written", false, 0x25, 0, 0},
        {"latched read written", false, 0x26, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t size = 2;
        EXPECT_NE(c.in ? GenericVendorRead(0, c.request, c.value, c.index, &size, bytes)
                       : GenericVendorWrite(0, c.request, c.value, c.index, 0, bytes),
                  0u);
    }
    // Nothing changed: every counter still waits for its first control word.
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_EQ(m->CounterBlock(1).Status(c), 0x30) << c;
}

TEST_F(Counters, SimulatedCountersRunInRealTimeUntilATestSteps) {
    auto m = Bus::Instance().Plug(0x8040);
    GetDevices();
    ASSERT_EQ(CTR_8254ModeLoad(0, 0, 0, 2, 0), 0u); // counts 65536 at 10 MHz, repeating
    std::uint16_t first = 0, later = 0;
    ASSERT_EQ(CTR_8254Read(0, 0, 0, &first), 0u);
    for (int i = 0; i < 2000 && later == first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(CTR_8254Read(0, 0, 0, &later), 0u);
    }
    EXPECT_NE(later, first);
    // Stepped: the count stays until the test moves the clock.
    m->UseSteppedCounterClock();
    ASSERT_EQ(CTR_8254Read(0, 0, 0, &first), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(CTR_8254Read(0, 0, 0, &later), 0u);
    EXPECT_EQ(later, first);
    m->StepCounterClock(10);
    ASSERT_EQ(CTR_8254Read(0, 0, 0, &later), 0u);
    EXPECT_EQ(static_cast<std::uint16_t>(first - later), 10);
}

// The chip's own read paths: a latched count holds while the counter runs, until both of
// its bytes are read; a read-back latches status and count, status first.
TEST(SimulatedCounter8254, LatchAndReadBackHoldWhatTheyCaught) {
    Counter8254 chip;
    chip.WriteControl(0x34); // counter 0, low then high, mode 2
    chip.WriteCount(0, 0x00);
    chip.WriteCount(0, 0x10); // 0x1000
    chip.Step(1);
    chip.WriteControl(0x00); // latch counter 0
    chip.Step(5);
    chip.WriteControl(0x00); // a second latch before the read changes nothing
    EXPECT_EQ(chip.ReadByte(0), 0x00);
    chip.Step(5);
    EXPECT_EQ(chip.ReadByte(0), 0x10);
    // Unlatched now: the live count, 10 clocks on.
    EXPECT_EQ(chip.ReadByte(0), 0xF6);
    EXPECT_EQ(chip.ReadByte(0), 0x0F);
    // Read-back of counter 0, count and status: status, then count low, high.
    chip.WriteControl(0xC2);
    chip.Step(1);
    EXPECT_EQ(chip.ReadByte(0), 0xB4); // output high, count loaded, 11, mode 2
    EXPECT_EQ(chip.ReadByte(0), 0xF6);
    EXPECT_EQ(chip.ReadByte(0), 0x0F);
    // Mode 6 and 7 are modes 2 and 3.
    chip.WriteControl(0x7C);
    EXPECT_EQ(chip.Status(1) & 0x0E, 2 << 1);
    chip.WriteControl(0xBE);
    EXPECT_EQ(chip.Status(2) & 0x0E, 3 << 1);
}

// The simulated chip skips whole periods when stepped far: one long step and many short
// ones must agree, in every mode.
TEST(SimulatedCounter8254, OneLongStepEqualsManyShortOnes) {
    for (std::uint8_t mode = 0; mode < 6; ++mode) {
        for (std::uint16_t count : {std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{1001}}) {
            SCOPED_TRACE(testing::Message() << "mode " << int{mode} << " count " << count);
            Counter8254 chip;
            for (unsigned c = 0; c < 3; ++c) {
                chip.WriteControl(static_cast<std::uint8_t>(c << 6 | 0x30 | mode << 1));
                chip.WriteCount(c, static_cast<std::uint8_t>(count & 0xFF));
                chip.WriteCount(c, static_cast<std::uint8_t>(count >> 8));
                chip.SetGate(c, false);
                chip.SetGate(c, true);
            }
            Counter8254 stepped = chip;
            const std::uint64_t total = 3 * 65536 + 12345;
            // Twice: from the first count, then after a new count written while running
            // (taken at the end of a period in modes 2 and 3, waiting for a trigger in 1
            // and 5).
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                if (round == 1)
                    for (unsigned c = 0; c < 3; ++c)
                        for (Counter8254* x : {&chip, &stepped}) {
                            x->WriteCount(c, 7);
                            x->WriteCount(c, 0);
                        }
                chip.Step(total);
                for (std::uint64_t done = 0; done < total; done += 97)
                    stepped.Step(std::min<std::uint64_t>(97, total - done));
                for (unsigned c = 0; c < 3; ++c) {
                    EXPECT_EQ(chip.Status(c), stepped.Status(c)) << c;
                    EXPECT_EQ(chip.Output(c), stepped.Output(c)) << c;
                    EXPECT_EQ(chip.ReadByte(c), stepped.ReadByte(c)) << c;
                    EXPECT_EQ(chip.ReadByte(c), stepped.ReadByte(c)) << c;
                }
            }
        }
    }
}

} // namespace
} // namespace korixtest
