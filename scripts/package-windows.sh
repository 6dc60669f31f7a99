#!/usr/bin/env bash
# Makes the Windows release package, build/package/norvex-VERSION-windows.zip:
#   CHANGELOG.md, README.md
#   x86/, x64/   bin/: korix.dll, talmor.dll, PodBench.exe, podctl.exe, the examples
#                lib/: import libraries for mingw (libkorix.dll.a, libtalmor.dll.a) and for
#                      the Microsoft linker (korix.lib, talmor.lib), the module definition
#                      files, the Python package norvex (PYTHONPATH=<arch>/lib)
#   include/     korix.h, talmor.h and the headers they include
#   docs/        the guides, the API reference (api/) and their pictures
#
#   scripts/package-windows.sh                  builds the win64-release and win32-release
#                                               presets (the win64 and win32 builds without
#                                               their tests), then packages
#   scripts/package-windows.sh X64 X86          packages the builds of these two presets as
#                                               they are, e.g. win64 win32 (the test command)
# The programs and DLLs are stripped.  scripts/check-package.py checks the result.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -eq 0 ]; then
  presets=(win64-release win32-release)
  scripts/install-deps.sh
  for preset in "${presets[@]}"; do
    echo "=== package: configure and build ${preset}"
    cmake --preset "$preset" -DNORVEX_WERROR=ON >/dev/null
    cmake --build --preset "$preset"
  done
elif [ $# -eq 2 ] && [[ "$1" != -* ]]; then
  presets=("$1" "$2")
else
  sed -n '2,/^set -e/{/^#/s/^# \{0,1\}//p}' "$0"
  [ "${1:-}" = --help ] || [ "${1:-}" = -h ]
  exit
fi

# The Microsoft import libraries are written from the module definition files, as lib.exe
# would write them; on x86 the names' argument sizes (VBGetDevices@0) stay in the symbols
# and are dropped from the names imported, as the DLL exports them.
dlltool=$(command -v llvm-dlltool || true)
if [ -z "$dlltool" ]; then
  echo "package: llvm-dlltool is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

version=""
for preset in "${presets[@]}"; do
  cache=build/$preset/CMakeCache.txt
  if [ ! -f "$cache" ]; then
    echo "package: build/$preset is not configured (cmake --preset $preset)" >&2
    exit 1
  fi
  v=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
  if [ -n "$version" ] && [ "$v" != "$version" ]; then
    echo "package: build/${presets[0]} is version $version, build/$preset $v" >&2
    exit 1
  fi
  version=$v
done

name=norvex-$version-windows
out=$root/build/package
stage=$out/$name
rm -rf "$stage" "$out/install" "$out/$name.zip"
mkdir -p "$stage"

for i in 0 1; do
  preset=${presets[$i]}
  arch=$([ $i -eq 0 ] && echo x64 || echo x86)
  machine=$([ $i -eq 0 ] && echo i386:x86-64 || echo i386)
  install=$out/install/$arch
  echo "=== package: $arch from build/$preset"
  cmake --install "build/$preset" --prefix "$install" --strip >/dev/null
  mkdir -p "$stage/$arch/lib"
  mv "$install/bin" "$stage/$arch/bin"
  for lib in korix talmor; do
    mv "$install/lib/lib$lib.dll.a" "$install/lib/$lib.def" "$stage/$arch/lib/"
    kill_at=()
    [ "$arch" = x86 ] && kill_at=(-k)
    "$dlltool" -m "$machine" "${kill_at[@]}" -d "$stage/$arch/lib/$lib.def" -D "$lib.dll" \
      -l "$stage/$arch/lib/$lib.lib"
  done
  mv "$install/lib/norvex" "$stage/$arch/lib/norvex"
  # The headers do not depend on the architecture: one copy at the top.
  if [ $i -eq 0 ]; then
    mv "$install/include" "$stage/include"
  elif ! diff -r "$stage/include" "$install/include" >/dev/null; then
    echo "package: the headers of build/${presets[0]} and build/$preset differ" >&2
    exit 1
  fi
done
rm -rf "$out/install"

cp CHANGELOG.md README.md "$stage/"
cp -r docs "$stage/docs"

(cd "$stage" && python3 -m zipfile -c "$out/$name.zip" CHANGELOG.md README.md x64 x86 include docs)
echo "$out/$name.zip"
