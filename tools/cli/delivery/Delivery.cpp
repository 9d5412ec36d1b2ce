#include "tools/cli/delivery/Delivery.h"

#include <cmath>
#include <utility>
#include <vector>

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
    // The steps in order, each reading what the one before gave: the gain, then the limiter. A step that
    // shapes the signal between the two takes `signal` and gives its own.
    const float* const* signal = applyGain (input, numFrames);
    if (limiter != nullptr)
        return limiter->push (signal, numFrames, output);
    for (int c = 0; c < channels; ++c)
        if (output[c] != signal[c])
            std::copy (signal[c], signal[c] + numFrames, output[c]);
    return numFrames;
}

const float* const* DeliveryChain::applyGain (const float* const* input, int numFrames)
{
    if (unity)
        return input;
    // Into a scratch copy: the limiter reads its input as it writes its output.
    scratch.resize ((size_t) channels);
    gained.resize ((size_t) channels);
    for (int c = 0; c < channels; ++c)
    {
        auto& s = scratch[(size_t) c];
        if ((int) s.size() < numFrames)
            s.resize ((size_t) numFrames);
        for (int i = 0; i < numFrames; ++i)
            s[(size_t) i] = input[c][i] * gainLinear;
        gained[(size_t) c] = s.data();
    }
    return gained.data();
}

int DeliveryChain::finish (float* const* output)
{
    return limiter != nullptr ? limiter->finish (output) : 0;
}

//==============================================================================
namespace
{
/** The gain in [lowest, highest] at which `loudness` (non-decreasing in the gain) reaches `target`; an end
    when it is beyond reach there. By false position (Illinois): a line is found at once. */
double gainReaching (const std::function<double (double)>& loudness, double target, double lowest, double highest)
{
    double lo = lowest, hi = highest;
    double fLo = loudness (lo) - target, fHi = loudness (hi) - target;
    if (! (fHi > 0.0))
        return hi;
    if (! (fLo < 0.0))
        return lo;
    int side = 0;
    double gain = lo;
    for (int i = 0; i < 40; ++i)
    {
        gain = lo + (hi - lo) * fLo / (fLo - fHi);
        const double f = loudness (gain) - target;
        if (std::abs (f) < 1e-4 || hi - lo < 1e-6)
            break;
        if (f < 0.0)
        {
            lo = gain;
            fLo = f;
            if (side == -1)
                fHi /= 2.0;
            side = -1;
        }
        else
        {
            hi = gain;
            fHi = f;
            if (side == 1)
                fLo /= 2.0;
            side = 1;
        }
    }
    return gain;
}
}   // namespace

LoudnessSearch findDeliveryGain (double leveledLufs, double targetLufs, const std::function<double (double)>& render,
                                 const std::function<double (double)>& predict)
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
    const double lowest = first - maxMakeupDb, highest = first + maxMakeupDb;
    std::function<double (double)> estimate = [leveledLufs] (double gainDb)
    {
        return leveledLufs + gainDb;
    };
    if (predict && std::isfinite (predict (first)))
        estimate = predict;

    // What the estimate missed by in the passes so far: (gain, delivered - estimate).
    std::vector<std::pair<double, double>> misses;
    const auto corrected = [&] (double gainDb)
    {
        double correction = 0.0;
        if (const auto n = misses.size(); n == 1)
            correction = misses[0].second;
        else if (n > 1)
        {
            const auto& [g0, m0] = misses[n - 2];
            const auto& [g1, m1] = misses[n - 1];
            correction = std::abs (g1 - g0) > 1e-9 ? m1 + (gainDb - g1) * (m1 - m0) / (g1 - g0) : m1;
        }
        return estimate (gainDb) + correction;
    };

    for (int pass = 1; pass <= maxPasses; ++pass)
    {
        const double gain = gainReaching (corrected, targetLufs, lowest, highest);
        if (pass > 1 && std::abs (gain - search.gainDb) < 1e-9)
            break;   // no other gain to try: the last pass stands
        const double delivered = render (gain);
        search.gainDb = gain;
        search.deliveredLufs = delivered;
        search.passes = pass;
        const double miss = targetLufs - delivered;
        // Stop when close (half the tolerance, for the rounding of a later measurement), at the cap, or
        // when the signal cannot be measured.
        if (! std::isfinite (delivered) || std::abs (miss) <= loudnessToleranceLu / 2.0 ||
            (miss > 0.0 && gain >= highest))
            break;
        misses.emplace_back (gain, delivered - estimate (gain));
    }

    const double miss = targetLufs - search.deliveredLufs;
    search.reached = std::isfinite (search.deliveredLufs) && std::abs (miss) <= loudnessToleranceLu;
    search.shortfallLu = search.reached ? 0.0 : miss;
    search.limitedByCeiling = ! search.reached && miss > 0.0 && search.gainDb >= highest - 1e-9;
    return search;
}
}   // namespace cli
