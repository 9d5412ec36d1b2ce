#include "tools/cli/Delivery.h"

#include <cmath>

namespace cli
{
std::optional<double> DeliveryTargets::ceiling() const
{
    if (truePeakDbtp.has_value())
        return truePeakDbtp;
    if (loudnessLufs.has_value())
        return defaultCeilingDbtp;
    return std::nullopt;
}

//==============================================================================
DeliveryChain::DeliveryChain (int numChannels, double sampleRate, double gainDb, std::optional<double> ceilingDbtp)
    : channels (std::max (1, numChannels)),
      gainLinear ((float) std::pow (10.0, gainDb / 20.0)),
      unity (std::fpclassify (gainDb) == FP_ZERO)   // no gain at all: the samples pass untouched
{
    if (ceilingDbtp.has_value())
        limiter = std::make_unique<TruePeakLimiter> (channels, sampleRate, *ceilingDbtp);
}

int DeliveryChain::push (const float* const* input, int numFrames, float* const* output)
{
    if (unity && limiter == nullptr)
    {
        for (int c = 0; c < channels; ++c)
            if (output[c] != input[c])
                std::copy (input[c], input[c] + numFrames, output[c]);
        return numFrames;
    }
    if (unity)
        return limiter->push (input, numFrames, output);

    // The gain goes into a scratch copy when there is a limiter (it reads the input as it writes the output).
    scratch.resize ((size_t) channels);
    std::vector<float*> gained ((size_t) channels);
    for (int c = 0; c < channels; ++c)
    {
        auto& s = scratch[(size_t) c];
        if ((int) s.size() < numFrames)
            s.resize ((size_t) numFrames);
        for (int i = 0; i < numFrames; ++i)
            s[(size_t) i] = input[c][i] * gainLinear;
        gained[(size_t) c] = s.data();
    }
    if (limiter == nullptr)
    {
        for (int c = 0; c < channels; ++c)
            std::copy (gained[(size_t) c], gained[(size_t) c] + numFrames, output[c]);
        return numFrames;
    }
    return limiter->push (gained.data(), numFrames, output);
}

int DeliveryChain::finish (float* const* output)
{
    return limiter != nullptr ? limiter->finish (output) : 0;
}

//==============================================================================
LoudnessSearch findDeliveryGain (double leveledLufs, double targetLufs, const std::function<double (double)>& render)
{
    LoudnessSearch search;
    if (! std::isfinite (leveledLufs))
    {
        // Silence (or nothing over the gate) has no loudness to bring anywhere: deliver it unchanged.
        search.deliveredLufs = render (0.0);
        search.passes = 1;
        search.reached = false;
        search.shortfallLu = 0.0;
        return search;
    }

    const double first = targetLufs - leveledLufs;
    const double highest = first + maxMakeupDb;
    double gain = first, previousGain = 0.0, previousLufs = 0.0;
    for (int pass = 1; pass <= maxPasses; ++pass)
    {
        const double delivered = render (gain);
        search.gainDb = gain;
        search.deliveredLufs = delivered;
        search.passes = pass;
        const double miss = targetLufs - delivered;
        // Stop when close (half the tolerance, for the rounding of a later measurement), at the cap, or
        // when the signal cannot be measured.
        if (! std::isfinite (delivered) || std::abs (miss) <= loudnessToleranceLu / 2.0 || pass == maxPasses ||
            (miss > 0.0 && gain >= highest))
            break;

        // Next gain: the limiter's loss added back; after two passes, along the line through both.
        double next = gain + miss;
        if (pass > 1 && std::abs (delivered - previousLufs) > 1e-6)
            next = gain + miss * (gain - previousGain) / (delivered - previousLufs);
        previousGain = gain;
        previousLufs = delivered;
        gain = std::clamp (next, first - maxMakeupDb, highest);
    }

    const double miss = targetLufs - search.deliveredLufs;
    search.reached = std::isfinite (search.deliveredLufs) && std::abs (miss) <= loudnessToleranceLu;
    search.shortfallLu = search.reached ? 0.0 : miss;
    search.limitedByCeiling = ! search.reached && miss > 0.0 && search.gainDb >= highest - 1e-9;
    return search;
}
}   // namespace cli
