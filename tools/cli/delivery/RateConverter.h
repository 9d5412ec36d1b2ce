#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

struct SwrContext;

namespace cli
{
/** Converts the leveled signal to the output's sample rate with FFmpeg's resampler, chunk by chunk, before
    the delivery's limiter and meters (which then work at the output's own rate). Not for an audio thread:
    the output buffer grows to the largest chunk. A non-finite sample goes in as 0, as the meters hear it. */
class RateConverter final
{
public:
    /** nullptr, with the reason in `error`, when the resampler refuses the rates (Hz) or channel count. */
    static std::unique_ptr<RateConverter> create (int channels, double fromRate, double toRate, juce::String& error);
    ~RateConverter();

    /** Converts the first `count` frames of `input`; returns how many converted frames output() now holds
        (the resampler holds a few back, until flush()). */
    int push (const juce::AudioBuffer<float>& input, int count);
    /** What the resampler still holds, at the end; returns the frames in output(). */
    int flush();

    const juce::AudioBuffer<float>& output() const { return converted; }

private:
    RateConverter (SwrContext* context, int channels);
    int convert (const float* const* input, int count);

    SwrContext* context;
    const int channels;
    juce::AudioBuffer<float> clean, converted;
    std::vector<uint8_t*> outputs;
    std::vector<const uint8_t*> inputs;
};
}   // namespace cli
