#!/usr/bin/env bash
# Plants plausible single faults in the product, one at a time, and reports whether the suites that should
# notice each one do. Run by hand before calling work on a tested area done; too slow for CI.
#
#   scripts/mutants.sh              every fault in the list below
#   scripts/mutants.sh gate graph   only the faults whose name contains one of these words
#   scripts/mutants.sh --list       the list, without building anything (words after it filter it too)
#
# The faults go into a scratch copy of the committed HEAD (a detached git worktree in build/mutants/tree, with
# its own Debug build in build/mutants/tree/build/test laid out like build/test, so ccache serves the
# framework's objects): uncommitted changes are not part of the run. Each fault is applied, the targets it
# names are built incrementally, its suites run (ctest, stopping at the first failure), and the fault is
# reverted. Outcomes: "caught" (a suite failed), "MISSED" (every suite passed), "n/a" (its text is no longer in
# the sources, or in more than one place), "no build" (the fault does not compile: a broken entry). The
# suites are first run once without any fault; a suite that fails then makes its faults "baseline red".
# Exit status: 0 if nothing was missed, 1 otherwise. Results also go to build/mutants/results.txt.
#
# A fault is an entry below: a line "@ name | build targets | ctest regex", then one or more edits, each a
# line "in <file globs>" (** spans folders), a line "- <text>" and a line "+ <replacement>" (nothing after
# the "+" deletes the text).
# The text must occur exactly once in all files the globs match, so the entry survives code moving between
# files. The engine's faults run against the behaviour suites only, not the bit-exact comparison with the
# plain reference leveler: that comparison catches any change made on one side, so these stand for a
# misreading that the reference shares, which only a test written from the behaviour can notice.
set -uo pipefail
root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
cd "$root"
work=${MUTANTS_DIR:-$root/build/mutants}
tree=$work/tree
build=$tree/build/test
jobs=${JOBS:-2}
testTimeout=${MUTANT_TEST_TIMEOUT:-900}

list=$(sed -n '/^__MUTANTS__$/,$p' "$0" | tail -n +2)

# Prints "name<TAB>targets<TAB>regex" per fault matching the filters.
selected()
{
    awk -F'|' -v filters="$*" '
        /^@/ {
            name = $1; sub (/^@ */, "", name); sub (/ *$/, "", name)
            targets = $2; gsub (/^ +| +$/, "", targets)
            regex = $3; for (i = 4; i <= NF; ++i) regex = regex "|" $i; gsub (/^ +| +$/, "", regex)
            keep = filters == ""
            n = split (filters, f, " ")
            for (i = 1; i <= n; ++i) if (index (name, f[i]) > 0) keep = 1
            if (keep) print name "\t" targets "\t" regex
        }' <<< "$list"
}

# apply|revert <name>: plants the fault in the scratch tree or takes it out again. Exit 3 when an edit's
# text is missing or not unique (the message says which).
edit()
{
    python3 -c "$applier" "$1" "$2" "$tree" <<< "$list"
}
read -r -d '' applier <<'PY'
import glob, os, subprocess, sys
action, name, tree = sys.argv[1:4]
entries, current = {}, None
for line in sys.stdin.read().splitlines():
    if line.startswith("@"):
        current = line[1:].split("|")[0].strip()
        entries[current] = []
    elif current and line.startswith("in "):
        entries[current].append({"globs": line[3:].split()})
    elif current and line.startswith("- "):
        entries[current][-1]["old"] = line[2:]
    elif current and (line.startswith("+ ") or line == "+"):
        entries[current][-1]["new"] = line[2:]
edits = entries[name]
files = set()
for e in edits:
    for g in e["globs"]:
        files.update(glob.glob(os.path.join(tree, g), recursive=True))
if action == "revert":
    rel = [os.path.relpath(f, tree) for f in sorted(files)]
    subprocess.run(["git", "-C", tree, "checkout", "--quiet", "--"] + rel, check=True)
    sys.exit(0)
plan = []
for e in edits:
    hits = []
    for g in e["globs"]:
        for f in sorted(set(glob.glob(os.path.join(tree, g), recursive=True))):
            n = open(f, encoding="utf-8").read().count(e["old"])
            hits += [f] * n
    if len(hits) != 1:
        where = "nowhere" if not hits else "%d times" % len(hits)
        print("text found %s: %s" % (where, e["old"]))
        sys.exit(3)
    plan.append((hits[0], e["old"], e["new"]))
