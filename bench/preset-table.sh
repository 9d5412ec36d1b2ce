#!/usr/bin/env bash
# The presets' before/after table: test material made from the demo voice, leveled with the defaults, a
# candidate setting and the preset's own leveler settings (delivery off: the leveler alone), measured by the
# tool's report and by ffmpeg's ebur128 filter on parts of the file. Prints one Markdown row per case.
#
#   bench/preset-table.sh [TOOL]       default: build/release/tarmeno
#
# Material (48 kHz mono, 16-bit): interview, the voice and the voice 10 dB down in turns (loud, loud, quiet,
# quiet, loud, quiet); chapter, the voice four times, then four times 8 dB down; noisy room, the voice twice
# over pink noise, then 10 s of the noise alone.
# Columns: spread, the standard deviation of the short-term loudness over speech (the report's); loudness
# range (LRA); gap, the integrated loudness of the loud turns or first half less that of the quiet turns or
# second half; for noisy room, how much louder the 10 s of noise alone came out.
# Needs sox, ffmpeg and python3.
set -euo pipefail
export SOX_OPTS=-R   # sox's dither in repeatable mode: the same material every run
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$here/build/release/tarmeno}")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

sox "$here/resources/demo-voice.flac" -r 48000 -c 1 demo.wav
len=$(soxi -D demo.wav)
sox demo.wav turn-down.wav vol -10dB
sox demo.wav demo.wav turn-down.wav turn-down.wav demo.wav turn-down.wav interview.wav
sox demo.wav demo.wav demo.wav demo.wav first.wav
sox first.wav second.wav vol -8dB
sox first.wav second.wav chapter.wav
sox -n -r 48000 -c 1 noise.wav synth "$(python3 -c "print($len * 2 + 10)")" pinknoise vol 0.004
sox demo.wav demo.wav voice.wav pad 0 10
sox -m -v 1 voice.wav -v 1 noise.wav -b 16 noisy-room.wav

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

gap() {   # <material> <file>: LU
    local t2 t4 t5
    read -r t2 t4 t5 < <(python3 -c "print(2 * $len, 4 * $len, 5 * $len)")
    case $1 in
    interview)   # loud turns 1, 2 and 5 against quiet turns 3, 4 and 6
        python3 -c "print(f'{$(lufs "$2" 0 "$t2" "$t4" "$len") - $(lufs "$2" "$t2" "$t2" "$t5" "$len"):.1f}')"
        ;;
    chapter)   # first half against second half
        python3 -c "print(f'{$(lufs "$2" 0 "$t4") - $(lufs "$2" "$t4" "$t4"):.1f}')"
        ;;
    noisy-room)   # the 10 s of noise alone
        lufs "$2" "$t2" 10
        ;;
    esac
}

row() {   # <material> <label> <leveler options...>
    local material=$1 label=$2
    shift 2
    "$tool" --quiet --force --json "$@" "$material.wav" out.wav >report.json 2>/dev/null
    local before after
    before=$(gap "$material" "$material.wav")
    after=$(gap "$material" out.wav)
    python3 - "$material" "$label" "$before" "$after" <<'PY'
import json, sys
material, label, before, after = sys.argv[1:]
f = json.load(open("report.json"))["files"][0]
b, a = f["before"], f["after"]
if material == "noisy-room":
    gap = f"noise alone lifted {float(after) - float(before):.1f} dB"
else:
    gap = f"{float(before):.1f} → {float(after):.1f}"
print(f"| {material.replace('-', ' ')} | {label} | {b['shortTermSpreadLu']:.1f} → {a['shortTermSpreadLu']:.1f} | "
      f"{b['loudnessRangeLu']:.1f} → {a['loudnessRangeLu']:.1f} | {gap} |")
PY
}

echo "| material | settings | spread | loudness range | gap |"
echo "|---|---|---|---|---|"
row interview "defaults (tol 3, range 3)"
row interview "tol 2, range 8" --tol 2 --range 8
row interview "**interview** (tol 1, range 10)" --tol 1 --range 10
row chapter "defaults"
row chapter "tol 2, range 6 (podcast, broadcast)" --tol 2 --range 6
row chapter "tol 1, range 9" --tol 1 --range 9
row chapter "tol 1, range 9, auto off, target -24" --tol 1 --range 9 --auto off --target -24
row chapter "**audiobook** (tol 0.5, range 9, target file)" --tol 0.5 --range 9 --target file
row noisy-room "defaults"
row noisy-room "tol 2, range 6" --tol 2 --range 6
row noisy-room "**noisy-room** leveler (tol 3, range 2)" --tol 3 --range 2
