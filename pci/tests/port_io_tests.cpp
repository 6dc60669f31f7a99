/*
 * Runs the exported port functions against one simulated card and compares three things: the
 * returned code or value, the last error, and the requests the card recorded. The fixture starts
 * that card as board 0, so higher indexes stand for missing boards. Tests reach the card directly
 * to preset registers, install read hooks or arm a failure, then call the library and inspect the
 * card again. The recorded transcript is shared by the calls within a test, so it is cleared
 * before a call whose requests are counted.
 */
#include "talmor_fixture.h"

namespace talmortest {
namespace {

using wire::ioctl::kQueryBarBase;
using wire::ioctl::kReadPort;
using wire::ioctl::kReadPortString;
using wire::ioctl::kWritePort;

class PortTest : public TalmorTest {
  protected:
    void SetUp() override {
        TalmorTest::SetUp();
        card_ = StartOne(0xC0E8);
        // Drops whatever the start itself sent, so request counts in the tests begin at zero.
        card_->ClearTranscript();
    }
    std::shared_ptr<Card> card_;
};

TEST_F(PortTest, SingleReadsCutTheReplyToTheirWidth) {
    // The low byte EF, the low word CDEF and the whole value all have their top bit set, so a
    // sign-extended result would fail.
    card_->Poke(0x20, 4, 0x89ABCDEF);
    struct Case {
        std::uint32_t (*read)(std::uint64_t, std::uint32_t);
        std::uint8_t width;
        std::uint32_t expected;
    };
    for (const Case c :
         {Case{PIO_In8, 1, 0xEF}, Case{PIO_In16, 2, 0xCDEF}, Case{PIO_In32, 4, 0x89ABCDEF}}) {
        card_->ClearTranscript();
        // A stale error from before the call; success must reset it to 0, not leave it alone.
        SetLastError(777);
        // Only the low 16 bits of the offset are sent.
        EXPECT_EQ(c.read(0, 0x30020), c.expected);
        EXPECT_EQ(LastError(), 0u);
        const auto reads = Requests(card_, kReadPort);
        ASSERT_EQ(reads.size(), 1u);
        // The offset goes low byte first: 0x30020 is cut to 0x0020, sent as 20 00. The reply
        // buffer stays 8 bytes for every width.
        EXPECT_EQ(reads[0].in, (std::vector<std::uint8_t>{0x20, 0, 1, c.width, 0, 0, 0, 0}));
        EXPECT_EQ(reads[0].outSize, 8u);
    }
}

TEST_F(PortTest, ReadHooksSeeTheWidthAndWiderRepliesAreCut) {
    // The hook answers with high bits set at every width. An 8-bit read gets 0xFFFF0001 and must
    // return 1; only the 32-bit read keeps the upper half.
    card_->OnRead(8, [](Card&, std::uint16_t, unsigned width) { return 0xFFFF0000u | width; });
    EXPECT_EQ(PIO_In8(0, 8), 1u);
    EXPECT_EQ(PIO_In16(0, 8), 2u);
    EXPECT_EQ(PIO_In32(0, 8), 0xFFFF0004u);
}

TEST_F(PortTest, AFailedReadIsToldApartOnlyByTheLastError) {
    // The register really holds the marker value, so the return value equals that of a failure and
    // only last error 0 shows success.
    card_->Poke(4, 4, TALMOR_READ_FAILED);
    EXPECT_EQ(PIO_In32(0, 4), TALMOR_READ_FAILED);
    EXPECT_EQ(LastError(), 0u);

    struct Case {
        std::uint32_t injected; // driver error; 0: fails without one
        bool shortReply;
        std::uint32_t lastError;
    };
    // A driver error passes through, a failure without one becomes 31, and a reply shorter than
    // the 8 bytes asked for becomes 30.
    for (const Case c : {Case{1167, false, 1167}, Case{0, false, 31}, Case{0, true, 30}}) {
        if (c.shortReply)
            card_->ShortNext(4);
        else
            card_->FailNext(c.injected);
        EXPECT_EQ(PIO_In16(0, 4), TALMOR_READ_FAILED);
        EXPECT_EQ(LastError(), c.lastError);
    }
    EXPECT_EQ(PIO_In32(1, 4), TALMOR_READ_FAILED);
    EXPECT_EQ(LastError(), TALMOR_ERROR_INVALID_INDEX);
}

TEST_F(PortTest, WritesSendTheValueCutToTheirWidth) {
    struct Case {
        std::uint32_t (*write)(std::uint64_t, std::uint32_t, std::uint32_t);
        std::uint8_t width;
        std::uint32_t sent;
    };
    for (const Case c :
         {Case{PIO_Out8, 1, 0x34}, Case{PIO_Out16, 2, 0x1234}, Case{PIO_Out32, 4, 0xAB001234}}) {
        card_->ClearTranscript();
        // A narrow write leaves the upper bytes alone, so the register is zeroed for the four-byte
        // Peek to show just what this write sent.
        card_->Poke(0x40, 4, 0);
        SetLastError(777);
        EXPECT_EQ(c.write(0, 0x40, 0xAB001234), 0u);
        EXPECT_EQ(LastError(), 0u);
        const auto writes = Requests(card_, kWritePort);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].in[3], c.width);
        EXPECT_EQ(writes[0].in[2], 1);
        // The value is cut before it is sent, not by the card: for 8 bits, 0xAB001234 travels as
        // 0x34.
        EXPECT_EQ(Data(writes[0]), c.sent);
        EXPECT_EQ(card_->Peek(0x40, 4), c.sent);
    }
    card_->FailNext(1167);
    EXPECT_EQ(PIO_Out8(0, 0, 1), 1167u);
    EXPECT_EQ(LastError(), 1167u);
    card_->FailNext(0);
    EXPECT_EQ(PIO_Out8(0, 0, 1), TALMOR_ERROR_GEN_FAILURE);
    EXPECT_EQ(LastError(), TALMOR_ERROR_GEN_FAILURE);
}

