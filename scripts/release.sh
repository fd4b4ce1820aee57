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

# No path of this machine and no link time ends up in a binary.
flags="-ffile-prefix-map=$root=. -ffile-prefix-map=$build=build"
cmake -S . -B "$build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DONEFILE_TESTS=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-s -Wl,--no-insert-timestamp" >/dev/null
cmake --build "$build/windows" --target onefile-pack onefile-stub onefile-stub-console \
  onefile-stub-notices onefile-pack-notices
cmake -S . -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONEFILE_TESTS=OFF \
  -DONEFILE_PORTABLE_TOOL=ON -DONEFILE_STUB_DIR="$build/windows/bin" \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-s" >/dev/null
cmake --build "$build/host" --target onefile-pack onefile-pack-notices

# notices OUTPUT TITLE MAP...: one file for everything an archive holds.
notices() {
  local output=$1 title=$2
  shift 2
  local maps
  maps=$(IFS=';' && echo "$*")
  cmake "-DMAPS=$maps" "-DOUTPUT=$output" "-DTITLE=$title" -DLICENSE_FILE="$root/LICENSE" \
    -DBUILD_DIR="$build" "-DSOURCE_PACKAGES=$root/.deps/zstd-mingw/=libzstd-dev;$root/.deps/zstd-linux/=libzstd-dev" \
    -P "$root/cmake/notices.cmake"
}
stub_maps=("$build/windows/src/launcher/onefile-stub.map"
           "$build/windows/src/launcher/onefile-stub-console.map")

stage="$build/stage"
rm -rf "$stage"
linux="onefile-$version-linux-x86_64"
windows="onefile-$version-windows-x86_64"

cmake --install "$build/host" --prefix "$stage/$linux" >/dev/null
cp README.md LICENSE "$stage/$linux/"
notices "$stage/$linux/THIRD-PARTY-NOTICES.txt" \
  "Licence notices of onefile $version for Linux (the packing tool and the launcher stubs)" \
  "$build/host/tools/pack/onefile-pack.map" "${stub_maps[@]}"

mkdir -p "$stage/$windows"
cp "$build/windows/bin/onefile-pack.exe" "$build/windows/bin/onefile-stub.exe" \
  "$build/windows/bin/onefile-stub-console.exe" "$build/windows/bin/onefile-stub-notices.txt" \
  README.md LICENSE "$stage/$windows/"
notices "$stage/$windows/THIRD-PARTY-NOTICES.txt" \
  "Licence notices of onefile $version for Windows (the packing tool and the launcher stubs)" \
  "$build/windows/tools/pack/onefile-pack.map" "${stub_maps[@]}"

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
