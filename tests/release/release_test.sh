#!/usr/bin/env bash
# The release script run twice gives the same bytes; the archives hold what a user needs and
# nothing that needs more than the system: the Linux tool links only the C library, the Windows
# programs import only system DLLs, and the tool packs with the stubs beside it.
#   release_test.sh SOURCE_DIR [WINDOWS_TREE]
# The second run always builds from scratch, in another place. Given a Windows tree of the
# developer's build, the first run takes the stubs and the Windows tool from it (building there
# what is missing): then the same bytes also show that an ordinary build makes the release's
# binaries, and the test builds the Windows programs once instead of twice.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
windows_tree=""
if [ -n "${2:-}" ] && grep -qsx 'CMAKE_BUILD_TYPE:STRING=Release' "$2/CMakeCache.txt"; then
  windows_tree=$(cd "$2" && pwd)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each run builds a copy of the sources of its own, in another place: neither where the sources
# lie nor edits made meanwhile may change a byte. The time stamps are the last commit's.
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH
# One snapshot, copied to a second place.
snapshot="$work/source-a"
mkdir -p "$snapshot"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard \
    | xargs -0 cp --parents -P -t "$snapshot")
else
  (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$snapshot"
fi
ln -sfn "$(cd "$source_dir/.deps" && pwd -P)" "$snapshot/.deps"
cp -a "$snapshot" "$work/source-b"
for run in a b; do
  tree=""
  if [ "$run" = a ]; then tree=$windows_tree; fi
  ONEFILE_RELEASE_BUILD_DIR="$work/build-$run" ONEFILE_RELEASE_WINDOWS_TREE="$tree" \
    bash "$work/source-$run/scripts/release.sh" "$work/dist-$run" >"$work/release-$run.log" 2>&1 || {
    tail -50 "$work/release-$run.log"
    fail "release run $run"
  }
done
# Which files of an archive differ, to find the cause.
explain() {
  local name=$1
  mkdir -p "$work/explain-a" "$work/explain-b"
  for run in a b; do
    case "$name" in
      *.tar.gz) tar -xzf "$work/dist-$run/$name" -C "$work/explain-$run" ;;
      *.zip) (cd "$work/explain-$run" && unzip -q "$work/dist-$run/$name") ;;
    esac
  done
  diff -r "$work/explain-a" "$work/explain-b" | head -20 >&2 || true
}
(cd "$work/dist-a" && for name in *; do [ "$name" = SHA256SUMS ] || echo "$name"; done &&
  echo SHA256SUMS) >"$work/names"
[ "$(wc -l <"$work/names")" = 3 ] || fail "expected two archives and SHA256SUMS: $(cat "$work/names")"
while read -r name; do
  if ! cmp "$work/dist-a/$name" "$work/dist-b/$name"; then
    explain "$name"
    fail "$name differs between two runs"
  fi
done <"$work/names"
(cd "$work/dist-a" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"

linux=$(cd "$work/dist-a" && ls onefile-*-linux-x86_64.tar.gz)
windows=$(cd "$work/dist-a" && ls onefile-*-windows-x86_64.zip)
mkdir "$work/linux" "$work/windows"
tar -xzf "$work/dist-a/$linux" -C "$work/linux"
(cd "$work/windows" && unzip -q "$work/dist-a/$windows")
linux_dir="$work/linux/${linux%.tar.gz}"
windows_dir="$work/windows/${windows%.zip}"

expected_linux="LICENSE README.md THIRD-PARTY-NOTICES.txt bin/onefile-pack
share/doc/onefile/LICENSE share/doc/onefile/README.md share/doc/onefile/onefile-pack-notices.txt
share/onefile/cmake/onefileConfig.cmake share/onefile/cmake/onefileConfigVersion.cmake
share/onefile/onefile-stub-console.exe share/onefile/onefile-stub-notices.txt
share/onefile/onefile-stub.exe"
[ "$(cd "$linux_dir" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')" = \
  "$(tr ' ' '\n' <<<"$expected_linux" | sort | tr '\n' ' ')" ] \
  || fail "the Linux archive holds: $(cd "$linux_dir" && find . -type f | sort)"
expected_windows="LICENSE README.md THIRD-PARTY-NOTICES.txt onefile-pack.exe onefile-stub-console.exe
onefile-stub-notices.txt onefile-stub.exe"
[ "$(cd "$windows_dir" && printf '%s ' *)" = \
  "$(tr ' ' '\n' <<<"$expected_windows" | sort | tr '\n' ' ')" ] \
  || fail "the Windows archive holds: $(ls "$windows_dir")"

# Nothing but the C library at run time on Linux.
needed=$(readelf -d "$linux_dir/bin/onefile-pack" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for library in $needed; do
  case "$library" in
    libc.so.* | libm.so.* | ld-linux-x86-64.so.*) ;;
    *) fail "the Linux tool needs $library" ;;
  esac
done

# Only DLLs that every Windows has.
for program in onefile-pack.exe onefile-stub.exe onefile-stub-console.exe; do
  imports=$(x86_64-w64-mingw32-objdump -p "$windows_dir/$program" | sed -n 's/^\s*DLL Name: //p')
  [ -n "$imports" ] || fail "$program: no import table found"
  for dll in $imports; do
    case "${dll,,}" in
      kernel32.dll | user32.dll | shell32.dll | advapi32.dll | msvcrt.dll | bcrypt.dll | \
        ole32.dll | api-ms-win-*.dll) ;;
      *) fail "$program imports $dll, which is not part of Windows" ;;
    esac
  done
done
cmp -s "$linux_dir/share/onefile/onefile-stub.exe" "$windows_dir/onefile-stub.exe" \
  || fail "the two archives carry different stubs"

# Notices of everything linked in, taken from the packages' copyright files.
for file in "$linux_dir/THIRD-PARTY-NOTICES.txt" "$windows_dir/THIRD-PARTY-NOTICES.txt"; do
  for section in "==== onefile ====" "libzstd-dev" "mingw-w64-x86-64-dev" "libz-mingw-w64-dev"; do
    grep -qF "$section" "$file" || fail "$file lacks '$section'"
  done
done
grep -qF "zlib1g-dev" "$linux_dir/THIRD-PARTY-NOTICES.txt" || fail "the Linux notices lack zlib1g-dev"
copyright=$(sed -n '1,/^$/p' /usr/share/doc/libzstd-dev/copyright | head -3)
grep -qF "$copyright" "$linux_dir/THIRD-PARTY-NOTICES.txt" || fail "zstd's copyright text is missing"

# The unpacked tool packs at once, with the stubs of its archive.
tool="$linux_dir/bin/onefile-pack"
version=$("$tool" --version)
archive_version=${linux#onefile-}
archive_version=${archive_version%-linux-x86_64.tar.gz}
[ "$version" = "onefile-pack $archive_version" ] || fail "--version says '$version' in $linux"
mkdir "$work/app"
cp "$windows_dir/onefile-stub-console.exe" "$work/app/main.exe"
"$tool" build --root "$work/app" --main main.exe -o "$work/packed.exe" --quiet --level 1 \
  || fail "the archive's tool cannot pack with its own stubs"
"$tool" list --json "$work/packed.exe" | grep -qF "\"launcher_version\": \"${version#onefile-pack }\"," \
  || fail "the packed launcher's version differs from the tool's"
echo "release test: passed"