TEST_F(PortTest, StringReadOfOneIsASingleReadAndStore) {
    card_->Poke(6, 2, 0xBEEF);
    std::uint16_t value = 0;
    EXPECT_EQ(PIO_INS16(0, 6, 1, &value), 0u);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(Requests(card_, kReadPort).size(), 1u);
    EXPECT_TRUE(Requests(card_, kReadPortString).empty());

    // On failure the buffer is still written, so callers must check the returned error before
    // using the value.
    card_->FailNext(1167);
    std::uint8_t byte = 0;
    EXPECT_EQ(PIO_INS8(0, 6, 1, &byte), 1167u);
    EXPECT_EQ(byte, 0x55) << "the low byte of the read-failure marker";
    EXPECT_EQ(PIO_INS8(0, 6, 1, nullptr), TALMOR_ERROR_INVALID_ADDRESS);
}

TEST_F(PortTest, StringReadReadsOneRegisterRepeatedly) {
    // Each access advances the counter, so 100 to 102 in the buffer proves three reads of the same
    // register within one request.
    std::uint32_t next = 100;
    card_->OnRead(0x10, [&](Card&, std::uint16_t, unsigned) { return next++; });
    std::uint32_t values[3] = {};
    EXPECT_EQ(PIO_INS32(0, 0x10, 3, values), 0u);
    EXPECT_EQ(values[0], 100u);
    EXPECT_EQ(values[2], 102u);
    auto strings = Requests(card_, kReadPortString);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0].in, (std::vector<std::uint8_t>{0x10, 0, 1, 4, 0, 0, 0, 0}));
    EXPECT_EQ(strings[0].outSize, 12u);

    // A count of zero still sends a string request, with an empty reply, and then a null buffer is
    // accepted.
    card_->ClearTranscript();
    EXPECT_EQ(PIO_INS16(0, 0x10, 0, nullptr), 0u);
    strings = Requests(card_, kReadPortString);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0].outSize, 0u);

    EXPECT_EQ(PIO_INS16(0, 0x10, 4, nullptr), TALMOR_ERROR_INVALID_ADDRESS);
    // 0x40000000 items of 4 bytes make 2^32 bytes, which wraps to 0 in 32 bits; the count must be
    // refused before the three-element buffer is touched.
    EXPECT_EQ(PIO_INS32(0, 0x10, 0x40000000, values), TALMOR_ERROR_INVALID_PARAMETER);
    card_->FailNext(1167);
    EXPECT_EQ(PIO_INS8(0, 0x10, 2, reinterpret_cast<std::uint8_t*>(values)), 1167u);
    card_->ShortNext(4);
    EXPECT_EQ(PIO_INS16(0, 0x10, 4, reinterpret_cast<std::uint16_t*>(values)),
              TALMOR_ERROR_READ_FAULT);
}

