// The per-sample engine: the detector, the gate, the gain and the history, run one block at a time on the
// audio thread. Nothing here allocates, locks or calls the system.
//
// Names in the loop, all per sample:
//   x       an input sample;  s, so   the K-weighted square summed over the channels, of the input and the output
//   fast    the fast mean square (time constant: the speed)      L   its loudness in LUFS
//   slow    the gated slow mean square (six times the speed)     longMs   the gated long mean square
//   outMs   the output's fast mean square
//   a, b    a one-pole filter's coefficients: y = a y + b x, b = 1 - a
//   hold    samples spent under the relative gate since it last opened
#include "plugin/Engine.h"

#include "plugin/KWeightingLanes.h"
#include "plugin/PowersOfTen.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace
{
// Loudness thresholds of the gate, in LUFS and dB.
constexpr float absoluteGateLufs = -50.0f;
constexpr float relativeGateDb = 15.0f;

// A detector input beyond this magnitude (about +120 dBFS), or one that is not a number at all, is measured
// as silence: it would otherwise overflow the squared sum or stick in the filter states for good. The audio
// itself still passes through untouched but for the gain.
constexpr float measurableLimit = 1.0e6f;

inline float measurable (float x) noexcept
{
    return std::abs (x) <= measurableLimit ? x : 0.0f;
}

// A gain in dB at or below this is applied as silence rather than as a (vanishing) power of ten.
constexpr float silentGainDb = -100.0f;

// The largest boost or cut, dB, whatever a block's settings ask (the range parameter itself stops at 12): the
// gain, which never leaves the range, then stays within the power of ten's domain (gains to +-20 dB).
constexpr float largestRangeDb = 20.0f;
}   // namespace

//==============================================================================
void History::clear() noexcept
{
    for (int i = 0; i < size; ++i)
    {
        input[(size_t) i].store (noData, std::memory_order_relaxed);
        output[(size_t) i].store (noData, std::memory_order_relaxed);
        gain[(size_t) i].store (0.0f, std::memory_order_relaxed);
        target[(size_t) i].store (noData, std::memory_order_relaxed);
    }
    std::atomic_thread_fence (std::memory_order_release);
}

//==============================================================================
void LevelerEngine::Settings::set (const parameters::Spec& spec, float value) noexcept
{
    if (&spec == &parameters::bypass)
        bypass = value > 0.5f;
    else if (&spec == &parameters::autoTarget)
        autoTarget = value > 0.5f;
    else if (&spec == &parameters::target)
        targetLufs = value;
    else if (&spec == &parameters::tol)
        tolDb = value;
    else if (&spec == &parameters::range)
        rangeDb = value;
    else if (&spec == &parameters::speed)
        speedMs = value;
}

//==============================================================================
LevelerEngine::LevelerEngine()
{
    // Nothing has been measured yet: the rings say so from the start, as they do after every reset, so a window
    // opened before the first prepare() draws no levels.
    history.clear();
}

void LevelerEngine::prepare (double sampleRate)
{
    const double fs = std::isfinite (sampleRate) && sampleRate >= 1.0 ? sampleRate : 48000.0;
    for (auto* chain : { &inputChains[0], &inputChains[1], &outputChains[0], &outputChains[1] })
        kweighting::design (*chain, fs);
    rate = fs;
    reset();
}

void LevelerEngine::reset()
{
    for (auto* chain : { &inputChains[0], &inputChains[1], &outputChains[0], &outputChains[1] })
        chain->reset();

    fastMeanSquare = longMeanSquare = slowMeanSquare = outputMeanSquare = 0.0f;
    primed = false;
    gateHoldCounter = 0;
    gatedSeconds = 0.0;
    gainDb = 0.0f;
    history.clear();
    historyCounter = 0;
}

LevelerEngine::State LevelerEngine::state() const noexcept
{
    State s;
    size_t k = 0;
    for (auto* chain : { &inputChains[0], &inputChains[1], &outputChains[0], &outputChains[1] })
        for (auto* f : { &chain->shelf, &chain->highPass })
        {
            s.filterStates[k++] = f->z1;
            s.filterStates[k++] = f->z2;
        }
    s.fast = fastMeanSquare;
    s.slow = slowMeanSquare;
    s.longTerm = longMeanSquare;
    s.output = outputMeanSquare;
    s.gain = gainDb;
    s.primed = primed;
    s.gatedSeconds = gatedSeconds;
    s.sampleRate = rate;
    s.holdCounter = gateHoldCounter;
    s.historyCounter = historyCounter;
    return s;
}

