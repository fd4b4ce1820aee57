#!/usr/bin/env bash
# Measures the launcher against the floors the platform allows, all in one run on one machine,
# and writes the report into the build folder (build-bench/RESULTS.md, with its pictures). Not
# part of scripts/test.sh: it takes minutes, and its figures are for people to read, not for a
# pass or fail. bench/RESULTS.md, the published report, changes only with BENCH_PUBLISH=1.
#
# The steps: scripts/bench/build.sh builds the launcher, the packing tool and the bench's own
# Windows programs (bench/programs); scripts/bench/payloads.sh makes the payloads and packs them;
# scripts/bench/measure.sh times one group of cases; bench/report.py writes the report from the
# figures. The default payload is about 75 real Windows binaries (about 96 MB) from this
# machine's Wine and mingw-w64 installations; the many-files payload is about 9,000 small files
# from Debian packages the bench installs with those binaries. Every timing is a whole process
# tree started from Linux through Wine, measured with hyperfine: medians with the min-max spread
# over several runs after a warm-up.
#
# Every case's figures are kept in build-bench/bench-data/results/<case>.json as soon as it is
# measured, and the report is written from whatever figures are there: an interrupted run loses
# the case it was in, not the run, and a report of a partial run shows the rest as not measured.
#
# BENCH_ONLY lists the case groups to run (default all: pack warm cold memory many baseline
# scale upgrade) into the same results folder, keeping the other groups' figures; "report" alone
# only writes the report again. Without it the results folder starts empty.
# BENCH_PUBLISH=1 also copies the figures to bench/figures and writes bench/RESULTS.md and its
# pictures from them.
# BENCH_QUICK=1 checks the whole bench in minutes: 14 binaries of the default payload, 300 files
# in the many-files one, two small scale payloads, one or three runs of each case, into
# build-bench-quick; its figures mean nothing.
# BENCH_RUNS, BENCH_SLOW_RUNS, BENCH_MEMORY_RUNS and BENCH_PACK_RUNS change the number of runs
# of the quick cases, the cold-start cases, the memory samples and the packing runs.
# BENCH_SCALE lists the payload sizes of the scale series in MB (default "10 100 1000"; empty
# leaves the series and its upgrades out), BENCH_SCALE_RUNS its runs per case (default 3), and
# BENCH_PACK_THREADS the thread counts whose packing peak memory is measured (default "1 2 4").
# BENCH_PAYLOAD_FILES takes only the first N entries of the default payload,
# BENCH_MANY_FILES_LIMIT only the first N files of the packages' trees into the many-files
# payload, BENCH_MANY_FILES_MB caps its size (default 150), for trials.
# BENCH_BASELINE names the revision whose launcher the current one is compared with; by default
# the revision the published figures were measured at (bench/figures/run.json), so that a run
# shows what changed since then; empty leaves the comparison out.
# BENCH_REFERENCE_PACK names the packing tool of another build (BENCH_REFERENCE_NAME says which)
# that packs the default payload too, with the same stub and options; the report says whether
# the two executables have the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
quick=${BENCH_QUICK:-}
if [ -n "$quick" ]; then
  out="${ONEFILE_BUILD_DIR:-build-bench-quick}"
  export BENCH_RUNS=${BENCH_RUNS:-3} BENCH_SLOW_RUNS=${BENCH_SLOW_RUNS:-1}
  export BENCH_MEMORY_RUNS=${BENCH_MEMORY_RUNS:-1} BENCH_PACK_RUNS=${BENCH_PACK_RUNS:-1}
  export BENCH_SCALE=${BENCH_SCALE-10 100} BENCH_SCALE_RUNS=${BENCH_SCALE_RUNS:-1}
  export BENCH_PACK_THREADS=${BENCH_PACK_THREADS-1} BENCH_PAYLOAD_FILES=${BENCH_PAYLOAD_FILES:-14}
  export BENCH_MANY_FILES_LIMIT=${BENCH_MANY_FILES_LIMIT:-300} BENCH_MANY_FILES_MB=${BENCH_MANY_FILES_MB:-20}
else
  out="${ONEFILE_BUILD_DIR:-build-bench}"
