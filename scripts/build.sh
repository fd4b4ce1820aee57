#!/usr/bin/env bash
# Builds the Windows tree (mingw-w64) and the host tree, and gathers the artefacts in build/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" >/dev/null
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

cmake --build build/windows -j "$jobs"
cmake --build build/host -j "$jobs"

mkdir -p build/bin
for artefact in build/windows/bin/onefile-stub.exe build/windows/bin/onefile-stub-console.exe \
                build/windows/bin/onefile-pack.exe build/host/bin/onefile-pack; do
  if [ -f "$artefact" ]; then cp -p "$artefact" build/bin/; fi
done
echo "build: artefacts in build/bin: $(cd build/bin && ls | tr '\n' ' ')"
