// ADC calibration tables through the public functions against simulated scanning modules:
// the table query, the computed tables (":AUTO:", ":NORM:", ":1TO1:", ":NONE:") and their
// arithmetic, calibration and save files on disk, the passes' work blocks and the upload's
// chunks on both bus speeds, the configuration block restored, and the bad inputs.
#include "sim_fixture.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace korixtest {
namespace {

namespace fs = std::filesystem;
using korixsim::CalCommit;

constexpr std::size_t kEntries = 65536;

// Scanning modules, each test with a temporary directory of its own.
class Calibration : public TempDirTest {
  protected:
    // speed: 2 high speed, 1 full speed.
    static std::shared_ptr<Module> AttachOpen(std::uint16_t pid, std::uint32_t speed = 2) {
        auto m = Bus::Instance().Plug(pid, Transport::CyUSB3);
        m->SetUSBSpeed(speed);
        GetDevices();
        m->ClearTranscript();
        return m;
    }
};

std::vector<std::uint8_t> Block(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set,
                                std::size_t size = 20) {
    std::vector<std::uint8_t> b(size, 0);
    for (auto [at, v] : set)
        b[at] = v;
    return b;
}

std::vector<std::uint16_t> Identity() {
    std::vector<std::uint16_t> t(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i)
        t[i] = static_cast<std::uint16_t>(i);
    return t;
}

// A table unlike the identity, so that a load shows.
std::vector<std::uint16_t> Pattern(std::uint16_t key) {
    std::vector<std::uint16_t> t(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i)
        t[i] = static_cast<std::uint16_t>(i ^ key);
    return t;
}

std::vector<std::uint8_t> FileBytes(const std::vector<std::vector<std::uint16_t>>& tables) {
    std::vector<std::uint8_t> bytes;
    for (const auto& t : tables)
        for (std::uint16_t e : t) {
            bytes.push_back(static_cast<std::uint8_t>(e));
            bytes.push_back(static_cast<std::uint8_t>(e >> 8));
        }
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The blocks written with request 0xBE, in order.
std::vector<std::vector<std::uint8_t>> ConfigWrites(const std::shared_ptr<Module>& m) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Transfer& t : Requests(m, 0xBE))
        out.push_back(t.data);
    return out;
}

// Checks the commits of one upload starting at `at`: the priming chunk, then the chunks of
// `chunk` entries in order, all into one table.
void ExpectUpload(const std::vector<CalCommit>& commits, std::size_t at, std::uint16_t chunk,
                  std::size_t count, bool bipolar) {
    ASSERT_GE(commits.size(), at + count);
    for (std::size_t k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        const CalCommit& c = commits[at + k];
        EXPECT_EQ(c.value, k == 0 ? 0 : (k - 1) * chunk);
        EXPECT_EQ(c.index, chunk);
        EXPECT_EQ(c.bytes, 2u * chunk);
        EXPECT_EQ(c.bipolar, bipolar);
    }
}

// Volts of channel 0 as a scan reads them.
double ChannelVolts() {
    double v = 0;
    EXPECT_EQ(ADC_GetChannelV(0, 0, &v), 0u);
    return v;
}

// ---------------------------------------------------------------------------------------
// The query and the modules that cannot take tables

TEST_F(Calibration, QueryAsksForOneByteAndWantsBB) {
    struct Case {
        std::vector<std::uint8_t> reply;
        std::uint32_t result;
    };
    for (const Case& c : {Case{{0xBB}, 0}, Case{{0xBA}, 50}, Case{{}, 50}, Case{{0x00}, 50},
                          Case{{0xBB, 0x00}, 0}}) {
        SCOPED_TRACE(c.result);
        Fresh();
        auto m = AttachOpen(0x8040);
        m->SetCalQueryReply(c.reply);
        EXPECT_EQ(ADC_QueryCal(0), c.result);
        const auto q = Requests(m, 0xBA);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].setup.RequestType, 0xC0);
        EXPECT_EQ(q[0].setup.Value, 0);
        EXPECT_EQ(q[0].setup.Index, 0);
        EXPECT_EQ(q[0].setup.Length, 1);
    }
}

