#include "counter_8254.h"

namespace korixsim {

namespace {

// Clocks after which a counter in modes 0, 1, 4 and 5 has passed its one event and only
// wraps, every 65536 clocks.
constexpr std::uint64_t kSettled = 0x10004;

} // namespace

void Counter8254::WriteControl(std::uint8_t word) {
    const unsigned select = word >> 6;
    if (select == 3) {
        // Read-back: bit 5 clear latches counts, bit 4 clear latches statuses, of the
        // counters whose bits (1, 2, 3 for counters 0, 1, 2) are set.
        for (unsigned c = 0; c < 3; ++c) {
            if ((word >> (c + 1) & 1) == 0) continue;
            Counter& k = counters_[c];
            if ((word & 0x20) == 0) LatchCount(k);
            if ((word & 0x10) == 0 && !k.latchedStatus) k.latchedStatus = StatusOf(k);
        }
        return;
    }
    Counter& k = counters_[select];
    const unsigned access = word >> 4 & 3;
    if (access == 0) {
        LatchCount(k);
        return;
    }
    unsigned mode = word >> 1 & 7;
    if (mode > 5) mode &= 3; // 6 and 7 are modes 2 and 3
    const bool gate = k.gate;
    k = Counter{};
    k.gate = gate;
    k.mode = mode;
    k.access = access;
    k.bcd = (word & 1) != 0;
    k.out = mode != 0;
    k.nullCount = true;
}

void Counter8254::WriteCount(unsigned c, std::uint8_t byte) {
    Counter& k = counters_.at(c);
    if (k.access == 1) {
        k.countRegister = byte;
    } else if (k.access == 2) {
        k.countRegister = static_cast<std::uint16_t>(byte << 8);
    } else if (!k.writeHigh) {
        k.countRegister = static_cast<std::uint16_t>((k.countRegister & 0xFF00) | byte);
        k.writeHigh = true;
        if (k.mode == 0) k.armed = false; // the first byte of a new count stops mode 0
        return;
    } else {
        k.countRegister = static_cast<std::uint16_t>((k.countRegister & 0x00FF) | byte << 8);
        k.writeHigh = false;
    }
    k.nullCount = true;
    k.hasCount = true;
    switch (k.mode) {
    case 0:
        k.out = false;
        k.loadNext = true;
        break;
    case 4:
        k.loadNext = true;
        k.fired = false;
        break;
    case 2:
    case 3:
        // A running counter takes the new count at the end of its period.
        if (!k.armed) k.loadNext = true;
        break;
    default: // 1 and 5 wait for a gate trigger
        break;
    }
}

std::uint8_t Counter8254::ReadByte(unsigned c) {
    Counter& k = counters_.at(c);
    if (k.latchedStatus) {
        const std::uint8_t s = *k.latchedStatus;
        k.latchedStatus.reset();
        return s;
    }
    const std::uint16_t value = k.latchedCount ? *k.latchedCount : k.element;
    std::uint8_t byte;
    if (k.access == 1) {
        byte = static_cast<std::uint8_t>(value);
    } else if (k.access == 2) {
        byte = static_cast<std::uint8_t>(value >> 8);
    } else {
        byte = static_cast<std::uint8_t>(k.readHigh ? value >> 8 : value);
        k.readHigh = !k.readHigh;
        if (k.readHigh) return byte;
    }
    k.latchedCount.reset();
    return byte;
}

std::uint8_t Counter8254::Status(unsigned c) const {
    return StatusOf(counters_.at(c));
}

std::uint8_t Counter8254::StatusOf(const Counter& k) {
    return static_cast<std::uint8_t>((k.out ? 0x80 : 0) | (k.nullCount ? 0x40 : 0) | k.access << 4 |
                                     k.mode << 1 | (k.bcd ? 1 : 0));
}

void Counter8254::LatchCount(Counter& k) {
    if (!k.latchedCount) k.latchedCount = k.element;
}

void Counter8254::SetGate(unsigned c, bool level) {
    Counter& k = counters_.at(c);
    if (level == k.gate) return;
    k.gate = level;
    k.ticksSinceLoad = 0;
    if (!level) {
        if (k.mode == 2 || k.mode == 3) k.out = true;
        return;
    }
    switch (k.mode) {
    case 1:
    case 5:
        if (k.hasCount) k.loadNext = true;
        break;
    case 2:
    case 3:
        if (k.hasCount) k.loadNext = true;
        break;
    default:
        break;
    }
}

bool Counter8254::Tick(Counter& k) {
    const bool before = k.out;
    if (k.loadNext) {
        k.loadNext = false;
        k.nullCount = false;
        k.armed = true;
        k.fired = false;
        k.ticksSinceLoad = 0;
        k.element = k.countRegister;
        if (k.mode == 3 && (k.countRegister & 1) != 0)
            k.element =
                static_cast<std::uint16_t>(k.out ? k.countRegister + 1 : k.countRegister - 1);
        if (k.mode == 1) k.out = false;
        if (k.mode == 5) k.out = true;
        return before && !k.out;
    }
    if (!k.armed) return false;
    const bool gated = k.mode == 1 || k.mode == 5;
    if (!gated && !k.gate) return false;
    if (k.ticksSinceLoad < kSettled) ++k.ticksSinceLoad;
    switch (k.mode) {
    case 0:
    case 1:
        if (--k.element == 0) k.out = true;
        break;
    case 2:
        if (!k.out) {
            k.out = true;
            k.element = k.countRegister;
            k.nullCount = false;
        } else if (--k.element == 1) {
            k.out = false;
        }
        break;
    case 3:
        k.element = static_cast<std::uint16_t>(k.element - 2);
        if (k.element == 0) {
            k.out = !k.out;
            k.nullCount = false;
            k.element = k.countRegister;
            if ((k.countRegister & 1) != 0)
                k.element =
                    static_cast<std::uint16_t>(k.out ? k.countRegister + 1 : k.countRegister - 1);
        }
        break;
    default: // 4 and 5: one clock low when the count runs out, once per load
        if (k.strobe) {
            k.out = true;
            k.strobe = false;
        }
        if (--k.element == 0 && !k.fired) {
            k.out = false;
            k.strobe = true;
            k.fired = true;
        }
        break;
    }
    return before && !k.out;
}

std::uint64_t Counter8254::Advance(Counter& k, std::uint64_t n) {
    std::uint64_t edges = 0;
    const bool gated = k.mode == 1 || k.mode == 5;
    while (n > 0) {
        // Idle (no count, or its gate holds it): nothing changes however long.
        if (!k.loadNext && (!k.armed || (!gated && !k.gate))) break;
        // Once nothing is pending the counter repeats itself with a period: its count
        // register in modes 2 and 3 (once a new count has been taken), 65536 clocks in
        // the others after their event (a new count there waits for a trigger).  Run one
        // period to count its edges, then skip whole periods.
        const bool periodic = k.mode == 2 || k.mode == 3;
        const bool steady =
            !k.loadNext && !k.strobe && (periodic ? !k.nullCount : k.ticksSinceLoad >= kSettled);
        const std::uint64_t period =
            periodic && k.countRegister != 0 ? k.countRegister : std::uint64_t{0x10000};
        if (steady && n >= 2 * period) {
            std::uint64_t perPeriod = 0;
            for (std::uint64_t i = 0; i < period; ++i)
                perPeriod += Tick(k) ? 1 : 0;
            n -= period;
            const std::uint64_t whole = n / period;
            edges += perPeriod * (whole + 1);
            n -= whole * period;
            continue;
        }
        edges += Tick(k) ? 1 : 0;
        --n;
    }
    return edges;
}

void Counter8254::Step(std::uint64_t ticks) {
    Advance(counters_[0], ticks);
    const std::uint64_t edges = Advance(counters_[1], ticks);
    Advance(counters_[2], edges);
}

} // namespace korixsim
