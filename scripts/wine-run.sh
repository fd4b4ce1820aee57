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
exec "${wine_start[@]}" "$@"