TEST_F(Calibration, ModulesWithoutADCOrTablesAreRefusedBeforeAnythingHappens) {
    auto dio = AttachOpen(0x8001);
    EXPECT_EQ(ADC_QueryCal(0), 1349u);
    EXPECT_EQ(ADC_SetCal(0, ":AUTO:"), 1349u);
    EXPECT_EQ(ADC_SetCalAndSave(0, ":1TO1:", Path("save.bin").c_str()), 1349u);
    EXPECT_TRUE(Requests(dio, 0xBA).empty());
    EXPECT_FALSE(fs::exists(Path("save.bin")));

    Fresh();
    auto m = AttachOpen(0x8040);
    m->SetCalQueryReply({0xBA});
    m->SetCalibrationTable(true, Pattern(0x1234));
    EXPECT_EQ(ADC_SetCalAndSave(0, ":1TO1:", Path("save.bin").c_str()), 50u);
    EXPECT_EQ(ADC_SetCal(0, ":AUTO:"), 50u);
    EXPECT_FALSE(fs::exists(Path("save.bin")));
    EXPECT_TRUE(ConfigWrites(m).empty());
    EXPECT_TRUE(m->CalibrationCommits().empty());
    EXPECT_EQ(m->CalibrationTable(true), Pattern(0x1234));
}

