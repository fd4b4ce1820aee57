#!/usr/bin/env bash
# The X display that the Wine programs of the tests and of the screenshots draw on: the
# caller's own when it has one, otherwise a virtual one (Xvfb) for this Wine prefix, started
# here once and kept until `virtual-display.sh --stop`.
#   virtual-display.sh          prints the display to use, starting it when needed
#   virtual-display.sh --stop   ends this prefix's virtual display, if one runs
# A prefix's programs must all see the same display, so the number follows from the prefix:
# several work trees, each with a prefix of its own, get a display each.
set -u
if [ "${1:-}" != --stop ] && [ -n "${DISPLAY:-}" ]; then
  echo "$DISPLAY"
  exit 0
fi
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-onefile}"
mkdir -p "$WINEPREFIX"
number=$((100 + $(printf '%s' "$WINEPREFIX" | cksum | cut -d' ' -f1) % 400))
pid_file="$WINEPREFIX/.onefile-xvfb.pid"
exec 9>"$WINEPREFIX/.onefile-display.lock"
flock -w 60 9 || true

running() {
  [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null && [ -S "/tmp/.X11-unix/X$number" ]
}

if [ "${1:-}" = --stop ]; then
  if running; then
    pid=$(cat "$pid_file")
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pid_file"
  exit 0
fi

if ! running; then
  command -v Xvfb >/dev/null || { echo "virtual-display: Xvfb is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  # The display's own files of an earlier run that did not end cleanly.
  rm -f "/tmp/.X$number-lock" "/tmp/.X11-unix/X$number"
  setsid Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 9>&- &
  echo $! >"$pid_file"
  # Ready once its socket is there; bounded, so that a server that cannot start holds no one up.
  for _ in $(seq 100); do
    [ -S "/tmp/.X11-unix/X$number" ] && break
    kill -0 "$(cat "$pid_file")" 2>/dev/null || break
    sleep 0.1
  done
  running || { echo "virtual-display: Xvfb :$number did not start" >&2; exit 1; }
fi
echo ":$number"
