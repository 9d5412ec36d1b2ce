#include "tools/cli/delivery/PauseGuard.h"

#include "tools/cli/loudness/Loudness.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace cli
{
namespace
{
/** For each step, whether every 400 ms block (four steps, ending at k >= 3) that holds it has a mean square
    under `threshold`. A step that no whole block holds is not quiet. */
std::vector<bool> quietSteps (const std::vector<double>& steps, double threshold)
{
    const auto n = steps.size();
    std::vector<bool> quiet (n, false);
    if (n < 4)
        return quiet;
    std::vector<bool> quietBlock (n, false);
    for (size_t k = 3; k < n; ++k)
        quietBlock[k] = (steps[k - 3] + steps[k - 2] + steps[k - 1] + steps[k]) / 4.0 < threshold;
    for (size_t j = 0; j < n; ++j)
    {
        bool all = true, any = false;
        for (size_t k = std::max<size_t> (j, 3); k <= j + 3 && k < n; ++k)
        {
            any = true;
            all = all && quietBlock[k];
        }
        quiet[j] = any && all;
    }
    return quiet;
}
}   // namespace

PauseGuard::PauseGuard (const std::vector<double>& stepEnergies, double sampleRate)
    : share (stepEnergies.size() + 1, 0.0f),
      framesPerStep ((std::int64_t) std::llround (sampleRate * stepSeconds))
{
    const double integrated = LoudnessMeter::integratedFromSteps (stepEnergies);
    if (! std::isfinite (integrated) || framesPerStep <= 0)
        return;
    // Loudness = 10 log10 (mean square) - 0.691 (BS.1770).
    const double threshold = std::pow (10.0, (integrated - depthLu + 0.691) / 10.0);
    const auto quiet = quietSteps (stepEnergies, threshold);

    // Inside a run of quiet steps, the share climbs by one fade step per step from the run's start; at both
    // ends of the run (boundaries that touch a step of voice) it is 0.
    const double climb = stepSeconds / fadeInSeconds;
    int run = 0;
    for (size_t b = 1; b < quiet.size(); ++b)
    {
        run = quiet[b - 1] && quiet[b] ? run + 1 : 0;
        share[b] = (float) std::min (1.0, run * climb);
    }
}

void PauseGuard::apply (float* const* audio, int channels, std::int64_t start, int numFrames, double cutDb) const
{
    if (! (cutDb > 0.0))
        return;
    const auto steps = (std::int64_t) share.size() - 1;
    for (int i = 0; i < numFrames;)
    {
        const std::int64_t frame = start + i;
        const std::int64_t step = frame / framesPerStep;
        const int inStep = (int) std::min<std::int64_t> (numFrames - i, (step + 1) * framesPerStep - frame);
        if (step >= steps || ! (share[(size_t) step] > 0.0f || share[(size_t) step + 1] > 0.0f))
        {
            i += inStep;
            continue;
        }
        const float* gains =
            stepGains (share[(size_t) step], share[(size_t) step + 1], cutDb) + (frame - step * framesPerStep);
        for (int c = 0; c < channels; ++c)
            for (int n = 0; n < inStep; ++n)
                audio[c][i + n] *= gains[n];
        i += inStep;
    }
}

const float* PauseGuard::stepGains (float fromShare, float toShare, double cutDb) const
{
    if (std::fpclassify (cutDb - rampsCutDb) != FP_ZERO)
    {
        ramps.clear();
        rampsCutDb = cutDb;
    }
    for (const auto& r : ramps)
        if (std::fpclassify (r.from - fromShare) == FP_ZERO && std::fpclassify (r.to - toShare) == FP_ZERO)
            return r.gains.data();
    // A straight line in dB from the step's first frame towards the next step's.
    Ramp r { fromShare, toShare, std::vector<float> ((size_t) framesPerStep) };
    const double from = fromShare, to = toShare;
    for (std::int64_t n = 0; n < framesPerStep; ++n)
    {
        const double along = (double) n / (double) framesPerStep;
        r.gains[(size_t) n] = (float) std::pow (10.0, -cutDb * (from + (to - from) * along) / 20.0);
    }
    ramps.push_back (std::move (r));
    return ramps.back().gains.data();
}

std::vector<double> PauseGuard::cutSteps (const std::vector<double>& stepEnergies, double cutDb) const
{
    auto cut = stepEnergies;
    if (! (cutDb > 0.0))
        return cut;
    for (size_t k = 0; k < cut.size() && k + 1 < share.size(); ++k)
        if (const double middle = 0.5 * (share[k] + share[k + 1]); middle > 0.0)
            cut[k] *= std::pow (10.0, -cutDb * middle / 10.0);
    return cut;
}

double PauseGuard::guardedSeconds() const
{
    int steps = 0;
    for (size_t k = 0; k + 1 < share.size(); ++k)
        if (share[k] > 0.0f || share[k + 1] > 0.0f)
            ++steps;
    return steps * stepSeconds;
}
}   // namespace cli
