#!/usr/bin/env bash
# Builds the fuzz preset and runs every harness (each parser's, and each library's API
# fuzzer) for SECONDS each (default 5), then prints each harness's executions and findings
# (and the API fuzzers' calls).  Exits non-zero on a finding.
#   scripts/fuzz.sh [SECONDS [HARNESS ...]]
# FUZZ_RUNS=N also ends each harness after N executions (whichever comes first).
#
# Each harness starts from the sample inputs in fuzz/corpus/<harness> and keeps what it
# learns in build/fuzz/corpus/<harness> for the next run.  A finding is written to
# build/fuzz/findings/<harness>/; run the harness on that file to see it again:
#   build/fuzz/bin/fuzz_<harness> build/fuzz/findings/<harness>/crash-...
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-5}
shift || true
build=build/fuzz

echo "=== fuzz: configure and build"
cmake --preset fuzz -DNORVEX_WERROR=ON >/dev/null || exit 1
cmake --build --preset fuzz || exit 1

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi

runs=()
[ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")
# UBSan findings stop the harness (and count) as ASan's do.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Stack traces with names and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v $s >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v $s); break; fi
  done
fi

status=0
report=()
for h in "${harnesses[@]}"; do
  bin=$build/bin/fuzz_$h
  if [ ! -x "$bin" ]; then
    echo "no harness $h" >&2
    status=1
    continue
  fi
  corpus=$build/corpus/$h
  findings=$build/findings/$h
  log=$build/logs/$h.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  echo "=== fuzz: $h for ${seconds} s"
  start=$(date +%s)
  # An API fuzzer's input is a sequence of calls: long ones from the start.
  options=()
  [[ $h == *_api ]] && options=(-len_control=0 -max_len=1024)
  "$bin" -max_total_time="$seconds" "${runs[@]}" "${options[@]}" -timeout=10 \
         -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$h" \
         >"$log" 2>&1
  rc=$?
  elapsed=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # The artifacts this run wrote (crash-, leak-, timeout-, oom-, slow-unit- files of its time).
  found=$(find "$findings" -type f -newermt "@$start" ! -name 'slow-unit-*' | wc -l)
  [ $rc -ne 0 ] && [ "$found" -eq 0 ] && found=1
  result=ok
  if [ "$found" -ne 0 ]; then
    result="FINDING (see $log)"
    status=1
    grep -m3 -E "ERROR|runtime error|broken promise" "$log" >&2
  fi
  calls=$(sed -n 's/^[a-z]*_api: \([0-9]*\) calls in.*/\1/p' "$log" | tail -1)
  [ -n "$calls" ] && result="$result ($calls calls)"
  report+=("$(printf '%-20s %12s executions %6s s  %s findings  %s' "$h" "${execs:-?}" \
                     "$elapsed" "$found" "$result")")
done

echo "=== fuzz: results"
printf '%s\n' "${report[@]}"
exit $status
