#pragma once

#include "tools/cli/Delivery.h"
#include "tools/cli/Loudness.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace cli
{
using ParameterValues = std::vector<std::pair<juce::String, float>>;
using ProcessorFactory = std::function<std::unique_ptr<juce::AudioProcessor>()>;

/** The float parameters' and switches' ranges by ID, read from a processor (switches as 0 to 1). */
std::vector<std::pair<juce::String, juce::Range<float>>> parameterRanges (juce::AudioProcessor& processor);

/** Sets each parameter by ID the way a host does (normalised, then snapped by the parameter).
    Returns an empty string, or the first ID that names no parameter. */
juce::String applyParameters (juce::AudioProcessor& processor, const ParameterValues& values);

/** One point of the processor's history (every 50 ms of audio). Levels at or below -90 mean no data. */
struct HistoryPoint
{
    double seconds = 0.0;   // audio time of the sample that wrote the point
    float input = -100.0f, output = -100.0f, gain = 0.0f, target = -100.0f;
};

/** One file to level. */
struct Job
{
    juce::File output;
    ParameterValues parameters;
    int blockSize = 512;
    bool replaceExisting = false;   // an existing output other than the input may be replaced
    bool inPlace = false;           // the output may be the input itself
    bool measure = false;           // measure loudness before and after (Outcome::before/after)
    bool collectHistory = false;    // read the processor's history after every block (Outcome::history)
    DeliveryTargets delivery;       // loudness and ceiling the leveled signal is delivered at (none: as leveled)

    /** Called now and then with the fraction done (0 to 1), on the calling thread. */
    std::function<void (double)> progress;
    /** Set from anywhere to stop; the job then fails with "interrupted" and leaves no output behind. */
    const std::atomic<bool>* cancel = nullptr;
    /** Opens the stream that the output is written into (the temporary file beside the target).
        Empty means the file's own stream; tests put failing streams here. */
    std::function<std::unique_ptr<juce::OutputStream> (const juce::File&)> openStream;
};

/** What the delivery stages did to a file (when the job asked for a loudness or a ceiling). */
struct DeliveryOutcome
{
    bool done = false;
    double targetLufs = std::numeric_limits<double>::quiet_NaN();    // asked for, LUFS (NaN: none)
    double ceilingDbtp = std::numeric_limits<double>::quiet_NaN();   // in force, dBTP (NaN: none)
    double gainDb = 0.0;                                             // the delivery gain, dB
    int passes = 0;                                                  // delivery passes run
    bool reached = true;                                             // loudness within 0.2 LU of the target
    double shortfallLu = 0.0;                                        // target minus delivered when not reached
    bool limitedByCeiling = false;     // the target would have needed more than a few dB of limiting
    LoudnessFigures delivered;         // the written signal, measured
    double largestReductionDb = 0.0;   // the limiter's deepest reduction, dB (0 or negative)
    double limitingSeconds = 0.0;      // time during which the limiter reduced the gain
    std::vector<float> reduction;      // the limiter's deepest reduction over each history point's 50 ms, dB
};

/** What came of a job. */
struct Outcome
{
    bool ok = false;
    juce::String error;   // for the user; empty when ok
    double sampleRate = 0.0;
    int channels = 0;
    juce::int64 frames = 0;

    LoudnessFigures before, after;       // when Job::measure
    std::vector<HistoryPoint> history;   // when Job::collectHistory and the processor keeps one
    float tolerance = 0.0f;              // the "tol" parameter the file was leveled with (dB), 0 if none
    DeliveryOutcome delivery;            // when job.delivery asks for anything
};

/** Levels what `reader` holds (`formats` gives the writer for the output's extension) into job.output with a new processor from `createProcessor`, block by block.
    The output is written to a temporary file beside the target that replaces it only when complete and
    written through to the disk; on any failure or cancel the temporary file is removed. */
Outcome level (juce::AudioFormatManager& formats, juce::AudioFormatReader& reader, const Job& job,
               const ProcessorFactory& createProcessor);

/** Opens `input` and levels it as above. Refuses an existing output unless job.replaceExisting, and the
    input itself (also through another name for the same file) unless job.inPlace. */
Outcome levelFile (juce::AudioFormatManager& formats, const juce::File& input, const Job& job,
                   const ProcessorFactory& createProcessor);

/** True when both names lead to the same existing file (links included). */
bool sameFile (const juce::File& a, const juce::File& b);

/** Writes what `write` puts into the stream to `file`, through a temporary file that replaces it only
    when complete and on the disk; false (and `file` untouched) on any failure. */
bool replaceFileAtomically (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write);
}   // namespace cli
