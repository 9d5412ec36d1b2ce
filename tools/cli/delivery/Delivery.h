#pragma once

#include "tools/cli/delivery/PeakControl.h"
#include "tools/cli/delivery/TruePeakLimiter.h"

#include <functional>
#include <memory>
#include <optional>

namespace cli
{
/** What a file is delivered at: an integrated loudness and a true-peak ceiling, each optional. */
struct DeliveryTargets
{
    std::optional<double> loudnessLufs;   // bring the whole leveled file to this integrated loudness, LUFS
    std::optional<double> truePeakDbtp;   // keep the true peak at or under this, dBTP
    PeakControlSettings peakControl;      // before the limiter, with a loudness target

    bool any() const { return loudnessLufs.has_value() || truePeakDbtp.has_value(); }
    /** The ceiling in force: the one given, else -1 dBTP when a loudness is asked for, else none. */
    std::optional<double> ceiling() const;
    /** The peak control's threshold (dBFS): its crest over the loudness target, where the ceiling leaves the
        peaks a fixed room over the voice. None without a loudness target or when the peak control is off. */
    std::optional<double> peakThreshold() const;

    static constexpr double defaultCeilingDbtp = -1.0;
};

/** The last stages of a delivery: a fixed gain, the peak control (when it has a threshold), then the true-peak
    limiter (when there is a ceiling). Output is aligned with the input and as long; at 0 dB and no ceiling it is
    the input bit for bit. Memory is allocated in the constructor and by a longer block than any before only. */
class DeliveryChain final
{
public:
    /** gainDb: the delivery gain, dB; ceilingDbtp: the limiter's ceiling, or none; peakThresholdDbfs: the peak
        control's threshold, or none (no peak control). */
    DeliveryChain (int channels, double sampleRate, double gainDb, std::optional<double> ceilingDbtp,
                   std::optional<double> peakThresholdDbfs = std::nullopt, const PeakControlSettings& peak = {});

    /** The longest finish() can write, frames. */
    int latency() const
    {
        return (limiter != nullptr ? limiter->latency() : 0) + (peak != nullptr ? peak->latency() : 0);
    }

    /** Takes numFrames frames (one array per channel) and writes the frames that are ready into `output`
        (room for numFrames); returns how many. */
    int push (const float* const* input, int numFrames, float* const* output);
    /** Writes what is still held back (room for latency() frames) and returns how many. */
    int finish (float* const* output);

    /** push() in three steps, which may run on three threads (one after the other for each block, in order,
        and never beside push() or finish()): prepare() applies the gain and the peak control to numFrames
        frames of `input`, writing into `prepared` (room for numFrames) the frames that are ready, and the peak
        control's gain (dB) of each into `preparedGains` (room for numFrames; untouched without a peak control);
        it returns how many. limitFirst() takes `count` prepared frames through the limiter's first stage into
        `between` (room for `count`), its gains into `betweenGains`, and returns how many are ready; limitSecond()
        takes those `ready` frames through the second stage into `output` (room for `ready`), with the peak
        control's gains of the `count` prepared frames, and returns how many it wrote. Together they give
        push()'s output, gains and figures. */
    int prepare (const float* const* input, int numFrames, float* const* prepared, float* preparedGains);
    int limitFirst (const float* const* prepared, int count, float* const* between, float* betweenGains);
    int limitSecond (const float* const* between, const float* betweenGains, int ready, const float* preparedGains,
                     int count, float* const* output);

    /** The limiter's gain (dB) of each frame the last push() or finish() wrote; nullptr without a limiter. */
    const float* lastGains() const
    {
        return limiter == nullptr ? nullptr : peak != nullptr ? outputGains.data() : limiter->lastGains();
    }

    /** The peak control's gain (dB) of each frame the last push() or finish() wrote (aligned with the output,
        like lastGains()); nullptr without a peak control. */
    const float* lastPeakGains() const { return peak != nullptr ? peakGains.data() : nullptr; }

    double largestReductionDb() const { return limiter != nullptr ? limiter->largestReductionDb() : 0.0; }
    std::int64_t framesLimited() const { return limiter != nullptr ? limiter->framesLimited() : 0; }
    double largestPeakReductionDb() const { return peak != nullptr ? peak->largestReductionDb() : 0.0; }
    std::int64_t framesPeakControlled() const { return peak != nullptr ? peak->framesReduced() : 0; }

private:
    int afterPeakControl (float* const* audio, int numFrames, float* const* output);
    void roomForPeakGains (int numFrames);
    void alignPeakGains (const float* gains, int taken, int written, int at);

    const int channels;
    const float gainLinear;
    const bool unity;
    std::unique_ptr<PeakControl> peak;
    std::unique_ptr<TruePeakLimiter> limiter;
    std::vector<std::vector<float>> scratch;
    std::vector<float*> scratchPointers, shifted;
    int peakDelayLeft = 0;              // frames of the peak control's leading silence still to drop
    std::vector<float> heldPeakGains;   // the peak control's gains of the frames the limiter still holds
    std::vector<float> peakGains;       // lastPeakGains()
    std::vector<float> outputGains;     // with a peak control, lastGains(): the limiter's, gathered by finish()
};

/** How the delivery gain was found. */
struct LoudnessSearch
{
    double gainDb = 0.0;             // the gain of the last pass, which made the delivered signal
    double deliveredLufs = 0.0;      // its integrated loudness, LUFS (NaN for silence)
    int passes = 0;                  // delivery passes run
    bool reached = false;            // delivered within 0.2 LU of the target
    double shortfallLu = 0.0;        // target minus delivered where the target was not reached, LU
    bool limitedByCeiling = false;   // the target would need more than maxMakeupDb of limiting
};

/** Finds the gain that brings a leveled signal measured at `leveledLufs` to `targetLufs` once the limiter
    has taken its share. `render (gainDb)` runs one delivery pass and returns the integrated loudness of what
    it made (LUFS). `predict (gainDb)`, when given, estimates that loudness without a pass (NaN: no estimate);
    without it the estimate is leveledLufs + gainDb (no limiting). Each pass uses the gain at which the
    estimate, corrected by what it missed in the passes so far (a constant after one pass, a line through
    the last two after that), meets the target. When the limiter takes loudness away, the gain may exceed
    target - leveled by at most maxMakeupDb: beyond that the limiting would be heavy and the file is
    delivered short of the target (reported). `peakControlShareLu`, what the peak control takes at the first
    gain (LU, 0 or more), is allowed on top: the cap is on limiting. At most maxPasses passes; the last pass's
    output stands. */
LoudnessSearch findDeliveryGain (double leveledLufs, double targetLufs, const std::function<double (double)>& render,
                                 const std::function<double (double)>& predict = {}, double peakControlShareLu = 0.0);

constexpr double maxMakeupDb = 3.0;   // "a few dB" of limiting the loudness target may ask for
constexpr double loudnessToleranceLu = 0.2;
constexpr int maxPasses = 4;
}   // namespace cli
