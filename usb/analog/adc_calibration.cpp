// The calibration tables of the scanning ADC modules: 65536 16-bit entries each, entry i the
// count the module reports for raw count i.  The tables come from a file written earlier or
// are computed here: from the module's two internal references (":AUTO:"), from nominal
// readings (":NORM:"), or as the identity (":1TO1:", ":NONE:").  Every source but a
// one-table file loads two tables, in two passes that differ in the configuration block
// written before each upload (the module files a table under the range polarity its block
// selects).  What was loaded can be written to a save file, one table per pass.
#include "adc.h"
#include "disk_file.h"

#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/caller_memory.h"
#include "requests.h"
#include "result_codes.h"
#include "transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korix {

namespace {

constexpr std::size_t kTableEntries = 65536;
constexpr std::size_t kTableBytes = 2 * kTableEntries;
using TCalTable = std::vector<std::uint16_t>;

// The answer of a module that takes tables (request 0xBA).
constexpr std::uint8_t kTablesSupported = 0xBB;

// Where the module keeps its high-reference count, and the count assumed without one.
constexpr std::uint16_t kHighReferenceAddress = 0x1DF2;
constexpr double kDefaultHighReference = 65102.80704;
// The ideal reading of the first (ground) reference on the 0 to 10 V range.
constexpr double kLowReference = 0.0;
// What ":NORM:" takes for the readings of the two references.
constexpr double kNominalLowReading = 66;
constexpr double kNominalHighReading = 65087;
// How far a measured reference may lie from its ideal reading.
constexpr double kHighTolerance = 4096;
constexpr double kLowTolerance = 256;
constexpr auto kSettlePause = std::chrono::milliseconds(10);

// Calibration mode (byte 16): bit 0 measures a reference, bit 1 chooses the second one,
// bit 2 the bipolar ranges.
constexpr std::uint8_t kSecondReferenceBit = 0x02;
// The trigger mode of a reference scan: a scan the library starts.
constexpr std::uint8_t kReferenceScanTrigger = 4;

// Consecutive upload sends that may move less than a packet before the upload gives up
// with 29 (the module keeps refusing the table's bytes).
constexpr unsigned kMaxStalledSends = 3;

enum class TCalSource { Auto, Nominal, Identity, File };

// An operation in progress: the module, its transfer sizes, the work block and the save file.
struct TCalJob {
    std::uint32_t slot = 0;
    std::uint32_t packet = 0; // entries
    std::uint32_t chunk = 0;  // entries
    TADCBlock work{};
    TDiskFile save;
};

TCalTable IdentityTable() {
    TCalTable t(kTableEntries);
    for (std::size_t i = 0; i < kTableEntries; ++i)
        t[i] = static_cast<std::uint16_t>(i);
    return t;
}

std::vector<std::uint8_t> LittleEndian(const TCalTable& table) {
    std::vector<std::uint8_t> bytes(kTableBytes);
    for (std::size_t i = 0; i < kTableEntries; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(table[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(table[i] >> 8);
    }
    return bytes;
}

TCalTable FromLittleEndian(const std::uint8_t* bytes) {
    TCalTable t(kTableEntries);
    for (std::size_t i = 0; i < kTableEntries; ++i)
        t[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return t;
}

// The work block of a pass: all zero but the calibration mode (5 on pass 1, 1 on pass 2)
// and range code 0.
void PassBlock(TADCBlock& work, int pass, std::uint8_t pass1Range) {
    work.fill(0);
    work[kCalModeByte] = pass == 1 ? 5 : 1;
    work[0] = pass == 1 ? pass1Range : 0;
}

// Whether the module takes tables: request 0xBA answers one byte, 0xBB.
std::uint32_t QueryCalSupport(std::uint32_t slot) {
    std::uint8_t answer = 0;
    std::uint32_t length = sizeof answer;
    if (const std::uint32_t r = ControlIn(slot, req::kADCCalQuery, 0, 0, length, &answer)) return r;
    return length == 1 && answer == kTablesSupported ? rc::kSuccess : rc::kNotSupported;
}

// The high-reference count the module stores, or the default when it holds none.
double HighReference(std::uint32_t slot) {
    std::uint8_t bytes[2] = {};
    std::uint32_t length = sizeof bytes;
    if (ControlIn(slot, req::kEEPROM, kHighReferenceAddress, 0, length, bytes) != rc::kSuccess ||
        length != sizeof bytes)
        return kDefaultHighReference;
    const unsigned stored = bytes[0] | bytes[1] << 8;
    return stored == 0 || stored == 0xFFFF ? kDefaultHighReference : stored;
}

// Sends a table in chunks of two packets, each a bulk write on pipe 0x02 and a commit
// (request 0xBB, value = first entry, index = entries).  The first chunk goes twice: the
// first send primes the module.  A send advances by the whole packets it moved.
std::uint32_t UploadCalTable(const TCalJob& job, const TCalTable& table) {
    std::vector<std::uint8_t> bytes = LittleEndian(table);
    std::size_t a = 0;
    bool priming = true;
    unsigned stalled = 0;
    while (a < kTableEntries) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(kTableEntries - a, job.chunk));
        std::uint32_t moved = 0;
        if (const std::uint32_t r =
                BulkTransfer(job.slot, req::kEndpointOut02, bytes.data() + 2 * a, 2 * n, moved))
            return r;
        if (const std::uint32_t r =
                ControlOut(job.slot, req::kADCCalCommit, static_cast<std::uint16_t>(a),
                           static_cast<std::uint16_t>(n), 0, nullptr))
            return r;
        const std::uint32_t packets = std::min(moved, 2 * n) / 2 / job.packet;
        if (packets == 0) {
            if (++stalled > kMaxStalledSends) return rc::kWriteFault;
        } else {
            stalled = 0;
        }
        a = priming ? 0 : a + std::size_t{packets} * job.packet;
        priming = false;
    }
    return rc::kSuccess;
}

// Writes a table to the save file, when there is one.
std::uint32_t SaveTable(TCalJob& job, const TCalTable& table) {
    if (!job.save.IsOpen()) return rc::kSuccess;
    const std::vector<std::uint8_t> bytes = LittleEndian(table);
    std::size_t put = 0;
    if (const std::uint32_t r = job.save.Write(bytes.data(), bytes.size(), put)) return r;
    return put == bytes.size() ? rc::kSuccess : rc::kHandleEOF;
}

std::uint32_t UploadAndSave(TCalJob& job, const TCalTable& table) {
    if (const std::uint32_t r = UploadCalTable(job, table)) return r;
    return SaveTable(job, table);
}

// One reading of the reference the work block selects: the mean of all samples of a
// software-started scan of channel 0.
std::uint32_t MeasureReference(TCalJob& job, double& reading) {
    if (const std::uint32_t r = WriteADCConfig(job.slot, job.work.data())) return r;
    TScan scan;
    if (const std::uint32_t r = ReadOneScan(job.slot, scan, 0)) return r;
    const std::size_t count = std::size_t{scan.block[kOversampleByte]} + 1;
    if (scan.samples.size() < count) return rc::kInvalidData;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += scan.samples[i];
    reading = sum / static_cast<double>(count);
    return rc::kSuccess;
}

// The table of a straight line through two readings: raw count lowReading becomes
// lowReference, highReading becomes lowReference + span; on the bipolar ranges the result
// is mapped into the upper half, (v + 65536) / 2.  Rounded to the nearest count, halves to
// even, and held to 0 .. 65535.  The readings must differ.
TCalTable LineTable(double lowReading, double highReading, double lowReference, double span,
                    bool bipolar) {
    TCalTable t(kTableEntries);
    for (std::size_t i = 0; i < kTableEntries; ++i) {
        double v = (static_cast<double>(i) - lowReading) / (highReading - lowReading) * span +
                   lowReference;
        if (bipolar) v = (v + 65536) * 0.5;
        t[i] = static_cast<std::uint16_t>(std::clamp(std::nearbyint(v), 0.0, 65535.0));
    }
    return t;
}

// Measures the two references on each pass and loads the line through them.
std::uint32_t AutoCalibrate(TCalJob& job) {
    const double high = HighReference(job.slot);
    const double low = kLowReference;
    const double span = high - low;
    const TCalTable identity = IdentityTable();
    PassBlock(job.work, 1, 1);
    for (int pass = 1; pass <= 2; ++pass) {
        const bool bipolar = pass == 1;
        // Readings through the identity table are the converter's own.
        if (const std::uint32_t r = WriteADCConfig(job.slot, job.work.data())) return r;
        if (const std::uint32_t r = UploadCalTable(job, identity)) return r;
        job.work[kTriggerModeByte] = kReferenceScanTrigger;
        job.work[kScanLimitsByte] = 0;
        job.work[kOversampleByte] = static_cast<std::uint8_t>(std::min(2 * job.packet - 1, 255u));

        const double idealHigh = bipolar ? (high + 65536) * 0.5 : high;
        job.work[kCalModeByte] =
            static_cast<std::uint8_t>(job.work[kCalModeByte] | kSecondReferenceBit);
        double measuredHigh = 0;
        if (const std::uint32_t r = MeasureReference(job, measuredHigh)) return r;
        if (std::fabs(measuredHigh - idealHigh) > kHighTolerance) return rc::kInvalidData;
        std::this_thread::sleep_for(kSettlePause);

        const double idealLow = bipolar ? (low + 65536) * 0.5 : low;
        job.work[kCalModeByte] =
            static_cast<std::uint8_t>(job.work[kCalModeByte] & ~kSecondReferenceBit);
        double measuredLow = 0;
        if (const std::uint32_t r = MeasureReference(job, measuredLow)) return r;
        if (std::fabs(measuredLow - idealLow) > kLowTolerance) return rc::kInvalidData;
        std::this_thread::sleep_for(kSettlePause);
        // Two equal readings give no line (a module whose stored high reference is tiny).
        if (measuredHigh == measuredLow) return rc::kInvalidData;

        if (const std::uint32_t r =
                UploadAndSave(job, LineTable(measuredLow, measuredHigh, low, span, bipolar)))
            return r;
        PassBlock(job.work, 2, 0);
    }
    return rc::kSuccess;
}

// The same table for both passes.
std::uint32_t LoadTwice(TCalJob& job, const TCalTable& table) {
    for (int pass = 1; pass <= 2; ++pass) {
        PassBlock(job.work, pass, 0);
        if (const std::uint32_t r = WriteADCConfig(job.slot, job.work.data())) return r;
        if (const std::uint32_t r = UploadAndSave(job, table)) return r;
    }
    return rc::kSuccess;
}

// The tables of a calibration file: one or two.
std::uint32_t ReadCalFile(const std::string& name, std::vector<TCalTable>& tables) {
    TDiskFile file;
    if (const std::uint32_t r = file.OpenForReading(name)) return r;
    std::uint64_t size = 0;
    if (const std::uint32_t r = file.Size(size)) return r;
    if (size < kTableBytes) return rc::kHandleEOF;
    const std::size_t count = size >= 2 * kTableBytes ? 2 : 1;
    std::vector<std::uint8_t> bytes(kTableBytes);
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t got = 0;
        if (const std::uint32_t r = file.Read(bytes.data(), bytes.size(), got)) return r;
        if (got < bytes.size()) return rc::kHandleEOF;
        tables.push_back(FromLittleEndian(bytes.data()));
    }
    return rc::kSuccess;
}

std::uint32_t LoadFileTables(TCalJob& job, const std::vector<TCalTable>& tables) {
    // One table goes under the block the module holds.
    if (tables.size() == 1) return UploadAndSave(job, tables[0]);
    for (int pass = 1; pass <= 2; ++pass) {
        PassBlock(job.work, pass, 1);
        if (const std::uint32_t r = WriteADCConfig(job.slot, job.work.data())) return r;
        if (const std::uint32_t r = UploadAndSave(job, tables[pass - 1])) return r;
    }
    return rc::kSuccess;
}

std::optional<TCalSource> SourceOf(const std::string& name) {
    if (name == ":AUTO:") return TCalSource::Auto;
    if (name == ":NORM:") return TCalSource::Nominal;
    if (name == ":1TO1:" || name == ":NONE:") return TCalSource::Identity;
    if (!name.empty() && name[0] == ':') return std::nullopt;
    return TCalSource::File;
}

std::uint32_t QueryCalImpl(std::uint32_t deviceIndex) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (!Device(slot).bADCBulk) return rc::kNoCapability;
    return QueryCalSupport(slot);
}