//==============================================================================
/** What one block's loop needs that stays the same through the block. */
struct LevelerEngine::BlockConstants
{
    float* ch0;     // the first channel's samples, read and overwritten; null in a block without channels
    float* ch1;     // the second channel's, or null
    int n;          // samples in the block
    float target;   // the manual target, LUFS
    float tol;      // half the width of the target window, dB
    float range;    // the largest boost or cut, dB
    // Per-sample one-pole coefficients (a: the memory's weight, b = 1 - a) of the fast, slow and long loudness
    // and of the gain on its way down (a cut, half the speed) and up (a lift, four times the speed).
    float aFast, bFast, aSlow, bSlow, aLong, bLong, aDown, bDown, aUp, bUp;
    // Factors on mean squares (as loudnessArgument gives them) that settle the gate's and the gain's comparisons
    // of loudness without a logarithm (surelyOver, surelyUnder); where none settles one, the loudness is taken.
    float gateWithin, gateUnder;   // the fast against the long one: within the relative gate, or under it
    float cutNone, cutWhole;       // the fast against the target: no cut, or the whole range cut
    float liftNone, liftWhole;     // the slow against the target: no lift, or the whole range lifted
    float targetArgument;          // the manual target as a mean square (loudnessArgument), for the lift
    bool primeNow;   // more than 0.3 s gated so far: the long loudness is trusted from the next gated sample
    int holdLimit;   // samples under the relative gate after which the integrators follow anyway (4 s)
    int interval;    // samples between history points (50 ms)
};

/** One sample on its way through the loop. */
struct LevelerEngine::Frame
{
    float x0 = 0.0f, x1 = 0.0f;       // the input samples
    float out0 = 0.0f, out1 = 0.0f;   // the output samples
    float s = 0.0f;                   // the K-weighted input's square, summed over the channels
    float longMove = 0.0f;            // bLong x s: what the sample adds to the long mean square
    float slowMove = 0.0f;            // bSlow x s: and to the slow one
    float fast = 0.0f;                // the fast mean square after this sample
    float fastArgument = 0.0f;        // loudnessArgument (fast)
    float L = 0.0f;                   // its loudness, LUFS
};

/** A history point: the input's loudness, the gain and the target after its sample, all LUFS or dB. */
struct LevelerEngine::Point
{
    float input, gain, target;
};

//==============================================================================
/** The gate and the gain decision, sample by sample, with what they carry from one sample to the next. A loop
    works on a copy in a local variable, which the compiler keeps in registers (as a member of the block's state it
    would be read and written through memory on every sample: the stores to the samples could alias it). Every
    step is inlined into the loop. */
struct LevelerEngine::GateAndGain
{
    float longMs, slow;   // the gated mean squares
    float gain;           // dB
    bool isPrimed;
    int hold;
    int gatedCount = 0;   // samples that moved the gated integrators

    explicit GateAndGain (const LevelerEngine& p) noexcept
        : longMs (p.longMeanSquare),
          slow (p.slowMeanSquare),
          gain (p.gainDb),
          isPrimed (p.primed),
          hold (p.gateHoldCounter),
          longArgument (loudnessArgument (longMs))
    {}

    void storeInto (LevelerEngine& p) const noexcept
    {
        p.longMeanSquare = longMs;
        p.slowMeanSquare = slow;
        p.gainDb = gain;
        p.primed = isPrimed;
        p.gateHoldCounter = hold;
    }

    /** The long loudness in LUFS. It changes only where the gated integrators move: taken once per change, and
        only when read. */
    [[gnu::always_inline]] inline float longLoudness() noexcept
    {
        if (! longKnown)
        {
            longLufs = toLufs (longMs);
            longKnown = true;
        }
        return longLufs;
    }

    /** Gate: moves the long and slow mean squares when the sample is above the absolute gate and, once primed,
        within the relative gate under the long loudness (or held under it too long). True when they moved. */
    [[gnu::always_inline]] inline bool gate (const BlockConstants& k, const Frame& f) noexcept
    {
        bool update = false;
        if (! (f.L > absoluteGateLufs))
        {
            hold = 0;
            return false;
        }
        if (! isPrimed)
        {
            hold = 0;
            isPrimed = k.primeNow;
            moveGated (aFastFirst (k, f));
            return true;
        }
        if (withinRelativeGate (k, f))
        {
            hold = 0;
            update = true;
        }
        else
        {
            update = hold >= k.holdLimit;
            if (hold < std::numeric_limits<int>::max())
                ++hold;
        }
        if (update)
            moveGated ({ k.aLong * longMs + f.longMove, k.aSlow * slow + f.slowMove });
        return update;
    }

