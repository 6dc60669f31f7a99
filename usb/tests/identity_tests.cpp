// Identification through the public functions against simulated modules: product ID,
// name and counts, serial numbers, lookups, the newer-firmware query and the
// plug-and-play record.
#include "allocation_guard.h"
#include "identity.h"
#include "pause_points.h"
#include "sim_fixture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace korixtest {
namespace {

using norvex::test::HugeAllocations;

using Identity = SimTest;

TEST_F(Identity, QueryDeviceInfoGivesOnlyWhatIsAskedFor) {
    Attach(0x8006);
    std::uint32_t pid = 0;
    EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(pid, 0x8006u);
    std::uint32_t dio = 0, counters = 0;
    EXPECT_EQ(QueryDeviceInfo(0, nullptr, nullptr, nullptr, &dio, &counters), 0u);
    EXPECT_EQ(dio, 3u);
    EXPECT_EQ(counters, 2u);
}

TEST_F(Identity, QueryDeviceInfoCopiesAsMuchOfTheNameAsFits) {
    struct Case {
        std::uint32_t room;
        bool withBuffer;
        std::string expected; // the buffer's first bytes afterwards ('x' = untouched)
    } cases[] = {
        {10, true, std::string("ABC\0xx", 6)}, // room to spare: the zero terminator follows
        {3, true, "ABCx"},                     // exactly the name: no terminator
        {2, true, "ABxx"},                     // truncated, no terminator
        {0, true, "xxxx"},                     // the length alone
        {10, false, ""},                       // no buffer: the length alone
    };
    auto m = Attach(0x8001);
    m->SetProductName("ABC");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        char name[16];
        std::memset(name, 'x', sizeof name);
        std::uint32_t size = c.room;
        EXPECT_EQ(
            QueryDeviceInfo(0, nullptr, &size, c.withBuffer ? name : nullptr, nullptr, nullptr),
            0u);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(std::string(name, c.expected.size()), c.expected);
    }
    // The read asks for room + 1 UTF-16 units: the descriptor's header and the room.
    // (The device descriptor read of opening is request 6 too, as a standard request.)
    std::vector<Transfer> reads;
    for (auto& t : Requests(m, 6))
        if (t.setup.Value == 0x0302) reads.push_back(t);
    ASSERT_EQ(reads.size(), std::size(cases));
    EXPECT_EQ(reads[0].setup.RequestType, 0xC0);
    EXPECT_EQ(reads[0].setup.Index, 0);
    EXPECT_EQ(reads[0].setup.Length, 22);
}

TEST_F(Identity, QueryDeviceInfoWithAHugeRoomReadsNoMoreThanADescriptor) {
    Attach(0x8001);
    const unsigned huge = HugeAllocations();
    char name[256];
    std::memset(name, 'x', sizeof name);
    std::uint32_t size = 0xFFFFFFFF;
    EXPECT_EQ(QueryDeviceInfo(0, nullptr, &size, name, nullptr, nullptr), 0u);
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(std::string(name, 16), std::string("NORVEX USB-8001\0", 16));
    EXPECT_EQ(HugeAllocations(), huge);
}

