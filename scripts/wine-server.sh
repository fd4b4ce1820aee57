#!/usr/bin/env bash
# Makes sure the prefix's Wine server is running, started away from the caller's streams.
#   wine-server.sh [SECONDS]   keep it SECONDS after the last program ends (default: until killed)
#
# A server that Wine starts by itself for a program inherits that program's standard error, and
# so do the system processes started with it (services, device drivers): a test runner reading
# that program's output waits for the pipe to close, that is, for the server to end. Such a
# server also has no persistence: it ends the moment the last program does, and a program that
# connects just then is refused without a word. Starting the server here, with its streams and
# those of its system processes on /dev/null, avoids both.
set -u
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
[ -d "$WINEPREFIX" ] || exit 0
persistence="-p${1:-}"
# One caller at a time, so that no program of another caller starts the system processes while
# this one is bringing them up. Bounded, so that a start-up that hangs holds up nobody for long.
exec 9>"$WINEPREFIX/.onefile-server.lock"
flock -w 120 9 || true
# wineserver exits with 0 when it became the server, and with 2 when one is already running.
# Neither the server nor the system processes may inherit the lock, or they would hold it.
if wineserver "$persistence" </dev/null >/dev/null 2>&1 9>&-; then
  timeout 120 wine wineboot </dev/null >/dev/null 2>&1 9>&- || true
fi
