#pragma once

#include "tools/cli/io/AudioFile.h"
#include "tools/cli/delivery/Delivery.h"
#include "tools/cli/loudness/Loudness.h"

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

/** The plug-in's processor over any number of channels: stereo pairs, each with its own processor, and a
    last odd channel in mono. A pair is leveled exactly as the plug-in levels a stereo track, so mono and
    stereo files get the plug-in's samples bit for bit. */
class Leveler final
{
public:
    /** nullptr and a message when the processor refuses the layout or a parameter. */
    static std::unique_ptr<Leveler> create (const ProcessorFactory& createProcessor, int channels, double sampleRate,
                                            int blockSize, const ParameterValues& parameters, juce::String& error);
    ~Leveler();

    /** Levels the first `count` (at most the block size) frames of `buffer` in place. */
    void process (juce::AudioBuffer<float>& buffer, int count);

    /** The processor of the first channels (its history feeds the plots). */
    juce::AudioProcessor& first() { return *processors.front(); }

private:
    Leveler() = default;
    std::vector<std::unique_ptr<juce::AudioProcessor>> processors;
    std::vector<int> firstChannel;   // where each processor's channels start
    juce::MidiBuffer midi;
};

/** What play() calls around each chunk and block; every hook may be left empty. */
struct BlockHooks
{
    /** Asked before each chunk is read; true stops the loop. */
    std::function<bool()> stop;
    /** The chunk as read, before leveling: its first `count` frames. */
    std::function<void (const juce::AudioBuffer<float>& chunk, int count)> read;
    /** After each block is leveled, with the frames of the input leveled so far. */
    std::function<void (juce::int64 framesDone)> block;
    /** The chunk after leveling; false stops the loop. */
    std::function<bool (const juce::AudioBuffer<float>& chunk, int count)> leveled;
};

/** Frames per chunk that play() reads: whole blocks, about 8192 frames. */
int chunkFrames (int blockSize);

/** Plays what `reader` holds through `leveler` as a host plays a track, in blocks of `blockSize` frames
    (the last one shorter): read in chunks of whole blocks (about 8192 frames), each block leveled in place,
    each chunk handed on. True when the audio ran out, false when a hook stopped it. */
bool play (AudioReader& reader, Leveler& leveler, int blockSize, const BlockHooks& hooks);

/** One file to level. */
struct Job
{
    juce::File output;
    ParameterValues parameters;
    int blockSize = 512;
    juce::String bits;                // "16", "24", "32", "float"; empty keeps the input's sample format
    int container = 0;                // the output's container; 0 means by the output's extension
    juce::String ditherKey;           // names the input for the dither's seed (with the settings)
    bool fromStandardInput = false;   // the input is a stream on standard input (the input file is ignored)
    bool toStandardOutput = false;    // the output goes to standard output, as WAV unless `container` says
    bool replaceExisting = false;     // an existing output other than the input may be replaced
    bool inPlace = false;             // the output may be the input itself
    bool measure = false;             // measure loudness before and after (Outcome::before/after)
    bool collectHistory = false;      // read the processor's history after every block (Outcome::history)
    DeliveryTargets delivery;         // loudness and ceiling the leveled signal is delivered at (none: as leveled)

    /** Called after every block with the audio time done and the whole length the header promises (0 when
        it does not say), in seconds, on the calling thread. */
    std::function<void (double done, double total)> progress;
    /** Set from anywhere to stop; the job then fails with "interrupted" and leaves no output behind. */
    const std::atomic<bool>* cancel = nullptr;
    /** Tests put a disk that fills up here. */
    AudioWriter::WriteFault writeFault;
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
    juce::int64 frames = 0;                  // frames read and written
    int inputFormat = 0, outputFormat = 0;   // libsndfile's formats (describeFormat)
    juce::StringArray warnings;              // one line each: header faults mended, clipping, stale files removed
    juce::int64 overs = 0;                   // output samples beyond full scale
    float peak = 0.0f;                       // highest absolute output sample

    LoudnessFigures before, after;       // when Job::measure
    std::vector<HistoryPoint> history;   // when Job::collectHistory and the processor keeps one
    float tolerance = 0.0f;              // the "tol" parameter the file was leveled with (dB), 0 if none
    DeliveryOutcome delivery;            // when job.delivery asks for anything
};

/** Levels what `reader` holds into job.output, block by block: read, level, write. The output is written to
    a temporary file beside the target that replaces it only when complete and written through to the disk;
    on any failure or cancel the temporary file is removed. `tags` go into the output where it holds them. */
Outcome level (AudioReader& reader, const Job& job, const ProcessorFactory& createProcessor);

/** Opens `input` and levels it as above. Refuses an existing output unless job.replaceExisting, and the
    input itself (also through another name for the same file) unless job.inPlace; in place, the file keeps
    its format, mode and owner, and a link's target is leveled while the link stays. */
Outcome levelFile (const juce::File& input, const Job& job, const ProcessorFactory& createProcessor);
}   // namespace cli
