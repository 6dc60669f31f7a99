// Digital I/O through the public functions against simulated modules: the request bytes
// each function sends, the host copy of the outputs, the checks, and what the simulated
// ports read back.
#include "sim_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace korixtest {
namespace {

using Digital = SimTest;
using Bytes = std::vector<std::uint8_t>;

// The host copy of the outputs that line and port writes send.
Bytes HostImage() {
    // Returned by value, so a test compares the copy as it stood at the call. It reads slot 0, so
    // the module under test has to be the one in that slot.
    return korix::Device(0).LastDIOData;
}

// Plugs a module and opens it, so that the requests of opening are out of the transcript.
std::shared_ptr<Module> AttachOpen(std::uint16_t pid) {
    auto m = Bus::Instance().Plug(pid);
    GetDevices();
    // Tests that expect an empty transcript, or exactly one request, after their own calls depend
    // on this clearing.
    m->ClearTranscript();
    return m;
}

TEST_F(Digital, FunctionsNeedTheirCapabilityBeforeAnythingElse) {
    // 8020 has counters only; 8180 has ports but no tristate control.
    struct Case {
        // The other fields are result codes: 1349 for a missing capability, 87 for a null pointer
        // refused as a bad parameter, 1359 for a null pointer in a one-port read or a write.
        std::uint16_t pid;
        std::uint32_t configure, configureEx, masked, query, write, read;
    } cases[] = {
        {0x8020, 1349, 1349, 1349, 1349, 1349, 1349},
        {0x8180, 87, 1349, 1349, 1349, 1359, 1359},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        Fresh();
        auto m = AttachOpen(c.pid);
        // Null pointers throughout: the capability is checked before any pointer.
        EXPECT_EQ(DIO_Configure(0, 0, nullptr, nullptr), c.configure);
        // For 8180 this gives 1349 where DIO_Configure gives 87: having ports is enough for
        // DIO_Configure, while the Ex, masked and query functions also need tristate control.
        EXPECT_EQ(DIO_ConfigureEx(0, nullptr, nullptr, nullptr), c.configureEx);
        EXPECT_EQ(DIO_ConfigureMasked(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  c.masked);
        EXPECT_EQ(DIO_ConfigurationQuery(0, nullptr, nullptr), c.query);
        EXPECT_EQ(DIO_WriteAll(0, nullptr), c.write);
        EXPECT_EQ(DIO_Read8(0, 0, nullptr), c.read);
        EXPECT_EQ(DIO_Read1(0, 0, nullptr), c.read);
        // These run for 8020 alone. On a module with ports the two writes have no pointer to stop
        // them, so they would send requests and upset the empty check below, and DIO_ReadAll
        // answers null with 998, not the 1359 of the read column.
        if (c.pid == 0x8020) {
            EXPECT_EQ(DIO_Write1(0, 0, 1), 1349u);
            EXPECT_EQ(DIO_Write8(0, 0, 1), 1349u);
            EXPECT_EQ(DIO_ReadAll(0, nullptr), 1349u);
        }
        EXPECT_TRUE(Controls(m).empty());
    }
}

TEST_F(Digital, OfflineLineFunctionsAreNotSupported) {
    auto m = AttachOpen(0x8001);
    std::uint8_t level = 0;
    EXPECT_EQ(KORIX_OfflineWrite1(0, 0, 1), 50u);
    EXPECT_EQ(KORIX_OfflineRead1(0, 0, &level), 50u);
    // An impossible index and a null pointer still give 50, so neither is looked at before the
    // function refuses.
    EXPECT_EQ(KORIX_OfflineRead1(0xFFFFFFF0u, 0, nullptr), 50u);
    EXPECT_TRUE(m->Transcript().empty());
}

TEST_F(Digital, ConfigureSendsImageMaskAndZerosWithTheTristateFlagWidened) {
    // 8001: 4 ports, 4 direction bits (one mask byte); 8004: 32 direction bits (four).
    struct Case {
        std::uint16_t pid;
        std::uint8_t tristate;
        // The flag is widened with its sign: 0x01 stays 0x0001, while in 0x80 bit 7 is set and
        // fills the upper byte, giving 0xFF80.
        std::uint16_t value;
        // The zeros are as many as the direction mask's bytes, not the tristate bytes: 4 + 1 + 1 =
        // 6 for 8001, and 4 + 4 + 4 = 12 for 8004, although 8004 has a single tristate bit.
        Bytes block;
    } cases[] = {
        {0x8001, 0, 0x0000, {0x11, 0x22, 0x33, 0x44, 0xA1, 0x00}},
        {0x8001, 1, 0x0001, {0x11, 0x22, 0x33, 0x44, 0xA1, 0x00}},
        {0x8001, 0xFF, 0xFFFF, {0x11, 0x22, 0x33, 0x44, 0xA1, 0x00}},
        {0x8001, 0x80, 0xFF80, {0x11, 0x22, 0x33, 0x44, 0xA1, 0x00}},
        {0x8004, 0, 0x0000, {0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Puts both values in one decimal number, the last three digits being the flag: 0x8001
        // with 0xFF shows as 32769255.
        SCOPED_TRACE(c.pid * 1000 + c.tristate);
        Fresh();
        auto m = AttachOpen(c.pid);
        std::uint8_t data[] = {0x11, 0x22, 0x33, 0x44};
        // Four bytes serve both products; for 8001 just 0xA1 may reach the block, as its 4
        // direction bits fit in one byte.
        std::uint8_t mask[] = {0xA1, 0xA2, 0xA3, 0xA4};
        ASSERT_EQ(DIO_Configure(0, c.tristate, mask, data), 0u);
        auto sent = Requests(m, 0x12);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.RequestType, 0x40);
        EXPECT_EQ(sent[0].setup.Value, c.value);
        EXPECT_EQ(sent[0].setup.Index, 0);
        EXPECT_EQ(sent[0].data, c.block);
        EXPECT_EQ(HostImage(), (Bytes{0x11, 0x22, 0x33, 0x44}));
    }
}

TEST_F(Digital, ConfigureExSendsTheTristateMaskWithThePortCountAsIndex) {
    // 800C: 4 ports, 4 direction bits, 2 tristate bits (one byte each).
    auto m = AttachOpen(0x800C);
    std::uint8_t data[] = {1, 2, 3, 4};
    std::uint8_t mask = 0x0F, tristate = 0x02;
    ASSERT_EQ(DIO_ConfigureEx(0, &mask, data, &tristate), 0u);
    auto sent = Requests(m, 0x12);
    ASSERT_EQ(sent.size(), 1u);
    // Unlike DIO_Configure, the value field carries no flag here: the tristate bits travel as the
    // last byte of the block.
    EXPECT_EQ(sent[0].setup.Value, 0);
    EXPECT_EQ(sent[0].setup.Index, 4);
    EXPECT_EQ(sent[0].data, (Bytes{1, 2, 3, 4, 0x0F, 0x02}));
    EXPECT_EQ(m->DigitalTristates(), Bytes{0x02});
    EXPECT_EQ(HostImage(), (Bytes{1, 2, 3, 4}));
}

TEST_F(Digital, MaskedConfigureFillsAbsentValuesAndMasks) {
    // 8001: one direction byte, four data bytes, one tristate byte.  Field order: direction
    // mask, values; data mask, values; tristate mask, values.
    std::uint8_t outs = 0x05, outsMask = 0x0C;
    std::uint8_t data[] = {0x10, 0x20, 0x30, 0x40}, dataMask[] = {0xF0, 0x0F, 0xFF, 0x00};
    std::uint8_t tri = 0x01, triMask = 0x01;
    struct Case {
        const char* name;
        // An absent mask becomes ones if its values are given (change everything) and zeros if
        // they are not (change nothing). Absent values are sent as zeros for directions and
        // tristates but as ones for data, so "masks only" turns the masked lines into inputs and
        // sets their output bits.
        void *outs, *outsMask, *data, *dataMask, *tri, *triMask;
        Bytes block;
    } cases[] = {
        {"all null",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {"all given",
         &outs,
         &outsMask,
         data,
         dataMask,
         &tri,
         &triMask,
         {0x0C, 0x05, 0xF0, 0x0F, 0xFF, 0x00, 0x10, 0x20, 0x30, 0x40, 0x01, 0x01}},
        {"values only",
         &outs,
         nullptr,
         data,
         nullptr,
         &tri,
         nullptr,
         {0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0x40, 0xFF, 0x01}},
        {"masks only",
         nullptr,
         &outsMask,
         nullptr,
         dataMask,
         nullptr,
         &triMask,
         {0x0C, 0x00, 0xF0, 0x0F, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        auto m = AttachOpen(0x8001);
        ASSERT_EQ(DIO_ConfigureMasked(0, c.outs, c.outsMask, c.data, c.dataMask, c.tri, c.triMask),
                  0u);
        auto sent = Requests(m, 0x1F);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.Value, 0);
        EXPECT_EQ(sent[0].setup.Index, 0);
        EXPECT_EQ(sent[0].data, c.block);
        // The host copy takes the data values as sent, whatever their mask.
        EXPECT_EQ(HostImage(), Bytes(c.block.begin() + 6, c.block.begin() + 10));
    }
}

TEST_F(Digital, MaskedConfigureChangesOnlyTheMaskedBitsOnTheModule) {
    auto m = Attach(0x8001);
    std::uint8_t data[] = {0xAA, 0xBB, 0xCC, 0xDD}, outs = 0x0F;
    ASSERT_EQ(DIO_Configure(0, 0, &outs, data), 0u);
    std::uint8_t newOuts = 0x00, outsMask = 0x02; // port 1 becomes an input
    std::uint8_t newData[] = {0x00, 0x00, 0xFF, 0x00}, dataMask[] = {0x0F, 0x00, 0xF0, 0x00};
    ASSERT_EQ(DIO_ConfigureMasked(0, &newOuts, &outsMask, newData, dataMask, nullptr, nullptr), 0u);
    // Only bit 1 is masked and its new value is 0, so 0x0F becomes 0x0D.
    EXPECT_EQ(m->DigitalDirections(), Bytes{0x0D});
    // Port 0 loses its masked low half, 0xAA to 0xA0. Port 2 keeps its low half and takes ones
    // above, 0xCC to 0xFC. Ports 1 and 3 have mask 0 and keep 0xBB and 0xDD, whatever value was
    // sent for them.
    EXPECT_EQ(m->DigitalOutputs(), (Bytes{0xA0, 0xBB, 0xFC, 0xDD}));
    EXPECT_EQ(m->DigitalTristates(), Bytes{0x00});
}

TEST_F(Digital, WriteOneLineUsesTheOneLineRequestOnlyWhenTheRecordOffersIt) {
    // The default simulated record is 15 bytes with HasDIOWrite1 = 1.
    struct Case {
        const char* name;
        // The first byte is the record's length and the last is HasDIOWrite1. The 14-byte case
        // sets that last byte to 1, but the stated length leaves it outside the record, so it must
        // not count. An empty optional keeps the default record.
        std::optional<Bytes> pnp;
        bool firmware20;
        bool oneLine;
    } cases[] = {
        {"full record", std::nullopt, true, true},
        {"record of 14 bytes", Bytes{14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, false},
        {"HasDIOWrite1 = 0", Bytes{15, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false},
        {"older firmware", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        auto m = Bus::Instance().Plug(0x8001);
        // The record and the firmware reply are changed before the enumeration, so that the
        // library meets them when it first finds the module.
        if (c.pnp) m->SetPNPData(*c.pnp);
        if (!c.firmware20) m->SetFirmwareQueryReply(std::nullopt);
        korix::EnumerateDevices();
        ASSERT_EQ(DIO_Write8(0, 2, 0x40), 0u);
        m->ClearTranscript();
        ASSERT_EQ(DIO_Write1(0, 17, 0x80), 0u);
        auto sent = Requests(m, 0x10);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.RequestType, 0x40);
        // Both forms use request 0x10. With one line, the index names the line, the value holds
        // the sign-widened level and there is no data stage; the fallback leaves both fields 0 and
        // sends the whole image.
        if (c.oneLine) {
            EXPECT_EQ(sent[0].setup.Value, 0xFF80);
            EXPECT_EQ(sent[0].setup.Index, 17);
            EXPECT_TRUE(sent[0].data.empty());
        } else {
            EXPECT_EQ(sent[0].setup.Value, 0);
            EXPECT_EQ(sent[0].setup.Index, 0);
            EXPECT_EQ(sent[0].data, (Bytes{0, 0, 0x42, 0}));
        }
        EXPECT_EQ(m->DigitalOutputs(), (Bytes{0, 0, 0x42, 0}));
        // Clearing must take away bit 1 alone, 0x42 to 0x40, by either form.
        ASSERT_EQ(DIO_Write1(0, 17, 0), 0u);
        EXPECT_EQ(m->DigitalOutputs(), (Bytes{0, 0, 0x40, 0}));
    }
}

TEST_F(Digital, TheHostCopyBelongsToTheModuleThatSetIt) {
    auto first = Attach(0x8001);
    Bytes image = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(DIO_WriteAll(0, image.data()), 0u);
    // The same module reopened in its slot (a reload, siReloadOnly, a close and discovery):
    // the copy still is what its outputs hold.
    const std::function<void()> reopens[] = {
        [] { ASSERT_EQ(KORIX_ReloadDeviceLinks(), 0u); },
        [] { ASSERT_EQ(ResolveDeviceIndex(KORIX_siReloadOnly), 0u); },
        [] {
            ASSERT_EQ(KORIX_CloseDevice(0), 0u);
            ASSERT_EQ(GetDevices(), 1u);
        },
    };
    for (const auto& reopen : reopens) {
        // A failed ASSERT inside one of these lambdas leaves just the lambda, so the loop body
        // still runs and may report follow-on failures.
        reopen();
        first->ClearTranscript();
        // A port write sends all four ports from the host copy, so the 0x22, 0x33 and 0x44
        // expected below show that the copy survived the reopening.
        ASSERT_EQ(DIO_Write8(0, 0, 0x55), 0u);
        const auto sent = Requests(first, 0x10);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].data, (Bytes{0x55, 0x22, 0x33, 0x44}));
        // Puts port 0 back to 0x11, so that in the next round 0x55 can come only from that round's
        // write.
        ASSERT_EQ(DIO_WriteAll(0, image.data()), 0u);
    }
    // Another module of the same product takes the slot: its first port write drives the
    // other ports with zeros, not with the outputs of the module before.
    Bus::Instance().Unplug(first);
    auto second = Bus::Instance().Plug(0x8001);
    ASSERT_EQ(KORIX_ReloadDeviceLinks(), 0u);
    ASSERT_EQ(DIO_Write8(0, 0, 0x55), 0u);
    const auto sent = Requests(second, 0x10);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (Bytes{0x55, 0, 0, 0}));
    EXPECT_EQ(second->DigitalOutputs(), (Bytes{0x55, 0, 0, 0}));
}

TEST_F(Digital, LineAndPortNumbersStopAtTheLastPort) {
    auto m = Attach(0x8001); // 4 ports: lines 0-31
    std::uint8_t all[] = {0x0F, 0, 0, 0};
    ASSERT_EQ(DIO_WriteAll(0, all), 0u);
    EXPECT_EQ(DIO_Write1(0, 31, 1), 0u);
    EXPECT_EQ(DIO_Write8(0, 3, 0x81), 0u);
    m->ClearTranscript();
    EXPECT_EQ(DIO_Write1(0, 32, 1), 487u);
    EXPECT_EQ(DIO_Write8(0, 4, 0xFF), 487u);
    // Taken as a signed number this would be -1 and pass a check for less than 32.
    EXPECT_EQ(DIO_Write1(0, 0xFFFFFFFFu, 1), 487u);
    std::uint8_t level = 0x77;
    EXPECT_EQ(DIO_Read1(0, 32, &level), 487u);
    EXPECT_EQ(DIO_Read8(0, 4, &level), 487u);
    EXPECT_EQ(level, 0x77);
    EXPECT_TRUE(Controls(m).empty());
    // Stands after the check for an empty transcript because an accepted read does send a request.
    EXPECT_EQ(DIO_Read1(0, 31, &level), 0u);
    // The refused writes left the host copy as it was.
    EXPECT_EQ(HostImage(), (Bytes{0x0F, 0, 0, 0x81}));
}

TEST_F(Digital, OutputsReadBackAndInputsReadTheirLevels) {
    auto m = Attach(0x8001);
    m->SetDigitalInputs({0x5A, 0x3C, 0xC3, 0xA5});
    Bytes ports(4);
    // At power-up every line is an input.
    ASSERT_EQ(DIO_ReadAll(0, ports.data()), 0u);
    EXPECT_EQ(ports, (Bytes{0x5A, 0x3C, 0xC3, 0xA5}));
    auto sent = Requests(m, 0x11);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.RequestType, 0xC0);
    EXPECT_EQ(sent[0].setup.Length, 4);

    // Ports 0 and 2 drive, 1 and 3 read.
    std::uint8_t data[] = {0x01, 0x02, 0x04, 0x08}, outs = 0x05;
    ASSERT_EQ(DIO_Configure(0, 0, &outs, data), 0u);
    ASSERT_EQ(DIO_ReadAll(0, ports.data()), 0u);
    // Driven ports 0 and 2 give their data bytes. Ports 1 and 3 give the input levels, not the
    // 0x02 and 0x08 that were also sent for them.
    EXPECT_EQ(ports, (Bytes{0x01, 0x3C, 0x04, 0xA5}));
    ASSERT_EQ(DIO_Write8(0, 2, 0xF0), 0u);
    std::uint8_t value = 0;
    ASSERT_EQ(DIO_Read8(0, 2, &value), 0u);
    EXPECT_EQ(value, 0xF0);
    ASSERT_EQ(DIO_Read8(0, 3, &value), 0u);
    EXPECT_EQ(value, 0xA5);
    // Line 13 is bit 5 of input port 1 (0x3C: set); line 1 bit 1 of output port 0 (clear).
    ASSERT_EQ(DIO_Read1(0, 13, &value), 0u);
    // The level comes back as 0 or 1, not as the bit in its place, which would be 0x20.
    EXPECT_EQ(value, 1);
    ASSERT_EQ(DIO_Read1(0, 1, &value), 0u);
    // The input level of this line is set (0x5A has bit 1), so a 0 shows that the driven output
    // was read.
    EXPECT_EQ(value, 0);
    // Reads never change the host copy.
    EXPECT_EQ(HostImage(), (Bytes{0x01, 0x02, 0xF0, 0x08}));

    // Tristated, the output ports read their input levels too.
    ASSERT_EQ(DIO_Configure(0, 1, &outs, data), 0u);
    // The direction mask still marks ports 0 and 2 as outputs; the tristate flag alone makes them
    // read 0x5A and 0xC3.
    ASSERT_EQ(DIO_ReadAll(0, ports.data()), 0u);
    EXPECT_EQ(ports, (Bytes{0x5A, 0x3C, 0xC3, 0xA5}));
}

TEST_F(Digital, ConfigurationQueryGivesBothMasks) {
    auto m = AttachOpen(0x8004); // 32 direction bits, one tristate bit
    std::uint8_t data[4] = {}, outs[] = {0xFF, 0x00, 0x0F, 0xF0}, tri = 0x01;
    ASSERT_EQ(DIO_ConfigureEx(0, outs, data, &tri), 0u);
    m->ClearTranscript();
    // The second tristate byte is a sentinel: one tristate bit needs one byte, so this one must
    // stay 0xEE.
    Bytes outMask(4, 0xEE), triMask(2, 0xEE);
    ASSERT_EQ(DIO_ConfigurationQuery(0, outMask.data(), triMask.data()), 0u);
    EXPECT_EQ(outMask, (Bytes{0xFF, 0x00, 0x0F, 0xF0}));
    EXPECT_EQ(triMask, (Bytes{0x01, 0xEE}));
    auto sent = Requests(m, 0x13);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.RequestType, 0xC0);
    EXPECT_EQ(sent[0].setup.Index, 4);
    // Four direction bytes and one tristate byte come back in a single read, which the library
    // splits between the two buffers.
    EXPECT_EQ(sent[0].setup.Length, 5);

    // A failed query still fills both buffers and returns the transfer's error.
    m->FailNext(31);
    std::fill(outMask.begin(), outMask.end(), 0xEE);
    triMask[0] = 0xEE;
    EXPECT_EQ(DIO_ConfigurationQuery(0, outMask.data(), triMask.data()), 31u);
    // Zeros are also a valid configuration, so after a failure the return code is what tells the
    // two apart.
    EXPECT_EQ(outMask, Bytes(4, 0x00));
    EXPECT_EQ(triMask, (Bytes{0x00, 0xEE}));
}

TEST_F(Digital, ConfigurationQueryNeedsBothPointers) {
    auto m = Attach(0x8002); // 6 ports
    Bytes outMask(1), triMask(1);
    EXPECT_EQ(DIO_ConfigurationQuery(0, nullptr, triMask.data()), 87u);
    EXPECT_EQ(DIO_ConfigurationQuery(0, outMask.data(), nullptr), 87u);
    ASSERT_EQ(DIO_ConfigurationQuery(0, outMask.data(), triMask.data()), 0u);
    // Six ports share one mask byte here, which shows that the index is the port count; on 8004
    // the ports and the mask bytes are both 4.
    EXPECT_EQ(Requests(m, 0x13).at(0).setup.Index, 6);
}

TEST_F(Digital, FailedTransfersKeepTheHostCopyAndLeaveResultsUntouched) {
    auto m = AttachOpen(0x8001);
    std::uint8_t data[] = {9, 8, 7, 6}, outs = 0x0F;
    m->FailNext(31);
    EXPECT_EQ(DIO_Configure(0, 0, &outs, data), 31u);
    // The copy was taken before the request.
    EXPECT_EQ(HostImage(), (Bytes{9, 8, 7, 6}));
    // FailNext covers one request, so it is armed again before each call.
    m->FailNext(31);
    EXPECT_EQ(DIO_Write8(0, 1, 0x55), 31u);
    // The copy holds what was last asked for, not what the module confirmed: a later port write
    // sends this 0x55 again.
    EXPECT_EQ(HostImage(), (Bytes{9, 0x55, 7, 6}));
    std::uint8_t level = 0x77;
    m->FailNext(31);
    EXPECT_EQ(DIO_Read1(0, 3, &level), 31u);
    m->FailNext(31);
    EXPECT_EQ(DIO_Read8(0, 3, &level), 31u);
    EXPECT_EQ(level, 0x77);
}

TEST_F(Digital, BadPointersGiveCodesNotFaults) {
    auto m = AttachOpen(0x800C);
    // One page cannot be accessed at all, the other can be read but not written, so each suits a
    // different direction of transfer.
    GuardPage none(false), readOnly(true);
    std::uint8_t buf[8] = {};
    std::uint8_t image[] = {1, 2, 3, 4};
    // Gives the host copy a known content, to be compared after the refused calls.
    ASSERT_EQ(DIO_WriteAll(0, image), 0u);
    m->ClearTranscript();
    EXPECT_EQ(DIO_Configure(0, 0, nullptr, buf), 87u);
    EXPECT_EQ(DIO_Configure(0, 0, buf, nullptr), 87u);
    // The mask is usable and the image is not, so this would spoil the host copy if the image were
    // taken over before it was found unreadable.
    EXPECT_EQ(DIO_Configure(0, 0, buf, none.get()), 998u);
    EXPECT_EQ(DIO_ConfigureEx(0, buf, buf, nullptr), 87u);
    EXPECT_EQ(DIO_ConfigureEx(0, none.get(), buf, buf), 998u);
    // Null is allowed for each argument of this function, so the 998 comes from the unreadable
    // data values alone.
    EXPECT_EQ(DIO_ConfigureMasked(0, nullptr, nullptr, none.get(), nullptr, nullptr, nullptr),
              998u);
    EXPECT_EQ(DIO_ConfigurationQuery(0, readOnly.get(), buf), 998u);
    EXPECT_EQ(DIO_WriteAll(0, nullptr), 1359u);
    EXPECT_EQ(DIO_WriteAll(0, none.get()), 998u);
    EXPECT_EQ(DIO_Read1(0, 0, nullptr), 1359u);
    EXPECT_EQ(DIO_Read8(0, 0, static_cast<std::uint8_t*>(readOnly.get())), 998u);
    EXPECT_TRUE(Controls(m).empty());            // nothing was sent
    EXPECT_EQ(HostImage(), (Bytes{1, 2, 3, 4})); // and the host copy is as it was
    // Null gives 998 here but 1359 in DIO_WriteAll and DIO_Read1. Both calls follow the transcript
    // check, which therefore says nothing about whether they send.
    EXPECT_EQ(DIO_ReadAll(0, nullptr), 998u);
    EXPECT_EQ(DIO_ReadAll(0, readOnly.get()), 998u);
}

TEST_F(Digital, ARemovedModuleGives1617) {
    auto m = Attach(0x8001);
    std::uint8_t ports[4] = {};
    // A successful read first, so that the codes below come from losing an open module and not
    // from failing to open one.
    ASSERT_EQ(DIO_ReadAll(0, ports), 0u);
    Bus::Instance().Unplug(m);
    EXPECT_EQ(DIO_WriteAll(0, ports), 1617u);
    // The second call after the removal still gives 1617, not the 2 of an empty slot.
    EXPECT_EQ(DIO_ReadAll(0, ports), 1617u);
}

TEST_F(Digital, SimulatedPortsMatchTheLibrarysProductTable) {
    for (std::uint32_t pid = 0x8000; pid <= 0x81FF; ++pid) {
        Fresh();
        Attach(static_cast<std::uint16_t>(pid));
        // Preset to a value that is no port count, so that a result left unwritten cannot pass for
        // a product without ports.
        std::uint32_t dioBytes = 0xEE;
        ASSERT_EQ(QueryDeviceInfo(0, nullptr, nullptr, nullptr, &dioBytes, nullptr), 0u);
        const auto ports = korixsim::DigitalPortsOf(static_cast<std::uint16_t>(pid));
        // The simulation keeps its own product table, so a change to the ports, direction bits or
        // tristates in either table has to be made in both. The hexadecimal product number names
        // the first one that differs.
        ASSERT_EQ(dioBytes, ports.bytes) << std::hex << pid;
        ASSERT_EQ(korix::Device(0).DIOConfigBits, ports.configBits) << std::hex << pid;
        ASSERT_EQ(korix::Device(0).Tristates, ports.tristates) << std::hex << pid;
    }
}

TEST_F(Digital, SimulatedModuleRefusesMalformedDigitalRequests) {
    auto m = Attach(0x8001);
    // Changed after attaching, because here the simulated module itself has to refuse the one-line
    // request its record does not offer.
    m->SetPNPData({14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    std::uint8_t bytes[16] = {};
    struct Case {
        const char* name;
        std::uint8_t request;
        std::uint16_t value, index;
        // The right sizes for 8001 are 4 for the image, 6 for the configure block and 12 for the
        // masked block. The wrong port count comes with the right size, so the index alone is at
        // fault there.
        std::uint32_t size;
    } cases[] = {
        {"short image", 0x10, 0, 0, 3},
        {"one line without the record's offer", 0x10, 1, 3, 0},
        {"configure block too long", 0x12, 0, 0, 7},
        {"configure with a wrong port count", 0x12, 0, 5, 6},
        {"masked block too short", 0x1F, 0, 0, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent through the generic call, since the digital functions build their own blocks and
        // would not produce these.
        EXPECT_NE(GenericVendorWrite(0, c.request, c.value, c.index, c.size, bytes), 0u);
    }
    EXPECT_EQ(m->DigitalOutputs(), Bytes(4, 0));
    EXPECT_EQ(m->DigitalDirections(), Bytes{0});
}

TEST_F(Digital, InputsFileSetsTheLevelsOfItsProduct) {
    auto m8001 = Attach(0x8001);
    const std::string path = ::testing::TempDir() + "korix_inputs.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Covers a comment, a line for another product, an optional 0x with blanks between the digits,
    // and a line that is no setting; just the third applies to this module.
    std::fputs("; levels\n8002=0102\n0x8001 = 12 34 56 78\nbogus\n", f);
    std::fclose(f);
    // Set after the module was attached: the file takes effect at the read, not when the module is
    // plugged.
    SetVariable("KORIX_SIMULATE_INPUTS", path.c_str());
    Bytes ports(4);
    const std::uint32_t r = DIO_ReadAll(0, ports.data());
    // The variable and the file are cleared away before the result is asserted, so a failure here
    // cannot leak the file's levels into later tests.
    SetVariable("KORIX_SIMULATE_INPUTS", nullptr);
    std::remove(path.c_str());
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(ports, (Bytes{0x12, 0x34, 0x56, 0x78}));
    // The levels stay with the module after the variable is gone.
    EXPECT_EQ(m8001->DigitalInputs(), (Bytes{0x12, 0x34, 0x56, 0x78}));
}

// The faults of the inputs file are reported on standard error with the file and line,
// each once however often the file is read: a line that is no setting, a line that gives
// the module fewer ports than it has (the others keep their levels), a file that cannot be
// read.
TEST_F(Digital, InputsFileFaultsAreReportedOnce) {
    auto m = Attach(0x8001);
    const std::string path = ::testing::TempDir() + "korix_inputs_faults.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# comment\n\n8001=12\nbogus line\n", f);
    std::fclose(f);
    const std::string missing = ::testing::TempDir() + "korix_inputs_missing.txt";
    Bytes ports(4);
    ::testing::internal::CaptureStderr();
    SetVariable("KORIX_SIMULATE_INPUTS", path.c_str());
    const std::uint32_t first = DIO_ReadAll(0, ports.data());
    // Reads the same file again; a fault reported per read would appear twice in the captured
    // text.
    const std::uint32_t second = DIO_ReadAll(0, ports.data());
    SetVariable("KORIX_SIMULATE_INPUTS", missing.c_str());
    DIO_ReadAll(0, ports.data());
    DIO_ReadAll(0, ports.data());
    SetVariable("KORIX_SIMULATE_INPUTS", nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
    // The short line still sets port 0, and the other three ports stay at 0xFF. Neither fault
    // makes the read itself fail.
    EXPECT_EQ(m->DigitalInputs(), (Bytes{0x12, 0xFF, 0xFF, 0xFF}));
    // Compared as a whole, so a repeated report, a changed order or any other output on standard
    // error fails the test.
    EXPECT_EQ(err, "KORIX_SIMULATE_INPUTS: ignoring \"8001=12\" (" + path +
                       " line 3: the module has 4 port(s), the line gives 1)\n"
                       "KORIX_SIMULATE_INPUTS: ignoring \"bogus line\" (" +
                       path +
                       " line 4: expected PID=HEX, two hexadecimal digits a port)\n"
                       "KORIX_SIMULATE_INPUTS: cannot read \"" +
                       missing + "\"\n");
}

} // namespace
} // namespace korixtest
