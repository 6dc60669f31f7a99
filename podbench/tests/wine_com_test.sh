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

# Wine keeps COM port mappings under HKLM\Software\Wine\Ports and in the prefix's dosdevices
# links, which its mount manager writes at start-up. The registry value keeps the mapping for
# the next start; the link makes it take effect for the running wine server, which other tests
# may be using and so is not restarted.
"$winerun" reg add 'HKLM\Software\Wine\Ports' /v COM$port /d "$pts" /f >/dev/null 2>&1
mkdir -p "$prefix/dosdevices"
ln -sfn "$pts" "$prefix/dosdevices/com$port"

control="Z:$(echo "$work/control" | tr / '\\')"
PODBENCH_TEST_COM=$port PODBENCH_TEST_CONTROL=$control WINEDEBUG=-all "$winerun" "$exe"
