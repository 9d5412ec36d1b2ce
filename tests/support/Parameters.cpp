/*
 * Finds a parameter by ID and moves it through the host's notifying call, and builds matching
 * input and output layouts to request from a processor.
 */
#include "tests/support/Parameters.h"

namespace support
{
void setParameter (juce::AudioProcessor& processor, const juce::String& id, float value)
{
    // Parameters that aren't ranged are skipped, and the first match ends the search.
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
            ranged != nullptr && ranged->getParameterID() == id)
        {
            ranged->setValueNotifyingHost (ranged->convertTo0to1 (value));
            return;
        }
    jassertfalse;   // no parameter with this ID
}

juce::AudioProcessor::BusesLayout layoutOf (int channels)
{
    // Any count other than 1 gives stereo, 0 included.
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return layout;
}

bool setChannels (juce::AudioProcessor& processor, int channels)
{
    return processor.setBusesLayout (layoutOf (channels));
}
}   // namespace support