TEST_F(Identity, QueryDeviceInfoOnAnUnknownProductSendsNothingForTheName) {
    auto m = Attach(0x1234);
    std::uint32_t pid = 0;
    ASSERT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(pid, 0x1234u);
    m->ClearTranscript();
    char name[8];
    std::uint32_t size = sizeof name;
    EXPECT_EQ(QueryDeviceInfo(0, nullptr, &size, name, nullptr, nullptr), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(m->Transcript().empty());
}

TEST_F(Identity, QueryDeviceInfoOnAnEmptySlotLooksForNewModules) {
    Bus::Instance().Plug(0x8013); // plugged after the last discovery
    std::uint32_t pid = 0;
    EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(pid, 0x8013u);
    EXPECT_EQ(QueryDeviceInfo(1, &pid, nullptr, nullptr, nullptr, nullptr), 2u);
}

TEST_F(Identity, SerialNumbersAreTheModulesOwnAndDistinct) {
    auto mods = Attach({{0x8001, Transport::CyUSB3}, {0x8040, Transport::WinUSB}});
    std::uint64_t a = 0, b = 0;
    ASSERT_EQ(GetDeviceSerialNumber(0, &a), 0u);
    ASSERT_EQ(GetDeviceSerialNumber(1, &b), 0u);
    EXPECT_EQ(a, mods[0]->SerialNumber());
    EXPECT_EQ(b, mods[1]->SerialNumber());
    EXPECT_NE(a, b);
    // The read: EEPROM request 0xA2 at 0x1DF8, eight bytes.
    auto reads = Requests(mods[0], 0xA2);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].setup.RequestType, 0xC0);
    EXPECT_EQ(reads[0].setup.Value, 0x1DF8);
    EXPECT_EQ(reads[0].setup.Index, 0);
    EXPECT_EQ(reads[0].setup.Length, 8);
}

TEST_F(Identity, SerialNumberFailures) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> eeprom;  // written at 0x1DF8 first
        std::optional<std::uint32_t> fail; // the read fails with this system error
        std::optional<std::uint32_t> shortTo;
        std::uint32_t result;
        std::optional<std::uint64_t> written;
    } cases[] = {
        {"blank", std::vector<std::uint8_t>(8, 0xFF), {}, {}, 50, ~std::uint64_t{0}},
        {"zero", std::vector<std::uint8_t>(8, 0x00), {}, {}, 50, ~std::uint64_t{0}},
        {"short reply", {}, {}, 7, 31, std::nullopt},
        {"stalled", {}, 31, {}, 31, std::nullopt},
        {"module gone", {}, 1167, {}, 1617, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        auto m = Attach(0x8001);
        ASSERT_EQ(GetDevices(), 1u);
        if (!c.eeprom.empty()) m->SetEeprom(0x1DF8, c.eeprom);
        if (c.fail) m->FailNext(*c.fail);
        if (c.shortTo) m->ShortNext(*c.shortTo);
        std::uint64_t serial = 0x1234;
        EXPECT_EQ(GetDeviceSerialNumber(0, &serial), c.result);
        EXPECT_EQ(serial, c.written.value_or(0x1234));
    }
}

