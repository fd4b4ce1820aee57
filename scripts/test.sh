#!/usr/bin/env bash
# Installs what is missing, builds both trees and runs every test of both through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --tests
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
out="${ONEFILE_BUILD_DIR:-build}"
status=0
# A Wine server that is still going down refuses the next program without a word, so the tests
# start only once any earlier server has ended. Then one server serves the whole run (a server
# that ended and started again between two tests could refuse a program the same way, and would
# hold the output of the test that started it); it is ended and waited for at the end.
timeout 60 wineserver -w 2>/dev/null || true
# The Windows programs draw on a display: the caller's, or a virtual one started here and ended
# with the run.
stop_display=:
if [ -z "${DISPLAY:-}" ]; then stop_display="bash scripts/virtual-display.sh --stop"; fi
DISPLAY="$(bash scripts/virtual-display.sh)"
export DISPLAY
trap 'wineserver -k 2>/dev/null || true; timeout 60 wineserver -w 2>/dev/null || true; $stop_display' EXIT
bash scripts/wine-server.sh
echo "== host tests"
ctest --test-dir "$out/host" --output-on-failure -j "$(nproc)" || status=1
echo "== Windows tests (under Wine)"
# The outer limit guards against a Wine process that outlives its test and holds the pipe open.
timeout 2400 ctest --test-dir "$out/windows" --output-on-failure -j "$(nproc)" --timeout 300 || status=1
exit $status
