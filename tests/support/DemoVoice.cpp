/*
 * Turns the clip's first channel into test audio of any length by resampling it once and then
 * reading that pass in a loop.
 */
#include "tests/support/DemoVoice.h"

#include "tests/support/AudioFiles.h"

#include <vector>

namespace demo_voice
{
juce::File file()
{
    return juce::File (TARMENO_SOURCE_DIR).getChildFile ("resources/demo-voice.flac");
}

juce::AudioBuffer<float> load (double rate, int channels, int frames)
{
    double sourceRate = 0.0;
    const auto source = support::readAudio (file(), &sourceRate);
    if (source.getNumSamples() <= 0 || sourceRate <= 0.0)
        return {};
    const int sourceLength = source.getNumSamples();

    // One pass of the clip at the new rate, then looped.
    const double ratio = sourceRate / rate;
    // Stopping four samples short keeps the interpolator from running past the source's end; the
    // clip must be long enough to leave a positive count.
    const int onePass = (int) ((double) sourceLength / ratio) - 4;
    std::vector<float> pass ((size_t) onePass);
    juce::LagrangeInterpolator interpolator;
    interpolator.process (ratio, source.getReadPointer (0), pass.data(), onePass);

    const int delay = (int) (0.007 * rate);
    juce::AudioBuffer<float> out (channels, frames);
    for (int i = 0; i < frames; ++i)
    {
        out.setSample (0, i, pass[(size_t) (i % onePass)]);
        // Adding onePass keeps the index from going negative: at 48000 Hz the delay is 336, so
        // frame 0 reads pass[onePass - 336].
        if (channels > 1)
            out.setSample (1, i, 0.5f * pass[(size_t) ((i + onePass - delay % onePass) % onePass)]);
    }
    return out;
}
}   // namespace demo_voice
