#!/usr/bin/env bash
# The bench's measurements of one group, run by scripts/bench.sh (see there for the groups and
# the settings): measure.sh GROUP. Every timing is a whole process tree started from Linux
# through Wine, measured with hyperfine; peak memory is sampled from inside Windows by
# bench-peak-memory.exe. Each case's figures go to its JSON file as soon as it is measured.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=scripts/bench/common.sh disable=SC1091  # functions only, checked on its own
source "$here/common.sh"
group=${1:?group}
export BENCH_GROUP=$group
work=${BENCH_WORK:?}
results=${BENCH_RESULTS:?}
programs=${BENCH_PROGRAMS:?}
wine=${BENCH_WINE:?}
pack=${BENCH_PACK:?}
stub=${BENCH_STUB:?}
jobs=${BENCH_JOBS:?}
payload="$work/payload"
raw="$work/raw"  # what hyperfine and the samplers wrote, the figures taken from it
mkdir -p "$raw"
fast_rounds=$(((${BENCH_RUNS:?} + 2) / 3))  # three runs of each quick case per round
fast_runs=$((fast_rounds * 3))
slow_runs=${BENCH_SLOW_RUNS:?}
memory_runs=${BENCH_MEMORY_RUNS:?}
pack_runs=${BENCH_PACK_RUNS:?}
scale_sizes=${BENCH_SCALE-}
scale_runs=${BENCH_SCALE_RUNS:?}
pack_threads=${BENCH_PACK_THREADS-}
# The mark that a start which wrote files leaves in its folder for a minute (see README): a
# start a minute later removes it, which the warm cases do first, so that they time the warm
# start without it.
flush_marker=onefile-unflushed.marker
launcher_console="$work/launcher-console.exe"
launcher_gui="$work/launcher-gui.exe"
launcher_long="$work/launcher-long.exe"
launcher_single="$work/launcher-single.exe"
launcher_many="$work/launcher-many.exe"
launcher_many_single="$work/launcher-many-single.exe"
many_root="$work/many"

ms() { awk -v s="$1" 'BEGIN {printf "%.1f", s * 1000}'; }
report_timing() {  # name, median, min, max (seconds)
  note "$(printf '%-24s median %8s ms  (%s-%s)' "$1" "$(ms "$2")" "$(ms "$3")" "$(ms "$4")")"
}
hyperfine_failed() {  # name, command: the case is left out, the run goes on
  tail -20 "$raw/$1.log" >&2
  note "$1 failed (left out of the report): $2"
}

# One case timed by hyperfine in one go: for the long packing runs.
measure() {  # name, runs, command
  local name=$1 runs=$2 command=$3
  if ! hyperfine -N --style none --runs "$runs" --export-csv "$raw/$name.csv" "$command" \
    >"$raw/$name.log" 2>&1; then
    hyperfine_failed "$name" "$command"
    return 0
  fi
  fresh "$name"
  # shellcheck disable=SC2046  # three figures
  report_timing "$name" $(figures csv "$results/$name.json" "$name" "$raw/$name.csv")
}

# Cases that are compared with each other are timed in rounds, a few runs of each case per
# round, so that a change in the machine's load during the bench touches them all alike.
# hyperfine times every run; the warm-up runs come before the first round.
# A console program started by a GUI program gets a console of its own, and Wine's conhost.exe
# that serves it goes on for up to a second after the launch has ended. Every run waits for the
# last one's to end, so that it does not run into the next run's time. (grep reads the
# environment file itself: no pipe to break.)
cat >"$work/settle.sh" <<EOF
for attempt in \$(seq 300); do
  busy=0
  for pid in \$(pgrep -f 'conhost\.exe'); do
    grep -qzxF 'WINEPREFIX=$WINEPREFIX' "/proc/\$pid/environ" 2>/dev/null && busy=1
  done
  [ \$busy = 0 ] && break
  sleep 0.01
