// Vendor control and bulk transfers over both transports, as the module sees them.
#include "sim_fixture.h"

#include "allocation_guard.h"
#include "driver_request.h"
#include "transport.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace korixtest {
namespace {

using norvex::test::HugeAllocations;

using korix::Device;

// Drives the library's public transfer calls against a simulated module and checks the returned
// error code, the caller's size and buffer, and the requests the module recorded in its
// transcript. One suite repeats its tests for three transports, and two more hold what applies to
// the kernel driver alone or to WinUSB alone. A test shapes the module's answers first (OnRequest,
// FailNext, RefuseOpens, QueueBulkIn), then makes the call. Enumeration sends requests of its own,
// so tests that count traffic after it clear the transcript beforehand.
constexpr std::uint8_t kTestRequest = 0x55;

// The parameter is the transport, so a test written once here must hold for all three values
// listed below. SetUp leaves one enumerated module, which is why the bodies address it as device
// 0.
class Transfers : public SimTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        module_ = Attach(0x8001, GetParam());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
        // empty slot.
        ASSERT_EQ(GetDevices(), 1u);
        module_->ClearTranscript();
    }
    std::shared_ptr<Module> module_;
};

INSTANTIATE_TEST_SUITE_P(BothTransports, Transfers,
                         ::testing::Values(Transport::CyUSB3, Transport::CyUSB2, Transport::WinUSB),
                         [](const auto& p) {
                             // GoogleTest appends this string to the test name. It must be unique
                             // within the suite and made of alphanumeric characters.
                             return p.param == Transport::WinUSB   ? "WinUSB"
                                    : p.param == Transport::CyUSB2 ? "CyUSB2"
                                                                   : "CyUSB3";
                         });

TEST_P(Transfers, ShortReadDeliversOnlyWhatCame) {
    // The handler answers a 64-byte request with 10 bytes, which is what makes the read short.
    module_->OnRequest(kTestRequest, [](Module&, const SetupPacket&, std::vector<std::uint8_t>& d) {
        d.assign(10, 0xAB);
        return 0u;
    });
    std::uint8_t buf[64];
    // The fill differs from the 0xAB answer, so buf[10] shows whether the copy went past the tenth
    // byte.
    std::memset(buf, 0xEE, sizeof buf);
    // The size goes both ways: it carries the capacity, 64, into the call and comes back as the
    // delivered count, 10.
    std::uint32_t size = sizeof buf;
    EXPECT_EQ(GenericVendorRead(0, kTestRequest, 0x1234, 0x5678, &size, buf), 0u);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(buf[9], 0xAB);
    EXPECT_EQ(buf[10], 0xEE) << "bytes past the delivered count are untouched";

    const auto sent = Controls(module_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.RequestType, 0xC0);
    EXPECT_EQ(sent[0].setup.Value, 0x1234);
    EXPECT_EQ(sent[0].setup.Index, 0x5678);
    // The setup packet carries the length asked for, not the 10 bytes that came back.
    EXPECT_EQ(sent[0].setup.Length, 64);
}

TEST_P(Transfers, ZeroLengthReadIsSent) {
    module_->OnRequest(kTestRequest,
                       [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 0u; });
    std::uint32_t size = 0;
    // With a length of zero a null buffer is acceptable, and the request still goes out, without a
    // data stage. A shortcut that returned early on zero would leave the transcript empty.
    EXPECT_EQ(GenericVendorRead(0, kTestRequest, 0, 0, &size, nullptr), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Controls(module_).size(), 1u);
}

TEST_P(Transfers, WriteCarriesItsDataStage) {
    std::vector<std::uint8_t> got;
    module_->OnRequest(kTestRequest,
                       [&](Module&, const SetupPacket& s, std::vector<std::uint8_t>& d) {
                           // 0x40 is the vendor request type with bit 7 clear, meaning host to
                           // device. Reads use 0xC0, the same type with that bit set.
                           EXPECT_EQ(s.RequestType, 0x40);
                           got = d;
                           return 0u;
                       });
    std::uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(GenericVendorWrite(0, kTestRequest, 7, 9, sizeof data, data), 0u);
    EXPECT_EQ(got, std::vector<std::uint8_t>(data, data + 5));
    EXPECT_EQ(Controls(module_).size(), 1u);
}

