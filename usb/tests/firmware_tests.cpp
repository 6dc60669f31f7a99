// Firmware upload: the list and Intel-hex parsing on their own (tables of inputs and random
// mutations), and the whole upload against simulated loader-mode modules with image files
// on disk.
#include "allocation_guard.h"
#include "hex_image.h"
#include "sim_fixture.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace korixtest {
namespace {

using norvex::test::FailNextAllocationOf;

using korix::firmware::ParseFirmwareList;
using korix::firmware::ParseIntelHex;

using Record = std::pair<std::uint16_t, std::vector<std::uint8_t>>;

// Copies each chunk's bytes out of the image, giving (address, data) pairs in file order that
// compare directly with a literal table or with a module's memory writes.
std::vector<Record> Records(const korix::firmware::THexChunks& image) {
    std::vector<Record> out;
    for (const auto& c : image.Chunks) {
        auto data = image.Data(c);
        out.emplace_back(c.Addr, std::vector<std::uint8_t>(data.begin(), data.end()));
    }
    return out;
}

// One bad line must cost the whole file, even when the lines before it are valid. A partly
// accepted image would leave a module with half its program. The lengths in the table include the
// colon: a colon plus digit pairs is odd, so ":1" with two characters is refused.
TEST(HexImage, RejectsAFileWithAnyMalformedLine) {
    const char* files[] = {
        "10000000",                      // no colon
        ":1",                            // even length
        ":0100000055A",                  // even length
        ":0100000G55AA",                 // not hexadecimal
        ":02000000AABB00 \n:00000001FF", // a space at the end of a line that is not the last
        ":0200 0000AABB0",               // a space inside
        ":::",                           // colons after the first
        ":0100000055AA\n:0100000055A\n", // the second line is even
        ":0100000055AA\nx",              // a stray character on the last line
        ":-100000055AA",
    };
    for (const char* f : files) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(ParseIntelHex(f).has_value());
    }
}

