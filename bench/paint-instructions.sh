#!/usr/bin/env bash
# Instructions per paint of the graph, the gain meter and the whole window at 100 %, counted by callgrind:
# deterministic, so they compare across runs and machines where tarmeno_bench's paint times do not. Runs
# tarmeno_bench's paint cases under callgrind, collecting only inside its one-paint function, and divides by the
# number of paints.
#   bench/paint-instructions.sh [TARMENO_BENCH_BINARY] [PROFILE_FOLDER]
# The default binary is build/bench's (Release; -g in CMAKE_CXX_FLAGS lets callgrind_annotate name the lines).
# With a folder, the profiles stay there for callgrind_annotate.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-"$here/build/bench/bench/tarmeno_bench"}
[ -x "$bench" ] || { echo "paint-instructions: no tarmeno_bench at $bench (build it first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "paint-instructions: needs valgrind" >&2; exit 1; }

if [ -n "${2:-}" ]; then
  out=$2
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
paintFn='paintOnce'   # the benchmark's one-paint function (and any copy the compiler made of it)
for case in paint_graph/1 paint_gain_meter/0 paint_window/percent:100; do
  profile="$out/callgrind.$(echo "$case" | tr '/:' '__')"
  valgrind --tool=callgrind -q --collect-atstart=no --toggle-collect="*$paintFn*" --callgrind-out-file="$profile" \
    "$bench" --benchmark_filter="^$case\$" --benchmark_min_time=1 >/dev/null 2>&1
  python3 - "$profile" "$paintFn" "$case" <<'PY'
import re, sys
profile, fn, case = sys.argv[1:4]
names, current, callee, paints, total = {}, None, None, 0, 0
for line in open(profile):
    m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(3):
            names[m.group(2)] = m.group(3).strip()
        name = names.get(m.group(2), "")
        if m.group(1) == "fn":
            current = name
        else:
            callee = name
    elif line.startswith("calls=") and fn in current and callee.startswith("juce::Component::paintEntireComponent"):
        paints += int(line.split("=")[1].split()[0])
    elif line.startswith("summary:"):
        total = int(line.split()[1])
print(f"{case:26s} {total / paints:12.0f} instructions per paint ({paints} paints)" if paints else f"{case:26s} no paints")
PY
done
