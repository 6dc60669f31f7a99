#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test every preset.
# Quick and quiet when everything is present already.
#   scripts/install-deps.sh         everything the test command needs
#   scripts/install-deps.sh demo    only what the demo needs (the release preset's build)
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${1:-}" = demo ]; then
  for p in cmake ninja-build g++ binutils libbenchmark-dev python3; do
    have "$p" || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && exit 0
  echo "installing: ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  exit 0
fi

for p in cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev \
         g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 \
         binutils-mingw-w64-i686 wine wine64 python3 xvfb xauth clang-19 libclang-rt-19-dev \
         clang-format llvm; do
  have "$p" || need+=("$p")
done

# The Python package (scripts/test-python.sh, the Python benchmark): the distribution's
# numpy, pytest, build, venv and wheel; matplotlib for scripts/plot.py.
for p in python3-numpy python3-pytest python3-build python3-venv python3-wheel \
         python3-setuptools python3-matplotlib; do
  have "$p" || need+=("$p")
done

# The .NET binding (scripts/test-dotnet.sh): mono's C# compiler and runtime.
for p in mono-mcs mono-runtime; do
  have "$p" || need+=("$p")
done

i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then i386=1; fi
have wine32:i386 || need+=("wine32:i386")

if [ ${#need[@]} -eq 0 ] && [ $i386 -eq 0 ]; then
  exit 0
fi

echo "installing: ${need[*]}" >&2
[ $i386 -eq 1 ] && $SUDO dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
