#!/usr/bin/env bash
# Checks that the tree keeps the habits of the house, one part each:
#   format  every C++ source laid out as .clang-format says (clang-format)
#   shell   every shell script clean under shellcheck at its default severity (by extension and
#           by the first line)
#   tidy    the host build's sources of src/ and tools/ clean under the clang-tidy checks of
#           .clang-tidy: bug-prone patterns, calls unsafe beside other threads, the analyzer
#   asan    the host suite under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan;
#           the suite packs the Windows stubs, so scripts/build.sh builds both trees beside it)
#   tsan    the tool's tests and the launcher's clean-up beside the main thread under
#           ThreadSanitizer (build/tsan)
#   fuzz    every fuzz target for CHECK_FUZZ_SECONDS seconds, 10 by default (scripts/fuzz.sh)
#
#   scripts/check.sh [part...]      every part by default
#
# The tree's files are those git tracks and those it would add (new ones not ignored).
# .ci/run runs it before the tests. It installs what it needs through scripts/setup.sh, runs
# format and shell first and the other parts side by side, and fails naming the first finding;
# each part's whole output is in build/check/<part>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="${ONEFILE_BUILD_DIR:-build}"
logs="$out/check"
jobs=$(nproc)
fuzz_seconds="${CHECK_FUZZ_SECONDS:-10}"
# The tool's tests, the part that runs under ThreadSanitizer: the tool is the program with
# threads of its own that the host runs.
tool_tests=tests/pack
# And the tests of the launcher's steps that run on a thread of their own over the fake machine.
thread_tests=tests/builds
# Tests that run the tool under a limit of its data segment, which a sanitizer's shadow memory
# alone exceeds; the plain host suite runs them.
memory_limited='^Cli\.(PacksAFolderLargerThanTheMemoryItMayUse|HostileResourcesAreReadWithinBoundsAndNamed)$'

all=(format shell tidy asan tsan fuzz)
parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then parts=("${all[@]}"); fi
for part in "${parts[@]}"; do
  if [[ " ${all[*]} " != *" $part "* ]]; then
    echo "check: unknown part '$part' (parts: ${all[*]})" >&2
    exit 2
  fi
done
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.status
started=$SECONDS
if ! bash scripts/setup.sh >"$logs/setup.log" 2>&1; then
  echo "check: scripts/setup.sh failed:" >&2
  tail -5 "$logs/setup.log" >&2
  exit 1
fi

# The host suite runs a few Windows programs (scripts/wine-run.sh), on the caller's display or
# on the prefix's virtual one; one started for the check ends with it.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
if [ -z "${DISPLAY:-}" ] &&
   ! kill -0 "$(cat "$WINEPREFIX/.onefile-xvfb.pid" 2>/dev/null)" 2>/dev/null; then
  trap 'bash scripts/virtual-display.sh --stop' EXIT
fi

check_format() {
  local files=() file
  while IFS= read -r -d '' file; do
    if [ -f "$file" ]; then files+=("$file"); fi
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
  if [ ${#files[@]} -eq 0 ]; then echo "error: no C++ sources found"; return 1; fi
  echo "clang-format: ${#files[@]} files"
  clang-format --dry-run -Werror "${files[@]}"
}

# Shell scripts by their extension, and programs whose first line names a shell.
shell_scripts() {
  local file
  while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    case "$file" in
      *.sh | *.bash) echo "$file" ;;
      *) if head -c 128 "$file" | head -n 1 | LC_ALL=C grep -aqE '^#!.*[/ ](ba|da|k)?sh([[:space:]]|$)'; then
           echo "$file"
         fi ;;
    esac
  done < <(git ls-files -z --cached --others --exclude-standard)
}

