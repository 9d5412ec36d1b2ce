#!/usr/bin/env bash
# CPU of an open, idle plug-in window on a real (virtual) display: the built Standalone app runs under Xvfb with
# no audio device, so its window shows the plug-in's editor with both refresh timers running and nothing
# playing. Prints the app's CPU time per second of wall time, read from /proc between two moments.
# With the floor program (tarmeno_idle_floor, built with TARMENO_BENCH=ON) it also measures, the same way, the
# plug-in's window alone in a window of the framework's (no Standalone app, no audio device) and an empty
# window of the framework's: what any window of the framework costs at rest on this display.
#   bench/idle-window.sh [STANDALONE_BINARY] [SECONDS] [FLOOR_BINARY]
# The default binary is the Release build of scripts/build.sh, the floor program's that of build/bench. Needs
# xvfb-run (Debian's xvfb package).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-"$here/build/release/Tarmeno_artefacts/Release/Standalone/Tarmeno"}
seconds=${2:-20}
floor=${3:-"$here/build/bench/bench/tarmeno_idle_floor"}
[ -x "$app" ] || { echo "idle-window: no Standalone app at $app (build it first)" >&2; exit 1; }

# The app keeps its settings and the window size under HOME: give it one of its own.
if [ -z "${TARMENO_IDLE_UNDER_XVFB:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
fi

measure() {   # measure LABEL SECONDS COMMAND...
  local label=$1 span=$2
  shift 2
  "$@" >/dev/null 2>&1 &
  local pid=$! ticks before after wakesBefore wakesAfter
  sleep 5   # let the window open and settle
  ticks=$(getconf CLK_TCK)
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  wakesBefore=$(wakeups "$pid")
  sleep "$span"
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  wakesAfter=$(wakeups "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v t="$((after - before))" -v hz="$ticks" -v s="$span" -v l="$label" -v w="$((wakesAfter - wakesBefore))" \
    'BEGIN { printf "%s: %.2f %% of one core over %d s, %.0f wake-ups a second\n", l, 100 * t / hz / s, s, w / s }'
}
# Times the process's threads went to sleep and were woken (voluntary context switches, all threads): a count
# that, unlike CPU time on a loaded machine, hardly varies between runs.
wakeups() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
if [ -n "${DISPLAY:-}" ] && [ -n "${TARMENO_IDLE_UNDER_XVFB:-}" ]; then
  measure "open idle window (Standalone under Xvfb)" "$seconds" "$app"
  if [ -x "$floor" ]; then
    measure "the plug-in's window alone in a framework window (no app, no audio)" "$seconds" "$floor" --editor
    measure "an empty framework window (the floor)" "$seconds" "$floor"
  fi
else
  HOME="$home" TARMENO_IDLE_UNDER_XVFB=1 xvfb-run -a -s '-screen 0 1280x1024x24' "$0" "$app" "$seconds" "$floor"
fi
