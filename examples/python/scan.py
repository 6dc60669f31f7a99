#!/usr/bin/env python3
"""One scan of the 16 first analog inputs of a USB module in -10 to +10 V, printed in volts.

    python3 scan.py [INDEX] [--generated]     (default: the first module with a scanning ADC)

With --generated it does the same through the generated layer (norvex._korix: the C
functions as they are), to show both layers side by side.

Without hardware: KORIX_SIMULATE=8040 python3 scan.py
"""
import argparse
import ctypes
import sys

import numpy as np

from norvex import KorixError, _korix, korix

CHANNELS = 16
BIPOLAR_10V = 1  # range code: -10 to +10 V


def pythonic(index):
    with korix.open(index, scanning_adc=True) as module:
        module.set_ranges(BIPOLAR_10V)
        module.set_scan_limits(0, CHANNELS - 1)
        module.set_oversample(4)
        return module.index, module.product_id, module.scan()


def generated(index):
    """The same with the C functions: every call returns an error number, 0 for success."""
    def check(result, function):
        if result != 0:
            raise KorixError(result, function, _korix.RESULTS)

    if index is None:
        index = korix.open(scanning_adc=True).index
    slot = _korix.ResolveDeviceIndex(index)
    if slot == _korix.KORIX_INVALID_INDEX:
        raise KorixError(_korix.library().last_error(), "ResolveDeviceIndex", _korix.RESULTS)
    pid = ctypes.c_uint32()
    check(_korix.QueryDeviceInfo(slot, ctypes.byref(pid), None, None, None, None),
          "QueryDeviceInfo")
    codes = (ctypes.c_uint8 * 16)(*[BIPOLAR_10V] * 16)
    check(_korix.ADC_RangeAll(slot, codes, 0), "ADC_RangeAll")
    check(_korix.ADC_SetScanLimits(slot, 0, CHANNELS - 1), "ADC_SetScanLimits")
    check(_korix.ADC_SetOversample(slot, 4), "ADC_SetOversample")
    volts = (ctypes.c_double * CHANNELS)()
    check(_korix.ADC_GetScanV(slot, volts), "ADC_GetScanV")
    return slot, pid.value, np.array(volts[:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("index", nargs="?", type=int, default=None,
                        help="the module's device index (default: the first module)")
    parser.add_argument("--generated", action="store_true", help="use the generated layer")
    args = parser.parse_args()
    try:
        slot, product_id, volts = (generated if args.generated else pythonic)(args.index)
    except KorixError as e:
        print(e, file=sys.stderr)
        return 1
    print(f"module {product_id:04X} in slot {slot}: {CHANNELS} channels, -10 to +10 V")
    for channel, value in enumerate(volts):
        print(f"  channel {channel:2}: {value:+8.4f} V")
    return 0


if __name__ == "__main__":
    sys.exit(main())
