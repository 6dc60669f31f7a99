// The newer firmware's digital features (watchdog, automatic mapping, PWM, latches,
// debouncer) through the public functions against simulated modules: the firmware check,
// the size limits and rounding, the requests each sends, and what the simulated module
// does with them (a watchdog that expires in module time, a mapping applied without the
// host, latches that catch edges between reads, a debouncer).
#include "sim_fixture.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace korixtest {
namespace {

using NewerDigital = SimTest;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The one control transfer other than the newer-firmware query (asked once, then known).
Transfer OnlyRequest(const std::shared_ptr<Module>& m) {
    std::vector<Transfer> sent;
    for (auto& t : m->Transcript())
        if ((t.kind == Transfer::Kind::WinUsbControl ||
             (t.kind == Transfer::Kind::IoControl && t.code == 0x220020)) &&
            t.setup.Request != 0xA3)
            sent.push_back(t);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Transfer(Transfer::Kind::IoControl) : sent.front();
}

// Expects one host-to-device request 0x3C with value 0, this index and data stage.
void ExpectOperation(const std::shared_ptr<Module>& m, std::uint16_t index, const Bytes& data) {
    const Transfer t = OnlyRequest(m);
    ExpectSetup(t, 0x40, 0x3C, 0, index, static_cast<std::uint16_t>(data.size()));
    EXPECT_EQ(t.data, data);
}

// Every function of the newer firmware, with arguments it would accept.
struct Call {
    const char* name;
    std::function<std::uint32_t(std::uint32_t)> run;
};
std::vector<Call> EveryFunction() {
    return {
        {"WDG_SetConfig",
         [](std::uint32_t i) {
             double timeout = 100;
             std::uint8_t config[4] = {};
             std::uint32_t n = 4;
             return WDG_SetConfig(i, &timeout, config, &n);
         }},
        {"WDG_GetStatus",
         [](std::uint32_t i) {
             std::uint8_t status[2] = {};
             std::uint32_t n = 2;
             return WDG_GetStatus(i, status, &n);
         }},
        {"WDG_Pet", [](std::uint32_t i) { return WDG_Pet(i, 0); }},
        {"DIO_Automap_ClearTable", [](std::uint32_t i) { return DIO_Automap_ClearTable(i); }},
        {"DIO_Automap_SetTable",
         [](std::uint32_t i) {
             std::uint8_t table[2] = {0, 8};
             std::uint32_t n = 2;
             return DIO_Automap_SetTable(i, table, &n);
         }},
        {"DIO_Automap_AddEntry",
         [](std::uint32_t i) {
             std::uint16_t entry = 0x0800;
             return DIO_Automap_AddEntry(i, &entry);
         }},
        {"DIO_PWM_Start",
         [](std::uint32_t i) {
             std::uint8_t table[2] = {0, 50};
             std::uint32_t n = 2;
             return DIO_PWM_Start(i, table, &n);
         }},
        {"DIO_Latch_SetDivisor",
         [](std::uint32_t i) {
             std::uint8_t divisor = 4;
             return DIO_Latch_SetDivisor(i, &divisor);
         }},
        {"DIO_Latch_Reset", [](std::uint32_t i) { return DIO_Latch_Reset(i); }},
        {"DIO_Latch_Read",
         [](std::uint32_t i) {
             std::uint8_t a[4], b[4], c[4];
             std::uint32_t n = 4;
             return DIO_Latch_Read(i, a, b, c, &n);
         }},
        {"DIO_Deb_SetConfig",
         [](std::uint32_t i) {
             std::uint8_t config[2] = {10, 0};
             std::uint32_t n = 2;
             return DIO_Deb_SetConfig(i, config, &n);
         }},
        {"DIO_Deb_ReadAll",
         [](std::uint32_t i) {
             std::uint8_t inputs[4] = {};
             return DIO_Deb_ReadAll(i, inputs);
         }},
    };
}

TEST_F(NewerDigital, OlderFirmwareAnswers50AndNothingElseIsSent) {
    // "/oldfw", as KORIX_SIMULATE gives it, beside a module with the newer firmware.
    std::string diagnostics;
    ASSERT_EQ(Bus::Instance().PlugList("8010/oldfw,8010", &diagnostics), 2u);
    ASSERT_TRUE(diagnostics.empty());
    const auto modules = Bus::Instance().Modules();
    EXPECT_FALSE(modules[0]->NewerFirmware());
    EXPECT_TRUE(modules[1]->NewerFirmware());
    GetDevices();
    for (const Call& call : EveryFunction()) {
        SCOPED_TRACE(call.name);
        for (const auto& m : modules)
            m->ClearTranscript();
        EXPECT_EQ(call.run(0), 50u);
        const auto sent = Controls(modules[0]);
        ASSERT_EQ(sent.size(), 1u); // the query, asked at every call
        EXPECT_EQ(sent[0].setup.Request, 0xA3);
        EXPECT_EQ(call.run(1), 0u);
        EXPECT_TRUE(Controls(modules[0]).size() == 1u);
    }
    // Not even a query: this one is never supported.
    modules[0]->ClearTranscript();
    EXPECT_EQ(DIO_Automap_SetTickDivisor(0, nullptr), 50u);
    EXPECT_EQ(DIO_Automap_SetTickDivisor(1, nullptr), 50u);
    EXPECT_EQ(DIO_Automap_SetTickDivisor(0xFFFFFFF0u, nullptr), 50u);
    EXPECT_TRUE(modules[0]->Transcript().empty());
}

TEST_F(NewerDigital, AQueryThatFailsIsTheResult) {
    auto m = Attach(0x8010);
    m->SetFirmwareQueryReply(std::nullopt); // stalls, asked again at every call
    for (const Call& call : EveryFunction()) {
        SCOPED_TRACE(call.name);
        m->ClearTranscript();
        EXPECT_EQ(call.run(0), 31u);
        const auto sent = Controls(m);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().setup.Request, 0xA3);
    }
}

