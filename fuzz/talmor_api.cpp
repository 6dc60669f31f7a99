// The TALMOR API: sequences of calls of every exported function (talmor_api_calls.h, from the
// export table) with arguments from edge values and the input, against simulated cards of
// each register map, with cards removed and driver faults injected between the calls.  A
// finding: any sanitizer report, a call that hangs, or a result code outside the codes the
// export table declares for the function (talmor_result_codes.h).
//
// Each input starts the library afresh on the same cards (as a load does) and stops it when
// it ends (as an unload does: every stream ends, every handle closes).  api_fuzz.h has the
// shared parts and the environment variables (API_FUZZ_TRACE, API_FUZZ_CALLS_FILE).
#include "api_fuzz.h"
#include "board_table.h"
#include "norvex/last_error.h"
#include "platform.h"
#include "sim_pci.h"
#include "system.h"
#include "talmor.h"
#include "talmor_api_calls.h"
#include "talmor_result_codes.h"
#include "talmor_wire.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using talmorsim::Bus;
using talmorsim::Card;
namespace fs = std::filesystem;
namespace os = talmor::os;
namespace wire = talmor::wire;

// The cards of every input: each register map (16-bit AIO, 32-bit ADIO and HMAIO, the AIO of
// the newer kind) and a card the library does not know, which takes no board index.
constexpr std::uint32_t kCards[] = {0x0C40, 0xC0E8, 0x80EC, 0xC2E8, 0x1234};
constexpr std::uint64_t kBoards = std::size(kCards) - 1;

// Calls that may wait for the simulation: an interrupt that does not come, a transfer at a
// rate that never ends it.  The watchdog frees them early.
constexpr std::string_view kMayWait[] = {"PIO_WaitForIRQ", "PIO_DMAPiongIn", "PIO_DMAChPiongIn",
                                         "ADC_AcquireEnd"};
constexpr auto kWaitPatience = std::chrono::milliseconds(3);
constexpr auto kPatience = std::chrono::milliseconds(300);

// Driver errors the simulated requests are made to fail with: none (31), a removed card, and
// errors the library names no code for.
constexpr std::uint32_t kFaults[] = {0, 1167, 121, 1, 22, 995};

constexpr std::size_t kMaxSteps = 160;
constexpr std::uint8_t kDmaStop = 0x10;

struct Favourite {
    std::string_view parameter;
    std::vector<std::uint64_t> values;
};
const Favourite kFavourites[] = {
    {"iSequencer", {0, 1, 2}},
    {"Ch", {0, 1, 7, 8, TALMOR_ALL_CHANNELS}},
    {"Channel", {0, 1, 3, 4, TALMOR_ALL_CHANNELS}},
    {"RangeCode",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, TALMOR_KEEP_RANGE, 0x3231E142, 0x3530E142, 0xBD32E142, 0x3031E142,
      0x35303055, 0x30313055}},
    {"RangeCount", {0, 1, 2, 4, 8, 9}},
    {"ChannelCount", {0, 1, 2, 7, 8, 9, TALMOR_ALL_CHANNELS}},
    {"CallbackType",
     {TALMOR_CALLBACK_RAW, TALMOR_CALLBACK_COUNTS, TALMOR_CALLBACK_VOLTS, TALMOR_CALLBACK_NONE}},
    {"Offset", {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 56, 64, 0xFFFF}},
    {"Count", {0, 1, 2, 16}},
    {"BARIndex", {0, 1, 5, 6}},
    {"SampleCt", {0, 1, 256, 4096, 1 << 20}},
    {"Counts", {0, 1, 32768, 65535, 65536}},
    {"InSize", {0, 1, 4}},
    {"DataSize", {0, 4, 64, 4096, 65536}},
};

// ------------------------------------------------------------------------------------
// Stream callbacks, each of the type its callback type names.

