#!/bin/sh
# Runs PodBench.exe under wine on a virtual X display, driven by the window test program, with
# COM8 mapped to a podsim pseudo-terminal (COM7 belongs to the serial link tests, which may run
# at the same time in the same prefix).
#   wine_window_test.sh PODSIM WINE_RUN TEST_EXE [--screenshot FILE.bmp]
# Exits 77 (skipped) when podsim has not been built or no X server can be started.
podsim=$1
winerun=$2
exe=$3
shift 3
port=8

if [ ! -x "$podsim" ]; then
  echo "podsim not found at $podsim (build the linux preset first): window tests skipped"
  exit 77
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb not found (scripts/install-deps.sh installs it): window tests skipped"
  exit 77
fi

. "$(dirname "$0")/podsim_com.sh"
work=$(mktemp -d)
xpid=""
trap 'kill $pid $xpid 2>/dev/null; wait $pid $xpid 2>/dev/null; rm -rf "$work"' EXIT INT TERM

# A virtual display of its own: Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xpid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start: window tests skipped"; cat "$work/xvfb.log"
  exit 77
fi
export DISPLAY=":$(head -n 1 "$work/display")"

podsim_start || exit 1
com_port_map

# A desktop process left by an earlier program of the prefix would have no display: end the
# prefix's wine server and what it still runs first (the test runs alone).
"$winerun" --restart

PODBENCH_TEST_COM=$port PODBENCH_TEST_CONTROL=$(winpath "$work/control") \
PODBENCH_TEST_PODSIM_OUT=$(winpath "$work/podsim.out") WINEDEBUG=-all \
  "$winerun" "$exe" "$@"
status=$?
# Wine's desktop process holds the display until the prefix's server ends: end it before
# the display goes, and leave a server for the tests that follow.
"$winerun" --restart
exit $status
