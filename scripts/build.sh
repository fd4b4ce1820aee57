#!/usr/bin/env bash
# Builds the Windows tree (mingw-w64) and the host tree, and gathers the artefacts in build/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# ONEFILE_BUILD_DIR lets several work trees of one checkout build side by side.
out="${ONEFILE_BUILD_DIR:-build}"

cmake -S . -B "$out/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" >/dev/null
cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

cmake --build "$out/windows" -j "$jobs"
cmake --build "$out/host" -j "$jobs"

mkdir -p "$out/bin"
for artefact in "$out"/windows/bin/onefile-stub.exe "$out"/windows/bin/onefile-stub-console.exe \
                "$out"/windows/bin/onefile-pack.exe "$out"/host/bin/onefile-pack; do
  if [ -f "$artefact" ]; then cp -p "$artefact" "$out/bin/"; fi
done
echo "build: artefacts in $out/bin: $(cd "$out/bin" && printf '%s ' *)"
