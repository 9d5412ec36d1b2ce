#pragma once

// Parameters and buses set the way a host sets them, on any processor (the plug-in's or a test's own).
#include <juce_audio_processors/juce_audio_processors.h>

namespace support
{
/** Sets the parameter with this ID to `value` in its own units (dB, ms, a choice's index), through the
    host's path (normalised, notifying listeners). A missing ID fails the calling test's expectations
    elsewhere; here it is a framework assertion. */
void setParameter (juce::AudioProcessor& processor, const juce::String& id, float value);

/** One input and one output bus of `channels` channels (1: mono, 2: stereo). */
juce::AudioProcessor::BusesLayout layoutOf (int channels);

/** Asks the processor for that layout; true when it took it. */
bool setChannels (juce::AudioProcessor& processor, int channels);
}   // namespace support
