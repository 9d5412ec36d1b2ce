#!/usr/bin/env bash
# CPU of an open, idle plug-in window on a real (virtual) display: the built Standalone app runs under Xvfb with
# no audio device, so its window shows the plug-in's editor with both refresh timers running and nothing
# playing. Prints the app's CPU time per second of wall time, read from /proc between two moments.
#   bench/idle-window.sh [STANDALONE_BINARY] [SECONDS]
# The default binary is the Release build of scripts/build.sh. Needs xvfb-run (Debian's xvfb package).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-"$here/build/release/Tarmeno_artefacts/Release/Standalone/Tarmeno"}
seconds=${2:-20}
[ -x "$app" ] || { echo "idle-window: no Standalone app at $app (build it first)" >&2; exit 1; }

# The app keeps its settings and the window size under HOME: give it one of its own.
if [ -z "${TARMENO_IDLE_UNDER_XVFB:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
fi

measure() {
  "$1" >/dev/null 2>&1 &
  local pid=$! ticks before after
  sleep 5   # let the window open and settle
  ticks=$(getconf CLK_TCK)
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  sleep "$2"
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v t="$((after - before))" -v hz="$ticks" -v s="$2" \
    'BEGIN { printf "open idle window (Standalone under Xvfb): %.2f %% of one core over %d s\n", 100 * t / hz / s, s }'
}
if [ -n "${DISPLAY:-}" ] && [ -n "${TARMENO_IDLE_UNDER_XVFB:-}" ]; then
  measure "$app" "$seconds"
else
  HOME="$home" TARMENO_IDLE_UNDER_XVFB=1 xvfb-run -a -s '-screen 0 1280x1024x24' "$0" "$app" "$seconds"
fi
