#!/usr/bin/env bash
# Measures the launcher against the floors the platform allows, all in one run on one machine,
# and writes the table to bench/RESULTS.md. Not part of scripts/test.sh: it takes minutes, and
# its figures are for people to read, not for a pass or fail.
#
# The payload is about 75 real Windows binaries (about 96 MB) from this machine's Wine and
# mingw-w64 installations. Every timing is a whole process tree started from Linux through
# Wine, measured with hyperfine: medians with the min-max spread over several runs after a
# warm-up. Peak memory is sampled from inside Windows by bench-peak-memory.exe.
#
# BENCH_RUNS, BENCH_SLOW_RUNS, BENCH_MEMORY_RUNS and BENCH_PACK_RUNS change the number of runs
# of the quick cases, the cold-start cases, the memory samples and the packing runs.
# BENCH_SCALE lists the payload sizes of the scale series in MB (default "10 100 1000"; empty
# leaves the series out), BENCH_SCALE_RUNS its runs per case (default 3), and
# BENCH_PACK_THREADS the thread counts whose packing peak memory is measured (default "1 2 4").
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
jobs=$(nproc)
bench_started=$(date +%s)
note() { echo "bench: $*" >&2; }

bash scripts/setup.sh

# Only what the bench needs; scripts/build.sh would build every test as well.
note "building the launcher stub, the packing tool and the bench programs"
mkdir -p "$out"
quietly() {  # shows the output only when the command fails
  if ! "$@" >"$out/bench-build.log" 2>&1; then
    cat "$out/bench-build.log" >&2
    note "failed: $*"
    exit 1
  fi
}
quietly cmake -S . -B "$out/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh"
quietly cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=Release
quietly cmake -S bench -B "$out/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DONEFILE_DEPS="$root/.deps"
quietly cmake --build "$out/windows" -j "$jobs" --target onefile-stub onefile-stub-console
quietly cmake --build "$out/host" -j "$jobs" --target onefile-pack
quietly cmake --build "$out/bench" -j "$jobs"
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
rm -rf "$results" "$payload"
mkdir -p "$results" "$payload"

# ---------------------------------------------------------------------------------------------
# The payload: a console program first (it ends at once with status 0), a GUI one beside it,
# then runtime libraries and plug-in folders made of real PE files.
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
payload_files=$(find "$payload" -type f | wc -l)
payload_bytes=$(find "$payload" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
note "payload: $payload_files files, $payload_bytes bytes"

# ---------------------------------------------------------------------------------------------
# Where the packed launchers unpack: one folder per launcher below the local application data.
local_appdata=$("$wine" cmd /c echo %LOCALAPPDATA% | tr -d '\r')
target_windows() { echo "$local_appdata\\OnefileBench\\$1"; }
target_unix() { echo "$(winepath -u "$local_appdata" 2>/dev/null)/OnefileBench/$1"; }
windows_path() { winepath -w "$1" 2>/dev/null; }
rm -rf "$(target_unix '')"

pack_command() {  # main, template name, output, extra options...
  local main=$1 name=$2 output=$3
  shift 3
  echo "'$pack' build --root '$payload' --main '$main' --stub '$stub' --quiet" \
    "--template '{CACHE_DIR}\\OnefileBench\\$name' -o '$output' $*"
}

seconds_since() { awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN {printf "%.1f", now - start}'; }

declare -A median low high cpu
ms() { awk -v s="$1" 'BEGIN {printf "%.1f", s * 1000}'; }
report_timing() {
  note "$(printf '%-24s median %8s ms  (%s-%s)' "$1" "$(ms "${median[$1]}")" "$(ms "${low[$1]}")" \
    "$(ms "${high[$1]}")")"
}
hyperfine_failed() {  # name, command
  cat "$results/$1.log" >&2
  note "$1 failed: $2"
  exit 1
}

# One case timed by hyperfine in one go: for the long packing runs. hyperfine's CSV columns:
# command,mean,stddev,median,user,system,min,max (seconds).
measure() {  # name, runs, command
  local name=$1 runs=$2 command=$3
  hyperfine -N --style none --runs "$runs" --export-csv "$results/$name.csv" "$command" \
    >"$results/$name.log" 2>&1 || hyperfine_failed "$name" "$command"
  read -r "median[$name]" "low[$name]" "high[$name]" "cpu[$name]" < <(awk -F, \
    'NR == 2 {print $(NF-4), $(NF-1), $NF, $(NF-3) + $(NF-2)}' "$results/$name.csv")
  report_timing "$name"
}

# Cases that are compared with each other are timed in rounds, a few runs of each case per
# round, so that a change in the machine's load during the bench touches them all alike.
# hyperfine times every run; the warm-up runs come before the first round.
# A console program started by a GUI program gets a console of its own, and Wine's conhost.exe
# that serves it goes on for up to a second after the launch has ended. Every run waits for the
# last one's to end, so that it does not run into the next run's time.
cat >"$work/settle.sh" <<EOF
for attempt in \$(seq 300); do
  busy=0
  for pid in \$(pgrep -f 'conhost\.exe'); do
    tr '\0' '\n' <"/proc/\$pid/environ" 2>/dev/null | grep -qxF 'WINEPREFIX=$WINEPREFIX' && busy=1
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
measure_rounds() {  # rounds, runs per round, warm-up runs, case names...
  local rounds=$1 per_round=$2 warmup=$3 round name
  shift 3
  for name in "$@"; do : >"$results/$name.times"; done
  for ((round = 0; round < rounds; ++round)); do
    for name in "$@"; do
      local options=(-N --style none --runs "$per_round" --export-json "$results/$name.json")
      [ "$round" = 0 ] && options+=(--warmup "$warmup")
      [ -n "${prepare_of[$name]}" ] && options+=(--prepare "bash '${prepare_of[$name]}'")
      hyperfine "${options[@]}" "${command_of[$name]}" >"$results/$name.log" 2>&1 ||
        hyperfine_failed "$name" "${command_of[$name]}"
      awk '/"times": \[/ {inside = 1; next} inside && /\]/ {inside = 0} inside {gsub(/[ ,]/, ""); print}' \
        "$results/$name.json" >>"$results/$name.times"
    done
  done
  for name in "$@"; do
    read -r "median[$name]" "low[$name]" "high[$name]" < <(sort -g "$results/$name.times" | awk '
      {v[NR] = $1}
      END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR]}')
    report_timing "$name"
  done
}

# ---------------------------------------------------------------------------------------------
# Packing. The first pack also warms the page cache for the timed ones. The GUI-child launcher
# comes out of the timed runs: the same files and work as the default pack, another first entry.
note "packing (level 19, $jobs threads; this takes a few minutes)"
launcher_console="$work/launcher-console.exe"
launcher_gui="$work/launcher-gui.exe"
launcher_long="$work/launcher-long.exe"
launcher_single="$work/launcher-single.exe"
eval "$(pack_command app.exe console "$launcher_console")"
# The same in one frame: the stream as it was before frames, the one-decoder floor.
eval "$(pack_command app.exe single "$launcher_single" --frames single)"

reference_result=""
if [ -n "${BENCH_REFERENCE_PACK:-}" ]; then
  mkdir -p "$work/reference"
  (pack=$BENCH_REFERENCE_PACK && eval "$(pack_command app.exe console "$work/reference/launcher-console.exe")")
  if cmp -s "$launcher_console" "$work/reference/launcher-console.exe"; then
    reference_result="the same bytes"
  else
    reference_result="**different bytes**"
  fi
  note "packed by ${BENCH_REFERENCE_NAME:-$BENCH_REFERENCE_PACK}: $reference_result"
fi

# The zstd tool gets the same bytes in the same order: the concatenation of the table's files.
"$pack" list "$launcher_console" |
  awk '/^ *flags +size/ {table = 1; next}
       table && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9a-f]+$/ {sub(/^ *[0-9]+ +[0-9]+ +[0-9a-f]+ /, ""); print}' |
  tr '\\' '/' >"$work/table-order.txt"