// Data is what lies between the type byte and the last byte of the line, which is dropped as the
// checksum without being verified: ":02abcd00beef00" gives BE EF at 0xABCD although its checksum
// does not add up. A line that ends right after the type, as ":00ABCD00" does, still gives a
// record, with no data.
TEST(HexImage, TakesTheDataRecordsOnly) {
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, because the "trimmed ends" text begins with a
        // NUL and needs its length of 20 given. That case also shows that trimming works on the
        // ends of the whole text, control characters included; a space at the end of an inner line
        // is refused, as the test above has it.
        std::string text;
        std::vector<Record> records;
    } cases[] = {
        {"empty", "", {}},
        {"blank", " \r\n\r\n \t", {}},
        {"end record only", ":00000001FF", {}},
        {"too short for a type", ":00\n:000000", {}},
        {"no data", ":00ABCD00", {{0xABCD, {}}}},
        {"lower case", ":02abcd00beef00", {{0xABCD, {0xBE, 0xEF}}}},
        {"extended addresses skipped",
         ":020000040001F9\n:0300100001020300\n:020000021000EC\n:01200000FF00\n:00000001FF",
         {{0x0010, {1, 2, 3}}, {0x2000, {0xFF}}}},
        {"every kind of line break and blank lines",
         ":0100000011EE\r\n\r\n:0100010022CC\r:0100020033AA\n\n:0100030044FF",
         {{0, {0x11}}, {1, {0x22}}, {2, {0x33}}, {3, {0x44}}}},
        {"trimmed ends", std::string("\0\t :0100000055AA \r\n\x01", 20), {{0, {0x55}}}},
        {"byte count not examined", ":FF0000000102FF", {{0, {1, 2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = ParseIntelHex(c.text);
        // An accepted file with no records is a value holding an empty image, not a missing one;
        // the first four cases depend on that difference.
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(Records(*image), c.records);
    }
}

// Eleven lines go in and four entries come out. Bit 15 is cleared from the product number, so 8001
// becomes 0x0001 and FFFF becomes 0x7FFF, and fewer than four digits are accepted (abc is 0x0ABC).
// A prefix or a space before the number drops the line, while spaces in the file name are kept.
TEST(HexImage, ListLines) {
    const std::string list = "; a comment=x\r\n"
                             "\r\n"
                             "8001=fw one.hex\r\n" // the name is kept as written
                             "0002=a=b\n"          // split at the first '='
                             "=x.hex\n"
                             "0003=\n"
                             "0x04=x.hex\n"
                             " 0005=x.hex\n"
                             "no equals sign\n"
                             "FFFF= padded \r"
                             "abc=last";
    auto entries = ParseFirmwareList(list);
    // Fatal on a mismatch, since the lines below index the entries.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].PID, 0x0001);
    EXPECT_EQ(entries[0].FileName, "fw one.hex");
    EXPECT_EQ(entries[1].PID, 0x0002);
    EXPECT_EQ(entries[1].FileName, "a=b");
    EXPECT_EQ(entries[2].PID, 0x7FFF);
    EXPECT_EQ(entries[2].FileName, " padded ");
    EXPECT_EQ(entries[3].PID, 0x0ABC);
    EXPECT_EQ(entries[3].FileName, "last");
    EXPECT_TRUE(ParseFirmwareList("").empty());
}

// Random changes to a valid image and list: whatever comes out stays inside its input.
TEST(HexImage, MutatedInputNeverReachesOutside) {
    const std::string hex = ":020000040000FA\r\n:10000000000102030405060708090A0B0C0D0E0F00\r\n"
                            ":0300100001020300\r\n:00000001FF\r\n";
    const std::string list = "; list\r\n8001=a.hex\r\n0002=b.hex\n";
    // The escape ends at the x, so the alphabet holds a NUL, an x and a G among its characters.
    // The sizeof below less 1 leaves out only the literal's own terminator.
    const char alphabet[] = ":0123456789ABCDEFabcdef \r\n=;\t\0xG";
    // A fixed seed, and a generator whose sequence the standard defines, make a failing round
    // repeat on the next run.
    std::mt19937 random(20261216);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        // Odd rounds start from the image and even ones from the list, but both parsers are given
        // the result, so each also meets text meant for the other.
        std::string text = round % 2 ? hex : list;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            // Deletions can in principle empty the text, and a remainder by 0 is undefined;
            // position 0 is still valid for the insertion.
            const std::size_t at = text.empty() ? 0 : random() % text.size();
            const char c = alphabet[random() % (sizeof alphabet - 1)];
            switch (random() % 3) {
            case 0:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            case 1:
                if (!text.empty()) text.erase(at, 1);
                break;
            default:
                if (!text.empty()) text[at] = c;
            }
        }
        // A copy the exact size of the text, so that the sanitizer sees any read past it.
        const std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::copy(text.begin(), text.end(), exact.get());
        const std::string_view view(exact.get(), text.size());
        if (auto image = ParseIntelHex(view)) {
            ++accepted;
            // Each decoded byte takes two digits of the text, so more bytes than half its length
            // would mean something was decoded twice or from outside.
            EXPECT_LE(image->Bytes.size(), text.size() / 2);
            for (const auto& c : image->Chunks)
                EXPECT_LE(std::size_t{c.Offset} + c.Length, image->Bytes.size());
        }
        for (const auto& entry : ParseFirmwareList(view)) {
            EXPECT_FALSE(entry.FileName.empty());
            // Whatever digits a mutation produces, the product number must come out with bit 15
            // clear, as the matching with loader modules relies on it.
            EXPECT_EQ(entry.PID & 0x8000, 0);
        }
    }
    // Without this the checks on the image could pass by never running, if the parser refused
    // everything.
    EXPECT_GT(accepted, 0); // the mutations also leave valid images
}

// Image files in a folder of their own, removed afterwards.
class Upload : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // Static, so the number keeps rising from test to test in one process and no two of them
        // share a folder.
        static std::atomic<int> counter{0};
        dir_ =
            std::filesystem::temp_directory_path() /
            ("korix_upload_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
    }
    // The error_code overload does not throw, so a file that cannot be deleted does not fail the
    // test.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        SimTest::TearDown();
    }
    // Binary mode keeps the line breaks as given; text mode on Windows would turn each \n into
    // \r\n. The stream is a temporary, so the file is flushed and closed before its path is
    // returned.
    std::string File(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string Missing() const { return (dir_ / "missing.hex").string(); }

    // A loader's memory writes, without the reset register's.
    static std::vector<Record> Loaded(const std::shared_ptr<Module>& m) {
        return m->MemoryWrites();
    }

    std::filesystem::path dir_;
};

// Extended-address records, an end record, and spaces and a line break after the last line.
const char* const kGoodHex = ":020000040000FA\r\n"
                             ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
                             ":020000021000EC\r\n"
                             ":0300100001020300\r\n"
                             ":02200000AABB00\r\n"
                             ":00000001FF  \r\n  ";
