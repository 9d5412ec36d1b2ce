#pragma once

// One reader for every audio file a test or benchmark looks at, through libsndfile: every format the
// command-line tool reads or writes, decoded as plain libsndfile decodes it (samples in -1..1), without the
// tool's own header repairs, so a test reads the tool's output independently of the tool.
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace support
{
/** The whole of an audio file; empty when it cannot be read. `rate` gets the sample rate in Hz and `format`
    libsndfile's format (container | sample format), when asked for. */
juce::AudioBuffer<float> readAudio (const juce::File& file, double* rate = nullptr, int* format = nullptr);
}   // namespace support
