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

# Wine resolves \\.\COM7 through the prefix's dosdevices/com7 link, which its mount manager
# writes at start-up from the devices it finds and from HKLM\Software\Wine\Ports. The link is
# set here directly: it takes effect for a wine server that is already running (other tests may
# be using it, so it is not restarted), and writing the registry would cost a whole wine start,
# which is minutes for 32-bit wine under emulation. A COM7 value left in the registry would
# replace the link at the next start, so one is removed first.
if sed -n '/^\[Software\\\\Wine\\\\Ports\]/,/^\[/p' "$prefix/system.reg" 2>/dev/null | grep -qi "^\"COM$port\""; then
  "$winerun" reg delete 'HKLM\Software\Wine\Ports' /v COM$port /f >/dev/null 2>&1
fi
mkdir -p "$prefix/dosdevices"
ln -sfn "$pts" "$prefix/dosdevices/com$port"

control="Z:$(echo "$work/control" | tr / '\\')"
PODBENCH_TEST_COM=$port PODBENCH_TEST_CONTROL=$control WINEDEBUG=-all "$winerun" "$exe"
