#include "tools/cli/delivery/PeakControl.h"

#include <algorithm>
#include <cmath>

namespace cli
{
namespace
{
float coefficient (double ms, double sampleRate)
{
    return ms > 0.0 ? (float) std::exp (-1000.0 / (ms * sampleRate)) : 0.0f;
}

// A gain this close to 0 dB is 0 dB: the signal passes untouched again once a peak has been released.
constexpr float restDb = -1.0e-4f;
constexpr float nepersPerDb = 0.115129255f;   // ln (10) / 20
}   // namespace

PeakControl::PeakControl (int numChannels, double sampleRate, double thresholdDbfs, const PeakControlSettings& s)
    : channels (std::max (1, numChannels)),
      threshold ((float) thresholdDbfs),
      halfKnee ((float) std::max (0.0, s.kneeDb) / 2.0f),
      kneeWidth ((float) std::max (0.0, s.kneeDb)),
      slope ((float) (1.0 - 1.0 / std::max (1.0, s.ratio))),
      kneeStart ((float) std::pow (10.0, (thresholdDbfs - std::max (0.0, s.kneeDb) / 2.0) / 20.0)),
      attack (coefficient (s.attackMs, sampleRate)),
      release (coefficient (s.releaseMs, sampleRate)),
      delay ((int) std::lround (std::max (0.0, s.lookAheadMs) * sampleRate / 1000.0))
{
    gains.resize (8192);
    held.assign ((size_t) channels, std::vector<float> ((size_t) delay + 1, 0.0f));
    wantedRing.assign ((size_t) delay + 1, 0.0f);
    deepest.assign ((size_t) delay + 1, 0);
}

float PeakControl::wantedGainDb (float levelDb) const
{
    const float over = levelDb - threshold;
    float gain = 0.0f;
    if (over >= halfKnee)
        gain = -slope * over;
    else if (over > -halfKnee)
    {
        const float into = over + halfKnee;   // 0 .. kneeWidth: the quadratic joins both lines smoothly
        gain = -slope * into * into / (2.0f * kneeWidth);
    }
    return std::max (deepestDb, gain);
}

void PeakControl::process (float* const* audio, int numFrames)
{
    if ((int) gains.size() < numFrames)
        gains.resize ((size_t) numFrames);
    const int size = delay + 1;   // the ring holds the look-ahead and the frame going out
    for (int i = 0; i < numFrames; ++i)
    {
        // The new frame goes into the ring, with what it wants.
        const int newest = (at + delay) % size;
        float level = 0.0f;
        for (int c = 0; c < channels; ++c)
        {
            const float x = audio[c][i];
            held[(size_t) c][(size_t) newest] = x;
            level = std::max (level, std::abs (x));   // NaN is left out by max's comparison
        }
        // Most frames lie under the knee: no logarithm for them.
        const float want = level > kneeStart ? wantedGainDb (20.0f * std::log10 (level)) : 0.0f;
        wantedRing[(size_t) newest] = want;

        // The deepest wanted gain from the frame going out to the newest: a sliding minimum (monotonic queue).
        while (count > 0 && wantedRing[(size_t) deepest[(size_t) ((front + count - 1) % size)]] >= want)
            --count;
        deepest[(size_t) ((front + count) % size)] = newest;
        ++count;
        const float target = wantedRing[(size_t) deepest[(size_t) front]];

        const float coeff = target < gainDb ? attack : release;
        gainDb = target + coeff * (gainDb - target);
        if (gainDb > restDb)
            gainDb = 0.0f;
        gains[(size_t) i] = gainDb;

        // The frame `delay` frames old goes out with the gain.
        const float g = gainDb < 0.0f ? std::exp (gainDb * nepersPerDb) : 1.0f;
        for (int c = 0; c < channels; ++c)
            audio[c][i] = gainDb < 0.0f ? held[(size_t) c][(size_t) at] * g : held[(size_t) c][(size_t) at];
        if (gainDb < 0.0f)
        {
            ++reducedFrames;
            largestReduction = std::min (largestReduction, (double) gainDb);
        }
        // The frame that went out leaves the minimum's window.
        if (deepest[(size_t) front] == at)
        {
            front = (front + 1) % size;
            --count;
        }
        at = (at + 1) % size;
    }
}
}   // namespace cli
