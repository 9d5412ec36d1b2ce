#!/usr/bin/env python3
"""Instructions per stereo frame of one plug-in's callgrind profile, by kind of work.

    bench/lv2host/breakdown.py PROFILE FRAMES

PROFILE is a callgrind.out.<n> written by `tarmeno_lv2_bench --callgrind` (ours is the one whose label is
"Tarmeno (this build)"; FRAMES is the frame count the benchmark printed in passes.txt). Needs a build with
symbols (-g) so that callgrind can name source lines. Each annotated line of the engine goes to one kind by
what its code does; the maths library's functions go by name; what lies outside processBlock is the host and
the wrapper.
"""
import re
import subprocess
import sys

KINDS = [
    # (kind, pattern on the source line); first match wins
    ("K-weighting filters", r"\bz1 = |\bz2 = |const float y = b0|\bLanes y = |step \(|\.step|gather|measurable|"
                            r"std::abs|fromRawArray|copyToRawArray|squares|weighted"),
    ("squares of the weighted samples", r"\by[01] \* y[01]|\bs = s \+|\bso = so \+|f\.s = f\.s"),
    ("integrators (fast, long, slow, output)", r"\bfast = k\.|longMs = k\.|slow = k\.|outMs = k\.|moveFast|"
                                               r"moveOutput|fastMs = aFast|outputMs = aFast|Move\b|Moves\[|moveGated|"
                                               r"aFastFirst"),
    # Comparisons of loudness settled without a logarithm: on bounds from a float's bits (earlier builds), or on
    # the mean squares against factors (surelyOver, surelyUnder).
    ("loudness compared without a logarithm", r"log2Below|lufsLowerBound|lufsUpperBound|meanSquare \+ 1\.0e-12f;|"
                                              r"bits, &m|\+ \(0\.26f|dbPerLog2|Argument \* k\.|Argument [<>] |"
                                              r"reference \* k\.|loudnessArgument|surelyOver|surelyUnder"),
    # The engine's own log10 and power of ten (plugin/PowersOfTen.h), line by line, or the maths library's.
    ("logarithms (log10f and its call)", r"log10|toLufs|std::clamp|0x3f3504f3|const auto m = |m - 1\.0|"
                                         r"t / \(t \+ 2\.0\)|s \* s;|p \* z|0\.30102999566398119521"),
    ("power of ten (powf and its call)", r"pow|roundingShift|3\.3219280948873623479|p \* r|<< 52|0x7fffffffu|"
                                         r"magnitude|const auto n = |bitsAs<std::uint32_t> \(y\)|linearGain|"
                                         r"audible|factorBits|0xc2c80000"),
    ("gain smoothing and applying", r"gain = gain \*|out[01]v? = |ch[01]\[i\] = |k\.ch[01]\[i\] = |gainLinear|"
                                    r"sameBits|gainForLinear|ch[01]\[start \+ j\] = |gains\[j\] = (d\.)?gain"),
]


def annotate(profile):
    out = subprocess.run(["callgrind_annotate", "--auto=yes", "--show-percs=no", "--context=0", "--inclusive=no",
                          "--threshold=100", profile], capture_output=True, text=True, check=True).stdout
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    profile, frames = sys.argv[1], float(sys.argv[2])
    text = annotate(profile)

    total = float(re.search(r"^([\d,]+)\s+\(?.*PROGRAM TOTALS", text, re.M).group(1).replace(",", ""))
    inclusive = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--show-percs=no", "--threshold=100", profile],
                               capture_output=True, text=True, check=True).stdout
    process = 0.0
    for line in inclusive.splitlines():
        m = re.match(r"\s*([\d,]+)\s+.*TarmenoProcessor::processBlock\(", line)
        if m:
            process = max(process, float(m.group(1).replace(",", "")))

    sums = {kind: 0.0 for kind, _ in KINDS}
    sums["gate, gain decision, loop and the rest"] = 0.0
    libm = {"logarithms (log10f and its call)": 0.0, "power of ten (powf and its call)": 0.0}

    # Functions of the maths library, by name (exclusive counts).
    section = text.split("file:function", 1)[1].split("-- Auto-annotated source", 1)[0]
    for line in section.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(\S.*)$", line)
        if not m:
            continue
        count, where = float(m.group(1).replace(",", "")), m.group(2)
        if "libm.so" in where or "math_config.h" in where:
            key = "power of ten (powf and its call)" if "pow" in where else "logarithms (log10f and its call)"
            libm[key] += count

    # Engine lines, by what they do; call lines ("=>") are left out, their callees were counted above.
    # The annotated sources end where callgrind_annotate lists files it could not find and its own totals.
    annotated = re.split(r"^-+\n(?:The following files chosen|Ir\s*\n-+\n[\d,]+\s+events annotated)", text, flags=re.M)[0]
    for block in annotated.split("-- Auto-annotated source: ")[1:]:
        source = block.splitlines()[0]
        if not re.search(r"plugin/|juce_dsp/|mmintrin\.h|c\+\+/.*/(cmath|std_abs\.h|stl_algobase\.h)", source):
            continue
        simd = "juce_dsp/" in source or "mmintrin.h" in source   # SIMD register operations: the filters
        for line in block.splitlines()[1:]:
            m = re.match(r"\s*([\d,]+)\s{2}(.*)$", line)
            if not m or m.group(2).lstrip().startswith("=>"):
                continue
            count, code = float(m.group(1).replace(",", "")), m.group(2)
            if "juce_FloatVectorOperations" in code or "ScopedNoDenormals" in code:
                continue
            if simd:
                sums["K-weighting filters"] += count
                continue
            for kind, pattern in KINDS:
                if re.search(pattern, code):
                    sums[kind] += count
                    break
            else:
                if "__builtin_expf" in code:
                    sums["gate, gain decision, loop and the rest"] += count
                elif "__builtin_log10f" in code:
                    sums["logarithms (log10f and its call)"] += count
                elif "__builtin_powf" in code:
                    sums["power of ten (powf and its call)"] += count
                else:
                    sums["gate, gain decision, loop and the rest"] += count
    for key, value in libm.items():
        sums[key] += value

    # Calls into the maths library per frame, from the call lines ("=> file:function (Nx)").
    calls = {"log10f": 0, "powf": 0}
    for m in re.finditer(r"^\s*[\d,]+\s+=> \S*:(\w+) \(([\d,]+)x\)", annotated, re.M):
        name = "log10f" if "log10f" in m.group(1) else ("powf" if "powf" in m.group(1) else None)
        if name:
            calls[name] += int(m.group(2).replace(",", ""))

    print(f"{'kind of work':48s} {'instr/frame':>12s}")
    counted = 0.0
    for kind, value in sums.items():
        counted += value
        print(f"{kind:48s} {value / frames:12.1f}")
    other = process - counted
    print(f"{'other code under processBlock':48s} {other / frames:12.1f}")
    print(f"{'host and wrapper (outside processBlock)':48s} {(total - process) / frames:12.1f}")
    print(f"{'total':48s} {total / frames:12.1f}")
    print(f"calls per frame: log10f {calls['log10f'] / frames:.3f}, powf {calls['powf'] / frames:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