// The six lines of the text give three records. The extended addresses are passed over, not added:
// the record after segment 0x1000 stays at 0x0010 and does not move to 0x10010.
const std::vector<Record> kGoodRecords = {
    {0x0000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {0x0010, {1, 2, 3}},
    {0x2000, {0xAA, 0xBB}},
};

// Of three loaders only the first gets an image. The second has two lines, one naming a malformed
// file and one a missing file; the third's file has a space at the end of an inner line.
TEST_F(Upload, LoadsEveryMatchingLoaderModuleWhichComesBackWorking) {
    auto working = Attach(0x8013);
    auto loaderA = Bus::Instance().Plug(0x0001, Transport::Loader);
    auto loaderB = Bus::Instance().Plug(0x0002, Transport::Loader);
    auto loaderC = Bus::Instance().Plug(0x0003, Transport::Loader);
    const std::string good = File("good.hex", kGoodHex);
    // The first line is valid and the second has a G. That loader must receive no write at all,
    // which holds only if the file is parsed completely before its module is touched.
    const std::string bad = File("bad.hex", ":0100000055AA\r\n:01000100G6CC\r\n");
    const std::string spaced = File("spaced.hex", ":0100000055AA \r\n:00000001FF\r\n");
    const std::string list = "; images of this bench\r\n\r\n"
                             "8001=" +
                             good +
                             "\r\n"
                             "0002=" +
                             bad +
                             "\n"
                             "0002=" +
                             Missing() +
                             "\n"
                             "8003=" +
                             spaced +
                             "\r"
                             "not a line of the list\n";
    // The result counts loaded modules, not list lines, and the files that were refused leave the
    // last error at 0.
    EXPECT_EQ(KORIX_UploadD15LoFirmwaresByPID(list.c_str()), 1u);
    EXPECT_EQ(LastErrorValue(), 0u);

    // One memory write per data record, between holding and releasing the reset.
    EXPECT_EQ(Loaded(loaderA), kGoodRecords);
    EXPECT_EQ(loaderA->ResetHistory(), std::vector<std::uint8_t>({1, 0}));
    auto writes = Requests(loaderA, 0xA0);
    // Three data records plus the hold and the release. The order matters: the processor must be
    // stopped before its memory is overwritten and started only after the last write.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes.front().setup.RequestType, 0x40);
    EXPECT_EQ(writes.front().setup.Value, 0xE600);
    EXPECT_EQ(writes.front().setup.Index, 0);
    EXPECT_EQ(writes.front().data, std::vector<std::uint8_t>{1});
    EXPECT_EQ(writes.back().setup.Value, 0xE600);
    EXPECT_EQ(writes.back().data, std::vector<std::uint8_t>{0});
    EXPECT_EQ(loaderA->OpenHandles(), 0u);
    // Rejected files load nothing.
    EXPECT_TRUE(Requests(loaderB, 0xA0).empty());
    EXPECT_TRUE(Requests(loaderC, 0xA0).empty());

    // The loaded module re-enumerates with bit 15 set; the table sees it after a reload.
    EXPECT_FALSE(loaderA->Plugged());
    ASSERT_NE(loaderA->Successor(), nullptr);
    ASSERT_EQ(KORIX_ReloadDeviceLinks(), 0u);
    std::vector<std::uint32_t> pids;
    // Three slots are asked although two modules are expected, so that a loader wrongly given a
    // slot would show up in the list.
    for (std::uint32_t k = 0; k < 3; ++k) {
        std::uint32_t pid = 0;
        if (QueryDeviceInfo(k, &pid, nullptr, nullptr, nullptr, nullptr) == 0) pids.push_back(pid);
    }
    EXPECT_EQ(pids, std::vector<std::uint32_t>({0x8013, 0x8001}));
    // The serial number of the loader finds the module that replaced it, in slot 1 behind the
    // working one.
    EXPECT_EQ(GetDeviceBySerialNumber(loaderA->SerialNumber()), 1u);
    (void)working;
}

// 0001 and 8001 are the same product once bit 15 is cleared. The later line replaces the earlier
// one, so the module is written once, with 0x22, and never sees 0x11.
TEST_F(Upload, TheLastLineForAProductWins) {
    auto loader = Bus::Instance().Plug(0x0001, Transport::Loader);
    const std::string first = File("first.hex", ":0100000011EE\n");
    const std::string second = File("second.hex", ":0100000022DD\n");
    const std::string list = "0001=" + first + "\n8001=" + second;
    EXPECT_EQ(KORIX_UploadD15LoFirmwaresByPID(list.c_str()), 1u);
    EXPECT_EQ(Loaded(loader), std::vector<Record>({{0, {0x22}}}));
}

// A module counts once its image is written. A failed hold or open comes before any data, so it
// gives 0; a failed release comes after the last record, so it still gives 1. None of these
// failures sets the last error.
TEST_F(Upload, ModulesThatCannotBeLoaded) {
    const std::string image = File("image.hex", ":0100000011EE\n");
    const std::string list = "8001=" + image;
    struct Case {
        const char* name;
        std::function<void(Module&)> setUp;
        std::uint32_t count;
    } cases[] = {
        {"the hold fails: not counted", [](Module& m) { m.FailNext(31); }, 0},
        {"the path cannot be opened", [](Module& m) { m.RefuseOpens(true); }, 0},
        {"the release fails: counted",
         [](Module& m) {
             // The handler sees the hold, the data and the release alike, and fails only a 0
             // written to 0xE600. The check for empty data must come before d[0] is read.
             m.OnRequest(0xA0, [](Module&, const SetupPacket& s, std::vector<std::uint8_t>& d) {
                 return s.Value == 0xE600 && !d.empty() && d[0] == 0 ? 31u : 0u;
             });
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count covers every loader on the bus, so a module left from an earlier case would
        // add to the expected number.
        Fresh();
        auto loader = Bus::Instance().Plug(0x0001, Transport::Loader);
        c.setUp(*loader);
        EXPECT_EQ(KORIX_UploadD15LoFirmwaresByPID(list.c_str()), c.count);
        EXPECT_EQ(LastErrorValue(), 0u);
    }
}

TEST_F(Upload, NothingToLoad) {
    auto loader = Bus::Instance().Plug(0x0001, Transport::Loader);
    // Only blanks: this parses as a valid image without records, and must be treated like a
    // missing file rather than starting a reset with nothing to write.
    const std::string empty = File("empty.hex", "  \r\n");
    for (const std::string& list : {std::string(), "0001=" + empty, "0001=" + Missing(),
                                    std::string("0005=") + File("other.hex", ":0100000011EE")}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(KORIX_UploadD15LoFirmwaresByPID(list.c_str()), 0u);
        EXPECT_EQ(LastErrorValue(), 0u);
    }
    // Not even the reset was held in the four calls above, so a module without a usable image is
    // left undisturbed.
    EXPECT_TRUE(loader->Transcript().empty());
    // A list that cannot be read: an internal failure, the count's only failure value.
    EXPECT_EQ(KORIX_UploadD15LoFirmwaresByPID(nullptr), 0u);
    // A count of 0 is also the answer when nothing matches, so only the last error tells the two
    // apart.
    EXPECT_EQ(LastErrorValue(), 1359u);
    GuardPage noAccess(false);
    EXPECT_EQ(KORIX_UploadD15LoFirmwaresByPID(static_cast<const char*>(noAccess.get())), 0u);
    EXPECT_EQ(LastErrorValue(), 1359u);
    EXPECT_EQ(KORIX_UploadFirmware(), 50u);
}

TEST_F(Upload, AFileThatFailsWhileReadIsSkippedAndTheRestLoad) {
    auto first = Bus::Instance().Plug(0x0001, Transport::Loader);
    auto second = Bus::Instance().Plug(0x0002, Transport::Loader);
    // The first image is the one thing in the call as large as 1 MiB: holding its text
    // fails (with a failure that is not an allocation failure).
    std::string big;
    // Lines of 15 characters until 2 MiB is passed, twice the limit set below. The content is
    // valid, so without the forced failure this module would load too and the count would be 2.
    while (big.size() < (std::size_t{2} << 20))
        big += ":0100000011EE\r\n";
    const std::string list =
        "0001=" + File("big.hex", big) + "\n0002=" + File("small.hex", ":0100000022DD\n");
    // Armed only now, because building the text and writing its file need large allocations of
    // their own.
    FailNextAllocationOf(std::size_t{1} << 20);
    const std::uint32_t count = KORIX_UploadD15LoFirmwaresByPID(list.c_str());
    // Both results are kept in locals and the guard is switched off before the checks, so that
    // nothing the test framework does can change the last error or meet the forced failure.
    const std::uint32_t error = LastErrorValue();
    FailNextAllocationOf(0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Requests(first, 0xA0).empty());
    EXPECT_EQ(Loaded(second), std::vector<Record>({{0, {0x22}}}));
}

// Guards against a reader that fetches the list in blocks or looks beyond its terminator: it would
// touch the second page, and the upload would not give 1.
TEST_F(Upload, ListTextEndingAtTheEdgeOfReadableMemory) {
    // The text's terminator is the last byte before a page that cannot be read.
    auto loader = Bus::Instance().Plug(0x0001, Transport::Loader);
    const std::string list = "0001=" + File("edge.hex", ":0100000011EE");
#ifdef _WIN32
    auto* pages =
        static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old);
#else
    auto* pages = static_cast<char*>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(pages + 4096, 4096, PROT_NONE);
#endif
    // For a list of 60 characters the text starts at 4096 - 61 = 4035 and its terminator lands on
    // 4095, the last readable byte. The list must therefore stay shorter than one page.
    char* text = pages + 4096 - (list.size() + 1);
    std::copy(list.begin(), list.end(), text);
    text[list.size()] = '\0';
    EXPECT_EQ(KORIX_UploadD15LoFirmwaresByPID(text), 1u);
    EXPECT_EQ(Loaded(loader), std::vector<Record>({{0, {0x11}}}));
#ifdef _WIN32
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, both pages; munmap on the
    // other side needs the full length.
    VirtualFree(pages, 0, MEM_RELEASE);
#else
    munmap(pages, 8192);
#endif
}

} // namespace
} // namespace korixtest