TEST_F(NewerDigital, WatchdogTimeoutIsRoundedAndSentWithTheConfiguration) {
    auto m = PlugOpen(0x8010);
    struct Case {
        double timeout;
        std::uint16_t word;
    } cases[] = {
        {1000.5, 1000},
        {1001.5, 1002},
        {70000, 0xFFFF},
        {65535, 0xFFFF},
        {65534.6, 0xFFFF},
        {65534.4, 65534},
        {-1, 0},
        {0, 0},
        {0.5, 0},
        {0.51, 1},
        {std::numeric_limits<double>::infinity(), 0xFFFF},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        m->ClearTranscript();
        double timeout = c.timeout;
        std::uint8_t config[3] = {0xA1, 0xB2, 0xC3};
        std::uint32_t n = 3;
        ASSERT_EQ(WDG_SetConfig(0, &timeout, config, &n), 0u);
        ExpectOperation(m, 0x41,
                        {static_cast<std::uint8_t>(c.word & 0xFF),
                         static_cast<std::uint8_t>(c.word >> 8), 0xA1, 0xB2, 0xC3});
        EXPECT_EQ(timeout, c.timeout); // read only
        EXPECT_EQ(m->ExtrasState().watchdog->timeoutMs, c.word);
    }
}

TEST_F(NewerDigital, WatchdogConfigurationLimits) {
    auto m = PlugOpen(0x8010);
    Bytes config(1025, 0x11);
    double timeout = 10;
    std::uint32_t n = 1025;
    EXPECT_EQ(WDG_SetConfig(0, &timeout, config.data(), &n), 24u);
    n = 1024;
    EXPECT_EQ(WDG_SetConfig(0, &timeout, config.data(), &n), 0u);
    EXPECT_EQ(OnlyRequest(m).data.size(), 1026u);
    m->ClearTranscript();
    n = 0;
    EXPECT_EQ(WDG_SetConfig(0, &timeout, nullptr, &n), 0u);
    ExpectOperation(m, 0x41, {10, 0});
    m->ClearTranscript();
    double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(WDG_SetConfig(0, &nan, config.data(), &n), 87u);
    EXPECT_EQ(WDG_SetConfig(0, nullptr, config.data(), &n), 998u);
    EXPECT_EQ(WDG_SetConfig(0, &timeout, config.data(), nullptr), 998u);
    n = 4;
    EXPECT_EQ(WDG_SetConfig(0, &timeout, nullptr, &n), 998u);
    EXPECT_TRUE(Requests(m, 0x3C).empty());
}

