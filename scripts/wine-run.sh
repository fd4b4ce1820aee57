#!/usr/bin/env bash
# Runs a Windows program under Wine the way the tests expect: the project's own prefix, no
# debug chatter, and no debugger that would hang on a crashing child instead of letting it end.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
exec wine "$@"