[ "$(wc -l <"$work/table-order.txt")" -eq "$payload_files" ] || { note "cannot read the table"; exit 1; }
(cd "$payload" && tr '\n' '\0' <"$work/table-order.txt" | xargs -0 cat) >"$work/contents.bin"

measure pack "$pack_runs" "$(pack_command app-gui.exe gui "$launcher_gui")"
measure zstd "$pack_runs" \
  "zstd -19 -T$jobs -q -f '$work/contents.bin' -o '$work/contents.bin.zst'"
long_started=$(date +%s.%N)
eval "$(pack_command app.exe long "$launcher_long" --long)"
long_pack_seconds=$(seconds_since "$long_started")

# Where the payload lies in the file: on a page boundary the loader maps it, elsewhere Wine
# copies the whole section into private memory at every start.
payload_offset=$(("$("$pack" list "$launcher_console" | grep -o 'file offset 0x[0-9a-f]*' | grep -o '0x.*')"))

# ---------------------------------------------------------------------------------------------
# Facts of the streams.
stream_fact() {  # launcher, key
  "$wine" "$programs/bench-decode-only.exe" --info "$(windows_path "$1")" | tr -d '\r' |
    awk -v key="$2" '$1 == key {print $2}'
}
window_console=$(stream_fact "$launcher_console" window_size)
window_long=$(stream_fact "$launcher_long" window_size)
stream_console=$(stream_fact "$launcher_console" stream_size)
stream_long=$(stream_fact "$launcher_long" stream_size)
size_console=$(stat -c %s "$launcher_console")
size_long=$(stat -c %s "$launcher_long")
size_single=$(stat -c %s "$launcher_single")
frames_console=$("$pack" list --json "$launcher_console" | awk -F': ' '/"frames"/ {sub(/,/, "", $2); print $2}')
frame_size_console=$("$pack" list --json "$launcher_console" | awk -F': ' '/"frame_size"/ {sub(/,/, "", $2); print $2}')
size_zstd=$(stat -c %s "$work/contents.bin.zst")
size_stub=$(stat -c %s "$stub")
size_stub_console=$(stat -c %s "$out/bin/onefile-stub-console.exe")

# ---------------------------------------------------------------------------------------------
# Timings. Every launcher runs once first, so that its folder holds a complete unpack.
for launcher in "$launcher_console" "$launcher_gui" "$launcher_long" "$launcher_single"; do
  "$wine" "$launcher" || { note "$launcher failed"; exit 1; }
done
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

# Two parts of a warm start timed from inside one process, median of three runs each.
inside_figure() {  # key, program, arguments...
  local key=$1 i
  shift
  for i in 1 2 3; do
    "$wine" "$@" | tr -d '\r' | awk -v key="$key" '$1 == key {print $2}'
  done | sort -n | sed -n 2p
}
probe_microseconds=$(inside_figure probe_us_per_pass "$programs/bench-probe-only.exe" \
  "$(windows_path "$launcher_console")" "$(target_windows console)")
lookup_microseconds=$(inside_figure runtime_lookups_us "$programs/bench-probe-only.exe" \
  --runtime-lookups)
changes_microseconds=$(inside_figure environment_changes_us "$programs/bench-probe-only.exe" \
  --runtime-lookups)

