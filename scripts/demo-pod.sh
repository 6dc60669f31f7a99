#!/usr/bin/env bash
# Demonstrates podctl against a simulated VMD-24 pod: starts podsim at a baud rate and address
# the host does not know, lets podctl find it, then talks to it there.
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
echo "podsim: a VMD-24 at $rate baud on $pts"

run() { echo "\$ $*"; "$@"; }
export PODBENCH_COM7=$pts
run "$bin/podctl" --port 7 find
run "$bin/podctl" --port 7 --baud "$rate" version
run "$bin/podctl" --port 7 --baud "$rate" sinks 800001
echo "input 0F0001" >"$work/control"   # the pod's channels 16-19 and 0 go high
run "$bin/podctl" --port 7 --baud "$rate" poll
