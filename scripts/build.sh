#!/usr/bin/env bash
# Builds the packing tool and the launcher stubs: the Windows tree (mingw-w64) and the host tree,
# and gathers them with their licence notices in build/bin. With --tests it builds everything,
# the tests too (scripts/test.sh does that before running them).
#   scripts/build.sh [--tests]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# ONEFILE_BUILD_DIR lets several work trees of one checkout build side by side.
out="${ONEFILE_BUILD_DIR:-build}"
tests=false
case "${1:-}" in
  --tests) tests=true ;;
  "") ;;
  *) echo "usage: scripts/build.sh [--tests]" >&2; exit 2 ;;
esac

cmake -S . -B "$out/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" >/dev/null
cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

if $tests; then
  cmake --build "$out/windows" -j "$jobs"
  cmake --build "$out/host" -j "$jobs"
else
  # The tools, the stubs and their notices, and the sample application scripts/demo.sh packs.
  cmake --build "$out/windows" -j "$jobs" --target onefile-pack onefile-stub onefile-stub-console \
    onefile-pack-notices onefile-stub-notices hello
  cmake --build "$out/host" -j "$jobs" --target onefile-pack onefile-pack-notices
fi

# The stubs' notices lie beside the stubs, where `onefile-pack notices` looks for them; the
# host tool's own notices beside it.
mkdir -p "$out/bin"
for artefact in "$out"/windows/bin/onefile-stub.exe "$out"/windows/bin/onefile-stub-console.exe \
                "$out"/windows/bin/onefile-stub-notices.txt "$out"/windows/bin/onefile-pack.exe \
                "$out"/host/bin/onefile-pack "$out"/host/bin/onefile-pack-notices.txt; do
  if [ -f "$artefact" ]; then cp -p "$artefact" "$out/bin/"; fi
done
echo "build: artefacts in $out/bin: $(cd "$out/bin" && ls | tr '\n' ' ')"
