#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in their own
# build directory and runs each for the given number of seconds, starting from its seed corpus.
#   scripts/fuzz.sh [seconds-per-target] [target...]
#   targets: image template command_line pack_read build_names record
# FUZZ_PARALLEL=1 runs the targets at the same time. Inputs found along the way are kept in the
# build directory; a finding (crash, leak, timeout, out-of-memory) is saved there as well, to be
# added to tests/fuzz/corpus/<target>/ as a replay case once fixed. Exit status 1 on any finding.
# The quoting target has no splitter of the platform on the host: when the Windows tree is built,
# the corpus it grew is replayed under Wine, where the platform's splitter judges every line.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(image template command_line pack_read build_names record); fi
out="${ONEFILE_BUILD_DIR:-build}/fuzz"

# The reading paths take whole main programs, whose resource sections run to hundreds of KB.
declare -A max_len=([image]=20000 [template]=8192 [command_line]=16384 [pack_read]=262144
                   [build_names]=8192 [record]=16384)

cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DONEFILE_FUZZ=ON >/dev/null
cmake --build "$out" --target "${targets[@]/#/fuzz_}" >/dev/null

run_target() {
  local target=$1
  local work="$out/run/$target"
  rm -rf "$work/findings" && mkdir -p "$work/corpus" "$work/findings"
  local dict=()
  if [ -f "tests/fuzz/$target.dict" ]; then dict=(-dict="tests/fuzz/$target.dict"); fi
  # A finding stops the run; its input lands in findings/.
  "$out/fuzz_$target" "$work/corpus" "tests/fuzz/corpus/$target" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048 \
    -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$work/findings/" >"$work/log" 2>&1 || true
}

if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  for target in "${targets[@]}"; do run_target "$target" & done
  wait
else
  for target in "${targets[@]}"; do run_target "$target"; done
fi

status=0
printf '%-14s %14s %8s %8s %8s\n' target executions seconds corpus findings
for target in "${targets[@]}"; do
  work="$out/run/$target"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  elapsed=$(sed -n 's/.*Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -1)
  corpus=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work/findings" -type f | wc -l)
  printf '%-14s %14s %8s %8s %8s\n' "$target" "${executions:-?}" "${elapsed:-?}" "$corpus" "$findings"
  if [ "$findings" -ne 0 ] || ! grep -q '^Done' "$work/log"; then
    status=1
    echo "  $target: see $work/log and $work/findings/"
    grep -m3 -E 'invariant broken|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error' \
      "$work/log" | sed 's/^/    /' || true
  fi
done
replay=$(dirname "$out")/windows/bin/fuzz_replay_command_line.exe
if [[ " ${targets[*]} " == *" command_line "* ]]; then
  if [ -f "$replay" ] && command -v wine >/dev/null; then
    echo "command_line corpus under Wine, judged by the platform's splitter:"
    if ! scripts/wine-run.sh "$replay" "Z:$(realpath "$out/run/command_line/corpus")" \
        "Z:$(realpath tests/fuzz/corpus/command_line)" 2>&1 | tail -3 | sed 's/^/  /'; then
      status=1
    fi
  else
    echo "command_line: no Windows build ($replay); the platform's splitter has not judged the corpus"
  fi
fi
exit $status
