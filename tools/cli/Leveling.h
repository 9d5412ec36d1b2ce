#pragma once

#include "tools/cli/Job.h"
#include "tools/cli/io/AudioFile.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace cli
{
using ProcessorFactory = std::function<std::unique_ptr<juce::AudioProcessor>()>;

/** The float parameters' and switches' ranges by ID, read from a processor (switches as 0 to 1). */
std::vector<std::pair<juce::String, juce::Range<float>>> parameterRanges (juce::AudioProcessor& processor);

/** Sets each parameter by ID the way a host does (normalised, then snapped by the parameter).
    Returns an empty string, or the first ID that names no parameter. */
juce::String applyParameters (juce::AudioProcessor& processor, const ParameterValues& values);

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

/** Levels what `reader` holds into job.output, chunk by chunk through the stages source (the reader) ->
    leveler -> meters (loudness/Meters) -> delivery (delivery/DeliveryStage) -> sink (io/OutputSink). The
    output is written to a temporary file beside the target that replaces it only when complete and written
    through to the disk; on any failure or cancel the temporary file is removed. The reader's tags go into the
    output where it holds them. */
Outcome level (AudioReader& reader, const Job& job, const ProcessorFactory& createProcessor);

/** Opens `input` and levels it as above. Refuses an existing output unless job.replaceExisting, and the
    input itself (also through another name for the same file) unless job.inPlace; in place, the file keeps
    its format, mode and owner, and a link's target is leveled while the link stays. */
Outcome levelFile (const juce::File& input, const Job& job, const ProcessorFactory& createProcessor);
}   // namespace cli
