"""The tests of the norvex package run against simulated modules and cards.

They import the package staged in a build tree (NORVEX_BUILD_DIR, default build/release:
the release preset, whose libraries an ordinary interpreter can load; the sanitizer build's
could only be loaded with the sanitizer's runtime preloaded).  The simulated hardware is
plugged when a library loads, so this process gets one set for all its tests, chosen here
before anything loads:

    KORIX_SIMULATE  8040,8001,8180,8140,8070   (slots 0 to 4)
    TALMOR_SIMULATE C0E8,0C40                  (boards 0 and 1)

Tests that need other hardware, or a fresh process, run a program in a child process.
"""
import os
import sys

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("NORVEX_BUILD_DIR", os.path.join(SOURCE, "build", "release")))
STAGE = os.path.join(BUILD, "python")

MODULES = "8040,8001,8180,8140,8070"
BOARDS = "C0E8,0C40"
SLOT = {"8040": 0, "8001": 1, "8180": 2, "8140": 3, "8070": 4}

os.environ["KORIX_SIMULATE"] = MODULES
os.environ["TALMOR_SIMULATE"] = BOARDS
for variable in ("KORIX_LIBRARY", "TALMOR_LIBRARY", "KORIX_SIMULATE_SIGNALS",
                 "TALMOR_SIMULATE_INPUTS", "TALMOR_REGISTRY_DIR"):
    os.environ.pop(variable, None)
if not os.path.isdir(os.path.join(STAGE, "norvex")):
    raise SystemExit(f"no staged package in {STAGE}: build the release preset first")
sys.path.insert(0, STAGE)


def environment(**extra):
    """The environment of a child process: the staged package, and `extra`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = STAGE
    env.update({k: str(v) for k, v in extra.items()})
    return env


@pytest.fixture
def signals(tmp_path, monkeypatch):
    """Writes the simulated modules' signals file (KORIX_SIMULATE_SIGNALS), read by each
    scan or stream start."""
    path = tmp_path / "signals.txt"
    monkeypatch.setenv("KORIX_SIMULATE_SIGNALS", str(path))

    def write(text):
        path.write_text(text)

    return write