    /** Gain decision: the gain in dB the loudness asks for, within the range. Above the target window the fast
        loudness is cut to its upper edge; below it the slow loudness is lifted to its lower edge. The mean squares
        settle most samples without the long or the slow loudness's logarithm. */
    template <bool autoTarget>
    [[gnu::always_inline]] inline float wantedGain (const BlockConstants& k, const Frame& f) noexcept
    {
        const float reference = autoTarget ? longArgument : k.targetArgument;
        if constexpr (autoTarget)
        {
            const float fastArgument = f.fastArgument;
            if (fastArgument > reference * k.cutWhole)
                return -k.range;
            if (! (fastArgument < reference * k.cutNone))
                if (const float e = f.L - longLoudness() - k.tol; e > 0.0f)
                    return withinRange (k, -e);
        }
        else
        {
            // The fast loudness is known exactly, and the target is a constant: no logarithm to save.
            if (const float e = f.L - k.target - k.tol; e > 0.0f)
                return withinRange (k, -e);
        }

        // No cut: the lift is max (0, lower edge - slow loudness).
        const float slowArgument = loudnessArgument (slow);
        if (slowArgument > reference * k.liftNone)
            return 0.0f;
        if (slowArgument < reference * k.liftWhole)
            return k.range;
        const float effTarget = autoTarget ? longLoudness() : k.target;
        return withinRange (k, std::max (0.0f, effTarget - k.tol - toLufs (slow)));
    }

    /** Gain smoothing: a cut follows faster than a lift. */
    [[gnu::always_inline]] inline void smoothGain (const BlockConstants& k, float want) noexcept
    {
        if (gain > want)
            gain = gain * k.aDown + k.bDown * want;
        else
            gain = gain * k.aUp + k.bUp * want;
    }

    /** The gate, then (unless bypassed) the gain decision and its smoothing: the gain of this sample. */
    template <bool bypass, bool autoTarget>
    [[gnu::always_inline]] inline void decide (const BlockConstants& k, const Frame& f) noexcept
    {
        const bool open = gate (k, f);

        // Bypass holds the gain at 0 dB.
        if constexpr (bypass)
            gain = 0.0f;
        else if (open && (! autoTarget || isPrimed))
            smoothGain (k, wantedGain<autoTarget> (k, f));
    }

    /** The point after this sample (no data for the target while an automatic one is not learned). */
    template <bool autoTarget>
    Point point (const BlockConstants& k, float inputLufs) noexcept
    {
        const float effTarget = autoTarget ? longLoudness() : k.target;
        return { inputLufs, gain, isPrimed ? effTarget : (autoTarget ? History::noData : effTarget) };
    }

private:
    float longArgument;   // loudnessArgument (longMs)
    float longLufs = 0.0f;
    bool longKnown = false;   // longLufs is the loudness of longMs

    struct Gated
    {
        float longMs, slow;
    };

    /** The first gated sample starts both gated mean squares from the fast one. */
    static Gated aFastFirst (const BlockConstants& k, const Frame& f) noexcept
    {
        return { k.aLong * f.fast + f.longMove, k.aSlow * f.fast + f.slowMove };
    }

    [[gnu::always_inline]] inline void moveGated (Gated next) noexcept
    {
        longMs = next.longMs;
        slow = next.slow;
        longArgument = loudnessArgument (longMs);
        longKnown = false;
        ++gatedCount;
    }

    /** The relative gate: the fast loudness over the long loudness less relativeGateDb. */
    [[gnu::always_inline]] inline bool withinRelativeGate (const BlockConstants& k, const Frame& f) noexcept
    {
        const float fastArgument = f.fastArgument;
        if (fastArgument > longArgument * k.gateWithin)
            return true;
        if (fastArgument < longArgument * k.gateUnder)
            return false;
        return f.L > longLoudness() - relativeGateDb;
    }

    static float withinRange (const BlockConstants& k, float want) noexcept
    {
        return want < -k.range ? -k.range : std::min (k.range, want);
    }
};

//==============================================================================
/** The engine's carried state in locals for one block's loop (the stores to the channels could otherwise alias
    every member), with the loop's steps; each step is inlined into the loop. */
struct LevelerEngine::BlockState
{
    KWeighting in0, in1, out0, out1;
    float fast, outMs;   // mean squares
    GateAndGain decision;
    int sinceHistory;

    explicit BlockState (const LevelerEngine& p) noexcept
        : in0 (p.inputChains[0]),
          in1 (p.inputChains[1]),
          out0 (p.outputChains[0]),
          out1 (p.outputChains[1]),
          fast (p.fastMeanSquare),
          outMs (p.outputMeanSquare),
          decision (p),
          sinceHistory (p.historyCounter)
    {}

