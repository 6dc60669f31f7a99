// The custom EEPROM area, flash, stream control, defaults and the tick rate through the
// public functions against simulated modules.
#include "sim_fixture.h"

#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

namespace korixtest {
namespace {

using Storage = SimTest;

// Byte i is first + 7 * i modulo 256, so the default gives 1, 8, 15 and so on. As 7 is odd, the
// pattern repeats only after 256 bytes. Two neighbouring 32-byte pieces therefore differ, and a
// swapped or shifted one shows in a comparison.
std::vector<std::uint8_t> TestBytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(first + 7 * i);
    return v;
}

// The area is the 256 bytes from 0x1E00. A start above 255 gives 25, and a range that runs past
// the end gives 24: 250 + 6 = 256 still fits, 250 + 7 does not. The start is checked first, so
// start 256 with size 1 gives 25, as does 0xFFFFFFFF with size 0.
TEST_F(Storage, CustomEEPROMReadChecksTheArea) {
    auto m = Attach(0x8001);
    m->SetEeprom(0x1E00, TestBytes(256));
    struct Case {
        std::uint32_t start, size, result;
    } cases[] = {
        {250, 6, 0}, {250, 7, 24}, {256, 1, 25},        {0, 256, 0},
        {255, 1, 0}, {0, 257, 24}, {0xFFFFFFFF, 0, 25},
    };
    for (const Case& c : cases) {
        // Only a label for failure messages: start 250 with size 6 shows as 250006.
        SCOPED_TRACE(c.start * 1000 + c.size);
        std::vector<std::uint8_t> data(300, 0xEE);
        std::uint32_t size = c.size;
        // The transcript accumulates, so it is cleared to leave only what this one call sends.
        m->ClearTranscript();
        EXPECT_EQ(CustomEEPROMRead(0, c.start, &size, data.data()), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(m->Transcript().empty()); // checked before anything is sent
            continue;
        }
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + c.size),
                  m->Eeprom(static_cast<std::uint16_t>(0x1E00 + c.start), c.size));
        // A read goes out as one request whatever its size, even for all 256 bytes, unlike the
        // writes, which are split into pieces.
        auto reads = Requests(m, 0xA2);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].setup.Value, 0x1E00 + c.start);
    }
}

// 70 bytes split into 32 + 32 + 6. Each piece carries its own EEPROM address in the value field,
// 0x1E00 plus the bytes already sent, so the third goes to 0x1E40.
TEST_F(Storage, CustomEEPROMWriteGoesOutIn32BytePieces) {
    auto m = Attach(0x8001);
    const auto data = TestBytes(70);
    // The function takes a pointer to non-const bytes, hence the cast. The comparisons with data
    // below rely on it leaving them unchanged.
    ASSERT_EQ(CustomEEPROMWrite(0, 0, 70, const_cast<std::uint8_t*>(data.data())), 0u);
    auto writes = Requests(m, 0xA2);
    ASSERT_EQ(writes.size(), 3u);
    const std::uint16_t values[] = {0x1E00, 0x1E20, 0x1E40};
    const std::size_t sizes[] = {32, 32, 6};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].setup.RequestType, 0x40);
        EXPECT_EQ(writes[i].setup.Value, values[i]);
        EXPECT_EQ(writes[i].setup.Index, 0);
        EXPECT_EQ(writes[i].data.size(), sizes[i]);
    }
    EXPECT_EQ(m->Eeprom(0x1E00, 70), data);
    // Read back through the library, as an application would.
    std::vector<std::uint8_t> back(70);
    std::uint32_t size = 70;
    ASSERT_EQ(CustomEEPROMRead(0, 0, &size, back.data()), 0u);
    EXPECT_EQ(back, data);

    // A length of 0 still sends one (empty) write; bad ranges send nothing.
    m->ClearTranscript();
    // With a length of 0 a null buffer is accepted.
    EXPECT_EQ(CustomEEPROMWrite(0, 10, 0, nullptr), 0u);
    EXPECT_EQ(Requests(m, 0xA2).size(), 1u);
    m->ClearTranscript();
    // Start 256 is outside the area, which gives 25. Below, the start is good but 200 + 57 = 257
    // is one byte too many, which gives 24.
    EXPECT_EQ(CustomEEPROMWrite(0, 256, 1, const_cast<std::uint8_t*>(data.data())), 25u);
    EXPECT_EQ(CustomEEPROMWrite(0, 200, 57, const_cast<std::uint8_t*>(data.data())), 24u);
    EXPECT_TRUE(m->Transcript().empty());
}