check_shell() {
  local scripts=()
  mapfile -t scripts < <(shell_scripts)
  if [ ${#scripts[@]} -eq 0 ]; then echo "error: no shell scripts found"; return 1; fi
  echo "shellcheck: ${scripts[*]}"
  shellcheck --format=gcc "${scripts[@]}"
}

# A host tree built with clang and the given sanitizer flags.
sanitized_tree() {
  local tree=$1 flags=$2
  shift 2
  cmake -S . -B "$out/$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null &&
    cmake --build "$out/$tree" -j "$jobs" "$@"
}

# Without the check of dynamic types (vptr): it needs the type information that the launcher's
# code is built without, and takes every call from the tests into it for a wrong type.
build_asan() {
  sanitized_tree asan "-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer"
}

# Over the compile commands of the ASan tree (clang's, with its generated files in place).
check_tidy() {
  local tree_root
  tree_root=$(printf '%s' "$root" | sed 's/[][\.*^$?+(){}|]/\\&/g')
  run-clang-tidy -p "$out/asan" -j "$jobs" -quiet "^$tree_root/(src|tools)/"
}

check_asan() {
  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$out/asan" -j "$jobs" --timeout 600 \
    --output-on-failure --no-tests=error -E "$memory_limited"
}

check_tsan() {
  sanitized_tree tsan "-fsanitize=thread -fno-omit-frame-pointer" \
    --target "$tool_tests/all" "$thread_tests/all" &&
    ctest --test-dir "$out/tsan/$tool_tests" -j "$jobs" --timeout 600 --output-on-failure \
      --no-tests=error -E "$memory_limited" &&
    ctest --test-dir "$out/tsan/$thread_tests" -j "$jobs" --timeout 600 --output-on-failure \
      --no-tests=error
}

check_fuzz() {
  FUZZ_PARALLEL=1 ONEFILE_BUILD_DIR="$out" bash scripts/fuzz.sh "$fuzz_seconds"
}

# Runs one part into its log and notes how it ended.
run_part() {
  local part=$1 begin=$SECONDS status=ok
  shift
  "$@" >>"$logs/$part.log" 2>&1 || status=failed
  echo "$status $((SECONDS - begin))" >"$logs/$part.status"
}

# The line of a part's log that names its first finding.
first_finding() {
  local part=$1 log="$logs/$1.log" pattern line
  case "$part" in
    format) pattern=': error: ' ;;
    shell) pattern=':[0-9]+:[0-9]+: ' ;;
    tidy) pattern=': (error|warning): ' ;;
    asan | tsan | fuzz)
      pattern='invariant broken|ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:|ERROR: libFuzzer|^FAILED: |: error: |^  [a-z_]+: see ' ;;
  esac
  line=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -m1 -E "$pattern" || true)
  if [ -z "$line" ]; then
    line=$(grep -A1 'The following tests FAILED' "$log" | tail -n 1 | sed 's/^[[:space:]]*//' || true)
  fi
  if [ -z "$line" ]; then line=$(tail -n 1 "$log"); fi
  printf '%s\n' "$line"
}

report() {
  local part status seconds failed=()
  for part in format shell asan-build windows-build "${all[@]:2}"; do
    [ -f "$logs/$part.status" ] || continue
    read -r status seconds <"$logs/$part.status"
    printf 'check: %-13s %-7s %4s s\n' "$part" "$status" "$seconds"
    if [ "$status" = failed ] && [[ "$part" != *-build ]]; then failed+=("$part"); fi
  done
  echo "check: $((SECONDS - started)) s in all (setup included)"
  if [ ${#failed[@]} -gt 0 ]; then
    part=${failed[0]}
    echo "check: FAILED: $part: $(first_finding "$part")"
    echo "check: the whole output is in $logs/$part.log"
    return 1
  fi
}

# The quick parts first: a finding there needs no build.
for part in format shell; do
  if wants "$part"; then run_part "$part" "check_$part"; fi
done
for part in format shell; do
  if wants "$part" && [ "$(cut -d' ' -f1 "$logs/$part.status")" != ok ]; then
    for other in tidy asan tsan fuzz; do
      if wants "$other"; then echo "skipped 0" >"$logs/$other.status"; fi
    done
    report
    exit 1
  fi
done

# A part that cannot run for a build that failed fails with that build's finding.
failed_with() {
  local part=$1 build=$2
  cp "$logs/$build.log" "$logs/$part.log"
  cp "$logs/$build.status" "$logs/$part.status"
}
built() { [ "$(cut -d' ' -f1 "$logs/$1.status")" = ok ]; }

# The ASan tree serves the sanitized suite and, once built, clang-tidy's compile commands. The
# host suite packs the Windows stubs too, so the Windows tree is built beside it.
asan_tree_parts() {
  local tidy=0 windows=0
  run_part asan-build build_asan &
  local asan_build=$!
  if wants asan; then run_part windows-build bash scripts/build.sh & windows=$!; fi
  wait "$asan_build"
  if ! built asan-build; then
    if wants tidy; then failed_with tidy asan-build; fi
    if wants asan; then failed_with asan asan-build; wait "$windows"; fi
    return 0
  fi
  if wants tidy; then run_part tidy check_tidy & tidy=$!; fi
  if wants asan; then
    wait "$windows"
    if built windows-build; then run_part asan check_asan; else failed_with asan windows-build; fi
  fi
  if [ "$tidy" != 0 ]; then wait "$tidy"; fi
}

pids=()
if wants tidy || wants asan; then asan_tree_parts & pids+=($!); fi
if wants tsan; then run_part tsan check_tsan & pids+=($!); fi
if wants fuzz; then run_part fuzz check_fuzz & pids+=($!); fi
if [ ${#pids[@]} -gt 0 ]; then wait "${pids[@]}"; fi
report
