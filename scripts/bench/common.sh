# shellcheck shell=bash
# Functions that the bench's steps share; sourced by scripts/bench/payloads.sh and
# scripts/bench/measure.sh. They read only the run's paths that scripts/bench.sh exports:
#   BENCH_ROOT the source tree, BENCH_OUT the build folder, BENCH_WORK the payloads and launchers,
#   BENCH_RESULTS the figures (one JSON file per case), BENCH_PACK and BENCH_STUB the packing tool
#   and stub measured, BENCH_PROGRAMS the bench's own Windows programs, BENCH_WINE the Wine
#   loader, BENCH_APPDATA the local application data folder inside the prefix, BENCH_GROUP the
#   group being measured.

note() { echo "bench: $*" >&2; }

# Figures: each is written to the JSON file of its case the moment it is known (an interrupted
# run loses the case it was in, not the run).
figures() { /usr/bin/python3 "$BENCH_ROOT/bench/figures.py" "$@"; }
fresh() { figures new "$BENCH_RESULTS/$1.json" "${BENCH_GROUP:-none}"; }  # case: forgets its figures
# A figure NAME[KEY] goes below NAME in the file.
keep() { figures put "$BENCH_RESULTS/$1.json" "$2" "$3"; }  # case, name, value
keep_list() {  # case, name, values...
  local file="$BENCH_RESULTS/$1.json" name=$2
  shift 2
  figures list "$file" "$name" "$@"
}
fact() { figures get "$BENCH_RESULTS/$1.json" "$2"; }  # case, name: prints it, or nothing

# Packs unless a launcher newer than the tool, the stub and its payload is already there.
ensure_launcher_with() {  # packing tool, stub, output, payload root, main, template, options...
  local tool=$1 with_stub=$2 output=$3 from=$4 main=$5 template=$6
  shift 6
  if [ -f "$output" ] && [ "$output" -nt "$tool" ] && [ "$output" -nt "$with_stub" ] &&
    [ "$output" -nt "$from.complete" ]; then
    return 0
  fi
  # The tool's warnings about the payload's DLLs are the same every time: kept in a log.
  if ! "$tool" build --root "$from" --main "$main" --stub "$with_stub" --quiet \
    --template "{CACHE_DIR}\\OnefileBench\\$template" -o "$output" "$@" >"$output.log" 2>&1; then
    cat "$output.log" >&2
    note "packing $output failed"
    return 1
  fi
}
ensure_launcher() { ensure_launcher_with "$BENCH_PACK" "$BENCH_STUB" "$@"; }
# The command that packs the default payload, for the timed packing runs.
pack_command() {  # main, template name, output, extra options...
  local main=$1 name=$2 output=$3
  shift 3
  printf '%s ' "'$BENCH_PACK' build --root '$BENCH_WORK/payload' --main '$main' --stub '$BENCH_STUB' --quiet" \
    "--template '{CACHE_DIR}\\OnefileBench\\$name' -o '$output' $*"
}

# Where the packed launchers unpack: one folder per launcher below the local application data.
target_windows() { echo "$BENCH_APPDATA\\OnefileBench\\$1"; }
target_unix() { echo "$(winepath -u "$BENCH_APPDATA" 2>/dev/null)/OnefileBench/$1"; }
windows_path() { winepath -w "$1" 2>/dev/null; }
run_once() {  # launcher: one start, so that its folder holds a complete unpack
  "$BENCH_WINE" "$1" || { note "$1 failed"; return 1; }
}

files_of() { find "$1" -type f | wc -l; }
folders_of() { find "$1" -type d | wc -l; }  # the root counted too
bytes_of() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
# The file of a folder nearest 1 MB but the program (the first such, by name). One pass of awk:
# a "sort | head" pipeline dies of SIGPIPE once sort's output passes the pipe's buffer, which
# under pipefail ends the whole bench.
file_nearest_1mb() {
  (cd "$1" && find . -type f ! -path ./app.exe -printf '%s %P\n' | LC_ALL=C sort -k2) |
    awk '{ size = $1; sub(/^[0-9]+ /, ""); d = size - 1048576; if (d < 0) d = -d
           if (NR == 1 || d < best) { best = d; name = $0 } } END { print name }'
}
# A script that gives one byte of a file, 4096 bytes in, its complement.
flip_byte_script() {  # file
  cat <<EOF
file='$1'
byte=\$(od -An -tu1 -j 4096 -N 1 "\$file" | tr -d ' ')
printf "\$(printf '\\\\%03o' \$((255 - byte)))" | dd of="\$file" bs=1 seek=4096 conv=notrunc status=none
sync
EOF
}
stream_fact() {  # launcher, key of the decoder's --info
  "$BENCH_WINE" "$BENCH_PROGRAMS/bench-decode-only.exe" --info "$(windows_path "$1")" | tr -d '\r' |
    awk -v key="$2" '$1 == key {print $2}'
}
json_fact() {  # launcher, key of the packing tool's list --json
  "$BENCH_PACK" list --json "$1" | awk -F': ' -v key="\"$2\"" '$1 ~ key {sub(/,/, "", $2); print $2}'
}
seconds_since() { awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN {printf "%.1f", now - start}'; }
