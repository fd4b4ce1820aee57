#!/usr/bin/env bash
# The bench's builds, run by scripts/bench.sh (see there for the settings):
#   build.sh current            the launcher stubs, the packing tool and the bench programs of
#                               this tree, as the release builds them, into BENCH_OUT
#   build.sh baseline REVISION  the stubs and the packing tool of another revision, from a
#                               worktree of it, into BENCH_OUT/baseline; prints its short name,
#                               or on failure why it is left out
#   build.sh prefix             the bench's own Wine prefix (WINEPREFIX), made when missing
# Only what the bench needs: scripts/build.sh would build every test as well.
set -euo pipefail
root=${BENCH_ROOT:?}
out=${BENCH_OUT:?}
jobs=${BENCH_BUILD_JOBS:-$(nproc)}  # builds only; the measured work uses BENCH_JOBS
log="$out/bench-build.log"
note() { echo "bench: $*" >&2; }
quietly() {  # shows the output only when the command fails
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    note "failed: $*"
    return 1
  fi
}
build_launcher() {  # source tree, build folder
  quietly cmake -S "$1" -B "$2/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-w64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$1/scripts/wine-run.sh" -DONEFILE_DEPS="$root/.deps" &&
    quietly cmake -S "$1" -B "$2/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DONEFILE_DEPS="$root/.deps" &&
    quietly cmake --build "$2/windows" -j "$jobs" --target onefile-stub onefile-stub-console &&
    quietly cmake --build "$2/host" -j "$jobs" --target onefile-pack
}

mkdir -p "$out"
case "${1:-}" in
  current)
    note "building the launcher stub, the packing tool and the bench programs"
    build_launcher "$root" "$out"
    quietly cmake -S "$root/bench" -B "$out/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DONEFILE_DEPS="$root/.deps"
    quietly cmake --build "$out/bench" -j "$jobs"
    mkdir -p "$out/bin"
    cp -p "$out/windows/bin/onefile-stub.exe" "$out/windows/bin/onefile-stub-console.exe" \
      "$out/host/bin/onefile-pack" "$out/bin/"
    ;;
  baseline)
    revision=${2:?revision}
    tree="$out/baseline/source"
    if ! commit=$(git -C "$root" rev-parse --verify --quiet "$revision^{commit}"); then
      echo "$revision is no revision of this repository"
      exit 1
    fi
    if [ "$(git -C "$tree" rev-parse HEAD 2>/dev/null || true)" != "$commit" ]; then
      rm -rf "$tree"
      git -C "$root" worktree prune
      if ! git -C "$root" worktree add --detach "$tree" "$commit" >"$log" 2>&1; then
        cat "$log" >&2
        echo "the worktree of $revision could not be made"
        exit 1
      fi
    fi
    note "building the stubs and the packing tool of $revision"
    if ! build_launcher "$tree" "$out/baseline"; then
      echo "the build of $revision failed"
      exit 1
    fi
    git -C "$root" rev-parse --short "$commit"
    ;;
  prefix)
    if [ ! -f "${WINEPREFIX:?}/system.reg" ]; then
      note "creating the Wine prefix $WINEPREFIX"
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
    fi
    ;;
  *)
    note "usage: build.sh current | baseline REVISION | prefix"
    exit 2
    ;;
esac
