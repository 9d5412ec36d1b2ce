#!/usr/bin/env bash
# The delivery table: test material made from the demo voice, each delivered with a preset or options, the
# written file measured by the tool's own report (libebur128) and by ffmpeg's ebur128 filter (peak=true).
# Prints one Markdown row per case: before, delivered (both meters), the limiter's deepest reduction, time
# spent limiting and the share of time it went deeper than 3 dB (50 ms points of the gain table whose deepest
# reduction is under -3 dB: an upper bound), the passes the delivery took, and how even the voice came out:
# the short-term spread over speech (LU, the report's), and where the material has one, the gap (interview:
# loud turns less quiet turns; chapter: first half less second half; LU, ffmpeg) or, for noisy room, how far
# the 10 s of noise alone lie under the voice (LU; the pause lift is how much that shrank).
#
#   bench/delivery-table.sh [TOOL]       default: build/release/tarmeno
#
# Material (48 kHz unless said): demo, the demo voice; demo 44.1 stereo, its stereo copy at 44.1 kHz; quiet 96,
# the demo 18 dB down at 96 kHz; clicks, the demo 12 dB down with full-scale two-sample clicks every 3 s;
# interview, the voice and the voice 10 dB down in turns; chapter, the voice four times, then four
# times 8 dB down; noisy room, the voice over pink noise, with 10 s of noise alone at the end.
# Needs sox, ffmpeg and python3.
set -euo pipefail
export SOX_OPTS=-R   # sox's dither in repeatable mode: the same material, so the same table, every run
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$here/build/release/tarmeno}")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

sox "$here/resources/demo-voice.flac" -r 48000 demo.wav
sox demo.wav -r 44100 -c 2 demo441st.wav
sox demo.wav -r 96000 quiet96.wav vol -18dB
sox demo.wav turn-down.wav vol -10dB
sox demo.wav demo.wav turn-down.wav turn-down.wav demo.wav turn-down.wav interview.wav
sox demo.wav demo.wav demo.wav demo.wav first.wav
sox first.wav second.wav vol -8dB
sox first.wav second.wav chapter.wav
len=$(soxi -D demo.wav)
sox -n -r 48000 -c 1 noise.wav synth "$(python3 -c "print($len * 2 + 10)")" pinknoise vol 0.004
sox demo.wav demo.wav voice.wav pad 0 10
sox -m -v 1 voice.wav -v 1 noise.wav -b 16 noisy-room.wav
python3 - "$len" <<'PY'
import struct, sys, wave
rate, seconds = 48000, float(sys.argv[1])
frames = bytearray(int(rate * seconds) * 2)
for t in range(int(seconds // 3)):
    at = int((t * 3 + 1.5) * rate)
    struct.pack_into("<hh", frames, at * 2, 32767, -32767)
with wave.open("click-track.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(frames))
PY
sox demo.wav quiet12.wav vol -12dB
sox -m -v 1 quiet12.wav -v 1 click-track.wav -b 16 clicks.wav 2>/dev/null

lufs() {   # <file> <start s> <length s> ...: integrated loudness of those parts joined, LUFS
    local file=$1
    shift
    local parts=()
    while [ $# -gt 0 ]; do
        sox "$file" "part${#parts[@]}.wav" trim "$1" "$2"
        parts+=("part${#parts[@]}.wav")
        shift 2
    done
    sox "${parts[@]}" joined.wav
    ffmpeg -nostats -hide_banner -i joined.wav -af ebur128 -f null - 2>&1 | sed -n 's/^ *I: *\(-\?[0-9.]*\) LUFS/\1/p' | tail -1
}

evenness() {   # <file>: the gap or the noise's distance under the whole, LU (empty for other material)
    local t2 t4 t5
    read -r t2 t4 t5 < <(python3 -c "print(2 * $len, 4 * $len, 5 * $len)")
    case $(basename "$1" .wav) in
    *interview*)
        python3 -c "print(f'{$(lufs "$1" 0 "$t2" "$t4" "$len") - $(lufs "$1" "$t2" "$t2" "$t5" "$len"):.1f}')"
        ;;
    *chapter*)
        python3 -c "print(f'{$(lufs "$1" 0 "$t4") - $(lufs "$1" "$t4" "$t4"):.1f}')"
        ;;
    *noisy-room*)
        python3 -c "print(f'{$(lufs "$1" 0 "$t2") - $(lufs "$1" "$t2" 10):.1f}')"
        ;;
    esac
}

row() {   # <material> <file> <options...>
    local name=$1 file=$2
    shift 2
    "$tool" --quiet --force --json --gain-csv gain.csv "$@" "$file" out.wav >report.json 2>/dev/null || true
    ffmpeg -nostats -hide_banner -i out.wav -af ebur128=peak=true -f null - 2>ffmpeg.txt
    local before after
    before=$(evenness "$file")
    cp out.wav "delivered-$file"
    after=$(evenness "delivered-$file")
    python3 - "$name" "$*" "$before" "$after" <<'PY'
import csv, json, re, sys
name, options, before, after = sys.argv[1:]
f = json.load(open("report.json"))["files"][0]
rows = list(csv.DictReader(open("gain.csv")))
deep = sum(1 for r in rows if r.get("limiter_db") and float(r["limiter_db"]) < -3.0)
deep = f"{100.0 * deep / max(1, len(rows)):.1f} %"
even = f"{f['leveled']['shortTermSpreadLu']:.1f} / {f['delivered']['shortTermSpreadLu']:.1f}"
if before:
    even += f" | {float(before):.1f} → {float(after):.1f}"
else:
    even += " | "
b, d = f["before"], f["delivered"]
text = open("ffmpeg.txt").read().split("Summary:")[-1]
lufs = float(re.search(r"I:\s+(-?[\d.]+) LUFS", text).group(1))
peak = float(re.search(r"Peak:\s+(-?[\d.]+) dBFS", text).group(1))
delivered = f"{d['integratedLufs']:.2f}"
if d.get("targetReached") is False:
    delivered += f" ({d['shortfallLu']:.1f} LU short, warned)"
print(f"| {name} | {options} | {b['integratedLufs']:.1f} / {b['truePeakDbtp']:+.1f} | {delivered} | "
      f"{d['truePeakDbtp']:.2f} | {lufs:.1f} | {peak:.1f} | {d['largestReductionDb']:.1f} dB | "
      f"{d['limitingSeconds']:.1f} s | {deep} | {d['passes']} | {even} |")
PY
}

echo "| material | options | before LUFS / dBTP | delivered LUFS (libebur128) | dBTP (libebur128) | LUFS (ffmpeg) | dBTP (ffmpeg) | limiter, deepest | limiting | limiter under -3 dB | passes | spread leveled / delivered | gap or noise under voice |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
row demo demo.wav --loudness -16
row demo demo.wav --loudness -23
row demo demo.wav --true-peak -3
row "demo 44.1 stereo" demo441st.wav --preset podcast
row interview interview.wav --preset interview
row chapter chapter.wav --preset audiobook
row "noisy room" noisy-room.wav --preset noisy-room
row clicks clicks.wav --loudness -16
row clicks clicks.wav --preset broadcast
row "quiet 96" quiet96.wav --preset broadcast