note "cold starts and their floors ($slow_runs runs each)"
write_target_windows=$(target_windows write)
cat >"$work/prepare-cold.sh" <<EOF
rm -rf '$(target_unix console)'
sync
EOF
cat >"$work/prepare-cold-single.sh" <<EOF
rm -rf '$(target_unix single)'
sync
EOF
cat >"$work/prepare-cold-long.sh" <<EOF
rm -rf '$(target_unix long)'
sync
EOF
cat >"$work/prepare-write.sh" <<EOF
rm -rf '$(target_unix write)'
sync
EOF
# Each run of the launcher puts back what these break, so the next run finds the same state.
# Stamps lost: every file keeps its bytes, its last-write time becomes a whole second.
cat >"$work/prepare-repair.sh" <<EOF
find '$(target_unix console)' -type f -exec touch -m -d '2020-01-01 00:00:00' {} +
sync
EOF
# One file changed: one byte of a library in the middle of the table gets its complement.
changed_file="lib/ole32.dll"
cat >"$work/prepare-one-changed.sh" <<EOF
file='$(target_unix console)/$changed_file'
byte=\$(od -An -tu1 -j 4096 -N 1 "\$file" | tr -d ' ')
printf "\$(printf '\\\\%03o' \$((255 - byte)))" | dd of="\$file" bs=1 seek=4096 conv=notrunc status=none
sync
EOF
# The file of the folder nearest 1 MB but the program (the first such, by name). One pass of awk:
# a "sort | head" pipeline dies of SIGPIPE once sort's output passes the pipe's buffer, which
# under pipefail ends the whole bench.
file_nearest_1mb() {
  (cd "$1" && find . -type f ! -path ./app.exe -printf '%s %P\n' | LC_ALL=C sort -k2) |
    awk '{ size = $1; sub(/^[0-9]+ /, ""); d = size - 1048576; if (d < 0) d = -d
           if (NR == 1 || d < best) { best = d; name = $0 } } END { print name }'
}
# One file of about 1 MB lost: a repair decodes the frames that hold it.
repair_one_file=$(file_nearest_1mb "$payload")
repair_one_size=$(stat -c %s "$payload/$repair_one_file")
cat >"$work/prepare-repair-one.sh" <<EOF
rm -f '$(target_unix console)/$repair_one_file'
sync
EOF
# The one-decoder floor decodes the one-frame stream; the framed stream is decoded on 1, 2 and
# 4 threads, a whole frame at a time, as the launcher does.
image_arguments="'$(windows_path "$launcher_single")'"
framed_arguments="'$(windows_path "$launcher_console")'"
write_arguments="$image_arguments '$(windows_path "$payload")' '$write_target_windows'"
add_case cold "$wine '$launcher_console'" "$work/prepare-cold.sh"
add_case decode_only "$wine '$programs/bench-decode-only.exe' $image_arguments"
add_case decode_crc "$wine '$programs/bench-decode-only.exe' --crc $image_arguments"
add_case write_only "$wine '$programs/bench-write-only.exe' $write_arguments" "$work/prepare-write.sh"
add_case write_load_only "$wine '$programs/bench-write-only.exe' --load-only $write_arguments"
add_case write_protocol "$wine '$programs/bench-write-only.exe' --protocol $write_arguments" \
  "$work/prepare-write.sh"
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

