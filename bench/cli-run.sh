#!/usr/bin/env bash
# A whole run of the command-line tool on a long speech file, as a user runs it: x realtime in wall-clock
# and in CPU time (user + system, all threads), and the peak resident size, for leveling with its report,
# the same with --bypass on (reading, measuring, writing), and the delivery variants; the last column is each
# run's wall-clock time over leveling with the same leveler settings and the report. Last, the peer a user
# would pick instead for a loudness target, in the same run on the same file: ffmpeg's loudnorm filter in two
# passes (measure, then normalise linearly to -16 LUFS / -1 dBTP, as its documentation advises for files),
# both passes summed (RSS: the larger), beside the tool's --loudness -16 with the ratios of the two.
#
#   bench/cli-run.sh [-p] [MINUTES] [TOOL]     default: 120 minutes, build/release/tarmeno
#   -p: only leveling with the report, --loudness -16 and the peer (the pair the comparison rests on)
#
# The input is the demo voice at 48 kHz stereo (the second channel 6 dB down and 7 ms late), 16-bit WAV,
# repeated to MINUTES; it is made once in $TARMENO_BENCH_DIR (default: a folder under /tmp) and kept there
# for the next run; every output is removed after its run. Needs sox and GNU time (/usr/bin/time).
# Build the tool first: cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARMENO_TESTS=OFF
#                       cmake --build build/release --target tarmeno
# Wall-clock figures mean something only on an otherwise idle machine. Needs ffmpeg for the peer's rows.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
pair_only=""
if [ "${1:-}" = "-p" ]; then
    pair_only=1
    shift
fi
minutes=${1:-120}
tool=$(realpath "${2:-$here/build/release/tarmeno}")
dir=${TARMENO_BENCH_DIR:-/tmp/tarmeno-bench}
mkdir -p "$dir"
input="$dir/speech-${minutes}min.wav"
seconds=$((minutes * 60))

if [ ! -f "$input" ]; then
    echo "making $input ($minutes min, 48 kHz stereo 16-bit) ..." >&2
    sox "$here/resources/demo-voice.flac" -r 48000 -c 1 -b 32 -e float "$dir/voice.wav"
    len=$(soxi -D "$dir/voice.wav")
    sox -M "$dir/voice.wav" "|sox $dir/voice.wav -p vol 0.5 pad 0.007 0" -b 16 "$dir/unit.wav" trim 0 "$len"
    repeats=$(python3 -c "import math; print(max(0, math.ceil($seconds / $len) - 1))")
    sox "$dir/unit.wav" -b 16 -t wav "$input.part" repeat "$repeats" trim 0 "$seconds"
    mv "$input.part" "$input"
    rm -f "$dir/voice.wav" "$dir/unit.wav"
fi

run() {
    local name=$1
    shift
    local out="$dir/out.wav"
    /usr/bin/time -f "%e %U %S %M" -o "$dir/time.txt" "$tool" --quiet --force "$@" "$input" "$out" 2>"$dir/err.txt" ||
        { cat "$dir/err.txt" >&2; exit 1; }
    rm -f "$out"
    read -r wall user sys rss <"$dir/time.txt"
    python3 - "$name" "$seconds" "$wall" "$user" "$sys" "$rss" "${base:-}" <<'PY'
import sys
name, audio, wall, user, sys_, rss, base = sys.argv[1:]
audio, wall, cpu = float(audio), float(wall), float(user) + float(sys_)
ratio = f"{wall / float(base):.2f}x" if base else "1.00x"
print(f"| {name:<28} | {wall:8.1f} | {cpu:8.1f} | {audio / wall:7.0f}x | {audio / cpu:7.0f}x | {int(rss) / 1024:7.1f} | {ratio:>6} |")
PY
    last=$wall
}

echo "tool: $tool"
echo "input: $input ($minutes min); $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| run                          |   wall s |    CPU s | x wall   | x CPU    |  RSS MB | / level |"
echo "|------------------------------|----------|----------|----------|----------|---------|---------|"
base=""
run "level + report"
base=$last
if [ -z "$pair_only" ]; then
    run "bypass + report" --bypass on
    run "--true-peak -1" --true-peak -1
    run "--loudness -23" --loudness -23
fi
run "--loudness -16" --loudness -16
read -r ours_wall ours_user ours_sys ours_rss <"$dir/time.txt"
if [ -z "$pair_only" ]; then
    # A preset levels with its own settings: its delivery is judged against leveling with those settings.
    run "podcast's leveling + report" --tol 2 --range 6 --speed 250
    base=$last
    run "--preset podcast" --preset podcast
fi

# The peer: ffmpeg's loudnorm, two passes, to the same target and ceiling, 48 kHz out (it works at 192 kHz).
peer() {
    local out="$dir/peer.wav" settings="I=-16:TP=-1:LRA=11"
    /usr/bin/time -f "%e %U %S %M" -o "$dir/time1.txt" ffmpeg -hide_banner -nostdin -i "$input" \
        -af "loudnorm=$settings:print_format=json" -f null - 2>"$dir/pass1.txt"
    local measured
    measured=$(python3 - "$dir/pass1.txt" <<'PY'
import json, re, sys
text = open(sys.argv[1]).read()
m = json.loads(re.findall(r"\{[^{}]*\}", text)[-1])
print(f"measured_I={m['input_i']}:measured_TP={m['input_tp']}:measured_LRA={m['input_lra']}"
      f":measured_thresh={m['input_thresh']}:offset={m['target_offset']}")
PY
)
    /usr/bin/time -f "%e %U %S %M" -o "$dir/time2.txt" ffmpeg -hide_banner -nostdin -y -i "$input" \
        -af "loudnorm=$settings:$measured:linear=true" -ar 48000 "$out" 2>"$dir/pass2.txt"
    rm -f "$out"
    python3 - "$seconds" "$dir/time1.txt" "$dir/time2.txt" "$1" "$2" "$3" <<'PY'
import sys
audio = float(sys.argv[1])
runs = [list(map(float, open(f).read().split())) for f in sys.argv[2:4]]
wall = sum(r[0] for r in runs); cpu = sum(r[1] + r[2] for r in runs); rss = max(r[3] for r in runs) / 1024
ours_wall, ours_cpu, ours_rss = map(float, sys.argv[4:7])
print(f"| {'ffmpeg loudnorm, 2 passes':<28} | {wall:8.1f} | {cpu:8.1f} | {audio / wall:7.0f}x | {audio / cpu:7.0f}x | {rss:7.1f} | {'':>6} |")
print()
print(f"the peer over --loudness -16: {wall / ours_wall:.1f}x the wall-clock time, "
      f"{cpu / ours_cpu:.1f}x the CPU time, {rss / ours_rss:.1f}x the memory")
PY
}
if command -v ffmpeg >/dev/null; then
    peer "$ours_wall" "$(python3 -c "print($ours_user + $ours_sys)")" "$(python3 -c "print($ours_rss / 1024)")"
fi
