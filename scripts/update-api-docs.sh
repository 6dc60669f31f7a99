#!/usr/bin/env bash
# Regenerates the API reference pages kept in docs/api/ from the export tables and the
# public headers, as the build does (the test *_api_reference_current compares the two).
set -euo pipefail
cd "$(dirname "$0")/.."
for lib in korix:KORIX:usb talmor:TALMOR:pci; do
  IFS=: read -r name macro dir <<<"$lib"
  python3 cmake/exportgen.py --table "$dir/core/exports.tbl" --name "$name" --macro "$macro" \
    --header "$dir/include/$name.h" --markdown "docs/api/$name.md" --source-dir .
  echo "docs/api/$name.md"
done