TEST_F(Identity, UniqueStringIsTheSerialNumbersLowBytes) {
    auto m = Attach(0x8001);
    const std::uint64_t serial = m->SerialNumber();
    std::array<std::uint8_t, 10> buffer;
    buffer.fill(0xEE);
    std::uint32_t size = 4;
    ASSERT_EQ(GetDeviceUniqueStr(0, &size, buffer.data()), 0u);
    EXPECT_EQ(size, 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(buffer[i], static_cast<std::uint8_t>(serial >> 8 * i));
    EXPECT_EQ(buffer[4], 0xEE);
    size = 10; // at most the eight bytes
    ASSERT_EQ(GetDeviceUniqueStr(0, &size, buffer.data()), 0u);
    EXPECT_EQ(buffer[7], static_cast<std::uint8_t>(serial >> 56));
    EXPECT_EQ(buffer[8], 0xEE);
    m->SetEeprom(0x1DF8, std::vector<std::uint8_t>(8, 0xFF));
    EXPECT_EQ(GetDeviceUniqueStr(0, &size, buffer.data()), 50u);
}

TEST_F(Identity, FindsAModuleBySerialNumber) {
    auto mods = Attach({{0x8001, Transport::CyUSB3}, {0x8013, Transport::CyUSB3}});
    EXPECT_EQ(GetDeviceBySerialNumber(mods[1]->SerialNumber()), 1u);
    EXPECT_EQ(GetDeviceBySerialNumber(mods[0]->SerialNumber()), 0u);
    // No match leaves the caller's last error alone (here the one an invalid index left).
    EXPECT_EQ(ResolveDeviceIndex(40), 0xFFFFFFFFu);
    EXPECT_EQ(GetDeviceBySerialNumber(0x0123456789ABCDEF), 0xFFFFFFFFu);
    EXPECT_EQ(LastErrorValue(), 1413u);
    // A blank EEPROM reads as all ones, which is a failure, never a match.
    mods[0]->SetEeprom(0x1DF8, std::vector<std::uint8_t>(8, 0xFF));
    EXPECT_EQ(GetDeviceBySerialNumber(~std::uint64_t{0}), 0xFFFFFFFFu);
}

TEST_F(Identity, FindsModulesByTheirCustomEEPROM) {
    auto mods = Attach({{0x8001, Transport::CyUSB3},
                        {0x8013, Transport::CyUSB3},
                        {0x8002, Transport::CyUSB3},
                        {0x8040, Transport::WinUSB}});
    for (auto& m : mods)
        m->SetEeprom(0x1E00, {0x00});
    mods[1]->SetEeprom(0x1E00, {0x5A});
    mods[3]->SetEeprom(0x1E00, {0x5A});
    // Two matches: the first slot, with 52 as the last error.
    EXPECT_EQ(GetDeviceByEEPROMByte(0x5A), 1u);
    EXPECT_EQ(LastErrorValue(), 52u);
    mods[3]->SetEeprom(0x1E00, {0x00});
    EXPECT_EQ(GetDeviceByEEPROMByte(0x5A), 1u);
    EXPECT_EQ(LastErrorValue(), 0u);
    EXPECT_EQ(GetDeviceByEEPROMByte(0x77), 0xFFFFFFFFu);
    EXPECT_EQ(LastErrorValue(), 2u);

    mods[2]->SetEeprom(0x1E00 + 250, {1, 2, 3, 4, 5, 6});
    struct Case {
        std::uint32_t start, length;
        std::uint32_t index, lastError;
    } cases[] = {
        {250, 6, 2, 0},             // the last six bytes of the area
        {251, 6, 0xFFFFFFFF, 2},    // reaches past the area: no match anywhere
        {250, 257, 0xFFFFFFFF, 24}, // longer than the area
        {0, 0, 0, 0},               // length 0: the first attached module
        {300, 1, 0xFFFFFFFF, 2},    // outside the area
    };
    const std::uint8_t pattern[7] = {1, 2, 3, 4, 5, 6, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start * 1000 + c.length);
        EXPECT_EQ(GetDeviceByEEPROMData(c.start, c.length, const_cast<std::uint8_t*>(pattern)),
                  c.index);
        EXPECT_EQ(LastErrorValue(), c.lastError);
    }
    GuardPage noAccess(false);
    EXPECT_EQ(GetDeviceByEEPROMData(0, 4, static_cast<std::uint8_t*>(noAccess.get())), 0xFFFFFFFFu);
    EXPECT_EQ(LastErrorValue(), 998u);
}

TEST_F(Identity, ByteLookupWithLengthZeroOnAnEmptyTable) {
    std::uint8_t none = 0;
    EXPECT_EQ(GetDeviceByEEPROMData(0, 0, &none), 0xFFFFFFFFu);
    EXPECT_EQ(LastErrorValue(), 2u);
}

