// SPI register access, the synchronisation timing generator, the input debounce and the
// snapshot read, through the public functions against simulated modules: the checks, the
// requests each sends, and what the simulated module does with them.
#include "sim_fixture.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace korixtest {
namespace {

using DigitalExtras = SimTest;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Plugs a module and opens it, so that the requests of opening are out of the transcript.
std::shared_ptr<Module> AttachOpen(std::uint16_t pid) {
    auto m = Bus::Instance().Plug(pid);
    GetDevices();
    m->ClearTranscript();
    return m;
}

TEST_F(DigitalExtras, EachFunctionNeedsItsCapabilityBeforeAnythingElse) {
    struct Case {
        std::uint16_t pid;
        bool spi, sync, debounce, ports;
    } cases[] = {
        {0x8001, false, true, true, true},  {0x8002, false, false, false, true},
        {0x8004, false, true, false, true}, {0x8005, false, false, true, true},
        {0x800C, true, false, false, true}, {0x8020, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        Fresh();
        auto m = AttachOpen(c.pid);
        // Null pointers throughout: a missing capability is reported before any pointer is
        // looked at; a present one meets the null pointer (nothing sent): 1359 where the
        // pointer is the function's own, 998 where a vendor read is handed it.
        EXPECT_EQ(DIO_SPI_Write(0, 0, 0, 0), c.spi ? 0u : 1349u);
        EXPECT_EQ(DIO_SPI_Read(0, 0, 0, nullptr), c.spi ? 1359u : 1349u);
        EXPECT_EQ(DIO_CSA_DoSync(0, nullptr, nullptr, nullptr, nullptr), c.sync ? 1359u : 1349u);
        EXPECT_EQ(DIO_CSA_DebounceSet(0, 1), c.debounce ? 0u : 1349u);
        EXPECT_EQ(DIO_CSA_DebounceReadAll(0, nullptr), c.debounce ? 998u : 1349u);
        std::uint32_t size = 100;
        EXPECT_EQ(DIO_CSA_ReadAllString(0, nullptr, &size), c.ports ? 998u : 1349u);
        EXPECT_EQ(size, 0u);
        // Only the two writes that had all they needed went out.
        EXPECT_EQ(Controls(m).size(), (c.spi ? 1u : 0u) + (c.debounce ? 1u : 0u));
    }
}

TEST_F(DigitalExtras, SpiWritesAndReadsThePeripheralsRegisters) {
    auto m = AttachOpen(0x800C);
    ASSERT_EQ(DIO_SPI_Write(0, 2, 0x10, 0xAB), 0u);
    auto sent = Controls(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.RequestType, 0x40);
    EXPECT_EQ(sent[0].setup.Request, 0xC0);
    EXPECT_EQ(sent[0].setup.Value, 0x00AB);
    EXPECT_EQ(sent[0].setup.Index, 0x0210);
    EXPECT_TRUE(sent[0].data.empty());
    EXPECT_EQ(m->ExtrasState().spiRegisters.at(2)[0x10], 0xAB);

    // The register written, one preloaded by the test, one left at its power-up 0x00; the
    // same register number of another peripheral is another register.
    m->SetSpiRegisters(7, 0xFE, {0x5A, 0xC3});
    struct Case {
        std::uint8_t address, reg, expected;
    } cases[] = {
        {2, 0x10, 0xAB}, {7, 0xFE, 0x5A}, {7, 0xFF, 0xC3}, {2, 0x11, 0x00}, {3, 0x10, 0x00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.address) << "/" << int(c.reg));
        m->ClearTranscript();
        std::uint8_t value = 0xEE;
        ASSERT_EQ(DIO_SPI_Read(0, c.address, c.reg, &value), 0u);
        EXPECT_EQ(value, c.expected);
        sent = Controls(m);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.RequestType, 0xC0);
        EXPECT_EQ(sent[0].setup.Request, 0xC1);
        EXPECT_EQ(sent[0].setup.Value, 0);
        EXPECT_EQ(sent[0].setup.Index, c.address << 8 | c.reg);
        EXPECT_EQ(sent[0].setup.Length, 1);
    }
}

