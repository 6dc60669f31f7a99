// The source set both libraries compile in: caller-memory checks, text parsing and the
// export boundary.
#include "norvex/boundary.h"
#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "norvex/library_thread.h"
#include "norvex/lines.h"
#include "norvex/sim_events.h"
#include "norvex/text.h"
#include "norvex/waveform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <optional>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Three pages: readable and writable, read-only, inaccessible.
class Pages {
  public:
    // Reserves the three pages as one block, so that a range can start in one page and end in the
    // next. Protection applies to whole pages, which is why the system's page size is asked for
    // first and every boundary is a multiple of it.
    Pages() {
#ifdef _WIN32
        SYSTEM_INFO si;
        ::GetSystemInfo(&si);
        page_ = si.dwPageSize;
        base_ = static_cast<unsigned char*>(
            ::VirtualAlloc(nullptr, 3 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        // VirtualProtect fails without a place to store the old protection, so this is passed even
        // though its value is not used.
        DWORD old;
        // The fill has to come before the protection changes: the second page cannot be written
        // once it is read-only. The third page is left out because nothing reads its contents.
        std::memset(base_, 0x5A, 2 * page_);
        ::VirtualProtect(base_ + page_, page_, PAGE_READONLY, &old);
        ::VirtualProtect(base_ + 2 * page_, page_, PAGE_NOACCESS, &old);
#else
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* p =
            ::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = static_cast<unsigned char*>(p);
        // Fills the first two pages while both can still be written, as in the Windows branch.
        std::memset(base_, 0x5A, 2 * page_);
        ::mprotect(base_ + page_, page_, PROT_READ);
        ::mprotect(base_ + 2 * page_, page_, PROT_NONE);
#endif
    }
    // VirtualFree with MEM_RELEASE takes the block's base and a size of 0, while munmap needs the
    // full length of three pages.
    ~Pages() {
#ifdef _WIN32
        ::VirtualFree(base_, 0, MEM_RELEASE);
#else
        ::munmap(base_, 3 * page_);
#endif
    }
    std::size_t page() const {
        return page_;
    }
    unsigned char* writable() const {
        return base_;
    }
    unsigned char* readOnly() const {
        return base_ + page_;
    }
    unsigned char* noAccess() const {
        return base_ + 2 * page_;
    }

  private:
    std::size_t page_ = 0;
    unsigned char* base_ = nullptr;
};

// What a range allows as a whole, which is what its most restricted page allows. One page of bytes
// starting 16 bytes into the writable page ends 16 bytes into the read-only one, so it is Read.
enum class Access { None, Read, ReadWrite };

// One range and the access expected of it. The start and the size are functions, because the
// addresses and the page size are known only once a Pages object exists, while the table is built
// before that.
struct RangeCase {
    const char* name;
    unsigned char* (*at)(const Pages&);
    // Added to a start that is not null, and may be negative: -1 from the inaccessible page is the
    // last byte of the read-only page.
    std::ptrdiff_t offset;
    std::size_t (*size)(const Pages&);
    Access expected;
};

// The size function for the rows that are exactly one page long.
std::size_t Page(const Pages& p) {
    return p.page();
}

// The rows that cross a boundary start inside one page and run one page length, so only their tail
// lies in the more restricted page. In the last row the start plus SIZE_MAX overflows to one byte
// before the start, so a check that only compared the computed end would be misled.
const RangeCase kRanges[] = {
    {"writable page", [](const Pages& p) { return p.writable(); }, 0, Page, Access::ReadWrite},
    {"one byte", [](const Pages& p) { return p.writable(); }, 7,
     [](const Pages&) -> std::size_t { return 1; }, Access::ReadWrite},
    {"read-only page", [](const Pages& p) { return p.readOnly(); }, 0, Page, Access::Read},
    {"writable into read-only", [](const Pages& p) { return p.writable(); }, 16, Page,
     Access::Read},
    {"inaccessible page", [](const Pages& p) { return p.noAccess(); }, 0, Page, Access::None},
    {"last byte before inaccessible", [](const Pages& p) { return p.noAccess(); }, -1,
     [](const Pages&) -> std::size_t { return 1; }, Access::Read},
    {"read-only into inaccessible", [](const Pages& p) { return p.readOnly(); }, 8, Page,
     Access::None},
    {"null", [](const Pages&) -> unsigned char* { return nullptr; }, 0,
     [](const Pages&) -> std::size_t { return 4; }, Access::None},
    {"wraps the address space", [](const Pages& p) { return p.writable(); }, 0,
     [](const Pages&) -> std::size_t { return SIZE_MAX; }, Access::None},
};

// Puts each range through the two checks and, where it can be copied, through the two copying
// calls, which must come to the same answer as the checks.
TEST(CallerMemory, EachRangeGivesTheAccessItsPagesAllow) {
    Pages pages;
    for (const RangeCase& c : kRanges) {
        SCOPED_TRACE(c.name);
        // A null start stays null, so that the null row tests a null pointer and not a small
        // address near it.
        unsigned char* p = c.at(pages) == nullptr ? nullptr : c.at(pages) + c.offset;
        const std::size_t n = c.size(pages);
        const bool readable = c.expected != Access::None;
        const bool writable = c.expected == Access::ReadWrite;

        EXPECT_EQ(norvex::CallerReadable(p, n), readable);
        EXPECT_EQ(norvex::CallerWritable(p, n), writable);
        // The two checks above have already run on the wrapping range; only the copies are left
        // out.
        if (n > (std::size_t{1} << 20)) continue; // no room to copy the wrapping range
        // Filled with a value other than the pages' 0x5A, so that a read that reports success
        // without copying fails the comparison below.
        std::vector<unsigned char> buf(n, 0xC3);
        EXPECT_EQ(norvex::SafeRead(buf.data(), p, n), readable);
        if (readable) {
            EXPECT_EQ(std::memcmp(buf.data(), p, n), 0);
        }
        // After a successful read the buffer holds the range's own bytes, so this write puts the
        // same contents back and the later rows still find the pages as they were filled.
        EXPECT_EQ(norvex::SafeWrite(p, buf.data(), n), writable);
    }
}

// The form with two ranges must answer for both: the pages of either one can refuse, whichever
// comes first, and an empty range refuses nothing.
TEST(CallerMemory, TwoRangesAreWritableOnlyWhenBothAre) {
    Pages pages;
    std::vector<unsigned char> big(std::size_t{600} * pages.page()); // more pages than a batch
    struct Case {
        void* a;
        std::size_t an;
        void* b;
        std::size_t bn;
        bool expected;
    };
    // The large buffer comes second in one row and first in another. In the latter the single
    // read-only byte follows 600 good pages and must still be found. A null range passes with
    // length 0 and fails with length 1.
    const Case cases[] = {
        {pages.writable(), 4, pages.writable() + 100, 64, true},
        {pages.writable(), 4, big.data(), big.size(), true},
        {big.data(), big.size(), pages.readOnly(), 1, false},
        {pages.writable(), 4, pages.readOnly(), 1, false},
        {pages.readOnly(), 4, pages.writable(), 1, false},
        {pages.writable(), 4, pages.noAccess(), 1, false},
        {nullptr, 0, pages.writable(), 8, true},
        {pages.writable(), 4, nullptr, 0, true},
        {pages.writable(), 4, nullptr, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(norvex::CallerWritable(c.a, c.an, c.b, c.bn), c.expected);
    }
    // The ranges are measured in pages, so the library's page size has to agree with the one the
    // system gave to Pages.
    EXPECT_EQ(norvex::PageSize(), pages.page());
}

// Copies five bytes to and from an address three bytes into the page, so neither the start nor the
// length is a multiple of a word.
TEST(CallerMemory, WritesAndReadsTheBytes) {
    Pages pages;
    const unsigned char in[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(norvex::SafeWrite(pages.writable() + 3, in, sizeof in));
    EXPECT_EQ(std::memcmp(pages.writable() + 3, in, sizeof in), 0);
    unsigned char out[5] = {};
    ASSERT_TRUE(norvex::SafeRead(out, pages.writable() + 3, sizeof out));
    EXPECT_EQ(std::memcmp(out, in, sizeof in), 0);
}

// A length of 0 succeeds before the pointer matters, so null and an address in the inaccessible
// page are both accepted.
TEST(CallerMemory, ZeroBytesTouchNothingEvenThroughNull) {
    Pages pages;
    EXPECT_TRUE(norvex::SafeRead(nullptr, nullptr, 0));
    EXPECT_TRUE(norvex::SafeWrite(nullptr, nullptr, 0));
    EXPECT_TRUE(norvex::CallerReadable(nullptr, 0));
    EXPECT_TRUE(norvex::CallerWritable(pages.noAccess(), 0));
}

TEST(CallerMemory, CheckingWritableLeavesTheContents) {
    Pages pages;
    std::vector<unsigned char> before(pages.writable(), pages.writable() + pages.page());
    // The last byte is made different from the rest of the page, so that a check that stored a
    // fixed value there, or copied a neighbouring byte over it, would show in the comparison.
    pages.writable()[pages.page() - 1] = 0x11;
    before.back() = 0x11;
    ASSERT_TRUE(norvex::CallerWritable(pages.writable(), pages.page()));
    EXPECT_EQ(std::memcmp(before.data(), pages.writable(), pages.page()), 0);
}

// The checks run inside calls made by an application, so neither a refused nor a successful access
// may disturb the last error it could still want to read.
TEST(CallerMemory, LastErrorIsKeptWhateverTheOutcome) {
    Pages pages;
    unsigned char buf[8];
    norvex::SetLastError(1234);
    norvex::SafeRead(buf, pages.noAccess(), sizeof buf);
    EXPECT_EQ(norvex::LastError(), 1234u);
    norvex::SafeWrite(pages.readOnly(), buf, sizeof buf);
    norvex::CallerWritable(pages.readOnly(), 8);
    EXPECT_EQ(norvex::LastError(), 1234u);
    // The earlier calls were all refused; this one succeeds, and success must not reset the value
    // to 0 either.
    norvex::SafeRead(buf, pages.writable(), sizeof buf);
    EXPECT_EQ(norvex::LastError(), 1234u);
#ifndef _WIN32
    // A failing system call sets errno, so the refused read has to put back the value it found.
    errno = 42;
    norvex::SafeRead(buf, pages.noAccess(), sizeof buf);
    EXPECT_EQ(errno, 42);
#endif
}

TEST(CallerMemory, LargeReadableRangeIsCheckedWithoutCopying) {
    // A large buffer is checked page by page, not copied.
    std::vector<unsigned char> big(std::size_t{8} << 20);
    EXPECT_TRUE(norvex::CallerWritable(big.data(), big.size()));
    // A huge range is refused at its first page that is not writable, not walked to its end.
    Pages pages;
    // On a 64-bit build this is 2^62 bytes, or 2^50 pages of 4096 bytes, which no test could wait
    // for. The answer is already known at the second page, which is read-only.
    EXPECT_FALSE(
        norvex::CallerWritable(pages.writable(), std::size_t{1} << (sizeof(std::size_t) * 8 - 2)));
}

// A text and the limits it is parsed under. maxDigits counts the digits after a prefix, so
// "0x8040" fits a limit of 4. An empty expected value means that the text is refused.
struct HexCase {
    const char* text;
    std::size_t maxDigits;
    bool allowPrefix;
    std::optional<std::uint32_t> expected;
};

TEST(Text, ParseHex) {
    // The whole text must be digits: signs, spaces and trailing letters are refused, although
    // strtoul would take some of them. FFFFFFFF is the largest 32-bit value, and a ninth digit is
    // refused, not wrapped or cut off.
    const HexCase cases[] = {
        {"8001", 4, false, 0x8001},
        {"c0e8", 4, false, 0xC0E8},
        {"C0e8", 4, false, 0xC0E8},
        {"0", 4, false, 0},
        {"0x8040", 4, true, 0x8040},
        {"0X8040", 4, true, 0x8040},
        {"0x8040", 4, false, {}},
        {"0x", 4, true, {}},
        {"", 4, false, {}},
        {"12345", 4, false, {}},
        {"FFFFFFFF", 8, false, 0xFFFFFFFF},
        {"123456789", 8, false, {}},
        {"-1", 4, false, {}},
        {"+1", 4, false, {}},
        {" 1", 4, false, {}},
        {"1g", 4, false, {}},
        {"3C", 2, false, 0x3C},
        {"3C0", 2, false, {}},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(norvex::ParseHex(c.text, c.maxDigits, c.allowPrefix), c.expected);
    }
}

TEST(Text, SplitListTrimsAndKeepsEmptyEntries) {
    using V = std::vector<std::string>;
    // A list that is empty or blank has no entries at all, unlike an empty place between commas,
    // which is an entry.
    EXPECT_EQ(norvex::SplitList(""), V{});
    EXPECT_EQ(norvex::SplitList("  \t"), V{});
    EXPECT_EQ(norvex::SplitList("8001"), V{"8001"});
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list into several macro arguments at its commas.
    EXPECT_EQ(norvex::SplitList(" 8001 , 8040/winusb,8013 "), (V{"8001", "8040/winusb", "8013"}));
    // Four entries: the doubled comma gives an empty one in second place and the comma at the end
    // gives an empty fourth, so the entries after a gap keep their positions.
    EXPECT_EQ(norvex::SplitList("8001,,8013,"), (V{"8001", "", "8013", ""}));
    EXPECT_EQ(norvex::Trim("\r\n x y \t"), "x y");
}

TEST(Text, EnvironmentVariableSeesTheProcessEnvironmentNow) {
#ifdef _WIN32
    ::SetEnvironmentVariableA("NORVEX_COMMON_TEST", "8001,8040");
#else
    ::setenv("NORVEX_COMMON_TEST", "8001,8040", 1);
#endif
    // On Windows the variable was set through the system call, which does not update the copy that
    // the C runtime's getenv reads, so the value has to come from the process environment itself.
    EXPECT_EQ(norvex::EnvironmentVariable("NORVEX_COMMON_TEST"), "8001,8040");
    EXPECT_EQ(norvex::EnvironmentVariable("NORVEX_COMMON_TEST_UNSET"), "");
}

TEST(Waveform, ParsesTheSignalSyntax) {
    using norvex::Waveform;
    struct Case {
        const char* text;
        std::optional<Waveform> expected;
    };
    // A sine takes amplitude, frequency, phase in degrees and offset, the last two being 0 when
    // left out. Negative numbers are allowed, but the frequency's size is limited to 1e9: 1e9
    // passes while 1.5e9 and -2e9 do not. Numbers must be finite, so 1e400, which overflows a
    // double, is refused. One leading plus sign is accepted and a second sign is not.
    const Case cases[] = {
        {"-2.5", Waveform::Dc(-2.5)},
        {" +2.5\t", Waveform::Dc(2.5)},
        {"1e-3", Waveform::Dc(0.001)},
        {"0", Waveform::Dc(0)},
        {"sine 4 1000", Waveform::Sine(4, 1000)},
        {"sine 4 1000 90", Waveform::Sine(4, 1000, 90)},
        {"sine 4 1000 0 1", Waveform::Sine(4, 1000, 0, 1)},
        {"  sine\t-1  -50 -90 -1 ", Waveform::Sine(-1, -50, -90, -1)},
        {"sine 1 1e9", Waveform::Sine(1, 1e9)},
        {"counting", Waveform::Counting()},
        {" counting ", Waveform::Counting()},
        // Not a waveform.
        {"", {}},
        {"   ", {}},
        {"sine", {}},
        {"sine 4", {}},
        {"sine 4 1000 0 1 2", {}},
        {"sine 4 1000 x", {}},
        {"sine4 1000", {}},
        {"Sine 4 1000", {}},
        {"sine 1 1.5e9", {}},
        {"sine 1 -2e9", {}},
        {"sine inf 50", {}},
        {"sine 1 50 nan", {}},
        {"nan", {}},
        {"inf", {}},
        {"1e400", {}},
        {"1.5V", {}},
        {"2,5", {}},
        {"1 2", {}},
        {"++1", {}},
        {"+-1", {}},
        {"0x10", {}},
        {"counting 1", {}},
        {"dac1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(norvex::ParseWaveform(c.text), c.expected);
    }
}

TEST(Waveform, GivesItsVoltsAtATime) {
    using norvex::Waveform;
    // Amplitude 4 about an offset of 1, with a period of 1 ms. A quarter period in, the sine is 1
    // and the result 4 + 1 = 5; at three quarters it is -1 and the result -4 + 1 = -3.
    const Waveform sine = Waveform::Sine(4, 1000, 0, 1);
    EXPECT_DOUBLE_EQ(sine.At(0), 1.0);
    EXPECT_DOUBLE_EQ(sine.At(0.00025), 5.0);    // a quarter period
    EXPECT_NEAR(sine.At(0.00075), -3.0, 1e-12); // three quarters
    EXPECT_DOUBLE_EQ(Waveform::Sine(2, 50, 90).At(0), 2.0);
    // At 50 Hz, 0.01 s advances the phase by 180 degrees, from -90 to 90, which gives 2 + 0.5 =
    // 2.5.
    EXPECT_DOUBLE_EQ(Waveform::Sine(2, 50, -90, 0.5).At(0.01), 2.5); // half a period on
    EXPECT_EQ(Waveform::Dc(-2.5).At(123.0), -2.5);
    // The counting waveform has no voltage of its own, so At gives 0 at any time asked here, yet
    // it does not count as steady below.
    EXPECT_EQ(Waveform::Counting().At(1.0), 0.0);
    EXPECT_TRUE(Waveform::Dc(1).Steady());
    // Steady goes by the kind of waveform: a sine of frequency 0 holds one voltage but still is
    // not steady.
    EXPECT_FALSE(Waveform::Sine(1, 0).Steady());
    EXPECT_FALSE(Waveform::Counting().Steady());
    // The largest numbers the syntax takes give infinities, never a value that is none.
    const Waveform huge = *norvex::ParseWaveform("sine 1e308 1e9 0 1e308");
    // 2.5e-10 s is a quarter period at 1e9 Hz, where 1e308 + 1e308 exceeds the largest double and
    // becomes infinity. That is accepted; a NaN is not.
    for (double t : {0.0, 2.5e-10, 0.37, 1e4})
        EXPECT_FALSE(std::isnan(huge.At(t))) << t;
}

// Lines come whole and the same wherever the text was cut into pieces.
TEST(Lines, SplitterCutsAtEveryLineBreakWhereverThePiecesFall) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V lines;
    };
    // A carriage return followed by a line feed is one break, while either alone is a break too,
    // so "a\r\r\nb" has two breaks with an empty line between them. A break at the end of the text
    // starts no further line. Spaces and tabs round a line are removed, and a line of spaces alone
    // comes as an empty one.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\n\n", {"", ""}},
        {"\n\r\n", {"", ""}},
        {"  8040/0 = 1 \t\n\t x", {"8040/0 = 1", "x"}},
        {"  \n", {""}},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        // Pieces of one character separate every carriage return from its line feed, so the
        // splitter must remember the first across two calls. The largest size gives the text
        // whole. The + 1 also lets the empty text through the loop once, to test Finish with
        // nothing fed.
        for (std::size_t piece = 1; piece <= text.size() + 1; ++piece) {
            SCOPED_TRACE(::testing::Message() << '"' << text << "\" in pieces of " << piece);
            V lines;
            // The handler receives only a view, so it copies the characters into a string of its
            // own.
            const norvex::LineHandler keep = [&](std::string_view l) { lines.emplace_back(l); };
            norvex::LineSplitter splitter;
            for (std::size_t at = 0; at < text.size(); at += piece)
                splitter.Feed(std::string_view(text).substr(at, piece), keep);
            // Has to follow the last piece: a final line without a break, such as the "b" in
            // "a\nb", is handed over only here.
            splitter.Finish(keep);
            EXPECT_EQ(lines, c.lines);
        }
    }
}

// A line longer than any buffer comes whole, never as pieces that read as lines of their own.
TEST(Lines, FileLinesComeWholeHoweverLong) {
    const std::string path = ::testing::TempDir() + "norvex_lines_test.txt";
    // 10016 characters. Cut anywhere in the spaces and trimmed, it would read as two complete
    // settings, 8040/0=1 and 8040/1=2.
    const std::string longLine = "8040/0=1" + std::string(10000, ' ') + "8040/1=2";
    // Binary mode keeps the line ends exactly as written below; text mode on Windows would add a
    // carriage return before each line feed.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Three lines: the long one, an empty one, and a last one with a leading space and no line
    // break.
    std::fputs((longLine + "\r\n\n 8040/2=3").c_str(), f);
    std::fclose(f);
    std::vector<std::string> lines;
    const norvex::LineHandler keep = [&](std::string_view l) { lines.emplace_back(l); };
    ASSERT_TRUE(norvex::ForEachLine(path, keep));
    EXPECT_EQ(lines, (std::vector<std::string>{longLine, "", "8040/2=3"}));

    // Emptied so that the count below covers only the lines found through the environment
    // variable.
    lines.clear();
#ifdef _WIN32
    ::SetEnvironmentVariableA("NORVEX_LINES_TEST", path.c_str());
#else
    ::setenv("NORVEX_LINES_TEST", path.c_str(), 1);
#endif
    EXPECT_TRUE(norvex::ForEachLineOfFileIn("NORVEX_LINES_TEST", keep));
    EXPECT_EQ(lines.size(), 3u);
    // The variable still names the file after its removal, so the next two calls test separately a
    // file that cannot be opened and a variable that is not set. Both give false and pass no line
    // to the handler.
    std::remove(path.c_str());
    EXPECT_FALSE(norvex::ForEachLineOfFileIn("NORVEX_LINES_TEST", keep)) << "no such file";
    EXPECT_FALSE(norvex::ForEachLineOfFileIn("NORVEX_LINES_TEST_UNSET", keep));
    EXPECT_EQ(lines.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// Scheduled events

const norvex::EventAction kTestActions[] = {
    {"unplug", norvex::EventArgument::kNone, ""},
    {"fail", norvex::EventArgument::kCount, "COUNT"},
    {"stall", norvex::EventArgument::kByte, "PIPE"},
    {"slow", norvex::EventArgument::kRate, "BYTES_PER_SECOND"},
};

TEST(SimEvents, ParsesEachEntry) {
    struct Case {
        const char* text;
        bool ok;
        double seconds;
        // The action's index in kTestActions: 0 unplug, 1 fail, 2 stall, 3 slow.
        std::size_t action;
        std::uint32_t target;
        // A double holds every 32-bit count exactly, so one field serves counts, bytes and rates.
        // It is 0 for an action that takes no argument.
        double argument;
    };
    // The kind of argument sets its range. A count is a whole number from 1 to 4294967295. A byte
    // may be written in hexadecimal, 0x86 being 134, but 0x186 is 390 and does not fit. A rate may
    // be a fraction, but must be finite and above 0. The target is a whole number that must fit in
    // 32 bits.
    const Case cases[] = {
        {"1.5=unplug:0", true, 1.5, 0, 0, 0},
        {" 0 = unplug : 31 ", true, 0, 0, 31, 0},
        {"2e-1=fail:3:4294967295", true, 0.2, 1, 3, 4294967295.0},
        {"3=stall:0:0x86", true, 3, 2, 0, 134},
        {"3=stall:1:2", true, 3, 2, 1, 2},
        {"0.25=slow:2:1e3", true, 0.25, 3, 2, 1000},
        {"4=slow:0:0.5", true, 4, 3, 0, 0.5},
        {"", false, 0, 0, 0, 0},
        {"unplug:0", false, 0, 0, 0, 0},    // no time
        {"-1=unplug:0", false, 0, 0, 0, 0}, // before the start
        {"+1=unplug:0", false, 0, 0, 0, 0},
        {"1,5=unplug:0", false, 0, 0, 0, 0}, // a comma is no decimal point
        {"inf=unplug:0", false, 0, 0, 0, 0},
        {"nan=unplug:0", false, 0, 0, 0, 0},
        {"1e999=unplug:0", false, 0, 0, 0, 0},
        {"0x10=unplug:0", false, 0, 0, 0, 0},
        {"1=Unplug:0", false, 0, 0, 0, 0}, // names are lower case
        {"1=replug:0", false, 0, 0, 0, 0}, // not an action of this list
        {"1=unplug", false, 0, 0, 0, 0},   // no target
        {"1=unplug:", false, 0, 0, 0, 0},
        {"1=unplug:-1", false, 0, 0, 0, 0},
        {"1=unplug:4294967296", false, 0, 0, 0, 0},
        {"1=unplug:0:1", false, 0, 0, 0, 0}, // an argument it does not take
        {"1=fail:0", false, 0, 0, 0, 0},     // an argument missing
        {"1=fail:0:0", false, 0, 0, 0, 0},
        {"1=fail:0:1.5", false, 0, 0, 0, 0},
        {"1=fail:0:4294967296", false, 0, 0, 0, 0},
        {"1=stall:0:0x186", false, 0, 0, 0, 0},
        {"1=stall:0:", false, 0, 0, 0, 0},
        {"1=slow:0:0", false, 0, 0, 0, 0},
        {"1=slow:0:-5", false, 0, 0, 0, 0},
        {"1=slow:0:inf", false, 0, 0, 0, 0},
        {"1=slow:0:5:6", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        norvex::SimEvent e;
        ASSERT_EQ(norvex::ParseEvent(c.text, kTestActions, e), c.ok);
        // After a refusal nothing is expected of the event's fields.
        if (!c.ok) continue;
        // Compared exactly: "2e-1" must give the same double as the literal 0.2, not merely one
        // near it.
        EXPECT_EQ(e.seconds, c.seconds);
        EXPECT_EQ(e.action, c.action);
        EXPECT_EQ(e.target, c.target);
        EXPECT_EQ(e.argument, c.argument);
    }
}

// Times are read the same whatever the process's locale (a locale whose decimal point is a
// comma, where one is installed).
TEST(SimEvents, TimesIgnoreTheLocale) {
    // Copied at once, because setlocale returns a pointer to storage that its later calls may
    // overwrite.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // Stops at the first locale that can be set. Where none is installed the locale stays as it
    // was, and the expectations below still hold.
    for (const char* name : {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8", "German"})
        if (std::setlocale(LC_NUMERIC, name)) break;
    norvex::SimEvent e;
    const bool dot = norvex::ParseEvent("1.25=unplug:0", kTestActions, e);
    // Taken out before the second parse, which is given the same event.
    const double seconds = e.seconds;
    const bool comma = norvex::ParseEvent("1,25=unplug:0", kTestActions, e);
    // The locale belongs to the whole process, so it is put back before anything is checked and
    // the other tests do not run under it.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_TRUE(dot);
    EXPECT_EQ(seconds, 1.25);
    EXPECT_FALSE(comma);
}

// A list with a file of events: the events in time order (list order within a time), every
// bad entry and line described once with its position, and nothing stopping the rest.
TEST(SimEvents, ListsAndFilesGiveEventsInTimeOrderAndDescribeTheBadOnes) {
    const std::string path = ::testing::TempDir() + "norvex_events_test.txt";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Five lines, of which 3 and 5 are events and 4 is bad. The comment and the blank line are
    // passed over without a message, but they still count in the line numbers.
    std::fputs("# rehearsal\r\n\r\n2=fail:1:3\r\nbogus\r\n 0.5=slow:0:100 \n", f);
    std::fclose(f);
    const std::string missing = ::testing::TempDir() + "norvex_events_missing.txt";
    std::string diagnostics;
    // The list has six entries: an event, the file, an event, an empty entry, a fail with a count
    // of 0, and a path where no file exists. An empty entry is reported, although an empty line in
    // a file is not.
    const auto events =
        norvex::ParseEventList("3=unplug:0, " + path + ", 2=unplug:1,, 1=fail:0:0, " + missing,
                               kTestActions, "TEST_EVENTS", "SLOT", &diagnostics);
    std::remove(path.c_str());
    std::vector<std::string> texts;
    for (const auto& e : events)
        texts.push_back(e.text + " @ " + e.where);
    // Two events fall at 2 seconds. The one from the file comes first because the file is entry 2
    // and the other event is entry 3.
    EXPECT_EQ(texts, (std::vector<std::string>{"0.5=slow:0:100 @ " + path + " line 5",
                                               "2=fail:1:3 @ " + path + " line 3",
                                               "2=unplug:1 @ entry 3", "3=unplug:0 @ entry 1"}));
    // The part shared by three of the four messages; it closes the parenthesis that each opens
    // before its position.
    const std::string expected = "expected SECONDS=ACTION:SLOT[:VALUE], one of unplug:SLOT, "
                                 "fail:SLOT:COUNT, stall:SLOT:PIPE, slow:SLOT:BYTES_PER_SECOND)\n";
    // Messages follow the order of the list, with those of a file at the file's place, and are not
    // sorted by time.
    EXPECT_EQ(diagnostics, "TEST_EVENTS: ignoring \"bogus\" (" + path + " line 4: " + expected +
                               "TEST_EVENTS: ignoring \"\" (entry 4: " + expected +
                               "TEST_EVENTS: ignoring \"1=fail:0:0\" (entry 5: " + expected +
                               "TEST_EVENTS: ignoring \"" + missing +
                               "\" (entry 6: neither an event nor a file that can be read)\n");
    // A null diagnostics pointer is accepted here, where the empty list gives nothing to report.
    EXPECT_TRUE(norvex::ParseEventList("", kTestActions, "TEST_EVENTS", "SLOT", nullptr).empty());
}

TEST(Boundary, FailuresBecomeInternalErrorAndPointersAreChecked) {
    // Cleared first, so that the 1359 read below can only have been set by Guarded.
    norvex::SetLastError(0);
    EXPECT_EQ(norvex::Guarded([]() -> std::uint32_t { throw std::runtime_error("x"); }), 1359u);
    EXPECT_EQ(norvex::LastError(), 1359u);
    EXPECT_EQ(norvex::Guarded([] { return std::uint32_t{5}; }), 5u);
    // GuardedValue returns the failure value its caller chose. The thrown int shows that
    // exceptions not derived from std::exception are stopped as well.
    EXPECT_EQ(norvex::GuardedValue(0xFFFFFFFFu, []() -> std::uint32_t { throw 1; }), 0xFFFFFFFFu);

    Pages pages;
    std::uint32_t v = 0;
    // The type is spelled out because it cannot be deduced from nullptr.
    EXPECT_FALSE(norvex::ReadArg<std::uint32_t>(nullptr, &v));
    EXPECT_FALSE(norvex::ReadArg(reinterpret_cast<const std::uint32_t*>(pages.noAccess()), &v));
    EXPECT_FALSE(norvex::WriteArg(reinterpret_cast<std::uint32_t*>(pages.readOnly()), 7u));
    // The start of a page is aligned for any basic type, so it can serve as an ordinary 32-bit
    // argument.
    auto* slot = reinterpret_cast<std::uint32_t*>(pages.writable());
    EXPECT_TRUE(norvex::WriteArg(slot, 0x12345678u));
    EXPECT_TRUE(norvex::ReadArg(slot, &v));
    EXPECT_EQ(v, 0x12345678u);
}

#ifdef _WIN32
// A thread made while another thread holds the loader lock cannot begin until the lock is
// released.  An unload that begins meanwhile gives it up: the maker is told so at once (it
// does not wait for the lock), and the thread, when it begins, runs nothing of its body.
using LockFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using UnlockFn = LONG(NTAPI*)(ULONG, ULONG_PTR);

// The system's own way to hold the loader lock, as an unload does.
struct LoaderLock {
    // Stays null if the system library does not export the function, which is why both tests
    // assert the two pointers before they use them.
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
    // Only looks the functions up; the lock itself is taken and released by the tests, at the
    // points where their order of steps needs it.
    LoaderLock() {
        const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
        lock = reinterpret_cast<LockFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrLockLoaderLock")));
        unlock = reinterpret_cast<UnlockFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    }
};

TEST(LibraryThread, ThreadedAThreadThatCannotBeginBeforeAnUnloadIsGivenUp) {
    const LoaderLock loader;
    const auto lockLoader = loader.lock;
    const auto unlockLoader = loader.unlock;
    ASSERT_TRUE(lockLoader != nullptr && unlockLoader != nullptr);

    std::atomic<bool> alive{false}, go{false}, ran{false};
    std::atomic<int> outcome{0}; // 1 made, 2 given up
    // Started before the lock is taken, because this thread too needs the loader lock to begin. It
    // then waits for go, so that it makes the library's thread only while the lock is held.
    std::thread maker([&] {
        alive = true;
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            norvex::LibraryThread t([&] { ran = true; });
            outcome = 1;
        } catch (const norvex::LibraryUnloading&) {
            outcome = 2;
        }
    });
    while (!alive)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // past its start
    // Filled in when the lock is taken, and needed again to release it.
    ULONG_PTR cookie = 0;
    ASSERT_EQ(lockLoader(0, nullptr, &cookie), 0);
    go = true;
    // Gives the maker time to reach the constructor and wait there for a thread that cannot start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = outcome; // the new thread cannot have begun
    norvex::SetLibraryUnloading(true);
    // A limit, so that a maker that is never released fails the test instead of leaving it waiting
    // with the loader lock held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outcome == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Called while the lock is still held, and so before the given-up thread can begin.
    norvex::KeepLibraryForAbandonedThreads();
    // Cleared before the lock is released, so the thread begins with no unload in progress. It
    // must still skip its body, which shows that being given up stays with the thread and does not
    // depend on this state.
    norvex::SetLibraryUnloading(false);
    unlockLoader(0, cookie);
    // Must come after the lock is released: the maker needs the loader lock to exit, so joining it
    // earlier would deadlock.
    maker.join();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(outcome, 2);
    // Once the lock is free the thread begins, and ends without running its body.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ran);
    // A thread made after the unload is over begins as ever.
    std::atomic<bool> later{false};
    norvex::LibraryThread t([&] { later = true; });
    t.Join();
    EXPECT_TRUE(later);
}

// A join releases a thread whose body is done, and waits for its exit, which takes the
// loader lock.  When an unload takes that lock first (a callback ending its acquisition
// while FreeLibrary ends the library's threads, and waits for that callback), the join
// gives the thread up instead of waiting for an exit that cannot come before the unload
// is over; the thread exits once the lock is free.
TEST(LibraryThread, ThreadedAJoinOvertakenByAnUnloadGivesItsThreadUp) {
    const LoaderLock loader;
    ASSERT_TRUE(loader.lock != nullptr && loader.unlock != nullptr);
    std::atomic<bool> bodyDone{false}, alive{false}, go{false}, joined{false};
    // Its body ends at once, so what remains for the join is the thread's exit, the step that
    // needs the loader lock.
    auto t = std::make_unique<norvex::LibraryThread>([&] { bodyDone = true; });
    std::thread joiner([&] {
        // Past its start, and past what its first wait binds under the loader lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        alive = true;
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t->Join();
        joined = true;
    });
    // Both threads must be past their start before the lock is taken. Otherwise the body might not
    // have run, or the joiner could not begin, and the join would not be waiting for an exit.
    while (!bodyDone || !alive)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ULONG_PTR cookie = 0;
    ASSERT_EQ(loader.lock(0, nullptr, &cookie), 0);
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool before = joined; // the released thread cannot exit under the lock
    norvex::SetLibraryUnloading(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!joined && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read while the lock is still held. Once it is released the thread can exit and an ordinary
    // join would finish too, so a later reading would prove nothing.
    const bool after = joined;
    norvex::KeepLibraryForAbandonedThreads();
    norvex::SetLibraryUnloading(false);
    loader.unlock(0, cookie);
    // The joiner's own exit needs the loader lock, so it is joined only after the release.
    joiner.join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
}
#endif

} // namespace
