#!/usr/bin/env bash
# Installs what is missing, then builds and tests every preset: linux (with ASan and
# UBSan), win64 and win32 (test programs under wine), tsan (the test programs of both
# libraries under ThreadSanitizer), the Windows package made from the win64 and win32 builds
# and checked (package: scripts/package-windows.sh, scripts/check-package.py), a fuzz smoke
# run of every harness (fuzz, see scripts/fuzz.sh; FUZZ_SECONDS per harness, default 5), the
# Python package (python: against the release preset's build) and the .NET binding (dotnet:
# mono against the same build, scripts/test-dotnet.sh).
#
# The builds run one after another; each preset's tests run while the next preset builds
# (one test run at a time, the build at a lower priority than the tests), and each test
# run's output is shown whole when it ends.  Prints how long each part's build and tests
# took, with a warning for a part that took longer than its share of the run.
#   scripts/test.sh [part ...]
set -euo pipefail
cd "$(dirname "$0")/.."

parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(linux tsan win64 win32 package fuzz python dotnet)
want() { [[ " ${parts[*]} " == *" $1 "* ]]; }

# Each part's share of a cold run on a 2-core machine whose 32-bit wine is emulated
# (seconds, build and tests together), and of the whole run: 40 of CI's 45 minutes.
declare -A share=([linux]=720 [tsan]=420 [win64]=480 [win32]=600 [package]=60 [fuzz]=300
                  [python]=240 [dotnet]=60)
total_share=2400

scripts/install-deps.sh

# 32-bit wine must be able to start before any wine prefix is booted: the 64-bit boot
# sets up the prefix's 32-bit half only when 32-bit programs run (natively or through
# the emulator that wine32-ready.sh registers).
wine32_mode=""
if want win32; then
  wine32_mode=$(scripts/wine32-ready.sh) || wine32_mode=""
fi

run_start=$(date +%s)
status=0
declare -A spent=()
report=()
logs=build/test-logs
mkdir -p "$logs"

# Seconds spent by a part, added up over its steps.
note() { spent[$1]=$(( ${spent[$1]:-0} + $2 )); report+=("$1 $3 $2 s"); }

# Builds run below the tests' priority, so a test's timing suffers little from the build
# beside it.
build() { nice -n 10 cmake --build --preset "$1"; }

# The test run in the background: its part, process, log and start.
bg_part="" bg_pid="" bg_log="" bg_start=0

# Waits for the test run in the background, then shows its output and result.
finish_tests() {
  [ -z "$bg_pid" ] && return 0
  local rc=0
  wait "$bg_pid" || rc=$?
  echo "=== ${bg_part}: tests (ran while the next part built)"
  cat "$bg_log"
  [ $rc -ne 0 ] && { echo "=== ${bg_part}: tests FAILED" >&2; status=1; }
  note "$bg_part" $(( $(date +%s) - bg_start )) tests
  bg_part="" bg_pid=""
}

# Starts a part's tests in the background once the previous test run has ended.
start_tests() {
  local part=$1
  shift
  finish_tests
  bg_part=$part bg_log=$logs/$part.log bg_start=$(date +%s)
  "$@" >"$bg_log" 2>&1 &
  bg_pid=$!
}

# A preset's tests, with what the preset needs around ctest.
run_ctest() {
  local preset=$1
  local filter=()
  if [ "$preset" = win32 ] && [ "$wine32_mode" = emulated ]; then
    # qemu's user-mode emulation reserves the guest's address space only when asked;
    # without it 32-bit wine cannot map its shared user data page.  wine-run sets the
    # same for every program it starts; this covers anything else the tests start.
    export QEMU_RESERVED_VA="${QEMU_RESERVED_VA:-0xf7000000}"
    # The emulator now and then breaks a thread of 32-bit wine as another thread starts
    # (docs/development.md); wine-run runs a program that died of it again.
    export NORVEX_WINE_EMULATED=1
    # Every program start costs about a minute under emulation.  Left out here (they
    # run natively, under ThreadSanitizer and under 64-bit wine; NORVEX_WIN32_ALL=1
    # runs them here too): the threaded tests and the examples, and TALMOR's test
    # program, whose tests start the library's log thread one after another, which
    # the emulator does not survive reliably.  The version information of the x86
    # files is read by the package check instead of a 32-bit program.
    if [ "${NORVEX_WIN32_ALL:-0}" != 1 ]; then
      export GTEST_FILTER='-*.Threaded*'
      filter=(-LE 'threaded|example' -E '^(talmor_tests|version_resource_tests)$')
    fi
    echo "=== win32: 32-bit wine runs under emulation here (QEMU_RESERVED_VA=$QEMU_RESERVED_VA)"
  fi
  ctest --preset "$preset" -j2 "${filter[@]}"
}

