#!/usr/bin/env bash
# Runs pluginval at its strictest on one bundle, ten rounds in a random order, under a display of its own and
# with a private HOME, and judges its log.
#   run-pluginval.sh <pluginval, or "" when it is not built> VST3|LV2 <bundle>
# Exit 0: passed; 77: skipped (no validator beside the project); anything else: failed.
#
# LV2 has one known exception, and only that one is let through: in "Plugin state restoration" pluginval
# reads each parameter back from the plug-in's control ports after setStateInformation, while the framework's
# LV2 plug-ins offer their parameters as patch properties, not as control ports; the values it reads are not
# the restored ones whatever the plug-in does. A plug-in that does nothing but keep three parameters in the
# framework's parameter tree fails that check in the same way (docs/hardening.md has the runs, and what real
# LV2 hosts show after a restore).
set -uo pipefail

pluginval=$1 kind=$2 bundle=$3
if [ -z "$pluginval" ] || [ ! -x "$pluginval" ]; then
    echo "SKIPPED: pluginval is not built (no ../shared/validators/pluginval-*-src.tar.gz beside the project)"
    exit 77
fi
if [ ! -d "$bundle" ]; then
    echo "FAIL: no bundle at $bundle"
    exit 1
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
log="$home/pluginval.log"
if [ "$kind" = LV2 ]; then
    export LV2_PATH
    LV2_PATH=$(dirname "$bundle")
fi
# A seed per run, printed by pluginval itself, so a failing order can be run again with --random-seed.
# pluginval's own exit status goes through a file: xvfb-run reports its own troubles (a temporary folder it
# could not clean up) in its exit status instead.
HOME="$home" xvfb-run -a sh -c '"$0" "$@"; echo $? >"$HOME/status"' "$pluginval" --strictness-level 10 \
    --randomise --repeat 10 --validate-in-process --validate "$bundle" >"$log" 2>&1
status=$(cat "$home/status" 2>/dev/null || echo none)
cat "$log"
echo "pluginval exit status: $status"

# A run that ends without its summary (a crash, a timeout) is a failure whatever came before.
if ! grep -qE '^(SUCCESS|FAILURE)$' "$log" || grep -q '^\*\*\* FAILED:' "$log"; then
    echo "FAIL: pluginval ended without a result"
    exit 1
fi
if [ "$status" = 0 ]; then
    echo "pluginval passed: $kind"
    exit 0
fi

# Every failed check, with the test it belongs to.
failures=$(awk '/^Starting tests in: / { test = $0; sub(/^Starting tests in: pluginval \/ /, "", test); sub(/\.\.\.$/, "", test) }
                /^!!! / { print test " | " $0 }' "$log")
known='^Plugin state restoration \| !!! Test [0-9]+ failed: .* not restored on setStateInformation -- '
if [ "$kind" = LV2 ]; then
    others=$(grep -vE "$known" <<<"$failures" || true)
else
    others=$failures
fi
rounds=$(grep -c '^FAILED!!' "$log")
if [ -n "$others" ]; then
    echo "FAIL: pluginval found faults on $kind:"
    echo "$others"
    exit 1
fi
if [ "$status" != 1 ]; then
    echo "FAIL: pluginval exited with $status"
    exit 1
fi
echo "pluginval passed: $kind, but for the framework's LV2 state read-back (failed test groups: $rounds)"
exit 0
