#!/usr/bin/env bash
# run-ardour.sh VST3|LV2 <bundle>: runs ardour.lua against the bundle in a throw-away HOME.
set -euo pipefail
kind=$1
bundle=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME/.vst3" "$HOME/.lv2"
if [ "$kind" = VST3 ]; then
    cp -a "$bundle" "$HOME/.vst3/"   # keeps its time: the cache must be newer than the module
    # The DAW reads VST3 plug-ins from its scanner's cache only.
    LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/$(basename "$bundle")" >/dev/null
else
    cp -a "$bundle" "$HOME/.lv2/"
    export LV2_PATH="$HOME/.lv2"
fi
export TARMENO_PLUGIN_TYPE=$kind TARMENO_SESSION_DIR="$work/session"
# Two runs of the DAW: the first levels and saves, the second loads the saved session. Each must end with
# "RESULT PASS".
status=0
for stage in create reload; do
    out=$(TARMENO_STAGE=$stage timeout 300 stdbuf -o0 -e0 ardour7-lua "$here/ardour.lua" 2>&1 || true)
    printf '%s\n' "$out" | grep -E '^(ok|FAIL|RESULT|Error)' | sed "s/^/[$stage] /"
    printf '%s\n' "$out" | grep -q '^RESULT PASS' || status=1
done
[ $status -eq 0 ] && echo "ardour host test passed ($kind)" || echo "ardour host test FAILED ($kind)"
exit $status
