#!/usr/bin/env bash
# The README's recipe for batches over many machines, run with GNU parallel's local mode (--sshlogin :):
# one tarmeno per file, each printing its JSON report, joined by jq into one report.
# Usage: parallel-recipe.sh PATH/TO/tarmeno
set -euo pipefail
tarmeno=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
for i in 1 2 3; do
  sox -q -n -r 48000 -c 1 "$work/in/take$i.wav" synth 8 pinknoise vol "0.0$((i + 2))"
done
printf 'this is not audio\n' > "$work/in/notes.wav"

cd "$work"
echo ':' > hosts.txt
parallel --sshloginfile hosts.txt --jobs 2 --halt never \
  "$tarmeno" --quiet --json --loudness -20 {} out/{/} ::: in/*.wav > reports.jsonl 2> errors.txt || true
jq -s '{files: map(.files[]), failed: (map(.failed) | add), succeeded: (map(.succeeded) | add)}' \
  reports.jsonl > report.json

fail() { echo "parallel-recipe: $*" >&2; cat report.json >&2; exit 1; }
[ "$(jq '.files | length' report.json)" = 4 ] || fail "expected four files in the report"
[ "$(jq '.succeeded' report.json)" = 3 ] || fail "expected three leveled files"
[ "$(jq '.failed' report.json)" = 1 ] || fail "expected the one that is not audio to fail"
jq -e '[.files[] | select(.ok) | .delivered.integratedLufs | . > -20.2 and . < -19.8] | all' report.json \
  > /dev/null || fail "a delivered loudness is off target"
jq -e '[.files[] | select(.ok) | .delivered.truePeakDbtp <= -1] | all' report.json > /dev/null \
  || fail "a true peak is over the ceiling"
for i in 1 2 3; do [ -s "out/take$i.wav" ] || fail "out/take$i.wav is missing"; done
echo "parallel-recipe: 3 leveled, 1 refused, one report"
