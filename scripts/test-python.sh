#!/usr/bin/env bash
# Tests the Python package norvex: pytest runs python/tests against the package staged in a
# build tree (both layers against simulated modules and cards, the table test of the
# generated layer, every example in examples/python, the wheel installed into a fresh
# virtual environment, `pip install ./python` and `cmake --install`).
#   scripts/test-python.sh [PYTEST OPTIONS...]
# The build tree is build/release (NORVEX_BUILD_DIR chooses another): an ordinary interpreter
# loads its libraries, where the linux preset's, built with AddressSanitizer, would need the
# sanitizer's runtime preloaded.  Build it first (scripts/test.sh does).  The interpreter is
# the distribution's (its numpy, pytest and build), whatever python3 comes first on the path.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${NORVEX_BUILD_DIR:-build/release}
if [ ! -d "$build/python/norvex" ]; then
  echo "no Python package in $build: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
NORVEX_BUILD_DIR=$(cd "$build" && pwd) exec /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests "$@"
