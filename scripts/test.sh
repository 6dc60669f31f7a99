#!/usr/bin/env bash
# Installs what is missing, then builds and tests every preset: linux (with ASan and
# UBSan), win64 and win32 (test programs under wine).
#   scripts/test.sh [preset ...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(linux win64 win32)

scripts/install-deps.sh

status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" -DNORVEX_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  filter=()
  if [ "$preset" = win32 ]; then
    if ! mode=$(scripts/wine32-ready.sh); then
      echo "=== win32: built, but 32-bit programs cannot run on this machine; tests not run" >&2
      status=1
      continue
    fi
    if [ "$mode" = emulated ]; then
      # qemu's user-mode emulation of 32-bit wine hangs or crashes when threads contend,
      # whatever the program; tests that need that run natively and under 64-bit wine.
      echo "=== win32: 32-bit wine runs under emulation here; threaded tests are left out" >&2
      export GTEST_FILTER='-*.Threaded*'
      filter=(-LE threaded)
    fi
  fi
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j2 "${filter[@]}" || status=1
  unset GTEST_FILTER
done
exit $status
