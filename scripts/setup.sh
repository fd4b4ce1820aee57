#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine. Idempotent: when all is
# in place it only checks and returns within seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
deps="$root/.deps"
mkdir -p "$deps"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  mingw-w64-i686-dev wine wine64 cmake ninja-build g++ libzstd-dev zlib1g-dev zstd googletest
  dpkg-dev clang libclang-rt-14-dev hyperfine python3-pefile python3-matplotlib osslsigncode openssl unicode-data
  xvfb
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages come from the archive the machine already installs from (a mirror or a proxy
# keeps working): its entry is copied as a source entry when no source entry exists for it.
ensure_debian_sources() {
  local own=/etc/apt/sources.list.d/onefile-deb-src.sources
  local codename files=() entry
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$file" ] && [ "$file" != "$own" ]; then files+=("$file"); fi
  done
  if ! entry=$(bash "$root/scripts/debian-source-entry.sh" "$codename" "${files[@]}"); then
    echo "setup: no enabled Debian archive for '$codename' with 'main' in the apt sources" >&2
    exit 1
  fi
  if [ "$entry" = present ]; then
    rm -f "$own"
  elif [ ! -f "$own" ] || [ "$(cat "$own")" != "$entry" ]; then
    echo "setup: adding the source archive of the configured Debian archive"
    printf '%s\n' "$entry" >"$own"
  fi
  # grep reads to the end: with -q it would stop at the first line, and under pipefail the
  # writer's SIGPIPE would read as "no source package".
  if ! apt-cache showsrc libzstd 2>/dev/null | grep '^Package:' >/dev/null; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq
  fi
}

# Debian's zstd source package, kept unpacked: the static libraries below are built from it,
# and the tests build zstd's own seekable-format reader from it.
zstd_source="$deps/zstd-source"
if [ ! -f "$zstd_source/contrib/seekable_format/zstdseek_decompress.c" ]; then
  ensure_debian_sources
  fetch="$deps/zstd-fetch"
  rm -rf "$fetch" "$zstd_source" && mkdir -p "$fetch"
  (cd "$fetch" && apt-get source -qq --download-only libzstd >/dev/null 2>&1 && dpkg-source -x --skip-patches ./*.dsc zstd >/dev/null 2>&1)
  mv "$fetch/zstd" "$zstd_source"
  rm -rf "$fetch"
fi

# Static zstd libraries: one for mingw (the stubs and the Windows tool), and one for the host
# tool of the release archive, since Debian's own static library leaves out the multithreaded
# compression the tool uses.
for flavour in mingw linux; do
  prefix="$deps/zstd-$flavour"
  if [ -f "$prefix/lib/libzstd.a" ]; then continue; fi
  options=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  if [ "$flavour" = mingw ]; then options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"); fi
  build="$deps/zstd-build-$flavour"
  rm -rf "$build"
  cmake -S "$zstd_source/build/cmake" -B "$build" -G Ninja "${options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF \
    -DZSTD_MULTITHREAD_SUPPORT=ON >/dev/null
  cmake --build "$build" >/dev/null
  cmake --install "$build" >/dev/null
  rm -rf "$build"
done

# A Wine prefix made once, so that the first test does not pay for it.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "setup: creating Wine prefix $WINEPREFIX"
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
echo "setup: ready"
