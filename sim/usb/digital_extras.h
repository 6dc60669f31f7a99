// The smaller digital features of a simulated module, beside its ports: those some products
// carry (SPI peripherals, the synchronisation timing generator, the input debounce) and
// those of the newer firmware (watchdog, automatic mapping, PWM, input latches,
// configurable debouncer).
//
// Time.  The watchdog and the debouncers run on the module's digital clock: real time from
// plugging, until a test takes it over (UseSteppedClock); from then on it advances only by
// Step.  State that depends on time catches up whenever the module is asked anything
// (Settle) and when the clock is stepped.
//
// Products (FeaturesOf): SPI on 8008 to 800A and 800C to 800F; the timing generator on
// 8001, 8004 and 8006; the debounce of request 0x18 on 8001, 8005 and 8006.  Every product
// with digital ports has the newer firmware's features while its firmware is the newer;
// other requests of these kinds stall.
//
// Requests (value and index 16-bit):
//   - 0xC0 host to device, value = data byte, index = address << 8 | register: stores the
//     byte in register `register` of the SPI peripheral at `address`; 0xC1 device to host,
//     value 0, same index: answers that register (1 byte).  Every peripheral address
//     0..255 has a file of 256 registers, all 0x00 at power-up.
//   - 0xC4 host to device, value = divisor | count A << 8, index = count B | count C << 8:
//     the timing generator keeps them (divisor 0: stopped).
//   - 0x18 host to device, index 0x0100: the debounce setting is the value, the time in
//     milliseconds an input must hold a new level before the debounced input takes it
//     (0: no debounce).  0x18 device to host, index 0x0101: 2 x ports bytes, the debounced
//     input levels, then the input levels as they are.
//   - 0x11 (the read of every port, answered by the ports themselves): when a test has
//     queued input snapshots (QueueInputs), each read first makes the next one the inputs.
//   - 0x3C host to device, index 0x41: the watchdog's time-out in milliseconds (2 bytes,
//     low byte first) then its configuration bytes: the safe output image (one byte a port,
//     port 0 first; ports the configuration does not reach are 0) and, when present, one
//     mask byte a port after it (1 bits mark the lines the safe state sets; without the
//     mask, every line).  A time-out above 0 arms the watchdog, 0 disarms it.  0x2E device
//     to host, index 0x41: the status, 2 bytes: 1 when the watchdog has expired since it
//     was configured, else 0; 1 while it is armed and has not expired, else 0.  The status
//     read pets the watchdog.  Not petted for more than its time-out, it expires: the
//     output image takes the safe state under its mask (lines configured as outputs show
//     it), and stays expired, the pets doing nothing, until it is configured again.
//   - 0x3C index 0x81: the automatic mapping table, an even number of bytes up to 64;
//     index 0x82 empties it; index 0x84 adds one 2-byte entry (a full table stalls).  An
//     entry is the input line in its low byte and the output line in its high byte: the
//     output line takes the input line's level (as the input shows it from outside) at
//     every moment, so an input change shows on the output with no host write, and a host
//     write to a mapped output line lasts only until the module next looks.  Entries naming
//     a line beyond the ports do nothing.
//   - 0x3C index 0x71: the PWM block, 18 bytes: 100, the table (16 bytes, 2 a entry), the
//     number of entries (at most 8).  The module keeps the table.
//   - 0x3C index 0x63: the latch clock divisor, 1 byte, kept.  0x14 device to host: the
//     latches, 3 x ports bytes: the input levels now, the rising edges and the falling
//     edges the inputs made since the previous latch read (a bit a line); the read empties
//     the latches.
//   - 0x3C index 0x51: the debouncer's configuration (up to 1024 bytes, kept): its first two
//     bytes, low byte first, are the time in milliseconds an input must hold a new level
//     (fewer than two bytes, or 0: none).  0x15 device to host: the debounced input levels,
//     one byte a port.
#pragma once

