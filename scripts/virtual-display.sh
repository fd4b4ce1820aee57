#!/usr/bin/env bash
# The X display that the Wine programs of the tests and of the screenshots draw on: the
# caller's own when it has one, otherwise a virtual one (Xvfb) for this Wine prefix, started
# here once and kept until `virtual-display.sh --stop`.
#   virtual-display.sh          prints the display to use, starting it when needed
#   virtual-display.sh --stop   ends this prefix's virtual display, if one runs
# A prefix's programs must all see the same display, so the prefix keeps the number of the one
# it started. The number comes from the server itself (-displayfd): it takes one that no other
# server holds, so several work trees, each with a prefix of its own, never share a display and
# no start removes another server's socket.
set -u
if [ "${1:-}" != --stop ] && [ -n "${DISPLAY:-}" ]; then
  echo "$DISPLAY"
  exit 0
fi
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
mkdir -p "$WINEPREFIX"
pid_file="$WINEPREFIX/.onefile-xvfb.pid"
number_file="$WINEPREFIX/.onefile-xvfb.display"
exec 9>"$WINEPREFIX/.onefile-display.lock"
flock -w 60 9 || true

# This prefix's server: its process is alive and still an X server, and its socket is there.
running() {
  local pid number
  pid=$(cat "$pid_file" 2>/dev/null) && number=$(cat "$number_file" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ && "$number" =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ] && [ -S "/tmp/.X11-unix/X$number" ]
}

if [ "${1:-}" = --stop ]; then
  if running; then
    pid=$(cat "$pid_file")
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pid_file" "$number_file"
  exit 0
fi

if ! running; then
  command -v Xvfb >/dev/null || { echo "virtual-display: Xvfb is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  rm -f "$pid_file" "$number_file"
  # The server writes its number to descriptor 3 once it accepts connections.
  announced="$WINEPREFIX/.onefile-xvfb.announced"
  : >"$announced"
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
    </dev/null >/dev/null 2>&1 3>"$announced" 9>&- &
  pid=$!
  # Bounded, so that a server that cannot start holds no one up.
  number=
  for _ in $(seq 100); do
    # A whole line: the number and its newline.
    if [ -s "$announced" ] && [ -z "$(tail -c 1 "$announced")" ]; then
      number=$(cat "$announced")
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$announced"
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    kill "$pid" 2>/dev/null
    echo "virtual-display: Xvfb did not start" >&2
    exit 1
  fi
  echo "$pid" >"$pid_file"
  echo "$number" >"$number_file"
  running || { echo "virtual-display: Xvfb :$number did not start" >&2; exit 1; }
fi
echo ":$(cat "$number_file")"