void TALMOR_CALLBACK RawIgnore(uint64_t, uint32_t, uint32_t, uint32_t*) {}
void TALMOR_CALLBACK CountsIgnore(uint64_t, uint32_t, uint32_t, uint16_t*, uint16_t*, uint16_t*) {}
void TALMOR_CALLBACK VoltsIgnore(uint64_t, uint32_t, uint32_t, double*, uint16_t*, uint16_t*) {}
// Ends its own stream from inside the callback.
void TALMOR_CALLBACK RawEndOwn(uint64_t iBoard, uint32_t iSequencer, uint32_t, uint32_t*) {
    ADC_AcquireEnd(iBoard, iSequencer);
}
void TALMOR_CALLBACK VoltsEndOwn(uint64_t iBoard, uint32_t iSequencer, uint32_t, double*, uint16_t*,
                                 uint16_t*) {
    ADC_AcquireEnd(iBoard, iSequencer);
}

// ------------------------------------------------------------------------------------
// The fuzzer.

class TalmorApiFuzzer {
  public:
    TalmorApiFuzzer()
        : watchdog_([this] { Rescue(); }, [this] { return notes_.Describe(called_, memory_); }) {
        apifuzz::FuzzerName() = "talmor_api";
        std::atexit(apifuzz::PrintTotals);
        registry_ = fs::temp_directory_path() / ("talmor_api_" + std::to_string(::getpid()));
        fs::create_directories(registry_);
        ::setenv("TALMOR_REGISTRY_DIR", registry_.c_str(), 1);
        // The board finder's list names two of the cards.
        SetString(u"Software\\BoardScout", u"Company", u"NorvexFuzz");
        SetString(u"Software\\NorvexFuzz\\Cardlist", u"0C40", u"PCI-AIO16");
        SetString(u"Software\\NorvexFuzz\\Cardlist", u"C0E8", u"PCIe-ADIO16-8");
        os::InstallPlatform(&Bus::Instance().Platform());
        for (std::size_t i = 0; i < talmor_api_calls::kCount; ++i) {
            codes_[i] = FindTalmorResultCodes(talmor_api_calls::kNames[i]);
            if (codes_[i] == nullptr) std::abort(); // the two generated tables disagree
            for (std::string_view w : kMayWait)
                if (w == talmor_api_calls::kNames[i]) mayWait_[i] = true;
        }
    }

    void Run(const std::uint8_t* data, std::size_t size) {
        ++apifuzz::Totals().inputs;
        FuzzedDataProvider in(data, size);
        in_ = &in;
        Bus::Instance().Reset();
        cards_.clear();
        for (std::uint32_t id : kCards) {
            cards_.push_back(Bus::Instance().Plug(id));
            cards_.back()->RecordTranscript(false);
        }
        talmor::LibraryStart();
        for (std::size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
            const std::size_t n =
                in.ConsumeIntegralInRange<std::size_t>(0, talmor_api_calls::kCount + kActions - 1);
            if (n < talmor_api_calls::kCount)
                CallOne(n);
            else
                Act(n - talmor_api_calls::kCount);
        }
        // As an unload: every stream ends, every handle closes (watched as a call is).
        notes_.Begin("LibraryStop");
        called_ = "LibraryStop (the unload at the end of the input)";
        stopping_ = true;
        watchdog_.Enter(kPatience);
        talmor::LibraryStop();
        watchdog_.Leave();
        stopping_ = false;
        in_ = nullptr;
    }

    template <class T> T Arg(std::string_view parameter) {
        const T v = Decode<T>(parameter);
        notes_.Note(parameter, v);
        return v;
    }
    bool Vb() { return in_->ConsumeIntegralInRange<int>(0, 7) == 0; }
    template <class R> void Result(std::string_view name, R result) {
        called_ = name;
        result_ = static_cast<std::uint64_t>(result);
    }

  private:
    static constexpr std::size_t kActions = 7;