// 100 bytes would take four pieces, 32 + 32 + 32 + 4. The second is made to fail, so a count of 2
// shows that the rest are not sent, and the caller gets the piece's own error.
TEST_F(Storage, CustomEEPROMWriteStopsAtTheFirstFailedPiece) {
    auto m = Attach(0x8001);
    int writes = 0;
    // The handler's return value is the outcome of the request: 31 for the second write, 0 for the
    // others. It captures the counter by reference, so the counter must outlive the writes.
    m->OnRequest(0xA2, [&](Module&, const SetupPacket&, std::vector<std::uint8_t>&) {
        return ++writes == 2 ? 31u : 0u;
    });
    const auto data = TestBytes(100);
    EXPECT_EQ(CustomEEPROMWrite(0, 0, 100, const_cast<std::uint8_t*>(data.data())), 31u);
    EXPECT_EQ(writes, 2);
}

// Flash transfers go out in pieces of at most 4096 bytes, so 10000 is 4096 + 4096 + 1808. The
// request holds a word address, low 16 bits in the value and high bits in the index.
TEST_F(Storage, FlashReadAndWrite) {
    auto m = Attach(0x8070); // an analog-output module: 32 sectors
    const auto data = TestBytes(10000, 3);
    ASSERT_EQ(KORIX_FlashWrite(0, 0x20000, 10000, const_cast<std::uint8_t*>(data.data())), 0u);
    auto writes = Requests(m, 0xB5);
    ASSERT_EQ(writes.size(), 3u);
    // Address 0x20000 is word 0x10000: value 0, index 1.
    EXPECT_EQ(writes[0].setup.Value, 0);
    EXPECT_EQ(writes[0].setup.Index, 1);
    EXPECT_EQ(writes[0].data.size(), 4096u);
    // The second piece starts at byte 0x21000, which is word 0x10800: value 0x800 = 2048.
    EXPECT_EQ(writes[1].setup.Value, 2048);
    EXPECT_EQ(writes[2].data.size(), 1808u);
    EXPECT_EQ(m->Flash(0x20000, 10000), data);

    std::vector<std::uint8_t> back(10000);
    std::uint32_t size = 10000;
    ASSERT_EQ(KORIX_FlashRead(0, 0x20000, &size, back.data()), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(size, 10000u); // the whole count, not the last piece's

    // An odd count is rounded down and written back.
    size = 5;
    // The filler makes an overrun visible: had a fifth byte been copied, back[4] would hold 3 + 7
    // * 4 = 31 instead of 0xEE.
    back.assign(8, 0xEE);
    ASSERT_EQ(KORIX_FlashRead(0, 0x20000, &size, back.data()), 0u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(back[4], 0xEE);
}

// The rows fix the order of the checks. A module without flash gives 1349 even for a bad address,
// and a start past the end gives 25 even when it is odd. The flash is 0x200000 bytes, so 0x1FFFFE
// + 4 overruns it with 24 while 0x1FFFFE + 2 just fits.
TEST_F(Storage, FlashChecks) {
    auto mods = Attach({{0x8001, Transport::CyUSB3}, {0x8070, Transport::CyUSB3}});
    // Value 3 is bits 0 and 1, so both modules are in the table before any case expects an empty
    // transcript.
    ASSERT_EQ(GetDevices(), 3u);
    std::uint8_t buffer[8] = {};
    struct Case {
        const char* name;
        std::uint32_t slot, start, size, result;
    } cases[] = {
        {"no flash, before the address", 0, 0x300000, 4, 1349},
        {"start past the flash", 1, 0x200000, 0, 25},
        {"odd start past the flash", 1, 0x200001, 0, 25},
        {"past the end", 1, 0x1FFFFE, 4, 24},
        {"the last word", 1, 0x1FFFFE, 2, 0},
        // The request addresses words: an odd start would name the byte before it.
        {"odd start", 1, 0x20001, 4, 87},
        {"odd start, nothing to move", 1, 1, 0, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mods[c.slot]->ClearTranscript();
        std::uint32_t size = c.size;
        EXPECT_EQ(KORIX_FlashRead(c.slot, c.start, &size, buffer), c.result);
        // Both directions must give the same result. In the one good case the write puts back the
        // two bytes the read has just fetched.
        EXPECT_EQ(KORIX_FlashWrite(c.slot, c.start, c.size, buffer), c.result);
        if (c.result != 0) {
            // The read takes its count by pointer, and a refusal must leave that count as the
            // caller set it.
            EXPECT_EQ(size, c.size);
            EXPECT_TRUE(mods[c.slot]->Transcript().empty()); // refused before anything is sent
        }
    }
    // The missing flash is reported before the sector number matters. On the other module the
    // sectors run from 0 to 31, so 32 is the first one refused.
    EXPECT_EQ(KORIX_FlashEraseSector(0, 0), 1349u);
    EXPECT_EQ(KORIX_FlashEraseSector(1, 32), 25u);
    EXPECT_EQ(KORIX_FlashEraseSector(1, 0xFFFFFFFF), 25u);
}

// A sector is 0x10000 bytes, so the two writes land at the start of sectors 1 and 2. Erasing
// sector 1 must turn its bytes to 0xFF and leave sector 2 as written.
TEST_F(Storage, FlashSectorErase) {
    auto m = Attach(0x8070);
    const auto data = TestBytes(16);
    ASSERT_EQ(KORIX_FlashWrite(0, 0x10000, 16, const_cast<std::uint8_t*>(data.data())), 0u);
    ASSERT_EQ(KORIX_FlashWrite(0, 0x20000, 16, const_cast<std::uint8_t*>(data.data())), 0u);
    ASSERT_EQ(KORIX_FlashEraseSector(0, 1), 0u);
    auto erase = Requests(m, 0xFC);
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(erase[0].setup.RequestType, 0x40);
    EXPECT_EQ(erase[0].setup.Value, 0);
    // The index is 1 for sector 1. This is not the word address that reads and writes use, which
    // for byte 0x10000 would be value 0x8000 and index 0.
    EXPECT_EQ(erase[0].setup.Index, 1);
    EXPECT_EQ(m->Flash(0x10000, 16), std::vector<std::uint8_t>(16, 0xFF));
    EXPECT_EQ(m->Flash(0x20000, 16), data);
}

// Each accepted method number selects its own request code, and the numbers have gaps: 0, 1, 5 and
// 86 are known, while 2 gives 87.
TEST_F(Storage, ClearFIFOMethods) {
    auto mods = Attach({{0x8008, Transport::CyUSB3}, {0x8001, Transport::CyUSB3}});
    ASSERT_EQ(GetDevices(), 3u); // opened: only the clearing requests follow
    struct Case {
        std::uint32_t method, result;
        std::uint8_t request;
    } cases[] = {{0, 0, 0x35}, {1, 0, 0x34}, {5, 0, 0x38}, {86, 0, 0x36}, {2, 87, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        mods[0]->ClearTranscript();
        EXPECT_EQ(KORIX_ClearFIFO(0, c.method), c.result);
        auto controls = Controls(mods[0]);
        if (c.result != 0) {
            // Checks every control request, not just the clearing codes, so an unknown method
            // sends nothing at all.
            EXPECT_TRUE(controls.empty());
            continue;
        }
        ASSERT_EQ(controls.size(), 1u);
        EXPECT_EQ(controls[0].setup.RequestType, 0x40);
        EXPECT_EQ(controls[0].setup.Request, c.request);
        EXPECT_EQ(controls[0].setup.Value, 0);
        EXPECT_EQ(controls[0].setup.Index, 0);
    }
    EXPECT_EQ(KORIX_ClearFIFO(1, 0), 1349u);
    EXPECT_EQ(KORIX_ClearFIFO(1, 2), 1349u); // the capability before the method
}

// The status arrives as four bytes, low byte first, so 0x12345678 comes as 78 56 34 12.
TEST_F(Storage, StreamStatus) {
    auto mods = Attach({{0x8008, Transport::CyUSB3}, {0x8001, Transport::CyUSB3}});
    mods[0]->SetStreamStatus(0x12345678);
    std::uint32_t status = 0;
    ASSERT_EQ(KORIX_GetStreamStatus(0, &status), 0u);
    EXPECT_EQ(status, 0x12345678u);
    auto reads = Requests(mods[0], 0xB4);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].setup.RequestType, 0xC0);
    EXPECT_EQ(reads[0].setup.Length, 4);
    // Bytes not delivered count as 0; a failed read leaves the status alone.
    mods[0]->ShortNext(2);
    ASSERT_EQ(KORIX_GetStreamStatus(0, &status), 0u);
    // Only 78 and 56 arrived. If the missing bytes kept their earlier content, the status would
    // still read 0x12345678.
    EXPECT_EQ(status, 0x5678u);
    mods[0]->FailNext(31);
    EXPECT_EQ(KORIX_GetStreamStatus(0, &status), 31u);
    EXPECT_EQ(status, 0x5678u);
    EXPECT_EQ(KORIX_GetStreamStatus(1, &status), 1349u);
    EXPECT_EQ(KORIX_GetStreamStatus(0, nullptr), 998u);
}

// Sizes are rounded up: 1000 becomes 2 * 512 or 4 * 256, both 1024, and 1 becomes 256. The rows
// depend on their order, because a refused size must leave the value stored by the row before it:
// both 87 rows still expect the 256 set by size 1.
TEST_F(Storage, StreamingBlockSize) {
    Attach({{0x8040, Transport::CyUSB3},
            {0x8008, Transport::CyUSB3},
            {0x8001, Transport::CyUSB3},
            {0x8180, Transport::CyUSB3}});
    struct Case {
        std::uint32_t slot, size, result, stored;
    } cases[] = {
        {0, 1000, 0, 1024},                          // analog bulk: a multiple of 512
        {0, 512, 0, 512},        {1, 1000, 0, 1024}, // digital stream: a multiple of 256
        {1, 1, 0, 256},          {1, 100'000'000, 87, 256},
        {1, 0, 87, 256},         {1, 0x1F00000, 0, 0x1F00000},
        {2, 1000, 1349, 0x7C00}, // neither
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot * 1'000'000'000ull + c.size);
        EXPECT_EQ(KORIX_SetStreamingBlockSize(c.slot, c.size), c.result);
        // Reads the library's own entry for the module, since the block size is kept on the host.
        // Slot 2 refuses its only call and so still shows the 0x7C00 it had before.
        EXPECT_EQ(korix::Device(c.slot).StreamingBlockSize, c.stored);
    }
    EXPECT_TRUE(Requests(Bus::Instance().Modules()[0], 0x3C).empty()); // nothing is sent
}

// Three writes go out in a fixed order, save, restore and table, and the checks by position below
// rely on it. 1024 bytes is the largest table accepted.
TEST_F(Storage, DefaultsSaveRestoreAndTable) {
    auto m = Attach(0x8001);
    ASSERT_EQ(KORIX_SaveStateAsDefaults(0), 0u);
    ASSERT_EQ(KORIX_RestoreFactoryDefaults(0), 0u);
    const auto table = TestBytes(1024, 9);
    std::uint32_t size = 1024;
    ASSERT_EQ(KORIX_SetDefaultsTable(0, const_cast<std::uint8_t*>(table.data()), &size), 0u);
    EXPECT_EQ(m->DefaultsSaves(), 1u);
    EXPECT_EQ(m->DefaultsRestores(), 1u);
    EXPECT_EQ(m->DefaultsTable(), table);
    // Every defaults write carries the same guard value; the index picks the operation.
    auto writes = Requests(m, 0x3C);
    ASSERT_EQ(writes.size(), 3u);
    const std::uint16_t indexes[] = {0x10, 0x11, 0x22};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].setup.RequestType, 0x40);
        EXPECT_EQ(writes[i].setup.Value, 0xD5A7);
        EXPECT_EQ(writes[i].setup.Index, indexes[i]);
    }
    EXPECT_EQ(writes[2].data, table);

    std::vector<std::uint8_t> back(1024);
    size = 1024;
    ASSERT_EQ(KORIX_GetDefaultsTable(0, back.data(), &size), 0u);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(back, table);
    // The transcript was not cleared, so the three writes are still in it and the read is the last
    // entry. It uses the same request code, told apart by direction and index, and carries no
    // guard value.
    auto read = Requests(m, 0x3C).back();
    EXPECT_EQ(read.setup.RequestType, 0xC0);
    EXPECT_EQ(read.setup.Value, 0);
    EXPECT_EQ(read.setup.Index, 0x20);

    // A failed read gives the caller's bytes back unchanged.
    std::vector<std::uint8_t> mine(16, 0x42);
    size = 16;
    m->FailNext(31);
    EXPECT_EQ(KORIX_GetDefaultsTable(0, mine.data(), &size), 31u);
    EXPECT_EQ(mine, std::vector<std::uint8_t>(16, 0x42));
    EXPECT_EQ(size, 16u);

    // More than 1024 bytes, either way: 24 before anything is sent.
    m->ClearTranscript();
    // One byte over the limit. The same count serves both calls, so the refused set must not
    // change it.
    size = 1025;
    std::vector<std::uint8_t> big(1025);
    EXPECT_EQ(KORIX_SetDefaultsTable(0, big.data(), &size), 24u);
    EXPECT_EQ(KORIX_GetDefaultsTable(0, big.data(), &size), 24u);
    EXPECT_TRUE(Requests(m, 0x3C).empty());
}

