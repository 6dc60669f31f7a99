#!/usr/bin/env bash
# Installs what is missing, then builds and tests every preset: linux (with ASan and
# UBSan), win64 and win32 (test programs under wine), tsan (the test programs of both
# libraries under ThreadSanitizer), the Windows package made from the win64 and win32 builds
# and checked (package: scripts/package-windows.sh, scripts/check-package.py), a fuzz smoke
# run of every parser (fuzz, see scripts/fuzz.sh; FUZZ_SECONDS per harness, default 5) and
# the Python package (python: against the release preset's build).  Prints how long each
# part took.
#   scripts/test.sh [preset ...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(linux tsan win64 win32 package fuzz python)

scripts/install-deps.sh

# 32-bit wine must be able to start before any wine prefix is booted: the 64-bit boot
# sets up the prefix's 32-bit half only when 32-bit programs run (natively or through
# the emulator that wine32-ready.sh registers).
wine32_mode=""
if [[ " ${presets[*]} " == *" win32 "* ]]; then
  wine32_mode=$(scripts/wine32-ready.sh) || wine32_mode=""
fi

status=0
timings=()

# The layout check: every C and C++ source as clang-format lays it out (.clang-format).
echo "=== format: clang-format --dry-run -Werror"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || status=1
for preset in "${presets[@]}"; do
  start=$(date +%s)
  if [ "$preset" = fuzz ]; then
    scripts/fuzz.sh "${FUZZ_SECONDS:-5}" || status=1
    timings+=("fuzz $(( $(date +%s) - start )) s")
    continue
  fi
  if [ "$preset" = package ]; then
    # The release package from the win64 and win32 test builds as they are (stripped), so
    # nothing is built twice; scripts/package-windows.sh alone builds the release presets.
    echo "=== package: the Windows package from build/win64 and build/win32, then its check"
    ok=1
    for p in win64 win32; do
      { [ -f "build/$p/CMakeCache.txt" ] || cmake --preset "$p" -DNORVEX_WERROR=ON >/dev/null; } &&
        cmake --build --preset "$p" >/dev/null || ok=0
    done
    [ $ok = 1 ] && scripts/package-windows.sh win64 win32 && scripts/check-package.py &&
      python3 scripts/tests/test_check_package.py || status=1
    timings+=("package $(( $(date +%s) - start )) s")
    continue
  fi
  if [ "$preset" = python ]; then
    # The interpreter loads the release build's libraries (not the sanitizer build's).
    echo "=== python: release build, then the Python package's tests"
    { cmake --preset release -DNORVEX_WERROR=ON >/dev/null && cmake --build --preset release &&
      scripts/test-python.sh; } || status=1
    timings+=("python $(( $(date +%s) - start )) s")
    continue
  fi
  filter=()
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" -DNORVEX_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = win32 ]; then
    if [ -z "$wine32_mode" ]; then
      echo "=== win32: built, but 32-bit programs cannot run on this machine; tests not run" >&2
      status=1
      timings+=("win32 $(( $(date +%s) - start )) s (build only)")
      continue
    fi
    if [ "$wine32_mode" = emulated ]; then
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
      echo "=== win32: 32-bit wine runs under emulation here (QEMU_RESERVED_VA=$QEMU_RESERVED_VA)" >&2
    fi
  fi
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j2 "${filter[@]}" || status=1
  unset GTEST_FILTER
  timings+=("${preset} $(( $(date +%s) - start )) s")
done
echo "=== time taken: ${timings[*]}"
exit $status
