#!/usr/bin/env bash
# Measures the launcher against the floors the platform allows, all in one run on one machine,
# and writes the table to bench/RESULTS.md. Not part of scripts/test.sh: it takes minutes, and
# its figures are for people to read, not for a pass or fail.
#
# The default payload is about 75 real Windows binaries (about 96 MB) from this machine's Wine
# and mingw-w64 installations; the many-files payload is about 9,000 small files from Debian
# packages the bench installs (Python's standard library, an icon theme, the time zones, the
# MIME database) with those binaries. Every timing is a whole process tree started from Linux
# through Wine, measured with hyperfine: medians with the min-max spread over several runs
# after a warm-up. Peak memory is sampled from inside Windows by bench-peak-memory.exe.
#
# Every case's figures are kept in build-bench/bench-data/results/<case>.figures as soon as it
# is measured, and the report is assembled from whatever figures are there: an interrupted run
# loses the case it was in, not the run.
#
# BENCH_ONLY lists the case groups to run (default all: pack warm cold memory many baseline
# scale upgrade) into the same results folder, keeping the other groups' figures; "report" alone
# only assembles the report again. Without it the results folder starts empty.
# BENCH_RUNS, BENCH_SLOW_RUNS, BENCH_MEMORY_RUNS and BENCH_PACK_RUNS change the number of runs
# of the quick cases, the cold-start cases, the memory samples and the packing runs.
# BENCH_SCALE lists the payload sizes of the scale series in MB (default "10 100 1000"; empty
# leaves the series and its upgrades out), BENCH_SCALE_RUNS its runs per case (default 3), and
# BENCH_PACK_THREADS the thread counts whose packing peak memory is measured (default "1 2 4").
# BENCH_MANY_FILES_LIMIT takes only the first N files of the packages' trees into the
# many-files payload, BENCH_MANY_FILES_MB caps its size (default 150), for trials.
# BENCH_BASELINE names the revision whose launcher the current one is compared with (default
# 8e7b5b2; empty leaves the comparison out).
# BENCH_REFERENCE_PACK names the packing tool of another build (BENCH_REFERENCE_NAME says which)
# that packs the default payload too, with the same stub and options; the report says whether
# the two executables have the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="${ONEFILE_BUILD_DIR:-build-bench}"
case "$out" in /*) ;; *) out="$root/$out" ;; esac
fast_runs=${BENCH_RUNS:-15}
fast_rounds=$(((fast_runs + 2) / 3))  # three runs of each quick case per round
fast_runs=$((fast_rounds * 3))
slow_runs=${BENCH_SLOW_RUNS:-5}
memory_runs=${BENCH_MEMORY_RUNS:-3}
pack_runs=${BENCH_PACK_RUNS:-3}
scale_sizes=${BENCH_SCALE-10 100 1000}
scale_runs=${BENCH_SCALE_RUNS:-3}
pack_threads=${BENCH_PACK_THREADS-1 2 4}
many_limit=${BENCH_MANY_FILES_LIMIT:-}
many_megabytes=${BENCH_MANY_FILES_MB:-150}
baseline_revision=${BENCH_BASELINE-8e7b5b2}
all_groups="pack warm cold memory many baseline scale upgrade"
only=${BENCH_ONLY:-}
jobs=$(nproc)
bench_started=$(date +%s)
note() { echo "bench: $*" >&2; }
for group in $only; do
  [ "$group" = report ] && continue  # no group: the report of the figures already there
  case " $all_groups " in *" $group "*) ;; *) note "unknown group '$group' (groups: $all_groups)"; exit 2 ;; esac
done
wants() { [ -z "$only" ] || case " $only " in *" $1 "*) true ;; *) false ;; esac; }

bash scripts/setup.sh

# Only what the bench needs; scripts/build.sh would build every test as well.
note "building the launcher stub, the packing tool and the bench programs"
mkdir -p "$out"
quietly() {  # shows the output only when the command fails
  if ! "$@" >"$out/bench-build.log" 2>&1; then
    cat "$out/bench-build.log" >&2
    note "failed: $*"
    return 1
  fi
}
# The stubs and the packing tool of a source tree, as the release builds them.
build_launcher() {  # source tree, build folder
  quietly cmake -S "$1" -B "$2/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-w64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$1/scripts/wine-run.sh" -DONEFILE_DEPS="$root/.deps" &&
    quietly cmake -S "$1" -B "$2/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DONEFILE_DEPS="$root/.deps" &&
    quietly cmake --build "$2/windows" -j "$jobs" --target onefile-stub onefile-stub-console &&
    quietly cmake --build "$2/host" -j "$jobs" --target onefile-pack
}
build_launcher "$root" "$out" || exit 1
quietly cmake -S bench -B "$out/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DONEFILE_DEPS="$root/.deps" || exit 1
quietly cmake --build "$out/bench" -j "$jobs" || exit 1
mkdir -p "$out/bin"
cp -p "$out/windows/bin/onefile-stub.exe" "$out/windows/bin/onefile-stub-console.exe" \
  "$out/host/bin/onefile-pack" "$out/bin/"
pack="$out/bin/onefile-pack"
stub="$out/bin/onefile-stub.exe"
programs="$out/bench/bin"

# A Wine prefix and server of the bench's own, so that nothing else running under Wine on this
# machine shares the server with the measured processes. The server stays up for the whole run.
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  note "creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -k 2>/dev/null || true
wineserver -w
bash "$root/scripts/wine-server.sh"
trap 'wineserver -k 2>/dev/null || true' EXIT

work="$out/bench-data"
results="$work/results"
payload="$work/payload"
# A full run starts from nothing; a run of some groups adds to the figures already there and
# reuses the payloads and launchers that are still up to date.
if [ -z "$only" ]; then rm -rf "$work"; fi
mkdir -p "$results"

# ---------------------------------------------------------------------------------------------
# Figures. Each is written, as a line of shell that sets it again, to the file of its case the
# moment it is known; the report reads every file back.
declare -A median low high cpu memory memory_all group_minutes
declare -A scale_files scale_bytes scale_packed scale_pack_seconds scale_pack_memory pack_memory
declare -A upgrade_files upgrade_disk upgrade_one_build upgrade_folders
fresh() { : >"$results/$1.figures"; }  # case: forgets its figures of an earlier run
keep() {  # case, variable (or array element), value
  printf '%s=%q\n' "$2" "$3" >>"$results/$1.figures"
  printf -v "$2" '%s' "$3"
}
# The facts that keep sets, unknown until then.
payload_files="" payload_bytes="" window_console="" window_long="" stream_console="" stream_long=""
size_console="" size_long="" size_single="" frames_console="" frame_size_console="" size_stub=""
size_stub_console="" payload_offset="" reference_result="" size_zstd="" long_pack_seconds=""
probe_microseconds="" lookup_microseconds="" changes_microseconds="" changed_file=""
repair_one_file="" repair_one_size="" many_files="" many_bytes="" many_binaries="" many_skipped=""
many_pack_seconds="" many_packed="" many_frames="" many_frame_size="" many_one_file=""
many_one_size="" many_cap="" baseline_note="" baseline_name="" baseline_record="" baseline_many_files=""

# ---------------------------------------------------------------------------------------------
# The default payload: a console program first (it ends at once with status 0), a GUI one beside
# it, then runtime libraries and plug-in folders made of real PE files. A payload is complete
# once its ".complete" mark stands beside it, which launchers are held against.
wine_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
gcc_dlls=$(find /usr/lib/gcc/x86_64-w64-mingw32 -maxdepth 1 -name "*-posix" | sort -V | tail -1)
mingw_dlls=/usr/x86_64-w64-mingw32/lib
layout=(
  ".:$gcc_dlls/libstdc++-6.dll" ".:$gcc_dlls/libgcc_s_seh-1.dll" ".:$mingw_dlls/libwinpthread-1.dll"
  ".:$mingw_dlls/zlib1.dll" ".:$wine_dlls/msvcp140.dll" ".:$wine_dlls/vcruntime140.dll"
  ".:$wine_dlls/ucrtbase.dll" ".:$wine_dlls/concrt140.dll"
  "lib:$gcc_dlls/libgomp-1.dll" "lib:$gcc_dlls/libquadmath-0.dll" "lib:$gcc_dlls/libatomic-1.dll"
  "lib:$gcc_dlls/libssp-0.dll" "lib:$wine_dlls/ole32.dll" "lib:$wine_dlls/oleaut32.dll"
  "lib:$wine_dlls/comctl32.dll" "lib:$wine_dlls/crypt32.dll" "lib:$wine_dlls/bcrypt.dll"
  "lib:$wine_dlls/ncrypt.dll" "lib:$wine_dlls/rsaenh.dll" "lib:$wine_dlls/secur32.dll"
  "lib:$wine_dlls/winhttp.dll" "lib:$wine_dlls/ws2_32.dll" "lib:$wine_dlls/iphlpapi.dll"
  "lib:$wine_dlls/dnsapi.dll"
  "plugins/imageformats:$wine_dlls/windowscodecs.dll"
  "plugins/imageformats:$wine_dlls/windowscodecsext.dll"
  "plugins/imageformats:$wine_dlls/iccvid.dll" "plugins/imageformats:$wine_dlls/msrle32.dll"
  "plugins/imageformats:$wine_dlls/msvidc32.dll"
  "plugins/multimedia:$wine_dlls/mfplat.dll" "plugins/multimedia:$wine_dlls/mfreadwrite.dll"
  "plugins/multimedia:$wine_dlls/dsound.dll" "plugins/multimedia:$wine_dlls/xaudio2_7.dll"
  "plugins/multimedia:$wine_dlls/x3daudio1_7.dll" "plugins/multimedia:$wine_dlls/xapofx1_5.dll"
  "plugins/multimedia:$wine_dlls/mciwave.dll" "plugins/multimedia:$wine_dlls/midimap.dll"
  "plugins/multimedia:$wine_dlls/msacm32.dll" "plugins/multimedia:$wine_dlls/avrt.dll"
  "plugins/render:$wine_dlls/d3d11.dll" "plugins/render:$wine_dlls/dxgi.dll"
  "plugins/render:$wine_dlls/d3d10core.dll" "plugins/render:$wine_dlls/d3d10_1.dll"
  "plugins/render:$wine_dlls/dcomp.dll" "plugins/render:$wine_dlls/dwmapi.dll"
  "plugins/render:$wine_dlls/xinput1_4.dll" "plugins/render:$wine_dlls/hid.dll"
  "plugins/tools:$wine_dlls/xcopy.exe" "plugins/tools:$wine_dlls/reg.exe"
  "plugins/tools:$wine_dlls/cscript.exe" "plugins/tools:$wine_dlls/notepad.exe"
  "plugins/tools:$wine_dlls/dxdiag.exe"
  "runtime:$wine_dlls/vcomp140.dll" "runtime:$wine_dlls/msvcp140_1.dll"
  "runtime:$wine_dlls/msvcp140_atomic_wait.dll" "runtime:$wine_dlls/vcruntime140_1.dll"
  "runtime:$wine_dlls/msvcp_win.dll" "runtime:$wine_dlls/version.dll"
  "runtime:$wine_dlls/userenv.dll" "runtime:$wine_dlls/wtsapi32.dll"
  "runtime:$wine_dlls/powrprof.dll" "runtime:$wine_dlls/apphelp.dll"
  "runtime:$wine_dlls/imagehlp.dll" "runtime:$wine_dlls/wintypes.dll"
  "runtime:$wine_dlls/sspicli.dll" "runtime:$wine_dlls/sensapi.dll" "runtime:$wine_dlls/wer.dll"
  "runtime:$wine_dlls/pdh.dll" "runtime:$wine_dlls/amsi.dll" "runtime:$wine_dlls/authz.dll"
  "runtime:$wine_dlls/ktmw32.dll" "runtime:$wine_dlls/rtworkq.dll" "runtime:$wine_dlls/msasn1.dll"
)
if [ ! -f "$payload.complete" ]; then
  rm -rf "$payload"
  mkdir -p "$payload"
  cp "$programs/bench-console-child.exe" "$payload/app.exe"
  cp "$programs/bench-gui-child.exe" "$payload/app-gui.exe"
  for item in "${layout[@]}"; do
    folder=${item%%:*}
    source=${item#*:}
    if [ ! -f "$source" ]; then
      note "missing $source (left out of the payload)"
      continue
    fi
    mkdir -p "$payload/$folder"
    cp "$source" "$payload/$folder/"
  done
  touch "$payload.complete"
fi
files_of() { find "$1" -type f | wc -l; }
bytes_of() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
fresh payload
keep payload payload_files "$(files_of "$payload")"
keep payload payload_bytes "$(bytes_of "$payload")"
note "payload: $payload_files files, $payload_bytes bytes"

# ---------------------------------------------------------------------------------------------
# Where the packed launchers unpack: one folder per launcher below the local application data.
local_appdata=$("$wine" cmd /c echo %LOCALAPPDATA% | tr -d '\r')
target_windows() { echo "$local_appdata\\OnefileBench\\$1"; }
target_unix() { echo "$(winepath -u "$local_appdata" 2>/dev/null)/OnefileBench/$1"; }
windows_path() { winepath -w "$1" 2>/dev/null; }
# The mark that a start which wrote files leaves in its folder for a minute (see README): a
# start a minute later removes it, which the warm cases do first, so that they time the warm
# start without it.
flush_marker=onefile-unflushed.marker
if [ -z "$only" ]; then rm -rf "$(target_unix '')"; fi

pack_command() {  # main, template name, output, extra options...
  local main=$1 name=$2 output=$3
  shift 3
  printf '%s ' "'$pack' build --root '$payload' --main '$main' --stub '$stub' --quiet" \
    "--template '{CACHE_DIR}\\OnefileBench\\$name' -o '$output' $*"
}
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
ensure_launcher() { ensure_launcher_with "$pack" "$stub" "$@"; }

seconds_since() { awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN {printf "%.1f", now - start}'; }

ms() { awk -v s="$1" 'BEGIN {printf "%.1f", s * 1000}'; }
report_timing() {
  note "$(printf '%-24s median %8s ms  (%s-%s)' "$1" "$(ms "${median[$1]}")" "$(ms "${low[$1]}")" \
    "$(ms "${high[$1]}")")"
}
hyperfine_failed() {  # name, command: the case is left out, the run goes on
  tail -20 "$results/$1.log" >&2
  note "$1 failed (left out of the report): $2"
}

# One case timed by hyperfine in one go: for the long packing runs. hyperfine's CSV columns:
# command,mean,stddev,median,user,system,min,max (seconds).
measure() {  # name, runs, command
  local name=$1 runs=$2 command=$3 m l h c
  if ! hyperfine -N --style none --runs "$runs" --export-csv "$results/$name.csv" "$command" \
    >"$results/$name.log" 2>&1; then
    hyperfine_failed "$name" "$command"
    return 0
  fi
  read -r m l h c < <(awk -F, \
    'NR == 2 {print $(NF-4), $(NF-1), $NF, $(NF-3) + $(NF-2)}' "$results/$name.csv")
  fresh "$name"
  keep "$name" "median[$name]" "$m"
  keep "$name" "low[$name]" "$l"
  keep "$name" "high[$name]" "$h"
  keep "$name" "cpu[$name]" "$c"
  report_timing "$name"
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
  local rounds=$1 per_round=$2 warmup=$3 round name m l h
  shift 3
  local -A failed=()
  for name in "$@"; do : >"$results/$name.times"; done
  for ((round = 0; round < rounds; ++round)); do
    for name in "$@"; do
      [ -z "${failed[$name]:-}" ] || continue
      local options=(-N --style none --runs "$per_round" --export-json "$results/$name.json")
      [ "$round" = 0 ] && options+=(--warmup "$warmup")
      [ -n "${prepare_of[$name]}" ] && options+=(--prepare "bash '${prepare_of[$name]}'")
      if ! hyperfine "${options[@]}" "${command_of[$name]}" >"$results/$name.log" 2>&1; then
        hyperfine_failed "$name" "${command_of[$name]}"
        failed[$name]=1
        continue
      fi
      awk '/"times": \[/ {inside = 1; next} inside && /\]/ {inside = 0} inside {gsub(/[ ,]/, ""); print}' \
        "$results/$name.json" >>"$results/$name.times"
    done
  done
  for name in "$@"; do
    [ -z "${failed[$name]:-}" ] || continue
    read -r m l h < <(sort -g "$results/$name.times" | awk '
      {v[NR] = $1}
      END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR]}')
    # An earlier run's figures of the case stay until these replace them.
    fresh "$name"
    keep "$name" "median[$name]" "$m"
    keep "$name" "low[$name]" "$l"
    keep "$name" "high[$name]" "$h"
    report_timing "$name"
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
  keep "memory-$name" "memory[$name]" \
    "$(printf '%s\n' "${values[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')"
  keep "memory-$name" "memory_all[$name]" "${values[*]}"
  note "$(printf '%-22s peak private %d bytes (runs: %s)' "$name" "${memory[$name]}" "${memory_all[$name]}")"
}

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
run_once() {  # launcher: one start, so that its folder holds a complete unpack
  "$wine" "$1" || { note "$1 failed"; return 1; }
}

# ---------------------------------------------------------------------------------------------
# The default payload's launchers and the facts of their streams, for every group that uses
# them; packed only when out of date.
launcher_console="$work/launcher-console.exe"
launcher_gui="$work/launcher-gui.exe"
launcher_long="$work/launcher-long.exe"
launcher_single="$work/launcher-single.exe"
stream_fact() {  # launcher, key
  "$wine" "$programs/bench-decode-only.exe" --info "$(windows_path "$1")" | tr -d '\r' |
    awk -v key="$2" '$1 == key {print $2}'
}
json_fact() {  # launcher, key of the packing tool's list --json
  "$pack" list --json "$1" | awk -F': ' -v key="\"$2\"" '$1 ~ key {sub(/,/, "", $2); print $2}'
}
default_launchers() {
  ensure_launcher "$launcher_console" "$payload" app.exe console
  # The same in one frame: the stream as it was before frames, the one-decoder floor.
  ensure_launcher "$launcher_single" "$payload" app.exe single --frames single
  ensure_launcher "$launcher_gui" "$payload" app-gui.exe gui
  ensure_launcher "$launcher_long" "$payload" app.exe long --long
  # The files in table order, for the zstd tool and the scale series.
  if [ ! -f "$work/table-order.txt" ] || [ "$launcher_console" -nt "$work/table-order.txt" ]; then
    "$pack" list "$launcher_console" |
      awk '/^ *flags +size/ {table = 1; next}
           table && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9a-f]+$/ {sub(/^ *[0-9]+ +[0-9]+ +[0-9a-f]+ /, ""); print}' |
      tr '\134' / >"$work/table-order.txt.new"  # table names use backslashes
    [ "$(wc -l <"$work/table-order.txt.new")" -eq "$payload_files" ] || { note "cannot read the table"; return 1; }
    mv "$work/table-order.txt.new" "$work/table-order.txt"
  fi
  fresh facts-default
  keep facts-default window_console "$(stream_fact "$launcher_console" window_size)"
  keep facts-default window_long "$(stream_fact "$launcher_long" window_size)"
  keep facts-default stream_console "$(stream_fact "$launcher_console" stream_size)"
  keep facts-default stream_long "$(stream_fact "$launcher_long" stream_size)"
  keep facts-default size_console "$(stat -c %s "$launcher_console")"
  keep facts-default size_long "$(stat -c %s "$launcher_long")"
  keep facts-default size_single "$(stat -c %s "$launcher_single")"
  keep facts-default frames_console "$(json_fact "$launcher_console" frames)"
  keep facts-default frame_size_console "$(json_fact "$launcher_console" frame_size)"
  keep facts-default size_stub "$(stat -c %s "$stub")"
  keep facts-default size_stub_console "$(stat -c %s "$out/bin/onefile-stub-console.exe")"
  # Where the payload lies in the file: on a page boundary the loader maps it, elsewhere Wine
  # copies the whole section into private memory at every start. (awk reads the whole list.)
  keep facts-default payload_offset "$(("$("$pack" list "$launcher_console" |
    awk 'match($0, /file offset 0x[0-9a-f]+/) {print substr($0, RSTART + 12, RLENGTH - 12)}')"))"
}

# ---------------------------------------------------------------------------------------------
# Packing: the time against the zstd tool over the same bytes, the sizes, and the peak memory
# by thread count. The GUI-child launcher is the timed pack: the same files and work as the
# default pack, another first entry.
group_pack() {
  note "packing (level 19, $jobs threads; this takes a few minutes)"
  default_launchers
  fresh facts-pack
  if [ -n "${BENCH_REFERENCE_PACK:-}" ]; then
    local reference
    mkdir -p "$work/reference"
    "$BENCH_REFERENCE_PACK" build --root "$payload" --main app.exe --stub "$stub" --quiet \
      --template "{CACHE_DIR}\\OnefileBench\\console" -o "$work/reference/launcher-console.exe"
    if cmp -s "$launcher_console" "$work/reference/launcher-console.exe"; then
      reference="the same bytes"
    else
      reference="**different bytes**"
    fi
    keep facts-pack reference_result "$reference"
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
    /usr/bin/time -f '%M' -o "$results/pack-threads-$threads.time" \
      bash -c "$(pack_command app.exe threads "$work/launcher-threads.exe" --threads "$threads")"
    keep facts-pack "pack_memory[$threads]" $(($(tail -1 "$results/pack-threads-$threads.time") * 1024))
    note "$(printf 'packing, %d threads: peak resident %d bytes' "$threads" "${pack_memory[$threads]}")"
  done
}

# ---------------------------------------------------------------------------------------------
# Warm starts against the forwarder floor and the child started directly, in turn; then two
# parts of a warm start timed from inside one process.
group_warm() {
  default_launchers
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
  default_launchers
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
  keep facts-cold changed_file "lib/ole32.dll"
  flip_byte_script "$(target_unix console)/$changed_file" >"$work/prepare-one-changed.sh"
  # One file of about 1 MB lost: a repair decodes the frames that hold it.
  keep facts-cold repair_one_file "$(file_nearest_1mb "$payload")"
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
  default_launchers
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
  # An ordinary file changes, as in most updates: the one nearest 1 MB, as for the repair. The
  # new build's payload is made of links to the old one's files but that one, a copy.
  changed=$(file_nearest_1mb "$from")
  if [ ! -f "$changed_root.complete" ] || [ "$from.complete" -nt "$changed_root.complete" ]; then
    rm -rf "$changed_root"
    cp -al "$from" "$changed_root"
    rm "$changed_root/$changed"
    cp "$from/$changed" "$changed_root/$changed"
    bash -c "$(flip_byte_script "$changed_root/$changed")"
    touch "$changed_root.complete"
  fi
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
  note "upgrade $label: ${upgrade_disk[$label]} bytes on disk in ${upgrade_folders[$label]} folders after two starts"
  rm -rf "$folder"
}

# ---------------------------------------------------------------------------------------------
# Scale series: the same costs for payloads of about 10 MB (the first files of the default
# payload in table order), about 100 MB (the default payload) and about 1 GB (copies of the
# default payload's files in folders of their own, more than a window apart, so that they
# compress like different files). Each is packed once with the defaults, timed, with the
# tool's peak resident memory; then cold, warm and repair starts and the cold floor's parts.
make_scale_root() {  # size in MB
  local size=$1 into="$work/scale-$1" limit=$(($1 * 1000000)) copy=0 name
  if [ -f "$into.complete" ] && [ "$into.complete" -nt "$payload.complete" ]; then return 0; fi
  rm -rf "$into"
  mkdir -p "$into"
  cp "$payload/app.exe" "$into/app.exe"
  if [ "$size" -le 100 ]; then
    while IFS= read -r name && [ "$(du -sb "$into" | cut -f1)" -lt "$limit" ]; do
      [ "$name" = app.exe ] && continue
      mkdir -p "$into/$(dirname "$name")"
      cp "$payload/$name" "$into/$name"
    done <"$work/table-order.txt"
  else
    while [ "$(du -sb "$into" | cut -f1)" -lt "$limit" ]; do
      copy=$((copy + 1))
      mkdir -p "$into/copy$copy"
      (cd "$payload" && find . -type f ! -path ./app.exe -exec cp --parents {} "$into/copy$copy/" \;)
    done
  fi
  touch "$into.complete"
}
group_scale() {
  default_launchers
  local size from launcher single started one_file image write
  for size in $scale_sizes; do
    make_scale_root "$size"
    from="$work/scale-$size"
    launcher="$work/launcher-scale-$size.exe"
    fresh "scale-$size"
    keep "scale-$size" "scale_files[$size]" "$(files_of "$from")"
    keep "scale-$size" "scale_bytes[$size]" "$(bytes_of "$from")"
    note "scale $size MB: ${scale_files[$size]} files, ${scale_bytes[$size]} bytes; packing"
    started=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$results/pack-scale-$size.time" "$pack" build --root "$from" \
      --main app.exe --stub "$stub" --quiet --template "{CACHE_DIR}\\OnefileBench\\scale$size" \
      -o "$launcher"
    keep "scale-$size" "scale_pack_seconds[$size]" "$(seconds_since "$started")"
    keep "scale-$size" "scale_pack_memory[$size]" \
      $(($(tail -1 "$results/pack-scale-$size.time") * 1024))
    keep "scale-$size" "scale_packed[$size]" "$(stat -c %s "$launcher")"
    # The one-decoder floor of this payload decodes its one-frame pack.
    single="$work/launcher-scale-single-$size.exe"
    ensure_launcher "$single" "$from" app.exe "scale-single$size" --frames single
    one_file=$(file_nearest_1mb "$from")
    note "scale $size MB: packed into ${scale_packed[$size]} bytes in ${scale_pack_seconds[$size]} s," \
      "peak resident ${scale_pack_memory[$size]} bytes"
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
  for size in $scale_sizes; do
    [ "$size" -ge 100 ] || continue
    default_launchers
    make_scale_root "$size"
    measure_upgrade "$size" "$work/scale-$size"
  done
}

# ---------------------------------------------------------------------------------------------
# The many-files payload: trees of small files from Debian packages, installed here when
# missing (as scripts/setup.sh installs the rest), with the default payload's binaries and a
# console program first. Only names Windows can hold are taken (regular files, no reserved
# characters or device names, no trailing dot or space, one spelling of each name when letter
# case is ignored): the rest is counted and left out. Python's build configuration (the static
# library of the -dev package, when installed) is no part of the standard library.
many_root="$work/many"
many_packages=(libpython3.11-minimal libpython3.11-stdlib adwaita-icon-theme hicolor-icon-theme
  tzdata shared-mime-info libx11-data)
many_trees=(  # folder in the payload : installed tree : find -path pattern left out
  "python3.11:/usr/lib/python3.11:./config-3.11-*" "share/icons:/usr/share/icons:"
  "share/zoneinfo:/usr/share/zoneinfo:" "share/mime:/usr/share/mime:"
  "share/X11/locale:/usr/share/X11/locale:"
)
install_many_packages() {
  local missing=() p
  for p in "${many_packages[@]}"; do
    # shellcheck disable=SC2016  # dpkg-query's own format, not the shell's
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] ||
      missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    note "installing ${missing[*]} for the many-files payload"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}
make_many_payload() {
  # The mark holds the settings the payload was made with.
  local settings="${many_limit:-all} files, $many_megabytes MB"
  if [ -f "$many_root.complete" ] && [ "$many_root.complete" -nt "$payload.complete" ] &&
    [ "$(cat "$many_root.complete")" = "$settings" ]; then
    return 0
  fi
  install_many_packages
  rm -rf "$many_root" "$work"/many-tree-*.txt
  mkdir -p "$many_root"
  cp "$programs/bench-console-child.exe" "$many_root/app.exe"
  local list="$work/many-files.txt" index=0 item folder tree skip
  : >"$list"
  for item in "${many_trees[@]}"; do
    IFS=: read -r folder tree skip <<<"$item"
    local prune=()
    if [ -n "$skip" ]; then prune=(-path "$skip" -prune -o); fi
    # Control characters (a newline among them) are left out here, so a line is a name below.
    (cd "$tree" && LC_ALL=C find . "${prune[@]}" -type f \
      ! -path $'*[\001-\037\177]*' -printf '%P\n' | LC_ALL=C sort) |
      awk -v i="$index" -v f="$folder" '{print i "\t" f "/" $0 "\t" $0}' >>"$list"
    index=$((index + 1))
  done
  # One list of names per tree, of those Windows can hold.
  LC_ALL=C awk -F'\t' -v limit="${many_limit:-0}" -v lists="$work/many-tree-" '
    function unfit(path,   n, part, i, base) {
      if (path ~ /[<>:"|?*\\]/) return 1
      n = split(path, part, "/")
      for (i = 1; i <= n; i++) {
        if (part[i] ~ /[. ]$/) return 1
        base = tolower(part[i]); sub(/\..*$/, "", base); sub(/ +$/, "", base)
        if (base ~ /^(con|prn|aux|nul|com[1-9]|lpt[1-9])$/) return 1
      }
      return 0
    }
    BEGIN { taken["app.exe"] = 1 }
    limit > 0 && kept >= limit { next }
    unfit($2) { unfit_names++; next }
    {
      key = tolower($2)
      # A name taken before, a folder of that name, or a file where a folder of it should be.
      if (key in taken || key in folders) { doubles++; next }
      n = split(key, part, "/"); prefix = ""
      for (i = 1; i < n; i++) {
        prefix = prefix (i > 1 ? "/" : "") part[i]
        if (prefix in taken) { doubles++; next }
      }
      prefix = ""
      for (i = 1; i < n; i++) { prefix = prefix (i > 1 ? "/" : "") part[i]; folders[prefix] = 1 }
      taken[key] = 1; kept++
      print $3 > (lists $1 ".txt")
    }
    END { print unfit_names + 0, doubles + 0 > (lists "skipped.txt") }' "$list"
  index=0
  for item in "${many_trees[@]}"; do
    IFS=: read -r folder tree skip <<<"$item"
    if [ -f "$work/many-tree-$index.txt" ]; then
      mkdir -p "$many_root/$folder"
      tar -C "$tree" --no-recursion --verbatim-files-from -T "$work/many-tree-$index.txt" -cf - |
        tar -C "$many_root/$folder" -xf -
    fi
    index=$((index + 1))
  done
  # The default payload's binaries, in name order, each that still fits in the size.
  local total size name limit=$((many_megabytes * 1000000))
  total=$(bytes_of "$many_root")
  while read -r size name; do
    [ $((total + size)) -le "$limit" ] || continue
    mkdir -p "$many_root/$(dirname "$name")"
    cp "$payload/$name" "$many_root/$name"
    total=$((total + size))
  done < <(cd "$payload" && find . -type f ! -name 'app*.exe' -printf '%s %P\n' | LC_ALL=C sort -k2)
  echo "$settings" >"$many_root.complete"
}
launcher_many="$work/launcher-many.exe"
launcher_many_single="$work/launcher-many-single.exe"
many_launchers() {
  make_many_payload
  fresh facts-many
  keep facts-many many_files "$(files_of "$many_root")"
  keep facts-many many_bytes "$(bytes_of "$many_root")"
  keep facts-many many_binaries \
    "$(find "$many_root" -type f \( -name '*.dll' -o -name '*.exe' \) ! -path "$many_root/app.exe" | wc -l)"
  keep facts-many many_cap "$many_megabytes"
  keep facts-many many_skipped "$(cat "$work/many-tree-skipped.txt")"
  local started before=""
  started=$(date +%s.%N)
  if [ -f "$launcher_many" ]; then before=$(stat -c %y "$launcher_many"); fi
  ensure_launcher "$launcher_many" "$many_root" app.exe many
  # The time of a pack made now, not of one kept from an earlier run.
  if [ "$(stat -c %y "$launcher_many")" != "$before" ]; then
    fresh pack-many
    keep pack-many many_pack_seconds "$(seconds_since "$started")"
  fi
  ensure_launcher "$launcher_many_single" "$many_root" app.exe many-single --frames single
  keep facts-many many_packed "$(stat -c %s "$launcher_many")"
  keep facts-many many_frames "$(json_fact "$launcher_many" frames)"
  keep facts-many many_frame_size "$(json_fact "$launcher_many" frame_size)"
  note "many files: $many_files files, $many_bytes bytes, packed into $many_packed bytes"
}
group_many() {
  many_launchers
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
# The launcher of an earlier revision: its stubs and packing tool built from a worktree of that
# revision, each of its launches timed in turn with the current one's.
group_baseline() {
  fresh facts-baseline
  if [ -z "$baseline_revision" ]; then
    keep facts-baseline baseline_note "BENCH_BASELINE is empty"
    return 0
  fi
  local commit tree="$out/baseline/source" build="$out/baseline"
  if ! commit=$(git -C "$root" rev-parse --verify --quiet "$baseline_revision^{commit}"); then
    keep facts-baseline baseline_note "$baseline_revision is no revision of this repository"
    return 0
  fi
  if [ "$(git -C "$tree" rev-parse HEAD 2>/dev/null || true)" != "$commit" ]; then
    rm -rf "$tree"
    git -C "$root" worktree prune
    if ! git -C "$root" worktree add --detach "$tree" "$commit" >"$out/bench-build.log" 2>&1; then
      cat "$out/bench-build.log" >&2
      keep facts-baseline baseline_note "the worktree of $baseline_revision could not be made"
      return 0
    fi
  fi
  note "building the stubs and the packing tool of $baseline_revision"
  if ! build_launcher "$tree" "$build"; then
    keep facts-baseline baseline_note "the build of $baseline_revision failed"
    return 0
  fi
  keep facts-baseline baseline_name "$(git -C "$root" rev-parse --short "$commit")"
  default_launchers
  many_launchers
  local launcher_record="$work/launcher-record.exe" record_folder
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
  keep facts-baseline baseline_many_files "$many_files"

  note "warm starts against $baseline_revision's ($fast_runs runs each)"
  add_case base_warm_current "$wine '$launcher_console'"
  add_case base_warm "$wine '$base_console'"
  add_case base_warm_record "$wine '$launcher_record'"
  measure_rounds "$fast_rounds" 3 3 base_warm_current base_warm base_warm_record

  note "first starts against $baseline_revision's ($slow_runs runs each)"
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

# ---------------------------------------------------------------------------------------------
# Each group in a subshell of its own: one that stops early leaves its figures so far, and the
# next group runs all the same.
run_group() {  # group
  local group=$1 started status
  wants "$group" || return 0
  note "group $group"
  started=$(date +%s)
  set +e
  (
    set -e
    "group_$group"
  )
  status=$?
  set -e
  [ "$status" = 0 ] || note "group $group stopped early (status $status); what it measured is kept"
  fresh "minutes-$group"
  keep "minutes-$group" "group_minutes[$group]" \
    "$(awk -v s="$started" -v n="$(date +%s)" 'BEGIN {printf "%.1f", (n - s) / 60}')"
}
for group in $all_groups; do run_group "$group"; done

# ---------------------------------------------------------------------------------------------
# The report, from every figure kept in the results folder: a row whose figures are missing is
# left out.
for file in "$results"/*.figures; do
  # shellcheck disable=SC1090  # the figures this script wrote
  [ -f "$file" ] && source "$file"
done
known() {  # variables or array elements: true when each holds a value
  local name
  for name; do [ -n "${!name:-}" ] || return 1; done
}
have() {  # cases: true when each has a median
  local name
  for name; do known "median[$name]" || return 1; done
}
timing() { echo "$(ms "${median[$1]}") ms ($(ms "${low[$1]}")–$(ms "${high[$1]}"))"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
verdict() {  # value, limit
  awk -v v="$1" -v l="$2" 'BEGIN {print (v <= l) ? "yes" : "**no**"}'
}
mib() { awk -v b="$1" 'BEGIN {printf "%.2f MiB", b / 1048576}'; }
kib() { awk -v b="$1" 'BEGIN {printf "%.1f KiB", b / 1024}'; }
seconds() { awk -v s="$1" 'BEGIN {printf "%.1f", s}'; }
# A row of two timed cases: measured, compared with, the ratio of medians (and of minima), the
# goal ("report" for none) and whether the median ratio meets it.
pair_row() {  # label, case, label of the other, other case, goal limit or "report"
  have "$2" "$4" || return 0
  local r goal=report met=""
  r=$(ratio "${median[$2]}" "${median[$4]}")
  if [ "$5" != report ]; then goal="≤ $5×" && met=$(verdict "$r" "$5"); fi
  echo "| $1 | $(timing "$2") | $3 | $(timing "$4") | ${r}× ($(ratio "${low[$2]}" "${low[$4]}")×) | $goal | $met |"
}
# The cold floor of a payload: decoding and writing without their processes' start (the empty
# program's start, and the load of the contents), plus the forwarder starting the same child.
floor() {  # which (median or low), decode, empty program, write, load, forwarder
  local -n of=$1
  awk -v d="${of[$2]}" -v e="${of[$3]}" -v w="${of[$4]}" -v l="${of[$5]}" -v f="${of[$6]}" \
    'BEGIN {print (d - e) + (w - l) + f}'
}

cold_floor="" cold_floor_low="" decode_work="" write_work=""
if have decode_only direct_console write_only write_load_only forwarder_shell_console; then
  cold_floor=$(floor median decode_only direct_console write_only write_load_only forwarder_shell_console)
  cold_floor_low=$(floor low decode_only direct_console write_only write_load_only forwarder_shell_console)
  decode_work=$(awk -v d="${median[decode_only]}" -v e="${median[direct_console]}" 'BEGIN {print d - e}')
  write_work=$(awk -v w="${median[write_only]}" -v l="${median[write_load_only]}" 'BEGIN {print w - l}')
fi
many_floor="" many_floor_low=""
if have many_decode many_direct many_write many_write_load many_forwarder; then
  many_floor=$(floor median many_decode many_direct many_write many_write_load many_forwarder)
  many_floor_low=$(floor low many_decode many_direct many_write many_write_load many_forwarder)
fi
# The unpack's hand-over ring between decoder and writer: 32 chunks of 32 KiB.
ring_bytes=$((32 * 32768))
# A framed cold start holds, for each decoder thread (min(cores, 8, frames) of them) and for
# the frame being handed on, a buffer of the largest frame and 1 MiB (the decoder's context,
# the thread's stack and the system's state of a thread), on top of a warm start, the ring and
# 2 MiB.
cold_memory_limit() {  # frames, frame size, warm start's peak
  local threads=$((jobs < 8 ? jobs : 8))
  [ "$threads" -gt "$1" ] && threads=$1
  echo $(((threads + 1) * ($2 + 1048576) + $3 + 2 * 1048576 + ring_bytes))
}
memory_row() {  # label, measured bytes, label of the limit, limit bytes
  echo "| $1 | $(mib "$2") | $3 | $(mib "$4") | $(ratio "$2" "$4")× | ≤ 1× | $(verdict "$2" "$4") |"
}
scale_present=$(printf '%s\n' "${!scale_files[@]}" | sort -n)
upgrade_present=$(printf '%s\n' "${!upgrade_files[@]}" | sort -V)
declare -A scale_floor
for size in $scale_present; do
  if have "scale_decode_$size" direct_console "scale_write_$size" "scale_write_load_$size" \
    forwarder_shell_console; then
    scale_floor[$size]=$(floor median "scale_decode_$size" direct_console "scale_write_$size" \
      "scale_write_load_$size" forwarder_shell_console)
  fi
done
# Said where the comparison ran on another many-files payload than the many group's.
many_files_then() {
  [ -z "$baseline_many_files" ] || [ "$baseline_many_files" = "$many_files" ] ||
    echo " (a payload of $baseline_many_files files)"
}
upgrade_label() { case $1 in many) echo "many files" ;; *) echo "about $1 MB" ;; esac; }

cpu_model=$(lscpu | awk -F: '/^Model name/ && !seen++ {gsub(/^ +/, "", $2); print $2}')
memory_total=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
load=$(cut -d' ' -f1-3 /proc/loadavg)
bench_minutes=$(awk -v s="$bench_started" -v n="$(date +%s)" 'BEGIN {printf "%.1f", (n - s) / 60}')
group_times=$(for group in $all_groups; do
  if known "group_minutes[$group]"; then printf '%s %s, ' "$group" "${group_minutes[$group]}"; fi
done | sed 's/, $//')

main_table() {
  echo "| case | measured | compared with | that | ratio | goal | met |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  pair_row "warm start, GUI child" warm_gui "forwarder with shell, GUI child" forwarder_shell_gui 1.03
  pair_row "warm start, console child" warm_console "forwarder with shell, console child" forwarder_shell_console 1.03
  pair_row "warm start, console child" warm_console "child started directly" direct_console report
  pair_row "warm start, GUI child" warm_gui "child started directly" direct_gui report
  if have cold && [ -n "$cold_floor" ]; then
    local cold_ratio
    cold_ratio=$(ratio "${median[cold]}" "$cold_floor")
    echo "| cold start (empty target) | $(timing cold) | decode-only (one thread, one frame) + write-only + forwarder | $(ms "$cold_floor") ms | ${cold_ratio}× ($(ratio "${low[cold]}" "$cold_floor_low")×) | ≤ 0.70× | $(verdict "$cold_ratio" 0.70) |"
    have cold_single && echo "| cold start, one-frame pack | $(timing cold_single) | the same floor | $(ms "$cold_floor") ms | $(ratio "${median[cold_single]}" "$cold_floor")× | report | |"
  fi
  local threads
  for threads in 1 2 4; do
    known frames_console || break
    pair_row "decoding alone, $frames_console frames on $threads thread(s)" "decode_frames_$threads" \
      "decode-only, one thread, one frame" decode_only "$([ "$threads" = 2 ] && echo 0.55 || echo report)"
  done
  known repair_one_file repair_one_size &&
    pair_row "repair of one file ($repair_one_file, $repair_one_size B)" repair_one "warm start" warm_console 1.3
  known size_console size_single frames_console frame_size_console &&
    echo "| packed size, $frames_console frames of up to $(mib "$frame_size_console") | $size_console B | one frame, same level | $size_single B | $(ratio "$size_console" "$size_single")× | ≤ 1.01× | $(verdict "$(ratio "$size_console" "$size_single")" 1.01) |"
  pair_row "repair (stamps lost)" repair "cold start" cold 0.90
  known changed_file && pair_row "one file changed ($changed_file)" one_changed "cold start" cold 0.35
  pair_row "cold start, \`--long\` pack" cold_long "cold start, default pack" cold report
  if known "memory[cold]" "memory[warm]" frames_console frame_size_console; then
    memory_row "peak private memory, cold" "${memory[cold]}" \
      "warm start + decoders and the frame handed on × (frame + 1 MiB) + 2 MiB + ring" \
      "$(cold_memory_limit "$frames_console" "$frame_size_console" "${memory[warm]}")"
  fi
  known "memory[cold_long]" window_long && memory_row "peak private memory, cold, \`--long\`" \
    "${memory[cold_long]}" "window + 2 MiB + ring" $((window_long + 2 * 1048576 + ring_bytes))
  known "memory[warm]" "memory[empty_gui]" && memory_row "peak private memory, warm" \
    "${memory[warm]}" "empty GUI program + 2 MiB" $((memory[empty_gui] + 2 * 1048576))
  if have pack zstd; then
    local r
    r=$(ratio "${median[pack]}" "${median[zstd]}")
    echo "| packing time | $(seconds "${median[pack]}") s ($(seconds "${low[pack]}")–$(seconds "${high[pack]}")) | \`zstd -19 -T$jobs\` over the concatenated files | $(seconds "${median[zstd]}") s ($(seconds "${low[zstd]}")–$(seconds "${high[zstd]}")) | ${r}× ($(ratio "${low[pack]}" "${low[zstd]}")×) | ≤ 1.05× | $(verdict "$r" 1.05) |"
  fi
  if known size_console stream_console size_zstd; then
    echo "| packed size, whole executable | $size_console B | \`zstd -19 -T$jobs\` output | $size_zstd B | $(ratio "$size_console" "$size_zstd")× | ≤ 1.01× | $(verdict "$(ratio "$size_console" "$size_zstd")" 1.01) |"
    echo "| packed size, stream alone | $stream_console B | \`zstd -19 -T$jobs\` output | $size_zstd B | $(ratio "$stream_console" "$size_zstd")× | ≤ 1.01× | $(verdict "$(ratio "$stream_console" "$size_zstd")" 1.01) |"
  fi
  known size_stub && echo "| stub size | $(kib "$size_stub") | — | 256 KiB | $(ratio "$size_stub" 262144)× | ≤ 1× | $(verdict "$size_stub" 262144) |"
  local size r
  for size in $scale_present; do
    [ "$size" -ge 100 ] || continue
    pair_row "repair of one file of about 1 MB, ${size} MB payload" "scale_repair_one_$size" \
      "warm start, same payload" "scale_warm_$size" 1.3
  done
  for size in $scale_present; do
    [ "$size" -ge 1000 ] || continue
    if have "scale_cold_$size" && known "scale_floor[$size]"; then
      r=$(ratio "${median[scale_cold_$size]}" "${scale_floor[$size]}")
      echo "| cold start, ${size} MB payload | $(timing "scale_cold_$size") | decode-only (one thread, one frame) + write-only + forwarder, same payload | $(ms "${scale_floor[$size]}") ms | ${r}× | ≤ 0.60× | $(verdict "$r" 0.60) |"
    fi
    known "scale_pack_memory[$size]" && echo "| packing peak memory, ${size} MB payload | $(mib "${scale_pack_memory[$size]}") | level 19, $jobs threads | 512 MiB | $(ratio "${scale_pack_memory[$size]}" 536870912)× | ≤ 1× | $(verdict "${scale_pack_memory[$size]}" 536870912) |"
  done
  return 0
}

goals_tables() {
  local base="${baseline_name:-the baseline}" label r
  echo "## Goals: updates and the build record"
  echo
  echo "| case | measured | compared with | that | ratio | goal | met |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  pair_row "first start of an update, one file changed, 100 MB" upgrade_first_100 "warm start of the new build, in turn" upgrade_warm_100 1.3
  pair_row "first start of an update, one file changed, 1 GB" upgrade_first_1000 "warm start of the new build, in turn" upgrade_warm_1000 1.5
  for label in $upgrade_present; do
    known "upgrade_disk[$label]" "upgrade_one_build[$label]" || continue
    r=$(ratio "${upgrade_disk[$label]}" "${upgrade_one_build[$label]}")
    echo "| disk after two starts of the new build, $(upgrade_label "$label") | ${upgrade_disk[$label]} B | one build | ${upgrade_one_build[$label]} B | ${r}× | 1.0× | $(verdict "$r" 1.0) |"
  done
  pair_row "warm start with the build's record present$([ "$baseline_record" = missing ] && echo " (**no record found**)")" base_warm_record "$base's warm start, in turn" base_warm 1.03
  echo
  echo "## Goals: against the launcher of $base"
  echo
  if known baseline_note; then
    echo "Left out: $baseline_note."
  elif ! have base_warm && ! have base_cold && ! have base_many_cold; then
    echo "Not measured in these figures (group \`baseline\`)."
  else
    echo "| case | measured | compared with | that | ratio | goal | met |"
    echo "| --- | --- | --- | --- | --- | --- | --- |"
    pair_row "warm start without a flush marker, 100 MB" base_warm_current "$base's warm start, in turn" base_warm 1.03
    pair_row "first start (empty target), 100 MB" base_cold_current "$base's first start, in turn" base_cold report
    pair_row "cold start, many files$(many_files_then)" base_many_cold_current "$base's cold start, in turn" base_many_cold report
  fi
  echo
  echo "## Goals: many small files"
  echo
  echo "| case | measured | compared with | that | ratio | goal | met |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  pair_row "warm start, many files" many_warm "forwarder with shell, in turn" many_forwarder 1.10
  pair_row "warm start, 100 MB" warm_console "forwarder with shell, in turn" forwarder_shell_console 1.05
  if have many_cold && [ -n "$many_floor" ]; then
    r=$(ratio "${median[many_cold]}" "$many_floor")
    echo "| cold start, many files | $(timing many_cold) | write-only floor: decoding on one thread + create, write, close + forwarder | $(ms "$many_floor") ms | ${r}× ($(ratio "${low[many_cold]}" "$many_floor_low")×) | ≤ 1.3× | $(verdict "$r" 1.3) |"
  fi
  pair_row "cold start, many files$(many_files_then)" base_many_cold_current "$base's cold start, in turn" base_many_cold 0.5
  pair_row "first start of an update, one file changed, many files" upgrade_first_many "warm start of the new build, in turn" upgrade_warm_many 1.5
  pair_row "repair of one file of about 1 MB, 1 GB" scale_repair_one_1000 "warm start, same payload" scale_warm_1000 1.3
  return 0
}

many_section() {
  known many_files many_bytes || return 0
  echo "## Many small files"
  echo
  echo "$many_files files, $many_bytes bytes: Python's standard library ($(dpkg-query -W -f='${Version}' libpython3.11-stdlib 2>/dev/null || echo '?')," \
    "\`/usr/lib/python3.11\` without its build configuration), the icon themes of \`/usr/share/icons\`," \
    "the time zones of \`/usr/share/zoneinfo\`, the MIME database of \`/usr/share/mime\` and the" \
    "compose tables of \`/usr/share/X11/locale\`, from Debian's packages (${many_packages[*]})," \
    "with ${many_binaries:-?} binaries of the default payload (those that fit in ${many_cap:-?} MB, by name)" \
    "and the console program first; ${many_skipped%% *} names Windows cannot hold and ${many_skipped##* }" \
    "second spellings of a name were left out. Packed with the defaults: ${many_packed:-?} bytes," \
    "${many_frames:-?} frames of up to $(mib "${many_frame_size:-0}"). Timed as the default payload:" \
    "the quick cases in $fast_rounds rounds of 3 runs, the cold ones in $slow_runs rounds of 1 run," \
    "the update in $scale_runs rounds."
  echo
  echo "| case | measured | compared with | that | ratio | goal | met |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  pair_row "warm start" many_warm "forwarder with shell, console child" many_forwarder 1.10
  pair_row "warm start" many_warm "child started directly" many_direct report
  if have many_cold && [ -n "$many_floor" ]; then
    local r
    r=$(ratio "${median[many_cold]}" "$many_floor")
    echo "| cold start (empty target) | $(timing many_cold) | decode-only (one thread, one frame) + write-only + forwarder | $(ms "$many_floor") ms | ${r}× ($(ratio "${low[many_cold]}" "$many_floor_low")×) | ≤ 1.3× | $(verdict "$r" 1.3) |"
    if have many_write_protocol; then
      local protocol_floor
      protocol_floor=$(floor median many_decode many_direct many_write_protocol many_write_load many_forwarder)
      echo "| cold start (empty target) | $(timing many_cold) | the same, each file written under a temporary name, moved and stamped | $(ms "$protocol_floor") ms | $(ratio "${median[many_cold]}" "$protocol_floor")× | report | |"
    fi
  fi
  known many_one_file many_one_size &&
    pair_row "repair of one file ($many_one_file, $many_one_size B)" many_repair_one "warm start" many_warm report
  known many_one_file && pair_row "one file changed ($many_one_file)" many_one_changed "cold start" many_cold report
  pair_row "first start of an update, one file changed" upgrade_first_many "warm start of the new build, in turn" upgrade_warm_many 1.5
  if known "upgrade_disk[many]" "upgrade_one_build[many]"; then
    local d
    d=$(ratio "${upgrade_disk[many]}" "${upgrade_one_build[many]}")
    echo "| disk after two starts of the new build (${upgrade_folders[many]} folder(s) left) | ${upgrade_disk[many]} B | one build | ${upgrade_one_build[many]} B | ${d}× | 1.0× | $(verdict "$d" 1.0) |"
  fi
  if known "memory[many_cold]" "memory[many_warm]" many_frames many_frame_size; then
    memory_row "peak private memory, cold" "${memory[many_cold]}" \
      "warm start + decoders and the frame handed on × (frame + 1 MiB) + 2 MiB + ring" \
      "$(cold_memory_limit "$many_frames" "$many_frame_size" "${memory[many_warm]}")"
  fi
  known "memory[many_warm]" "memory[empty_gui]" && memory_row "peak private memory, warm" \
    "${memory[many_warm]}" "empty GUI program + 2 MiB" $((memory[empty_gui] + 2 * 1048576))
  if have many_decode many_direct many_write many_write_load many_forwarder; then
    echo
    echo "Write-only floor = (decode-only − empty console program) + (write-only − its load of" \
      "the contents) + forwarder with shell = $(ms "$(awk -v d="${median[many_decode]}" -v e="${median[many_direct]}" 'BEGIN {print d - e}')")" \
      "+ $(ms "$(awk -v w="${median[many_write]}" -v l="${median[many_write_load]}" 'BEGIN {print w - l}')")" \
      "+ $(ms "${median[many_forwarder]}") ms. Packing took ${many_pack_seconds:-?} s (one pack)."
  fi
  echo
  return 0
}

scale_sections() {
  local size label
  if [ -n "$scale_present" ]; then
    echo
    echo "## Scale series"
    echo
    echo "Each payload packed once with the defaults (level 19, $jobs threads); the packing tool's" \
      "peak resident memory from the kernel (\`/usr/bin/time\`). Starts: median and min–max of" \
      "$scale_runs runs (1 warm-up run, then $scale_runs rounds of 1 run of every case). The cold" \
      "floor is formed as above, with that payload's decode-only and write-only programs."
    echo
    echo "| payload | files | bytes | executable | packing | packing peak memory | cold start | cold floor | cold / floor | warm start | repair | repair / cold |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    for size in $scale_present; do
      have "scale_cold_$size" "scale_warm_$size" "scale_repair_$size" || continue
      echo "| about $size MB | ${scale_files[$size]} | ${scale_bytes[$size]} | ${scale_packed[$size]} B | ${scale_pack_seconds[$size]} s | $(mib "${scale_pack_memory[$size]}") | $(timing "scale_cold_$size") | $(ms "${scale_floor[$size]:-0}") ms | $(ratio "${median[scale_cold_$size]}" "${scale_floor[$size]:-1}")× | $(timing "scale_warm_$size") | $(timing "scale_repair_$size") | $(ratio "${median[scale_repair_$size]}" "${median[scale_cold_$size]}")× |"
    done
  fi
  if [ -n "$upgrade_present" ]; then
    echo
    echo "## Upgrades"
    echo
    echo "Two builds of a payload that differ in one file (one byte of the file nearest 1 MB)," \
      "each packed with a template ending in \`{BUILD}\`. The first start of the new build" \
      "finds the old build unpacked beside its folder (a copy made of hard links before each run)," \
      "takes every unchanged file from there and writes the changed one from the stream, decoding" \
      "only the frames that hold it; the warm start of the new build follows it in each round." \
      "\"Without selective decoding\" is the same new build packed as one frame (up to 200 MB)," \
      "whose first start decodes the whole stream. The child ends at once, and the launcher's exit" \
      "never waits for the removal of the old folder. Disk: what is left below the builds' folder" \
      "after the new build has run twice, hard links counted once, against the new build's own" \
      "folder. Cold start: the scale series' (or the many-files payload's) start into an empty folder."
    echo
    echo "| payload | first start of the new build | warm start | ratio | without selective decoding | ratio | cold start | first start / cold | goal ≤ 0.25× | disk after two starts | one build | ratio | folders left |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    for label in $upgrade_present; do
      have "upgrade_first_$label" "upgrade_warm_$label" || continue
      local cold_case="scale_cold_$label" single="—" single_ratio="—" cold="—" first_cold="—" cold_met=""
      [ "$label" = many ] && cold_case=many_cold
      if have "upgrade_single_$label"; then
        single=$(timing "upgrade_single_$label")
        single_ratio="$(ratio "${median[upgrade_single_$label]}" "${median[upgrade_warm_$label]}")×"
      fi
      if have "$cold_case"; then
        cold=$(timing "$cold_case")
        first_cold="$(ratio "${median[upgrade_first_$label]}" "${median[$cold_case]}")"
        cold_met=$(verdict "$first_cold" 0.25)
        first_cold="${first_cold}×"
      fi
      echo "| $(upgrade_label "$label") (${upgrade_files[$label]}) | $(timing "upgrade_first_$label") | $(timing "upgrade_warm_$label") | $(ratio "${median[upgrade_first_$label]}" "${median[upgrade_warm_$label]}")× | $single | $single_ratio | $cold | $first_cold | $cold_met | ${upgrade_disk[$label]:-?} B | ${upgrade_one_build[$label]:-?} B | $(ratio "${upgrade_disk[$label]:-0}" "${upgrade_one_build[$label]:-1}")× | ${upgrade_folders[$label]:-?} |"
    done
  fi
  return 0
}

every_measurement() {
  echo "## Every measurement"
  echo
  echo "| measurement | median | min–max |"
  echo "| --- | --- | --- |"
  local name
  for name in $(printf '%s\n' "${!median[@]}" | LC_ALL=C sort); do
    case $name in pack | zstd) continue ;; esac
    echo "| \`$name\` | $(ms "${median[$name]}") ms | $(ms "${low[$name]}")–$(ms "${high[$name]}") ms |"
  done
  have pack && echo "| \`pack\` (build, GUI child first) | $(ms "${median[pack]}") ms | $(ms "${low[pack]}")–$(ms "${high[pack]}") ms |"
  have zstd && echo "| \`zstd\` | $(ms "${median[zstd]}") ms | $(ms "${low[zstd]}")–$(ms "${high[zstd]}") ms |"
  known long_pack_seconds && echo "| \`--long\` pack (one run) | ${long_pack_seconds} s | |"
  echo
  if [ -n "$cold_floor" ]; then
    echo "Cold floor = (decode-only − empty console program) + (write-only − its load of the" \
      "contents) + forwarder with shell = $(ms "$decode_work") + $(ms "$write_work") +" \
      "$(ms "${median[forwarder_shell_console]}") ms."
  fi
  known probe_microseconds lookup_microseconds changes_microseconds &&
    echo "The probe's $payload_files metadata queries alone (\`bench-probe-only\`, timed inside" \
      "one process): $probe_microseconds µs per pass. A launch's six environment changes through" \
      "the launcher's environment module (\`bench-probe-only --runtime-lookups\`):" \
      "$changes_microseconds µs; looking up the seven runtime DLLs by name for each of them instead:" \
      "$lookup_microseconds µs."
  have write_protocol write_only decode_crc decode_only &&
    echo "From the minima, which other work on the machine disturbs least: writing each file under" \
      "a temporary name, moving it into place and setting its time (\`write_protocol\` −" \
      "\`write_only\`) costs $(ms "$(awk -v p="${low[write_protocol]}" -v w="${low[write_only]}" 'BEGIN {print p - w}')") ms;" \
      "the CRC-32 over the decoded bytes (\`decode_crc\` − \`decode_only\`)" \
      "$(ms "$(awk -v c="${low[decode_crc]}" -v d="${low[decode_only]}" 'BEGIN {print c - d}')") ms."
  have pack zstd && known size_stub_console &&
    echo "Processor time (user + system, mean) of packing: $(seconds "${cpu[pack]}") s," \
      "of the zstd tool: $(seconds "${cpu[zstd]}") s" \
      "($(ratio "${cpu[pack]}" "${cpu[zstd]}")×). Console stub: $(kib "$size_stub_console")."
  echo
  echo "| peak private memory | median | above the empty GUI program | runs (bytes) |"
  echo "| --- | --- | --- | --- |"
  for name in empty_gui forwarder_shell warm cold cold_long many_warm many_cold; do
    known "memory[$name]" "memory[empty_gui]" || continue
    echo "| \`$name\` | $(mib "${memory[$name]}") | $(mib $((memory[$name] - memory[empty_gui]))) | ${memory_all[$name]} |"
  done
  if known payload_offset; then
    echo
    echo "The payload section starts at file offset $payload_offset" \
      "($([ $((payload_offset % 4096)) = 0 ] && echo "on a page boundary, so Wine maps it" ||
        echo "not on a page boundary, so Wine copies it into private memory at every start"))."
  fi
  return 0
}

{
  echo "# Benchmark results"
  echo
  echo "Machine: $cpu_model, $jobs cores, $memory_total memory; $(uname -sr); $("$wine" --version 2>/dev/null || wine --version);" \
    "hyperfine $(hyperfine --version | awk '{print $2}'), zstd $(zstd -V | awk 'match($0, /v[0-9.]+/) && !seen++ {print substr($0, RSTART, RLENGTH)}');" \
    "$(date -u '+%Y-%m-%d %H:%M UTC'); load average $load at the end; this run took $bench_minutes min" \
    "(groups ${only:-all}); minutes per group, as last measured: ${group_times:-none}."
  echo
  echo "Payload: $payload_files files, $payload_bytes bytes of PE binaries from Wine and mingw-w64 in" \
    "five folders, a console program first. Packed with the tool's defaults (level 19, $jobs threads):" \
    "${size_console:-?} bytes, stream ${stream_console:-?} bytes, frame window $(mib "${window_console:-0}");" \
    "with \`--long\`: ${size_long:-?} bytes, stream ${stream_long:-?} bytes, window $(mib "${window_long:-0}")."
  echo
  echo "Timings are whole process trees started from Linux (\`wine64 X.exe\`, one persistent wineserver)," \
    "timed by hyperfine: median and min–max of $fast_runs runs of each warm-start case (3 warm-up" \
    "runs, then $fast_rounds rounds of 3 runs of every case in turn) and of $slow_runs runs of each" \
    "cold-start case (1 warm-up run, then $slow_runs rounds of 1 run each); $pack_runs runs for" \
    "packing. Memory: the median of $memory_runs runs of the largest private usage sampled every" \
    "millisecond. A warm start finds no flush marker: the mark a start that wrote files leaves for" \
    "a minute is removed first, as a start a minute later would. Each case's figures are those of" \
    "the last run of its group; the settings above are this run's."
  echo
  echo "The ratio is that of the medians, which the goal is held against; the ratio of the minima" \
    "(in brackets) is less disturbed by other work on the machine."
  echo
  main_table
  echo
  goals_tables
  echo
  many_section
  scale_sections
  if known reference_result; then
    echo
    echo "The default payload packed by ${BENCH_REFERENCE_NAME:-the reference packing tool}" \
      "with the same stub and options: $reference_result as this build's."
  fi
  pack_present=$(printf '%s\n' "${!pack_memory[@]}" | sort -n)
  if [ -n "$pack_present" ]; then
    echo
    echo "Packing peak resident memory of the default payload by thread count (level 19, one pack each):" \
      "$(for threads in $pack_present; do printf '%s threads %s; ' "$threads" "$(mib "${pack_memory[$threads]}")"; done | sed 's/; $/./')"
  fi
  echo
  every_measurement
  echo
  cat bench/analysis.md
} >bench/RESULTS.md
note "wrote bench/RESULTS.md in $bench_minutes min"