// Both groups of functions need the firmware query to succeed first. A reply that counts as older
// firmware gives 50, while a stalled query passes on its own error, 31.
TEST_F(Storage, DefaultsAndTickRateNeedTheNewerFirmware) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> reply;
        std::uint32_t result;
    } cases[] = {
        {"answers as older firmware", std::vector<std::uint8_t>{2, 0, 2}, 50},
        {"stalls the query", std::nullopt, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The calls below address index 0, so each case starts afresh with a single module there.
        Fresh();
        auto m = Attach(0x8001);
        m->SetFirmwareQueryReply(c.reply);
        std::uint8_t table[4] = {};
        std::uint32_t size = 4;
        double rate = 1000;
        EXPECT_EQ(KORIX_SaveStateAsDefaults(0), c.result);
        EXPECT_EQ(KORIX_RestoreFactoryDefaults(0), c.result);
        EXPECT_EQ(KORIX_SetDefaultsTable(0, table, &size), c.result);
        EXPECT_EQ(KORIX_GetDefaultsTable(0, table, &size), c.result);
        EXPECT_EQ(KORIX_SetGlobalTickRate(0, &rate), c.result);
        // The firmware is asked before the rate is looked at.
        EXPECT_EQ(KORIX_SetGlobalTickRate(0, nullptr), c.result);
        // Defaults and tick rate share request 0x3C, so one check covers all six calls.
        EXPECT_TRUE(Requests(m, 0x3C).empty());
    }
}