done
EOF
declare -A command_of prepare_of
add_case() {  # name, command, prepare script (always followed by the wait above)
  command_of[$1]=$2
  local prepare="$work/before-$1.sh"
  { if [ -n "${3:-}" ]; then cat "$3"; fi; cat "$work/settle.sh"; } >"$prepare"
  prepare_of[$1]=$prepare
}
# A case that fails is left out of the later rounds and of the report; the others go on.
measure_rounds() {  # rounds, runs per round, warm-up runs, case names...
  local rounds=$1 per_round=$2 warmup=$3 round name
  shift 3
  local -A failed=()
  for name in "$@"; do : >"$raw/$name.times"; done
  for ((round = 0; round < rounds; ++round)); do
    for name in "$@"; do
      [ -z "${failed[$name]:-}" ] || continue
      local options=(-N --style none --runs "$per_round" --export-json "$raw/$name.json")
      [ "$round" = 0 ] && options+=(--warmup "$warmup")
      [ -n "${prepare_of[$name]}" ] && options+=(--prepare "bash '${prepare_of[$name]}'")
      if ! hyperfine "${options[@]}" "${command_of[$name]}" >"$raw/$name.log" 2>&1; then
        hyperfine_failed "$name" "${command_of[$name]}"
        failed[$name]=1
        continue
      fi
      awk '/"times": \[/ {inside = 1; next} inside && /\]/ {inside = 0} inside {gsub(/[ ,]/, ""); print}' \
        "$raw/$name.json" >>"$raw/$name.times"
    done
  done
  for name in "$@"; do
    [ -z "${failed[$name]:-}" ] || continue
    # An earlier run's figures of the case stay until these replace them.
    fresh "$name"
    # shellcheck disable=SC2046  # three figures
    report_timing "$name" $(figures times "$results/$name.json" "$name" "$raw/$name.times")
  done
}