# The layout check: every C and C++ source as clang-format lays it out (.clang-format).
echo "=== format: clang-format --dry-run -Werror"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || status=1

for preset in linux tsan win64 win32; do
  want "$preset" || continue
  start=$(date +%s)
  echo "=== ${preset}: configure and build"
  if ! { cmake --preset "$preset" -DNORVEX_WERROR=ON >/dev/null && build "$preset"; }; then
    echo "=== ${preset}: build FAILED" >&2
    status=1
    note "$preset" $(( $(date +%s) - start )) build
    continue
  fi
  note "$preset" $(( $(date +%s) - start )) build
  if [ "$preset" = win32 ] && [ -z "$wine32_mode" ]; then
    echo "=== win32: built, but 32-bit programs cannot run on this machine; tests not run" >&2
    status=1
    continue
  fi
  start_tests "$preset" run_ctest "$preset"
done

if want package; then
  # The release package from the win64 and win32 test builds as they are (stripped), so
  # nothing is built twice; scripts/package-windows.sh alone builds the release presets.
  start=$(date +%s)
  echo "=== package: the Windows package from build/win64 and build/win32, then its check"
  ok=1
  for p in win64 win32; do
    { [ -f "build/$p/CMakeCache.txt" ] || cmake --preset "$p" -DNORVEX_WERROR=ON >/dev/null; } &&
      build "$p" >/dev/null || ok=0
  done
  [ $ok = 1 ] && scripts/package-windows.sh win64 win32 && scripts/check-package.py &&
    python3 scripts/tests/test_check_package.py || status=1
  note package $(( $(date +%s) - start )) all
fi

# The builds of the last parts, while the last tests run: the release build serves the Python
# package and the .NET binding, and counts to python when that part runs, else to dotnet.
release_part=""
want dotnet && release_part=dotnet
want python && release_part=python
if [ -n "$release_part" ]; then
  start=$(date +%s)
  echo "=== ${release_part}: release build"
  { cmake --preset release -DNORVEX_WERROR=ON >/dev/null && build release; } || status=1
  note "$release_part" $(( $(date +%s) - start )) build
fi
if want fuzz; then
  start=$(date +%s)
  echo "=== fuzz: build"
  { cmake --preset fuzz -DNORVEX_WERROR=ON >/dev/null && build fuzz; } || status=1
  note fuzz $(( $(date +%s) - start )) build
fi
finish_tests

if want python; then
  # The interpreter loads the release build's libraries (not the sanitizer build's).
  start=$(date +%s)
  echo "=== python: the Python package's tests"
  scripts/test-python.sh || status=1
  note python $(( $(date +%s) - start )) tests
fi
if want dotnet; then
  start=$(date +%s)
  echo "=== dotnet: the .NET binding's tests (mono)"
  scripts/test-dotnet.sh || status=1
  note dotnet $(( $(date +%s) - start )) tests
fi
if want fuzz; then
  start=$(date +%s)
  scripts/fuzz.sh "${FUZZ_SECONDS:-5}" || status=1
  note fuzz $(( $(date +%s) - start )) runs
fi

total=$(( $(date +%s) - run_start ))
echo "=== time taken: $total s in all"
printf '    %s\n' "${report[@]}"
for part in "${!spent[@]}"; do
  if [ -n "${share[$part]:-}" ] && [ "${spent[$part]}" -gt "${share[$part]}" ]; then
    echo "=== warning: ${part} took ${spent[$part]} s, more than its share of ${share[$part]} s" >&2
  fi
done
if [ "$total" -gt "$total_share" ]; then
  echo "=== warning: the run took $total s, more than its share of $total_share s" >&2
fi
exit $status