// Configures every port of an 8010 (4 ports) to drive `image`.
void DriveOutputs(const Bytes& image) {
    std::uint8_t outs[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(DIO_Configure(0, 0, outs, const_cast<std::uint8_t*>(image.data())), 0u);
}

Bytes ReadPorts() {
    Bytes ports(4, 0);
    EXPECT_EQ(DIO_ReadAll(0, ports.data()), 0u);
    return ports;
}

TEST_F(NewerDigital, WatchdogExpiresWhenNotPettedAndDropsTheOutputs) {
    auto m = PlugOpen(0x8010);
    m->UseSteppedDigitalClock();
    DriveOutputs({0xFF, 0xFF, 0xFF, 0xFF});
    double timeout = 100;
    std::uint8_t safe[4] = {0x00, 0x0F, 0x00, 0xA5};
    std::uint32_t n = 4;
    ASSERT_EQ(WDG_SetConfig(0, &timeout, safe, &n), 0u);

    // Petted within the time-out, even at its very end, it keeps the outputs as they are.
    for (auto step : {60ms, 99ms, 100ms}) {
        m->StepDigitalClock(step);
        ASSERT_EQ(WDG_Pet(0, 0), 0u);
    }
    m->StepDigitalClock(100ms);
    std::uint8_t status[2] = {0xEE, 0xEE};
    std::uint32_t size = 2;
    ASSERT_EQ(WDG_GetStatus(0, status, &size), 0u); // also a pet
    EXPECT_EQ(Bytes(status, status + 2), (Bytes{0, 1}));
    EXPECT_EQ(ReadPorts(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(m->ExtrasState().watchdog->pets, 4u);

    // Not petted for longer than the time-out: the outputs take the safe state by
    // themselves, with no request to the module.
    m->StepDigitalClock(100ms);
    EXPECT_EQ(m->DigitalOutputs(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    m->StepDigitalClock(1ms);
    EXPECT_EQ(m->DigitalOutputs(), (Bytes{0x00, 0x0F, 0x00, 0xA5}));
    EXPECT_EQ(ReadPorts(), (Bytes{0x00, 0x0F, 0x00, 0xA5}));
    ASSERT_EQ(WDG_GetStatus(0, status, &size), 0u);
    EXPECT_EQ(Bytes(status, status + 2), (Bytes{1, 0}));

    // Pets after the expiry change nothing; the host may write again; configuring re-arms.
    ASSERT_EQ(WDG_Pet(0, 0), 0u);
    DriveOutputs({0x11, 0x22, 0x33, 0x44});
    m->StepDigitalClock(1000ms);
    EXPECT_EQ(ReadPorts(), (Bytes{0x11, 0x22, 0x33, 0x44}));
    ASSERT_EQ(WDG_SetConfig(0, &timeout, safe, &n), 0u);
    ASSERT_EQ(WDG_GetStatus(0, status, &size), 0u);
    EXPECT_EQ(Bytes(status, status + 2), (Bytes{0, 1}));
    m->StepDigitalClock(101ms);
    EXPECT_EQ(ReadPorts(), (Bytes{0x00, 0x0F, 0x00, 0xA5}));
}

TEST_F(NewerDigital, WatchdogSafeStateUnderItsMaskAndADisarmedWatchdog) {
    auto m = PlugOpen(0x8010);
    m->UseSteppedDigitalClock();
    DriveOutputs({0xFF, 0xFF, 0xFF, 0xFF});
    // Image then mask: only the low nibble of port 0 and all of port 2 take the safe state.
    double timeout = 5;
    std::uint8_t config[8] = {0x00, 0x00, 0x81, 0x00, 0x0F, 0x00, 0xFF, 0x00};
    std::uint32_t n = 8;
    ASSERT_EQ(WDG_SetConfig(0, &timeout, config, &n), 0u);
    m->StepDigitalClock(6ms);
    EXPECT_EQ(ReadPorts(), (Bytes{0xF0, 0xFF, 0x81, 0xFF}));
    // A time-out of 0 disarms it: it never expires.
    DriveOutputs({0xFF, 0xFF, 0xFF, 0xFF});
    timeout = 0;
    ASSERT_EQ(WDG_SetConfig(0, &timeout, config, &n), 0u);
    m->StepDigitalClock(100000ms);
    EXPECT_EQ(ReadPorts(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    std::uint8_t status[2] = {};
    std::uint32_t size = 2;
    ASSERT_EQ(WDG_GetStatus(0, status, &size), 0u);
    EXPECT_EQ(Bytes(status, status + 2), (Bytes{0, 0}));
}

TEST_F(NewerDigital, WatchdogStatusAndPetRequests) {
    auto m = PlugOpen(0x8010);
    // The status read: request 0x2E, index 0x41, as long as the room; the module's two
    // bytes come back and the caller's other bytes stay.
    Bytes status(8, 0xEE);
    std::uint32_t size = 8;
    ASSERT_EQ(WDG_GetStatus(0, status.data(), &size), 0u);
    Transfer t = OnlyRequest(m);
    ExpectSetup(t, 0xC0, 0x2E, 0, 0x41, 8);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(status, (Bytes{0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    size = 1;
    ASSERT_EQ(WDG_GetStatus(0, status.data(), &size), 0u);
    EXPECT_EQ(size, 1u);

    // A failed read returns the caller's bytes as they were, and its error.
    m->ClearTranscript();
    status.assign(8, 0x77);
    size = 8;
    m->FailNext(31);
    EXPECT_EQ(WDG_GetStatus(0, status.data(), &size), 31u);
    EXPECT_EQ(status, Bytes(8, 0x77));

    // Limits and buffers: nothing sent but the one read whose copy-out fails.
    m->ClearTranscript();
    size = 1025;
    EXPECT_EQ(WDG_GetStatus(0, status.data(), &size), 24u);
    EXPECT_EQ(WDG_GetStatus(0, status.data(), nullptr), 998u);
    size = 4;
    EXPECT_EQ(WDG_GetStatus(0, nullptr, &size), 998u);
    GuardPage readOnly(true);
    size = 2;
    EXPECT_EQ(WDG_GetStatus(0, readOnly.get(), &size), 1359u); // met while copying out
    EXPECT_EQ(Requests(m, 0x2E).size(), 1u);

    // The pet: the same read, 2 bytes, dropped.  Only watchdog 0 exists.
    m->ClearTranscript();
    ASSERT_EQ(WDG_Pet(0, 0), 0u);
    t = OnlyRequest(m);
    ExpectSetup(t, 0xC0, 0x2E, 0, 0x41, 2);
    m->ClearTranscript();
    EXPECT_EQ(WDG_Pet(0, 1), 186u);
    EXPECT_EQ(WDG_Pet(0, 0xFFFFFFFFu), 186u);
    EXPECT_TRUE(Requests(m, 0x2E).empty());
}

TEST_F(NewerDigital, AutomapTableRequests) {
    auto m = PlugOpen(0x8010);
    Bytes table(65);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::uint32_t count, result, countAfter;
    } cases[] = {{64, 0, 64}, {65, 24, 65}, {5, 0, 4}, {1, 0, 0}, {0, 0, 0}, {63, 0, 62}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        m->ClearTranscript();
        std::uint32_t n = c.count;
        EXPECT_EQ(DIO_Automap_SetTable(0, table.data(), &n), c.result);
        EXPECT_EQ(n, c.countAfter);
        if (c.result != 0) {
            EXPECT_TRUE(Requests(m, 0x3C).empty());
            continue;
        }
        const Bytes sent(table.begin(), table.begin() + c.countAfter);
        ExpectOperation(m, 0x81, sent);
        EXPECT_EQ(m->ExtrasState().automapTable, sent);
    }
    m->ClearTranscript();
    ASSERT_EQ(DIO_Automap_ClearTable(0), 0u);
    ExpectOperation(m, 0x82, {});
    EXPECT_TRUE(m->ExtrasState().automapTable.empty());
    m->ClearTranscript();
    std::uint16_t entry = 0x0A03;
    ASSERT_EQ(DIO_Automap_AddEntry(0, &entry), 0u);
    ExpectOperation(m, 0x84, {0x03, 0x0A});
    EXPECT_EQ(m->ExtrasState().automapTable, (Bytes{0x03, 0x0A}));

    // Caller memory that cannot be read: nothing sent.
    m->ClearTranscript();
    EXPECT_EQ(DIO_Automap_AddEntry(0, nullptr), 998u);
    std::uint32_t n = 4;
    EXPECT_EQ(DIO_Automap_SetTable(0, nullptr, &n), 998u);
    EXPECT_EQ(DIO_Automap_SetTable(0, table.data(), nullptr), 998u);
    EXPECT_TRUE(Requests(m, 0x3C).empty());
}

TEST_F(NewerDigital, AutomapMovesMappedInputsToOutputsWithoutTheHost) {
    auto m = PlugOpen(0x8010);
    DriveOutputs({0x00, 0x00, 0x00, 0x00});
    // Input line 3 to output line 9, input line 31 to output line 16.
    std::uint8_t table[4] = {3, 9, 31, 16};
    std::uint32_t n = 4;
    ASSERT_EQ(DIO_Automap_SetTable(0, table, &n), 0u);
    // The inputs are all 1 at power-up: the mapped outputs follow at once.
    EXPECT_EQ(m->DigitalOutputs(), (Bytes{0x00, 0x02, 0x01, 0x00}));
    const auto writes = Requests(m, 0x10).size();
    m->SetDigitalInputs({0xF7, 0xFF, 0xFF, 0x7F}); // lines 3 and 31 low
    EXPECT_EQ(m->DigitalOutputs(), (Bytes{0x00, 0x00, 0x00, 0x00}));
    m->SetDigitalInputs({0x08, 0x00, 0x00, 0x00}); // line 3 high again
    EXPECT_EQ(m->DigitalOutputs(), (Bytes{0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(Requests(m, 0x10).size(), writes); // no host write
    // A host write to a mapped line is overridden by the mapping.
    std::uint8_t zeros[4] = {};
    ASSERT_EQ(DIO_WriteAll(0, zeros), 0u);
    EXPECT_EQ(ReadPorts(), (Bytes{0x00, 0x02, 0x00, 0x00}));
    // An entry added later acts too; clearing the table stops the mapping.
    std::uint16_t entry = 0x1803; // input 3 to output 24
    ASSERT_EQ(DIO_Automap_AddEntry(0, &entry), 0u);
    EXPECT_EQ(m->DigitalOutputs()[3], 0x01);
    ASSERT_EQ(DIO_Automap_ClearTable(0), 0u);
    m->SetDigitalInputs({0x00});
    EXPECT_EQ(m->DigitalOutputs(), (Bytes{0x00, 0x02, 0x00, 0x01}));
}

TEST_F(NewerDigital, PwmBlockCarriesTheTableAndItsEntryCount) {
    auto m = PlugOpen(0x8010);
    const Bytes table = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                         0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0xF1, 0xF2};
    struct Case {
        std::uint32_t count, result, countAfter;
    } cases[] = {{5, 0, 4}, {16, 0, 16}, {17, 24, 17}, {0, 0, 0}, {15, 0, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        m->ClearTranscript();
        std::uint32_t n = c.count;
        EXPECT_EQ(DIO_PWM_Start(0, const_cast<std::uint8_t*>(table.data()), &n), c.result);
        EXPECT_EQ(n, c.countAfter);
        if (c.result != 0) {
            EXPECT_TRUE(Requests(m, 0x3C).empty());
            continue;
        }
        Bytes block(18, 0);
        block[0] = 100;
        std::copy_n(table.begin(), c.countAfter, block.begin() + 1);
        block[17] = static_cast<std::uint8_t>(c.countAfter / 2);
        ExpectOperation(m, 0x71, block);
        const auto kept = m->ExtrasState().pwmTable;
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, Bytes(table.begin(), table.begin() + c.countAfter));
    }
}

TEST_F(NewerDigital, LatchDivisorAndLatchRequests) {
    auto m = PlugOpen(0x8005); // 3 ports
    std::uint8_t divisor = 0x2A;
    ASSERT_EQ(DIO_Latch_SetDivisor(0, &divisor), 0u);
    ExpectOperation(m, 0x63, {0x2A});
    EXPECT_EQ(m->ExtrasState().latchDivisor.value_or(0), 0x2A);
    EXPECT_EQ(DIO_Latch_SetDivisor(0, nullptr), 998u);

    m->ClearTranscript();
    ASSERT_EQ(DIO_Latch_Reset(0), 0u);
    Transfer t = OnlyRequest(m);
    ExpectSetup(t, 0xC0, 0x14, 0, 0, 9);

    // A size of 1 on a 3-port module: one byte in each buffer, the size becomes 3.
    m->ClearTranscript();
    m->OnRequest(0x14, [](Module&, const SetupPacket&, Bytes& data) -> std::uint32_t {
        data = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33};
        return 0;
    });
    Bytes l1(3, 0xEE), l2(3, 0xEE), l3(3, 0xEE);
    std::uint32_t size = 1;
    ASSERT_EQ(DIO_Latch_Read(0, l1.data(), l2.data(), l3.data(), &size), 0u);
    EXPECT_EQ(size, 3u);
    // The reply's second block, third block, first block.
    EXPECT_EQ(l1, (Bytes{0x21, 0xEE, 0xEE}));
    EXPECT_EQ(l2, (Bytes{0x31, 0xEE, 0xEE}));
    EXPECT_EQ(l3, (Bytes{0x11, 0xEE, 0xEE}));
    EXPECT_EQ(OnlyRequest(m).setup.Length, 9);
    size = 8;
    ASSERT_EQ(DIO_Latch_Read(0, l1.data(), l2.data(), l3.data(), &size), 0u);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(l1, (Bytes{0x21, 0x22, 0x23}));
    EXPECT_EQ(l3, (Bytes{0x11, 0x12, 0x13}));

    // A short reply: 13, nothing copied; a failed one: its error.
    l1.assign(3, 0xEE);
    m->ShortNext(8);
    EXPECT_EQ(DIO_Latch_Read(0, l1.data(), l2.data(), l3.data(), &size), 13u);
    EXPECT_EQ(l1, Bytes(3, 0xEE));
    m->FailNext(31);
    EXPECT_EQ(DIO_Latch_Read(0, l1.data(), l2.data(), l3.data(), &size), 31u);
    EXPECT_EQ(l1, Bytes(3, 0xEE));
}

TEST_F(NewerDigital, LatchesCatchEdgesBetweenReads) {
    auto m = PlugOpen(0x8005); // 3 ports; every input 1 at power-up
    Bytes rising(3), falling(3), levels(3);
    std::uint32_t size = 3;
    auto read = [&] {
        size = 3;
        ASSERT_EQ(DIO_Latch_Read(0, rising.data(), falling.data(), levels.data(), &size), 0u);
    };
    // A short low pulse on line 0 and a rise of line 9 that the host never sees by itself.
    m->SetDigitalInputs({0xFF, 0xFD, 0xFF});
    ASSERT_EQ(DIO_Latch_Reset(0), 0u); // forgets the fall of line 9
    m->SetDigitalInputs({0xFE, 0xFD, 0xFF});
    m->SetDigitalInputs({0xFF, 0xFF, 0x7F});
    read();
    EXPECT_EQ(rising, (Bytes{0x01, 0x02, 0x00}));
    EXPECT_EQ(falling, (Bytes{0x01, 0x00, 0x80}));
    EXPECT_EQ(levels, (Bytes{0xFF, 0xFF, 0x7F}));
    // Read once, the edges are gone.
    read();
    EXPECT_EQ(rising, Bytes(3, 0));
    EXPECT_EQ(falling, Bytes(3, 0));
    // A buffer that cannot take the bytes is found before the read: the edges stay.
    m->SetDigitalInputs({0xFE});
    GuardPage readOnly(true);
    size = 3;
    EXPECT_EQ(DIO_Latch_Read(0, rising.data(), readOnly.get(), levels.data(), &size), 998u);
    EXPECT_EQ(DIO_Latch_Read(0, rising.data(), falling.data(), levels.data(), nullptr), 998u);
    read();
    EXPECT_EQ(falling, (Bytes{0x01, 0x00, 0x00}));
}

TEST_F(NewerDigital, DebouncerConfigurationAndDebouncedInputs) {
    auto m = PlugOpen(0x8010);
    m->UseSteppedDigitalClock();
    Bytes big(1025, 0);
    std::uint32_t n = 1025;
    EXPECT_EQ(DIO_Deb_SetConfig(0, big.data(), &n), 24u);
    EXPECT_TRUE(Requests(m, 0x3C).empty());
    // 10 ms, low byte first; the rest is kept as sent.
    std::uint8_t config[3] = {10, 0, 0x5C};
    n = 3;
    ASSERT_EQ(DIO_Deb_SetConfig(0, config, &n), 0u);
    ExpectOperation(m, 0x51, {10, 0, 0x5C});
    EXPECT_EQ(m->ExtrasState().debouncerConfig, (Bytes{10, 0, 0x5C}));

    auto debounced = [&] {
        Bytes inputs(4, 0xEE);
        m->ClearTranscript();
        EXPECT_EQ(DIO_Deb_ReadAll(0, inputs.data()), 0u);
        const Transfer t = OnlyRequest(m);
        ExpectSetup(t, 0xC0, 0x15, 0, 0, 4);
        return inputs;
    };
    EXPECT_EQ(debounced(), Bytes(4, 0xFF));
    m->SetDigitalInputs({0x00, 0xFF, 0xFF, 0x0F});
    m->StepDigitalClock(9ms);
    EXPECT_EQ(debounced(), Bytes(4, 0xFF));
    m->StepDigitalClock(1ms);
    EXPECT_EQ(debounced(), (Bytes{0x00, 0xFF, 0xFF, 0x0F}));
    // A bounce shorter than the time never shows; a read that fails leaves the buffer.
    m->SetDigitalInputs({0xFF});
    m->StepDigitalClock(5ms);
    m->SetDigitalInputs({0x00});
    m->StepDigitalClock(20ms);
    EXPECT_EQ(debounced()[0], 0x00);
    Bytes inputs(4, 0xEE);
    m->FailNext(31);
    EXPECT_EQ(DIO_Deb_ReadAll(0, inputs.data()), 31u);
    EXPECT_EQ(inputs, Bytes(4, 0xEE));
    EXPECT_EQ(DIO_Deb_ReadAll(0, nullptr), 998u);
}

} // namespace
} // namespace korixtest