std::uint32_t SetCalAndSaveImpl(std::uint32_t deviceIndex, const char* calFileName,
                                const char* saveFileName) {
    std::uint32_t slot = 0;
    if (const std::uint32_t r = ResolveAndOpen(deviceIndex, slot)) return r;
    if (!Device(slot).bADCBulk) return rc::kNoCapability;
    if (calFileName == nullptr) return rc::kInvalidParameter;
    const std::optional<std::string> calName = norvex::ReadCallerText(calFileName);
    if (!calName) return rc::kNoAccess;
    std::optional<std::string> saveName;
    if (saveFileName != nullptr && !(saveName = norvex::ReadCallerText(saveFileName)))
        return rc::kNoAccess;
    if (const std::uint32_t r = QueryCalSupport(slot)) return r;

    TCalJob job;
    job.slot = slot;
    job.packet = QueryUSBSpeed(slot) == usHigh ? 256 : 32;
    job.chunk = 2 * job.packet;

    // The source is settled, and a file's tables read, before the save file is created: the
    // save file may be the calibration file itself.
    const std::optional<TCalSource> source = SourceOf(*calName);
    if (!source) return rc::kModNotFound;
    std::vector<TCalTable> fileTables;
    if (*source == TCalSource::File)
        if (const std::uint32_t r = ReadCalFile(*calName, fileTables)) return r;

    if (saveName)
        if (const std::uint32_t r = job.save.Create(*saveName)) return r;

    TADCBlock saved{};
    if (const std::uint32_t r = ReadADCConfig(slot, saved.data())) return r;
    std::uint32_t result = rc::kSuccess;
    switch (*source) {
    case TCalSource::Auto:
        result = AutoCalibrate(job);
        break;
    case TCalSource::Nominal: {
        const double high = HighReference(slot);
        result = LoadTwice(job, LineTable(kNominalLowReading, kNominalHighReading, kLowReference,
                                          high - kLowReference, false));
        break;
    }
    case TCalSource::Identity:
        result = LoadTwice(job, IdentityTable());
        break;
    case TCalSource::File:
        result = LoadFileTables(job, fileTables);
        break;
    }
    // The module gets its block back on every path; a block that could not be restored
    // fails an operation that otherwise succeeded.
    const std::uint32_t restored = WriteADCConfig(slot, saved.data());
    return result != rc::kSuccess ? result : restored;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC ADC_QueryCal(uint32_t DeviceIndex) {
    return norvex::Guarded([&] { return QueryCalImpl(DeviceIndex); });
}

KORIX_API uint32_t KORIX_CC ADC_SetCal(uint32_t DeviceIndex, const char* CalFileName) {
    return norvex::Guarded([&] { return SetCalAndSaveImpl(DeviceIndex, CalFileName, nullptr); });
}

KORIX_API uint32_t KORIX_CC ADC_SetCalAndSave(uint32_t DeviceIndex, const char* CalFileName,
                                              const char* SaveFileName) {
    return norvex::Guarded(
        [&] { return SetCalAndSaveImpl(DeviceIndex, CalFileName, SaveFileName); });
}

} // extern "C"
