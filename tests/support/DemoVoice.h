#pragma once

// The demo voice clip as test and benchmark audio: decoded once per call, resampled to the rate asked for and
// looped to the length asked for. The second channel is the first 6 dB down and 7 ms late, so the channels
// differ.
#include <juce_audio_basics/juce_audio_basics.h>

namespace demo_voice
{
/** The clip at `rate` Hz, `channels` channels (1 or 2), `frames` long; empty if the clip cannot be read. */
juce::AudioBuffer<float> load (double rate, int channels, int frames);

/** The clip's file in the source tree. */
juce::File file();
}   // namespace demo_voice