TEST_P(Transfers, CallerBufferIsCheckedBeforeAnythingIsSent) {
    GuardPage noAccess(false), readOnly(true);
    std::uint32_t size = 16;
    // 998 is the system's no-access error. A read stores into the buffer, so an inaccessible page
    // and a merely readable one are both refused.
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, noAccess.get()), 998u);
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, readOnly.get()), 998u)
        << "a read's buffer must be able to take the answer";
    EXPECT_EQ(GenericVendorWrite(0, kTestRequest, 0, 0, 16, noAccess.get()), 998u);
    EXPECT_TRUE(module_->Transcript().empty());
    // A refused read leaves the caller's size alone instead of reporting zero bytes.
    EXPECT_EQ(size, 16u);

    // The handler is needed only from here on: the refused calls never reach the module, while
    // this write does and would stall without one.
    module_->OnRequest(kTestRequest,
                       [](Module&, const SetupPacket&, std::vector<std::uint8_t>&) { return 0u; });
    EXPECT_EQ(GenericVendorWrite(0, kTestRequest, 0, 0, 16, readOnly.get()), 0u)
        << "a write only reads its data";
}

// A writable page followed by a read-only one.
class PageEdge {
  public:
    // Both pages come from one allocation, so they are adjacent. The second is then made
    // read-only, which puts the change of protection exactly at base_ + 4096.
    PageEdge() {
#ifdef _WIN32
        base_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        // VirtualProtect fails when it has nowhere to store the previous protection, so the
        // variable is required although nothing reads it.
        DWORD old;
        VirtualProtect(base_ + kPage, kPage, PAGE_READONLY, &old);
#else
        base_ = static_cast<unsigned char*>(
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + kPage, kPage, PROT_READ);
#endif
    }
    ~PageEdge() {
#ifdef _WIN32
        // MEM_RELEASE requires a size of 0 and the address VirtualAlloc returned. It frees both
        // pages together.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * kPage);
#endif
    }
    // The object owns the mapping, so a copy would release the same pages a second time.
    PageEdge(const PageEdge&) = delete;
    PageEdge& operator=(const PageEdge&) = delete;
    // `n` bytes that end where the writable page ends.
    unsigned char* EndingAtEdge(std::size_t n) const {
        // For n = 8 this is base_ + 4088: eight writable bytes, with the ninth on the read-only
        // page. n must not exceed kPage, or the pointer falls before the allocation.
        return base_ + kPage - n;
    }

  private:
    static constexpr std::size_t kPage = 4096;
    unsigned char* base_;
};

TEST_P(Transfers, ReadBufferRunningIntoAReadOnlyPageIsRefused) {
    PageEdge edge;
    std::uint32_t size = 16;
    // The 16 bytes cover offsets 4088 to 4103, so the first half is writable and the second is
    // not. Probing just the first byte would accept this buffer.
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, edge.EndingAtEdge(8)), 998u);
    EXPECT_EQ(size, 16u);
    EXPECT_TRUE(module_->Transcript().empty());

    // The same pointer with a length of 8 ends right at the boundary and must pass, which shows
    // that the check does not reach one byte too far.
    size = 8;
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, edge.EndingAtEdge(8)), 0u);
    EXPECT_EQ(size, 8u);
    // A second read of the same descriptor into ordinary memory supplies the expected bytes, so
    // the test need not know the text.
    unsigned char plain[8] = {};
    std::uint32_t plainSize = sizeof plain;
    ASSERT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &plainSize, plain), 0u);
    EXPECT_EQ(std::memcmp(edge.EndingAtEdge(8), plain, sizeof plain), 0);
}