TEST_F(PortTest, StringWritesTakeOnlyACountOfOne) {
    const std::uint32_t values[2] = {0x11223344, 0x55667788};
    EXPECT_EQ(PIO_OUTS32(0, 0x18, 2, values), TALMOR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(PIO_OUTS32(5, 0x18, 0, values), TALMOR_ERROR_NOT_SUPPORTED)
        << "before the index check";
    // Neither refused call reached the card; unlike a string read, a count of zero is an error
    // here.
    EXPECT_TRUE(card_->Transcript().empty());

    EXPECT_EQ(PIO_OUTS32(0, 0x18, 1, values), 0u);
    EXPECT_EQ(card_->Peek(0x18, 4), 0x11223344u);
    const std::uint8_t byte = 0x9A;
    EXPECT_EQ(PIO_OUTS8(0, 0x18, 1, &byte), 0u);
    EXPECT_EQ(card_->Peek(0x18, 4), 0x1122339Au);
    EXPECT_EQ(PIO_OUTS16(0, 0x18, 1, nullptr), TALMOR_ERROR_INVALID_ADDRESS);
    // The index is checked before the pointer: a null buffer on a missing board reports the index.
    EXPECT_EQ(PIO_OUTS16(3, 0x18, 1, nullptr), TALMOR_ERROR_INVALID_INDEX);
}

TEST_F(PortTest, BarBaseQuery) {
    card_->SetBarBase(2, 0xF0001000);
    std::uint32_t base = 0xFFFFFFFF;
    EXPECT_EQ(PIO_QueryBARBase(0, 2, &base), 0u);
    EXPECT_EQ(base, 0xF0001000u);
    const auto q = Requests(card_, kQueryBarBase);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].in, (std::vector<std::uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(q[0].outSize, 4u);

    // Preset to all ones so that the zero stored on failure is visible. PCI has BARs 0 to 5, so 6
    // is the first number out of range.
    base = 0xFFFFFFFF;
    EXPECT_EQ(PIO_QueryBARBase(0, 6, &base), TALMOR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(PIO_QueryBARBase(0, 0, nullptr), TALMOR_ERROR_INVALID_ACCESS);
    EXPECT_EQ(PIO_QueryBARBase(1, 0, &base), TALMOR_ERROR_INVALID_INDEX);
    card_->FailNext(1167);
    base = 0xFFFFFFFF;
    EXPECT_EQ(PIO_QueryBARBase(0, 0, &base), 1167u);
    EXPECT_EQ(base, 0u);
}

TEST_F(PortTest, DeviceHandleIsTheBoardsOwn) {
    TALMOR_HANDLE h = nullptr;
    EXPECT_EQ(PIO_GetDeviceHandle(0, &h), 0u);
    EXPECT_EQ(reinterpret_cast<os::Handle>(h), talmor::Board(0).hDevice);
    // A non-null start value shows that a bad index clears the handle.
    h = reinterpret_cast<TALMOR_HANDLE>(1);
    EXPECT_EQ(PIO_GetDeviceHandle(1, &h), TALMOR_ERROR_INVALID_INDEX);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(PIO_GetDeviceHandle(0, nullptr), TALMOR_ERROR_NOACCESS);
    // Here the pointer is checked before the index, the reverse of the string writes.
    EXPECT_EQ(PIO_GetDeviceHandle(1, nullptr), TALMOR_ERROR_NOACCESS);
}

TEST_F(PortTest, DriverIoControlResults) {
    const os::Handle h = talmor::Board(0).hDevice;
    SetLastError(777);
    std::uint8_t reply[8];
    EXPECT_EQ(talmor::DriverIoControl(h, wire::ioctl::kGetDeviceId, nullptr, 0, reply, 8, nullptr,
                                      nullptr),
              0u);
    EXPECT_EQ(LastError(), 0u);
    // A code the driver does not know: its error passes through.
    EXPECT_EQ(talmor::DriverIoControl(h, 0x80FF6FF0, nullptr, 0, nullptr, 0, nullptr, nullptr), 1u);
    card_->FailNext(0);
    EXPECT_EQ(talmor::DriverIoControl(h, wire::ioctl::kGetDeviceId, nullptr, 0, reply, 8, nullptr,
                                      nullptr),
              31u);
    EXPECT_EQ(LastError(), 31u);
    // 997 is the Windows code for pending I/O; it is returned like other driver errors.
    card_->FailNext(997);
    EXPECT_EQ(talmor::DriverIoControl(h, wire::ioctl::kGetDeviceId, nullptr, 0, reply, 8, nullptr,
                                      nullptr),
              997u);
    EXPECT_EQ(talmor::DriverIoControl(os::kInvalidHandle - 2, 0, nullptr, 0, nullptr, 0, nullptr,
                                      nullptr),
              6u);
}

TEST_F(PortTest, VbWrappersForwardTheirArguments) {
    card_->Poke(0x24, 4, 0x01020304);
    EXPECT_EQ(VBPIO_In32(0, 0x24), 0x01020304u);
    // The 16-bit write replaces only the low half: 0x01020304 becomes 0x0102AAAA.
    EXPECT_EQ(VBPIO_Out16(0, 0x24, 0xAAAA), 0u);
    EXPECT_EQ(card_->Peek(0x24, 4), 0x0102AAAAu);
    std::uint32_t id = 0;
    EXPECT_EQ(VBBRD_GetDeviceID(0, &id), 0u);
    EXPECT_EQ(id, 0xC0E8u);
    EXPECT_EQ(VBBRD_GetHighestBoardIndex(), 0);
}

} // namespace
} // namespace talmortest
