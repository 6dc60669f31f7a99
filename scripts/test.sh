#!/usr/bin/env bash
# Installs what is missing, then builds and tests every preset: linux (with ASan and
# UBSan), win64 and win32 (test programs under wine), and the Python package (python:
# against the release preset's build).
#   scripts/test.sh [preset ...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(linux win64 win32 python)

scripts/install-deps.sh

# 32-bit wine must be able to start before any wine prefix is booted: the 64-bit boot
# sets up the prefix's 32-bit half only when 32-bit programs run (natively or through
# the emulator that wine32-ready.sh registers).
wine32_mode=""
if [[ " ${presets[*]} " == *" win32 "* ]]; then
  wine32_mode=$(scripts/wine32-ready.sh) || wine32_mode=""
fi

status=0
for preset in "${presets[@]}"; do
  if [ "$preset" = python ]; then
    # The interpreter loads the release build's libraries (not the sanitizer build's).
    echo "=== python: release build, then the Python package's tests"
    { cmake --preset release -DNORVEX_WERROR=ON >/dev/null && cmake --build --preset release &&
      scripts/test-python.sh; } || status=1
    continue
  fi
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" -DNORVEX_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  filter=()
  if [ "$preset" = win32 ]; then
    if [ -z "$wine32_mode" ]; then
      echo "=== win32: built, but 32-bit programs cannot run on this machine; tests not run" >&2
      status=1
      continue
    fi
    if [ "$wine32_mode" = emulated ]; then
      # qemu's user-mode emulation of 32-bit wine hangs or crashes when threads contend,
      # whatever the program; tests that need that run natively and under 64-bit wine.
      # Every program start costs about a minute there, so the examples (which run
      # natively and under 64-bit wine) are left out too.
      echo "=== win32: 32-bit wine runs under emulation here; threaded tests and examples are left out" >&2
      export GTEST_FILTER='-*.Threaded*'
      filter=(-LE 'threaded|example')
    fi
  fi
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j2 "${filter[@]}" || status=1
  unset GTEST_FILTER
done
exit $status