TEST_P(Transfers, AbsurdLengthIsRefusedBeforeAnythingIsAllocated) {
    std::uint8_t small[4] = {};
    // The counter runs across tests, so only its change over the two calls is compared.
    const unsigned before = HugeAllocations();
    // This is 4 GiB less 16 bytes, against a buffer of 4.
    std::uint32_t size = 0xFFFFFFF0;
    EXPECT_EQ(GenericVendorRead(0, kTestRequest, 0, 0, &size, small), 998u);
    EXPECT_EQ(size, 0xFFFFFFF0u);
    // 0x80000000 has the top bit set, so code that took the length as a signed 32-bit number would
    // see it as negative.
    EXPECT_EQ(GenericVendorWrite(0, kTestRequest, 0, 0, 0x80000000, small), 998u);
    EXPECT_EQ(HugeAllocations(), before) << "the caller's buffer is checked before allocating";
    EXPECT_TRUE(module_->Transcript().empty());
}

// A bulk transfer whose buffer does not hold its length fails as the system fails it, at
// once: nothing is allocated for the length, nothing delivered into the part that is there.
TEST_P(Transfers, BulkLengthBeyondTheBufferIsRefusedAtOnce) {
    std::uint8_t small[4] = {};
    const unsigned before = HugeAllocations();
    // 77 is a marker: finding it unchanged after both calls shows that a refused transfer does not
    // write the count.
    std::uint32_t n = 77;
    EXPECT_EQ(KXB_GenericBulkOut(0, 0x02, small, 0xFFFFFFF0, &n), 998u);
    // Data is waiting on the pipe, so the refusal cannot come from an empty one. Had anything been
    // delivered, small[0] would be 1.
    module_->QueueBulkIn(0x82, {1, 2, 3});
    EXPECT_EQ(KXB_GenericBulkIn(0, 0x82, small, 0xFFFFFFF0, &n), 998u);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(HugeAllocations(), before) << "the caller's buffer is checked before allocating";
    EXPECT_TRUE(module_->TakeBulkOut(0x02).empty());
}

TEST_P(Transfers, UnknownRequestStalls) {
    std::uint8_t b = 0;
    // No handler is registered for this request, so the module stalls it and the caller gets 31,
    // the general failure. The slot stays open, because a stall is not a removal.
    EXPECT_EQ(GenericVendorWrite(0, kTestRequest, 0, 0, 1, &b), 31u);
    EXPECT_TRUE(Device(0).bGotHandle);
}

TEST_P(Transfers, BulkPipesChooseTheirDirectionByBitSeven) {
    module_->QueueBulkIn(0x86, {9, 8, 7});
    std::uint8_t in[8] = {};
    std::uint32_t read = 0;
    // The call sets the direction bit itself: 0x06 reaches the queue of endpoint 0x86. The write
    // below clears it, so 0x86 arrives at 0x06.
    EXPECT_EQ(KXB_GenericBulkIn(0, 0x06, in, sizeof in, &read), 0u);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(in[0], 9);

    std::uint8_t out[] = {1, 2, 3, 4};
    std::uint32_t written = 0;
    EXPECT_EQ(KXB_GenericBulkOut(0, 0x86, out, sizeof out, &written), 0u);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(module_->TakeBulkOut(0x06), std::vector<std::uint8_t>(out, out + 4));
}