    void storeInto (LevelerEngine& p) const noexcept
    {
        p.inputChains[0] = in0;
        p.inputChains[1] = in1;
        p.outputChains[0] = out0;
        p.outputChains[1] = out1;
        p.fastMeanSquare = fast;
        p.outputMeanSquare = outMs;
        decision.storeInto (p);
        p.historyCounter = sinceHistory;
    }

    //==========================================================================
    /** Detector input: reads the sample, weights it and moves the fast mean square. */
    template <int channels>
    [[gnu::always_inline]] inline Frame detectorInput (const BlockConstants& k, int i) noexcept
    {
        Frame f;
        if constexpr (channels > 0)
        {
            f.x0 = k.ch0[i];
            const float y0 = in0.step (measurable (f.x0));
            f.s = y0 * y0;
        }
        if constexpr (channels > 1)
        {
            f.x1 = k.ch1[i];
            const float y1 = in1.step (measurable (f.x1));
            f.s = f.s + y1 * y1;
        }
        fast = k.aFast * fast + k.bFast * f.s;
        f.longMove = k.bLong * f.s;
        f.slowMove = k.bSlow * f.s;
        f.fast = fast;
        f.fastArgument = loudnessArgument (f.fast);
        f.L = loudnessOfArgument (f.fastArgument);
        f.out0 = f.x0;
        f.out1 = f.x1;
        return f;
    }

    /** Applies the gain to the sample and writes it back; the factor is recomputed only when the gain moved. */
    template <int channels>
    [[gnu::always_inline]] inline void applyGain (const BlockConstants& k, int i, Frame& f) noexcept
    {
        // Exact comparison on purpose: the factor is a cache of 10^(gain / 20), valid for exactly this gain.
        if (! sameBits (decision.gain, gainForLinear))
        {
            gainForLinear = decision.gain;
            gainLinear = linearGain (decision.gain);
        }
        if constexpr (channels > 0)
            k.ch0[i] = f.out0 = f.x0 * gainLinear;
        if constexpr (channels > 1)
            k.ch1[i] = f.out1 = f.x1 * gainLinear;
    }

    /** Detector output: weights the output samples and moves the output's mean square. */
    template <int channels>
    [[gnu::always_inline]] inline void detectorOutput (const BlockConstants& k, float output0, float output1) noexcept
    {
        float so = 0.0f;
        if constexpr (channels > 0)
        {
            const float y0 = out0.step (measurable (output0));
            so = y0 * y0;
        }
        if constexpr (channels > 1)
        {
            const float y1 = out1.step (measurable (output1));
            so = so + y1 * y1;
        }
        outMs = k.aFast * outMs + k.bFast * so;
    }

    //==========================================================================
    /** Counts the samples between history points: true after the sample that makes one. */
    [[gnu::always_inline]] inline bool isHistoryPoint (const BlockConstants& k) noexcept
    {
        if (++sinceHistory < k.interval)
            return false;
        sinceHistory = 0;
        return true;
    }

    /** Samples up to and including the one that makes the next history point. */
    int untilHistoryPoint (const BlockConstants& k) const noexcept { return std::max (1, k.interval - sinceHistory); }

    /** Writes one point of each ring, with the output's loudness after the same sample. */
    static void writePoint (LevelerEngine& p, const Point& point, float outputLufs) noexcept
    {
        auto& h = p.history;
        const int w = h.write.load (std::memory_order_relaxed);
        h.input[(size_t) w].store (point.input, std::memory_order_relaxed);
        h.output[(size_t) w].store (outputLufs, std::memory_order_relaxed);
        h.gain[(size_t) w].store (point.gain, std::memory_order_relaxed);
        h.target[(size_t) w].store (point.target, std::memory_order_relaxed);
        h.write.store ((w + 1) % History::size, std::memory_order_release);
    }

    //==========================================================================
    /** One sample at a time, every step in turn: blocks without channels, and where there are no SIMD lanes. */
    template <int channels, bool bypass, bool autoTarget>
    void levelBySample (LevelerEngine& p, const BlockConstants& k) noexcept
    {
        for (int i = 0; i < k.n; ++i)
        {
            auto f = detectorInput<channels> (k, i);
            decision.decide<bypass, autoTarget> (k, f);
            if constexpr (! bypass)
                applyGain<channels> (k, i, f);
            detectorOutput<channels> (k, f.out0, f.out1);
            if (isHistoryPoint (k))
                writePoint (p, decision.point<autoTarget> (k, f.L), toLufs (outMs));
        }
    }

#if TARMENO_KWEIGHTING_LANES
    /** Samples per pass of levelInPasses. */
    static constexpr int passLength = 16;

    /** History points waiting for their output's loudness, in the order of their samples. */
    struct Pending
    {
        Point points[passLength];
        int at[passLength];   // each point's sample in the block
        int count = 0, next = 0;

