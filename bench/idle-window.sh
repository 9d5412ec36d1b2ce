#!/usr/bin/env bash
# CPU and wake-ups of an open, idle plug-in window on a real (virtual) display, in two hosts:
#  - the built Standalone app under Xvfb, with no audio device: its window shows the plug-in's editor with its
#    refresh timers running and nothing playing;
#  - the LV2 build's own window in jalv.gtk3, a real LV2 host, on a JACK server with a dummy driver (48 kHz,
#    1024-frame periods): the host runs the plug-in on silence, and its audio thread counts in the figure. The
#    same host showing its own generic controls instead of the plug-in's window is measured too (the plug-in's
#    window costs the difference), and so is the console host (jalv) with no window: a plug-in instance of the
#    framework with no window open runs its messages on a thread of its own, which stops while the host drives an
#    open window. With a C compiler and the LV2 headers it also builds a plug-in of its own whose X11 window does
#    nothing (it takes its display's events at the host's idle calls and paints nothing) and measures that window
#    in the same host, and with the host's generic controls: the difference is what the host's embedding of any
#    X11 plug-in window costs, the floor under the plug-in window's share.
# Each figure is the process's CPU time per second of wall time (all threads, the scheduler's count in /proc, after
# 5 s to settle)
# and its wake-ups a second (the voluntary context switches of all its threads: a count that, unlike CPU time on
# a loaded machine, hardly varies between runs).
#   bench/idle-window.sh [-s SECONDS] [BUILD...]
# BUILD is a build tree (its Tarmeno_artefacts/Release/{Standalone/Tarmeno,LV2/Tarmeno.lv2} and, with
# TARMENO_BENCH=ON, bench/tarmeno_idle_floor) or a folder holding Tarmeno, Tarmeno.lv2 and tarmeno_idle_floor
# side by side; default build/release. Several builds (say a copy of the one before a change, and the one after)
# are measured in turns, host by host, so that they share the machine's load. With the floor program it also
# measures the plug-in's window alone in a window of the framework's (no app, no audio device) and an empty
# window of the framework's: what any window of the framework costs at rest.
# Needs xvfb-run (xvfb); the LV2 host figures also jalv and jackd (jalv, jackd2), skipped without them.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=20
if [ "${1:-}" = "-s" ]; then
  seconds=$2
  shift 2
fi
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build/release")

app_of() { for f in "$1/Tarmeno_artefacts/Release/Standalone/Tarmeno" "$1/Tarmeno"; do [ -x "$f" ] && { echo "$f"; return; }; done; }
lv2_of() { for f in "$1/Tarmeno_artefacts/Release/LV2/Tarmeno.lv2" "$1/Tarmeno.lv2"; do [ -d "$f" ] && { echo "$f"; return; }; done; }
floor_of() { for f in "$1/bench/tarmeno_idle_floor" "$1/tarmeno_idle_floor"; do [ -x "$f" ] && { echo "$f"; return; }; done; }

if [ -z "${TARMENO_IDLE_UNDER_XVFB:-}" ]; then
  for b in "${builds[@]}"; do
    [ -n "$(app_of "$b")" ] || { echo "idle-window: no Standalone app in $b (build it first)" >&2; exit 1; }
  done
  # The app keeps its settings and the window size under HOME: give it one of its own.
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  HOME="$home" TARMENO_IDLE_UNDER_XVFB=1 exec xvfb-run -a -s '-screen 0 1280x1024x24' "$0" -s "$seconds" "${builds[@]}"
fi

# Times the process's threads went to sleep and were woken (voluntary context switches, all threads).
wakeups() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
# Time on a processor in ns, all threads (the scheduler's own count: /proc/PID/stat counts in 10 ms ticks, too
# coarse for a figure of a few tenths of a percent over 20 s). Threads that end meanwhile drop out: at rest none do.
cpu() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }

