#!/usr/bin/env bash
# Tests the .NET binding Norvex.dll with mono against a build tree: the table test of the
# generated layer (every declaration against the export tables, the headers and the
# generator's export lists, and every entry point resolved in the library), both layers
# against simulated modules and cards, the hand-over rules, and every example in
# examples/dotnet (its output and its --help).  They are the CTest tests of the tree's dotnet
# folder (dotnet/CMakeLists.txt).
#   scripts/test-dotnet.sh [CTEST OPTIONS...]
# The build tree is build/release (NORVEX_BUILD_DIR chooses another), built first (scripts/test.sh
# does): mono loads its libraries as any program does, which the sanitizer builds' do not
# allow, so those trees register no .NET tests.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${NORVEX_BUILD_DIR:-build/release}
if [ ! -f "$build/dotnet/CTestTestfile.cmake" ]; then
  echo "no .NET tests in $build (mono-mcs and mono-runtime installed?):" \
       "cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
exec ctest --test-dir "$build/dotnet" --output-on-failure -j2 "$@"