        void add (int sample, const Point& point) noexcept
        {
            if (next == count)
                next = count = 0;
            points[count] = point;
            at[count++] = sample;
        }
        /** The sample of the next point to write, or -1. */
        int nextSample() const noexcept { return next < count ? at[next] : -1; }
    };

    /** What the steps of one pass hand on to the next, one value per sample of the pass. */
    struct PassValues
    {
        alignas (16) float longMoves[passLength];      // bLong x the input's square (see Frame)
        alignas (16) float slowMoves[passLength];      // bSlow x the input's square
        alignas (16) float fastAfter[passLength];      // the fast mean square after the sample
        alignas (16) float fastArgument[passLength];   // its loudnessArgument
        alignas (16) float loudness[passLength];       // its loudness, LUFS
        alignas (16) float gains[passLength];          // the gain, dB, then its factor
    };

    /** The block in passes of passLength samples, each pass in four steps, of which only the third goes sample by
        sample: (1) the K-weighting of the pass's input, and the fast mean square; (2) its loudness, over the
        whole pass at once; (3) the gate and the gain of every sample; (4) the power of ten of the gains, over the
        whole pass at once, applied to the samples. The four K-weighting chains step side by side in one SIMD
        register: [input left, input right, output left, output right] (a mono block uses the left lanes and
        steps a silent chain in the right ones, which is left behind). An output chain needs its sample's gain,
        so the output chains run one pass behind: step (1) weights this pass's input beside the previous pass's
        output, and the last pass's output is weighted alone at the end. A history point is taken in step (3)
        and written when its sample's output has been measured. Every value is the one levelBySample computes. */
    template <int channels, bool bypass, bool autoTarget>
    void levelInPasses (LevelerEngine& p, const BlockConstants& k) noexcept
    {
        KWeighting silentIn = in0, silentOut = out0;
        silentIn.reset();
        silentOut.reset();
        KWeighting& inRight = channels > 1 ? in1 : silentIn;
        KWeighting& outRight = channels > 1 ? out1 : silentOut;
        kweighting::FourChains chains;
        chains.load (in0, inRight, out0, outRight);

        Pending pending;
        int behind = 0, behindLength = 0;   // the previous pass, whose output is still to be weighted
        for (int start = 0; start < k.n; start += passLength)
        {
            const int length = std::min (passLength, k.n - start);
            PassValues v;

            // (1) This pass's input beside the previous pass's output (a whole pass, as only the last is shorter).
            weigh<channels> (k, chains, start, length, behind, behindLength, &v, pending, p);

            // (2)
            for (int j = 0; j < length; ++j)
                v.fastArgument[j] = loudnessArgument (v.fastAfter[j]);
            for (int j = 0; j < length; ++j)
                v.loudness[j] = loudnessOfArgument (v.fastArgument[j]);

            // (3)
            float* const gains = v.gains;
            decidePass<bypass, autoTarget> (k, start, length, v, pending);

            // (4) A bypassed block leaves its samples as they are.
            if constexpr (! bypass)
            {
                for (int j = 0; j < length; ++j)
                    gains[j] = linearGain (gains[j]);
                for (int j = 0; j < length; ++j)
                    k.ch0[start + j] = k.ch0[start + j] * gains[j];
                if constexpr (channels > 1)
                    for (int j = 0; j < length; ++j)
                        k.ch1[start + j] = k.ch1[start + j] * gains[j];
            }

            behind = start;
            behindLength = length;
        }
        weigh<channels> (k, chains, k.n, 0, behind, behindLength, nullptr, pending, p);

        chains.store (in0, inRight, out0, outRight);
    }

    /** Step (3) of a pass: the gate and the gain of each sample into `gains` (dB), in runs between history
        points, so that no sample counts towards the next point on its own. */
    template <bool bypass, bool autoTarget>
    [[gnu::always_inline]] inline void decidePass (const BlockConstants& k, int start, int length, PassValues& v,
                                                   Pending& pending) noexcept
    {
        GateAndGain d = decision;
        for (int j = 0; j < length;)
        {
            const int toPoint = untilHistoryPoint (k);
            const int end = std::min (length, j + toPoint);
            const int from = j;
            for (; j < end; ++j)
            {
                Frame f;
                f.longMove = v.longMoves[j];
                f.slowMove = v.slowMoves[j];
                f.fast = v.fastAfter[j];
                f.fastArgument = v.fastArgument[j];
                f.L = v.loudness[j];
                d.decide<bypass, autoTarget> (k, f);
                v.gains[j] = d.gain;
            }
            if (end - from == toPoint)
            {
                sinceHistory = 0;
                pending.add (start + end - 1, d.point<autoTarget> (k, v.loudness[end - 1]));
            }
            else
            {
                sinceHistory += end - from;
            }
        }
        decision = d;
    }

