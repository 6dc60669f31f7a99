#!/usr/bin/env python3
"""Lists the NORVEX USB modules (KORIX) and PCI cards (TALMOR) this computer has.

    python3 list_devices.py

Without hardware: KORIX_SIMULATE=8040,8001 TALMOR_SIMULATE=C0E8 python3 list_devices.py
"""
import sys

import norvex
from norvex import korix, talmor


def main():
    status = 0
    try:
        found = korix.modules()
        print(f"KORIX {korix.library().path}: {len(found)} module(s)")
        for m in found:
            serial = "none" if m.serial_number is None else f"{m.serial_number:016X}"
            print(f"  {m.index:2}  {m.product_id:04X}  {m.name:<20} serial {serial}, "
                  f"{m.digital_bytes} digital ports, {m.counters} counter block(s)")
    except norvex.NorvexError as e:
        print(f"KORIX: {e}", file=sys.stderr)
        status = 1
    try:
        found = talmor.boards()
        print(f"TALMOR {talmor.library().path}: {len(found)} card(s)")
        for b in found:
            print(f"  {b.index:2}  {b.device_id:04X}  {b.name or '(no name in the board list)'}")
    except norvex.NorvexError as e:
        print(f"TALMOR: {e}", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
