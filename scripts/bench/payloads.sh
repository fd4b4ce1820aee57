#!/usr/bin/env bash
# The bench's payloads and the launchers packed from them, run by scripts/bench.sh and by
# scripts/bench/measure.sh (see scripts/bench.sh for the settings). A payload is complete once
# its ".complete" mark stands beside it, which launchers are held against; each is made only
# when missing or out of date, and its facts are written as figures.
#   payloads.sh default         a console program first (it ends at once with status 0), a GUI
#                               one beside it, then runtime libraries and plug-in folders made
#                               of real PE files from this machine's Wine and mingw-w64; and
#                               its launchers: console, GUI, one frame, --long
#   payloads.sh many            trees of small files from Debian packages with the default
#                               payload's binaries, and its launchers
#   payloads.sh scale SIZE      about SIZE MB: the first files of the default payload in table
#                               order, or for more than 100 MB copies of its files in folders of
#                               their own, more than a window apart, so that they compress like
#                               different files
#   payloads.sh changed LABEL ROOT
#                               the payload ROOT with one ordinary file changed (the one nearest
#                               1 MB, one byte of it), made of links to ROOT's files but that
#                               one; prints that file's name
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=scripts/bench/common.sh disable=SC1091  # functions only, checked on its own
source "$here/common.sh"
work=${BENCH_WORK:?}
programs=${BENCH_PROGRAMS:?}
payload="$work/payload"