    /** The squares of four steps of both sides, added over the channels: one register for the input's, one for the
        output's, lane i for step i. */
    struct FourSquares
    {
        kweighting::Lanes in, out;
    };

    /** Four steps of both sides from pass sample j, the input from block sample `start` and the output from
        `behind`: each chain's four samples are read as one register and transposed into one register per step;
        the steps' squares, transposed back into one register per chain, add over the channels (the same sums as
        one at a time). */
    template <int channels>
    [[gnu::always_inline]] static inline FourSquares squaresOfFour (const BlockConstants& k,
                                                                    kweighting::FourChains& chains, int start,
                                                                    int behind, int j) noexcept
    {
        using kweighting::FourChains;
        using kweighting::Lanes;
        const Lanes silence = Lanes::expand (0.0f);
        Lanes rows[4] { FourChains::loadFour (k.ch0 + start + j),
                        channels > 1 ? FourChains::loadFour (k.ch1 + start + j) : silence,
                        FourChains::loadFour (k.ch0 + behind + j),
                        channels > 1 ? FourChains::loadFour (k.ch1 + behind + j) : silence };
        FourChains::transpose (rows);
        for (auto& row : rows)
        {
            const auto w = chains.step (FourChains::measurable (row, measurableLimit));
            row = w * w;
        }
        FourChains::transpose (rows);
        return { channels > 1 ? rows[0] + rows[1] : rows[0], channels > 1 ? rows[2] + rows[3] : rows[2] };
    }

    /** One step of both sides at pass sample j, the input from block sample `start` and the output from `behind`:
        the squares, lane by lane. */
    template <int channels>
    [[gnu::always_inline]] static inline kweighting::Lanes squaresOfBoth (const BlockConstants& k,
                                                                          kweighting::FourChains& chains, int start,
                                                                          int behind, int j) noexcept
    {
        using kweighting::FourChains;
        const auto w = chains.step (
            FourChains::measurable (FourChains::gather (k.ch0[start + j], (channels > 1 ? k.ch1[start + j] : 0.0f),
                                                        k.ch0[behind + j], (channels > 1 ? k.ch1[behind + j] : 0.0f)),
                                    measurableLimit));
        return w * w;
    }

    /** One step of the input chains alone (the output chains held) at pass sample i from block sample `start`. */
    template <int channels>
    [[gnu::always_inline]] static inline kweighting::Lanes squaresOfInput (const BlockConstants& k,
                                                                           kweighting::FourChains& chains, int start,
                                                                           int i) noexcept
    {
        using kweighting::FourChains;
        const auto w = chains.stepHolding (
            FourChains::measurable (
                FourChains::gather (k.ch0[start + i], (channels > 1 ? k.ch1[start + i] : 0.0f), 0.0f, 0.0f),
                measurableLimit),
            FourChains::Held::outputs);
        return w * w;
    }

    /** One step of the output chains alone (the input chains held) at pass sample i from block sample `behind`. */
    template <int channels>
    [[gnu::always_inline]] static inline kweighting::Lanes squaresOfOutput (const BlockConstants& k,
                                                                            kweighting::FourChains& chains, int behind,
                                                                            int i) noexcept
    {
        using kweighting::FourChains;
        const auto w =
            chains.stepHolding (FourChains::measurable (FourChains::gather (0.0f, 0.0f, k.ch0[behind + i],
                                                                            (channels > 1 ? k.ch1[behind + i] : 0.0f)),
                                                        measurableLimit),
                                FourChains::Held::inputs);
        return w * w;
    }

    /** The integrators over four steps from pass sample j, given their squares: b x the squares four at a time
        (the same products as one at a time) into v and the two mean squares, with writePointIfDue after each
        output step when a history point falls among the four. weigh's coefficients and mean squares come by
        reference, as its lambdas capture them: taken by value and handed back, they led the compiler to allocate
        the block loop's registers otherwise, at half an instruction a frame more. */
    template <typename WritePointIfDue>
    [[gnu::always_inline]] static inline void integrateFour (const float& aFast, const float& bFast, const float& bLong,
                                                             const float& bSlow, float& fastMs, float& outputMs,
                                                             bool pointAmong, FourSquares squares, PassValues* v, int j,
                                                             WritePointIfDue& writePointIfDue) noexcept
    {
        const auto [inSquares, outSquares] = squares;
        alignas (kweighting::Lanes::SIMDRegisterSize) float inMoves[4], outMoves[4];
        (inSquares * bLong).copyToRawArray (v->longMoves + j);
        (inSquares * bSlow).copyToRawArray (v->slowMoves + j);
        (inSquares * bFast).copyToRawArray (inMoves);
        (outSquares * bFast).copyToRawArray (outMoves);
        for (int i = 0; i < 4; ++i)
        {
            fastMs = aFast * fastMs + inMoves[i];
            v->fastAfter[j + i] = fastMs;
        }
        if (! pointAmong)
        {
            for (int i = 0; i < 4; ++i)
                outputMs = aFast * outputMs + outMoves[i];
        }
        else
        {
            for (int i = 0; i < 4; ++i)
            {
                outputMs = aFast * outputMs + outMoves[i];
                writePointIfDue (j + i);
            }
        }
    }

