#include "tools/cli/delivery/Delivery.h"

#include <algorithm>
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

std::optional<double> DeliveryTargets::peakThreshold() const
{
    if (! peakControl.enabled || ! loudnessLufs.has_value())
        return std::nullopt;
    return *loudnessLufs + peakControl.crestDb;
}

//==============================================================================
DeliveryChain::DeliveryChain (int numChannels, double sampleRate, double gainDb, std::optional<double> ceilingDbtp,
                              std::optional<double> peakThresholdDbfs, const PeakControlSettings& settings)
    : channels (std::max (1, numChannels)),
      gainLinear ((float) std::pow (10.0, gainDb / 20.0)),
      unity (std::fpclassify (gainDb) == FP_ZERO)   // no gain at all: the samples pass untouched
{
    if (peakThresholdDbfs.has_value())
        peak = std::make_unique<PeakControl> (channels, sampleRate, *peakThresholdDbfs, settings);
    if (ceilingDbtp.has_value())
        limiter = std::make_unique<TruePeakLimiter> (channels, sampleRate, *ceilingDbtp);
    scratch.resize ((size_t) channels);
    scratchPointers.resize ((size_t) channels);
    shifted.resize ((size_t) channels);
    if (peak != nullptr)
    {
        heldPeakGains.reserve ((size_t) (latency() + 8192));
        peakGains.resize ((size_t) latency());
        outputGains.resize ((size_t) latency());
        peakDelayLeft = peak->latency();
        for (auto& s : scratch)
            s.resize ((size_t) peak->latency());   // finish() pushes that much silence through
    }
}

int DeliveryChain::push (const float* const* input, int numFrames, float* const* output)
{
    if (unity && limiter == nullptr && peak == nullptr)
    {
        for (int c = 0; c < channels; ++c)
            if (output[c] != input[c])
                std::copy (input[c], input[c] + numFrames, output[c]);
        return numFrames;
    }
    if (unity && peak == nullptr)
        return limiter->push (input, numFrames, output);

    // Gain and peak control work on a scratch copy when there is a limiter (it reads the input as it writes the
    // output).
    for (int c = 0; c < channels; ++c)
    {
        auto& s = scratch[(size_t) c];
        if ((int) s.size() < numFrames)
            s.resize ((size_t) numFrames);
        for (int i = 0; i < numFrames; ++i)
            s[(size_t) i] = input[c][i] * gainLinear;
        scratchPointers[(size_t) c] = s.data();
    }
    if (peak != nullptr)
        return afterPeakControl (scratchPointers.data(), numFrames, output);
    if (limiter == nullptr)
    {
        for (int c = 0; c < channels; ++c)
            std::copy (scratchPointers[(size_t) c], scratchPointers[(size_t) c] + numFrames, output[c]);
        return numFrames;
    }
    return limiter->push (scratchPointers.data(), numFrames, output);
}

void DeliveryChain::roomForPeakGains (int numFrames)
{
    if ((int) peakGains.size() < numFrames + latency())   // room for what this block or finish() may write
    {
        peakGains.resize ((size_t) (numFrames + latency()));
        outputGains.resize (peakGains.size());
    }
}

int DeliveryChain::prepare (const float* const* input, int numFrames, float* const* prepared, float* preparedGains)
{
    for (int c = 0; c < channels; ++c)
    {
        if (unity)
            std::copy (input[c], input[c] + numFrames, prepared[c]);
        else
            for (int i = 0; i < numFrames; ++i)
                prepared[c][i] = input[c][i] * gainLinear;
    }
    if (peak == nullptr)
        return numFrames;
    // As afterPeakControl(): the silence the peak control starts with is dropped.
    peak->process (prepared, numFrames);
    const int skip = std::min (peakDelayLeft, numFrames);
    peakDelayLeft -= skip;
    const int taken = numFrames - skip;
    if (skip > 0)
        for (int c = 0; c < channels; ++c)
            std::copy (prepared[c] + skip, prepared[c] + numFrames, prepared[c]);
    std::copy (peak->lastGains() + skip, peak->lastGains() + numFrames, preparedGains);
    return taken;
}

int DeliveryChain::limitFirst (const float* const* prepared, int count, float* const* between, float* betweenGains)
{
    if (limiter != nullptr)
        return limiter->pushFirst (prepared, count, between, betweenGains);
    for (int c = 0; c < channels; ++c)
        std::copy (prepared[c], prepared[c] + count, between[c]);
    return count;
}

int DeliveryChain::limitSecond (const float* const* between, const float* betweenGains, int ready,
                                const float* preparedGains, int count, float* const* output)
{
    if (peak != nullptr)
        roomForPeakGains (count);
    int written = ready;
    if (limiter != nullptr)
        written = limiter->pushSecond (between, betweenGains, ready, output);
    else
        for (int c = 0; c < channels; ++c)
            std::copy (between[c], between[c] + ready, output[c]);
    if (peak != nullptr)
        alignPeakGains (preparedGains, count, written, 0);
    return written;
}

int DeliveryChain::afterPeakControl (float* const* audio, int numFrames, float* const* output)
{
    // The peak control delays by its look-ahead: the silence it starts with is dropped, so the output stays
    // aligned with the input.
    roomForPeakGains (numFrames);
    peak->process (audio, numFrames);
    const int skip = std::min (peakDelayLeft, numFrames);
    peakDelayLeft -= skip;
    const int taken = numFrames - skip;
    for (int c = 0; c < channels; ++c)
        shifted[(size_t) c] = audio[c] + skip;
    int written = taken;
    if (limiter != nullptr)
        written = limiter->push (shifted.data(), taken, output);
    else
        for (int c = 0; c < channels; ++c)
            std::copy (shifted[(size_t) c], shifted[(size_t) c] + taken, output[c]);
    alignPeakGains (peak->lastGains() + skip, taken, written, 0);
    return written;
}

