#!/usr/bin/env bash
# The demo: builds what it runs (the release preset's libraries, two pod tools and the
# examples below, nothing else) and runs the examples on simulated hardware.
#   scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n== %s\n' "$*"; }
targets=(list_modules load_firmware digital_io adc_scan continuous_acquire podctl podsim
         list_boards pci_analog)

say "Checking the packages the build needs (cmake, ninja, g++, Google Benchmark, python3)"
scripts/install-deps.sh demo
if [ ! -f build/release/build.ninja ]; then
  say "Configuring the release preset in build/release (optimised, no sanitizers)"
  cmake --preset release
fi
say "Building the libraries, podctl, podsim and the examples the demo runs (${targets[*]})"
cmake --build --preset release --target "${targets[@]}"
bin=build/release/bin

say "KORIX: modules found (KORIX_SIMULATE=8001,8040/winusb,8013)"
KORIX_SIMULATE=8001,8040/winusb,8013 $bin/list_modules

say "KORIX: firmware loaded into a module waiting for it (KORIX_SIMULATE=0001/loader,8013)"
fw=$(mktemp -d)
objcopy -I binary -O ihex /bin/true "$fw/fw8001.hex"
echo "8001=fw8001.hex" >"$fw/firmware.lst"   # found beside the list
KORIX_SIMULATE=0001/loader,8013 $bin/load_firmware "$fw/firmware.lst"
rm -rf "$fw"

say "KORIX: digital ports written and read back (KORIX_SIMULATE=8001)"
KORIX_SIMULATE=8001 $bin/digital_io A55A0FF0

say "KORIX: one scan of the analog inputs of a simulated module (KORIX_SIMULATE=8040)"
KORIX_SIMULATE=8040 $bin/adc_scan

say "KORIX: a quarter of a second of 8 channels acquired continuously at 100 kHz into a CSV file"
csv=$(mktemp --suffix=.csv)
KORIX_SIMULATE=8040 $bin/continuous_acquire 0.25 "$csv"
echo "first lines of the CSV file (scripts/plot.py turns it into a picture):"
head -4 "$csv"
rm -f "$csv"

say "PodBench: podctl finds a simulated VMD-24 pod"
scripts/demo-pod.sh build/release

say "TALMOR: boards found (TALMOR_SIMULATE=0C40,C0E8,1234; 1234 is no known card)"
reg=$(mktemp -d)
trap 'rm -rf "$reg"' EXIT
mkdir -p "$reg/HKEY_LOCAL_MACHINE/Software/BoardScout" "$reg/HKEY_LOCAL_MACHINE/Software/NORVEX/Cardlist"
echo 'sz:NORVEX' >"$reg/HKEY_LOCAL_MACHINE/Software/BoardScout/Company"
echo 'sz:NORVEX PX-3216 analog card' >"$reg/HKEY_LOCAL_MACHINE/Software/NORVEX/Cardlist/C0E8"
TALMOR_REGISTRY_DIR=$reg TALMOR_SIMULATE=0C40,C0E8,1234 $bin/list_boards

say "TALMOR: analog inputs and outputs of a simulated C0E8 card (input 3 held at -2.5 V)"
TALMOR_SIMULATE=C0E8 TALMOR_SIMULATE_INPUTS=0/0/3=-2.5 $bin/pci_analog

say "Done. The guides are in docs/ (README.md says which is which); every example they run is
built into $bin by: cmake --build --preset release --target examples"