    /** Weighs `length` input samples from `start` and `behindLength` output samples from `behind` (at most a pass
        each) through the four chains, moves the fast mean square with each input sample (v takes what the sample
        adds to the gated mean squares and the fast mean square after it; v is null with no input) and the output's
        with each output sample, and writes the pending history points whose output is then measured. Four steps
        at a time where both sides have them, then one at a time; only the integrators' own steps go one sample
        after another. The two mean squares and their coefficients are locals: the stores to the pass's values
        could otherwise change them as far as the compiler knows. */
    template <int channels>
    [[gnu::always_inline]] inline void weigh (const BlockConstants& k, kweighting::FourChains& chains, int start,
                                              int length, int behind, int behindLength, PassValues* v, Pending& pending,
                                              LevelerEngine& p) noexcept
    {
        const float aFast = k.aFast, bFast = k.bFast, bLong = k.bLong, bSlow = k.bSlow;
        float fastMs = fast, outputMs = outMs;
        int pointAt = pending.nextSample();
        auto input = [&] (int j, kweighting::Lanes squares)
        {
            const float square = channels > 1 ? squares.get (0) + squares.get (1) : squares.get (0);
            fastMs = aFast * fastMs + bFast * square;
            v->longMoves[j] = bLong * square;
            v->slowMoves[j] = bSlow * square;
            v->fastAfter[j] = fastMs;
        };
        auto writePointIfDue = [&] (int j)
        {
            if (behind + j == pointAt)
            {
                outMs = outputMs;
                writePoint (p, pending.points[pending.next++], toLufs (outputMs));
                pointAt = pending.nextSample();
            }
        };
        auto output = [&] (int j, kweighting::Lanes squares)
        {
            const float square = channels > 1 ? squares.get (2) + squares.get (3) : squares.get (2);
            outputMs = aFast * outputMs + bFast * square;
            writePointIfDue (j);
        };
        const int both = std::min (length, behindLength);
        int j = 0;
        for (; j + 4 <= both; j += 4)
        {
            const bool pointAmong = (unsigned) (pointAt - (behind + j)) < 4u;   // a history point among these four
            integrateFour (aFast, bFast, bLong, bSlow, fastMs, outputMs, pointAmong,
                           squaresOfFour<channels> (k, chains, start, behind, j), v, j, writePointIfDue);
        }
        for (; j < both; ++j)
        {
            const auto squares = squaresOfBoth<channels> (k, chains, start, behind, j);
            input (j, squares);
            output (j, squares);
        }
        for (int i = both; i < length; ++i)
            input (i, squaresOfInput<channels> (k, chains, start, i));
        for (int i = both; i < behindLength; ++i)
            output (i, squaresOfOutput<channels> (k, chains, behind, i));
        fast = fastMs;
        outMs = outputMs;
    }
#endif

private:
    float gainLinear = 1.0f;                                         // 10^(gainForLinear / 20)
    float gainForLinear = std::numeric_limits<float>::quiet_NaN();   // forces the first computation

    /** The factor of a gain in dB: 10^(gain / 20), and 0 at or below silentGainDb (or for a NaN). The test of the
        gain is made on its bits, where a float comparison would keep a loop over a pass from being vectorised:
        a positive float's bits (or zero's) are at most infinity's, and a negative one above -100 has its bits,
        as an unsigned integer, under those of -100 (0xc2c80000). */
    static float linearGain (float gain) noexcept
    {
        std::uint32_t bits;
        std::memcpy (&bits, &gain, sizeof bits);
        const bool audible = bits <= 0x7f800000u || (bits >= 0x80000000u && bits < 0xc2c80000u);
        const float factor = powers_of_ten::pow10InDomain (gain * 0.05f);   // |gain| <= largestRangeDb
        std::uint32_t factorBits;
        std::memcpy (&factorBits, &factor, sizeof factorBits);
        factorBits &= audible ? 0xffffffffu : 0u;
        float result;
        std::memcpy (&result, &factorBits, sizeof result);
        return result;
    }