    static void SetString(const os::WString& path, const os::WString& name,
                          const os::WString& text) {
        os::RegKey key = 0;
        if (os::OpenRegKey(os::Hive::LocalMachine, path, true, &key) != 0) std::abort();
        os::SetRegValue(key, name, os::kRegSz, text.c_str(),
                        static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t)));
        os::CloseRegKey(key);
    }

    void CallOne(std::size_t index) {
        const std::string_view name = talmor_api_calls::kNames[index];
        notes_.Begin(name);
        called_ = name;
        callbackType_ = TALMOR_CALLBACK_NONE;
        const norvex::FunctionCodes& f = *codes_[index];
        const std::uint32_t sentinel = 0xDEADC0DE;
        if (f.lastError) norvex::SetLastError(sentinel);
        watchdog_.Enter(mayWait_[index] ? kWaitPatience : kPatience);
        talmor_api_calls::Call(index, *this);
        watchdog_.Leave();
        ++apifuzz::Totals().calls;
        if (apifuzz::Tracing())
            std::fprintf(stderr, "%s -> %" PRIu64 "\n", notes_.Describe(called_, memory_).c_str(),
                         result_);
        if (f.returns == norvex::Returns::kCode) {
            if (!f.Allows(static_cast<std::uint32_t>(result_)))
                apifuzz::Undeclared(notes_.Describe(called_, memory_), f, result_, false);
        } else if (f.lastError) {
            const std::uint32_t e = TALMOR_GetLastError();
            if (e == sentinel || !f.Allows(e))
                apifuzz::Undeclared(notes_.Describe(called_, memory_), f, e, true);
        }
    }

    // A wait the simulation would never end: the interrupt comes, and every DMA transfer is
    // stopped, as another thread of an application would do.
    void Rescue() {
        for (const auto& card : Bus::Instance().Cards())
            card->RaiseIrq();
        // No call into the library while it unloads.
        if (stopping_) return;
        for (std::uint64_t b = 0; b < kBoards; ++b) {
            std::uint8_t stop = kDmaStop;
            PIO_DMAPiongControl(b, &stop, 1, nullptr);
        }
    }

    // A card an action acts on: its number in the plugging order (its board index, except
    // for the card the library does not know).
    std::size_t AnyCard() { return in_->ConsumeIntegralInRange<std::size_t>(0, cards_.size() - 1); }
    std::uint32_t Fault() {
        return kFaults[in_->ConsumeIntegralInRange<std::size_t>(0, std::size(kFaults) - 1)];
    }

    // One action on the simulation between calls (traced as the test API that does it).
    void Act(std::size_t action) {
        FuzzedDataProvider& in = *in_;
        switch (action) {
        case 0: // a card is removed: its requests fail from now on
            if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
                const std::size_t c = AnyCard();
                cards_[c]->Remove();
                apifuzz::Trace("card %zu: Remove()", c);
                ++apifuzz::Totals().removals;
            }
            break;
        case 1: { // the next request (of one code, or any) fails
            constexpr std::uint32_t kCodes[] = {
                wire::ioctl::kReadPort,     wire::ioctl::kWritePort,  wire::ioctl::kReadPortString,
                wire::ioctl::kQueryBarBase, wire::ioctl::kDmaControl, wire::ioctl::kDmaIn,
                wire::ioctl::kWaitForIrq,   wire::ioctl::kPollForIrq};
            const std::uint32_t code =
                in.ConsumeBool()
                    ? 0
                    : kCodes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCodes) - 1)];
            const std::size_t c = AnyCard();
            const std::uint32_t error = Fault();
            cards_[c]->FailNext(error, code);
            apifuzz::Trace("card %zu: FailNext(%u, 0x%X)", c, error, code);
            ++apifuzz::Totals().faults;
            break;
        }
        case 2: { // the next request delivers less than asked
            const std::size_t c = AnyCard();
            const auto bytes = in.ConsumeIntegralInRange<std::uint32_t>(0, 16);
            cards_[c]->ShortNext(bytes);
            apifuzz::Trace("card %zu: ShortNext(%u)", c, bytes);
            ++apifuzz::Totals().faults;
            break;
        }
        case 3: { // the next read of a register fails
            const std::size_t c = AnyCard();
            const auto offset =
                static_cast<std::uint16_t>(in.ConsumeIntegralInRange<int>(0, 16) * 4);
            const std::uint32_t error = Fault();
            cards_[c]->FailNextRead(offset, error);
            apifuzz::Trace("card %zu: FailNextRead(%u, %u)", c, unsigned{offset}, error);
            ++apifuzz::Totals().faults;
            break;
        }
        case 4: { // the next DMA transfer ends with an error
            const std::size_t c = AnyCard();
            const std::uint32_t error = Fault();
            cards_[c]->FailNextDma(error);
            apifuzz::Trace("card %zu: FailNextDma(%u)", c, error);
            ++apifuzz::Totals().faults;
            break;
        }
        case 5: { // the card's interrupt
            const std::size_t c = AnyCard();
            cards_[c]->RaiseIrq();
            apifuzz::Trace("card %zu: RaiseIrq()", c);
            break;
        }
        default: { // the library's threads get some time
            const int us = in.ConsumeIntegralInRange<int>(0, 2000);
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            apifuzz::Trace("sleep %d us", us);
            break;
        }
        }
    }

    template <class T> T Decode(std::string_view parameter) {
        FuzzedDataProvider& in = *in_;
        if constexpr (std::is_same_v<T, TALMOR_PCALLBACK>) {
            // The callback of the type just asked for; none, sometimes.
            if (in.ConsumeIntegralInRange<int>(0, 4) == 0) return nullptr;
            const bool endOwn = in.ConsumeIntegralInRange<int>(0, 3) == 0;
            switch (callbackType_) {
            case TALMOR_CALLBACK_COUNTS:
                return reinterpret_cast<TALMOR_PCALLBACK>(&CountsIgnore);
            case TALMOR_CALLBACK_VOLTS:
                return reinterpret_cast<TALMOR_PCALLBACK>(endOwn ? &VoltsEndOwn : &VoltsIgnore);
            default:
                return reinterpret_cast<TALMOR_PCALLBACK>(endOwn ? &RawEndOwn : &RawIgnore);
            }
        } else if constexpr (std::is_same_v<T, TALMOR_OVERLAPPED*>) {
            // The system keeps the record until the transfer ends: only records that live
            // for the whole run.
            if (in.ConsumeBool()) return nullptr;
            TALMOR_OVERLAPPED& o =
                overlapped_[in.ConsumeIntegralInRange<std::size_t>(0, overlapped_.size() - 1)];
            o = TALMOR_OVERLAPPED{};
            return &o;
        } else if constexpr (std::is_pointer_v<T>) {
            return apifuzz::Pointer<T>(in, memory_);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(apifuzz::Real(in));
        } else {
            T v{};
            if (parameter == "iBoard") {
                v = in.ConsumeIntegralInRange<int>(0, 7) == 0
                        ? apifuzz::Integer<T>(in)
                        : static_cast<T>(in.ConsumeIntegralInRange<std::uint64_t>(0, kBoards));
            } else {
                bool favoured = false;
                for (const Favourite& f : kFavourites)
                    if (f.parameter == parameter && in.ConsumeBool()) {
                        v = static_cast<T>(f.values[in.ConsumeIntegralInRange<std::size_t>(
                            0, f.values.size() - 1)]);
                        favoured = true;
                        break;
                    }
                if (!favoured) v = apifuzz::Integer<T>(in);
            }
            if (parameter == "CallbackType") callbackType_ = static_cast<std::uint32_t>(v);
            return v;
        }
    }

    fs::path registry_;
    apifuzz::Memory memory_;
    apifuzz::CallNotes notes_;
    std::string_view called_;
    std::uint64_t result_ = 0;
    std::uint32_t callbackType_ = TALMOR_CALLBACK_NONE;
    std::atomic<bool> stopping_{false};
    FuzzedDataProvider* in_ = nullptr;
    std::vector<std::shared_ptr<Card>> cards_;
    std::array<TALMOR_OVERLAPPED, 4> overlapped_{};
    std::array<const norvex::FunctionCodes*, talmor_api_calls::kCount> codes_{};
    std::array<bool, talmor_api_calls::kCount> mayWait_{};
    apifuzz::Watchdog watchdog_; // last: its thread uses the fields above
};

TalmorApiFuzzer& Fuzzer() {
    static auto* f = new TalmorApiFuzzer; // lives until the process ends, as its watchdog does
    return *f;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzzer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzzer().Run(data, size);
    return 0;
}