int DeliveryChain::finish (float* const* output)
{
    if (peak == nullptr)
        return limiter != nullptr ? limiter->finish (output) : 0;
    // What the peak control still holds comes out behind silence pushed in after the last frame.
    const int held = peak->latency() - peakDelayLeft;
    for (int c = 0; c < channels; ++c)
    {
        auto& s = scratch[(size_t) c];
        if ((int) s.size() < peak->latency())
            s.resize ((size_t) peak->latency());
        std::fill (s.begin(), s.begin() + peak->latency(), 0.0f);
        scratchPointers[(size_t) c] = s.data();
    }
    peak->process (scratchPointers.data(), peak->latency());
    const int skip = peak->latency() - held;   // a stream shorter than the look-ahead: its silence is still ahead
    for (int c = 0; c < channels; ++c)
        shifted[(size_t) c] = scratchPointers[(size_t) c] + skip;
    int written = held;
    if (limiter != nullptr)
    {
        written = limiter->push (shifted.data(), held, output);
        alignPeakGains (peak->lastGains() + skip, held, written, 0);
        for (int c = 0; c < channels; ++c)
            shifted[(size_t) c] = output[c] + written;
        const int last = limiter->finish (shifted.data());
        alignPeakGains (nullptr, 0, last, written);
        return written + last;
    }
    for (int c = 0; c < channels; ++c)
        std::copy (shifted[(size_t) c], shifted[(size_t) c] + held, output[c]);
    alignPeakGains (peak->lastGains() + skip, held, written, 0);
    return written;
}

void DeliveryChain::alignPeakGains (const float* gains, int taken, int written, int at)
{
    // The limiter holds frames back: the peak control's gains wait with them, so each comes out with its frame.
    // finish() writes in two steps: the second one's gains go `at` frames on, the limiter's as well.
    if (gains != nullptr)
        heldPeakGains.insert (heldPeakGains.end(), gains, gains + taken);
    if ((int) peakGains.size() < at + written)
    {
        peakGains.resize ((size_t) (at + written));
        outputGains.resize ((size_t) (at + written));
    }
    const int known = std::min (written, (int) heldPeakGains.size());
    std::copy (heldPeakGains.begin(), heldPeakGains.begin() + known, peakGains.begin() + at);
    std::fill (peakGains.begin() + at + known, peakGains.begin() + at + written, 0.0f);
    heldPeakGains.erase (heldPeakGains.begin(), heldPeakGains.begin() + known);
    if (limiter != nullptr)
        std::copy (limiter->lastGains(), limiter->lastGains() + written, outputGains.begin() + at);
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

namespace
{
/** What the estimate missed by in the passes so far, and the estimate corrected by it: a constant after one
    pass, a line through the last two misses after that. */
class MissCorrection final
{
public:
    void add (double gainDb, double missLu) { misses.emplace_back (gainDb, missLu); }

    double correction (double gainDb) const
    {
        const auto n = misses.size();
        if (n == 0)
            return 0.0;
        if (n == 1)
            return misses[0].second;
        const auto& [g0, m0] = misses[n - 2];
        const auto& [g1, m1] = misses[n - 1];
        return std::abs (g1 - g0) > 1e-9 ? m1 + (gainDb - g1) * (m1 - m0) / (g1 - g0) : m1;
    }

private:
    std::vector<std::pair<double, double>> misses;   // (gain, delivered - estimate)
};

/** Silence (or nothing over the gate) has no loudness to bring anywhere: delivered unchanged. */
LoudnessSearch deliverUnchanged (const std::function<double (double)>& render)
{
    LoudnessSearch search;
    search.deliveredLufs = render (0.0);
    search.passes = 1;
    search.reached = false;
    search.shortfallLu = 0.0;
    return search;
}

/** Whether the last pass reached the target, by how much it fell short, and whether the cap on the gain
    (`highest`, dB) stopped it. */
void judgeLastPass (LoudnessSearch& search, double targetLufs, double highest)
{
    const double miss = targetLufs - search.deliveredLufs;
    search.reached = std::isfinite (search.deliveredLufs) && std::abs (miss) <= loudnessToleranceLu;
    search.shortfallLu = search.reached ? 0.0 : miss;
    search.limitedByCeiling = ! search.reached && miss > 0.0 && search.gainDb >= highest - 1e-9;
}
}   // namespace

LoudnessSearch findDeliveryGain (double leveledLufs, double targetLufs, const std::function<double (double)>& render,
                                 const std::function<double (double)>& predict, double peakControlShareLu)
{
    if (! std::isfinite (leveledLufs))
        return deliverUnchanged (render);

    const double first = targetLufs - leveledLufs;
    const double share = std::isfinite (peakControlShareLu) ? std::max (0.0, peakControlShareLu) : 0.0;
    const double lowest = first - maxMakeupDb, highest = first + maxMakeupDb + share;
    std::function<double (double)> estimate = [leveledLufs] (double gainDb)
    {
        return leveledLufs + gainDb;
    };
    if (predict && std::isfinite (predict (first)))
        estimate = predict;

    MissCorrection misses;
    const auto corrected = [&] (double gainDb)
    {
        return estimate (gainDb) + misses.correction (gainDb);
    };
    LoudnessSearch search;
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
        misses.add (gain, delivered - estimate (gain));
    }
    judgeLastPass (search, targetLufs, highest);
    return search;
}
}   // namespace cli
