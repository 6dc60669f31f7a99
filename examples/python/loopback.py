#!/usr/bin/env python3
"""A waveform out, the same waveform in: DAC output 0 of a PCI card plays a sine point by
point, and input channel 7 of sequencer 0, wired to it, reads each point back.  Prints the
largest difference and fails when it exceeds 5 mV.

    python3 loopback.py [BOARD [POINTS]]          (defaults: 0 64)

Wire DAC output 0 to input 7 of sequencer 0 (the simulated cards are wired so).
Without hardware: TALMOR_SIMULATE=C0E8 python3 loopback.py
"""
import sys

import numpy as np

from norvex import NorvexError, talmor

OUTPUT_RANGE = 3  # -10 to +10 V
INPUT_RANGE = 1   # -10.24 to +10.24 V
TOLERANCE = 0.005


def main():
    board = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    points = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    wave = 8.0 * np.sin(np.linspace(0, 2 * np.pi, points, endpoint=False))
    back = np.empty(points)
    try:
        with talmor.open(board) as card:
            card.set_differential(False)
            card.set_range(0, 7, INPUT_RANGE)
            card.dac_range(0, OUTPUT_RANGE)
            for k, volts in enumerate(wave):
                card.dac_write(0, volts)
                back[k] = card.read(0, 7)
            card.dac_write(0, 0.0)
    except NorvexError as e:
        print(e, file=sys.stderr)
        return 1
    error = np.abs(back - wave).max()
    print(f"board {board}: {points} points of an 8 V sine out on DAC 0 and in on channel 7; "
          f"largest difference {error * 1000:.2f} mV")
    return 0 if error <= TOLERANCE else 1


if __name__ == "__main__":
    sys.exit(main())