# Peak private memory, sampled while the program runs; the children stay 300 ms so that the
# sampler sees the launcher waiting for them.
peak_memory() {  # name, prepare script ("" for none), program, arguments...
  local name=$1 prepare=$2
  shift 2
  local values=() i value
  for ((i = 0; i < memory_runs; ++i)); do
    if [ -n "$prepare" ]; then bash "$prepare"; fi
    value=$("$wine" "$programs/bench-peak-memory.exe" "$@" | tr -d '\r' |
      awk '$1 == "peak_private_bytes" {print $2}')
    [ -n "$value" ] || { note "peak memory of $name: no figure"; return 0; }
    values+=("$value")
  done
  fresh "memory-$name"
  local median
  median=$(printf '%s\n' "${values[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  keep "memory-$name" "memory[$name]" "$median"
  keep_list "memory-$name" "memory_samples[$name]" "${values[@]}"
  note "$(printf '%-22s peak private %d bytes (runs: %s)' "$name" "$median" "${values[*]}")"
}

# ---------------------------------------------------------------------------------------------
# Packing: the time against the zstd tool over the same bytes, the sizes, and the peak memory
# by thread count. The GUI-child launcher is the timed pack: the same files and work as the
# default pack, another first entry.
group_pack() {
  note "packing (level 19, $jobs threads; this takes a few minutes)"
  bash "$here/payloads.sh" default
  fresh facts-pack
  if [ -n "${BENCH_REFERENCE_PACK:-}" ]; then
    local reference
    mkdir -p "$work/reference"
    "$BENCH_REFERENCE_PACK" build --root "$payload" --main app.exe --stub "$stub" --quiet \
      --template "{CACHE_DIR}\\OnefileBench\\console" -o "$work/reference/launcher-console.exe"
    if cmp -s "$launcher_console" "$work/reference/launcher-console.exe"; then
      reference="the same bytes"
    else
      reference="different bytes"
    fi
    keep facts-pack reference_result "$reference"
    keep facts-pack reference_name "${BENCH_REFERENCE_NAME:-the reference packing tool}"
    note "packed by ${BENCH_REFERENCE_NAME:-$BENCH_REFERENCE_PACK}: $reference"
  fi
  # The zstd tool gets the same bytes in the same order: the concatenation of the table's files.
  (cd "$payload" && tr '\n' '\0' <"$work/table-order.txt" | xargs -0 cat) >"$work/contents.bin"
  measure pack "$pack_runs" "$(pack_command app-gui.exe gui "$launcher_gui")"
  measure zstd "$pack_runs" \
    "zstd -19 -T$jobs -q -f '$work/contents.bin' -o '$work/contents.bin.zst'"
  keep facts-pack size_zstd "$(stat -c %s "$work/contents.bin.zst")"
  local started threads
  started=$(date +%s.%N)
  eval "$(pack_command app.exe long "$launcher_long" --long)"
  keep facts-pack long_pack_seconds "$(seconds_since "$started")"
  for threads in $pack_threads; do
    /usr/bin/time -f '%M' -o "$raw/pack-threads-$threads.time" \
      bash -c "$(pack_command app.exe threads "$work/launcher-threads.exe" --threads "$threads")"
    keep facts-pack "pack_memory[$threads]" $(($(tail -1 "$raw/pack-threads-$threads.time") * 1024))
    note "packing, $threads threads: peak resident $(fact facts-pack "pack_memory[$threads]") bytes"
  done
}

# ---------------------------------------------------------------------------------------------
# Warm starts against the forwarder floor and the child started directly, in turn; then two
# parts of a warm start timed from inside one process.
group_warm() {
  bash "$here/payloads.sh" default
  run_once "$launcher_console"
  run_once "$launcher_gui"
  rm -f "$(target_unix console)/$flush_marker" "$(target_unix gui)/$flush_marker"
  local child_console child_gui
  child_console="$(target_windows console)\\app.exe"
  child_gui="$(target_windows gui)\\app-gui.exe"
  note "warm starts and their floors ($fast_runs runs each)"
  add_case warm_gui "$wine '$launcher_gui'"
  add_case forwarder_shell_gui "$wine '$programs/bench-forwarder-shell.exe' '$child_gui'"
  add_case warm_console "$wine '$launcher_console'"
  add_case forwarder_shell_console "$wine '$programs/bench-forwarder-shell.exe' '$child_console'"
  add_case forwarder_gui "$wine '$programs/bench-forwarder.exe' '$child_gui'"
  add_case forwarder_console "$wine '$programs/bench-forwarder.exe' '$child_console'"
  add_case direct_gui "$wine '$(target_unix gui)/app-gui.exe'"
  add_case direct_console "$wine '$(target_unix console)/app.exe'"
  measure_rounds "$fast_rounds" 3 3 warm_gui forwarder_shell_gui warm_console \
    forwarder_shell_console forwarder_gui forwarder_console direct_gui direct_console

  # Median of three runs each; sed -n reads all its input, so nothing upstream can be cut off.
  inside_figure() {  # key, program, arguments...
    local key=$1 i
    shift
    for i in 1 2 3; do
      "$wine" "$@" | tr -d '\r' | awk -v key="$key" '$1 == key {print $2}'
    done | sort -n | sed -n 2p
  }
  fresh facts-warm
  keep facts-warm probe_microseconds "$(inside_figure probe_us_per_pass \
    "$programs/bench-probe-only.exe" "$(windows_path "$launcher_console")" "$(target_windows console)")"
  keep facts-warm lookup_microseconds "$(inside_figure runtime_lookups_us \
    "$programs/bench-probe-only.exe" --runtime-lookups)"
  keep facts-warm changes_microseconds "$(inside_figure environment_changes_us \
    "$programs/bench-probe-only.exe" --runtime-lookups)"
}

# ---------------------------------------------------------------------------------------------
# Cold starts, repairs and their floors, one run of each case per round.
group_cold() {
  bash "$here/payloads.sh" default
  run_once "$launcher_console"
  note "cold starts and their floors ($slow_runs runs each)"
  local name
  for name in console single long write; do
    printf "rm -rf '%s'\nsync\n" "$(target_unix "$name")" >"$work/prepare-cold-$name.sh"
  done
  # Each run of the launcher puts back what these break, so the next run finds the same state.
  # Stamps lost: every file keeps its bytes, its last-write time becomes a whole second.
  cat >"$work/prepare-repair.sh" <<EOF
find '$(target_unix console)' -type f -exec touch -m -d '2020-01-01 00:00:00' {} +
sync
EOF
  # One file changed: one byte of a library in the middle of the table gets its complement.
  fresh facts-cold
  local changed_file=lib/ole32.dll repair_one_file
  keep facts-cold changed_file "$changed_file"
  flip_byte_script "$(target_unix console)/$changed_file" >"$work/prepare-one-changed.sh"
  # One file of about 1 MB lost: a repair decodes the frames that hold it.
  repair_one_file=$(file_nearest_1mb "$payload")
  keep facts-cold repair_one_file "$repair_one_file"
  keep facts-cold repair_one_size "$(stat -c %s "$payload/$repair_one_file")"
  printf "rm -f '%s'\nsync\n" "$(target_unix console)/$repair_one_file" >"$work/prepare-repair-one.sh"
  # The one-decoder floor decodes the one-frame stream; the framed stream is decoded on 1, 2 and
  # 4 threads, a whole frame at a time, as the launcher does.
  local image_arguments framed_arguments write_arguments threads
  image_arguments="'$(windows_path "$launcher_single")'"
  framed_arguments="'$(windows_path "$launcher_console")'"
  write_arguments="$image_arguments '$(windows_path "$payload")' '$(target_windows write)'"
  add_case cold "$wine '$launcher_console'" "$work/prepare-cold-console.sh"
  add_case decode_only "$wine '$programs/bench-decode-only.exe' $image_arguments"
  add_case decode_crc "$wine '$programs/bench-decode-only.exe' --crc $image_arguments"
  add_case write_only "$wine '$programs/bench-write-only.exe' $write_arguments" \
    "$work/prepare-cold-write.sh"
  add_case write_load_only "$wine '$programs/bench-write-only.exe' --load-only $write_arguments"
  add_case write_protocol "$wine '$programs/bench-write-only.exe' --protocol $write_arguments" \
    "$work/prepare-cold-write.sh"
  add_case repair "$wine '$launcher_console'" "$work/prepare-repair.sh"
  add_case one_changed "$wine '$launcher_console'" "$work/prepare-one-changed.sh"
  add_case cold_long "$wine '$launcher_long'" "$work/prepare-cold-long.sh"
  add_case cold_single "$wine '$launcher_single'" "$work/prepare-cold-single.sh"
  add_case repair_one "$wine '$launcher_console'" "$work/prepare-repair-one.sh"
  for threads in 1 2 4; do
    add_case "decode_frames_$threads" \
      "$wine '$programs/bench-decode-only.exe' --threads $threads $framed_arguments"
  done
  measure_rounds "$slow_runs" 1 1 cold decode_only decode_crc write_only write_load_only \
    write_protocol repair one_changed cold_long cold_single repair_one decode_frames_1 \
    decode_frames_2 decode_frames_4
  rm -rf "$(target_unix write)"
}

# ---------------------------------------------------------------------------------------------
# Peak private memory of the default payload's launches and of their floors.
group_memory() {
  bash "$here/payloads.sh" default
  run_once "$launcher_console"
  run_once "$launcher_gui"
  rm -f "$(target_unix console)/$flush_marker"
  note "peak memory ($memory_runs runs each)"
  local cold_script="$work/prepare-memory-cold.sh" long_script="$work/prepare-memory-long.sh"
  printf "rm -rf '%s'\nsync\n" "$(target_unix console)" >"$cold_script"
  printf "rm -rf '%s'\nsync\n" "$(target_unix long)" >"$long_script"
  peak_memory empty_gui "" "$(windows_path "$programs/bench-gui-child.exe")" 300
  peak_memory forwarder_shell "" "$(windows_path "$programs/bench-forwarder-shell.exe")" \
    "$(target_windows gui)\\app-gui.exe" 300
  peak_memory warm "" "$(windows_path "$launcher_console")" 300
  peak_memory cold "$cold_script" "$(windows_path "$launcher_console")" 300
  peak_memory cold_long "$long_script" "$(windows_path "$launcher_long")" 300
}

# ---------------------------------------------------------------------------------------------
# Updates: two builds of a payload that differ in one file, each in a build folder of its own
# ("-{BUILD}"). The first start of the new build with the old one unpacked beside it takes every
# other file from the old folder; a warm start of the new build is timed in turn with it; and
# what is left on disk after the new build has run twice (hard links counted once).
upgrade_unix() { echo "$(target_unix '')/upgrade-$1"; }
measure_upgrade() {  # label, payload root
  local label=$1 from=$2 changed
  local old="$work/launcher-upgrade-old-$1.exe" new="$work/launcher-upgrade-new-$1.exe"
  local single="$work/launcher-upgrade-single-$1.exe" pristine="$work/upgrade-pristine-$1"
  local changed_root="$work/upgrade-new-$1" folder template="upgrade-$1\\app-{BUILD}"
  folder=$(upgrade_unix "$label")
  # An ordinary file changes, as in most updates: the one nearest 1 MB, as for the repair.
  changed=$(bash "$here/payloads.sh" changed "$label" "$from")
  note "upgrade $label: two builds differing in $changed; packing"
  ensure_launcher "$old" "$from" app.exe "$template"
  ensure_launcher "$new" "$changed_root" app.exe "$template"
  # The same new build as one frame, which decodes the whole stream to reach the changed file;
  # packed only up to 200 MB, where it takes seconds rather than minutes.
  if [ "$(bytes_of "$from")" -le 200000000 ]; then
    ensure_launcher "$single" "$changed_root" app.exe "$template" --frames single
  else
    rm -f "$single"
  fi
  # The old build unpacked once and kept aside; each run starts from a copy of it, made of links
  # so that it costs no writing, with no folder of the new build.
  rm -rf "$folder" "$pristine"
  run_once "$old"
  mv "$folder" "$pristine"
  printf "rm -rf '%s'\nmkdir -p '%s'\ncp -al '%s'/. '%s'/\nsync\n" "$folder" "$folder" \
    "$pristine" "$folder" >"$work/prepare-upgrade-$label.sh"
  # The warm start follows the first start: the folder is then the new build's, complete.
  printf "rm -f '%s'/app-*/%s\n" "$folder" "$flush_marker" >"$work/prepare-upgrade-warm-$label.sh"
  add_case "upgrade_first_$label" "$wine '$new'" "$work/prepare-upgrade-$label.sh"
  add_case "upgrade_warm_$label" "$wine '$new'" "$work/prepare-upgrade-warm-$label.sh"
  local cases=("upgrade_first_$label" "upgrade_warm_$label")
  if [ -f "$single" ]; then
    add_case "upgrade_single_$label" "$wine '$single'" "$work/prepare-upgrade-$label.sh"
    cases+=("upgrade_single_$label")
  fi
  note "upgrade $label: first start of the new build and its warm start ($scale_runs runs)"
  measure_rounds "$scale_runs" 1 1 "${cases[@]}"
  bash "$work/prepare-upgrade-$label.sh"
  run_once "$new"
  run_once "$new"
  # The old build's files still held by the pristine copy are not the launcher's to count.
  rm -rf "$pristine"
  fresh "upgrade-$label"
  keep "upgrade-$label" "upgrade_files[$label]" "$changed"
  keep "upgrade-$label" "upgrade_folders[$label]" \
    "$(find "$folder" -mindepth 1 -maxdepth 1 | wc -l)"
  keep "upgrade-$label" "upgrade_disk[$label]" "$(du -sb "$folder" | cut -f1)"
  # Each folder measured on its own: one du over both would count their shared links only in
  # the first folder it lists.
  keep "upgrade-$label" "upgrade_one_build[$label]" \
    "$(for build in "$folder"/app-*; do du -sb "$build"; done | sort -n | tail -1 | cut -f1)"
  note "upgrade $label: $(fact "upgrade-$label" "upgrade_disk[$label]") bytes on disk in" \
    "$(fact "upgrade-$label" "upgrade_folders[$label]") folders after two starts"
  rm -rf "$folder"
}

# ---------------------------------------------------------------------------------------------
# Scale series: the same costs for payloads of about 10 MB, 100 MB and 1 GB (see
# scripts/bench/payloads.sh). Each is packed once with the defaults, timed, with the tool's peak
# resident memory; then cold, warm and repair starts and the cold floor's parts.
group_scale() {
  bash "$here/payloads.sh" default
  local size from launcher single started one_file image write scale_case seconds
  for size in $scale_sizes; do
    bash "$here/payloads.sh" scale "$size"
    from="$work/scale-$size"
    launcher="$work/launcher-scale-$size.exe"
    scale_case="scale-$size"
    fresh "$scale_case"
    keep "$scale_case" "scale_files[$size]" "$(files_of "$from")"
    keep "$scale_case" "scale_bytes[$size]" "$(bytes_of "$from")"
    keep "$scale_case" "scale_folders[$size]" "$(folders_of "$from")"
    note "scale $size MB: $(fact "$scale_case" "scale_files[$size]") files," \
      "$(fact "$scale_case" "scale_bytes[$size]") bytes; packing"
    started=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$raw/pack-scale-$size.time" "$pack" build --root "$from" \
      --main app.exe --stub "$stub" --quiet --template "{CACHE_DIR}\\OnefileBench\\scale$size" \
      -o "$launcher"
    seconds=$(seconds_since "$started")
    keep "$scale_case" "scale_pack_seconds[$size]" "$seconds"
    keep "$scale_case" "scale_pack_memory[$size]" \
      $(($(tail -1 "$raw/pack-scale-$size.time") * 1024))
    keep "$scale_case" "scale_packed[$size]" "$(stat -c %s "$launcher")"
    # The one-decoder floor of this payload decodes its one-frame pack.
    single="$work/launcher-scale-single-$size.exe"
    ensure_launcher "$single" "$from" app.exe "scale-single$size" --frames single
    one_file=$(file_nearest_1mb "$from")
    note "scale $size MB: packed into $(stat -c %s "$launcher") bytes in $seconds s," \
      "peak resident $(fact "$scale_case" "scale_pack_memory[$size]") bytes"
    run_once "$launcher"
    printf "rm -rf '%s'\nsync\n" "$(target_unix "scale$size")" >"$work/prepare-scale-cold-$size.sh"
    printf "rm -rf '%s'\nsync\n" "$(target_unix "scale-write$size")" \
      >"$work/prepare-scale-write-$size.sh"
    printf "find '%s' -type f -exec touch -m -d '2020-01-01 00:00:00' {} +\nsync\n" \
      "$(target_unix "scale$size")" >"$work/prepare-scale-repair-$size.sh"
    printf "rm -f '%s'\nsync\n" "$(target_unix "scale$size")/$one_file" \
      >"$work/prepare-scale-repair-one-$size.sh"
    image="'$(windows_path "$launcher")'"
    write="$image '$(windows_path "$from")' '$(target_windows "scale-write$size")'"
    add_case "scale_cold_$size" "$wine '$launcher'" "$work/prepare-scale-cold-$size.sh"
    add_case "scale_warm_$size" "$wine '$launcher'"
    add_case "scale_repair_$size" "$wine '$launcher'" "$work/prepare-scale-repair-$size.sh"
    add_case "scale_repair_one_$size" "$wine '$launcher'" "$work/prepare-scale-repair-one-$size.sh"
    add_case "scale_decode_$size" \
      "$wine '$programs/bench-decode-only.exe' '$(windows_path "$single")'"
    add_case "scale_write_$size" "$wine '$programs/bench-write-only.exe' $write" \
      "$work/prepare-scale-write-$size.sh"
    add_case "scale_write_load_$size" "$wine '$programs/bench-write-only.exe' --load-only $write"
    note "scale $size MB: cold, warm, repair and the cold floor ($scale_runs runs each)"
    measure_rounds "$scale_runs" 1 1 "scale_cold_$size" "scale_warm_$size" "scale_repair_$size" \
      "scale_repair_one_$size" "scale_decode_$size" "scale_write_$size" "scale_write_load_$size"
    rm -rf "$(target_unix "scale-write$size")" "$(target_unix "scale$size")"
  done
}
group_upgrade() {
  local size
  bash "$here/payloads.sh" default
  for size in $scale_sizes; do
    [ "$size" -ge 100 ] || continue
    bash "$here/payloads.sh" scale "$size"
    measure_upgrade "$size" "$work/scale-$size"
  done
}

# ---------------------------------------------------------------------------------------------
# The many-files payload (see scripts/bench/payloads.sh): warm, cold and repair starts against
# their floors, memory, and an update.
group_many() {
  bash "$here/payloads.sh" default
  bash "$here/payloads.sh" many
  run_once "$launcher_many"
  rm -f "$(target_unix many)/$flush_marker"
  note "many files: warm start and its floors ($fast_runs runs each)"
  add_case many_warm "$wine '$launcher_many'"
  add_case many_forwarder "$wine '$programs/bench-forwarder-shell.exe' '$(target_windows many)\\app.exe'"
  add_case many_direct "$wine '$(target_unix many)/app.exe'"
  measure_rounds "$fast_rounds" 3 3 many_warm many_forwarder many_direct

  note "many files: cold start, repairs and the cold floor ($slow_runs runs each)"
  local one_file image write
  one_file=$(file_nearest_1mb "$many_root")
  # A file of its own: the baseline group makes the payload's facts again.
  fresh facts-many-cases
  keep facts-many-cases many_one_file "$one_file"
  keep facts-many-cases many_one_size "$(stat -c %s "$many_root/$one_file")"
  printf "rm -rf '%s'\nsync\n" "$(target_unix many)" >"$work/prepare-many-cold.sh"
  printf "rm -rf '%s'\nsync\n" "$(target_unix many-write)" >"$work/prepare-many-write.sh"
  printf "rm -f '%s'\nsync\n" "$(target_unix many)/$one_file" >"$work/prepare-many-repair-one.sh"
  flip_byte_script "$(target_unix many)/$one_file" >"$work/prepare-many-one-changed.sh"
  image="'$(windows_path "$launcher_many_single")'"
  write="$image '$(windows_path "$many_root")' '$(target_windows many-write)'"
  add_case many_cold "$wine '$launcher_many'" "$work/prepare-many-cold.sh"
  add_case many_decode "$wine '$programs/bench-decode-only.exe' $image"
  add_case many_write "$wine '$programs/bench-write-only.exe' $write" "$work/prepare-many-write.sh"
  add_case many_write_load "$wine '$programs/bench-write-only.exe' --load-only $write"
  add_case many_write_protocol "$wine '$programs/bench-write-only.exe' --protocol $write" \
    "$work/prepare-many-write.sh"
  add_case many_repair_one "$wine '$launcher_many'" "$work/prepare-many-repair-one.sh"
  add_case many_one_changed "$wine '$launcher_many'" "$work/prepare-many-one-changed.sh"
  measure_rounds "$slow_runs" 1 1 many_cold many_decode many_write many_write_load \
    many_write_protocol many_repair_one many_one_changed
  rm -rf "$(target_unix many-write)"

  note "many files: peak memory ($memory_runs runs each)"
  rm -f "$(target_unix many)/$flush_marker"
  peak_memory empty_gui "" "$(windows_path "$programs/bench-gui-child.exe")" 300
  peak_memory many_warm "" "$(windows_path "$launcher_many")" 300
  peak_memory many_cold "$work/prepare-many-cold.sh" "$(windows_path "$launcher_many")" 300

  measure_upgrade many "$many_root"
}

# ---------------------------------------------------------------------------------------------
# The launcher of an earlier revision (BENCH_BASELINE): its stubs and packing tool built from a
# worktree of that revision, each of its launches timed in turn with the current one's.
group_baseline() {
  fresh facts-baseline
  local revision=${BENCH_BASELINE:-} built
  if [ -z "$revision" ]; then
    keep facts-baseline baseline_note "no baseline revision was given (BENCH_BASELINE)"
    return 0
  fi
  keep facts-baseline baseline_revision "$revision"
  if ! built=$(bash "$here/build.sh" baseline "$revision"); then
    keep facts-baseline baseline_note "$built"
    return 0
  fi
  keep facts-baseline baseline_name "$built"
  bash "$here/payloads.sh" default
  bash "$here/payloads.sh" many
  local launcher_record="$work/launcher-record.exe" record_folder build="$BENCH_OUT/baseline"
  local base_console="$work/launcher-baseline-console.exe" base_many="$work/launcher-baseline-many.exe"
  # The current launcher in a build folder of its own, which holds the build's record.
  ensure_launcher "$launcher_record" "$payload" app.exe "record\\app-{BUILD}"
  local base_pack="$build/host/bin/onefile-pack" base_stub="$build/windows/bin/onefile-stub.exe"
  ensure_launcher_with "$base_pack" "$base_stub" "$base_console" "$payload" app.exe baseline-console
  ensure_launcher_with "$base_pack" "$base_stub" "$base_many" "$many_root" app.exe baseline-many
  local launcher
  for launcher in "$launcher_console" "$launcher_record" "$base_console" "$launcher_many" "$base_many"; do
    run_once "$launcher"
  done
  rm -f "$(target_unix console)/$flush_marker" "$(target_unix record)"/app-*/"$flush_marker"
  record_folder=$(find "$(target_unix record)" -mindepth 1 -maxdepth 1 -name 'app-*' | awk 'NR == 1')
  keep facts-baseline baseline_record "$([ -f "$record_folder/onefile-build.record" ] && echo present || echo missing)"
  keep facts-baseline baseline_many_files "$(fact facts-many many_files)"

  note "warm starts against $built's ($fast_runs runs each)"
  add_case base_warm_current "$wine '$launcher_console'"
  add_case base_warm "$wine '$base_console'"
  add_case base_warm_record "$wine '$launcher_record'"
  add_case base_many_warm_current "$wine '$launcher_many'"
  add_case base_many_warm "$wine '$base_many'"
  measure_rounds "$fast_rounds" 3 3 base_warm_current base_warm base_warm_record \
    base_many_warm_current base_many_warm

  note "first starts against $built's ($slow_runs runs each)"
  local name
  for name in console baseline-console many baseline-many; do
    printf "rm -rf '%s'\nsync\n" "$(target_unix "$name")" >"$work/prepare-base-cold-$name.sh"
  done
  add_case base_cold_current "$wine '$launcher_console'" "$work/prepare-base-cold-console.sh"
  add_case base_cold "$wine '$base_console'" "$work/prepare-base-cold-baseline-console.sh"
  add_case base_many_cold_current "$wine '$launcher_many'" "$work/prepare-base-cold-many.sh"
  add_case base_many_cold "$wine '$base_many'" "$work/prepare-base-cold-baseline-many.sh"
  measure_rounds "$slow_runs" 1 1 base_cold_current base_cold base_many_cold_current base_many_cold
}

case $group in
  pack | warm | cold | memory | many | baseline | scale | upgrade) "group_$group" ;;
  *)
    note "unknown group '$group'"
    exit 2
    ;;
esac
