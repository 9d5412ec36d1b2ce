#!/usr/bin/env bash
# installed.sh: the Debian package as a user meets it. Builds it (scripts/build.sh package, which reuses
# build/release), checks it with lintian, installs it with apt-get, checks what the shell, man, the LV2 tools,
# the DAW's plug-in scan and the desktop see, then purges it and checks that every file it installed is gone.
# It installs and removes a system package, so it runs as root, on a machine where tarmeno is not installed
# (CI, .ci/run). Prints "package test passed" when every check held.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here="$top/tests/package"

if [ "$(id -u)" -ne 0 ]; then
    echo "installed.sh: run as root: it installs and removes the package system-wide" >&2
    exit 2
fi
if dpkg-query -W -f='${Status}' tarmeno 2>/dev/null | grep -q "ok installed"; then
    echo "installed.sh: tarmeno is installed already; this test would remove it" >&2
    exit 2
fi

"$top/scripts/build.sh" package
debs=("$top"/build/package/tarmeno_*.deb)
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)

failures=0
check() {   # <description> <command...>: runs the command, counts a failure
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}

echo "== lintian"
# Errors and warnings fail; the informational tags are shown.
check "lintian: no errors or warnings" lintian --fail-on error,warning --display-info "$deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the user's own folders hold must not decide the checks (no ~/.lv2 or ~/.vst3 copies, no settings).
export HOME="$work/home"
mkdir -p "$HOME"
unset LV2_PATH VST3_PATH MANPATH

# The package's paths, and which of them the system had before (/usr/bin, /usr/share/man, ...).
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$')
declare -A existed=()
for p in "${paths[@]}"; do
    if [ -e "$p" ] || [ -L "$p" ]; then existed[$p]=1; fi
done

# Some images keep dpkg from unpacking documentation (path-exclude in /etc/dpkg/dpkg.cfg.d/); the manual
# pages and the doc folder are part of what is checked, so such a filter is lifted for this package's files.
excludes=$(sed -n 's/^[[:space:]]*path-exclude[[:space:]=]*//p' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null || true)
include=()
for p in "${paths[@]}"; do
    while IFS= read -r pattern; do
        # shellcheck disable=SC2053
        [ -n "$pattern" ] && [[ $p == $pattern ]] && include+=(-o "Dpkg::Options::=--path-include=$p") && break
    done <<<"$excludes"
done
[ ${#include[@]} -gt 0 ] && echo "dpkg excludes some of the package's paths here; including them for this install"

echo "== install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${include[@]}" "$deb"

echo "== installed"
missing_files() {
    local p gone=0
    for p in "${paths[@]}"; do
        [ -e "$p" ] || [ -L "$p" ] || { echo "     missing: $p"; gone=1; }
    done
    return $gone
}
check "every file of the package is on disk" missing_files

# A fresh login shell's PATH, not this script's.
check "tarmeno --version says $version" \
    sh -c '[ "$(env -i PATH=/usr/local/bin:/usr/bin:/bin tarmeno --version)" = "tarmeno $0" ]' "$version"
check "tarmeno levels its demo clip" \
    sh -c 'cd "$0" && env -i PATH=/usr/bin:/bin HOME="$0" tarmeno --quiet && [ -s tarmeno-demo.wav ]' "$work"
check "lv2ls lists urn:zem:tarmeno" sh -c 'lv2ls | grep -qx "urn:zem:tarmeno"'
check "lv2info finds it in /usr/lib/lv2/Tarmeno.lv2" \
    sh -c 'lv2info urn:zem:tarmeno | grep -q "file:///usr/lib/lv2/Tarmeno.lv2/"'

# The DAW keeps VST3 plug-ins from its scanner's cache; the scanner is what it runs on a new plug-in.
if command -v ardour7-lua >/dev/null; then
    check "the DAW's VST3 scanner reads /usr/lib/vst3/Tarmeno.vst3" \
        env LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 /usr/lib/ardour7/ardour-vst3-scanner \
        -f /usr/lib/vst3/Tarmeno.vst3
    listed=$(TARMENO_SESSION_DIR="$work/session" timeout 300 ardour7-lua "$here/list-plugins.lua" 2>&1 || true)
    check "the DAW's plug-in list has the LV2 (urn:zem:tarmeno)" grep -q "^plugin LV2 urn:zem:tarmeno ZEM Tarmeno$" <<<"$listed"
    check "the DAW's plug-in list has the VST3" grep -q "^plugin VST3 .* ZEM Tarmeno$" <<<"$listed"
    grep '^plugin .*Tarmeno' <<<"$listed" || true
else
    echo "FAIL the DAW (ardour7-lua) is not installed: scripts/setup.sh --tests"
    failures=$((failures + 1))
fi

manual=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -P cat tarmeno 2>&1 || true)
check "man tarmeno shows the page" grep -q "tarmeno - level voice recordings" <<<"$manual"
check "man tarmeno has the exit statuses" grep -q "^EXIT STATUS" <<<"$manual"
check "man tarmeno has the examples" grep -q "^EXAMPLES" <<<"$manual"
check "man tarmeno-app shows the page" sh -c 'LC_ALL=C.UTF-8 man -P cat tarmeno-app | grep -q "tarmeno-app - "'

check "bash completion loads for tarmeno" bash -c \
    'source /usr/share/bash-completion/bash_completion && __load_completion tarmeno && complete -p tarmeno | grep -q _tarmeno'

entry=/usr/share/applications/tarmeno-app.desktop
check "the desktop entry is valid" desktop-file-validate "$entry"
icon=$(sed -n 's/^Icon=//p' "$entry")
check "its icon ($icon) is in the hicolor theme at 48x48 and 256x256" \
    test -f "/usr/share/icons/hicolor/48x48/apps/$icon.png" -a -f "/usr/share/icons/hicolor/256x256/apps/$icon.png"

# The app as the menu starts it: the entry's command line (no field codes to fill in), under a display of its
# own. It must still run after a few seconds and show its window.
command=$(sed -n 's/^Exec=//p' "$entry" | sed 's/ *%[fFuUick]//g')
started() {
    timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
        env -i PATH=/usr/bin:/bin HOME="$HOME" DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" $0 &
        app=$!
        sleep 6
        kill -0 $app || { echo "     the app ended"; exit 1; }
        windows=$(xwininfo -root -tree)
        kill $app
        wait $app 2>/dev/null
        grep -i "tarmeno" <<<"$windows" | head -3
        grep -qi "tarmeno" <<<"$windows"' "$command"
}
check "the desktop entry's command ($command) starts the app and shows its window under Xvfb" started

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tarmeno
left_behind() {
    local p left=0
    for p in "${paths[@]}"; do
        [ -n "${existed[$p]-}" ] && continue
        if [ -e "$p" ] || [ -L "$p" ]; then
            echo "     left: $p"
            left=1
        fi
    done
    return $left
}
check "purge leaves none of the package's files or folders" left_behind
check "dpkg no longer knows the package" sh -c '! dpkg-query -W tarmeno 2>/dev/null | grep -q .'

if [ $failures -eq 0 ]; then
    echo "package test passed ($deb)"
else
    echo "package test FAILED: $failures checks"
fi
exit $((failures > 0))
