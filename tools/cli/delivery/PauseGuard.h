#pragma once

#include <cstdint>
#include <vector>

namespace cli
{
/** Keeps a loudness delivery from raising the pauses more than the voice.

    To reach a loudness, the delivery gain also makes up for what the peak control and the limiter take from the
    voice's peaks. Room noise in the pauses has no such peaks, so without the guard it would come up by that
    make-up more than the voice and end nearer the voice than it was when leveled. Where the leveled signal stays
    quiet (every 400 ms block that holds a 100 ms step lies more than `depthLu` under the signal's integrated
    loudness), the guard takes the make-up back off: it fades in over `fadeInSeconds` once a pause has begun and
    out over the pause's last step, before the voice returns. Quiet steps only count as a pause when the blocks
    up to 300 ms after them are quiet as well, so the fade out ends before anything the meter can hear as voice.

    Built from the leveled signal's mean square per 100 ms step (LoudnessMeter::energyPerStep()); with no steps
    (a rate that is not a whole number of tens of Hz) it cuts nothing. */
class PauseGuard final
{
public:
    static constexpr double depthLu = 20.0;        // a quiet block lies this far under the integrated loudness
    static constexpr double fadeInSeconds = 0.3;   // from the pause's start to the whole cut
    static constexpr double stepSeconds = 0.1;     // the meter's step

    PauseGuard (const std::vector<double>& stepEnergies, double sampleRate);

    /** Scales frames [start, start + numFrames) of each of `channels` arrays in place by the guard's gain for a
        cut of `cutDb` (dB, 0 or more): 0 dB outside the pauses, -cutDb where the cut is whole. */
    void apply (float* const* audio, int channels, std::int64_t start, int numFrames, double cutDb) const;

    /** `stepEnergies` (the ones the guard was built from) as they are after a cut of `cutDb`: each step's
        energy scaled by the guard's gain at its middle, squared. What a prediction of the delivered loudness
        should be given, since cut blocks can fall under the meter's absolute gate and move its relative one. */
    std::vector<double> cutSteps (const std::vector<double>& stepEnergies, double cutDb) const;

    /** Time that the cut reaches, wholly or in part, seconds. */
    double guardedSeconds() const;

    /** The share of the cut (0 to 1) at the start of each step, and one past the last: the gain follows a
        straight line in dB between them. Exposed for tests. */
    const std::vector<float>& shares() const { return share; }

private:
    /** The gain of each frame of a step whose shares run from `from` to `to`, for a cut of `cutDb`. */
    const float* stepGains (float from, float to, double cutDb) const;

    std::vector<float> share;
    std::int64_t framesPerStep = 0;

    // apply()'s gains per step, worked out once per cut for each pair of shares a step runs between (a few:
    // the shares climb in fixed fade steps). A cache, so apply() is used from one thread at a time.
    struct Ramp
    {
        float from, to;
        std::vector<float> gains;   // framesPerStep of them
    };
    mutable std::vector<Ramp> ramps;
    mutable double rampsCutDb = 0.0;
};
}   // namespace cli
