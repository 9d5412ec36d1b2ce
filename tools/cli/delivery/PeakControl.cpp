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

/** process()'s state in locals (stores to the samples could otherwise alias every member): the rings'
    positions, which step by one and wrap by a comparison (no division per frame), the gain and the tallies. */
struct PeakControl::Cursor
{
    int size, going, head, queued, newest;
    float gain;
    std::int64_t reduced = 0;
    float deepestGain = 0.0f;

    int wrap (int position) const { return position >= size ? position - size : position; }
};

/** The new frame goes into the ring; returns the gain it wants (dB). */
[[gnu::always_inline]] inline float PeakControl::takeIn (float* const* audio, int i, const Cursor& r)
{
    float level = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        const float x = audio[c][i];
        held[(size_t) c][(size_t) r.newest] = x;
        level = std::max (level, std::abs (x));   // NaN is left out by max's comparison
    }
    // Most frames lie under the knee: no logarithm for them.
    return level > kneeStart ? wantedGainDb (20.0f * std::log10 (level)) : 0.0f;
}

/** The deepest wanted gain from the frame going out to the newest: a sliding minimum (monotonic queue). */
[[gnu::always_inline]] inline float PeakControl::deepestWanted (Cursor& r, float want)
{
    wantedRing[(size_t) r.newest] = want;
    while (r.queued > 0 && wantedRing[(size_t) deepest[(size_t) r.wrap (r.head + r.queued - 1)]] >= want)
        --r.queued;
    deepest[(size_t) r.wrap (r.head + r.queued)] = r.newest;
    ++r.queued;
    return wantedRing[(size_t) deepest[(size_t) r.head]];
}

/** The frame `delay` frames old goes out with the gain, and leaves the minimum's window. */
[[gnu::always_inline]] inline void PeakControl::sendOut (float* const* audio, int i, Cursor& r)
{
    if (r.gain < 0.0f)
    {
        const float g = std::exp (r.gain * nepersPerDb);
        for (int c = 0; c < channels; ++c)
            audio[c][i] = held[(size_t) c][(size_t) r.going] * g;
        ++r.reduced;
        r.deepestGain = std::min (r.deepestGain, r.gain);
    }
    else
        for (int c = 0; c < channels; ++c)
            audio[c][i] = held[(size_t) c][(size_t) r.going];
    if (deepest[(size_t) r.head] == r.going)
    {
        r.head = r.wrap (r.head + 1);
        --r.queued;
    }
    r.going = r.wrap (r.going + 1);
    r.newest = r.wrap (r.newest + 1);
}

void PeakControl::process (float* const* audio, int numFrames)
{
    if ((int) gains.size() < numFrames)
        gains.resize ((size_t) numFrames);
    Cursor r { delay + 1, at, front, count, 0, gainDb };   // the ring holds the look-ahead and the frame going out
    r.newest = r.wrap (at + delay);
    float* const out = gains.data();
    for (int i = 0; i < numFrames; ++i)
    {
        const float target = deepestWanted (r, takeIn (audio, i, r));
        const float coeff = target < r.gain ? attack : release;
        r.gain = target + coeff * (r.gain - target);
        if (r.gain > restDb)
            r.gain = 0.0f;
        out[i] = r.gain;
        sendOut (audio, i, r);
    }
    at = r.going;
    front = r.head;
    count = r.queued;
    gainDb = r.gain;
    reducedFrames += r.reduced;
    largestReduction = std::min (largestReduction, (double) r.deepestGain);
}
}   // namespace cli