TEST_F(Identity, OpeningReadsThePlugAndPlayRecordOfNewerFirmware) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    auto query = Requests(m, 0xA3);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].setup.RequestType, 0xC0);
    EXPECT_EQ(query[0].setup.Value, 0x8000);
    EXPECT_EQ(query[0].setup.Index, 1);
    EXPECT_EQ(query[0].setup.Length, 3);
    auto record = Requests(m, 0x3F);
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].setup.RequestType, 0xC0);
    EXPECT_EQ(record[0].setup.Value, 0);
    EXPECT_EQ(record[0].setup.Index, 0);
    EXPECT_EQ(record[0].setup.Length, 15);

    std::uint8_t data[20] = {};
    std::uint32_t size = sizeof data;
    EXPECT_EQ(KORIX_QuerySimplePNPData(0, data, &size), 0u);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(data[0], 1);  // Rev, low byte first
    EXPECT_EQ(data[13], 1); // HasDIOWrite1
    // The answer is remembered: no second query, and the record is not read again.
    EXPECT_EQ(Requests(m, 0xA3).size(), 1u);
    EXPECT_EQ(Requests(m, 0x3F).size(), 1u);
    // A smaller room takes the record's first bytes and still learns its length.
    std::memset(data, 0xEE, sizeof data);
    size = 2;
    EXPECT_EQ(KORIX_QuerySimplePNPData(0, data, &size), 0u);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(data[2], 0xEE);
}

