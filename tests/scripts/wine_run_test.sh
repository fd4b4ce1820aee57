#!/usr/bin/env bash
# scripts/wine-run.sh ends when its program does, with the program's output, input and status,
# even while a process the program started (and so its copy of the program's output) lives on.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
run="$here/../../scripts/wine-run.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The program starts one that outlives it by far, then writes a line to each stream and ends.
printf '@echo off\r\nstart "" /b cmd /c sleeper.cmd\r\necho out\r\necho err 1>&2\r\nexit 5\r\n' >outlive.cmd
printf '@ping -n 40 127.0.0.1 >nul\r\n' >sleeper.cmd
printf '@echo off\r\nset /p line=\r\necho got %%line%%\r\n' >read_line.cmd

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

started=$SECONDS
# Through a pipe read to its end, as a test runner reads a test's output.
set +e
bash "$run" cmd /c outlive.cmd 2>err.txt | cat >out.txt
status=${PIPESTATUS[0]}
set -e
elapsed=$((SECONDS - started))
[ "$status" = 5 ] || fail "status $status, not the program's 5"
[ "$(tr -d '\r ' <out.txt)" = out ] || fail "standard output was '$(cat out.txt)'"
[ "$(tr -d '\r ' <err.txt)" = err ] || fail "standard error was '$(cat err.txt)'"
# The sleeper holds on for about 40 s: the run must not wait for it.
[ "$elapsed" -lt 30 ] || fail "the run waited ${elapsed} s for the program's own child"

echoed=$(echo hello | bash "$run" cmd /c read_line.cmd 2>/dev/null | tr -d '\r')
[ "${echoed% }" = "got hello" ] || fail "standard input did not reach the program: '$echoed'"

[ "$failures" = 0 ] && echo "wine-run: ok"
exit "$failures"
