#!/usr/bin/env python3
"""Acquires the first analog inputs of a USB module continuously, paced by the module's
counters, into a CSV file: the time of each scan in seconds, then one column of volts per
channel (-10 to +10 V).  Draw it with scripts/plot.py.

    python3 stream_to_csv.py SECONDS FILE.csv [SAMPLE_HZ [CHANNELS]]
    (defaults: 100000 samples a second over all channels, 8 channels)

Without hardware: KORIX_SIMULATE=8040 python3 stream_to_csv.py 0.1 signals.csv
"""
import sys
import time

import numpy as np

from norvex import NorvexError, korix


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    seconds, path = float(sys.argv[1]), sys.argv[2]
    sample_hz = float(sys.argv[3]) if len(sys.argv) > 3 else 100_000.0
    channels = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    wanted = round(seconds * sample_hz / channels)
    written = 0
    start = time.monotonic()
    try:
        with korix.open(scanning_adc=True) as m, open(path, "w") as f, \
                m.continuous(0, channels - 1, rate=sample_hz, range=1, timeout=10) as acquisition:
            scan_seconds = channels / acquisition.rate
            print(f"module {m.product_id:04X} in slot {m.index}: {channels} channels, "
                  f"sample clock {acquisition.rate:.3f} Hz")
            f.write(",".join(["time"] + [f"ch{c}" for c in range(channels)]) + "\n")
            for block in acquisition:
                block = block[:wanted - written]
                times = (written + np.arange(block.shape[0])) * scan_seconds
                np.savetxt(f, np.column_stack((times, block)), fmt="%.6f", delimiter=",")
                written += block.shape[0]
                if written >= wanted:
                    break
    except NorvexError as e:
        print(e, file=sys.stderr)
        return 1
    elapsed = time.monotonic() - start
    print(f"wrote {written} scans to {path} in {elapsed:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