// The divisor is 12 MHz / rate, rounded to even on a tie and held within 0 to 65535. The value
// sent is 65535 minus the divisor, and the caller gets back 12 MHz / divisor. For 1000 Hz that is
// 12000, 65535 - 12000 = 53535 and 1000 again; for 4.8 MHz it is 2, 65533 and 6 MHz. A rate of 0
// is not overwritten.
TEST_F(Storage, GlobalTickRate) {
    auto m = Attach(0x8001);
    struct Case {
        double rate;
        std::uint16_t value;
        double achieved;
    } cases[] = {
        {1000, 53535, 1000},      // divisor 12 000
        {100, 0, 12e6 / 65535},   // clamped to 65535: about 183.1 Hz
        {0, 0, 0},                // divisor 65535, the rate stays 0
        {4.8e6, 65533, 6e6},      // 2.5 rounds to the even 2
        {12e6 / 3.5, 65531, 3e6}, // 3.5 rounds to the even 4
        {-5, 65535, INFINITY},    // divisor 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        m->ClearTranscript();
        double rate = c.rate;
        ASSERT_EQ(KORIX_SetGlobalTickRate(0, &rate), 0u);
        EXPECT_DOUBLE_EQ(rate, c.achieved);
        auto writes = Requests(m, 0x3C);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].setup.RequestType, 0x40);
        EXPECT_EQ(writes[0].setup.Value, c.value);
        EXPECT_EQ(writes[0].setup.Index, 0x8001);
        EXPECT_TRUE(writes[0].data.empty());
    }
    EXPECT_NEAR(12e6 / 65535, 183.1, 0.05);
    // A module that refuses the divisor: its error, and the rate the divisor gives.
    m->OnRequest(0x3C, [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 31u; });
    // 12e6 / 1000.01 is about 11999.88, which rounds to 12000. The rate is written back as exactly
    // 1000 even though the call fails.
    double refused = 1000.01; // divisor 12 000
    EXPECT_EQ(KORIX_SetGlobalTickRate(0, &refused), 31u);
    EXPECT_DOUBLE_EQ(refused, 1000);
    double nan = std::nan("");
    // The handler above answers 31 to every 0x3C request, so 87 here and 998 below show that these
    // calls are refused before anything is sent.
    EXPECT_EQ(KORIX_SetGlobalTickRate(0, &nan), 87u);
    EXPECT_EQ(KORIX_SetGlobalTickRate(0, nullptr), 998u);
}

