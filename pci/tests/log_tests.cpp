#include "talmor_fixture.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace talmortest {
namespace {

using talmor::TLogThread;
constexpr os::Hive kHive = os::Hive::CurrentUser;
const os::WString kKey = u"Software\\NORVEX\\TALMOR\\";

os::WString ValueName(unsigned n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", n);
    return Wide(buf);
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TestRegistry::Disposable()) GTEST_SKIP() << "not a disposable registry";
    }
    std::vector<os::WString> Lines(unsigned n) {
        std::vector<os::WString> out;
        for (unsigned i = 0; i < n; ++i) {
            os::WString line;
            if (!TestRegistry::GetString(kHive, kKey, ValueName(i), &line)) break;
            out.push_back(line);
        }
        return out;
    }
    std::uint32_t Count() {
        std::uint32_t n = 0xFFFFFFFF;
        TestRegistry::GetDword(kHive, kKey, u"", &n);
        return n;
    }
    TestRegistry registry_;
};

// Destroy right after posting: the kill request queues behind the lines, so every
// line is written, numbered in order, with the count in the default value.
TEST_F(LogTest, DestroyWritesEveryQueuedLineInOrder) {
    for (unsigned n : {3u, 200u}) {
        registry_.Clear();
        {
            TLogThread log;
            for (unsigned i = 0; i < n; ++i)
                log.PostLog(u"line " + Wide(std::to_string(i)));
        }
        const auto lines = Lines(n + 1);
        ASSERT_EQ(lines.size(), n);
        for (unsigned i = 0; i < n; ++i)
            EXPECT_EQ(lines[i], u"line " + Wide(std::to_string(i)));
        EXPECT_EQ(Count(), n);
    }
}

TEST_F(LogTest, NoLineNeverCreatesTheKey) {
    { TLogThread log; }
    EXPECT_FALSE(TestRegistry::KeyExists(kHive, kKey));
}

TEST_F(LogTest, EachStartNumbersFromZeroAndLeavesHigherValues) {
    {
        TLogThread log;
        for (auto s : {u"a", u"b", u"c"})
            log.PostLog(s);
    }
    {
        TLogThread log;
        log.PostLog(u"new");
    }
    EXPECT_EQ(Lines(4), (std::vector<os::WString>{u"new", u"b", u"c"}));
    EXPECT_EQ(Count(), 1u);
}

TEST_F(LogTest, ThreadedLinesFromManyThreadsAreAllWrittenOnce) {
    constexpr unsigned kThreads = 4, kEach = 50;
    {
        TLogThread log;
        std::vector<std::thread> posters;
        for (unsigned t = 0; t < kThreads; ++t)
            posters.emplace_back([&log, t] {
                for (unsigned i = 0; i < kEach; ++i)
                    log.PostLog(Wide(std::to_string(t) + ":" + std::to_string(i)));
            });
        for (auto& p : posters)
            p.join();
    }
    const auto lines = Lines(kThreads * kEach + 1);
    EXPECT_EQ(lines.size(), kThreads * kEach);
    EXPECT_EQ(std::set<os::WString>(lines.begin(), lines.end()).size(), kThreads * kEach);
    EXPECT_EQ(Count(), kThreads * kEach);
}

TEST_F(LogTest, WrittenLinksAreReusedForLaterLines) {
    TLogThread log;
    for (int round = 0; round < 3; ++round) {
        log.PostLog(u"again");
        // Wait (without a deadline of its own) until the writer has recycled the link.
        while (log.SpareLinks() != 1 || log.QueuedLines() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(log.SpareLinks(), 1u);
}

TEST_F(LogTest, PostingWithoutALogThreadDoesNothing) {
    talmor::StopLog(false);
    ASSERT_EQ(talmor::LogThread(), nullptr);
    talmor::PostLog(u"nobody listens");
    EXPECT_FALSE(TestRegistry::KeyExists(kHive, kKey));
}

#ifndef _WIN32
// A key that cannot be created ends the writer quietly; posting still never blocks and
// destroy frees what stayed queued (the sanitizer build checks for leaks).
TEST_F(LogTest, UnopenableKeyEndsTheWriterQuietly) {
    const std::string blocked =
        std::string(std::getenv("TALMOR_REGISTRY_DIR")) + "/HKEY_CURRENT_USER";
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    {
        TLogThread log;
        for (int i = 0; i < 10; ++i)
            log.PostLog(u"line");
    }
    std::remove(blocked.c_str());
    EXPECT_FALSE(TestRegistry::KeyExists(kHive, kKey));
}
#endif

// The library's own log thread lives from start-up to shut-down.
class LibraryLogTest : public TalmorTest {};
TEST_F(LibraryLogTest, StartUpStartsAndShutDownEndsTheLogThread) {
    if (!TestRegistry::Disposable()) GTEST_SKIP();
    TestRegistry registry;
    talmor::LibraryStart();
    ASSERT_NE(talmor::LogThread(), nullptr);
    talmor::PostLog(u"posted through the library");
    talmor::LibraryStop();
    EXPECT_EQ(talmor::LogThread(), nullptr);
    os::WString line;
    ASSERT_TRUE(TestRegistry::GetString(kHive, kKey, u"00000000", &line));
    EXPECT_EQ(line, u"posted through the library");
}

} // namespace
} // namespace talmortest
