#!/bin/sh
# Runs the Windows podbench tests under wine with COM7 mapped to a podsim pseudo-terminal.
#   wine_com_test.sh PODSIM WINE_RUN TEST_EXE
# Exits 77 (skipped) after the tests that need no port when podsim has not been built.
podsim=$1
winerun=$2
exe=$3
port=7

if [ ! -x "$podsim" ]; then
  echo "podsim not found at $podsim (build the linux preset first): COM port tests skipped"
  "$winerun" "$exe" || exit 1
  exit 77
fi

. "$(dirname "$0")/podsim_com.sh"
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT INT TERM
podsim_start || exit 1
com_port_map

PODBENCH_TEST_COM=$port PODBENCH_TEST_CONTROL=$(winpath "$work/control") WINEDEBUG=-all "$winerun" "$exe"
