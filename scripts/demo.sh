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
echo "== KORIX: firmware loaded into a module waiting for it (KORIX_SIMULATE=0001/loader,8013)"
fw=$(mktemp -d)
objcopy -I binary -O ihex /bin/true "$fw/fw8001.hex"
echo "8001=$fw/fw8001.hex" >"$fw/firmware.lst"
KORIX_SIMULATE=0001/loader,8013 build/linux/bin/load_firmware "$fw/firmware.lst"
rm -rf "$fw"

echo
echo "== KORIX: digital ports written and read back (KORIX_SIMULATE=8001)"
KORIX_SIMULATE=8001 build/linux/bin/digital_io A55A0FF0

echo
echo "== KORIX: one scan of the analog inputs of a simulated module (KORIX_SIMULATE=8040)"
KORIX_SIMULATE=8040 build/linux/bin/adc_scan

echo
echo "== KORIX: a quarter of a second of 8 channels acquired continuously at 100 kHz into a CSV file"
csv=$(mktemp --suffix=.csv)
KORIX_SIMULATE=8040 build/linux/bin/continuous_acquire 0.25 "$csv"
echo "first lines of the CSV file (scripts/plot.py turns it into a picture):"
head -4 "$csv"
rm -f "$csv"

echo
echo "== PodBench: podctl finds a simulated VMD-24 pod"
scripts/demo-pod.sh build/linux

echo
echo "== TALMOR: boards found (TALMOR_SIMULATE=0C40,C0E8,1234; 1234 is no known card)"
reg=$(mktemp -d)
trap 'rm -rf "$reg"' EXIT
mkdir -p "$reg/HKEY_LOCAL_MACHINE/Software/BoardScout" "$reg/HKEY_LOCAL_MACHINE/Software/NORVEX/Cardlist"
echo 'sz:NORVEX' >"$reg/HKEY_LOCAL_MACHINE/Software/BoardScout/Company"
echo 'sz:NORVEX PX-3216 analog card' >"$reg/HKEY_LOCAL_MACHINE/Software/NORVEX/Cardlist/C0E8"
TALMOR_REGISTRY_DIR=$reg TALMOR_SIMULATE=0C40,C0E8,1234 build/linux/bin/list_boards

echo
echo "== TALMOR: analog inputs and outputs of a simulated C0E8 card (input 3 held at -2.5 V)"
TALMOR_SIMULATE=C0E8 TALMOR_SIMULATE_INPUTS=0/0/3=-2.5 build/linux/bin/pci_analog
