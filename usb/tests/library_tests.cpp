// The built library as an application sees it: loaded with KORIX_SIMULATE set, every
// export form reaching the same function.
#include "korix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The failing code comes from a different place on each platform, so tests read it here. Call it
// straight after the function under test, because a later call may replace the value.
std::uint32_t LastErrorValue() {
#ifdef _WIN32
    return GetLastError();
#else
    return KORIX_GetLastError();
#endif
}

// KORIX_SIMULATE=8001,8040/winusb,8013/cyusb2,bogus: driver modules first, in list order.
TEST(Library, ModulesPresentAtLoadAreInTheTable) {
    // Three modules are loaded, so "first" resolves to slot 0 and leaves the last error at 0,
    // while "only" has no single answer. The failed lookup returns KORIX_INVALID_INDEX, and its
    // reason, 52, is found only in the last error.
    EXPECT_EQ(ResolveDeviceIndex(KORIX_siFirst), 0u);
    EXPECT_EQ(LastErrorValue(), 0u);
    EXPECT_EQ(ResolveDeviceIndex(KORIX_siOnly), KORIX_INVALID_INDEX);
    EXPECT_EQ(LastErrorValue(), 52u);
}

TEST(Library, EveryFormReturnsTheSameMask) {
    // One bit for each occupied slot: slots 0, 1 and 2 give 0b111. The bogus entry of the list
    // adds no bit.
    EXPECT_EQ(GetDevices(), 0b111u);
    EXPECT_EQ(_GetDevices(), 0b111u);
    EXPECT_EQ(VBGetDevices(), 0b111u);
}

TEST(Library, ReadsTheProductName) {
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        std::uint8_t buf[64] = {};
        std::uint32_t size = sizeof buf;
        // A standard USB string descriptor request. size goes in as the room in buf and comes back
        // as the length of the reply; were it left at 64, the name built below would carry
        // trailing zero characters and fail the comparison.
        ASSERT_EQ(VBGenericVendorRead(slot, 6, 0x0302, 0, &size, buf), 0u);
        std::string name;
        // Skips the two header bytes, then takes the low byte of each UTF-16 unit. The 15
        // characters of "NORVEX USB-8001" make a 32-byte reply, so i runs from 2 to 30; testing i
        // + 1 keeps half a unit from being read.
        for (std::uint32_t i = 2; i + 1 < size; i += 2)
            name += static_cast<char>(buf[i]);
        // Indexed by slot, not by list position: the 8040 is listed second but sits on WinUSB, so
        // it comes after both driver modules.
        const char* expected[] = {"NORVEX USB-8001", "NORVEX USB-8013", "NORVEX USB-8040"};
        EXPECT_EQ(name, expected[slot]);
    }
}

TEST(Library, TransportsShowInThePipeList) {
    std::uint32_t pipes[8];
    std::uint32_t count = 8;
    EXPECT_EQ(GetPipes(0, &count, pipes), 50u);
    // count goes in as the room in pipes, 8, and comes back as the number of pipes, 4.
    EXPECT_EQ(GetPipes(2, &count, pipes), 0u);
    EXPECT_EQ(count, 4u);
}