TEST_P(Transfers, ThreadedAbortEndsAWaitingBulkRead) {
    // ~0u stands for "not returned yet". The value is atomic because the reader thread stores it
    // while this thread polls it.
    std::atomic<std::uint32_t> result{~0u};
    std::thread reader([&] {
        std::uint8_t buf[16];
        std::uint32_t n = 0;
        result = KXB_GenericBulkIn(0, 0x86, buf, sizeof buf, &n);
    });
    // The read waits as the hardware would; abort until it has been seen to end.
    while (result == ~0u) {
        // One abort might come before the read has started to wait and would then have nothing to
        // end, so it is repeated every 5 ms. Each of these calls must succeed, even with no read
        // waiting.
        EXPECT_EQ(KORIX_AbortPipe(0, 0x86), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    // 995 is the system's code for an aborted operation.
    EXPECT_EQ(result, 995u);
    EXPECT_TRUE(Device(0).bGotHandle) << "aborting a pipe keeps the module";
}

// Closing a module (here as a discovery closes one found removed, from another thread)
// aborts what waits on its pipes before its handles go: the waiting call returns.
TEST_P(Transfers, ThreadedCloseEndsAWaitingBulkRead) {
    std::atomic<std::uint32_t> result{~0u};
    std::thread reader([&] {
        std::uint8_t buf[16];
        std::uint32_t n = 0;
        result = KXB_GenericBulkIn(0, 0x86, buf, sizeof buf, &n);
    });
    // The close is made once, unlike the repeated abort in the previous test, so the read must
    // already be waiting on the pipe when it happens.
    ASSERT_TRUE(module_->WaitForWaitingRead(0x86, std::chrono::seconds(10)));
    EXPECT_EQ(KORIX_CloseDevice(0), 0u);
    // Polls for at most 1000 times 10 ms, about ten seconds, so that a read that never ends
    // becomes a failed check and not a hang.
    for (int i = 0; i < 1000 && result == ~0u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The outcome is saved before the unplug below, which would end the read by another route and
    // hide that the close did not.
    const std::uint32_t ended = result;
    if (ended == ~0u) Bus::Instance().Unplug(module_); // lets the read go, the test failed
    reader.join();
    EXPECT_NE(ended, ~0u) << "the read outlived its module's close";
    EXPECT_NE(ended, 0u);
}

TEST_P(Transfers, ResetChipHoldsThenReleases) {
    EXPECT_EQ(KORIX_ResetChip(0), 0u);
    // The byte 1 holds the chip and 0 releases it. Each is a separate one-byte write through
    // request 0xA0 to address 0xE600.
    EXPECT_EQ(module_->ResetHistory(), (std::vector<std::uint8_t>{1, 0}));
    const auto sent = Controls(module_);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].setup.Request, 0xA0);
    EXPECT_EQ(sent[0].setup.Value, 0xE600);
}

TEST_P(Transfers, ResetChipReleasesTheModuleItHeld) {
    // A second module arrives while the chip is held: resolving siReloadOnly again for
    // the release would find two modules and never release the first.
    std::vector<std::uint8_t> states;
    module_->OnRequest(0xA0, [&](Module&, const SetupPacket&, std::vector<std::uint8_t>& d) {
        states.push_back(d.at(0));
        // The second module arrives only on the hold byte, between the two writes of one reset.
        if (d.at(0) == 1) Bus::Instance().Plug(0x8002);
        return 0u;
    });
    EXPECT_EQ(KORIX_ResetChip(KORIX_siReloadOnly), 0u);
    EXPECT_EQ(states, (std::vector<std::uint8_t>{1, 0}));
}

TEST_P(Transfers, ResetChipStopsAfterAFailedHold) {
    // FailNext affects just the next transfer, so a release sent after the failed hold would
    // succeed and show up in the history.
    module_->FailNext(121);
    EXPECT_EQ(KORIX_ResetChip(0), 121u);
    EXPECT_TRUE(module_->ResetHistory().empty());
    EXPECT_EQ(Controls(module_).size(), 1u);
}

// The kernel driver: request blocks, handles per thread, and removal.
class DriverTransport : public SimTest {};

TEST_F(DriverTransport, ControlBlockLayout) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    m->ClearTranscript();
    std::uint8_t buf[20];
    std::uint32_t size = sizeof buf;
    // The result is not checked, because this test looks only at the block the driver was handed.
    GenericVendorRead(0, 6, 0x0302, 3, &size, buf);
    const auto sent = Controls(m);
    ASSERT_EQ(sent.size(), 1u);
    const auto r = korix::LoadDriverRequest(sent[0].block.data());
    // The unary plus makes a temporary copy. The block's fields are packed, and the reference
    // parameters of EXPECT_EQ must not bind to a misaligned member; it also prints bytes as
    // numbers.
    EXPECT_EQ(+r.bmRequestType, 0xC0);
    EXPECT_EQ(+r.bRequest, 6);
    EXPECT_EQ(+r.wValue, 0x0302);
    EXPECT_EQ(+r.wIndex, 3);
    EXPECT_EQ(+r.wLength, 20);
    EXPECT_EQ(+r.Timeout, 42u);
    EXPECT_EQ(+r.EndpointAddress, 0);
    // Control data follows the block directly, so its offset equals the block's size, 38.
    EXPECT_EQ(+r.BufferOffset, 38u);
    EXPECT_EQ(+r.BufferLength, 20u);
}