measure() {   # measure LABEL COMMAND...: prints LABEL, % of one core, wake-ups a second
  local label=$1
  shift
  "$@" >/dev/null 2>&1 <&7 &
  local pid=$! before after wakesBefore wakesAfter
  sleep 5   # let the window open and settle
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$label: did not start"
    return
  fi
  before=$(cpu "$pid")
  wakesBefore=$(wakeups "$pid")
  sleep "$seconds"
  after=$(cpu "$pid")
  wakesAfter=$(wakeups "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v t="$((after - before))" -v s="$seconds" -v l="$label" -v w="$((wakesAfter - wakesBefore))" \
    'BEGIN { printf "%-72s %5.2f %% of one core, %4.0f wake-ups a second\n", l, 100 * t / 1e9 / s, w / s }'
}

# Every program measured reads a pipe that stays open: the console host quits when its input ends.
exec 7< <(exec sleep 100000)
quiet_input=$!
trap 'kill "$quiet_input" 2>/dev/null || true' EXIT

echo "idle window, ${seconds} s each, after 5 s to settle"
for b in "${builds[@]}"; do
  measure "$b: Standalone app" "$(app_of "$b")"
done

if command -v jalv.gtk3 >/dev/null && command -v jackd >/dev/null; then
  export JACK_DEFAULT_SERVER="tarmeno-idle-$$" JACK_NO_START_SERVER=1
  jackd --no-realtime -d dummy -r 48000 -p 1024 >/dev/null 2>&1 &
  jack=$!
  sleep 2
  for b in "${builds[@]}"; do
    lv2=$(lv2_of "$b")
    [ -n "$lv2" ] || { echo "$b: no LV2 bundle"; continue; }
    export LV2_PATH
    LV2_PATH=$(cd "$(dirname "$lv2")" && pwd)
    measure "$b: LV2 window in jalv.gtk3 (JACK dummy, silence)" jalv.gtk3 urn:zem:tarmeno
    measure "$b: jalv.gtk3's generic controls, no plug-in window" jalv.gtk3 -g urn:zem:tarmeno
    measure "$b: the console host, no window (jalv)" jalv urn:zem:tarmeno
  done
  # The do-nothing X11 window: a pass-through plug-in, and a UI that opens a window in the host's and takes its
  # display's events at each of the host's idle calls.
  null_dir=$(mktemp -d)
  null_lv2="$null_dir/idle-null.lv2"
  mkdir -p "$null_lv2"
  cat > "$null_lv2/null.c" <<'END_OF_SOURCE'
#include <X11/Xlib.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
typedef struct { float* port[4]; } Plugin;
static LV2_Handle instantiate (const LV2_Descriptor* d, double r, const char* b, const LV2_Feature* const* f) { return calloc (1, sizeof (Plugin)); }
static void connect (LV2_Handle h, uint32_t port, void* data) { if (port < 4) ((Plugin*) h)->port[port] = data; }
static void run (LV2_Handle h, uint32_t n) {
  Plugin* p = h;
  for (int c = 0; c < 2; ++c) if (p->port[c] != p->port[c + 2]) memcpy (p->port[c + 2], p->port[c], n * sizeof (float)); }
static void cleanup (LV2_Handle h) { free (h); }
static const LV2_Descriptor plugin = { "urn:zem:idle-null", instantiate, connect, 0, run, 0, cleanup, 0 };
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t i) { return i == 0 ? &plugin : 0; }
typedef struct { Display* display; Window window; } Ui;
static LV2UI_Handle uiInstantiate (const LV2UI_Descriptor* d, const char* uri, const char* path, LV2UI_Write_Function w,
                                   LV2UI_Controller c, LV2UI_Widget* widget, const LV2_Feature* const* f) {
  Window parent = 0;
  for (int i = 0; f[i]; ++i) if (! strcmp (f[i]->URI, LV2_UI__parent)) parent = (Window) (uintptr_t) f[i]->data;
  Ui* ui = calloc (1, sizeof (Ui));
  ui->display = XOpenDisplay (0);
  ui->window = XCreateSimpleWindow (ui->display, parent, 0, 0, 780, 750, 0, 0, 0);
  XMapWindow (ui->display, ui->window);
  XFlush (ui->display);
  *widget = (LV2UI_Widget) (uintptr_t) ui->window;
  return ui; }
static void uiCleanup (LV2UI_Handle h) { Ui* ui = h; XDestroyWindow (ui->display, ui->window); XCloseDisplay (ui->display); free (ui); }
static int idle (LV2UI_Handle h) { Ui* ui = h; XEvent e; while (XPending (ui->display)) XNextEvent (ui->display, &e); return 0; }
static const LV2UI_Idle_Interface idleInterface = { idle };
static const void* extension (const char* uri) { return strcmp (uri, LV2_UI__idleInterface) ? 0 : &idleInterface; }
static const LV2UI_Descriptor ui = { "urn:zem:idle-null#ui", uiInstantiate, uiCleanup, 0, extension };
LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (uint32_t i) { return i == 0 ? &ui : 0; }
END_OF_SOURCE
  cat > "$null_lv2/manifest.ttl" <<'END_OF_MANIFEST'
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .
@prefix doap: <http://usefulinc.com/ns/doap#> .
<urn:zem:idle-null> a lv2:Plugin ; doap:name "idle null" ; lv2:binary <null.so> ; ui:ui <urn:zem:idle-null#ui> ;
  lv2:port [ a lv2:AudioPort, lv2:InputPort ; lv2:index 0 ; lv2:symbol "in_l" ; lv2:name "In L" ] ,
           [ a lv2:AudioPort, lv2:InputPort ; lv2:index 1 ; lv2:symbol "in_r" ; lv2:name "In R" ] ,
           [ a lv2:AudioPort, lv2:OutputPort ; lv2:index 2 ; lv2:symbol "out_l" ; lv2:name "Out L" ] ,
           [ a lv2:AudioPort, lv2:OutputPort ; lv2:index 3 ; lv2:symbol "out_r" ; lv2:name "Out R" ] .
<urn:zem:idle-null#ui> a ui:X11UI ; ui:binary <null.so> ; lv2:extensionData ui:idleInterface ;
  lv2:optionalFeature ui:parent .
END_OF_MANIFEST
  if cc -shared -fPIC -O2 -o "$null_lv2/null.so" "$null_lv2/null.c" -lX11 2>/dev/null; then
    LV2_PATH=$null_dir
    measure "a do-nothing X11 plug-in window in jalv.gtk3 (the host's embedding alone)" jalv.gtk3 urn:zem:idle-null
    measure "the do-nothing plug-in with jalv.gtk3's generic controls" jalv.gtk3 -g urn:zem:idle-null
  else
    echo "do-nothing X11 window: skipped (no C compiler, X11 or LV2 headers)"
  fi
  rm -rf "$null_dir"
  kill "$jack"
  wait "$jack" 2>/dev/null || true
else
  echo "LV2 host: skipped (no jalv.gtk3 or jackd: Debian's jalv and jackd2 packages)"
fi

for b in "${builds[@]}"; do
  floor=$(floor_of "$b")
  [ -n "$floor" ] || continue
  measure "$b: the plug-in's window alone in a framework window (no app, no audio)" "$floor" --editor
  measure "$b: an empty framework window (the floor)" "$floor"
done