# ---------------------------------------------------------------------------------------------
# Peak private memory, sampled while the program runs; the children stay 300 ms so that the
# sampler sees the launcher waiting for them.
note "peak memory ($memory_runs runs each)"
declare -A memory memory_all
peak_memory() {  # name, prepare script ("" for none), program, arguments...
  local name=$1 prepare=$2
  shift 2
  local values=() i
  for ((i = 0; i < memory_runs; ++i)); do
    [ -n "$prepare" ] && bash "$prepare"
    values+=("$("$wine" "$programs/bench-peak-memory.exe" "$@" | tr -d '\r' |
      awk '$1 == "peak_private_bytes" {print $2}')")
  done
  memory[$name]=$(printf '%s\n' "${values[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  memory_all[$name]="${values[*]}"
  note "$(printf '%-22s peak private %d bytes (runs: %s)' "$name" "${memory[$name]}" "${memory_all[$name]}")"
}
peak_memory empty_gui "" "$(windows_path "$programs/bench-gui-child.exe")" 300
peak_memory forwarder_shell "" "$(windows_path "$programs/bench-forwarder-shell.exe")" \
  "$child_gui" 300
peak_memory warm "" "$(windows_path "$launcher_console")" 300
peak_memory cold "$work/prepare-cold.sh" "$(windows_path "$launcher_console")" 300
peak_memory cold_long "$work/prepare-cold-long.sh" "$(windows_path "$launcher_long")" 300

# ---------------------------------------------------------------------------------------------
# Packing peak memory by thread count, on the default payload: one pack each, the largest
# resident set of the tool as the kernel reports it.
declare -A pack_memory
for threads in $pack_threads; do
  /usr/bin/time -f '%M' -o "$results/pack-threads-$threads.time" \
    bash -c "$(pack_command app.exe threads "$work/launcher-threads.exe" --threads "$threads")"
  pack_memory[$threads]=$(($(tail -1 "$results/pack-threads-$threads.time") * 1024))
  note "$(printf 'packing, %d threads: peak resident %d bytes' "$threads" "${pack_memory[$threads]}")"
done

# ---------------------------------------------------------------------------------------------
# Scale series: the same costs for payloads of about 10 MB (the first files of the default
# payload in table order), about 100 MB (the default payload) and about 1 GB (copies of the
# default payload's files in folders of their own, more than a window apart, so that they
# compress like different files). Each is packed once with the defaults, timed, with the
# tool's peak resident memory; then cold, warm and repair starts and the cold floor's parts.
declare -A scale_files scale_bytes scale_packed scale_pack_seconds scale_pack_memory
# Upgrades: two builds of the payload that differ in one file, each in a build folder of its
# own ("-{BUILD}"). The first start of the new build with the old one unpacked beside it takes
# every other file from the old folder, then removes it; and what is left on disk after the new
# build has run twice (hard links counted once).
declare -A upgrade_files upgrade_disk upgrade_one_build upgrade_folders
upgrade_unix() { echo "$(target_unix '')/upgrade$1"; }
measure_upgrade() {  # size, payload root
  local size=$1 root=$2 old="$work/launcher-upgrade-old-$1.exe" new="$work/launcher-upgrade-new-$1.exe"
  local changed pristine="$work/upgrade-pristine-$1"
  # An ordinary file changes, as in most updates: the one nearest 1 MB, as for the repair.
  changed=$(file_nearest_1mb "$root")
  note "upgrade $size MB: two builds differing in $changed; packing"
  "$pack" build --root "$root" --main app.exe --stub "$stub" --quiet \
    --template "{CACHE_DIR}\\OnefileBench\\upgrade$size\\app-{BUILD}" -o "$old"
  local byte
  byte=$(od -An -tu1 -j 4096 -N 1 "$root/$changed" | tr -d ' ')
  printf "$(printf '\\%03o' $((255 - byte)))" | dd of="$root/$changed" bs=1 seek=4096 conv=notrunc status=none
  "$pack" build --root "$root" --main app.exe --stub "$stub" --quiet \
    --template "{CACHE_DIR}\\OnefileBench\\upgrade$size\\app-{BUILD}" -o "$new"
  # The same new build as one frame, which decodes the whole stream to reach the changed file;
  # packed only up to 100 MB, where it takes seconds rather than minutes.
  local single="$work/launcher-upgrade-single-$1.exe"
  if [ "$size" -le 100 ]; then
    "$pack" build --root "$root" --main app.exe --stub "$stub" --quiet --frames single \
      --template "{CACHE_DIR}\\OnefileBench\\upgrade$size\\app-{BUILD}" -o "$single"
  fi
  upgrade_files[$size]=$changed
  # The old build unpacked once and kept aside; each run starts from a copy of it, made of links
  # so that it costs no writing, with no folder of the new build.
  rm -rf "$(upgrade_unix "$size")" "$pristine"
  "$wine" "$old" || { note "$old failed"; exit 1; }
  mv "$(upgrade_unix "$size")" "$pristine"
  printf "rm -rf '%s'\nmkdir -p '%s'\ncp -al '%s'/. '%s'/\nsync\n" "$(upgrade_unix "$size")" \
    "$(upgrade_unix "$size")" "$pristine" "$(upgrade_unix "$size")" >"$work/prepare-upgrade-$size.sh"
  add_case "upgrade_first_$size" "$wine '$new'" "$work/prepare-upgrade-$size.sh"
  note "upgrade $size MB: first start of the new build ($scale_runs runs)"
  local cases="upgrade_first_$size"
  if [ -f "$single" ]; then
    add_case "upgrade_single_$size" "$wine '$single'" "$work/prepare-upgrade-$size.sh"
    cases="$cases upgrade_single_$size"
  fi
  measure_rounds "$scale_runs" 1 1 $cases
  bash "$work/prepare-upgrade-$size.sh"
  "$wine" "$new" && "$wine" "$new" || { note "$new failed"; exit 1; }
  # The old build's files still held by the pristine copy are not the launcher's to count.
  rm -rf "$pristine"
  upgrade_folders[$size]=$(ls "$(upgrade_unix "$size")" | wc -l)
  upgrade_disk[$size]=$(du -sb "$(upgrade_unix "$size")" | cut -f1)
  # Each folder measured on its own: one du over both would count their shared links only in
  # the first folder it lists.
  upgrade_one_build[$size]=$(for folder in "$(upgrade_unix "$size")"/app-*; do du -sb "$folder"; done |
    sort -n | tail -1 | cut -f1)
  note "upgrade $size MB: ${upgrade_disk[$size]} bytes on disk in ${upgrade_folders[$size]} folders after two starts"
  rm -rf "$(upgrade_unix "$size")"
}
for size in $scale_sizes; do
  limit=$((size * 1000000))
  root="$work/scale-$size"
  rm -rf "$root"
  mkdir -p "$root"
  cp "$payload/app.exe" "$root/app.exe"
  if [ "$size" -le 100 ]; then
    while IFS= read -r name && [ "$(du -sb "$root" | cut -f1)" -lt "$limit" ]; do
      [ "$name" = app.exe ] && continue
      mkdir -p "$root/$(dirname "$name")"
      cp "$payload/$name" "$root/$name"
    done <"$work/table-order.txt"
  else
    copy=0
    while [ "$(du -sb "$root" | cut -f1)" -lt "$limit" ]; do
      copy=$((copy + 1))
      mkdir -p "$root/copy$copy"
      (cd "$payload" && find . -type f ! -path ./app.exe -exec cp --parents {} "$root/copy$copy/" \;)
    done
  fi
  scale_files[$size]=$(find "$root" -type f | wc -l)
  scale_bytes[$size]=$(find "$root" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  launcher="$work/launcher-scale-$size.exe"
  note "scale $size MB: ${scale_files[$size]} files, ${scale_bytes[$size]} bytes; packing"
  started=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$results/pack-scale-$size.time" "$pack" build --root "$root" \
    --main app.exe --stub "$stub" --quiet --template "{CACHE_DIR}\\OnefileBench\\scale$size" \
    -o "$launcher"
  scale_pack_seconds[$size]=$(seconds_since "$started")
  scale_pack_memory[$size]=$(($(tail -1 "$results/pack-scale-$size.time") * 1024))
  scale_packed[$size]=$(stat -c %s "$launcher")
  # The one-decoder floor of this payload decodes its one-frame pack.
  launcher_scale_single="$work/launcher-scale-single-$size.exe"
  "$pack" build --root "$root" --main app.exe --stub "$stub" --quiet --frames single \
    --template "{CACHE_DIR}\\OnefileBench\\scale-single$size" -o "$launcher_scale_single"
  scale_one_file=$(file_nearest_1mb "$root")
  note "scale $size MB: packed into ${scale_packed[$size]} bytes in ${scale_pack_seconds[$size]} s," \
    "peak resident ${scale_pack_memory[$size]} bytes"
  "$wine" "$launcher" || { note "$launcher failed"; exit 1; }
  printf "rm -rf '%s'\nsync\n" "$(target_unix "scale$size")" >"$work/prepare-scale-cold-$size.sh"
  printf "rm -rf '%s'\nsync\n" "$(target_unix "scale-write$size")" \
    >"$work/prepare-scale-write-$size.sh"
  printf "find '%s' -type f -exec touch -m -d '2020-01-01 00:00:00' {} +\nsync\n" \
    "$(target_unix "scale$size")" >"$work/prepare-scale-repair-$size.sh"
  printf "rm -f '%s'\nsync\n" "$(target_unix "scale$size")/$scale_one_file" \
    >"$work/prepare-scale-repair-one-$size.sh"
  scale_image="'$(windows_path "$launcher")'"
  scale_write="$scale_image '$(windows_path "$root")' '$(target_windows "scale-write$size")'"
  add_case "scale_cold_$size" "$wine '$launcher'" "$work/prepare-scale-cold-$size.sh"
  add_case "scale_warm_$size" "$wine '$launcher'"
  add_case "scale_repair_$size" "$wine '$launcher'" "$work/prepare-scale-repair-$size.sh"
  add_case "scale_repair_one_$size" "$wine '$launcher'" "$work/prepare-scale-repair-one-$size.sh"
  add_case "scale_decode_$size" \
    "$wine '$programs/bench-decode-only.exe' '$(windows_path "$launcher_scale_single")'"
  add_case "scale_write_$size" "$wine '$programs/bench-write-only.exe' $scale_write" \
    "$work/prepare-scale-write-$size.sh"
  add_case "scale_write_load_$size" \
    "$wine '$programs/bench-write-only.exe' --load-only $scale_write"
  note "scale $size MB: cold, warm, repair and the cold floor ($scale_runs runs each)"
  measure_rounds "$scale_runs" 1 1 "scale_cold_$size" "scale_warm_$size" "scale_repair_$size" \
    "scale_repair_one_$size" "scale_decode_$size" "scale_write_$size" "scale_write_load_$size"
  rm -rf "$(target_unix "scale-write$size")" "$(target_unix "scale$size")"
  if [ "$size" -ge 100 ]; then measure_upgrade "$size" "$root"; fi
done

# ---------------------------------------------------------------------------------------------
# The report.
timing() { echo "$(ms "${median[$1]}") ms ($(ms "${low[$1]}")–$(ms "${high[$1]}"))"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
verdict() {  # value, limit
  awk -v v="$1" -v l="$2" 'BEGIN {print (v <= l) ? "yes" : "**no**"}'
}
mib() { awk -v b="$1" 'BEGIN {printf "%.2f MiB", b / 1048576}'; }
kib() { awk -v b="$1" 'BEGIN {printf "%.1f KiB", b / 1024}'; }

# The cold floor: decoding and writing without their processes' start (the empty program's
# start, and the load of the contents), plus the forwarder starting the same child.
cold_floor=$(awk -v d="${median[decode_only]}" -v e="${median[direct_console]}" \
  -v w="${median[write_only]}" -v l="${median[write_load_only]}" \
  -v f="${median[forwarder_shell_console]}" 'BEGIN {print (d - e) + (w - l) + f}')
cold_floor_low=$(awk -v d="${low[decode_only]}" -v e="${low[direct_console]}" \
  -v w="${low[write_only]}" -v l="${low[write_load_only]}" \
  -v f="${low[forwarder_shell_console]}" 'BEGIN {print (d - e) + (w - l) + f}')
decode_work=$(awk -v d="${median[decode_only]}" -v e="${median[direct_console]}" 'BEGIN {print d - e}')
write_work=$(awk -v w="${median[write_only]}" -v l="${median[write_load_only]}" 'BEGIN {print w - l}')

warm_gui_ratio=$(ratio "${median[warm_gui]}" "${median[forwarder_shell_gui]}")
warm_console_ratio=$(ratio "${median[warm_console]}" "${median[forwarder_shell_console]}")
cold_ratio=$(ratio "${median[cold]}" "$cold_floor")
pack_time_ratio=$(ratio "${median[pack]}" "${median[zstd]}")
pack_size_ratio=$(ratio "$size_console" "$size_zstd")
stream_size_ratio=$(ratio "$stream_console" "$size_zstd")
# The unpack's hand-over ring between decoder and writer: 32 chunks of 32 KiB.
ring_bytes=$((32 * 32768))
# A framed cold start holds, for each decoder thread (min(cores, 8, frames) of them) and for
# the frame being handed on, a buffer of the largest frame and 1 MiB (the decoder's context,
# the thread's stack and the system's state of a thread), on top of a warm start, the ring and
# 2 MiB.
decoder_threads=$((jobs < 8 ? jobs : 8))
[ "$decoder_threads" -gt "$frames_console" ] && decoder_threads=$frames_console
per_decoder=$((frame_size_console + 1048576))
memory_cold_limit=$(((decoder_threads + 1) * per_decoder + memory[warm] + 2 * 1048576 + ring_bytes))
memory_long_limit=$((window_long + 2 * 1048576 + ring_bytes))
memory_warm_limit=$((memory[empty_gui] + 2 * 1048576))

declare -A scale_floor scale_cold_ratio
for size in $scale_sizes; do
  scale_floor[$size]=$(awk -v d="${median[scale_decode_$size]}" -v e="${median[direct_console]}" \
    -v w="${median[scale_write_$size]}" -v l="${median[scale_write_load_$size]}" \
    -v f="${median[forwarder_shell_console]}" 'BEGIN {print (d - e) + (w - l) + f}')
  scale_cold_ratio[$size]=$(ratio "${median[scale_cold_$size]}" "${scale_floor[$size]}")
done

cpu_model=$(lscpu | awk -F: '/^Model name/ {gsub(/^ +/, "", $2); print $2; exit}')
memory_total=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
load=$(cut -d' ' -f1-3 /proc/loadavg)
bench_minutes=$(awk -v s="$bench_started" -v n="$(date +%s)" 'BEGIN {printf "%.1f", (n - s) / 60}')

{
  echo "# Benchmark results"
  echo
  echo "Machine: $cpu_model, $jobs cores, $memory_total memory; $(uname -sr); $("$wine" --version 2>/dev/null || wine --version);" \
    "hyperfine $(hyperfine --version | awk '{print $2}'), zstd $(zstd -V | grep -o 'v[0-9.]*' | head -1);" \
    "$(date -u '+%Y-%m-%d %H:%M UTC'); load average $load at the end; the run took $bench_minutes min."
  echo
  echo "Payload: $payload_files files, $payload_bytes bytes of PE binaries from Wine and mingw-w64 in" \
    "five folders, a console program first. Packed with the tool's defaults (level 19, $jobs threads):" \
    "$size_console bytes, stream $stream_console bytes, frame window $(mib "$window_console");" \
    "with \`--long\`: $size_long bytes, stream $stream_long bytes, window $(mib "$window_long")."
  echo
  echo "Timings are whole process trees started from Linux (\`wine64 X.exe\`, one persistent wineserver)," \
    "timed by hyperfine: median and min–max of $fast_runs runs of each warm-start case (3 warm-up" \
    "runs, then $fast_rounds rounds of 3 runs of every case in turn) and of $slow_runs runs of each" \
    "cold-start case (1 warm-up run, then $slow_runs rounds of 1 run each); $pack_runs runs for" \
    "packing. Memory: the median of $memory_runs runs of the largest private usage sampled every" \
    "millisecond."
  echo
  echo "The ratio is that of the medians, which the goal is held against; the ratio of the minima" \
    "(in brackets) is less disturbed by other work on the machine."
  echo
  echo "| case | measured | compared with | that | ratio | goal | met |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  echo "| warm start, GUI child | $(timing warm_gui) | forwarder with shell, GUI child | $(timing forwarder_shell_gui) | ${warm_gui_ratio}× ($(ratio "${low[warm_gui]}" "${low[forwarder_shell_gui]}")×) | ≤ 1.03× | $(verdict "$warm_gui_ratio" 1.03) |"
  echo "| warm start, console child | $(timing warm_console) | forwarder with shell, console child | $(timing forwarder_shell_console) | ${warm_console_ratio}× ($(ratio "${low[warm_console]}" "${low[forwarder_shell_console]}")×) | ≤ 1.03× | $(verdict "$warm_console_ratio" 1.03) |"
  echo "| warm start, console child | $(timing warm_console) | child started directly | $(timing direct_console) | $(ratio "${median[warm_console]}" "${median[direct_console]}")× ($(ratio "${low[warm_console]}" "${low[direct_console]}")×) | report | |"
  echo "| warm start, GUI child | $(timing warm_gui) | child started directly | $(timing direct_gui) | $(ratio "${median[warm_gui]}" "${median[direct_gui]}")× ($(ratio "${low[warm_gui]}" "${low[direct_gui]}")×) | report | |"
  echo "| cold start (empty target) | $(timing cold) | decode-only (one thread, one frame) + write-only + forwarder | $(ms "$cold_floor") ms | ${cold_ratio}× ($(ratio "${low[cold]}" "$cold_floor_low")×) | ≤ 0.70× | $(verdict "$cold_ratio" 0.70) |"
  echo "| cold start, one-frame pack | $(timing cold_single) | the same floor | $(ms "$cold_floor") ms | $(ratio "${median[cold_single]}" "$cold_floor")× | report | |"
  for threads in 1 2 4; do
    echo "| decoding alone, $frames_console frames on $threads thread(s) | $(timing "decode_frames_$threads") | decode-only, one thread, one frame | $(timing decode_only) | $(ratio "${median[decode_frames_$threads]}" "${median[decode_only]}")× ($(ratio "${low[decode_frames_$threads]}" "${low[decode_only]}")×) | $([ "$threads" = 2 ] && echo "≤ 0.55×" || echo report) | $([ "$threads" = 2 ] && verdict "$(ratio "${median[decode_frames_2]}" "${median[decode_only]}")" 0.55) |"
  done
  echo "| repair of one file ($repair_one_file, $repair_one_size B) | $(timing repair_one) | warm start | $(timing warm_console) | $(ratio "${median[repair_one]}" "${median[warm_console]}")× ($(ratio "${low[repair_one]}" "${low[warm_console]}")×) | ≤ 1.3× | $(verdict "$(ratio "${median[repair_one]}" "${median[warm_console]}")" 1.3) |"
  echo "| packed size, $frames_console frames of up to $(mib "$frame_size_console") | $size_console B | one frame, same level | $size_single B | $(ratio "$size_console" "$size_single")× | ≤ 1.01× | $(verdict "$(ratio "$size_console" "$size_single")" 1.01) |"
  echo "| repair (stamps lost) | $(timing repair) | cold start | $(ms "${median[cold]}") ms | $(ratio "${median[repair]}" "${median[cold]}")× ($(ratio "${low[repair]}" "${low[cold]}")×) | ≤ 0.90× | $(verdict "$(ratio "${median[repair]}" "${median[cold]}")" 0.90) |"
  echo "| one file changed ($changed_file) | $(timing one_changed) | cold start | $(ms "${median[cold]}") ms | $(ratio "${median[one_changed]}" "${median[cold]}")× ($(ratio "${low[one_changed]}" "${low[cold]}")×) | ≤ 0.35× | $(verdict "$(ratio "${median[one_changed]}" "${median[cold]}")" 0.35) |"
  echo "| cold start, \`--long\` pack | $(timing cold_long) | cold start, default pack | $(ms "${median[cold]}") ms | $(ratio "${median[cold_long]}" "${median[cold]}")× ($(ratio "${low[cold_long]}" "${low[cold]}")×) | report | |"
  echo "| peak private memory, cold | $(mib "${memory[cold]}") | warm start + $((decoder_threads + 1)) × (frame + 1 MiB) + 2 MiB + ring | $(mib "$memory_cold_limit") | $(ratio "${memory[cold]}" "$memory_cold_limit")× | ≤ 1× | $(verdict "${memory[cold]}" "$memory_cold_limit") |"
  echo "| peak private memory, cold, \`--long\` | $(mib "${memory[cold_long]}") | window + 2 MiB + ring | $(mib "$memory_long_limit") | $(ratio "${memory[cold_long]}" "$memory_long_limit")× | ≤ 1× | $(verdict "${memory[cold_long]}" "$memory_long_limit") |"
  echo "| peak private memory, warm | $(mib "${memory[warm]}") | empty GUI program + 2 MiB | $(mib "$memory_warm_limit") | $(ratio "${memory[warm]}" "$memory_warm_limit")× | ≤ 1× | $(verdict "${memory[warm]}" "$memory_warm_limit") |"
  echo "| packing time | $(awk -v s="${median[pack]}" 'BEGIN {printf "%.1f", s}') s ($(awk -v s="${low[pack]}" 'BEGIN {printf "%.1f", s}')–$(awk -v s="${high[pack]}" 'BEGIN {printf "%.1f", s}')) | \`zstd -19 -T$jobs\` over the concatenated files | $(awk -v s="${median[zstd]}" 'BEGIN {printf "%.1f", s}') s ($(awk -v s="${low[zstd]}" 'BEGIN {printf "%.1f", s}')–$(awk -v s="${high[zstd]}" 'BEGIN {printf "%.1f", s}')) | ${pack_time_ratio}× ($(ratio "${low[pack]}" "${low[zstd]}")×) | ≤ 1.05× | $(verdict "$pack_time_ratio" 1.05) |"
  echo "| packed size, whole executable | $size_console B | \`zstd -19 -T$jobs\` output | $size_zstd B | ${pack_size_ratio}× | ≤ 1.01× | $(verdict "$pack_size_ratio" 1.01) |"
  echo "| packed size, stream alone | $stream_console B | \`zstd -19 -T$jobs\` output | $size_zstd B | ${stream_size_ratio}× | ≤ 1.01× | $(verdict "$stream_size_ratio" 1.01) |"
  echo "| stub size | $(kib "$size_stub") | — | 256 KiB | $(ratio "$size_stub" 262144)× | ≤ 1× | $(verdict "$size_stub" 262144) |"
  for size in $scale_sizes; do
    [ "$size" -ge 100 ] || continue
    echo "| repair of one file of about 1 MB, ${size} MB payload | $(timing "scale_repair_one_$size") | warm start, same payload | $(timing "scale_warm_$size") | $(ratio "${median[scale_repair_one_$size]}" "${median[scale_warm_$size]}")× | ≤ 1.3× | $(verdict "$(ratio "${median[scale_repair_one_$size]}" "${median[scale_warm_$size]}")" 1.3) |"
  done
  for size in $scale_sizes; do
    [ "$size" -ge 1000 ] || continue
    echo "| cold start, ${size} MB payload | $(timing "scale_cold_$size") | decode-only (one thread, one frame) + write-only + forwarder, same payload | $(ms "${scale_floor[$size]}") ms | ${scale_cold_ratio[$size]}× | ≤ 0.60× | $(verdict "${scale_cold_ratio[$size]}" 0.60) |"
    echo "| packing peak memory, ${size} MB payload | $(mib "${scale_pack_memory[$size]}") | level 19, $jobs threads | 512 MiB | $(ratio "${scale_pack_memory[$size]}" 536870912)× | ≤ 1× | $(verdict "${scale_pack_memory[$size]}" 536870912) |"
  done
  if [ -n "$scale_sizes" ]; then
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
    for size in $scale_sizes; do
      echo "| about $size MB | ${scale_files[$size]} | ${scale_bytes[$size]} | ${scale_packed[$size]} B | ${scale_pack_seconds[$size]} s | $(mib "${scale_pack_memory[$size]}") | $(timing "scale_cold_$size") | $(ms "${scale_floor[$size]}") ms | ${scale_cold_ratio[$size]}× | $(timing "scale_warm_$size") | $(timing "scale_repair_$size") | $(ratio "${median[scale_repair_$size]}" "${median[scale_cold_$size]}")× |"
    done
  fi
  upgrade_sizes=""
  for size in $scale_sizes; do [ "$size" -ge 100 ] && upgrade_sizes="$upgrade_sizes $size"; done
  if [ -n "$upgrade_sizes" ]; then
    echo
    echo "## Upgrades"
    echo
    echo "Two builds of the scale payload that differ in one file (one byte of the file nearest" \
      "1 MB), each packed with a template ending in \`{BUILD}\`. The first start of the new build" \
      "finds the old build unpacked beside its folder (a copy made of hard links before each run)," \
      "takes every unchanged file from there and writes the changed one from the stream, decoding" \
      "only the frames that hold it; \"without selective decoding\" is the same new build packed as" \
      "one frame (up to 100 MB), whose first start decodes the whole stream. The child ends at" \
      "once, and the launcher's exit never waits for the removal of the old folder. Disk: what is" \
      "left below the builds' folder after the new build has run twice, hard links counted once," \
      "against the new build's own folder."
    echo
    echo "| payload | first start of the new build | warm start | ratio | goal ≤ 1.5× | without selective decoding | ratio | cold start | first start / cold | goal ≤ 0.25× | disk after two starts | one build | ratio | goal 1.0× | folders left |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    for size in $upgrade_sizes; do
      first_cold=$(ratio "${median[upgrade_first_$size]}" "${median[scale_cold_$size]}")
      first_warm=$(ratio "${median[upgrade_first_$size]}" "${median[scale_warm_$size]}")
      disk=$(ratio "${upgrade_disk[$size]}" "${upgrade_one_build[$size]}")
      single="—"
      single_ratio="—"
      if [ -n "${median[upgrade_single_$size]:-}" ]; then
        single=$(timing "upgrade_single_$size")
        single_ratio="$(ratio "${median[upgrade_single_$size]}" "${median[scale_warm_$size]}")×"
      fi
      echo "| about $size MB (${upgrade_files[$size]}) | $(timing "upgrade_first_$size") | $(timing "scale_warm_$size") | ${first_warm}× | $(verdict "$first_warm" 1.5) | $single | $single_ratio | $(timing "scale_cold_$size") | ${first_cold}× | $(verdict "$first_cold" 0.25) | ${upgrade_disk[$size]} B | ${upgrade_one_build[$size]} B | ${disk}× | $(verdict "$disk" 1.0) | ${upgrade_folders[$size]} |"
    done
  fi
  if [ -n "$reference_result" ]; then
    echo
    echo "The default payload packed by ${BENCH_REFERENCE_NAME:-the reference packing tool}" \
      "with the same stub and options: $reference_result as this build's."
  fi
  if [ -n "$pack_threads" ]; then
    echo
    echo "Packing peak resident memory of the default payload by thread count (level 19, one pack each):" \
      "$(for threads in $pack_threads; do printf '%s threads %s; ' "$threads" "$(mib "${pack_memory[$threads]}")"; done | sed 's/; $/./')"
  fi
  echo
  echo "## Every measurement"
  echo
  echo "| measurement | median | min–max |"
  echo "| --- | --- | --- |"
  for name in warm_gui forwarder_shell_gui warm_console forwarder_shell_console forwarder_gui \
      forwarder_console direct_gui direct_console cold decode_only decode_crc write_only \
      write_load_only write_protocol repair one_changed cold_long; do
    [ -n "${median[$name]:-}" ] || continue
    echo "| \`$name\` | $(ms "${median[$name]}") ms | $(ms "${low[$name]}")–$(ms "${high[$name]}") ms |"
  done
  echo "| \`pack\` (build, GUI child first) | $(ms "${median[pack]}") ms | $(ms "${low[pack]}")–$(ms "${high[pack]}") ms |"
  echo "| \`zstd\` | $(ms "${median[zstd]}") ms | $(ms "${low[zstd]}")–$(ms "${high[zstd]}") ms |"
  echo "| \`--long\` pack (one run) | ${long_pack_seconds} s | |"
  echo
  echo "Cold floor = (decode-only − empty console program) + (write-only − its load of the" \
    "contents) + forwarder with shell = $(ms "$decode_work") + $(ms "$write_work") +" \
    "$(ms "${median[forwarder_shell_console]}") ms."
  echo "The probe's $payload_files metadata queries alone (\`bench-probe-only\`, timed inside" \
    "one process): $probe_microseconds µs per pass. A launch's six environment changes through" \
    "the launcher's environment module (\`bench-probe-only --runtime-lookups\`):" \
    "$changes_microseconds µs; looking up the seven runtime DLLs by name for each of them instead:" \
    "$lookup_microseconds µs."
  echo "From the minima, which other work on the machine disturbs least: writing each file under" \
    "a temporary name, moving it into place and setting its time (\`write_protocol\` −" \
    "\`write_only\`) costs $(ms "$(awk -v p="${low[write_protocol]}" -v w="${low[write_only]}" 'BEGIN {print p - w}')") ms;" \
    "the CRC-32 over the decoded bytes (\`decode_crc\` − \`decode_only\`)" \
    "$(ms "$(awk -v c="${low[decode_crc]}" -v d="${low[decode_only]}" 'BEGIN {print c - d}')") ms."
  echo "Processor time (user + system, mean) of packing: $(awk -v s="${cpu[pack]}" 'BEGIN {printf "%.1f", s}') s," \
    "of the zstd tool: $(awk -v s="${cpu[zstd]}" 'BEGIN {printf "%.1f", s}') s" \
    "($(ratio "${cpu[pack]}" "${cpu[zstd]}")×). Console stub: $(kib "$size_stub_console")."
  echo
  echo "| peak private memory | median | above the empty GUI program | runs (bytes) |"
  echo "| --- | --- | --- | --- |"
  for name in empty_gui forwarder_shell warm cold cold_long; do
    [ -n "${memory[$name]:-}" ] || continue
    echo "| \`$name\` | $(mib "${memory[$name]}") | $(mib $((memory[$name] - memory[empty_gui]))) | ${memory_all[$name]} |"
  done
  echo
  echo "The payload section starts at file offset $payload_offset" \
    "($([ $((payload_offset % 4096)) = 0 ] && echo "on a page boundary, so Wine maps it" ||
      echo "not on a page boundary, so Wine copies it into private memory at every start"))."
  echo
  cat bench/analysis.md
} >bench/RESULTS.md
note "wrote bench/RESULTS.md in $bench_minutes min"
