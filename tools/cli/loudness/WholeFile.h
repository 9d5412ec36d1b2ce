#pragma once

#include "plugin/Parameters.h"
#include "tools/cli/io/AudioFile.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <utility>
#include <vector>

namespace cli
{
/** The range of the leveler's target, LUFS: a file measured outside it is leveled toward the nearer end. */
constexpr double lowestTargetLufs = parameters::target.min, highestTargetLufs = parameters::target.max;

/** Reads `reader` to its end through a loudness meter: the whole file's gated integrated loudness (BS.1770),
    LUFS; NaN when nothing passes the gates (silence, under 0.4 s of sound), the meter refuses the layout, or
    `cancel` is set meanwhile. */
double wholeFileLoudness (AudioReader& reader, const std::atomic<bool>* cancel);

/** Points the leveling at the whole file's own level: measures what `firstRead` holds (a reader of the same
    input, used up here) and appends to `parameters` auto target off and the target at that loudness, clamped
    to the target's range. Returns a line for the report when the target is not the file's loudness (clamped,
    or not measurable: the automatic target then stays on), else an empty string. */
juce::String aimAtWholeFile (AudioReader& firstRead, std::vector<std::pair<juce::String, float>>& parameters,
                             const std::atomic<bool>* cancel);
}   // namespace cli
