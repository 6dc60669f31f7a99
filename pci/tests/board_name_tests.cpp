#include "allocation_guard.h"
#include "board_list.h"
#include "talmor_fixture.h"

namespace talmortest {
namespace {

constexpr os::Hive kHklm = os::Hive::LocalMachine;
const os::WString kCardlist = u"Software\\NorvexTest\\Cardlist";

class BoardNameTest : public TalmorTest {
  protected:
    void SetUp() override {
        TalmorTest::SetUp();
        if (!TestRegistry::Disposable()) GTEST_SKIP() << "not a disposable registry";
        registry_ = std::make_unique<TestRegistry>();
        Start({0xC0E8, 0x0C40});
    }
    void TearDown() override {
        registry_.reset();
        TalmorTest::TearDown();
    }
    // The board finder's list, as it writes it.
    void WriteBoardList() {
        TestRegistry::SetString(kHklm, u"Software\\BoardScout", u"Company", u"NorvexTest");
        TestRegistry::SetString(kHklm, kCardlist, u"C0E8", u"NORVEX PX-3216 analog card");
    }
    std::unique_ptr<TestRegistry> registry_;
};

const os::WString kName = u"NORVEX PX-3216 analog card";

os::WString Text(const TALMOR_WCHAR* p, std::size_t n) {
    return os::WString(reinterpret_cast<const char16_t*>(p), n);
}

TEST_F(BoardNameTest, NameReadBackFromTheBoardList) {
    WriteBoardList();
    TALMOR_WCHAR buf[32];
    std::fill(std::begin(buf), std::end(buf), TALMOR_WCHAR(0xFFFF));
    std::uint32_t length = 0;
    EXPECT_EQ(BRD_GetNameW(0, 32, buf, &length), 0u);
    EXPECT_EQ(length, kName.size());
    EXPECT_EQ(Text(buf, kName.size()), kName);
    for (std::size_t i = kName.size(); i < 32; ++i)
        EXPECT_EQ(buf[i], 0) << "zero fill at " << i;

    char ansi[32];
    std::fill(std::begin(ansi), std::end(ansi), 'x');
    EXPECT_EQ(BRD_GetNameA(0, 32, ansi, &length), 0u);
    EXPECT_EQ(length, kName.size());
    EXPECT_STREQ(ansi, "NORVEX PX-3216 analog card");
}

TEST_F(BoardNameTest, ShortBuffersGetTheStartAndTheFullLength) {
    WriteBoardList();
    TALMOR_WCHAR buf[5] = {9, 9, 9, 9, 9};
    std::uint32_t length = 0;
    EXPECT_EQ(BRD_GetNameW(0, 4, buf, &length), 0u);
    EXPECT_EQ(length, kName.size());
    EXPECT_EQ(Text(buf, 4), u"NORV");
    EXPECT_EQ(buf[4], 9) << "nothing past NameLength";

    length = 0;
    EXPECT_EQ(BRD_GetNameW(0, 0, nullptr, &length), 0u);
    EXPECT_EQ(length, kName.size());
    EXPECT_EQ(BRD_GetNameW(0, 4, buf, nullptr), 0u);

    char ansi[5] = "zzzz";
    EXPECT_EQ(BRD_GetNameA(0, 3, ansi, &length), 0u);
    EXPECT_EQ(std::string(ansi, 4), "NORz");
}

TEST_F(BoardNameTest, MissingEntriesAndKeys) {
    TALMOR_WCHAR buf[8];
    std::uint32_t length = 99;
    // No board finder on this machine.
    EXPECT_EQ(BRD_GetNameW(0, 8, buf, &length), TALMOR_ERROR_BAD_NET_NAME);
    EXPECT_EQ(length, 0u);
    // The company key named by the list is missing.
    TestRegistry::SetString(kHklm, u"Software\\BoardScout", u"Company", u"NorvexTest");
    EXPECT_EQ(BRD_GetNameW(0, 8, buf, &length), TALMOR_ERROR_BAD_NET_NAME);
    // A card type the list does not name: empty name.
    WriteBoardList();
    std::fill(std::begin(buf), std::end(buf), TALMOR_WCHAR(7));
    length = 99;
    EXPECT_EQ(BRD_GetNameW(1, 8, buf, &length), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Text(buf, 8), os::WString(8, u'\0'));
    EXPECT_EQ(BRD_GetNameW(2, 8, buf, &length), TALMOR_ERROR_INVALID_INDEX);
}

// The registry hands a value's bytes over as stored: none at all, an odd count, no final
// zero, or text after a zero.
TEST(BoardListText, TakesTheUnitsBeforeTheFirstZero) {
    using Bytes = std::vector<std::uint8_t>;
    // One call per case: built as a braced array of records, these cases made the 32-bit
    // build's test program crash in the next test, every time.
    const auto check = [](std::uint32_t type, const Bytes& data,
                          const std::optional<os::WString>& text) {
        SCOPED_TRACE(::testing::PrintToString(data));
        EXPECT_EQ(talmor::BoardListText(type, data), text);
    };
    check(1, Bytes{}, os::WString(u""));
    check(1, Bytes{'A', 0, 'B', 0}, os::WString(u"AB"));
    check(2, Bytes{'A', 0, 'B', 0, 0, 0}, os::WString(u"AB"));
    check(1, Bytes{'A', 0, 'B'}, os::WString(u"A"));
    check(1, Bytes{'A', 0, 0, 0, 'B', 0}, os::WString(u"A"));
    check(1, Bytes{0x3A, 0x26}, os::WString(u"\u263A"));
    check(4, Bytes{42, 0, 0, 0}, std::nullopt);
    check(3, Bytes{'A', 0}, std::nullopt);
}

TEST_F(BoardNameTest, ANameThatIsNotTextIsAnInternalError) {
    WriteBoardList();
    TestRegistry::SetDword(kHklm, kCardlist, u"C0E8", 42);
    std::uint32_t length = 0;
    EXPECT_EQ(BRD_GetNameW(0, 0, nullptr, &length), TALMOR_ERROR_INTERNAL_ERROR);
}

TEST_F(BoardNameTest, AnsiFormNeedsALengthPointerAndLeavesTheBufferOnErrors) {
    WriteBoardList();
    char ansi[8] = "xxxxxxx";
    EXPECT_EQ(BRD_GetNameA(0, 8, ansi, nullptr), TALMOR_ERROR_INTERNAL_ERROR);
    EXPECT_STREQ(ansi, "xxxxxxx");
    registry_->Clear();
    std::uint32_t length = 0;
    EXPECT_EQ(BRD_GetNameA(0, 8, ansi, &length), TALMOR_ERROR_BAD_NET_NAME);
    EXPECT_STREQ(ansi, "xxxxxxx");
    EXPECT_EQ(BRD_GetNameA(7, 8, ansi, &length), TALMOR_ERROR_INVALID_INDEX);
}

// A length far beyond the buffer: the call gives 487 (how much of the name reaches the
// buffer before its end is the system's copy's business); the library makes no buffer of
// that length of its own.
TEST_F(BoardNameTest, AnAbsurdLengthMeetsTheBufferNotAnAllocation) {
    WriteBoardList();
    const unsigned huge = norvex::test::HugeAllocations();
    std::uint32_t length = 0;
    BufferBeforeGuard wide(8 * sizeof(TALMOR_WCHAR));
    EXPECT_EQ(BRD_GetNameW(0, 0xFFFFFFFF, wide.as<TALMOR_WCHAR>(), &length), 487u);
    BufferBeforeGuard ansi(8);
    EXPECT_EQ(BRD_GetNameA(0, 0xFFFFFFFF, ansi.as<char>(), &length), 487u);
    EXPECT_EQ(norvex::test::HugeAllocations(), huge);
}

TEST_F(BoardNameTest, AnsiFormFailsOnANullBufferWithALength) {
    WriteBoardList();
    std::uint32_t length = 0;
    EXPECT_EQ(BRD_GetNameA(0, 8, nullptr, &length), 487u);
    EXPECT_EQ(BRD_GetNameA(0, 0, nullptr, &length), 0u);
    EXPECT_EQ(length, kName.size());
}

} // namespace
} // namespace talmortest
