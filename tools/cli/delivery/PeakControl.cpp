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
    // Ring positions step by one and wrap by a comparison: no division per frame.
    const auto wrap = [size] (int position)
    {
        return position >= size ? position - size : position;
    };
    // The state in locals during the loop: stores to the samples could otherwise alias every member.
    int going = at, head = front, queued = count, newest = wrap (at + delay);
    float gain = gainDb;
    float* const out = gains.data();
    std::int64_t reduced = 0;
    float deepestGain = 0.0f;
    for (int i = 0; i < numFrames; ++i)
    {
        // The new frame goes into the ring, with what it wants.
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
        while (queued > 0 && wantedRing[(size_t) deepest[(size_t) wrap (head + queued - 1)]] >= want)
            --queued;
        deepest[(size_t) wrap (head + queued)] = newest;
        ++queued;
        const float target = wantedRing[(size_t) deepest[(size_t) head]];

        const float coeff = target < gain ? attack : release;
        gain = target + coeff * (gain - target);
        if (gain > restDb)
            gain = 0.0f;
        out[i] = gain;

        // The frame `delay` frames old goes out with the gain.
        if (gain < 0.0f)
        {
            const float g = std::exp (gain * nepersPerDb);
            for (int c = 0; c < channels; ++c)
                audio[c][i] = held[(size_t) c][(size_t) going] * g;
            ++reduced;
            deepestGain = std::min (deepestGain, gain);
        }
        else
            for (int c = 0; c < channels; ++c)
                audio[c][i] = held[(size_t) c][(size_t) going];
        // The frame that went out leaves the minimum's window.
        if (deepest[(size_t) head] == going)
        {
            head = wrap (head + 1);
            --queued;
        }
        going = wrap (going + 1);
        newest = wrap (newest + 1);
    }
    at = going;
    front = head;
    count = queued;
    gainDb = gain;
    reducedFrames += reduced;
    largestReduction = std::min (largestReduction, (double) deepestGain);
}
}   // namespace cli
