#!/usr/bin/env python3
"""A continuous acquisition that survives its module being unplugged and plugged in again:
when the acquisition's iterator raises the removal error, it closes the slot, waits for the
module (known by its serial number) to come back, and starts anew.  At the end it reports
the samples received and about how many were lost while the module was away.

    python3 unplug_recovery.py [SECONDS [SAMPLE_HZ]]   (defaults: 4 s, 10000 samples a second)

Without hardware, rehearse the unplug with the simulation's events:
    KORIX_SIMULATE=8040 KORIX_SIMULATE_EVENTS=1=unplug:0,2=replug:0 python3 unplug_recovery.py 3
"""
import sys
import time

from norvex import KorixError, NorvexError, _korix, korix

RETURN_PATIENCE = 30.0  # seconds to wait for the module to come back


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
    sample_hz = float(sys.argv[2]) if len(sys.argv) > 2 else 10_000.0
    try:
        module = korix.open(scanning_adc=True)
    except NorvexError as e:
        print(e, file=sys.stderr)
        return 1
    serial = module.serial_number
    received, away, recoveries, rate = 0, 0.0, 0, sample_hz
    start = time.monotonic()
    print(f"module {module.product_id:04X} (serial {serial:016X}) in slot {module.index}: "
          f"acquiring at {sample_hz:.0f} samples/s", flush=True)
    while time.monotonic() - start < seconds:
        try:
            with module, module.continuous(0, 0, rate=sample_hz, range=1, timeout=10) as acq:
                rate = acq.rate
                for block in acq:
                    received += block.shape[0]
                    if time.monotonic() - start >= seconds:
                        break
        except KorixError as e:
            if e.code != _korix.KORIX_ERROR_DEVICE_REMOVED:
                print(e, file=sys.stderr)
                return 1
            lost_at = time.monotonic()
            print(f"acquisition ended at {lost_at - start:.1f} s: module removed "
                  f"({e.name}) after {received} samples", flush=True)
            # The removed module's slot stays taken until the application closes it.
            _korix.KORIX_CloseDevice(module.index)
            module = None
            while module is None and time.monotonic() - lost_at < RETURN_PATIENCE:
                try:
                    module = korix.open(serial_number=serial)
                except KorixError:
                    time.sleep(0.02)
            if module is None:
                print(f"the module did not come back within {RETURN_PATIENCE:.0f} s")
                return 1
            away += time.monotonic() - lost_at
            recoveries += 1
            print(f"module back in slot {module.index} after {time.monotonic() - lost_at:.1f} s: "
                  "acquisition restarted", flush=True)
    ran = time.monotonic() - start
    lost = max(0.0, ran * rate - received)
    print(f"ran {ran:.1f} s with {recoveries} recover{'y' if recoveries == 1 else 'ies'}: "
          f"received {received} samples, lost about {lost:.0f} ({away:.1f} s away)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
