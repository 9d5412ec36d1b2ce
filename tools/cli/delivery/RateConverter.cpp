/*
 * Resamples planar float audio through one libswresample context, with the same default channel
 * layout on both sides. Only a context that initialised reaches the constructor, and the object
 * then owns it until destruction. push() copies its input into `clean` with bad samples zeroed,
 * flush() supplies no input, and both end in convert(), which overwrites `converted`. A caller
 * must therefore use output() before the next call, and only as many frames as that call returned.
 */
#include "tools/cli/delivery/RateConverter.h"

extern "C"
{
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace cli
{
std::unique_ptr<RateConverter> RateConverter::create (int channels, double fromRate, double toRate, juce::String& error)
{
    AVChannelLayout layout {};
    av_channel_layout_default (&layout, channels);
    SwrContext* context = nullptr;
    // The resampler takes whole rates, so 44100.4 Hz becomes 44100.
    const int from = (int) std::lround (fromRate), to = (int) std::lround (toRate);
    int result =
        swr_alloc_set_opts2 (&context, &layout, AV_SAMPLE_FMT_FLTP, to, &layout, AV_SAMPLE_FMT_FLTP, from, 0, nullptr);
    av_channel_layout_uninit (&layout);
    if (result >= 0)
    {
        // Twice the default filter length: a steeper band edge for a delivered file.
        av_opt_set_int (context, "filter_size", 64, 0);
        result = swr_init (context);
    }
    // Covers both a failed allocation and a failed init; swr_free() accepts a null context.
    if (result < 0)
    {
        swr_free (&context);
        error = "cannot be converted from " + juce::String (from) + " to " + juce::String (to) + " Hz";
        return nullptr;
    }
    return std::unique_ptr<RateConverter> (new RateConverter (context, channels));
}

RateConverter::RateConverter (SwrContext* c, int numChannels)
    : context (c),
      channels (numChannels)
{}

RateConverter::~RateConverter()
{
    swr_free (&context);
}

int RateConverter::push (const juce::AudioBuffer<float>& input, int count)
{
    // Never shrinks: after a push of 4096 frames, one of 1000 keeps the size and fills only the
    // first 1000.
    clean.setSize (channels, std::max (count, clean.getNumSamples()), false, false, true);
    for (int c = 0; c < channels; ++c)
    {
        const auto* in = input.getReadPointer (c);
        auto* out = clean.getWritePointer (c);
        for (int i = 0; i < count; ++i)
            out[i] = std::isfinite (in[i]) ? in[i] : 0.0f;
    }
    return convert (clean.getArrayOfReadPointers(), count);
}

int RateConverter::flush()
{
    // Null input tells swr_convert() to drain what it has buffered.
    return convert (nullptr, 0);
}

int RateConverter::convert (const float* const* input, int count)
{
    // An upper bound that includes frames already buffered in the context, so one call has room
    // for them all.
    const int room = swr_get_out_samples (context, count);
    if (room <= 0)
        return 0;
    converted.setSize (channels, std::max (room, converted.getNumSamples()), false, false, true);
    // The resampler takes byte pointers, one per channel.
    outputs.resize ((size_t) channels);
    inputs.resize ((size_t) channels);
    for (int c = 0; c < channels; ++c)
    {
        outputs[(size_t) c] = reinterpret_cast<uint8_t*> (converted.getWritePointer (c));
        inputs[(size_t) c] = input != nullptr ? reinterpret_cast<const uint8_t*> (input[c]) : nullptr;
    }
    const int made = swr_convert (context, outputs.data(), room, input != nullptr ? inputs.data() : nullptr, count);
    return std::max (0, made);
}
}   // namespace cli