TEST_F(Calibration, BadNamesAndNamePointersLoadNothing) {
    auto m = AttachOpen(0x8040);
    GuardPage unreadable(false);
    const auto* noName = static_cast<const char*>(unreadable.get());
    const std::string save = Path("save.bin");
    WriteFile(save, {1, 2, 3});
    struct Case {
        const char* cal;
        const char* save;
        std::uint32_t result;
    };
    for (const Case& c :
         {Case{":auto:", nullptr, 126}, Case{":AUTO", nullptr, 126}, Case{":", save.c_str(), 126},
          Case{":FILE.BIN", nullptr, 126}, Case{nullptr, nullptr, 87}, Case{noName, nullptr, 998},
          Case{":1TO1:", noName, 998}}) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(ADC_SetCalAndSave(0, c.cal, c.save), c.result);
    }
    EXPECT_EQ(ADC_SetCal(0, nullptr), 87u);
    EXPECT_EQ(ADC_SetCal(0, noName), 998u);
    EXPECT_TRUE(m->CalibrationCommits().empty());
    EXPECT_TRUE(ConfigWrites(m).empty());
    // A name that is not special leaves the save file as it was.
    EXPECT_EQ(ReadFile(save), (std::vector<std::uint8_t>{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------
// Automatic calibration

TEST_F(Calibration, AutoRemovesTheConverterErrorAndNoneBringsItBack) {
    auto m = AttachOpen(0x8040);
    m->SetAnalogLevel(0, 7.5);
    const auto unipolar = Block({{0, 0}, {18, 0x00}, {19, 16}});
    const auto bipolar = Block({{0, 1}, {18, 0x00}, {19, 16}});

    m->SetAdcConfig(unipolar);
    const double uniBefore = ChannelVolts() - 7.5;
    m->SetAnalogLevel(0, -3.3);
    m->SetAdcConfig(bipolar);
    const double biBefore = ChannelVolts() + 3.3;
    // The uncalibrated converter: gain +0.2 %, offset +40 counts.
    EXPECT_GT(std::fabs(uniBefore), 0.02);
    EXPECT_GT(std::fabs(biBefore), 0.02);

    // (A scan leaves its trigger bit in the block.)
    auto held = m->AdcConfig();
    ASSERT_EQ(ADC_SetCal(0, ":AUTO:"), 0u);
    EXPECT_EQ(m->AdcConfig(), held) << "the block is restored";
    EXPECT_LT(std::fabs(ChannelVolts() + 3.3), 0.0005);
    m->SetAnalogLevel(0, 7.5);
    m->SetAdcConfig(unipolar);
    EXPECT_LT(std::fabs(ChannelVolts() - 7.5), 0.0005);

    held = m->AdcConfig();
    ASSERT_EQ(ADC_SetCal(0, ":NONE:"), 0u);
    EXPECT_EQ(m->AdcConfig(), held);
    EXPECT_DOUBLE_EQ(ChannelVolts() - 7.5, uniBefore);
    EXPECT_EQ(m->CalibrationTable(false), Identity());
    EXPECT_EQ(m->CalibrationTable(true), Identity());
}

TEST_F(Calibration, AutoPassesOnAHighSpeedBus) {
    auto m = AttachOpen(0x8040);
    const auto held = Block({{0, 3}, {16, 0}, {17, 2}, {18, 0x31}, {19, 7}});
    m->SetAdcConfig(held);
    ASSERT_EQ(ADC_SetCal(0, ":AUTO:"), 0u);

    // Per pass: the work block, then the references (each written by the calibration and
    // again by its scan), the second reference first; at the end the block held before.
    const auto pass1 = Block({{0, 1}, {16, 5}});
    const auto high1 = Block({{0, 1}, {16, 7}, {17, 4}, {18, 0}, {19, 255}});
    const auto low1 = Block({{0, 1}, {16, 5}, {17, 4}, {18, 0}, {19, 255}});
    const auto pass2 = Block({{16, 1}});
    const auto high2 = Block({{16, 3}, {17, 4}, {18, 0}, {19, 255}});
    const auto low2 = Block({{16, 1}, {17, 4}, {18, 0}, {19, 255}});
    EXPECT_EQ(ConfigWrites(m),
              (std::vector<std::vector<std::uint8_t>>{pass1, high1, high1, low1, low1, pass2, high2,
                                                      high2, low2, low2, held}));
    // The stored high reference: two bytes of the EEPROM at 0x1DF2.
    const auto eeprom = Requests(m, 0xA2);
    ASSERT_EQ(eeprom.size(), 1u);
    EXPECT_EQ(eeprom[0].setup.RequestType, 0xC0);
    EXPECT_EQ(eeprom[0].setup.Value, 0x1DF2);
    EXPECT_EQ(eeprom[0].setup.Index, 0);
    EXPECT_EQ(eeprom[0].setup.Length, 2);
    // Each reference is one scan of 256 samples.
    const auto arms = Requests(m, 0xBC);
    ASSERT_EQ(arms.size(), 4u);
    for (const Transfer& t : arms)
        EXPECT_EQ(t.setup.Index, 256);

    // Four uploads (identity, line; identity, line) of 129 chunks of 512 entries.
    const auto commits = m->CalibrationCommits();
    ASSERT_EQ(commits.size(), 4u * 129);
    for (std::size_t u = 0; u < 4; ++u) {
        SCOPED_TRACE(u);
        ExpectUpload(commits, u * 129, 512, 129, u < 2);
    }
    EXPECT_EQ(commits[128].value, 65024);
}

TEST_F(Calibration, AutoOnAFullSpeedBusScansTheReferences64Times) {
    auto m = AttachOpen(0x8040, 1);
    ASSERT_EQ(ADC_SetCal(0, ":AUTO:"), 0u);
    const auto commits = m->CalibrationCommits();
    ASSERT_EQ(commits.size(), 4u * 1025);
    for (std::size_t u = 0; u < 4; ++u) {
        SCOPED_TRACE(u);
        ExpectUpload(commits, u * 1025, 64, 1025, u < 2);
    }
    // The transcript keeps the newest requests: at least the second pass's two scans.
    const auto arms = Requests(m, 0xBC);
    ASSERT_GE(arms.size(), 2u);
    for (const Transfer& t : arms)
        EXPECT_EQ(t.setup.Index, 64);
    for (const Transfer& t : Requests(m, 0xBE))
        if (t.data[17] == 4) {
            EXPECT_EQ(t.data[19], 63);
        }
}

TEST_F(Calibration, AutoTableFitsTheReferencesRoundsHalvesToEvenAndClips) {
    auto m = AttachOpen(0x8040);
    m->SetEeprom(0x1DF2, {0x78, 0xEA}); // 60024
    ASSERT_EQ(ADC_SetCal(0, ":AUTO:"), 0u);
    // Bipolar pass: references read 62946 and 32874 (ideal 62780 and 32768).  Entries
    // 4055 and 6561 fall on halves (4006.5, 6507.5); entry 0 lies at -40.4.
    const auto bi = m->CalibrationTable(true);
    EXPECT_EQ(bi[0], 0);
    EXPECT_EQ(bi[4055], 4006);
    EXPECT_EQ(bi[6561], 6508);
    EXPECT_EQ(bi[9067], 9008);
    EXPECT_EQ(bi[32874], 32768);
    EXPECT_EQ(bi[62946], 62780);
    EXPECT_EQ(bi[65535], 65364);
    // Unipolar pass: references read 60184 and 40 (ideal 60024 and 0).
    const auto uni = m->CalibrationTable(false);
    EXPECT_EQ(uni[0], 0);
    EXPECT_EQ(uni[39], 0);
    EXPECT_EQ(uni[40], 0);
    EXPECT_EQ(uni[41], 1);
    EXPECT_EQ(uni[100], 60);
    EXPECT_EQ(uni[60184], 60024);
    EXPECT_EQ(uni[65535], 65364);
}

TEST_F(Calibration, AutoRefusesReferencesItCannotFit) {
    struct Case {
        std::uint16_t stored;   // what the module's references are made from
        std::uint16_t reported; // what the EEPROM read answers
    };
    // 55000 reported: the second reference reads about 5170 counts from its ideal on the
    // bipolar pass.  1 stored and reported: both references read the same, no line.
    for (const Case& c : {Case{65000, 55000}, Case{1, 1}}) {
        SCOPED_TRACE(c.reported);
        Fresh();
        auto m = AttachOpen(0x8040);
        m->SetEeprom(0x1DF2, {static_cast<std::uint8_t>(c.stored),
                              static_cast<std::uint8_t>(c.stored >> 8)});
        const std::uint16_t reported = c.reported;
        m->OnRequest(0xA2, [reported](Module&, const SetupPacket&, std::vector<std::uint8_t>& d) {
            d = {static_cast<std::uint8_t>(reported), static_cast<std::uint8_t>(reported >> 8)};
            return 0u;
        });
        const auto held = Block({{0, 1}, {18, 0x20}, {19, 4}});
        m->SetAdcConfig(held);
        m->SetCalibrationTable(true, Pattern(0x00FF));
        const std::string save = Path("save.bin");
        EXPECT_EQ(ADC_SetCalAndSave(0, ":AUTO:", save.c_str()), 13u);
        EXPECT_EQ(m->AdcConfig(), held);
        // The identity went in for the measurement; the save file holds no pass.
        EXPECT_EQ(m->CalibrationTable(true), Identity());
        EXPECT_EQ(fs::file_size(save), 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Nominal and identity tables

TEST_F(Calibration, NominalLineFromTheStoredHighReference) {
    struct Case {
        std::vector<std::uint8_t> stored;
        std::vector<std::pair<std::size_t, std::uint16_t>> entries;
    };
    const Case cases[] = {
        // 65000: the readings 66 and 65087 become 0 and 65000; below 66 clipped to 0.
        {{0xE8, 0xFD}, {{0, 0}, {65, 0}, {66, 0}, {100, 34}, {65087, 65000}, {65535, 65448}}},
        // 65534: the top clipped to 65535.
        {{0xFE, 0xFF}, {{65087, 65534}, {65500, 65535}, {65535, 65535}}},
        // 0xFFFF (erased) and 0: 65102.80704.
        {{0xFF, 0xFF}, {{65087, 65103}, {32576, 32551}}},
        {{0x00, 0x00}, {{65087, 65103}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.front().second);
        Fresh();
        auto m = AttachOpen(0x8040);
        m->SetEeprom(0x1DF2, c.stored);
        ASSERT_EQ(ADC_SetCal(0, ":NORM:"), 0u);
        const auto bi = m->CalibrationTable(true);
        EXPECT_EQ(bi, m->CalibrationTable(false));
        for (auto [i, v] : c.entries)
            EXPECT_EQ(bi[i], v) << "entry " << i;
    }
}

TEST_F(Calibration, IdentityOnAFullSpeedBusInChunksOf64WithTheSaveFile) {
    auto m = AttachOpen(0x8040, 1);
    const auto held = Block({{0, 1}, {16, 5}, {18, 0x10}});
    m->SetAdcConfig(held);
    m->SetCalibrationTable(true, Pattern(0x0F0F));
    m->SetCalibrationTable(false, Pattern(0xF0F0));
    const std::string save = Path("save.bin");
    WriteFile(save, std::vector<std::uint8_t>(300000, 0xAA)); // replaced, not appended to
    ASSERT_EQ(ADC_SetCalAndSave(0, ":1TO1:", save.c_str()), 0u);

    EXPECT_EQ(m->CalibrationTable(true), Identity());
    EXPECT_EQ(m->CalibrationTable(false), Identity());
    EXPECT_EQ(ReadFile(save), FileBytes({Identity(), Identity()}));
    EXPECT_EQ(ConfigWrites(m),
              (std::vector<std::vector<std::uint8_t>>{Block({{16, 5}}), Block({{16, 1}}), held}));
    const auto commits = m->CalibrationCommits();
    ASSERT_EQ(commits.size(), 2u * 1025);
    ExpectUpload(commits, 0, 64, 1025, true);
    ExpectUpload(commits, 1025, 64, 1025, false);
    EXPECT_EQ(commits[1024].value, 65472);
}

// ---------------------------------------------------------------------------------------
// Calibration files

TEST_F(Calibration, TwoTableFileLoadsBothPassesAndCanBeItsOwnSaveFile) {
    auto m = AttachOpen(0x8040);
    const auto held = Block({{18, 0x10}, {19, 3}});
    m->SetAdcConfig(held);
    const auto bytes = FileBytes({Pattern(0x1111), Pattern(0x2222)});
    const std::string cal = Path("cal.bin");
    std::vector<std::uint8_t> longer = bytes;
    longer.resize(bytes.size() + 100, 0x55); // past two tables: ignored
    WriteFile(cal, longer);
    const std::string save = Path("save.bin");
    ASSERT_EQ(ADC_SetCalAndSave(0, cal.c_str(), save.c_str()), 0u);
    EXPECT_EQ(m->CalibrationTable(true), Pattern(0x1111));
    EXPECT_EQ(m->CalibrationTable(false), Pattern(0x2222));
    EXPECT_EQ(ReadFile(save), bytes);
    EXPECT_EQ(ConfigWrites(m), (std::vector<std::vector<std::uint8_t>>{Block({{0, 1}, {16, 5}}),
                                                                       Block({{16, 1}}), held}));
    EXPECT_EQ(m->CalibrationCommits().size(), 2u * 129);

    // The same file as both: read whole before it is replaced.
    m->SetCalibrationTable(true, Identity());
    ASSERT_EQ(ADC_SetCalAndSave(0, save.c_str(), save.c_str()), 0u);
    EXPECT_EQ(ReadFile(save), bytes);
    EXPECT_EQ(m->CalibrationTable(true), Pattern(0x1111));
}

TEST_F(Calibration, OneTableFileGoesUnderTheHeldBlock) {
    // 131072 bytes and 200000 bytes: one table each, the first 131072 bytes.
    for (std::size_t extra : {std::size_t{0}, std::size_t{200000 - 131072}}) {
        SCOPED_TRACE(extra);
        Fresh();
        auto m = AttachOpen(0x8040);
        const auto held = Block({{0, 1}, {16, 0}}); // range code 0 bipolar: the bipolar table
        m->SetAdcConfig(held);
        auto bytes = FileBytes({Pattern(0x3333)});
        bytes.resize(bytes.size() + extra, 0x77);
        const std::string cal = Path("one.bin");
        WriteFile(cal, bytes);
        const std::string save = Path("save.bin");
        ASSERT_EQ(ADC_SetCalAndSave(0, cal.c_str(), save.c_str()), 0u);
        EXPECT_EQ(m->CalibrationTable(true), Pattern(0x3333));
        EXPECT_EQ(m->CalibrationTable(false), Identity());
        EXPECT_EQ(ReadFile(save), FileBytes({Pattern(0x3333)}));
        EXPECT_EQ(ConfigWrites(m), (std::vector<std::vector<std::uint8_t>>{held}));
        EXPECT_EQ(m->CalibrationCommits().size(), 129u);
    }
}

TEST_F(Calibration, FilesThatCannotBeUsedLeaveTablesAndBlock) {
    const std::string shortFile = Path("short.bin");
    WriteFile(shortFile, std::vector<std::uint8_t>(100000, 1));
    const std::string almost = Path("almost.bin");
    WriteFile(almost, std::vector<std::uint8_t>(131071, 1));
    const std::string empty = Path("empty.bin");
    WriteFile(empty, {});
    const std::string good = Path("good.bin");
    WriteFile(good, FileBytes({Pattern(1), Pattern(2)}));
    fs::create_directories(Path("folder"));
    const std::string folder = Path("folder");
    struct Case {
        std::string cal;
        std::string save; // empty: none
        std::uint32_t result;
    };
    for (const Case& c : {Case{shortFile, "", 38}, Case{almost, "", 38}, Case{empty, "", 38},
                          Case{Path("missing.bin"), "", 2}, Case{folder, "", 5},
                          Case{good, folder, 5}, Case{":1TO1:", folder, 5}}) {
        SCOPED_TRACE(c.cal + " " + c.save);
        Fresh();
        auto m = AttachOpen(0x8040);
        const auto held = Block({{0, 1}, {19, 9}});
        m->SetAdcConfig(held);
        m->SetCalibrationTable(false, Pattern(0x4444));
        EXPECT_EQ(ADC_SetCalAndSave(0, c.cal.c_str(), c.save.empty() ? nullptr : c.save.c_str()),
                  c.result);
        EXPECT_EQ(m->AdcConfig(), held);
        EXPECT_TRUE(ConfigWrites(m).empty());
        EXPECT_TRUE(m->CalibrationCommits().empty());
        EXPECT_EQ(m->CalibrationTable(false), Pattern(0x4444));
        EXPECT_EQ(m->CalibrationTable(true), Identity());
    }
}

// ---------------------------------------------------------------------------------------
// The upload

TEST_F(Calibration, UploadAdvancesByWholePacketsAndGivesUpOnRepeatedShortSends) {
    auto m = AttachOpen(0x8040);
    const auto held = Block({{0, 1}, {19, 2}});
    m->SetAdcConfig(held);
    // 600 bytes: 300 entries, one packet of 256.  The first send primes.
    m->SetCalibrationTable(true, Pattern(0x5555));
    m->ShortBulkWrites(600, 3);
    ASSERT_EQ(ADC_SetCal(0, ":NONE:"), 0u);
    EXPECT_EQ(m->CalibrationTable(true), Identity());
    auto commits = m->CalibrationCommits();
    ASSERT_GE(commits.size(), 5u);
    const std::uint16_t values[] = {0, 0, 256, 512, 1024};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(commits[k].value, values[k]) << k;
        EXPECT_EQ(commits[k].index, 512) << k;
        EXPECT_EQ(commits[k].bytes, k < 3 ? 600u : 1024u) << k;
    }
    EXPECT_EQ(commits.size(), 2u * 129 + 1);

    // Less than a packet: three such sends in a row are borne, a fourth ends the upload.
    struct Case {
        unsigned shortSends;
        std::uint32_t result;
    };
    for (const Case& c : {Case{3, 0}, Case{4, 29}}) {
        SCOPED_TRACE(c.shortSends);
        m->SetCalibrationTable(true, Pattern(0x5555));
        m->ClearCalibrationCommits();
        m->ShortBulkWrites(510, c.shortSends);
        EXPECT_EQ(ADC_SetCal(0, ":1TO1:"), c.result);
        EXPECT_EQ(m->AdcConfig(), held);
        commits = m->CalibrationCommits();
        if (c.result == 0) {
            EXPECT_EQ(m->CalibrationTable(true), Identity());
            EXPECT_EQ(commits.size(), 2u * 129 + 2);
        } else {
            EXPECT_EQ(commits.size(), 4u);
        }
        for (std::size_t k = 0; k < 4 && k < commits.size(); ++k)
            EXPECT_EQ(commits[k].value, 0) << k;
    }
}

TEST_F(Calibration, TransferFailuresEndTheOperationWithTheBlockRestored) {
    auto m = AttachOpen(0x8040);
    const auto held = Block({{0, 1}, {19, 2}});
    m->SetAdcConfig(held);
    // The first commit fails: the upload stops there.
    m->OnRequest(0xBB, [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 31u; });
    EXPECT_EQ(ADC_SetCal(0, ":NORM:"), 31u);
    EXPECT_EQ(m->AdcConfig(), held);
    EXPECT_EQ(Requests(m, 0xBB).size(), 1u);

    // A block that cannot be restored fails a calibration that otherwise succeeded.
    Fresh();
    m = AttachOpen(0x8040);
    auto writes = std::make_shared<int>(0);
    m->OnRequest(0xBE, [writes](Module&, const SetupPacket&, std::vector<std::uint8_t>&) {
        return ++*writes == 3 ? 31u : 0u;
    });
    EXPECT_EQ(ADC_SetCal(0, ":1TO1:"), 31u);
    EXPECT_EQ(*writes, 3);
}

#ifndef _WIN32
// A save file that takes no bytes (a full disk): the system's reason, after the first pass.
TEST_F(Calibration, SaveFileWriteFailureEndsTheOperation) {
    auto m = AttachOpen(0x8040);
    const auto held = Block({{0, 1}, {19, 2}});
    m->SetAdcConfig(held);
    EXPECT_EQ(ADC_SetCalAndSave(0, ":1TO1:", "/dev/full"), 112u);
    EXPECT_EQ(m->AdcConfig(), held);
    EXPECT_EQ(m->CalibrationCommits().size(), 129u);
}
#endif

} // namespace
} // namespace korixtest
