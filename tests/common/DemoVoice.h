#pragma once

// The demo voice clip as test and benchmark audio: decoded once, resampled to the rate asked for and looped
// to the length asked for. The second channel is the first 6 dB down and 7 ms late, so the channels differ.
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#ifndef TARMENO_SOURCE_DIR
#error "TARMENO_SOURCE_DIR must name the source folder"
#endif

namespace demo_voice
{
/** The clip at `rate`, `channels` channels (1 or 2), `frames` long; empty if the clip cannot be read. */
inline juce::AudioBuffer<float> load (double rate, int channels, int frames)
{
    const auto file = juce::File (TARMENO_SOURCE_DIR).getChildFile ("resources/demo-voice.flac");
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return {};

    const int sourceLength = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> source (1, sourceLength);
    reader->read (&source, 0, sourceLength, 0, true, false);

    // One pass of the clip at the new rate, then looped.
    const double ratio = reader->sampleRate / rate;
    const int onePass = (int) ((double) sourceLength / ratio) - 4;
    std::vector<float> pass ((size_t) onePass);
    juce::LagrangeInterpolator interpolator;
    interpolator.process (ratio, source.getReadPointer (0), pass.data(), onePass);

    const int delay = (int) (0.007 * rate);
    juce::AudioBuffer<float> out (channels, frames);
    for (int i = 0; i < frames; ++i)
    {
        out.setSample (0, i, pass[(size_t) (i % onePass)]);
        if (channels > 1)
            out.setSample (1, i, 0.5f * pass[(size_t) ((i + onePass - delay % onePass) % onePass)]);
    }
    return out;
}
}   // namespace demo_voice
