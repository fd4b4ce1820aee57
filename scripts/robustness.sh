#!/usr/bin/env bash
# The long form of the fault tests: builds both trees, runs robustness_test under Wine with many
# rounds on a larger payload, and prints a table of the figures. CI runs the same program with
# its short defaults. Every setting can be overridden from the environment:
#   ONEFILE_ROBUST_PAYLOAD_MB (40)  ONEFILE_ROBUST_KILL_ROUNDS (40)
#   ONEFILE_ROBUST_CONCURRENT_ROUNDS (12)  ONEFILE_ROBUST_LAUNCHERS (8)
#   ONEFILE_ROBUST_DAMAGE_CASES (300)  ONEFILE_ROBUST_WINDOW_ROUNDS (100)
#   ONEFILE_ROBUST_SEED (the test's fixed seed)
# Usage: scripts/robustness.sh [--no-build] [gtest arguments...]
# The mounts of the full-disk and read-only tests need root; without it those tests skip.
# Exit status 1 when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${ONEFILE_BUILD_DIR:-build}"
if [ "${1:-}" = "--no-build" ]; then
  shift
else
  bash scripts/build.sh --tests
fi
exe="$out/windows/bin/robustness_test.exe"
if [ ! -f "$exe" ]; then
  echo "robustness: $exe is missing: tests/robustness is not part of the build" >&2
  exit 1
fi

export ONEFILE_ROBUST_PAYLOAD_MB="${ONEFILE_ROBUST_PAYLOAD_MB:-40}"
export ONEFILE_ROBUST_KILL_ROUNDS="${ONEFILE_ROBUST_KILL_ROUNDS:-40}"
export ONEFILE_ROBUST_CONCURRENT_ROUNDS="${ONEFILE_ROBUST_CONCURRENT_ROUNDS:-12}"
export ONEFILE_ROBUST_LAUNCHERS="${ONEFILE_ROBUST_LAUNCHERS:-8}"
export ONEFILE_ROBUST_DAMAGE_CASES="${ONEFILE_ROBUST_DAMAGE_CASES:-300}"
export ONEFILE_ROBUST_WINDOW_ROUNDS="${ONEFILE_ROBUST_WINDOW_ROUNDS:-100}"

log="$out/robustness.log"
start=$(date +%s)
status=0
bash scripts/wine-run.sh "$exe" "$@" >"$log" 2>&1 || status=1
seconds=$(( $(date +%s) - start ))

echo "== robustness, long form ($seconds s; full output in $log)"
printf '%-16s %s\n' "test" "figures"
# A figures line may go on over indented lines.
awk '/^\[robust\] / { sub(/^\[robust\] /, ""); test = $1; sub(/^[^ ]+ /, "");
                       printf "%-16s %s\n", test, $0; more = 1; next }
     more && /^  / { sub(/^ +/, ""); printf "%-16s   %s\n", "", $0; next }
     { more = 0 }' "$log"
echo
grep -E '^\[ *(OK|FAILED|SKIPPED) *\]' "$log" | grep -v ' tests\?, listed below' | sort -u || true
grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ tests?' "$log" || true
exit $status