TEST_F(DigitalExtras, SpiReadStoresOnlyARegisterItGot) {
    auto m = AttachOpen(0x8008);
    m->SetSpiRegisters(1, 1, {0x42});
    std::uint8_t value = 0xEE;
    m->FailNext(31);
    EXPECT_EQ(DIO_SPI_Read(0, 1, 1, &value), 31u);
    EXPECT_EQ(value, 0xEE);
    m->ShortNext(0);
    EXPECT_EQ(DIO_SPI_Read(0, 1, 1, &value), 13u);
    EXPECT_EQ(value, 0xEE);

    // An unwritable byte, as a null one, is an internal failure found before anything is sent.
    m->ClearTranscript();
    GuardPage readOnly(true);
    EXPECT_EQ(DIO_SPI_Read(0, 1, 1, static_cast<std::uint8_t*>(readOnly.get())), 1359u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(DigitalExtras, DoSyncRoundsTheRateAndTimesAndReportsWhatItSent) {
    auto m = AttachOpen(0x8001);
    constexpr double kSlowest = 11.741682974559687; // 3000 / 255.5
    struct Case {
        const char* name;
        double rate, a, b, c;
        std::uint16_t value, index;
        double rateOut, aOut, bOut, cOut;
    } cases[] = {
        {"1000 Hz", 1000, 1.0, 2.0, 100.0, 0x0303, 0xFF06, 1000, 1.0, 2.0, 85.0},
        {"too slow: off", 10, 1.0, 2.0, 3.0, 0x0000, 0x0000, 0, 0, 0, 0},
        {"fastest", 5000, 0, 0, 0, 0x0001, 0x0000, 3000, 0, 0, 0},
        {"exactly the base", 3000, 0, 0, 0, 0x0001, 0x0000, 3000, 0, 0, 0},
        // Halves to even: 2.5 to 2 (the divisor), 1.5 to 2 and 4.5 to 4 (counts).
        {"halves to even", 1200, 0.5, 1.5, 85.2, 0x0202, 0xFF04, 1500, 2.0 / 3, 4.0 / 3, 85.0},
        {"3.5 rounds to 4", 3000 / 3.5, 0, 0, 0, 0x0004, 0x0000, 750, 0, 0, 0},
        {"slowest: 255.5 capped at 255", kSlowest, 0, 0, 0, 0x00FF, 0x0000, 3000.0 / 255, 0, 0, 0},
        {"just below the slowest", std::nextafter(kSlowest, 0.0), 1, 1, 1, 0, 0, 0, 0, 0, 0},
        {"negative time counts as 0", 1000, -4.0, 1.0 / 3, 1e300, 0x0003, 0xFF01, 1000, 0, 1.0 / 3,
         85.0},
        {"infinite rate", std::numeric_limits<double>::infinity(), 0, 0, 0, 1, 0, 3000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m->ClearTranscript();
        double rate = c.rate, a = c.a, b = c.b, cc = c.c;
        ASSERT_EQ(DIO_CSA_DoSync(0, &rate, &a, &b, &cc), 0u);
        EXPECT_DOUBLE_EQ(rate, c.rateOut);
        EXPECT_DOUBLE_EQ(a, c.aOut);
        EXPECT_DOUBLE_EQ(b, c.bOut);
        EXPECT_DOUBLE_EQ(cc, c.cOut);
        const auto sent = Controls(m);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.RequestType, 0x40);
        EXPECT_EQ(sent[0].setup.Request, 0xC4);
        EXPECT_EQ(sent[0].setup.Value, c.value);
        EXPECT_EQ(sent[0].setup.Index, c.index);
        EXPECT_TRUE(sent[0].data.empty());
        // The timing generator keeps what it was sent.
        const auto sync = m->ExtrasState().sync;
        ASSERT_TRUE(sync.has_value());
        EXPECT_EQ(sync->divisor, c.value & 0xFF);
        EXPECT_EQ(sync->countA, c.value >> 8);
        EXPECT_EQ(sync->countB, c.index & 0xFF);
        EXPECT_EQ(sync->countC, c.index >> 8);
    }
    // The 1000 Hz case reports exactly 1.0, 2.0 and 85.0 ms.
    double rate = 1000, a = 1, b = 2, c = 100;
    ASSERT_EQ(DIO_CSA_DoSync(0, &rate, &a, &b, &c), 0u);
    EXPECT_EQ(a, 1.0);
    EXPECT_EQ(b, 2.0);
    EXPECT_EQ(c, 85.0);
}

TEST_F(DigitalExtras, DoSyncRefusesNaNAndUnusablePointersBeforeSending) {
    auto m = AttachOpen(0x8006);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double rate = 1000, a = 1, b = 1, c = 1;
    double bad = nan;
    EXPECT_EQ(DIO_CSA_DoSync(0, &bad, &a, &b, &c), 87u);
    EXPECT_EQ(DIO_CSA_DoSync(0, &rate, &a, &a, &bad), 87u);
    // A value that cannot be read or written back is an internal failure.
    EXPECT_EQ(DIO_CSA_DoSync(0, &rate, &a, nullptr, &c), 1359u);
    GuardPage noAccess(false), readOnly(true);
    EXPECT_EQ(DIO_CSA_DoSync(0, static_cast<double*>(noAccess.get()), &a, &b, &c), 1359u);
    EXPECT_EQ(DIO_CSA_DoSync(0, &rate, &a, &b, static_cast<double*>(readOnly.get())), 1359u);
    EXPECT_EQ(rate, 1000);
    EXPECT_EQ(a, 1);
    EXPECT_TRUE(Controls(m).empty());
    EXPECT_FALSE(m->ExtrasState().sync.has_value());
}

TEST_F(DigitalExtras, DebounceSettingAndReadBack) {
    auto m = AttachOpen(0x8001); // 4 ports
    m->UseSteppedDigitalClock();
    ASSERT_EQ(DIO_CSA_DebounceSet(0, 5), 0u); // 5 ms
    auto sent = Controls(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.RequestType, 0x40);
    EXPECT_EQ(sent[0].setup.Request, 0x18);
    EXPECT_EQ(sent[0].setup.Value, 5);
    EXPECT_EQ(sent[0].setup.Index, 0x0100);
    EXPECT_TRUE(sent[0].data.empty());
    EXPECT_EQ(m->ExtrasState().debounceSetting.value_or(0), 5);

    // The block: the debounced levels, then the levels as they are.
    auto readBack = [&] {
        Bytes block(8, 0xEE);
        m->ClearTranscript();
        EXPECT_EQ(DIO_CSA_DebounceReadAll(0, block.data()), 0u);
        const auto reads = Controls(m);
        EXPECT_EQ(reads.size(), 1u);
        if (!reads.empty()) {
            EXPECT_EQ(reads[0].setup.RequestType, 0xC0);
            EXPECT_EQ(reads[0].setup.Index, 0x0101);
            EXPECT_EQ(reads[0].setup.Length, 8);
        }
        return block;
    };
    m->SetDigitalInputs({0x0F, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(readBack(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF}));
    m->StepDigitalClock(4ms);
    EXPECT_EQ(readBack()[0], 0xFF);
    m->StepDigitalClock(1ms);
    EXPECT_EQ(readBack()[0], 0x0F);
    // A glitch shorter than the setting never shows.
    m->SetDigitalInputs({0x0E});
    m->StepDigitalClock(3ms);
    m->SetDigitalInputs({0x0F});
    m->StepDigitalClock(10ms);
    EXPECT_EQ(readBack()[0], 0x0F);
    // Setting 0: the debounced levels are the levels.
    ASSERT_EQ(DIO_CSA_DebounceSet(0, 0), 0u);
    m->SetDigitalInputs({0x33});
    EXPECT_EQ(readBack()[0], 0x33);
}

TEST_F(DigitalExtras, SnapshotsFillWholeSnapshotsOnly) {
    auto m = AttachOpen(0x8001); // 4 ports
    struct Case {
        std::uint32_t room, filled, reads;
    } cases[] = {{10, 8, 2}, {8, 8, 2}, {3, 0, 0}, {4, 4, 1}, {0, 0, 0}, {13, 12, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        m->ClearTranscript();
        Bytes buffer(16, 0xEE);
        std::uint32_t size = c.room;
        EXPECT_EQ(DIO_CSA_ReadAllString(0, buffer.data(), &size), 0u);
        EXPECT_EQ(size, c.filled);
        const auto reads = Requests(m, 0x11);
        ASSERT_EQ(reads.size(), c.reads);
        for (const auto& r : reads) {
            EXPECT_EQ(r.setup.RequestType, 0xC0);
            EXPECT_EQ(r.setup.Value, 0);
            EXPECT_EQ(r.setup.Index, 0);
            EXPECT_EQ(r.setup.Length, 4);
        }
        EXPECT_EQ(buffer[c.filled], 0xEE);
    }
}

TEST_F(DigitalExtras, SnapshotsAreSuccessive) {
    auto m = AttachOpen(0x8005); // 3 ports
    m->QueueDigitalInputs({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    Bytes buffer(9, 0);
    std::uint32_t size = 9;
    ASSERT_EQ(DIO_CSA_ReadAllString(0, buffer.data(), &size), 0u);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The queue is used up: the inputs stay as the last snapshot left them.
    std::uint8_t ports[3] = {};
    ASSERT_EQ(DIO_ReadAll(0, ports), 0u);
    EXPECT_EQ(Bytes(ports, ports + 3), (Bytes{7, 8, 9}));
}

TEST_F(DigitalExtras, SnapshotsStopAtAFailureOrAShortOne) {
    auto m = AttachOpen(0x8001); // 4 ports
    struct Case {
        const char* name;
        std::uint32_t secondResult; // how the module answers the second read
        Bytes secondReply;
        std::uint32_t result, filled;
    } cases[] = {
        {"second read fails", 31, {}, 31, 4},
        {"second read short", 0, {0x50, 0x60, 0x70}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m->ClearTranscript();
        auto reads = std::make_shared<int>(0);
        m->OnRequest(0x11, [reads, c](Module&, const SetupPacket&, Bytes& data) -> std::uint32_t {
            if (++*reads == 1) {
                data = {0x10, 0x20, 0x30, 0x40};
                return 0;
            }
            data = c.secondReply;
            return c.secondResult;
        });
        Bytes buffer(12, 0xEE);
        std::uint32_t size = 12;
        EXPECT_EQ(DIO_CSA_ReadAllString(0, buffer.data(), &size), c.result);
        EXPECT_EQ(size, c.filled);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{0x10, 0x20, 0x30, 0x40}));
        EXPECT_EQ(Requests(m, 0x11).size(), 2u);
    }
}

TEST_F(DigitalExtras, SnapshotSizeIsZeroAfterEveryEarlyFailure) {
    auto m = AttachOpen(0x8001);
    Bytes buffer(8, 0);
    std::uint32_t size = 8;
    EXPECT_EQ(DIO_CSA_ReadAllString(5, buffer.data(), &size), 2u); // an empty slot
    EXPECT_EQ(size, 0u);
    size = 8;
    EXPECT_EQ(DIO_CSA_ReadAllString(0xFFFFFFF0u, buffer.data(), &size), 1413u);
    EXPECT_EQ(size, 0u);
    // Without a size to read or set: an internal failure, nothing sent.
    EXPECT_EQ(DIO_CSA_ReadAllString(0, buffer.data(), nullptr), 1359u);
    EXPECT_EQ(DIO_CSA_ReadAllString(0xFFFFFFF0u, buffer.data(), nullptr), 1359u);
    // A buffer that ends after one snapshot: the second read finds it unusable.
    ShortArray shortArray;
    size = 8;
    EXPECT_EQ(DIO_CSA_ReadAllString(0, shortArray.Room<std::uint8_t>(4), &size), 998u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Requests(m, 0x11).size(), 1u);
}

} // namespace
} // namespace korixtest