// Functions that fill the caller's buffer get the read-only page, and functions that send from it
// get the page without access, so each call fails on the access it needs.
TEST_F(Storage, CallerBuffersThatCannotBeReached) {
    auto m = Attach(0x8070);
    GuardPage noAccess(false), readOnly(true);
    std::uint32_t size = 4;
    ASSERT_EQ(GetDevices(), 1u);
    // Clears what attaching and listing may have sent, so that the final check speaks only for the
    // calls below.
    m->ClearTranscript();
    // The count of a custom EEPROM read is read by the request itself.
    EXPECT_EQ(CustomEEPROMRead(0, 0, nullptr, noAccess.get()), 1359u);
    EXPECT_EQ(CustomEEPROMRead(0, 0, &size, readOnly.get()), 998u);
    // 40 bytes would be two pieces, and not even the first goes out.
    EXPECT_EQ(CustomEEPROMWrite(0, 0, 40, noAccess.get()), 998u);
    EXPECT_EQ(KORIX_FlashRead(0, 0, &size, readOnly.get()), 998u);
    EXPECT_EQ(KORIX_FlashRead(0, 0, nullptr, readOnly.get()), 998u);
    EXPECT_EQ(KORIX_FlashWrite(0, 0, 8192, noAccess.get()), 998u);
    EXPECT_EQ(KORIX_SetDefaultsTable(0, noAccess.get(), &size), 998u);
    // The read-only page is good enough as a source here, so it is the null count that gives 998.
    EXPECT_EQ(KORIX_SetDefaultsTable(0, readOnly.get(), nullptr), 998u);
    EXPECT_EQ(KORIX_GetDefaultsTable(0, readOnly.get(), &size), 998u);
    EXPECT_TRUE(Controls(m).empty()); // nothing was sent for any of them
}

