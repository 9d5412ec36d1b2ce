#pragma once

#include "tools/cli/loudness/Loudness.h"

#include <juce_core/juce_core.h>

#include <limits>
#include <optional>

namespace cli
{
/** What --check asks of every file: its integrated loudness within `toleranceLu` of `loudnessLufs`, and,
    when given, its true peak at or under `truePeakDbtp`. */
struct CheckSpec
{
    double loudnessLufs = -16.0;          // LUFS
    std::optional<double> truePeakDbtp;   // dBTP; none: the true peak is not judged
    double toleranceLu = 1.0;             // LU either side of loudnessLufs
};

/** A file judged against a CheckSpec. */
struct CheckResult
{
    bool pass = false;
    double loudnessLufs = std::numeric_limits<double>::quiet_NaN();   // the figure judged, LUFS (NaN: none)
    double truePeakDbtp = std::numeric_limits<double>::quiet_NaN();   // the figure judged, dBTP (NaN: none)
    juce::StringArray reasons;                                        // one line each; empty when it passes
};

/** Judges measured figures: a loudness that cannot be measured (silence, under 0.4 s of sound) fails, and so
    does a missing true peak when one is asked for. */
CheckResult judge (const LoudnessFigures& figures, const CheckSpec& spec);

/** A file that could not be read or leveled: it fails, saying so. */
CheckResult notMeasured (const juce::String& error);

/** Reads "LUFS" or "LUFS,DBTP" (as --check takes it) into `spec`, keeping its tolerance. Empty on success,
    else what is wrong for the user. */
juce::String parseCheck (const juce::String& text, CheckSpec& spec);
}   // namespace cli
