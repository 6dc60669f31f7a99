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
  if [ "$preset" = win32 ] && ! scripts/wine32-ready.sh; then
    echo "=== win32: built, but 32-bit programs cannot run on this machine; tests not run" >&2
    status=1
    continue
  fi
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j2 || status=1
done
exit $status
