#!/usr/bin/env bash
# Runs a Windows program as wine-run.sh does, but inside a pseudo-terminal, which Wine turns into
# a console: for the tests of what a program does when started from one. The program's status
# comes back whole (as far as a Unix status can carry it); its output, terminal codes removed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command="$(printf '%q ' "$here/wine-run.sh" "$@")"
script -qec "$command" /dev/null </dev/null | sed 's/\x1b\[[0-9]*C/ /g; s/\x1b\[[0-9;?]*[A-Za-z]//g; s/\r$//'
exit "${PIPESTATUS[0]}"
