#!/usr/bin/env bash
# Demonstrates podctl against a simulated VMD-24 pod and what its search finds.  podsim starts
# selected (its default) at a rate and address the host does not know: the search's first pass
# sends H at each rate, which a selected pod answers whatever its address, so podctl learns the
# rate and reports address 00, where its address walk would have started.  Then the pod is
# deselected at address 05 and 9600 baud: it answers nothing but !05, and the search's second
# pass walks the addresses at 9600 from 00 (about 0.8 s an address) and reports 05.
#   scripts/demo-pod.sh [BUILD_DIR]     (default build/release, as scripts/demo.sh builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release}/bin
rate=${DEMO_BAUD:-14400}

work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
"$bin/podsim" --baud "$rate" --address 3C --no-stdin --control "$work/control" >"$work/podsim.out" &
pid=$!
for _ in $(seq 50); do [ -s "$work/podsim.out" ] && break; sleep 0.1; done
pts=$(head -n 1 "$work/podsim.out")
echo "podsim: a VMD-24 at $rate baud, address 3C, selected, on $pts"

run() { echo "\$ $*"; "$@"; }
# Sends podsim control commands and waits for the last one's acknowledgement.
control() {
  printf '%s\n' "$@" >"$work/control"
  for _ in $(seq 50); do grep -qxF "ok ${*: -1}" "$work/podsim.out" && break; sleep 0.1; done
}
export PODBENCH_COM7=$pts
echo "(a selected pod answers the first pass's H: the rate is found, the address reads 00)"
run "$bin/podctl" --port 7 find
run "$bin/podctl" --port 7 --baud "$rate" version
run "$bin/podctl" --port 7 --baud "$rate" sinks 800001
control "input 0F0001"   # the pod's channels 16-19 and 0 go high
run "$bin/podctl" --port 7 --baud "$rate" poll
control "select 0" "address 05" "baud 9600"
echo "podsim: deselected, at address 05 and 9600 baud (it answers only !05)"
echo "(no H is answered: the second pass tries !00, !01, ... at 9600 until the pod answers)"
run "$bin/podctl" --port 7 find