for f, old, new in plan:
    text = open(f, encoding="utf-8").read()
    open(f, "w", encoding="utf-8").write(text.replace(old, new, 1))
PY

# Runs the suites matching a regex; prints the first failing test, if any. Exit status as ctest's.
suites()
{
    local out status
    out=$(timeout "$testTimeout" ctest --test-dir "$build" -R "$1" --stop-on-failure --no-tests=error 2>&1)
    status=$?
    if ! grep -q "tests passed\|tests failed" <<< "$out"; then
        echo "ran no test (regex $1)"
        return 2
    fi
    # The first test that failed (a disabled test shows as "Not Run" and is no failure).
    sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*\(Failed\|Exception\|Timeout\).*/\1 (\2)/p' <<< "$out" | head -1
    return $status
}

if [ "${1:-}" = "--list" ]; then
    shift
    selected "$@" | cut -f1,3 | column -t -s$'\t'
    exit 0
fi

mapfile -t rows < <(selected "$@")
if [ ${#rows[@]} -eq 0 ]; then
    echo "mutants: no fault matches: $*" >&2
    exit 2
fi

# The scratch tree at HEAD, its dependencies linked, its build configured like the project's own.
head=$(git rev-parse HEAD)
mkdir -p "$work"
if [ ! -e "$tree/.git" ]; then
    git worktree add --quiet --detach "$tree" "$head"
else
    git -C "$tree" checkout --quiet --force --detach "$head"
fi
[ -e "$tree/.deps" ] || ln -s "$(readlink -f "$root/.deps")" "$tree/.deps"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARMENO_TESTS=ON > "$work/configure.log" ||
        { echo "mutants: configuring the scratch build failed, see $work/configure.log" >&2; exit 2; }
fi

allTargets=$(printf '%s\n' "${rows[@]}" | cut -f2 | tr ' ' '\n' | sort -u | tr '\n' ' ')
echo "mutants: ${#rows[@]} faults on $(git log -1 --format='%h %s' "$head" | cut -c1-70)"
echo "mutants: building $allTargets in $build"
if ! cmake --build "$build" -j"$jobs" --target $allTargets > "$work/build.log" 2>&1; then
    echo "mutants: the unmodified tree does not build, see $work/build.log" >&2
    exit 2
fi

declare -A red
mapfile -t regexes < <(printf '%s\n' "${rows[@]}" | cut -f3 | sort -u)
for regex in "${regexes[@]}"; do
    if ! failing=$(suites "$regex"); then
        red[$regex]=$failing
        echo "mutants: without any fault, the suites $regex already fail: $failing"
    fi
done

results=$work/results.txt
: > "$results"
missed=0
for row in "${rows[@]}"; do
    IFS=$'\t' read -r name targets regex <<< "$row"
    start=$SECONDS
    if [ -n "${red[$regex]+x}" ]; then
        outcome="baseline red"
        detail=${red[$regex]}
    elif ! detail=$(edit apply "$name"); then
        outcome="n/a"
    elif ! cmake --build "$build" -j"$jobs" --target $targets > "$work/$name.build.log" 2>&1; then
        outcome="no build"
        detail="see $work/$name.build.log"
    elif detail=$(suites "$regex"); then
        outcome="MISSED"
        detail="$regex all pass"
        missed=$((missed + 1))
    else
        outcome="caught"
    fi
    edit revert "$name" > /dev/null
    line=$(printf '%-12s %-34s %4ds  %s' "$outcome" "$name" $((SECONDS - start)) "$detail")
    echo "$line" | tee -a "$results"
done
# Leave the scratch build matching HEAD, so that the next run starts from objects that are up to date.
cmake --build "$build" -j"$jobs" --target $allTargets > "$work/build.log" 2>&1

echo "mutants: $(grep -c '^caught' "$results") caught, $missed missed, $(grep -vc '^caught\|^MISSED' "$results") not run (details in $results)"
[ $missed -eq 0 ]
exit

__MUTANTS__
# The engine, the detector and the history rings.
@ rise-time-constant-6x | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- (float) (4.0 * speedSamples)
+ (float) (6.0 * speedSamples)

@ fall-time-constant-0.6x | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- (float) (0.5 * speedSamples)
+ (float) (0.6 * speedSamples)

@ slow-time-constant-5x | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- (float) (6.0 * speedSamples)
+ (float) (5.0 * speedSamples)

@ detector-speed-1.2x | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- (double) (0.001f * speed) * fs
+ (double) (0.0012f * speed) * fs

@ relative-gate-12dB | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- relativeGateDb = 15.0f
+ relativeGateDb = 12.0f

@ relative-gate-17dB | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- relativeGateDb = 15.0f
+ relativeGateDb = 17.0f

@ absolute-gate-60LUFS | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- absoluteGateLufs = -50.0f
+ absoluteGateLufs = -60.0f

@ absolute-gate-48LUFS | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- absoluteGateLufs = -50.0f
+ absoluteGateLufs = -48.0f

@ hold-3.5s | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- (int) (4.0 * fs)
+ (int) (3.5 * fs)

@ history-interval-plus-one | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- return (int) (intervalSeconds * sampleRate);
+ return (int) (intervalSeconds * sampleRate) + 1;

@ priming-after-0.5s | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- gatedSeconds > 0.3
+ gatedSeconds > 0.5

@ long-term-capped-at-10s | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- juce::jlimit (0.4, 20.0, gatedSeconds)
+ juce::jlimit (0.4, 10.0, gatedSeconds)

@ gain-directions-swapped | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- if (gain > want)
+ if (gain < want)

@ range-clamp-removed | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- return want < -k.range ? -k.range : std::min (k.range, want);
+ return want;

@ third-channel-kept | processor_tests | ^(Engine|Detector|TimeConstants|Gate|History|Shell|RealTime)\.
in plugin/**/*.cpp plugin/**/*.h
- buffer.clear (c, 0, n);
+ (void) c;

@ meter-target-not-published | processor_tests | ^(Engine|Detector|TimeConstants|Gate|History|Shell)\.
in plugin/**/*.cpp plugin/**/*.h
- meterTarget.store (result.effTarget);
+

@ auto-history-target-before-priming | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- isPrimed ? effTarget : (autoTarget ? History::noData : effTarget)
+ isPrimed ? effTarget : History::noData

@ bypass-off-keeps-leveling-gain | dsp_tests | ^(Engine|Detector|TimeConstants|Gate|History)\.
in plugin/**/*.cpp plugin/**/*.h
- if constexpr (bypass)
+ if constexpr (false)

# The accessors the editor reads.
@ gain-text-plus-only-above-zero | processor_tests | ^(Shell|Engine)\.
in plugin/**/*.cpp plugin/**/*.h
- return (g >= 0.0f ? "+" : "")
+ return (g > 0.0f ? "+" : "")

@ gain-range-without-floor | processor_tests window_tests | ^(Shell|LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- return std::max (rangeValue->load(), 1.0f);
+ return rangeValue->load();

@ target-manual-inverted | processor_tests window_tests | ^(Shell|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- return autoValue->load() < 0.5f;
+ return autoValue->load() > 0.5f;

# The state codec.
# (Removing the clamp of a restored value to its range is no fault: the parameter's range clamps it again.)
@ state-value-missing-read-as-zero | processor_tests hardening_tests | ^(Shell|Compatibility)\.
in plugin/**/*.cpp plugin/**/*.h
- if (child.isValid() && child.hasProperty ("value"))
+ if (child.isValid())

@ state-tag-case-sensitive | processor_tests hardening_tests | ^(Shell|Compatibility)\.
in plugin/**/*.cpp plugin/**/*.h
- ! stored.getTagName().equalsIgnoreCase (parameters.state.getType().toString())
+ stored.getTagName() != parameters.state.getType().toString()

@ state-non-finite-accepted | processor_tests hardening_tests | ^(Shell|Compatibility)\.
in plugin/**/*.cpp plugin/**/*.h
- if (std::isfinite (v))
+ if (true)

# The graph and the window that holds it.
@ graph-target-from-oldest-slot | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- processor.historyTarget[r.slot (points - 1)]
+ processor.historyTarget[r.slot (0)]

@ graph-repaint-timer-removed | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- looks.start (
+ (void) (

@ graph-default-axis-minus-18 | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- axisTargetWithoutTarget = -20.0f
+ axisTargetWithoutTarget = -18.0f

@ graph-axis-36dB | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- axisAboveTarget = 14.0f
+ axisAboveTarget = 12.0f

@ graph-strip-40-percent | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- stripH (0.36f * bodyH),
+ stripH (0.40f * bodyH),

@ graph-plot-margin-10 | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- std::min (bodyW - gutter, 6.0f)
+ std::min (bodyW - gutter, 10.0f)

@ graph-gain-scale-1.25 | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- gainAxisMargin = 1.15f
+ gainAxisMargin = 1.25f

@ graph-readout-sides-swapped | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- boost ? layout.stripBottom - 17.0f : layout.stripY + 4.0f
+ boost ? layout.stripY + 4.0f : layout.stripBottom - 17.0f

@ window-240-taller | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- editor->getHeight() + 250
+ editor->getHeight() + 240

@ graph-not-overlapping-editor | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- editor->getHeight() - 4, getWidth(), 254
+ editor->getHeight(), getWidth(), 250

# The generic editor and its look.
@ editor-refresh-timer-removed | editor_tests | ^(Refresh|Painting|Binding|Layout)\.
in zem/**/*.h
- looks.startHz (30);
+

@ editor-row-height-120 | editor_tests | ^(Refresh|Painting|Binding|Layout|Reading)\.
in zem/**/*.h
- rowHeight = 126;
+ rowHeight = 120;

# The look.
@ look-value-arc-to-the-end | look_tests | ^(KnobLook|ButtonLook|ComboBoxLook|ColourTable)\.
in zem/**/*.h
- rotaryStartAngle, angle, true);
+ rotaryStartAngle, rotaryEndAngle, true);

@ look-needle-turned-backwards | look_tests | ^(KnobLook|ButtonLook|ComboBoxLook|ColourTable)\.
in zem/**/*.h
- turn (c, -sn, cx, sn, c, cy);
+ turn (c, sn, cx, -sn, c, cy);

@ look-flat-marker-ignored | look_tests | ^(KnobLook|ButtonLook|ComboBoxLook|ColourTable)\.
in zem/**/*.h
- if (button.getProperties().contains (buttonStyle::flat))
+ if (false)

@ look-power-symbol-gap-moved | look_tests | ^(KnobLook|ButtonLook|ComboBoxLook|ColourTable)\.
in zem/**/*.h
- ring.addCentredArc (cx, cy, r, r, 0.0f, 0.62f, 5.6631856f, true);
+ ring.addCentredArc (cx, cy, r, r, 0.0f, 0.0f, 5.0431856f, true);

# The scaled window and its size file.
@ size-file-renamed | look_tests window_tests | ^(WindowSize|ScaledWindow|Window)\.
in zem/**/*.h
- .getChildFile ("window-size.txt")
+ .getChildFile ("window_size.txt")

@ size-folder-renamed | look_tests window_tests | ^(WindowSize|ScaledWindow|Window)\.
in zem/**/*.h
- .getChildFile ("Velmorane")
+ .getChildFile ("velmorane")

@ size-cycle-skips-75 | look_tests window_tests | ^(WindowSize|ScaledWindow|Window)\.
in zem/**/*.h
- (scale > 0.8f ? 0.75f : 1.0f)
+ (scale > 0.8f ? 1.0f : 1.0f)

@ size-bar-24px | look_tests window_tests | ^(WindowSize|ScaledWindow|Window)\.
in zem/**/*.h
- kBarHeight = 26;
+ kBarHeight = 24;

@ size-75-not-read | look_tests window_tests | ^(WindowSize|ScaledWindow|Window)\.
in zem/**/*.h
- (percent == 75 ? 0.75f : 1.0f)
+ (percent == 76 ? 0.75f : 1.0f)

@ size-wrapper-ignores-inner-resize | look_tests window_tests | ^(WindowSize|ScaledWindow|Window)\.
in zem/**/*.h
- if (child == inner.get() && ! applying)
+ if (child == inner.get() && applying)

# The constants of zem/ and the window's timers: colours, alphas, sizes, intervals; each a value off by a little.
@ palette-bg-blue-off | look_tests | ^(ColourTable|ButtonLook|ComboBoxLook|KnobLook)\.
in zem/**/*.h
- kBg { 0xff10131c }
+ kBg { 0xff10131f }

@ palette-panel-blue-off | look_tests | ^(ColourTable|ButtonLook|ComboBoxLook|KnobLook)\.
in zem/**/*.h
- kPanel { 0xff181d2a }
+ kPanel { 0xff181d30 }

@ palette-cyan-blue-off | look_tests | ^(ColourTable|ButtonLook|ComboBoxLook|KnobLook)\.
in zem/**/*.h
- kCyan { 0xff19f0d8 }
+ kCyan { 0xff19f0c8 }

@ palette-cream-blue-off | look_tests | ^(ColourTable|ButtonLook|ComboBoxLook|KnobLook)\.
in zem/**/*.h
- kCream { 0xfff7ecd2 }
+ kCream { 0xfff7ecc2 }

@ palette-blue-green-off | editor_tests | ^(Binding|Layout|Painting|Refresh)\.
in zem/**/*.h
- kBlue { 0xff3d8bff }
+ kBlue { 0xff3d80ff }

@ palette-orange-green-off | editor_tests | ^(Binding|Layout|Painting|Refresh)\.
in zem/**/*.h
- kOrange { 0xffff9f43 }
+ kOrange { 0xffff9043 }

@ look-box-outline-alpha-halved | look_tests | ^(ColourTable|ComboBoxLook|ButtonLook)\.
in zem/**/*.h
- outlineColourId, kCyan.withAlpha ((juce::uint8) 0x80)
+ outlineColourId, kCyan.withAlpha ((juce::uint8) 0x40)

@ look-menu-highlight-alpha-halved | look_tests | ^(ColourTable|ComboBoxLook|ButtonLook)\.
in zem/**/*.h
- kCyan.withAlpha ((juce::uint8) 0x4c)
+ kCyan.withAlpha ((juce::uint8) 0x26)

@ look-chevron-alpha-dimmer | look_tests | ^(ColourTable|ComboBoxLook|ButtonLook)\.
in zem/**/*.h
- (box.isEnabled() ? 0xe6 : 0x33)
+ (box.isEnabled() ? 0xb3 : 0x33)

@ look-box-corner-3 | look_tests | ^(ColourTable|ComboBoxLook|ButtonLook)\.
in zem/**/*.h
- g.fillRoundedRectangle (r, 5.0f);
+ g.fillRoundedRectangle (r, 3.0f);

@ look-knob-shadow-edge-alpha-halved | look_tests | ^(KnobLook)\.
in zem/**/*.h
- 0.92, juce::Colour (0x73000000)
+ 0.92, juce::Colour (0x39000000)

@ look-knob-shadow-4px-lower | look_tests | ^(KnobLook)\.
in zem/**/*.h
- const float sy = cy + 3.5f;
+ const float sy = cy + 7.5f;

@ look-knob-arc-stroke-3px | look_tests | ^(KnobLook)\.
in zem/**/*.h
- arcStroke (5.0f,
+ arcStroke (3.0f,

@ look-knob-track-brighter | look_tests | ^(KnobLook)\.
in zem/**/*.h
- kPanel.brighter (0.25f)
+ kPanel.brighter (0.4f)

@ look-knob-body-top-colour | look_tests | ^(KnobLook)\.
in zem/**/*.h
- juce::Colour (0xff4a546c)
+ juce::Colour (0xff4a5480)

@ look-knob-body-4px-smaller | look_tests | ^(KnobLook)\.
in zem/**/*.h
- bodyR = (s - 22.0f) / 2.0f;
+ bodyR = (s - 30.0f) / 2.0f;

@ look-knob-face-light-colour | look_tests | ^(KnobLook)\.
in zem/**/*.h
- lit (juce::Colour (0xff353d52)
+ lit (juce::Colour (0xff454d62)

@ look-knob-rim-light-alpha-halved | look_tests | ^(KnobLook)\.
in zem/**/*.h
- g.setColour (juce::Colour (0x29ffffff));
+ g.setColour (juce::Colour (0x14ffffff));

@ look-knob-rim-shade-alpha-halved | look_tests | ^(KnobLook)\.
in zem/**/*.h
- g.setColour (juce::Colour (0x59000000));
+ g.setColour (juce::Colour (0x2c000000));

@ look-knob-halo-alpha-halved | look_tests | ^(KnobLook)\.
in zem/**/*.h
- g.setColour (juce::Colour (0x73000000));
+ g.setColour (juce::Colour (0x39000000));

@ look-knob-needle-4px-wide | look_tests | ^(KnobLook)\.
in zem/**/*.h
- needle.addRoundedRectangle (-1.5f, -(faceR - 3.0f), 3.0f, faceR / 2.0f, 1.5f);
+ needle.addRoundedRectangle (-2.0f, -(faceR - 3.0f), 4.0f, faceR / 2.0f, 1.5f);

@ look-button-shadow-alpha-halved | look_tests | ^(ButtonLook)\.
in zem/**/*.h
- g.setColour (juce::Colour (0x61000000));
+ g.setColour (juce::Colour (0x30000000));

@ look-button-corner-4 | look_tests | ^(ButtonLook)\.
in zem/**/*.h
- juce::jmin (r.getHeight() / 2.0f, 6.0f);
+ juce::jmin (r.getHeight() / 2.0f, 4.0f);

@ look-button-gradient-stronger | look_tests | ^(ButtonLook)\.
in zem/**/*.h
- base.darker (on ? 0.14f : 0.2f);
+ base.darker (on ? 0.14f : 0.4f);

@ look-button-sheen-alpha-doubled | look_tests | ^(ButtonLook)\.
in zem/**/*.h
- (on ? 0x38ffffffu : 0x12ffffffu)
+ (on ? 0x38ffffffu : 0x24ffffffu)

@ look-flat-corner-3 | look_tests | ^(ButtonLook)\.
in zem/**/*.h
- g.fillRoundedRectangle (r, 6.0f);
+ g.fillRoundedRectangle (r, 3.0f);

@ look-flat-outline-alpha-halved | look_tests | ^(ButtonLook)\.
in zem/**/*.h
- kCream.withAlpha ((juce::uint8) 0x52)
+ kCream.withAlpha ((juce::uint8) 0x29)

@ look-power-symbol-13-to-15 | look_tests | ^(ButtonLook)\.
in zem/**/*.h
- juce::jmin (h - 10.0f, 13.0f)
+ juce::jmin (h - 10.0f, 15.0f)

@ editor-look-interval-doubled | editor_tests window_tests | ^(Refresh|Window)\.
in zem/**/*.h
- looks.startHz (30);
+ looks.startHz (15);

@ editor-cell-width-100 | editor_tests | ^(Refresh|Painting|Binding|Layout|Reading)\.
in zem/**/*.h
- cellWidth = 104;
+ cellWidth = 100;

@ editor-fader-row-200 | editor_tests | ^(Refresh|Painting|Binding|Layout|Reading)\.
in zem/**/*.h
- faderRowHeight = 210;
+ faderRowHeight = 200;

@ editor-left-panel-186 | editor_tests | ^(Refresh|Painting|Binding|Layout|Reading)\.
in zem/**/*.h
- leftPanel = 190;
+ leftPanel = 186;

@ editor-header-44 | editor_tests | ^(Refresh|Painting|Binding|Layout|Reading)\.
in zem/**/*.h
- header = 48;
+ header = 44;

@ editor-bottom-margin-52 | editor_tests | ^(Refresh|Painting|Binding|Layout|Reading)\.
in zem/**/*.h
- contentHeight + 56
+ contentHeight + 52

@ editor-gain-meter-wider | editor_tests | ^(Refresh|Painting|Binding|Layout|Reading)\.
in zem/**/*.h
- juce::jmax (cw - 48, 0)
+ juce::jmax (cw - 40, 0)

@ editor-title-font-20 | editor_tests | ^(Painting)\.
in zem/**/*.h
- titleFont (juce::FontOptions (22.0f
+ titleFont (juce::FontOptions (20.0f

@ editor-latency-alpha-halved | editor_tests | ^(Painting)\.
in zem/**/*.h
- kCream.withAlpha ((juce::uint8) 115)
+ kCream.withAlpha ((juce::uint8) 57)

@ editor-latency-font-12 | editor_tests | ^(Painting)\.
in zem/**/*.h
- g.setFont (juce::FontOptions (10.5f, juce::Font::bold));
+ g.setFont (juce::FontOptions (12.0f, juce::Font::bold));

@ editor-label-font-15 | editor_tests | ^(Painting|Layout|Binding)\.
in zem/**/*.h
- c.label.setFont (juce::FontOptions (13.0f
+ c.label.setFont (juce::FontOptions (15.0f

@ editor-section-font-13 | editor_tests | ^(Painting)\.
in zem/**/*.h
- g.setFont (juce::FontOptions (15.0f, juce::Font::bold));
+ g.setFont (juce::FontOptions (13.0f, juce::Font::bold));

@ editor-section-rule-alpha-halved | editor_tests | ^(Painting)\.
in zem/**/*.h
- kCyan.withAlpha ((juce::uint8) 89)
+ kCyan.withAlpha ((juce::uint8) 44)

@ editor-group-fill-alpha-doubled | editor_tests | ^(Painting)\.
in zem/**/*.h
- kCyan.withAlpha ((juce::uint8) 8)
+ kCyan.withAlpha ((juce::uint8) 16)

@ editor-group-outline-alpha-halved | editor_tests | ^(Painting)\.
in zem/**/*.h
- kCyan.withAlpha ((juce::uint8) 46)
+ kCyan.withAlpha ((juce::uint8) 23)

@ editor-meter-text-font-14 | editor_tests | ^(Painting)\.
in zem/**/*.h
- g.setFont (juce::FontOptions (12.0f, juce::Font::plain));
+ g.setFont (juce::FontOptions (14.0f, juce::Font::plain));

@ editor-dormant-alpha-0.5 | editor_tests | ^(Binding|Layout)\.
in zem/**/*.h
- slider->setAlpha (0.38f);
+ slider->setAlpha (0.5f);

@ editor-disabled-label-alpha-0.6 | editor_tests | ^(Refresh|Binding)\.
in zem/**/*.h
- c->label.setAlpha (on ? 1.0f : 0.45f);
+ c->label.setAlpha (on ? 1.0f : 0.6f);

@ editor-switched-off-knob-alpha-0.5 | editor_tests | ^(Binding|Layout)\.
in zem/**/*.h
- slider->setAlpha (off ? 0.35f : 1.0f);
+ slider->setAlpha (off ? 0.5f : 1.0f);

@ editor-fader-track-colour | editor_tests | ^(Binding|Painting)\.
in zem/**/*.h
- juce::Colour (0xff3a3f4d)
+ juce::Colour (0xff3a3f5d)

@ editor-neon-glow-opacity | editor_tests | ^(Neon)\.
in zem/**/*.h
- violet, 0.24f * 0.55f
+ violet, 0.12f * 0.55f

@ size-bar-line-alpha-doubled | look_tests | ^(WindowSize)\.
in zem/**/*.h
- kCream.withAlpha ((juce::uint8) 0x0f)
+ kCream.withAlpha ((juce::uint8) 0x1e)

@ size-button-text-alpha | look_tests | ^(WindowSize)\.
in zem/**/*.h
- kCream.withAlpha ((juce::uint8) 0xb2)
+ kCream.withAlpha ((juce::uint8) 0xff)

@ size-button-2px-taller | look_tests | ^(WindowSize)\.
in zem/**/*.h
- getWidth() - 50, 4, 44, 18
+ getWidth() - 50, 4, 44, 20

@ timer-period-in-tenths | editor_tests window_tests | ^(Refresh|Rest)\.
in zem/**/*.h
- (long) (due % 1000000000) } };
+ (long) (due % 1000000000 / 10) } };

@ graph-look-interval-doubled | window_tests | ^(LevelerGraph|Window)\.
in plugin/**/*.cpp plugin/**/*.h
- History::intervalSeconds * 1000.0)
+ History::intervalSeconds * 2000.0)

# The command-line tool (run as a process by its suites).
@ cli-interrupt-exit-1 | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- return 128 + signal;
+ return 1;

@ cli-interrupt-handler-missing | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- sigaction (signal, &action, nullptr);
+ (void) signal;

@ cli-failure-exit-0 | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- return t.failed > 0 ? 1 : checkFailed > 0 ? 3 : 0;
+ return checkFailed > 0 ? 3 : 0;

@ cli-demo-written-elsewhere | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- getChildFile ("tarmeno-demo.wav")
+ getChildFile ("demo.wav")

@ cli-name-clash-unchecked | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- if (auto it = claimed.find (key); it != claimed.end())
+ if (auto it = claimed.find (key); false)

@ cli-progress-off-the-terminal | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- ! options.quiet && isatty (fileno (stderr)) != 0
+ ! options.quiet

@ cli-summary-counts-failures | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- line << "Leveled " << t.leveled << " of "
+ line << "Leveled " << t.leveled + t.failed << " of "

@ cli-bypass-switch-ignored | cli_tests | ^(Cli|Tool)
in tools/**/*.cpp tools/**/*.h
- if (param.isSwitch())
+ if (param.isSwitch() && &param != &parameters::bypass)