#ifdef __linux__
TEST_F(DriverTransport, LengthNoRequestBlockCanCarryIsRefused) {
    // 4 GB of readable address space (every page the shared zero page): a caller's
    // buffer that is really there, whose length does not fit behind a 38-byte block.
    constexpr std::size_t kSize = std::size_t{1} << 32;
    void* big = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    m->ClearTranscript();
    const unsigned before = HugeAllocations();
    // 0xFFFFFFF0 + 38 is 2^32 + 22, which would wrap to 22 in 32 bits. The buffer itself is
    // readable, so the call gives 24, bad length, and not 998.
    EXPECT_EQ(GenericVendorWrite(0, kTestRequest, 0, 0, 0xFFFFFFF0, big), 24u);
    EXPECT_EQ(HugeAllocations(), before);
    EXPECT_TRUE(m->Transcript().empty());
    munmap(big, kSize);
}
#endif

TEST_F(DriverTransport, BulkBlockDependsOnTheDriverGeneration) {
    for (Transport t : {Transport::CyUSB2, Transport::CyUSB3}) {
        // Starts the simulation over, so the module attached next takes slot 0 again.
        Fresh();
        auto m = Attach(0x8001, t);
        ASSERT_EQ(GetDevices(), 1u);
        m->ClearTranscript();
        std::uint8_t out[100] = {};
        std::uint32_t written = 0;
        ASSERT_EQ(KXB_GenericBulkOut(0, 0x02, out, sizeof out, &written), 0u);
        const auto sent = m->Transcript();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, 0x22004Bu);
        const auto r = korix::LoadDriverRequest(sent[0].block.data());
        EXPECT_EQ(+r.EndpointAddress, 0x02);
        EXPECT_EQ(+r.Timeout, 42u);
        EXPECT_EQ(+r.BufferOffset, 0u);
        // The bulk block differs by generation: with CyUSB3 it repeats the length, 100, and with
        // CyUSB2 the field stays 0. The offset is 0 for both, unlike the 38 of a control block.
        EXPECT_EQ(+r.BufferLength, t == Transport::CyUSB3 ? 100u : 0u);
    }
}

TEST_F(DriverTransport, DriverVersionChoosesTheRequestBlock) {
    // Two exact versions select dtCyUSB3. 0x01020101 lies between them and still gives dtCyUSB2,
    // so the choice is by equality and not by range. A failed query gives dtCyUSB2 even where the
    // version would have matched.
    struct Case {
        std::uint32_t version;
        bool fail;
        korix::TUSBDriverType type;
    } cases[] = {
        {0x010303E7, false, korix::dtCyUSB3}, {0x01020100, false, korix::dtCyUSB3},
        {0x01020101, false, korix::dtCyUSB2}, {0, false, korix::dtCyUSB2},
        {0x01020100, true, korix::dtCyUSB2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Fresh();
        auto m = Bus::Instance().Plug(0x8001, Transport::CyUSB3);
        m->SetDriverVersion(c.version);
        if (c.fail) m->FailNext(31);
        korix::EnumerateDevices();
        EXPECT_EQ(Device(0).USBDriverType, c.type);
    }
}

TEST_F(DriverTransport, UnpluggedModuleReadFailsWriteRemoves) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    Bus::Instance().Unplug(m);
    std::uint8_t buf[4];
    std::uint32_t size = sizeof buf;
    // The read comes first because the write below gives up the slot. 1167 means the device is not
    // connected, while the write turns the same condition into 1617, device removed.
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, buf), 1167u)
        << "a driver read reports the system's own error";
    EXPECT_TRUE(Device(0).bGotHandle);
    EXPECT_EQ(GenericVendorWrite(0, kTestRequest, 0, 0, 1, buf), 1617u);
    EXPECT_FALSE(Device(0).bGotHandle);
    EXPECT_TRUE(Device(0).bDeviceWasHere);
}

