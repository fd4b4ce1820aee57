#!/usr/bin/env bash
# Makes the downloadable archives of this checkout, reproducibly (the same sources and packages
# give the same bytes):
#   onefile-VERSION-linux-x86_64.tar.gz   bin/onefile-pack, the stubs in share/onefile/, the
#                                         CMake package, README, licence and notices
#   onefile-VERSION-windows-x86_64.zip    onefile-pack.exe and the stubs side by side, README,
#                                         licence and notices
#   SHA256SUMS
# The licence notices of everything linked in are read from the installed packages' copyright
# files while the archives are made.
#   scripts/release.sh [OUTPUT_DIR]    default: build/release/dist
# ONEFILE_RELEASE_BUILD_DIR names the folder to build in (default: build/release).
# ONEFILE_RELEASE_WINDOWS_TREE names a configured Release tree of the Windows build (such as
# build/windows of scripts/build.sh) to build the stubs and the Windows tool in instead of a
# fresh one: every tree gives the same binaries, so the archives are the same either way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${ONEFILE_RELEASE_BUILD_DIR:-${ONEFILE_BUILD_DIR:-build}/release}"
mkdir -p "$build"
build=$(cd "$build" && pwd)
dist="${1:-$build/dist}"
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

version=$(sed -n 's/^project(onefile VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
# Every time stamp in the archives is the last commit's, unless SOURCE_DATE_EPOCH says otherwise.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
umask 022

# The project's build flags keep paths of this machine and link times out of the binaries.
windows_tree="${ONEFILE_RELEASE_WINDOWS_TREE:-$build/windows}"
if [ -z "${ONEFILE_RELEASE_WINDOWS_TREE:-}" ]; then
  cmake -S . -B "$windows_tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DONEFILE_TESTS=OFF >/dev/null
fi
windows_tree=$(cd "$windows_tree" && pwd)
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$windows_tree/CMakeCache.txt" || {
  echo "release: $windows_tree is not a Release tree" >&2
  exit 1
}
# Where the Windows tree found the static zstd that setup.sh builds from Debian's source package.
windows_deps=$(sed -n 's/^ONEFILE_DEPS:PATH=//p' "$windows_tree/CMakeCache.txt")
cmake --build "$windows_tree" --target onefile-pack onefile-stub onefile-stub-console \
  onefile-stub-notices onefile-pack-notices
cmake -S . -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONEFILE_TESTS=OFF \
  -DONEFILE_PORTABLE_TOOL=ON -DONEFILE_STUB_DIR="$windows_tree/bin" >/dev/null
cmake --build "$build/host" --target onefile-pack onefile-pack-notices

# notices OUTPUT TITLE MAP...: one file for everything an archive holds.
notices() {
  local output=$1 title=$2
  shift 2
  local maps
  maps=$(IFS=';' && echo "$*")
  cmake "-DMAPS=$maps" "-DOUTPUT=$output" "-DTITLE=$title" -DLICENSE_FILE="$root/LICENSE" \
    -DBUILD_DIR="$build" "-DSOURCE_PACKAGES=$windows_deps/zstd-mingw/=libzstd-dev;$root/.deps/zstd-linux/=libzstd-dev" \
    -P "$root/cmake/notices.cmake"
}
stub_maps=("$windows_tree/bin/onefile-stub.map"
           "$windows_tree/bin/onefile-stub-console.map")

stage="$build/stage"
rm -rf "$stage"
linux="onefile-$version-linux-x86_64"
windows="onefile-$version-windows-x86_64"

cmake --install "$build/host" --prefix "$stage/$linux" >/dev/null
cp README.md LICENSE "$stage/$linux/"
notices "$stage/$linux/THIRD-PARTY-NOTICES.txt" \
  "Licence notices of onefile $version for Linux (the packing tool and the launcher stubs)" \
  "$build/host/bin/onefile-pack.map" "${stub_maps[@]}"

mkdir -p "$stage/$windows"
cp "$windows_tree/bin/onefile-pack.exe" "$windows_tree/bin/onefile-stub.exe" \
  "$windows_tree/bin/onefile-stub-console.exe" "$windows_tree/bin/onefile-stub-notices.txt" \
  README.md LICENSE "$stage/$windows/"
notices "$stage/$windows/THIRD-PARTY-NOTICES.txt" \
  "Licence notices of onefile $version for Windows (the packing tool and the launcher stubs)" \
  "$windows_tree/bin/onefile-pack.map" "${stub_maps[@]}"

# Same modes and times on every machine; entries in name order.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage/$linux/bin/onefile-pack" "$stage/$windows"/*.exe
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

rm -f "$dist/$linux.tar.gz" "$dist/$windows.zip" "$dist/SHA256SUMS"
(cd "$stage" && tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" -cf - "$linux") | gzip -9n >"$dist/$linux.tar.gz"
(cd "$stage" && find "$windows" -type f | sort | zip -X -D -9 -q "$dist/$windows.zip" -@)
(cd "$dist" && sha256sum "$linux.tar.gz" "$windows.zip" >SHA256SUMS)
echo "release: $dist"
cat "$dist/SHA256SUMS"
