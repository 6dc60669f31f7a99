#!/usr/bin/env bash
# Runs the chaos programs of both libraries for longer than the test command does: each
# for MINUTES (default 10) under AddressSanitizer (the linux preset) and under
# ThreadSanitizer (tsan), and, when CHAOS_WIN64=1, under 64-bit wine (win64).  Each run
# prints its number of random choices first and its summary last; a failing run's output is kept in
# build/chaos/ and named at the end.  CHOICES (default: fresh ones per run) repeats a run.
#   scripts/chaos.sh [MINUTES] [CHOICES]
# Environment:
#   CHAOS_PROGRAMS  the programs to run (default "korix_chaos talmor_chaos")
#   CHAOS_PRESETS   the builds (default "linux tsan", plus win64 with CHAOS_WIN64=1)
#   CHAOS_ARGS      more arguments for every run (--threads 8, --exclude SCENARIO, ...)
#   CHAOS_CPU       run on this processor only (taskset), to leave the others free
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-10}
choices=${2:-}
programs=(${CHAOS_PROGRAMS:-korix_chaos talmor_chaos})
presets=(${CHAOS_PRESETS:-linux tsan})
[ "${CHAOS_WIN64:-0}" = 1 ] && [[ " ${presets[*]} " != *" win64 "* ]] && presets+=(win64)
extra=(${CHAOS_ARGS:-})
seconds=$(( minutes * 60 ))
mkdir -p build/chaos

pin=()
[ -n "${CHAOS_CPU:-}" ] && pin=(taskset -c "$CHAOS_CPU")

status=0
failed=()
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build ${programs[*]}"
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" -DNORVEX_WERROR=ON >/dev/null
  cmake --build --preset "$preset" --target "${programs[@]}"
  for program in "${programs[@]}"; do
    log="build/chaos/${program}-${preset}-$(date +%Y%m%d-%H%M%S).log"
    args=("$seconds" "${extra[@]}")
    [ -n "$choices" ] && args+=(--choices "$choices")
    echo "=== ${program} (${preset}) for ${minutes} min: ${log}"
    ok=1
    case "$preset" in
      win64)
        build/win64/wine-run --init >/dev/null
        build/win64/wine-run "build/win64/bin/${program}.exe" "${args[@]}" >"$log" 2>&1 || ok=0
        ;;
      *)
        ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=halt_on_error=1 \
          "${pin[@]}" "build/$preset/bin/$program" "${args[@]}" >"$log" 2>&1 || ok=0
        ;;
    esac
    head -1 "$log"
    grep '^==== choices' "$log" || true
    if [ $ok = 1 ]; then
      echo "passed"
    else
      echo "FAILED (exit code; see $log)"
      failed+=("$log")
      status=1
    fi
  done
  [ "$preset" = win64 ] && build/win64/wine-run --stop >/dev/null || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed runs:"
  printf '  %s\n' "${failed[@]}"
fi
exit $status