TEST_F(Identity, PlugAndPlayRecordSizes) {
    struct Case {
        std::uint8_t pnpSize;
        std::uint32_t reported;
        bool hasDIOWrite1;
    } cases[] = {
        {15, 14, true},   {10, 9, false}, // HasDIOWrite1 lies at offset 14, past the record
        {0xFF, 0, false}, {0, 0, false},  {1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.pnpSize});
        Fresh();
        auto m = Attach(0x8001);
        m->SetPNPData({c.pnpSize, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
        std::uint8_t data[16] = {};
        std::uint32_t size = sizeof data;
        EXPECT_EQ(KORIX_QuerySimplePNPData(0, data, &size), 0u);
        EXPECT_EQ(size, c.reported);
        const korix::TPNPData& record = korix::Device(0).PNPData;
        EXPECT_EQ(korix::PNPFieldPresent(record, record.HasDIOWrite1), c.hasDIOWrite1);
    }
}

TEST_F(Identity, AnUnknownProductInAReusedSlotHasNoRecord) {
    auto known = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    std::uint8_t data[16] = {};
    std::uint32_t size = sizeof data;
    ASSERT_EQ(KORIX_QuerySimplePNPData(0, data, &size), 0u);
    ASSERT_EQ(size, 14u);
    // An unknown product takes the slot: its record is not read, and the one of the module
    // before is not its own.
    ASSERT_EQ(KORIX_CloseDevice(0), 0u);
    Bus::Instance().Unplug(known);
    auto unknown = Attach(0x1234);
    size = sizeof data;
    EXPECT_EQ(KORIX_QuerySimplePNPData(0, data, &size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(Requests(unknown, 0x3F).empty());
}

// The newer-firmware answer and the record are read by a call on the module while another
// thread's call closes the slot (a removal it found, a close) and clears them: the reader
// sees the record whole or empty.  The reader is held for a moment between the two reads,
// with nothing that orders it against the closes, so that the thread sanitizer sees any
// read of the record or the answer that a close's clearing is not ordered with.
std::atomic<bool> g_holdRecordRead{false};
TEST_F(Identity, ThreadedRecordReadWhileAnotherThreadClosesTheSlot) {
    Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        for (int i = 0; !stop; ++i) {
            korix::CloseSlot(0, i % 2 == 0);
            (void)GetDevices();
        }
    });
    g_holdRecordRead = true;
    korix::gPauseHandler = [](korix::TPausePoint p) {
        if (p == korix::TPausePoint::ppIdentityRecord && g_holdRecordRead.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    unsigned answered = 0;
    for (int i = 0; i < 400 && answered < 20; ++i) {
        std::uint8_t data[16] = {};
        std::uint32_t size = sizeof data;
        const std::uint32_t r = KORIX_QuerySimplePNPData(0, data, &size);
        EXPECT_TRUE(r == 0 || r == 2 || r == 1617) << r;
        if (r == 0) {
            ++answered;
            EXPECT_TRUE(size == 14 || size == 0) << size;
            if (size == 14) {
                EXPECT_EQ(data[0], 1);
                EXPECT_EQ(data[13], 1);
            }
        }
        const std::uint32_t w = DIO_Write1(0, 0, 1);
        EXPECT_TRUE(w == 0 || w == 2 || w == 1617) << w;
    }
    stop = true;
    closer.join();
    korix::gPauseHandler = nullptr;
    g_holdRecordRead = false;
}

TEST_F(Identity, NewerFirmwareQueryAnswers) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> reply;
        std::uint32_t result;
    } cases[] = {
        {"newer", std::vector<std::uint8_t>{3, 0, 2}, 0},
        {"bit 1 of byte 2 clear", std::vector<std::uint8_t>{3, 0, 1}, 50},
        {"version below 3", std::vector<std::uint8_t>{2, 0, 2}, 50},
        {"version 0xFF", std::vector<std::uint8_t>{0xFF, 0, 2}, 50},
        {"short", std::vector<std::uint8_t>{3, 0}, 50},
        {"older firmware stalls", std::nullopt, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        auto m = Attach(0x8001);
        m->SetFirmwareQueryReply(c.reply);
        std::uint8_t data[16];
        std::uint32_t size = sizeof data;
        EXPECT_EQ(KORIX_QuerySimplePNPData(0, data, &size), c.result);
        // Without the newer firmware no record is read at opening.
        EXPECT_EQ(Requests(m, 0x3F).size(), c.result == 0 ? 1u : 0u);
    }
}

TEST_F(Identity, WinUSBModulesCannotAnswerTheNewerFirmwareQuery) {
    auto m = Attach(0x8001, Transport::WinUSB);
    std::uint8_t data[16];
    std::uint32_t size = sizeof data;
    // The query goes through the kernel driver, which refuses the WinUSB handle.
    EXPECT_EQ(KORIX_QuerySimplePNPData(0, data, &size), 6u);
    EXPECT_EQ(Requests(m, 0x3F).size(), 0u);
    std::uint32_t pid = 0; // the module itself is still there and usable
    EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(Identity, CallerBuffersThatCannotBeReachedGive998) {
    Attach(0x8001);
    GuardPage noAccess(false), readOnly(true);
    auto* none32 = static_cast<std::uint32_t*>(noAccess.get());
    auto* ro32 = static_cast<std::uint32_t*>(readOnly.get());
    std::uint32_t size = 4;
    std::uint8_t buffer[16];
    EXPECT_EQ(QueryDeviceInfo(0, ro32, nullptr, nullptr, nullptr, nullptr), 998u);
    EXPECT_EQ(QueryDeviceInfo(0, nullptr, none32, nullptr, nullptr, nullptr), 998u);
    EXPECT_EQ(
        QueryDeviceInfo(0, nullptr, &size, static_cast<char*>(readOnly.get()), nullptr, nullptr),
        998u);
    EXPECT_EQ(GetDeviceSerialNumber(0, nullptr), 998u);
    EXPECT_EQ(GetDeviceSerialNumber(0, static_cast<std::uint64_t*>(readOnly.get())), 998u);
    EXPECT_EQ(GetDeviceUniqueStr(0, nullptr, buffer), 998u);
    EXPECT_EQ(GetDeviceUniqueStr(0, &size, readOnly.get()), 998u);
    EXPECT_EQ(KORIX_QuerySimplePNPData(0, buffer, nullptr), 998u);
    size = 4;
    EXPECT_EQ(KORIX_QuerySimplePNPData(0, readOnly.get(), &size), 998u);
    // The index is checked first.
    EXPECT_EQ(GetDeviceSerialNumber(32, nullptr), 1413u);
    EXPECT_EQ(QueryDeviceInfo(5, ro32, nullptr, nullptr, nullptr, nullptr), 2u);
}

TEST_F(Identity, NoSelectionDialog) {
    EXPECT_EQ(SelectDeviceViaUI(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              50u);
}

} // namespace
} // namespace korixtest
