#include "talmor_fixture.h"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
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
            log.Start();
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
    {
        TLogThread started;
        started.Start();
    }
    { TLogThread neverStarted; }
    EXPECT_FALSE(TestRegistry::KeyExists(kHive, kKey));
}

// Lines posted before the thread runs wait in the queue: the thread writes them once it
// starts, or destroy writes them when it never did.
TEST_F(LogTest, LinesPostedBeforeTheThreadRunsAreWrittenLater) {
    {
        TLogThread log;
        log.PostLog(u"early 0");
        log.PostLog(u"early 1");
        EXPECT_EQ(log.QueuedLines(), 2u);
        log.Start();
        while (log.QueuedLines() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        log.PostLog(u"late");
    }
    EXPECT_EQ(Lines(4), (std::vector<os::WString>{u"early 0", u"early 1", u"late"}));
    EXPECT_EQ(Count(), 3u);

    registry_.Clear();
    {
        TLogThread log;
        log.PostLog(u"only");
    }
    EXPECT_EQ(Lines(2), (std::vector<os::WString>{u"only"}));
    EXPECT_EQ(Count(), 1u);
}

TEST_F(LogTest, EachStartNumbersFromZeroAndLeavesHigherValues) {
    {
        TLogThread log;
        log.Start();
        for (auto s : {u"a", u"b", u"c"})
            log.PostLog(s);
    }
    {
        TLogThread log;
        log.Start();
        log.PostLog(u"new");
    }
    EXPECT_EQ(Lines(4), (std::vector<os::WString>{u"new", u"b", u"c"}));
    EXPECT_EQ(Count(), 1u);
}

TEST_F(LogTest, ThreadedLinesFromManyThreadsAreAllWrittenOnce) {
    constexpr unsigned kThreads = 4, kEach = 50;
    {
        TLogThread log;
        log.Start();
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
    log.Start();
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
    for (bool start : {true, false}) {
        TLogThread log;
        if (start) log.Start();
        for (int i = 0; i < 10; ++i)
            log.PostLog(u"line");
    }
    std::remove(blocked.c_str());
    EXPECT_FALSE(TestRegistry::KeyExists(kHive, kKey));
}
#endif

// The library's log lives from start-up to shut-down; its thread starts with the first
// call from outside the loader lock.
class LibraryLogTest : public TalmorTest {
  protected:
    void TearDown() override {
        os::SetUnderLoaderLock(false);
        TalmorTest::TearDown();
    }
};

TEST_F(LibraryLogTest, TheThreadStartsWithTheFirstCallOutsideTheLoaderLock) {
    // As start-up runs on Windows: no thread is started there.
    os::SetUnderLoaderLock(true);
    Start({0xC0E8});
    ASSERT_NE(talmor::LogThread(), nullptr);
    EXPECT_EQ(BRD_GetHighestBoardIndex(), 0);
    EXPECT_FALSE(talmor::LogThread()->Started());
    os::SetUnderLoaderLock(false);

    SetLastError(1234);
    EXPECT_EQ(BRD_GetHighestBoardIndex(), 0);
    EXPECT_TRUE(talmor::LogThread()->Started());
    EXPECT_EQ(LastError(), 1234u) << "starting the thread keeps the caller's last error";
    talmor::LibraryStop();
    EXPECT_EQ(talmor::LogThread(), nullptr);
}

TEST_F(LibraryLogTest, LinesPostedThroughTheLibraryAreWrittenByShutDown) {
    if (!TestRegistry::Disposable()) GTEST_SKIP();
    TestRegistry registry;
    for (bool started : {false, true}) {
        registry.Clear();
        os::SetUnderLoaderLock(!started);
        talmor::LibraryStart();
        talmor::PostLog(u"posted through the library");
        EXPECT_EQ(talmor::LogThread()->Started(), started);
        os::SetUnderLoaderLock(false);
        talmor::LibraryStop();
        os::WString line;
        ASSERT_TRUE(TestRegistry::GetString(kHive, kKey, u"00000000", &line)) << started;
        EXPECT_EQ(line, u"posted through the library");
    }
}

// Ended under the loader lock (as at FreeLibrary) right after it was made, a thread is
// never cut short, nor ended while it may still be inside the system's thread start-up:
// it is ended only once its body has returned, where it waits for release.
TEST(LibraryThread, ThreadedEndingUnderTheLoaderLockLetsTheBodyFinish) {
    os::SetUnderLoaderLock(true);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> steps{0};
        auto thread = os::StartThread([&] {
            steps = 1;
            std::this_thread::yield();
            steps = 2;
        });
        thread->Join();
        EXPECT_EQ(steps, 2) << round;
    }
    os::SetUnderLoaderLock(false);
}

// A thread of the library starts no thread: the library may be being unloaded while its
// threads run, with the loader lock held, and a thread started then could neither begin
// nor be ended.
TEST(LibraryThread, ThreadedALibraryThreadCannotStartAThread) {
    std::atomic<bool> onLibraryThread{false}, refused{false};
    auto thread = os::StartThread([&] {
        onLibraryThread = os::OnLibraryThread();
        try {
            os::StartThread([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    thread->Join();
    EXPECT_TRUE(onLibraryThread);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(os::OnLibraryThread());
}

} // namespace
} // namespace talmortest