TEST_F(Storage, TestEntryPoints) {
    auto m = Attach(0x8001, Transport::WinUSB);
    std::uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(DEB_BulkIn(0, 0x86, data, 4), 50u);
    // No module sits at index 5, which gives 2. The same call on the WinUSB module at index 0
    // gives 50.
    EXPECT_EQ(DEB_SetInterface(5, 0), 2u);
    EXPECT_EQ(DEB_SetInterface(0, 0), 50u);
    EXPECT_EQ(DEB_BulkOut(0, 2, data, 4), 0u);
    EXPECT_EQ(m->TakeBulkOut(0x02), std::vector<std::uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(DEB_BufTest(0, 0, 0, data, 4), 1349u); // not the kernel driver

    // A module seen only under the generic class joins the table as a driver module.
    Bus::Instance().Plug(0x0001, Transport::Loader);
    // Index 1 is reached without a call to GetDevices in between. The result is now 50, not the
    // 1349 that the WinUSB module gave.
    EXPECT_EQ(DEB_BufTest(1, 0, 0, data, 4), 50u);
    GuardPage noAccess(false);
    // The same call with an unreachable buffer gives 998, so the buffer is checked before the 50
    // is returned.
    EXPECT_EQ(DEB_BufTest(1, 0, 0, noAccess.get(), 4), 998u);
}

} // namespace
} // namespace korixtest
