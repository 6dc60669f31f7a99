#!/usr/bin/env python3
"""Plots a CSV of acquired volts (first column the time in seconds, then one column per
channel, a header line naming them) into a PNG: one line per channel.

    plot.py IN.csv OUT.png [--from SECONDS] [--to SECONDS] [--title TEXT]

Needs matplotlib (Debian: python3-matplotlib).
"""
import argparse
import csv
import os
import sys

SYSTEM_PYTHON = "/usr/bin/python3"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("csv")
    parser.add_argument("png")
    parser.add_argument("--from", dest="start", type=float, default=None,
                        help="first time shown, in seconds")
    parser.add_argument("--to", dest="end", type=float, default=None,
                        help="last time shown, in seconds")
    parser.add_argument("--title", default=None)
    args = parser.parse_args()

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        # The distribution's matplotlib belongs to the distribution's interpreter, which
        # may not be the first python3 on the path.
        if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON):
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
        sys.exit("plot.py needs matplotlib (Debian: apt-get install python3-matplotlib)")

    with open(args.csv, newline="") as f:
        rows = csv.reader(f)
        header = next(rows, None)
        if not header or len(header) < 2:
            sys.exit(f"{args.csv}: no header with a time column and at least one channel")
        times, columns = [], [[] for _ in header[1:]]
        for line, row in enumerate(rows, start=2):
            if len(row) != len(header):
                sys.exit(f"{args.csv}:{line}: {len(row)} values, the header names {len(header)}")
            t = float(row[0])
            if (args.start is not None and t < args.start) or (args.end is not None and t > args.end):
                continue
            times.append(t)
            for column, value in zip(columns, row[1:]):
                column.append(float(value))
    if not times:
        sys.exit(f"{args.csv}: no rows in the chosen time span")

    fig, ax = plt.subplots(figsize=(10, 5.5), dpi=100)
    for name, column in zip(header[1:], columns):
        ax.plot(times, column, linewidth=1.0, label=name)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("volts")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", ncol=4, fontsize="small")
    ax.set_title(args.title or args.csv)
    fig.tight_layout()
    fig.savefig(args.png)


if __name__ == "__main__":
    main()
