#!/bin/sh
# Starts the Standalone app on a virtual X display and checks the size of the window it shows.
# usage: standalone_window.sh APP WIDTH HEIGHT
set -eu
app=$1
width=$2
height=$3

for tool in xvfb-run xwininfo; do
    command -v "$tool" >/dev/null || { echo "missing $tool (packages xvfb, x11-utils)" >&2; exit 1; }
done

# The app keeps its settings and the window size under HOME: give it an empty one.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

HOME=$home xvfb-run -a -s "-screen 0 1600x1200x24" sh -c '
    "$1" >"$HOME/app.log" 2>&1 &
    app=$!
    found=""
    last=""
    for attempt in $(seq 1 150); do
        # One line per top-level window: 0x... "title": ("class" "class")  WxH+X+Y  +X+Y
        size=$(xwininfo -root -tree 2>/dev/null | grep "\"ZEM Tarmeno\"" | grep -o "[0-9]*x[0-9]*+" | head -n 1 || true)
        # The size counts once two readings 0.2 s apart agree: the window may still be settling.
        if [ -n "$size" ] && [ "$size" = "$last" ]; then
            found=$size
            break
        fi
        last=$size
        kill -0 "$app" 2>/dev/null || break
        sleep 0.2
    done
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    if [ -z "$found" ]; then
        echo "no window appeared; the app said:" >&2
        cat "$HOME/app.log" >&2
        exit 1
    fi
    echo "window ${found%+}, expected $2x$3"
    [ "${found%+}" = "$2x$3" ]
' sh "$app" "$width" "$height"
