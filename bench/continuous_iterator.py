#!/usr/bin/env python3
"""Benchmark ContinuousIterator: continuous acquisition through norvex.korix's iterator.

A simulated 8040 streams the counting pattern free-running (every channel of a 16-channel
scan counts: each sample is the low 16 bits of the module's running sample number), in
4 MiB buffers; the iterator hands over numpy arrays (scans x 16 counts) and every block is
checked in numpy to continue the one before, sample by sample.  The figure is the bytes a
second that reach Python checked, also in units of what a USB 2.0 high-speed bulk pipe
carries (53.248 MB/s; the goal is at least 20), and the breaks in the count (must be 0).

    PYTHONPATH=build/release/python bench/continuous_iterator.py [--benchmark_filter=REGEX]
        [--benchmark_repetitions=N] [--seconds=S] [--json=FILE]

Prints one line per repetition and the median; --json writes the median as a record.
Run by scripts/bench.sh beside the C pipeline's benchmark (ContinuousPipeline).
"""
import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import time

NAME = "ContinuousIterator"
USB2_CEILING = 53.248e6  # bytes a second
BUFFER_BYTES = 4 << 20
CHANNELS = 16


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--benchmark_filter", default=None)
    parser.add_argument("--benchmark_repetitions", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.5, help="each repetition's time")
    parser.add_argument("--json", default=None)
    args, _ = parser.parse_known_args()
    if args.benchmark_filter and not re.search(args.benchmark_filter, NAME):
        return 0

    signals = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
    signals.write("".join(f"8040/{c}=counting\n" for c in range(CHANNELS)))
    signals.close()
    os.environ["KORIX_SIMULATE"] = "8040"
    os.environ["KORIX_SIMULATE_SIGNALS"] = signals.name
    import numpy as np

    from norvex import korix

    # What follows a sample s: counting[s + 1:], a view (no arithmetic per block).
    counting = np.arange(65536 + BUFFER_BYTES // 2 + 1, dtype=np.uint32).astype(np.uint16)
    rates = []
    breaks = 0
    try:
        with korix.open(0) as module, module.continuous(
                0, CHANNELS - 1, volts=False, buffer_bytes=BUFFER_BYTES, buffers=8,
                timeout=10) as acquisition:
            blocks = iter(acquisition)
            last = next(blocks).ravel()[-1]
            for repetition in range(args.benchmark_repetitions + 1):  # the first warms up
                taken = 0
                start = time.perf_counter()
                while True:
                    flat = next(blocks).ravel()
                    # Continues the block before, sample by sample (16-bit wrap included).
                    start_at = int(last) + 1
                    if not np.array_equal(flat, counting[start_at:start_at + flat.size]):
                        breaks += 1
                    last = flat[-1]
                    taken += flat.nbytes
                    elapsed = time.perf_counter() - start
                    if elapsed >= args.seconds:
                        break
                if repetition:
                    rates.append(taken / elapsed)
                    print(f"{NAME} repetition {repetition}: {taken / elapsed / 1e6:.0f} MB/s",
                          file=sys.stderr)
            dropped = acquisition.dropped_bytes
    finally:
        os.unlink(signals.name)
    median = statistics.median(rates)
    record = {"name": NAME, "bytes_per_second": median, "usb2_ceilings": median / USB2_CEILING,
              "lost_or_reordered": breaks, "dropped_bytes": dropped,
              "repetitions": len(rates), "buffer_bytes": BUFFER_BYTES, "channels": CHANNELS}
    print(f"{NAME}: {median / 1e6:.0f} MB/s = {median / USB2_CEILING:.1f} USB 2.0 ceilings "
          f"(goal >= 20), lost_or_reordered={breaks}, median of {len(rates)}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(record, f)
    return 0 if breaks == 0 and dropped == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