// Slot 2 is the 8040, an analog-input module.
TEST(Library, AnalogFunctionsInEveryForm) {
    std::uint8_t blocks[3][20] = {};
    // One size per call, since the function may write it back; a shared variable would let one
    // form's result feed the next.
    std::uint32_t sizes[3] = {20, 20, 20};
    EXPECT_EQ(ADC_GetConfig(2, blocks[0], &sizes[0]), 0u);
    EXPECT_EQ(_ADC_GetConfig(2, blocks[1], &sizes[1]), 0u);
    EXPECT_EQ(VBADC_GetConfig(2, blocks[2], &sizes[2]), 0u);
    EXPECT_EQ(std::memcmp(blocks[0], blocks[1], 20), 0);
    EXPECT_EQ(std::memcmp(blocks[0], blocks[2], 20), 0);
    // Must precede the scan below: volts has room for four values, which is channels 0 to 3.
    EXPECT_EQ(VBADC_SetScanLimits(2, 0, 3), 0u);
    EXPECT_EQ(_ADC_SetOversample(2, 4), 0u);
    std::uint8_t codes[16] = {1, 1, 1, 1};
    EXPECT_EQ(VBADC_RangeAll(2, codes, 0), 0u);
    double volts[4] = {};
    EXPECT_EQ(VBADC_GetScanV(2, volts), 0u);
    // The default signal of channel 0 is 1 V, read by the uncalibrated converter.
    EXPECT_NEAR(volts[0], 1.0, 0.05);
    double v = 0;
    EXPECT_EQ(_ADC_GetChannelV(2, 2, &v), 0u);
    EXPECT_NEAR(v, -0.25, 0.05);
    EXPECT_EQ(VBADC_GetCalRefV(2, 0, &v), 0u);
    EXPECT_NEAR(v, 0.0, 0.05);
    // Starts at 1 so that the 0 expected below proves the call wrote a result.
    std::uint16_t zero = 1;
    EXPECT_EQ(_ADC_GetImmediate(2, 0, &zero), 0u);
    EXPECT_EQ(zero, 0);
    // The null buffer goes unreported because the missing ADC is found first; compare the 998 for
    // a null buffer on slot 2 in the bulk test.
    EXPECT_EQ(VBADC_GetScan(0, nullptr), 1349u); // 8001: no ADC
}