TEST_F(DriverTransport, ThreadedEachThreadGetsItsOwnHandle) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    KORIX_HANDLE mine = nullptr, theirs = nullptr;
    ASSERT_EQ(GetDeviceHandle(0, &mine), 0u);
    // The new thread opens its own handle on first use. Joining at once makes `theirs` readable
    // here without a lock.
    std::thread([&] {
        std::uint8_t b = 0;
        GenericVendorWrite(0, 0xA0, 0x1000, 0, 1, &b);
        GetDeviceHandle(0, &theirs);
    }).join();
    EXPECT_NE(mine, theirs);
    // The entry of the finished thread stays in the table until the device is closed.
    EXPECT_EQ(Device(0).HandleTable.size(), 2u);
    EXPECT_EQ(m->OpenHandles(), 2u);
    EXPECT_EQ(KORIX_CloseDevice(0), 0u);
    EXPECT_EQ(m->OpenHandles(), 0u) << "closing closes every thread's handle";
}

TEST_F(DriverTransport, ThreadedFailedHandleOpenIsRetriedInPlace) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    // This thread already opened its handle during enumeration, so the refusal affects only the
    // new thread.
    m->RefuseOpens(true);
    std::thread([&] {
        // Driver reads report the system's error and leave the module attached, so the
        // thread keeps retrying its open.
        std::uint8_t buf[8];
        std::uint32_t size = sizeof buf;
        EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, buf), 6u);
        EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, buf), 6u);
        m->RefuseOpens(false);
        EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, buf), 0u);
        // The second success must reuse the handle just opened; opening again would bring the
        // module's count to 3.
        EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, buf), 0u);
    }).join();
    EXPECT_EQ(Device(0).HandleTable.size(), 2u) << "one entry per thread, however often it failed";
    EXPECT_EQ(m->OpenHandles(), 2u) << "no handle opened and lost";
}

TEST_F(DriverTransport, ThreadedFailedHandleOpenOnAWriteRemovesTheModule) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    m->RefuseOpens(true);
    std::thread([&] {
        std::uint8_t b = 0;
        EXPECT_EQ(GenericVendorWrite(0, 0xA0, 0x1000, 0, 1, &b), 1617u)
            << "the system calls the handle invalid";
    }).join();
    EXPECT_TRUE(Device(0).bDeviceWasHere);
}

TEST_F(DriverTransport, AbortSendsThePipesLowByte) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    m->ClearTranscript();
    // 0x1286 is cut to 0x86, and that single byte is the whole input block.
    EXPECT_EQ(KORIX_AbortPipe(0, 0x1286), 0u);
    const auto sent = m->Transcript();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 0x220044u);
    EXPECT_EQ(sent[0].block, std::vector<std::uint8_t>{0x86});
}

TEST_F(DriverTransport, BusSpeedIsAskedOnceAndCached) {
    auto m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    m->SetUSBSpeed(1);
    m->ClearTranscript();
    EXPECT_EQ(korix::QueryUSBSpeed(0), korix::usLowFull);
    // The module's speed changes after the first answer. The old value and the single recorded
    // request show that the second call did not ask.
    m->SetUSBSpeed(2);
    EXPECT_EQ(korix::QueryUSBSpeed(0), korix::usLowFull) << "cached";
    EXPECT_EQ(m->Transcript().size(), 1u);

    Fresh();
    m = Attach(0x8001);
    ASSERT_EQ(GetDevices(), 1u);
    m->SetUSBSpeed(7); // an answer the library does not know
    EXPECT_EQ(korix::QueryUSBSpeed(0), korix::usUnknown);
    m->SetUSBSpeed(2);
    EXPECT_EQ(korix::QueryUSBSpeed(0), korix::usHigh) << "nothing was stored, so it asks again";
}