    static bool sameBits (float a, float b) noexcept
    {
        std::uint32_t x, y;
        std::memcpy (&x, &a, sizeof x);
        std::memcpy (&y, &b, sizeof y);
        return x == y;
    }
};

//==============================================================================
void LevelerEngine::process (float* ch0, float* ch1, int n, const Settings& settings) noexcept
{
    const juce::ScopedNoDenormals noDenormals;

    const int nCh = ch0 == nullptr ? 0 : ch1 == nullptr ? 1 : 2;
    const BlockConstants k = blockConstants (nCh > 0 ? ch0 : nullptr, nCh > 1 ? ch1 : nullptr, n, settings);
    const auto result = (this->*loopFor (nCh, settings.bypass, settings.autoTarget)) (k);

    gatedSeconds += result.gatedCount / rate;

    meterGainDb.store (gainDb);
    meterTarget.store (result.effTarget);
}

[[gnu::always_inline]] inline LevelerEngine::BlockConstants LevelerEngine::blockConstants (
    float* ch0, float* ch1, int n, const Settings& settings) const noexcept
{
    // The block's settings.
    const float target = settings.targetLufs;                                  // LUFS
    const float tol = settings.tolDb;                                          // dB
    const float range = std::clamp (settings.rangeDb, 0.0f, largestRangeDb);   // dB
    const float speed = settings.speedMs;                                      // ms

    // Time constants in samples, from the speed and the seconds gated so far.
    const double fs = rate;
    const double speedSamples = (double) (0.001f * speed) * fs;
    const float aFast = std::exp (-1.0f / (float) speedSamples);
    const float aSlow = std::exp (-1.0f / (float) (6.0 * speedSamples));
    const double tLong = juce::jlimit (0.4, 20.0, gatedSeconds);   // s: the long loudness grows with the voice heard
    const float aLong = std::exp (-1.0f / (float) (tLong * fs));
    const float aDown = std::exp (-1.0f / (float) (0.5 * speedSamples));
    const float aUp = std::exp (-1.0f / (float) (4.0 * speedSamples));

    return { ch0,
             ch1,
             n,
             target,
             tol,
             range,
             aFast,
             1.0f - aFast,
             aSlow,
             1.0f - aSlow,
             aLong,
             1.0f - aLong,
             aDown,
             1.0f - aDown,
             aUp,
             1.0f - aUp,
             surelyOver (-relativeGateDb),
             surelyUnder (-relativeGateDb),
             surelyUnder (tol),
             surelyOver ((double) tol + range),
             surelyOver (-tol),
             surelyUnder (-(double) tol - range),
             argumentOfLoudness (target),
             gatedSeconds > 0.3,
             (int) (4.0 * fs),
             History::intervalSamples (fs) };
}

[[gnu::always_inline]] inline LevelerEngine::Loop LevelerEngine::loopFor (int channels, bool bypass,
                                                                          bool autoTarget) noexcept
{
    // One loop per combination of the block's constant switches, so the per-sample path carries no test of them.
    static constexpr Loop loops[3][2][2] = {
        { { &LevelerEngine::levelBlock<0, false, false>, &LevelerEngine::levelBlock<0, false, true> },
          { &LevelerEngine::levelBlock<0, true, false>, &LevelerEngine::levelBlock<0, true, true> } },
        { { &LevelerEngine::levelBlock<1, false, false>, &LevelerEngine::levelBlock<1, false, true> },
          { &LevelerEngine::levelBlock<1, true, false>, &LevelerEngine::levelBlock<1, true, true> } },
        { { &LevelerEngine::levelBlock<2, false, false>, &LevelerEngine::levelBlock<2, false, true> },
          { &LevelerEngine::levelBlock<2, true, false>, &LevelerEngine::levelBlock<2, true, true> } },
    };
    return loops[channels][bypass ? 1 : 0][autoTarget ? 1 : 0];
}

template <int channels, bool bypass, bool autoTarget>
LevelerEngine::LevelResult LevelerEngine::levelBlock (const BlockConstants& constants)
{
    // A copy of its own: the block's samples are floats too, and the loop's stores to them could otherwise
    // change every constant as far as the compiler knows, so each would be read again after each store.
    const BlockConstants k = constants;
    BlockState state (*this);

#if TARMENO_KWEIGHTING_LANES
    if constexpr (channels > 0)
        state.levelInPasses<channels, bypass, autoTarget> (*this, k);
    else
#endif
        state.levelBySample<channels, bypass, autoTarget> (*this, k);

    state.storeInto (*this);

    const float effTarget = k.n == 0 ? noTargetYet : (autoTarget ? state.decision.longLoudness() : k.target);
    return { state.decision.gatedCount, effTarget };
}
