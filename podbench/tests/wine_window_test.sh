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
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run not found (scripts/install-deps.sh installs it): window tests skipped"
  exit 77
fi

prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$winerun")
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT INT TERM

"$podsim" --control "$work/control" --no-stdin >"$work/podsim.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  [ -s "$work/podsim.out" ] && [ -p "$work/control" ] && break
  sleep 0.1
done
pts=$(head -n 1 "$work/podsim.out")
case "$pts" in
  /dev/*) ;;
  *) echo "podsim did not start: $pts"; exit 1 ;;
esac

# The port is mapped through the prefix's device link, as in wine_com_test.sh.
if sed -n '/^\[Software\\\\Wine\\\\Ports\]/,/^\[/p' "$prefix/system.reg" 2>/dev/null | grep -qi "^\"COM$port\""; then
  "$winerun" reg delete 'HKLM\Software\Wine\Ports' /v COM$port /f >/dev/null 2>&1
fi
mkdir -p "$prefix/dosdevices"
ln -sfn "$pts" "$prefix/dosdevices/com$port"

winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
PODBENCH_TEST_COM=$port PODBENCH_TEST_CONTROL=$(winpath "$work/control") \
PODBENCH_TEST_PODSIM_OUT=$(winpath "$work/podsim.out") WINEDEBUG=-all \
  xvfb-run -a -s "-screen 0 1024x768x24" "$winerun" "$exe" "$@"
