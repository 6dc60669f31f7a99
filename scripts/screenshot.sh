#!/usr/bin/env bash
# Takes a picture of PodBench's window, connected to podsim with some channels sinking and
# high, under 64-bit wine on a virtual X display.
#   scripts/screenshot.sh [OUT.png]     (default: docs/podbench.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/podbench.png}

scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target podsim
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target PodBench podbench_window_tests
build/win64/wine-run --init

bmp=$(mktemp --suffix .bmp)
trap 'rm -f "$bmp"; build/win64/wine-run --stop' EXIT
sh podbench/tests/wine_window_test.sh build/linux/bin/podsim build/win64/wine-run \
  build/win64/bin/podbench_window_tests.exe --screenshot "Z:$(echo "$bmp" | tr / '\\')"
python3 scripts/bmp_to_png.py "$bmp" "$out"
echo "$out"
