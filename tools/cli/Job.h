#pragma once

#include "tools/cli/delivery/Delivery.h"
#include "tools/cli/io/AudioFile.h"
#include "tools/cli/loudness/Loudness.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace cli
{
/** Parameter values by ID (plugin/Parameters.h), in their units. */
using ParameterValues = std::vector<std::pair<juce::String, float>>;

/** One file to level. */
struct Job
{
    juce::File output;
    ParameterValues parameters;
    int blockSize = 512;
    juce::String bits;                // "16", "24", "32", "float"; empty keeps the input's sample format
    int container = 0;                // the output's container; 0 means by the output's extension
    int kbps = 0;                     // a lossy output's bitrate, kbit/s; 0 for the encoder's default
    int sampleRate = 0;               // the output's sample rate, Hz; 0 keeps the input's
    double quality = -1.0;            // an MP3 or Ogg Vorbis output's VBR quality (AudioSpec::quality); -1: none
    int track = 0;                    // the audio track read from a file with several (1 = the first); 0: the first
    juce::String ditherKey;           // names the input for the dither's seed (with the settings)
    bool fromStandardInput = false;   // the input is a stream on standard input (the input file is ignored)
    bool toStandardOutput = false;    // the output goes to standard output, as WAV unless `container` says
    bool replaceExisting = false;     // an existing output other than the input may be replaced
    bool inPlace = false;             // the output may be the input itself
    bool measure = false;             // measure loudness before and after (Outcome::before/after)
    bool collectHistory = false;      // read the leveler's history after every block (Outcome::history)
    bool measureOnly = false;         // nothing is written: the sink keeps no audio (output is ignored)
    bool inputOnly = false;           // with measureOnly: the input is measured as it is, nothing is leveled
    DeliveryTargets delivery;         // loudness and ceiling the leveled signal is delivered at (none: as leveled)
    bool wholeFileTarget = false;     // level toward the input's own integrated loudness (read once before)

    /** Called after every block with the audio time done and the whole length the header promises (0 when
        it does not say), in seconds, on the calling thread. */
    std::function<void (double done, double total)> progress;
    /** Set from anywhere to stop; the job then fails with "interrupted" and leaves no output behind. */
    const std::atomic<bool>* cancel = nullptr;
    /** Tests put a disk that fills up here. */
    AudioWriter::WriteFault writeFault;
};

/** One point of the leveler's history (one every History::intervalSeconds of audio). Levels at or below
    History::absent mean no data. */
struct HistoryPoint
{
    double seconds = 0.0;   // audio time of the sample that wrote the point
    float input = -100.0f, output = -100.0f, gain = 0.0f, target = -100.0f;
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
    bool limitedByCeiling = false;       // the target would have needed more than a few dB of limiting
    LoudnessFigures delivered;           // the written signal, measured
    double largestReductionDb = 0.0;     // the limiter's deepest reduction, dB (0 or negative)
    double limitingSeconds = 0.0;        // time during which the limiter reduced the gain
    std::vector<float> reduction;        // the limiter's deepest reduction over each history point's 50 ms, dB
    double peakControlDeepestDb = 0.0;   // the peak control's deepest reduction, dB (0 or negative)
    double peakControlSeconds = 0.0;     // time during which the peak control reduced the gain
    std::vector<float> peakReduction;    // the peak control's deepest reduction over each 50 ms, dB (or none)
    double pauseCutDb = 0.0;             // how much less than the delivery gain the pauses were given, dB
    double pauseSeconds = 0.0;           // time the pause cut reached, wholly or in part

    // A lossy output is decoded after encoding and measured: `delivered` is then the decoded file's figures.
    int encodings = 0;   // times the output was encoded and decoded to be checked (0: not a lossy output)
    double limiterCeilingDbtp = std::numeric_limits<double>::quiet_NaN();         // the kept encoding's, dBTP
    double encoderInputTruePeakDbtp = std::numeric_limits<double>::quiet_NaN();   // what the encoder was given
};

/** What came of a job. Every stage of the pipeline reports the same way: a step that fails returns false
    (or no object) and leaves the reason for the user in `error`; what the user should know of a step that
    worked goes into `warnings`. */
struct Outcome
{
    bool ok = false;
    juce::String error;   // for the user; empty when ok
    double sampleRate = 0.0;
    int channels = 0;
    juce::int64 frames = 0;                  // frames read and written
    int inputFormat = 0, outputFormat = 0;   // libsndfile's formats (describeFormat)
    double outputSampleRate = 0.0;           // the output's rate, Hz (0: nothing written)
    juce::StringArray warnings;              // one line each: header faults mended, clipping, stale files removed
    juce::int64 overs = 0;                   // output samples beyond full scale
    float peak = 0.0f;                       // highest absolute output sample

    // When Job::measure: the input as read, the leveler's output, and what is written (or with measureOnly
    // would be): the delivered signal when a delivery ran (after its limiter), else the leveled one.
    LoudnessFigures before, leveled, after;
    bool decoded = false;                // `after` is the written (lossy) file decoded again
    std::vector<HistoryPoint> history;   // when Job::collectHistory
    float tolerance = 0.0f;              // the "tol" parameter the file was leveled with (dB), 0 if none
    DeliveryOutcome delivery;            // when job.delivery asks for anything
};

/** True once the job was told to stop; the outcome then says "interrupted". */
inline bool cancelled (const Job& job, Outcome& outcome)
{
    if (job.cancel != nullptr && job.cancel->load())
    {
        outcome.error = "interrupted";
        return true;
    }
    return false;
}
}   // namespace cli
