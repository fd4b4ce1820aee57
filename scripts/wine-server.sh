#!/usr/bin/env bash
# Makes sure the prefix's Wine server is running, started away from the caller's streams.
#   wine-server.sh SECONDS   the server ends SECONDS after the last program does
#   wine-server.sh           the server, and the desktop, stay until `wineserver -k`
#
# Wine hands the standard error of the program that causes a start to what it starts: the
# server itself, its system processes (services, device drivers) and the desktop's explorer.
# A test runner reads a program's output until every holder has closed it, so a test that
# happened to start any of them seemed to run until that holder ended: for the server, the end
# of the run. Wine's own server also has no persistence: it ends the moment the last program
# does, and a program that connects just then is refused without a word.
# So the server and its system processes are started here, with their streams on /dev/null.
# The desktop closes a second after its last user leaves, and the next program to need it would
# start explorer again with its own standard error; for a whole run a keeper stays on it.
set -u
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
[ -d "$WINEPREFIX" ] || exit 0
# shellcheck source=scripts/wine-address-space.sh
. "$(dirname "$0")/wine-address-space.sh"
linger="${1:-}"
# One caller at a time, so that no program of another caller starts the system processes while
# this one is bringing them up. Bounded, so that a start-up that hangs holds up nobody for long.
exec 9>"$WINEPREFIX/.onefile-server.lock"
flock -w 120 9 || true
# wineserver exits with 0 when it became the server, and with 2 when one is already running.
# Nothing started here may inherit the lock, or it would hold it.
wineserver "-p$linger" </dev/null >/dev/null 2>&1 9>&- || exit 0
if [ -z "$linger" ]; then
  # A command prompt waiting for a line that never comes: its input is a FIFO it holds both
  # ends of. It is a user of the desktop and ends with the server.
  keeper="$WINEPREFIX/.onefile-desktop-keeper"
  [ -p "$keeper" ] || { rm -f "$keeper" && mkfifo "$keeper"; }
  "${wine_start[@]}" cmd /c "set /p keep=" <>"$keeper" >/dev/null 2>&1 9>&- &
fi
timeout 120 "${wine_start[@]}" wineboot </dev/null >/dev/null 2>&1 9>&- || true