fi
case "$out" in /*) ;; *) out="$root/$out" ;; esac
published="$root/bench/figures"
published_revision=$(/usr/bin/python3 -c \
  'import json, sys; print(json.load(open(sys.argv[1])).get("revision", ""))' \
  "$published/run.json" 2>/dev/null || true)
export BENCH_RUNS=${BENCH_RUNS:-15} BENCH_SLOW_RUNS=${BENCH_SLOW_RUNS:-5}
export BENCH_MEMORY_RUNS=${BENCH_MEMORY_RUNS:-3} BENCH_PACK_RUNS=${BENCH_PACK_RUNS:-3}
export BENCH_SCALE=${BENCH_SCALE-10 100 1000} BENCH_SCALE_RUNS=${BENCH_SCALE_RUNS:-3}
export BENCH_PACK_THREADS=${BENCH_PACK_THREADS-1 2 4} BENCH_MANY_FILES_MB=${BENCH_MANY_FILES_MB:-150}
export BENCH_BASELINE=${BENCH_BASELINE-$published_revision}
all_groups="pack warm cold memory many baseline scale upgrade"
only=${BENCH_ONLY:-}
bench_started=$(date +%s)
note() { echo "bench: $*" >&2; }
for group in $only; do
  [ "$group" = report ] && continue  # no group: the report of the figures already there
  case " $all_groups " in *" $group "*) ;; *) note "unknown group '$group' (groups: $all_groups)"; exit 2 ;; esac
done
wants() { [ -z "$only" ] || case " $only " in *" $1 "*) true ;; *) false ;; esac; }

# The paths every step reads (see scripts/bench/common.sh).
BENCH_JOBS=$(nproc)
export BENCH_ROOT="$root" BENCH_OUT="$out" BENCH_JOBS
export BENCH_WORK="$out/bench-data"
export BENCH_RESULTS="$BENCH_WORK/results"
export BENCH_PACK="$out/bin/onefile-pack" BENCH_STUB="$out/bin/onefile-stub.exe"
export BENCH_PROGRAMS="$out/bench/bin"
# The report of the figures in the build folder, and with BENCH_PUBLISH=1 the published one.
report() {
  /usr/bin/python3 bench/report.py --analysis bench/analysis.md "$BENCH_RESULTS" "$out"
  note "wrote $out/RESULTS.md"
  [ "${BENCH_PUBLISH:-}" = 1 ] || return 0
  rm -rf "$published"
  cp -r "$BENCH_RESULTS" "$published"
  /usr/bin/python3 bench/report.py --analysis bench/analysis.md "$published" bench
  note "wrote bench/RESULTS.md from the figures now in bench/figures"
}
if [ "$only" = report ]; then
  report
  exit 0
fi

bash scripts/setup.sh
bash scripts/bench/build.sh current

# A Wine prefix and server of the bench's own, so that nothing else running under Wine on this
# machine shares the server with the measured processes. The server stays up for the whole run.
export WINEPREFIX="${BENCH_WINEPREFIX:-$out/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
BENCH_WINE=/usr/lib/wine/wine64
[ -x "$BENCH_WINE" ] || BENCH_WINE=$(command -v wine)
export BENCH_WINE
bash scripts/bench/build.sh prefix
wineserver -k 2>/dev/null || true
wineserver -w
bash scripts/wine-server.sh
trap 'wineserver -k 2>/dev/null || true' EXIT
BENCH_APPDATA=$("$BENCH_WINE" cmd /c echo %LOCALAPPDATA% | tr -d '\r')
export BENCH_APPDATA

# A full run starts from nothing; a run of some groups adds to the figures already there and
# reuses the payloads and launchers that are still up to date.
if [ -z "$only" ]; then
  rm -rf "$BENCH_WORK"
  rm -rf "$(winepath -u "$BENCH_APPDATA" 2>/dev/null)/OnefileBench"
fi
mkdir -p "$BENCH_RESULTS"
/usr/bin/python3 bench/figures.py run "$BENCH_WORK/run.json"

# Each group in a process of its own: one that stops early leaves its figures so far, and the
# next group runs all the same.
for group in $all_groups; do
  wants "$group" || continue
  note "group $group"
  started=$(date +%s)
  status=0
  bash scripts/bench/measure.sh "$group" || status=$?
  [ "$status" = 0 ] || note "group $group stopped early (status $status); what it measured is kept"
  BENCH_GROUP=$group /usr/bin/python3 bench/figures.py new "$BENCH_RESULTS/minutes-$group.json" "$group"
  /usr/bin/python3 bench/figures.py put "$BENCH_RESULTS/minutes-$group.json" "group_minutes[$group]" \
    "$(awk -v s="$started" -v n="$(date +%s)" 'BEGIN {printf "%.1f", (n - s) / 60}')"
done
/usr/bin/python3 bench/figures.py finish "$BENCH_WORK/run.json" "${only:-$all_groups}" \
  "$(awk -v s="$bench_started" -v n="$(date +%s)" 'BEGIN {printf "%.1f", (n - s) / 60}')"
cp "$BENCH_WORK/run.json" "$BENCH_RESULTS/run.json"
report
