#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace cli
{
using ParameterValues = std::vector<std::pair<juce::String, float>>;

/** The float parameters' and switches' ranges by ID, read from a processor (switches as 0 to 1). */
std::vector<std::pair<juce::String, juce::Range<float>>> parameterRanges (juce::AudioProcessor& processor);

/** Sets each parameter by ID the way a host does (normalised, then snapped by the parameter).
    Returns an empty string, or the first ID that names no parameter. */
juce::String applyParameters (juce::AudioProcessor& processor, const ParameterValues& values);

/** One file to level. */
struct Job
{
    juce::File output;
    ParameterValues parameters;
    int blockSize = 512;
    bool replaceExisting = false;
    /** Called now and then with the fraction done (0 to 1), on the calling thread. */
    std::function<void (double)> progress;
};

/** What came of a job. */
struct Outcome
{
    bool ok = false;
    juce::String error;              // for the user; empty when ok
    double sampleRate = 0.0;
    int channels = 0;
    juce::int64 frames = 0;
};

/** Levels what `reader` holds (`formats` gives the writer for the output's extension) into job.output with a new processor from `createProcessor`, block by block.
    The output is written to a temporary file beside the target that replaces it only when complete. */
Outcome level (juce::AudioFormatManager& formats, juce::AudioFormatReader& reader, const Job& job,
               const std::function<std::unique_ptr<juce::AudioProcessor>()>& createProcessor);

/** Opens `input` and levels it as above; refuses to replace the input unless job.replaceExisting. */
Outcome levelFile (juce::AudioFormatManager& formats, const juce::File& input, const Job& job,
                   const std::function<std::unique_ptr<juce::AudioProcessor>()>& createProcessor);
} // namespace cli
