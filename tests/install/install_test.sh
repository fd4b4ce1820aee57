#!/usr/bin/env bash
# The tool as an installed package: `cmake --install` into an empty prefix, packing with the
# installed tool and no --stub, the notices it writes, and a mingw-w64 project that packs its
# program with the installed CMake package; the packed program runs under Wine.
#   install_test.sh HOST_BUILD_DIR SOURCE_DIR
set -euo pipefail
host_build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
unique="install-test-$$-$RANDOM"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
cache_root=""
cleanup() {
  rm -rf "$work"
  if [ -n "$cache_root" ]; then rm -rf "$cache_root"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix="$work/prefix"
cmake --install "$host_build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  fail "cmake --install"
}
for file in bin/onefile-pack share/onefile/onefile-stub.exe share/onefile/onefile-stub-console.exe \
            share/onefile/onefile-stub-notices.txt share/onefile/cmake/onefileConfig.cmake \
            share/onefile/cmake/onefileConfigVersion.cmake share/doc/onefile/LICENSE \
            share/doc/onefile/README.md share/doc/onefile/onefile-pack-notices.txt; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
[ -x "$prefix/bin/onefile-pack" ] || fail "the installed tool is not executable"
tool="$prefix/bin/onefile-pack"

# The installed tool finds its stubs in share/onefile; the stub carries the tool's version.
version=$("$tool" --version)
[[ "$version" =~ ^onefile-pack\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version said '$version'"
mkdir -p "$work/app"
cp "$prefix/share/onefile/onefile-stub-console.exe" "$work/app/main.exe"
"$tool" build --root "$work/app" --main main.exe -o "$work/packed.exe" --quiet --level 1 \
  || fail "packing with the installed tool and no --stub"
"$tool" list --json "$work/packed.exe" >"$work/list.json"
grep -qF "\"launcher_version\": \"${version#onefile-pack }\"," "$work/list.json" \
  || fail "the stub's version in list differs from '$version': $(grep launcher "$work/list.json")"

# The notices name this project's licence and every library linked into the stubs.
"$tool" notices -o "$work/notices.txt" --quiet || fail "notices"
cmp -s "$work/notices.txt" "$prefix/share/onefile/onefile-stub-notices.txt" \
  || fail "notices wrote something else than the stubs' notices file"
for section in "==== onefile ====" "Permission is hereby granted" "libzstd-dev" \
               "libz-mingw-w64-dev" "mingw-w64-x86-64-dev"; do
  grep -qF "$section" "$work/notices.txt" || fail "the notices lack '$section'"
done

# A project that cross-builds with mingw-w64 packs its program through the installed package,
# with a toolchain that searches packages only below its root path, as common ones do: the
# package is named by onefile_DIR, as the README says.
template="{CACHE_DIR}\\onefile-tests\\$unique"
cat >"$work/root-only.cmake" <<EOF
include("$source_dir/cmake/mingw-w64.cmake")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake -S "$source_dir/tests/install/greeter" -B "$work/greeter" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/root-only.cmake" -DCMAKE_BUILD_TYPE=Release \
  -Donefile_DIR="$prefix/share/onefile/cmake" "-DGREETER_TEMPLATE=$template" \
  >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  fail "configuring the sample project"
}
cmake --build "$work/greeter" >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  fail "building the sample project"
}
packed="$work/greeter/greeter-onefile.exe"
[ -f "$packed" ] || fail "the build left no $packed"
"$tool" list "$packed" >"$work/greeter-list.txt"
# The DLL of the project, built elsewhere, was copied beside the program and packed with it.
grep -qE " greeter\.exe$" "$work/greeter-list.txt" && grep -qE " data\\\\greeting\.txt$" "$work/greeter-list.txt" \
  && grep -qE " punctuation\.dll$" "$work/greeter-list.txt" \
  || fail "the packed program lacks its files: $(cat "$work/greeter-list.txt")"
# The function's settings reach the tool.
for line in "product: Greeter" "  FileDescription: Greets from its folder" \
            "  LegalCopyright: Greeter authors" "icon: none" "execution level: highestAvailable" \
            "application id: org.example.greeter (given on the command line)" \
            "main program: a console program; the stub follows it"; do
  grep -qxF "$line" "$work/greeter-list.txt" || fail "the packed program's list lacks '$line'"
done

# Run twice: a cold start that unpacks, then a warm one.
for start in cold warm; do
  status=0
  output=$(bash "$source_dir/scripts/wine-run.sh" "$packed" a "b c") || status=$?
  [ "$status" = 7 ] || fail "$start start: exit status $status, output '$output'"
  expected=$(printf 'Hello from the folder of the packed program.\r\n![a][b c]\r')
  [ "$output" = "$expected" ] || fail "$start start printed '$output'"
done
cache_root=$(find "$WINEPREFIX/drive_c/users" -maxdepth 6 -type d -name "$unique" -print -quit)
[ -n "$cache_root" ] && [ -f "$cache_root/data/greeting.txt" ] \
  || fail "nothing was unpacked below the user's local application data"
echo "install test: passed ($version)"
