#include "tools/cli/delivery/LimitingModel.h"

#include "tools/cli/loudness/Loudness.h"

#include "tools/cli/io/TempFile.h"
#include "tools/cli/delivery/TruePeakLimiter.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace cli
{
namespace
{
constexpr int piecesPerWrite = 8192;
constexpr int piecesPerRead = 1 << 16;

/** Runs `work (begin, end)` over [0, n) in up to four parts of about the same size, all but the first on
    threads of their own (where a thread cannot be started, its part runs here). Each part writes only its own
    entries, so the result is the same as in one run. */
void inParts (int n, const std::function<void (int, int)>& work)
{
    const int parts = n < 4096 ? 1 : (int) std::clamp (std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> helpers;
    const auto edge = [&] (int p)
    {
        return (int) ((std::int64_t) n * p / parts);
    };
    for (int p = 1; p < parts; ++p)
    {
        try
        {
            helpers.emplace_back ([&work, from = edge (p), to = edge (p + 1)] { work (from, to); });
        }
        catch (const std::system_error&)
        {
            work (edge (p), edge (p + 1));
        }
    }
    work (0, edge (1));
    for (auto& h : helpers)
        h.join();
}
}   // namespace

LimitingModel::LimitingModel (int numChannels, int framesPerStep, double sampleRate)
    : channels (std::max (1, numChannels)),
      stepFrames (framesPerStep),
      rate (sampleRate),
      fd (framesPerStep >= piecesPerStep && sampleRate > 0.0 ? anonymousFile() : -1)
{
    pending.reserve (piecesPerWrite);
    if (sampleRate >= kweighting::lowestDesignRate)
    {
        weighting.resize ((size_t) channels);
        for (auto& k : weighting)
        {
            kweighting::designShelf (k.shelf, sampleRate);
            kweighting::designHighPass (k.highPass, sampleRate);
        }
    }
}

LimitingModel::~LimitingModel()
{
    if (fd >= 0)
        ::close (fd);
}

void LimitingModel::add (const juce::AudioBuffer<float>& leveled, int numFrames)
{
    // Interleaved as the meter takes them (a non-finite sample as 0, which is how the model hears it anyway).
    interleaved.resize ((size_t) numFrames * (size_t) channels);
    LoudnessMeter::sanitize (leveled, 0, numFrames, channels, interleaved.data());
    addInterleaved (interleaved.data(), numFrames);
}

void LimitingModel::addInterleaved (const float* frames, int numFrames)
{
    if (! usable())
        return;
    for (int i = 0; i < numFrames;)
    {
        // Pieces split each step evenly, to the frame: their ends fall on the same frames whatever the blocks.
        const int pieceEnd = (int) ((std::int64_t) (pieceIndex + 1) * stepFrames / piecesPerStep);
        const int count = std::min (numFrames - i, pieceEnd - stepPosition);
        float peak = current.peak;
        double energy = current.energy;
        for (int c = 0; c < channels; ++c)   // channel by channel, so the sums do not depend on the layout
        {
            const float* x = frames + (size_t) i * (size_t) channels + (size_t) c;
            for (int k = 0; k < count; ++k)
            {
                const float v = x[(size_t) k * (size_t) channels];
                const float heard = std::isfinite (v) ? v : 0.0f;   // as the meter and the limiter hear it
                peak = std::max (peak, std::abs (heard));
                const float weighed = weighting.empty() ? heard : weighting[(size_t) c].step (heard);
                energy += (double) weighed * (double) weighed;
            }
        }
        current = { peak, (float) energy };
        i += count;
        stepPosition += count;
        if (stepPosition == pieceEnd)
            closePiece();
    }
}

void LimitingModel::closePiece()
{
    pending.push_back (current);
    current = { 0.0f, 0.0f };
    if (++pieceIndex == piecesPerStep)
    {
        pieceIndex = 0;
        stepPosition = 0;
    }
    if ((int) pending.size() == piecesPerWrite)
        flush();
}

void LimitingModel::flush()
{
    if (pending.empty() || ! usable())
        return;
    const auto bytes = (ssize_t) (pending.size() * sizeof (Piece));
    if (::pwrite (fd, pending.data(), (size_t) bytes, (off_t) (piecesWritten * (std::int64_t) sizeof (Piece))) != bytes)
        failed = true;
    piecesWritten += (std::int64_t) pending.size();
    pending.clear();
}

bool LimitingModel::read (std::int64_t first, int count, Piece* into) const
{
    const auto bytes = (ssize_t) ((size_t) count * sizeof (Piece));
    return ::pread (fd, into, (size_t) bytes, (off_t) (first * (std::int64_t) sizeof (Piece))) == bytes;
}

/** What predict() follows at the pieces' resolution for one gain: the limiter's first stage and the peak
    control, their constants worked out once per prediction. */
struct LimitingModel::Follow
{
    Follow (int framesPerStep, double sampleRate, double gainDb, double limiterThresholdDb,
            std::optional<double> peakThresholdDbfs, const PeakControlSettings& peakSettings)
        : pieceFrames ((double) framesPerStep / piecesPerStep),
          rampDb (TruePeakLimiter::maxStepDb / 2.0 * pieceFrames),
          release (1.0 - std::exp (-pieceFrames / (TruePeakLimiter::releaseSeconds * sampleRate))),
          // A need affects the pieces before it by at most its depth over the ramp's slope.
          lookAhead ((int) std::ceil (-TruePeakLimiter::deepestDb / rampDb) + 1),
          gainLinear (std::pow (10.0, gainDb / 20.0)),
          gainEnergy (gainLinear * gainLinear),
          thresholdDb (limiterThresholdDb),
          thresholdLinear (std::pow (10.0, limiterThresholdDb / 20.0))
    {
        if (! peakThresholdDbfs.has_value())
            return;
        peakControl.emplace (1, sampleRate, *peakThresholdDbfs, peakSettings);
        const auto perPiece = [&] (double ms)
        {
            return ms > 0.0 ? std::exp (-pieceFrames * 1000.0 / (ms * sampleRate)) : 0.0;
        };
        peakAttack = perPiece (peakSettings.attackMs);
        peakRelease = perPiece (peakSettings.releaseMs);
        // A peak takes a piece down when it lies within the look-ahead of most of its frames, less the attack
        // the gain needs to get down: it counts for the pieces that far before it, whole pieces.
        peakLookAhead = std::max (0, (int) std::floor ((peakSettings.lookAheadMs - peakSettings.attackMs) * sampleRate /
                                                       1000.0 / pieceFrames));
        // A piece this far under the knee's start wants no reduction (its logarithm is not needed): 0.01 dB
        // spare for the rounding of the logarithm and of the threshold to single precision.
        underKnee = std::pow (10.0, (*peakThresholdDbfs - std::max (0.0, peakSettings.kneeDb) / 2.0 - 0.01) / 20.0);
    }

    const double pieceFrames;   // frames per piece (not whole)
    const double rampDb;        // the limiter's ramp, dB per piece
    const double release;       // its release per piece
    const int lookAhead;        // pieces
    const double gainLinear, gainEnergy, thresholdDb, thresholdLinear;
    std::optional<PeakControl> peakControl;   // for its wanted gain only
    double peakAttack = 0.0, peakRelease = 0.0, underKnee = 0.0;
    int peakLookAhead = 0;   // pieces
};

void LimitingModel::followPeakControl (const Follow& follow, int count, int ahead)
{
    // The peak control runs ahead of the limiter over the window; its state carries on from where the pieces
    // of the last window ended (the look-ahead pieces are run again with the next window).
    const int n = count + ahead;
    peakGains.assign ((size_t) n, 0.0);
    if (! follow.peakControl.has_value())
        return;
    for (int i = 0; i < n; ++i)
    {
        const double peak = (double) window[(size_t) i].peak * follow.gainLinear;
        if (peak > follow.underKnee)
            peakGains[(size_t) i] = (double) follow.peakControl->wantedGainDb ((float) (20.0 * std::log10 (peak)));
    }
    // Its look-ahead: each piece gets the deepest wanted gain of the pieces it spans (only later pieces are
    // read, and they are still the wanted gains when read).
    double carried = peakGain;
    for (int i = 0; i < n; ++i)
    {
        double wanted = peakGains[(size_t) i];
        for (int k = 1; k <= follow.peakLookAhead && i + k < n; ++k)
            wanted = std::min (wanted, peakGains[(size_t) (i + k)]);
        carried = wanted + (wanted < carried ? follow.peakAttack : follow.peakRelease) * (carried - wanted);
        peakGains[(size_t) i] = carried;
        if (i == count - 1)
            peakGain = carried;
    }
}

void LimitingModel::followLimiterNeeds (const Follow& follow, int count, int ahead)
{
    // The gain the needs ahead allow, back from the end of the look-ahead (at rest there: the look-ahead is
    // longer than the deepest ramp). The peak control's gain is 0 dB or less, so a piece under the threshold
    // before it stays under after it: no need, and no power of ten for it.
    double limit = 0.0;
    for (int i = count + ahead - 1; i >= 0; --i)
    {
        double need = 0.0;
        if (const double scaled = (double) window[(size_t) i].peak * follow.gainLinear; scaled > follow.thresholdLinear)
        {
            const double peak = scaled * std::pow (10.0, peakGains[(size_t) i] / 20.0);
            if (peak > follow.thresholdLinear)
                need = std::max (TruePeakLimiter::deepestDb, follow.thresholdDb - 20.0 * std::log10 (peak));
        }
        limit = std::min (need, limit + follow.rampDb);
        allowed[(size_t) i] = limit;
    }
}

void LimitingModel::keepEnergies (const Follow& follow, std::int64_t first, int count,
                                  const std::vector<double>& stepEnergies, std::vector<double>& delivered)
{
    // The limiter's gain of each piece (a recursion, cheap), then what each piece keeps of its energy (a power
    // of ten each, most of a prediction's work, independent of each other: in parts on a few cores), then each
    // step's energy lowered by what the gains leave of its pieces' energy (sums in order).
    for (int i = 0; i < count; ++i)
    {
        double released = limiterGain + std::min (follow.rampDb, -limiterGain * follow.release);
        if (released > -0.001)
            released = 0.0;
        limiterGain = std::min (allowed[(size_t) i], released);
        bothGains[(size_t) i] = limiterGain + peakGains[(size_t) i];
    }
    inParts (count,
             [this] (int begin, int end)
             {
                 for (int i = begin; i < end; ++i)
                     if (const double both = bothGains[(size_t) i]; both < 0.0)
                         keptShare[(size_t) i] = std::pow (10.0, both / 10.0);
             });
    for (int i = 0; i < count; ++i)
    {
        const double energy = (double) window[(size_t) i].energy;
        kept += bothGains[(size_t) i] < 0.0 ? energy * keptShare[(size_t) i] : energy;
        whole += energy;
        if (const auto piece = first + i; piece % piecesPerStep == piecesPerStep - 1)
        {
            const auto step = (size_t) (piece / piecesPerStep);
            delivered[step] = stepEnergies[step] * follow.gainEnergy * (whole > 0.0 ? kept / whole : 1.0);
            kept = whole = 0.0;
        }
    }
}

double LimitingModel::predict (const std::vector<double>& stepEnergies, double gainDb, double thresholdDb,
                               std::optional<double> peakThresholdDbfs, const PeakControlSettings& peakSettings)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    flush();
    if (! usable())
        return nan;
    const auto steps =
        (std::int64_t) std::min<std::int64_t> ((std::int64_t) stepEnergies.size(), piecesWritten / piecesPerStep);
    const Follow follow (stepFrames, rate, gainDb, thresholdDb, peakThresholdDbfs, peakSettings);

    std::vector<double> delivered ((size_t) steps);
    const std::int64_t pieces = steps * piecesPerStep;
    window.resize ((size_t) (piecesPerRead + follow.lookAhead));
    allowed.resize (window.size());
    bothGains.resize (window.size());
    keptShare.resize (window.size());
    peakGain = limiterGain = kept = whole = 0.0;
    for (std::int64_t first = 0; first < pieces; first += piecesPerRead)
    {
        const int count = (int) std::min<std::int64_t> (piecesPerRead, pieces - first);
        const int ahead = (int) std::min<std::int64_t> (follow.lookAhead, pieces - first - count);
        if (! read (first, count + ahead, window.data()))
            return nan;
        followPeakControl (follow, count, ahead);
        followLimiterNeeds (follow, count, ahead);
        keepEnergies (follow, first, count, stepEnergies, delivered);
    }

    // Gated as the meter gates the written file's steps.
    const double integrated = LoudnessMeter::integratedFromSteps (delivered);
    return std::isfinite (integrated) ? integrated : nan;
}
}   // namespace cli