#include "platform.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace korixsim {

// The extras a product carries beside the newer firmware's.
struct DigitalFeatures {
    bool spi = false;
    bool sync = false;
    bool debounce = false;
};
DigitalFeatures FeaturesOf(std::uint16_t pid);

// What a module's digital extras keep, as a test reads it.
struct DigitalExtrasState {
    // The SPI peripherals written or preloaded so far, each 256 registers (the others
    // hold their power-up contents, 0x00).
    std::map<std::uint8_t, std::array<std::uint8_t, 256>> spiRegisters;
    // The timing generator: divisor, counts A, B and C; none before the first request.
    struct SyncTiming {
        std::uint8_t divisor, countA, countB, countC;
    };
    std::optional<SyncTiming> sync;
    std::optional<std::uint16_t> debounceSetting;
    struct Watchdog {
        std::uint16_t timeoutMs = 0;
        std::vector<std::uint8_t> config;
        bool armed = false;
        bool expired = false;
        unsigned pets = 0; // status reads while armed and not expired
    };
    std::optional<Watchdog> watchdog;
    std::vector<std::uint8_t> automapTable;
    std::optional<std::vector<std::uint8_t>> pwmTable; // the entries' bytes as started
    std::optional<std::uint8_t> latchDivisor;
    std::vector<std::uint8_t> debouncerConfig;
};

class DigitalExtras {
  public:
    DigitalExtras(std::uint16_t pid, std::uint32_t ports);

    // The module's lines as the extras see and change them.
    struct Lines {
        std::vector<std::uint8_t>& outputs;      // the output image
        const std::vector<std::uint8_t>& inputs; // the input levels from outside
        bool newerFirmware;
    };
    // Answers a request of the extras; nullopt when it is not theirs.
    std::optional<std::uint32_t> Request(const korix::os::SetupPacket& setup,
                                         std::vector<std::uint8_t>& data, Lines& lines);
    // Brings the module up to the present: the watchdog expires when due, mapped outputs
    // take their inputs.
    void Settle(Lines& lines);
    // The inputs are about to change: latches and debouncers see the edges now.
    void InputsChanging(const std::vector<std::uint8_t>& before,
                        const std::vector<std::uint8_t>& after);
    // The next queued input snapshot, if any.
    std::optional<std::vector<std::uint8_t>> TakeQueuedInputs();
    void QueueInputs(std::vector<std::vector<std::uint8_t>> snapshots);

    // The digital clock.
    void UseSteppedClock();
    void Step(std::chrono::microseconds time);
    std::chrono::microseconds Now() const;

    const DigitalExtrasState& State() const { return state_; }
    void SetSpiRegisters(std::uint8_t address, std::uint8_t first,
                         const std::vector<std::uint8_t>& bytes);

  private:
    // Debounced levels catch up with inputs that have held long enough.
    void SettleDebounce(const std::vector<std::uint8_t>& inputs);
    std::optional<std::uint32_t> Operation(const korix::os::SetupPacket& setup,
                                           std::vector<std::uint8_t>& data, Lines& lines);
    void Expire(std::vector<std::uint8_t>& outputs);
    void ApplyMap(Lines& lines) const;

    const DigitalFeatures features_;
    const std::uint32_t ports_;
    DigitalExtrasState state_;
    std::chrono::microseconds lastPet_{0};
    // Debounce: per line, when its input last changed; the levels each debouncer holds.
    std::vector<std::chrono::microseconds> changedAt_;
    std::vector<std::uint8_t> debounced18_;
    std::vector<std::uint8_t> debouncedConfigured_;
    std::vector<std::uint8_t> rising_;
    std::vector<std::uint8_t> falling_;
    std::deque<std::vector<std::uint8_t>> queued_;
    bool stepped_ = false;
    std::chrono::microseconds steppedNow_{0};
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
};

} // namespace korixsim
