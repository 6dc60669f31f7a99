// Immediate analog output through the public functions against simulated modules: the
// requests on the wire and what the module keeps (codes, board range, flash tables, the
// EEPROM's range limits), the calibration file's text, and the outputs wired to the
// inputs of the modules that have both.
#include "device_table.h"
#include "sim_fixture.h"
#include "wire_fixture.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace korixtest {
namespace {

using korixsim::AnalogFrontEnd;
using korixsim::IdealCount;

// Each test with a temporary directory of its own, for calibration files.
class DacOutput : public TempDirTest {
  protected:
    // Writes a file of the given text (binary: line ends as given).
    std::string File(const char* name, const std::string& text) const {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// The lines "0" .. "n - 1", each ended by `eol`.
std::string Values(std::size_t n, const char* eol = "\n") {
    std::string text;
    for (std::size_t k = 0; k < n; ++k)
        text += std::to_string(k) + eol;
    return text;
}

std::vector<std::uint8_t> TableBytes(const std::vector<std::uint16_t>& entries) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t e : entries) {
        bytes.push_back(static_cast<std::uint8_t>(e & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(e >> 8));
    }
    return bytes;
}

TEST_F(DacOutput, DirectSetsOneOutput) {
    struct Case {
        std::uint16_t pid;
        std::uint32_t outputs;
    };
    for (const Case& c : {Case{0x8140, 4}, Case{0x8074, 8}, Case{0x4003, 8}, Case{0x8070, 16}}) {
        SCOPED_TRACE(c.pid);
        auto m = AttachOpen(c.pid);
        ASSERT_EQ(DACDirect(0, 1, 0x1234), 0u);
        // Only the low 16 bits of both arguments count.
        ASSERT_EQ(DACDirect(0, 0x10000 + c.outputs - 1, 0xABCD0042), 0u);
        EXPECT_EQ(DACDirect(0, c.outputs, 0), 487u);
        ExpectWire(m, {{0x40, 0xB3, 0x1234, 1, 0},
                       {0x40, 0xB3, 0x0042, static_cast<std::uint16_t>(c.outputs - 1), 0}});
        std::vector<std::uint16_t> codes(c.outputs, 0);
        codes[1] = 0x1234;
        codes[c.outputs - 1] = 0x0042;
        EXPECT_EQ(m->OutputCodes(), codes);
        Fresh();
    }
    AttachOpen(0x8001);
    EXPECT_EQ(DACDirect(0, 0, 0), 1349u);
}

TEST_F(DacOutput, AnOpenOrClosingOutputStreamOwnsTheOutputs) {
    for (std::uint16_t pid : {0x8074, 0x8068}) {
        SCOPED_TRACE(pid);
        auto m = AttachOpen(pid);
        korix::TDeviceData& d = korix::Device(0);
        const std::uint16_t pair[2] = {0, 5};
        for (std::atomic<bool>* flag : {&d.bDACOpen, &d.bDACClosing}) {
            *flag = true;
            EXPECT_EQ(DACDirect(0, 0, 5), 4u);
            EXPECT_EQ(DACMultiDirect(0, const_cast<std::uint16_t*>(pair), 1), 4u);
            *flag = false;
        }
        EXPECT_TRUE(Controls(m).empty());
        // The output check comes before the stream on the module whose output travels in it.
        EXPECT_EQ(DACDirect(0, d.ImmDACs, 5), 487u);
        Fresh();
    }
    // A module without an output stream is never busy.
    auto m = AttachOpen(0x4003);
    korix::Device(0).bDACOpen = true;
    EXPECT_EQ(DACDirect(0, 0, 5), 0u);
}

TEST_F(DacOutput, MultiDirectSendsGroupsOfSeventeenBytes) {
    auto m = AttachOpen(0x8070); // 16 outputs
    const std::uint16_t pairs[] = {3, 100, 9, 200};
    ASSERT_EQ(DACMultiDirect(0, const_cast<std::uint16_t*>(pairs), 2), 0u);
    std::vector<std::uint8_t> block(34, 0);
    block[0] = 0x08;
    block[7] = 100;
    block[17] = 0x02;
    block[20] = 200;
    ExpectWire(m, {{0x40, 0xB3, 0, 0, 34, block}});
    EXPECT_EQ(m->OutputCodes()[3], 100);
    EXPECT_EQ(m->OutputCodes()[9], 200);

    // One group when every output named lies below 8; a repeated output keeps its last code.
    m->ClearTranscript();
    const std::uint16_t again[] = {2, 1, 7, 0xFFFF, 2, 3};
    ASSERT_EQ(DACMultiDirect(0, const_cast<std::uint16_t*>(again), 3), 0u);
    ExpectWire(
        m, {{0x40, 0xB3, 0, 0, 17, {0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}}});

    // Nothing is sent for no pairs, for an output the module lacks, or for unreadable pairs.
    m->ClearTranscript();
    EXPECT_EQ(DACMultiDirect(0, nullptr, 0), 0u);
    const std::uint16_t beyond[] = {1, 1, 16, 1};
    EXPECT_EQ(DACMultiDirect(0, const_cast<std::uint16_t*>(beyond), 2), 487u);
    ShortArray shortArray;
    EXPECT_EQ(DACMultiDirect(0, shortArray.Room<std::uint16_t>(3), 2), 998u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(DacOutput, WriteAllSetsEveryAnalogAndDigitalOutput) {
    auto m = AttachOpen(0x8140); // 2 ports, 4 outputs
    const std::uint8_t ports[2] = {0xA5, 0x5A};
    const std::uint16_t codes[4] = {0x0102, 0x0304, 0x0506, 0x0708};
    ASSERT_EQ(
        DACDIO_WriteAll(0, const_cast<std::uint16_t*>(codes), const_cast<std::uint8_t*>(ports)),
        0u);
    ExpectWire(m, {{0x40, 0x8C, 0, 0, 12, {2, 0xA5, 0x5A, 8, 2, 1, 4, 3, 6, 5, 8, 7}}});
    EXPECT_EQ(m->DigitalOutputs(), (std::vector<std::uint8_t>{0xA5, 0x5A}));
    EXPECT_EQ(m->OutputCodes(), (std::vector<std::uint16_t>{0x0102, 0x0304, 0x0506, 0x0708}));
    // The library keeps the ports' bytes: a single line written later leaves the others.
    ASSERT_EQ(DIO_Write1(0, 8, 1), 0u);
    EXPECT_EQ(m->DigitalOutputs(), (std::vector<std::uint8_t>{0xA5, 0x5B}));
    ShortArray shortArray;
    EXPECT_EQ(
        DACDIO_WriteAll(0, shortArray.Room<std::uint16_t>(3), const_cast<std::uint8_t*>(ports)),
        998u);
    // Without ports, without outputs, or with the output in the digital stream: 1349.
    for (std::uint16_t pid : {0x4003, 0x8001, 0x8068}) {
        SCOPED_TRACE(pid);
        Fresh();
        AttachOpen(pid);
        EXPECT_EQ(
            DACDIO_WriteAll(0, const_cast<std::uint16_t*>(codes), const_cast<std::uint8_t*>(ports)),
            1349u);
    }
}

TEST_F(DacOutput, BoardRange) {
    auto m = AttachOpen(0x8140);
    ASSERT_EQ(DACSetBoardRange(0, 0x10003), 0u);
    ExpectWire(m, {{0x40, 0xB7, 3, 0, 0}});
    EXPECT_EQ(m->DacBoardRange(), 3);
    Fresh();
    AttachOpen(0x4003);
    EXPECT_EQ(DACSetBoardRange(0, 1), 1349u);
    // A module whose output is in the digital stream: its state is read, and a board that
    // does not tell its polarity (first byte below 2) gets only the finishing request.
    Fresh();
    m = AttachOpen(0x8068);
    m->SetDacRangeState({1, 1});
    ASSERT_EQ(DACSetBoardRange(0, 7), 0u);
    ExpectWire(m, {{0xC0, 0xB7, 0, 0, 2}, {0x40, 0xB7, 0, 0, 0}});
    m->ClearTranscript();
    m->FailNext(31);
    EXPECT_EQ(DACSetBoardRange(0, 7), 31u);
    EXPECT_TRUE(Controls(m).size() == 1);
}

TEST_F(DacOutput, RangeLimitsLiveInTheEeprom) {
    auto m = AttachOpen(0x8074);
    std::uint8_t limits[32];
    for (std::uint8_t i = 0; i < 32; ++i)
        limits[i] = static_cast<std::uint8_t>(0xC0 + i);
    ASSERT_EQ(DAC_CSA_SetRangeLimits(0, limits), 0u);
    std::vector<std::uint8_t> record{1};
    record.insert(record.end(), limits, limits + 32);
    ExpectWire(m, {{0x40, 0xA2, 0x1D00, 0, 33, record}});
    EXPECT_EQ(m->Eeprom(0x1D00, 33), record);
    m->ClearTranscript();
    ASSERT_EQ(DAC_CSA_ClearRangeLimits(0), 0u);
    ExpectWire(m, {{0x40, 0xA2, 0x1D00, 0, 1, {0}}});
    record[0] = 0;
    EXPECT_EQ(m->Eeprom(0x1D00, 33), record);
    ShortArray shortArray;
    m->ClearTranscript();
    EXPECT_EQ(DAC_CSA_SetRangeLimits(0, shortArray.Room<std::uint8_t>(31)), 998u);
    EXPECT_TRUE(Controls(m).empty());
}

TEST_F(DacOutput, IdentityCalibrationErasesTheOutputsSectors) {
    auto m = AttachOpen(0x8070);
    for (const char* name : {":NONE:", ":1TO1:"}) {
        SCOPED_TRACE(name);
        m->ClearTranscript();
        ASSERT_EQ(DACSetChannelCal(0, 3, name), 0u);
        ExpectWire(m, {{0x40, 0xFC, 0, 6, 0}, {0x40, 0xFC, 0, 7, 0}, {0x40, 0xF0, 0, 3, 0}});
    }
    // The names are exact: any other is a file name.
    EXPECT_EQ(DACSetChannelCal(0, 3, ":none:"), 2u);
    m->ClearTranscript();
    m->FailNext(31);
    EXPECT_EQ(DACSetChannelCal(0, 3, ":NONE:"), 31u);
    EXPECT_EQ(Controls(m).size(), 1u);
    EXPECT_EQ(DACSetChannelCal(0, 16, ":NONE:"), 487u);
    EXPECT_EQ(DACSetChannelCal(0, 0, nullptr), 87u);
    Fresh();
    AttachOpen(0x8140); // outputs, no flash
    EXPECT_EQ(DACSetChannelCal(0, 0, ":NONE:"), 1349u);
}

TEST_F(DacOutput, CalibrationFilesLoadIntoTheOutputsFlash) {
    auto m = AttachOpen(0x8074); // 8 outputs
    // Blank lines, blanks around values and all three line ends; further lines ignored; a
    // value's low 16 bits, negative ones included.
    std::string text = "\r\n  65537 \t\r\n\r\n-1\r" + Values(65534).substr(0) + "\n\n70000\n";
    text.replace(text.find("\n5\n"), 3, "\n\n 5\r\n");
    const std::string path = File("out2.txt", text);
    ASSERT_EQ(DACSetChannelCal(0, 2, path.c_str()), 0u);
    std::vector<std::uint16_t> expected = {1, 0xFFFF};
    for (std::uint16_t k = 0; k < 65534; ++k)
        expected.push_back(k);
    EXPECT_EQ(m->Flash(2 << 17, 131072), TableBytes(expected));
    EXPECT_TRUE(m->DacTableInUse(2));
    // The neighbours' tables are untouched.
    EXPECT_EQ(m->Flash(3 << 17, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    ASSERT_EQ(DACSetChannelCal(0, 2, ":1TO1:"), 0u);
    EXPECT_FALSE(m->DacTableInUse(2));

    struct Case {
        const char* what;
        std::string text;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"65535 values", Values(65535), 38},
        {"65535 values and blank lines", Values(65535) + "\n\n  \n", 38},
        {"a value that is not decimal", "12x\n" + Values(65535), 13},
        {"a hexadecimal value", "0x10\n" + Values(65535), 13},
        {"a value past 32 bits", "4294967296\n" + Values(65535), 13},
        {"an empty file", "", 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->ClearTranscript();
        EXPECT_EQ(DACSetChannelCal(0, 1, File("bad.txt", c.text).c_str()), c.result);
        EXPECT_TRUE(Controls(m).empty()); // nothing erased
    }
    EXPECT_EQ(DACSetChannelCal(0, 1, Path("missing.txt").c_str()), 2u);
}

// The ideal count of the uncalibrated scanning converter for some volts.
std::uint16_t ScanCount(double volts, std::uint8_t rangeCode) {
    return AnalogFrontEnd::RawCount(IdealCount(volts, rangeCode));
}

TEST_F(DacOutput, OutputsDriveTheInputsOfTheirModule) {
    // 8140: output k drives scanning input k, in the board range's volts.
    auto m = AttachOpen(0x8140);
    ASSERT_EQ(DACSetBoardRange(0, 3), 0u); // -10 to +10 V
    const std::uint16_t pairs[] = {0, 0xC000, 1, 0x4000, 2, 0x8000, 3, 0};
    ASSERT_EQ(DACMultiDirect(0, const_cast<std::uint16_t*>(pairs), 4), 0u);
    std::uint8_t block[20] = {1, 1, 1, 1}; // channels 0-3 at -10 to +10 V
    block[18] = 0x30;
    std::uint32_t size = sizeof block;
    ASSERT_EQ(ADC_SetConfig(0, block, &size), 0u);
    std::uint16_t counts[16] = {};
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    EXPECT_EQ(counts[0], ScanCount(5.0, 1));
    EXPECT_EQ(counts[1], ScanCount(-5.0, 1));
    EXPECT_EQ(counts[2], ScanCount(0.0, 1));
    EXPECT_EQ(counts[3], ScanCount(-10.0, 1));
    EXPECT_DOUBLE_EQ(m->OutputVolts(0), 5.0);
    // A signal of the test's own still overrides the wiring.
    m->SetAnalogLevel(1, 2.5);
    ASSERT_EQ(ADC_GetScan(0, counts), 0u);
    EXPECT_EQ(counts[1], ScanCount(2.5, 1));

    // 8060 (and the even 8070 to 807E): outputs 0 and 1 drive the two immediate inputs
    // (0 to 5 V); a calibration table in flash changes what a code gives.
    Fresh();
    m = AttachOpen(0x8060);
    ASSERT_EQ(DACDirect(0, 1, 0x8000), 0u); // range 0: 0 to 5 V
    double volts[2] = {};
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    EXPECT_DOUBLE_EQ(volts[0], 0.0);
    EXPECT_DOUBLE_EQ(volts[1], 2.5);
    std::string quarter;
    for (int k = 0; k < 65536; ++k)
        quarter += "16384\n";
    ASSERT_EQ(DACSetChannelCal(0, 1, File("quarter.txt", quarter).c_str()), 0u);
    ASSERT_EQ(ADC_GetScanV(0, volts), 0u);
    EXPECT_DOUBLE_EQ(volts[1], 1.25);
    // The signals file overrides an input.
    const std::string signals = File("signals.txt", "8060/1=3.75\n");
    SetVariable("KORIX_SIMULATE_SIGNALS", signals.c_str());
    const std::uint32_t r = ADC_GetScanV(0, volts);
    SetVariable("KORIX_SIMULATE_SIGNALS", nullptr);
    ASSERT_EQ(r, 0u);
    EXPECT_DOUBLE_EQ(volts[1], 3.75);
}

} // namespace
} // namespace korixtest
