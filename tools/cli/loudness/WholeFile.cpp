/*
 * Measures a file's integrated loudness in a pass of its own and turns it into a fixed leveling
 * target. aimAtWholeFile() runs wholeFileLoudness(), which reads the reader to its end, so the
 * leveling itself needs another reader.
 */
#include "tools/cli/loudness/WholeFile.h"

#include "tools/cli/loudness/Loudness.h"

#include <algorithm>
#include <cmath>

namespace cli
{
double wholeFileLoudness (AudioReader& reader, const std::atomic<bool>* cancel)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto& spec = reader.spec();
    auto meter = LoudnessMeter::create (spec.channels, spec.sampleRate, LoudnessMeter::Kind::integrated);
    if (meter == nullptr)
        return nan;
    constexpr int chunk = 8192;
    juce::AudioBuffer<float> buffer (spec.channels, chunk);
    for (int n; (n = reader.read (buffer, chunk)) > 0;)
    {
        // Tested once per chunk, so a cancel waits for at most one read of 8192 frames. The
        // partial measurement is dropped.
        if (cancel != nullptr && cancel->load())
            return nan;
        meter->add (buffer, n);
    }
    return meter->figures().integratedLufs;
}

juce::String aimAtWholeFile (AudioReader& firstRead, std::vector<std::pair<juce::String, float>>& parameters,
                             const std::atomic<bool>* cancel)
{
    const double lufs = wholeFileLoudness (firstRead, cancel);
    // Catches both NaN and the -inf of silence. `parameters` is still untouched here, which is
    // what leaves the automatic target on.
    if (! std::isfinite (lufs))
        return "its loudness cannot be measured (it takes 0.4 s of sound above -70 LUFS): leveled with the "
               "automatic target instead of the file's own";
    const double target = std::clamp (lufs, lowestTargetLufs, highestTargetLufs);
    // The two entries belong together: a fixed target is given along with switching the automatic
    // one off.
    parameters.emplace_back (parameters::autoTarget.id, 0.0f);
    parameters.emplace_back (parameters::target.id, (float) target);
    if (lufs < lowestTargetLufs || lufs > highestTargetLufs)
        return "its loudness, " + juce::String (lufs, 1) + " LUFS, lies outside the target's range (" +
               juce::String (lowestTargetLufs, 0) + " to " + juce::String (highestTargetLufs, 0) +
               "): leveled toward " + juce::String (target, 0) + " LUFS";
    return {};
}
}   // namespace cli
