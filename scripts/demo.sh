#!/usr/bin/env bash
# Builds the linux preset and runs the examples on simulated hardware.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/linux/build.ninja ]; then
  scripts/install-deps.sh
  cmake --preset linux >/dev/null
fi
cmake --build --preset linux >/dev/null

echo "== KORIX: modules found (KORIX_SIMULATE=8001,8040/winusb,8013)"
KORIX_SIMULATE=8001,8040/winusb,8013 build/linux/bin/list_modules

echo
echo "== PodBench: podctl finds a simulated VMD-24 pod"
scripts/demo-pod.sh build/linux
