#!/usr/bin/env bash
# Runs a Windows program under Wine the way the tests expect: the project's own prefix, no
# debug chatter, no debugger that would hang on a crashing child instead of letting it end, and
# a server of its own that stays a little after the last program (see wine-server.sh).
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
# The launcher's windows need a display; without one of the caller's, a virtual one.
DISPLAY="$(bash "$(dirname "$0")/virtual-display.sh")" && export DISPLAY
bash "$(dirname "$0")/wine-server.sh" 10
# shellcheck source=scripts/wine-address-space.sh
. "$(dirname "$0")/wine-address-space.sh"
# A terminal is the caller's own (wine-console-run.sh gives Wine one to make a console of): the
# program then runs on it directly.
if [ -t 1 ] || [ -t 2 ]; then exec "${wine_start[@]}" "$@"; fi
# Every Windows process keeps the Unix output of the program that started it, whatever standard
# handles it was given (NUL has no Unix side, so Wine leaves the inherited one in place), and the
# server keeps a copy for as long as a handle made from it lives. So whatever outlives a test
# program (a launcher's child after the launcher was killed, a handle still held in the server)
# would hold the test runner's pipe open, and the runner would wait for it until its timeout
# although the test had ended. The program writes into files of its own instead, relayed to the
# caller while it runs, and the run ends when the program does.
output=$(mktemp -d "${TMPDIR:-/tmp}/onefile-wine-run.XXXXXX")
: >"$output/out"
: >"$output/err"
"${wine_start[@]}" "$@" <&0 >"$output/out" 2>"$output/err" &
program=$!
trap 'kill "$program" 2>/dev/null' INT TERM HUP
tail -q -s 0.05 -n +1 -f --pid="$program" "$output/out" &
out_relay=$!
tail -q -s 0.05 -n +1 -f --pid="$program" "$output/err" >&2 &
err_relay=$!
wait "$program"
status=$?
wait "$out_relay" "$err_relay"
rm -rf "$output"
exit "$status"
