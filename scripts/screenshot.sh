#!/usr/bin/env bash
# Takes the README's picture of the progress window: packs the GUI test child (an application
# named "Lumen Viewer" with an icon of its own) with enough data that its first start unpacks
# for a few seconds, starts it under Wine on a virtual display, inside a Wine desktop that draws
# the window's frame, and photographs that desktop once the window is up.
#   scripts/screenshot.sh [OUT.png]     default docs/progress-window.png
# Run it again whenever the window changes. Needs a build with the tests (scripts/build.sh --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/progress-window.png}"
build="${ONEFILE_BUILD_DIR:-build}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
export WINEDEBUG=-all

tools=(import xwininfo Xvfb)
packages=(imagemagick x11-utils xvfb)
for i in "${!tools[@]}"; do
  if ! command -v "${tools[$i]}" >/dev/null; then
    echo "screenshot: installing ${packages[$i]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      --no-install-recommends "${packages[$i]}" >/dev/null
  fi
done
for artefact in "$build/bin/onefile-pack" "$build/windows/bin/onefile-stub.exe" \
                "$build/windows/bin/onefile-test-gui-child.exe"; do
  [ -f "$artefact" ] || { echo "screenshot: $artefact is missing; run scripts/build.sh --tests" >&2; exit 1; }
done

DISPLAY="$(bash scripts/virtual-display.sh)"
export DISPLAY
work=$(mktemp -d)
desktop=""
# shellcheck disable=SC2317  # called by the trap below, which this shellcheck does not follow
cleanup() {
  if [ -n "$desktop" ]; then kill "$desktop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/app"
cp "$build/windows/bin/onefile-test-gui-child.exe" "$work/app/lumen.exe"
head -c 300000000 /dev/urandom >"$work/app/library.bin"
# A fresh folder for every start ({RANDOM}), so that every start is a first one.
"$build/bin/onefile-pack" build --root "$work/app" --main lumen.exe -o "$work/lumen-viewer.exe" \
  --stub "$build/windows/bin/onefile-stub.exe" --template '{TEMP}\onefile-screenshot-{RANDOM}' \
  --level 1 --quiet

bash scripts/wine-server.sh 10
# shellcheck source=scripts/wine-address-space.sh
. scripts/wine-address-space.sh
size=480x220
"${wine_start[@]}" explorer "/desktop=onefile-screenshot,$size" "$(winepath -w "$work/lumen-viewer.exe")" \
  </dev/null >/dev/null 2>&1 &
desktop=$!
# The window comes after half a second of unpacking, inside the desktop's own X window; the
# picture is taken a moment later, with the bar on its way.
for _ in $(seq 1200); do
  if xwininfo -root -tree | grep '"Lumen Viewer"' >/dev/null; then
    id=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "onefile-screenshot - Wine desktop".*/\1/p' | head -n1)
    mkdir -p "$(dirname "$out")"
    # Until the desktop shows more than its one background colour: the window is drawn.
    for _ in $(seq 100); do
      sleep 0.1
      import -window "$id" "$out" 2>/dev/null || continue
      [ "$(convert "$out" -format '%[fx:standard_deviation>0.05]' info:)" = 1 ] && break
    done
    echo "screenshot: $out"
    wait "$desktop" || true
    desktop=""
    # The unpacked folders of these starts.
    rm -rf "$(winepath -u 'C:\users')"/*/Temp/onefile-screenshot-* 2>/dev/null || true
    exit 0
  fi
  sleep 0.1
done
echo "screenshot: the window did not appear" >&2
exit 1
