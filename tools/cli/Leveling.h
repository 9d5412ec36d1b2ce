#pragma once

#include "plugin/Engine.h"
#include "tools/cli/Job.h"
#include "tools/cli/io/AudioFile.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace cli
{
/** Every parameter's value, in the order of parameters::all and in its unit (a switch's 0 or 1). */
using ParameterSet = std::array<float, parameters::all.size()>;

/** What the plug-in's parameters hold once a host has set `given`, in order, over their defaults (see
    parameters::hostValue). Returns an empty string, or the first ID in `given` that names no parameter. */
juce::String hostValues (const ParameterValues& given, ParameterSet& values);

/** The leveler's settings for a block from the parameters' values. */
LevelerEngine::Settings settingsOf (const ParameterSet& values);

/** The leveler over any number of channels: stereo pairs, each with an engine of its own, and a last odd
    channel in mono. A pair is leveled exactly as the plug-in levels a stereo track (the same engine, with the
    settings its parameters give), so mono and stereo files get the plug-in's samples bit for bit. */
class Leveler final
{
public:
    /** nullptr and a message when a parameter's ID is unknown. */
    static std::unique_ptr<Leveler> create (int channels, double sampleRate, const ParameterValues& parameters,
                                            juce::String& error);

    /** Levels the first `count` frames of `buffer` in place, as one block. */
    void process (juce::AudioBuffer<float>& buffer, int count) noexcept;

    /** The engine of the first channels (its history feeds the plots). */
    const LevelerEngine& first() const noexcept { return *engines.front(); }

    /** The settings every block is leveled with. */
    const LevelerEngine::Settings& settings() const noexcept { return blockSettings; }

private:
    Leveler() = default;
    std::vector<std::unique_ptr<LevelerEngine>> engines;   // one per stereo pair, the last one maybe mono
    LevelerEngine::Settings blockSettings;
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
Outcome level (AudioReader& reader, const Job& job);

/** Opens `input` and levels it as above. Refuses an existing output unless job.replaceExisting, and the
    input itself (also through another name for the same file) unless job.inPlace; in place, the file keeps
    its format, mode and owner, and a link's target is leveled while the link stays. */
Outcome levelFile (const juce::File& input, const Job& job);
}   // namespace cli