default_payload() {
  local wine_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows gcc_dlls
  local mingw_dlls=/usr/x86_64-w64-mingw32/lib
  gcc_dlls=$(find /usr/lib/gcc/x86_64-w64-mingw32 -maxdepth 1 -name "*-posix" | sort -V | tail -1)
  local layout=(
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
  # A shorter payload for trials: the first entries of the layout (the mark holds the limit).
  local limit=${BENCH_PAYLOAD_FILES:-0} settings
  settings="${BENCH_PAYLOAD_FILES:-all} entries"
  if [ "$limit" -gt 0 ]; then layout=("${layout[@]:0:limit}"); fi
  if [ ! -f "$payload.complete" ] || [ "$(cat "$payload.complete")" != "$settings" ]; then
    rm -rf "$payload"
    mkdir -p "$payload"
    cp "$programs/bench-console-child.exe" "$payload/app.exe"
    cp "$programs/bench-gui-child.exe" "$payload/app-gui.exe"
    local item folder from
    for item in "${layout[@]}"; do
      folder=${item%%:*}
      from=${item#*:}
      if [ ! -f "$from" ]; then
        note "missing $from (left out of the payload)"
        continue
      fi
      mkdir -p "$payload/$folder"
      cp "$from" "$payload/$folder/"
    done
    echo "$settings" >"$payload.complete"
  fi
  fresh payload
  payload_files=$(files_of "$payload")
  keep payload payload_files "$payload_files"
  keep payload payload_bytes "$(bytes_of "$payload")"
  keep payload payload_folders "$(folders_of "$payload")"
}

default_launchers() {
  local console="$work/launcher-console.exe" long="$work/launcher-long.exe"
  local single="$work/launcher-single.exe"
  ensure_launcher "$console" "$payload" app.exe console
  # The same in one frame: the stream as it was before frames, the one-decoder floor.
  ensure_launcher "$single" "$payload" app.exe single --frames single
  ensure_launcher "$work/launcher-gui.exe" "$payload" app-gui.exe gui
  ensure_launcher "$long" "$payload" app.exe long --long
  # The files in table order, for the zstd tool and the scale series.
  if [ ! -f "$work/table-order.txt" ] || [ "$console" -nt "$work/table-order.txt" ]; then
    "$BENCH_PACK" list "$console" |
      awk '/^ *flags +size/ {table = 1; next}
           table && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9a-f]+$/ {sub(/^ *[0-9]+ +[0-9]+ +[0-9a-f]+ /, ""); print}' |
      tr '\134' / >"$work/table-order.txt.new"  # table names use backslashes
    [ "$(wc -l <"$work/table-order.txt.new")" -eq "$payload_files" ] || { note "cannot read the table"; return 1; }
    mv "$work/table-order.txt.new" "$work/table-order.txt"
  fi
  fresh facts-default
  keep facts-default window_console "$(stream_fact "$console" window_size)"
  keep facts-default window_long "$(stream_fact "$long" window_size)"
  keep facts-default stream_console "$(stream_fact "$console" stream_size)"
  keep facts-default stream_long "$(stream_fact "$long" stream_size)"
  keep facts-default size_console "$(stat -c %s "$console")"
  keep facts-default size_long "$(stat -c %s "$long")"
  keep facts-default size_single "$(stat -c %s "$single")"
  keep facts-default frames_console "$(json_fact "$console" frames)"
  keep facts-default frame_size_console "$(json_fact "$console" frame_size)"
  keep facts-default size_stub "$(stat -c %s "$BENCH_STUB")"
  keep facts-default size_stub_console "$(stat -c %s "$(dirname "$BENCH_STUB")/onefile-stub-console.exe")"
  # Where the payload lies in the file: on a page boundary the loader maps it, elsewhere Wine
  # copies the whole section into private memory at every start. (awk reads the whole list.)
  keep facts-default payload_offset "$(("$("$BENCH_PACK" list "$console" |
    awk 'match($0, /file offset 0x[0-9a-f]+/) {print substr($0, RSTART + 12, RLENGTH - 12)}')"))"
}

scale_payload() {  # size in MB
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

changed_payload() {  # label, payload root
  local from=$2 into="$work/upgrade-new-$1" changed
  changed=$(file_nearest_1mb "$from")
  if [ ! -f "$into.complete" ] || [ "$from.complete" -nt "$into.complete" ]; then
    rm -rf "$into"
    cp -al "$from" "$into"
    rm "$into/$changed"
    cp "$from/$changed" "$into/$changed"
    bash -c "$(flip_byte_script "$into/$changed")"
    touch "$into.complete"
  fi
  echo "$changed"
}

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
many_payload() {
  # The mark holds the settings the payload was made with.
  local many_limit=${BENCH_MANY_FILES_LIMIT:-} many_megabytes=${BENCH_MANY_FILES_MB:-150}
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
many_launchers() {
  local launcher="$work/launcher-many.exe"
  many_payload
  fresh facts-many
  local many_files
  many_files=$(files_of "$many_root")
  keep facts-many many_files "$many_files"
  keep facts-many many_bytes "$(bytes_of "$many_root")"
  keep facts-many many_folders "$(folders_of "$many_root")"
  keep facts-many many_binaries \
    "$(find "$many_root" -type f \( -name '*.dll' -o -name '*.exe' \) ! -path "$many_root/app.exe" | wc -l)"
  keep facts-many many_cap "${BENCH_MANY_FILES_MB:-150}"
  # shellcheck disable=SC2046  # two counts, two values
  keep_list facts-many many_skipped $(cat "$work/many-tree-skipped.txt")
  keep_list facts-many many_packages "${many_packages[@]}"
  # shellcheck disable=SC2016  # dpkg-query's own format, not the shell's
  keep facts-many many_python_version "$(dpkg-query -W -f='${Version}' libpython3.11-stdlib 2>/dev/null || echo '?')"
  local started before=""
  started=$(date +%s.%N)
  if [ -f "$launcher" ]; then before=$(stat -c %y "$launcher"); fi
  ensure_launcher "$launcher" "$many_root" app.exe many
  # The time of a pack made now, not of one kept from an earlier run.
  if [ "$(stat -c %y "$launcher")" != "$before" ]; then
    fresh pack-many
    keep pack-many many_pack_seconds "$(seconds_since "$started")"
  fi
  ensure_launcher "$work/launcher-many-single.exe" "$many_root" app.exe many-single --frames single
  keep facts-many many_packed "$(stat -c %s "$launcher")"
  keep facts-many many_frames "$(json_fact "$launcher" frames)"
  keep facts-many many_frame_size "$(json_fact "$launcher" frame_size)"
  note "many files: $many_files files, $(fact facts-many many_bytes) bytes, packed into" \
    "$(stat -c %s "$launcher") bytes"
}

mkdir -p "$work"
case "${1:-}" in
  default)
    default_payload
    note "payload: $payload_files files, $(fact payload payload_bytes) bytes"
    default_launchers
    ;;
  many) many_launchers ;;
  scale) scale_payload "${2:?size in MB}" ;;
  changed) changed_payload "${2:?label}" "${3:?payload root}" ;;
  *)
    note "usage: payloads.sh default | many | scale SIZE | changed LABEL ROOT"
    exit 2
    ;;
esac
