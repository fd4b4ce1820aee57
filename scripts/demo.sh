#!/usr/bin/env bash
# Packs the sample application (a program, its DLL and a data file) into one executable and
# runs it twice under Wine: the first run unpacks, the second finds the earlier unpack.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
echo "demo: building (first time takes a minute)..."
bash scripts/build.sh >/dev/null
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
run() { scripts/wine-run.sh "$@"; }

mkdir -p build/demo
packed=build/demo/hello-packed.exe
echo "demo: packing build/windows/sample/ into $packed"
build/bin/onefile-pack build --root build/windows/sample --main hello.exe -o "$packed" --console
stat -c $'  %s\t%n' build/windows/sample/hello.exe build/windows/sample/greeting.dll "$packed"

# The default template puts the files in a folder of the application's own under the user's
# local application data: its name and a digest of the packed image.
local_appdata=$(run cmd /c echo %LOCALAPPDATA% | tr -d '\r')
template=$(build/bin/onefile-pack list "$packed" | sed -n 's/^template: //p')
target="$local_appdata${template#"{CACHE_DIR}"}"
target_unix=$(WINEDEBUG=-all winepath -u "$target" 2>/dev/null)
rm -rf "$target_unix"

for label in "first run (unpacks)" "second run (reuses the unpack)"; do
  echo
  echo "demo: $label: $packed one \"two words\""
  start=$(date +%s%N)
  status=0
  run "$packed" one "two words" || status=$?
  end=$(date +%s%N)
  echo "demo: exit status $status (the program returns its argument count), $(( (end - start) / 1000000 )) ms"
done

echo
echo "demo: unpacked into $target"
(cd "$target_unix" && find . -type f -printf '  %P\t%s bytes\t%TY-%Tm-%Td %TH:%TM:%TS\n' | sort)