TEST_F(DriverTransport, BareHandleWriteNeedsNoSlot) {
    // The module is plugged but not enumerated, so no slot exists and the handle has to be opened
    // by path.
    auto m = Bus::Instance().Plug(0x8001);
    auto& platform = korix::os::platform();
    const auto h = platform.OpenDevicePath(m->Path(), true);
    ASSERT_NE(h, korix::os::kInvalidHandle);
    std::uint8_t hold = 1;
    EXPECT_EQ(korix::HandleControlOut(h, 0xA0, 0xE600, 0, 1, &hold), 0u);
    EXPECT_EQ(m->ResetHistory(), std::vector<std::uint8_t>{1});
    const auto sent = Controls(m);
    ASSERT_EQ(sent.size(), 1u);
    const auto r = korix::LoadDriverRequest(sent[0].block.data());
    EXPECT_EQ(+r.bmRequestType, 0x40);
    EXPECT_EQ(+r.BufferLength, 1u);

    // The transfer fails with error code 0. Returning that code would read as success, so 31 takes
    // its place.
    m->FailNext(0);
    EXPECT_EQ(korix::HandleControlOut(h, 0xA0, 0xE600, 0, 1, &hold), 31u);
    Bus::Instance().Unplug(m);
    EXPECT_EQ(korix::HandleControlOut(h, 0xA0, 0xE600, 0, 1, &hold), 1167u)
        << "the system's error, not a removal: there is no slot";
    // No slot owns this handle, so the test closes it itself.
    platform.CloseHandle(h);
}

class WinUsbTransport : public SimTest {};

TEST_F(WinUsbTransport, BusSpeedIsUnknown) {
    Attach(0x8001, Transport::WinUSB);
    ASSERT_EQ(GetDevices(), 1u);
    EXPECT_EQ(korix::QueryUSBSpeed(0), korix::usUnknown);
}

TEST_F(WinUsbTransport, DriverReadOnAWinUsbModuleFails) {
    Attach(0x8001, Transport::WinUSB);
    ASSERT_EQ(GetDevices(), 1u);
    std::uint8_t buf[18];
    std::uint32_t length = sizeof buf;
    // 6 is the invalid-handle error. On a driver write it would count as a removal; a read passes
    // it on and keeps the slot.
    EXPECT_EQ(korix::DriverControlIn(0, 0x80, 6, 0x0100, 0, length, buf), 6u)
        << "Windows refuses a driver request on an interface handle";
    EXPECT_TRUE(Device(0).bGotHandle) << "a driver read reports the error as it is";
}

TEST_F(WinUsbTransport, BulkFailureWithNoSystemErrorGivesGenFailure) {
    auto m = Attach(0x8001, Transport::WinUSB);
    ASSERT_EQ(GetDevices(), 1u);
    // The transfer fails without setting a system error, so the library has to supply a nonzero
    // code of its own.
    m->FailNext(0, /*setError=*/false);
    std::uint8_t out[4] = {};
    std::uint32_t written = 0;
    EXPECT_EQ(KXB_GenericBulkOut(0, 0x02, out, sizeof out, &written), 31u);
}

TEST_F(WinUsbTransport, ThreadedAllThreadsShareOneInterfaceHandle) {
    Attach(0x8001, Transport::WinUSB);
    ASSERT_EQ(GetDevices(), 1u);
    KORIX_HANDLE mine = nullptr, theirs = nullptr;
    ASSERT_EQ(GetDeviceHandle(0, &mine), 0u);
    std::thread([&] { GetDeviceHandle(0, &theirs); }).join();
    EXPECT_EQ(mine, theirs);
    // The table holds one entry for both threads, where the same steps on a driver module give
    // two.
    EXPECT_EQ(Device(0).HandleTable.size(), 1u);
}

TEST_F(WinUsbTransport, AbortPipeUsesWinUsbsOwnAbort) {
    auto m = Attach(0x8001, Transport::WinUSB);
    ASSERT_EQ(GetDevices(), 1u);
    m->ClearTranscript();
    EXPECT_EQ(KORIX_AbortPipe(0, 0x1286), 0u);
    EXPECT_TRUE(Device(0).bGotHandle) << "aborting a pipe keeps the module";
    const auto sent = m->Transcript();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, Transfer::Kind::WinUsbAbortPipe);
    EXPECT_EQ(sent[0].code, 0x86u) << "the pipe's low byte";

    m->FailNext(127); // a WinUSB without the pipe abort
    // The error of the failed abort reaches the caller unchanged, and the slot stays open.
    EXPECT_EQ(KORIX_AbortPipe(0, 0x86), 127u);
    EXPECT_TRUE(Device(0).bGotHandle);
}

} // namespace
} // namespace korixtest