// Bulk acquisition's forms, where no acquisition thread is started.
TEST(Library, BulkAcquisitionFunctionsInEveryForm) {
    // A marker value: with no acquisition to report on, the three polls return 2 and must leave it
    // at 7.
    std::uint32_t left = 7;
    EXPECT_EQ(ADC_BulkPoll(2, &left), 2u);
    EXPECT_EQ(_ADC_BulkPoll(2, &left), 2u);
    EXPECT_EQ(VBADC_BulkPoll(2, &left), 2u);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(ADC_BulkAbort(2), 2u);
    std::uint16_t samples[8];
    // Each of these three calls fails on a different argument, a zero size, a module without an
    // ADC and a null buffer, so none gets as far as starting a thread.
    EXPECT_EQ(ADC_BulkAcquire(2, 0, samples), 87u);
    EXPECT_EQ(_ADC_BulkAcquire(0, sizeof samples, samples), 1349u); // 8001: no ADC
    EXPECT_EQ(VBADC_BulkAcquire(2, sizeof samples, nullptr), 998u);
    std::uint8_t block[20] = {};
    std::uint32_t size = sizeof block;
    // The configuration block and its size may both be null; the next call passes them, and the
    // last one passes only the text argument.
    EXPECT_EQ(ADC_Initialize(2, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(_ADC_Initialize(2, block, &size, nullptr), 0u);
    EXPECT_EQ(VBADC_Initialize(2, nullptr, nullptr, ":1TO1:"), 0u);
    EXPECT_EQ(ADC_BulkMode(2, 1), 50u);
    EXPECT_EQ(_ADC_BulkMode(2, 1), 50u);
    EXPECT_EQ(VBADC_BulkMode(2, 1), 50u);
    EXPECT_EQ(ADC_Start(2), 50u);
    EXPECT_EQ(_ADC_Start(2), 50u);
    EXPECT_EQ(VBADC_Start(2), 50u);
    EXPECT_EQ(ADC_Stop(2), 50u);
    EXPECT_EQ(_ADC_Stop(2), 50u);
    EXPECT_EQ(VBADC_Stop(2), 50u);
}

// The output stream's functions in every form, where no stream (and so no worker) starts:
// DACOutputOpen and DACOutputOpenNoClear are one function under both names.  Slot 0 (8001)
// has no analog output stream; slot 5 holds nothing.
TEST(Library, OutputStreamFunctionsInEveryForm) {
    double hz = 1000;
    std::uint16_t codes[2] = {};
    EXPECT_EQ(DACOutputOpen(0, &hz), 1349u);
    EXPECT_EQ(_DACOutputOpen(5, &hz), 2u);
    EXPECT_EQ(VBDACOutputOpen(0, &hz), 1349u);
    EXPECT_EQ(DACOutputOpenNoClear(5, &hz), 2u);
    EXPECT_EQ(_DACOutputOpenNoClear(0, &hz), 1349u);
    EXPECT_EQ(VBDACOutputOpenNoClear(5, &hz), 2u);
    EXPECT_EQ(VBDACOutputFrame(0, 1, codes), 1349u);
    EXPECT_EQ(_DACOutputProcess(0, &hz, 2, codes), 1349u);
    EXPECT_EQ(VBDACOutputClose(5), 2u);
    // Abort and Status answer 50 for the same slot 0 where Open, Frame and Process answer 1349, so
    // callers can't expect one code for a missing stream.
    EXPECT_EQ(DACOutputAbort(0), 50u);
    EXPECT_EQ(_DACOutputStatus(0), 50u);
    EXPECT_EQ(VBDACOutputStatus(0), 50u);
}

// Fast scans' forms, where no scan (and so no acquisition thread) is started: the plain
// variant's functions also under their ADC_CSA_ names.
TEST(Library, FastScanFunctionsInEveryForm) {
    double volts[16];
    // Get, SetChannels and Reset all need an earlier Init; until then each form returns 21. These
    // checks must therefore stay ahead of the Init calls below.
    EXPECT_EQ(ADC_GetFastITScanV(2, volts), 21u);
    EXPECT_EQ(_ADC_SetFastITScanVChannels(2, 4), 21u);
    EXPECT_EQ(VBADC_ResetFastITScanV(2), 21u);
    EXPECT_EQ(ADC_CSA_GetFastScanV(2, volts), 21u);
    EXPECT_EQ(_ADC_CSA_GetFastScanV(2, volts), 21u);
    EXPECT_EQ(VBADC_CSA_GetFastScanV(2, volts), 21u);
    EXPECT_EQ(_ADC_GetFastScanV(2, volts), 21u);
    EXPECT_EQ(VBADC_GetITScanV(0, volts), 1349u); // 8001: no ADC
    std::uint8_t before[20] = {}, after[20] = {};
    std::uint32_t size = sizeof before;
    // Snapshot of the configuration, compared at the end to show that the Init and Reset pairs put
    // back whatever they changed.
    ASSERT_EQ(ADC_GetConfig(2, before, &size), 0u);
    EXPECT_EQ(VBADC_InitFastITScanV(2), 0u);
    EXPECT_EQ(ADC_SetFastITScanVChannels(2, 4), 0u);
    EXPECT_EQ(_ADC_ResetFastITScanV(2), 0u);
    // From here each Init is closed by a Reset before the next Init, often through another calling
    // form, which shows that the forms share one state.
    EXPECT_EQ(ADC_CSA_InitFastScanV(2), 0u);
    EXPECT_EQ(_ADC_CSA_ResetFastScanV(2), 0u);
    EXPECT_EQ(VBADC_CSA_InitFastScanV(2), 0u);
    EXPECT_EQ(VBADC_CSA_ResetFastScanV(2), 0u);
    EXPECT_EQ(_ADC_InitFastScanV(2), 0u);
    EXPECT_EQ(VBADC_ResetFastScanV(2), 0u);
    EXPECT_EQ(_ADC_InitFastITScanV(2), 0u);
    EXPECT_EQ(VBADC_SetFastITScanVChannels(2, 2), 0u);
    EXPECT_EQ(ADC_ResetFastITScanV(2), 0u);
    EXPECT_EQ(_ADC_GetITScanV(0, volts), 1349u);
    EXPECT_EQ(ADC_GetITScanV(0, volts), 1349u);
    EXPECT_EQ(ADC_InitFastScanV(2), 0u);
    EXPECT_EQ(ADC_ResetFastScanV(2), 0u);
    // The earlier call may have rewritten size, so the room is set again.
    size = sizeof after;
    ASSERT_EQ(ADC_GetConfig(2, after, &size), 0u);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
}

TEST(Library, BadPointersAreReportedNotFollowed) {
    EXPECT_EQ(_GenericVendorRead(0, 6, 0x0302, 0, nullptr, nullptr), 1359u);
    std::uint32_t size = 16;
    // Address 16 is not null, so a null check alone would let it through; the call must report 998
    // rather than crash. Null size and handle pointers get 1359 instead.
    EXPECT_EQ(GenericVendorRead(0, 6, 0x0302, 0, &size, reinterpret_cast<void*>(16)), 998u);
    EXPECT_EQ(GetDeviceHandle(0, nullptr), 1359u);
}

TEST(Library, ResetChipThroughEveryForm) {
    EXPECT_EQ(KORIX_ResetChip(0), 0u);
    EXPECT_EQ(_KORIX_ResetChip(1), 0u);
    EXPECT_EQ(VBKORIX_ResetChip(2), 0u);
    // Slot 3 is a valid index with nothing in it, which gives 2; 32 is outside the index range,
    // which gives 1413.
    EXPECT_EQ(KORIX_ResetChip(3), 2u);
    EXPECT_EQ(KORIX_ResetChip(32), 1413u);
}

TEST(Library, IdentificationThroughEveryForm) {
    // Serial numbers follow the order of KORIX_SIMULATE: 8001, 8040, 8013.
    std::uint64_t serial = 0;
    // Slot 1 holds the 8013, third in the list, hence a serial number ending in 3.
    ASSERT_EQ(VBGetDeviceSerialNumber(1, &serial), 0u);
    EXPECT_EQ(serial, 0x4E56580000000003u);
    // A 64-bit argument by value, under both calling conventions.
    EXPECT_EQ(GetDeviceBySerialNumber(0x4E56580000000002), 2u);
    // The result is a slot index, not an error code: the 2 expected above means slot 2, not an
    // empty slot.
    EXPECT_EQ(VBGetDeviceBySerialNumber(0x4E56580000000003), 1u);
    EXPECT_EQ(_GetDeviceBySerialNumber(0x4E56580000000001), 0u);
    // The plug-and-play record under its three names.
    std::uint8_t a[16] = {}, b[16] = {}, c[16] = {};
    std::uint32_t na = sizeof a, nb = sizeof b, nc = sizeof c;
    ASSERT_EQ(KORIX_QuerySimplePNPData(0, a, &na), 0u);
    ASSERT_EQ(_KORIX_GetPNPData(0, b, &nb), 0u);
    ASSERT_EQ(VBKORIX_QuerySimplePNPData(0, c, &nc), 0u);
    EXPECT_EQ(na, 14u);
    EXPECT_EQ(nb, na);
    EXPECT_EQ(nc, na);
    // Compares all 16 bytes although only 14 are returned, so a form that wrote past its reported
    // length would show up too.
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(std::memcmp(a, c, sizeof a), 0);
    double rate = 1000;
    EXPECT_EQ(VBKORIX_SetGlobalTickRate(0, &rate), 0u);
    EXPECT_EQ(rate, 1000.0);
    EXPECT_EQ(VBKORIX_UploadD15LoFirmwaresByPID(""), 0u);
    EXPECT_EQ(_KORIX_UploadFirmware(), 50u);
}

TEST(Library, DigitalPortsThroughEveryForm) {
    // Slot 0: 8001 on the kernel driver, 4 ports; slot 2: 8040 on WinUSB, 2 ports.
    std::uint8_t outs[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // One byte per port. The two-port module on slot 2 uses just 0x12 and 0x34.
    std::uint8_t image[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(VBDIO_Configure(0, 0, outs, image), 0u);
    ASSERT_EQ(_DIO_Configure(2, 0, outs, image), 0u);
    // Byte arguments by value under both calling conventions.
    ASSERT_EQ(_DIO_Write8(0, 3, 0x9A), 0u);
    ASSERT_EQ(VBDIO_Write1(2, 15, 1), 0u);
    std::uint8_t ports[4] = {};
    ASSERT_EQ(VBDIO_ReadAll(0, ports), 0u);
    EXPECT_EQ(ports[0], 0x12);
    // Configured as 0x78, then replaced by the single-port write; port 0 keeps its configured
    // 0x12.
    EXPECT_EQ(ports[3], 0x9A);
    std::uint8_t level = 0;
    ASSERT_EQ(_DIO_Read8(2, 1, &level), 0u);
    EXPECT_EQ(level, 0xB4);
    ASSERT_EQ(VBDIO_Read1(2, 15, &level), 0u);
    EXPECT_EQ(level, 1u);
    // Slot 2 has ports 0 and 1 only, so port 2 is out of range.
    EXPECT_EQ(DIO_Read8(2, 2, &level), 487u);
    // Slot 1 (8013) has no digital ports.
    EXPECT_EQ(VBDIO_WriteAll(1, image), 1349u);
    EXPECT_EQ(VBKORIX_OfflineWrite1(0, 0, 1), 50u);
    EXPECT_EQ(_KORIX_OfflineRead1(0, 0, &level), 50u);
}

TEST(Library, GatesThroughEveryForm) {
    // None of 8001, 8040 and 8013 can route its gates; 8013 has no counters.
    std::uint16_t count = 0xBEEF;
    EXPECT_EQ(CTR_SetWaitGates(0, 0, 1), 1349u);
    EXPECT_EQ(_CTR_SetWaitGates(2, 0, 1), 1349u);
    EXPECT_EQ(VBCTR_SetWaitGates(1, 0, 1), 1349u);
    EXPECT_EQ(_CTR_EndWaitGates(0), 1349u);
    EXPECT_EQ(VBCTR_EndWaitGates(32), 1413u);
    EXPECT_EQ(_CTR_WaitForGate(0, 0, &count), 1349u);
    EXPECT_EQ(VBCTR_WaitForGate(3, 0, &count), 2u);
    // Still the starting value: a refused wait must not touch the caller's count.
    EXPECT_EQ(count, 0xBEEF);
}

TEST(Library, ThreadedPulseWidthMonitorThroughEveryForm) {
    std::uint16_t v = 0xBEEF;
    // The slot is occupied, but 2 is also the answer when no monitor is running.
    EXPECT_EQ(VBCTR_GetPulseWidthMeasurement(0, 0, 0, &v), 2u);
    ASSERT_EQ(_CTR_StartMeasuringPulseWidth(0), 0u);
    ASSERT_EQ(VBCTR_StartMeasuringPulseWidth(2), 0u);
    EXPECT_EQ(VBCTR_StartMeasuringPulseWidth(1), 1349u);
    // Counters never programmed read 0: nothing to hand out.
    EXPECT_EQ(_CTR_GetPulseWidthMeasurement(0, 0, 8, &v), 1104u);
    // Unlike the refused calls, 1104 does write its output: v goes from 0xBEEF to 0.
    EXPECT_EQ(v, 0u);
    // The 8040 has a single counter block, so block 1 is out of range.
    EXPECT_EQ(VBCTR_GetPulseWidthMeasurement(2, 1, 0, &v), 487u);
    EXPECT_EQ(CTR_GetPulseWidthMeasurement(2, 0, 2, nullptr), 998u);
    EXPECT_EQ(VBCTR_StopMeasuringPulseWidth(0), 0u);
    EXPECT_EQ(_CTR_StopMeasuringPulseWidth(0), 2u);
    // Slot 2's monitor is left running: the library ends it when the process exits.
}

// Counts the calls of a continuous acquisition's callback; the last one ends with flags 2.
std::atomic<int> g_calls{0};
// Atomic because the library calls back on a thread of its own while the test reads the counts.
std::atomic<int> g_lastCalls{0};
void KORIX_VBCC CountCalls(uint8_t*, uint32_t, uint32_t flags, uint32_t) {
    ++g_calls;
    if (flags == KORIX_CONT_FLAG_LAST) ++g_lastCalls;
}

// Slot 2 (8040) streams; every start and end form, each ending its acquisition with the
// last call.
TEST(Library, ThreadedContinuousAndRingAcquisitionThroughEveryForm) {
    double clock = 1000;
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(2, 512, 2, 0, CountCalls), 0u);
    std::uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(ADC_BulkContinuousDebug(2, &a, &b, &c), 0u);
    // The acquisition is running, so how the total divides among the three counts depends on
    // timing; only the sum is checked.
    EXPECT_GE(a + b + c, 2u);
    // A second start on a busy slot is refused with 4 and leaves the running acquisition to be
    // ended below.
    EXPECT_EQ(_ADC_BulkContinuousCallbackStart(2, 512, 2, 0, CountCalls), 4u);
    EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(_ADC_BulkContinuousCallbackStartClocked(2, 512, 2, 0, CountCalls, &clock), 0u);
    EXPECT_EQ(clock, 1000.0);
    EXPECT_EQ(_ADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(VBADC_BulkContinuousCallbackStart(2, 512, 2, 0, CountCalls), 0u);
    EXPECT_EQ(VBADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(VBADC_BulkContinuousCallbackStartClocked(2, 512, 0, 0, CountCalls, &clock), 0u);
    EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(0, 512, 2, 0, CountCalls, &clock), 1349u);
    // Four starts succeeded and each was ended; the refused ones on slots 2 and 0 add nothing. The
    // count is read without waiting, so End must not return before the last callback has been
    // made.
    EXPECT_EQ(g_lastCalls, 4);

    std::uint8_t block[20] = {};
    block[18] = 0x30; // channels 0 to 3
    std::uint32_t size = 20;
    double volts[4] = {};
    std::uint32_t scans = 1;
    ASSERT_EQ(ADC_BulkContinuousRingStart(2, 8192, 0), 0u);
    // Polls: whatever the module has streamed so far.
    for (auto read : {ADC_ReadData, _ADC_ReadData}) {
        // The read may change scans, so each form asks for one scan afresh.
        scans = 1;
        const std::uint32_t r = read(2, block, &scans, volts, 0);
        // With a time-out of 0 the outcome depends on how much has arrived: 0 if a scan was ready,
        // 1460 if not.
        EXPECT_TRUE(r == 0u || r == 1460u) << r;
    }
    EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(_ADC_BulkContinuousRingStart(2, 8192, 0), 0u);
    // An empty slot is refused even while slot 2's ring is running.
    EXPECT_EQ(VBADC_ReadData(3, block, &scans, volts, 0), 2u);
    EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(VBADC_BulkContinuousRingStart(2, 8192, 0), 0u);
    EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
    // Takes the configuration block and the ring's arguments in one call, so no separate
    // configuration step comes first.
    ASSERT_EQ(ADC_FullStartRing(2, block, &size, nullptr, nullptr, 8192, 0), 0u);
    EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(_ADC_FullStartRing(2, block, &size, nullptr, nullptr, 8192, 0), 0u);
    EXPECT_EQ(ADC_BulkContinuousEnd(2, nullptr), 0u);
    ASSERT_EQ(VBADC_FullStartRing(2, block, &size, nullptr, nullptr, 8192, 0), 0u);
    EXPECT_EQ(VBADC_BulkContinuousEnd(2, nullptr), 0u);
    // The call before has already ended the last ring, so there is nothing left to end and the
    // answer is 38.
    EXPECT_EQ(_ADC_BulkContinuousEnd(2, nullptr), 38u);
}

} // namespace
