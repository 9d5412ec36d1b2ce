/*
 * Levels audio in place and keeps its whole state open for comparison. prepare must run before
 * process: it designs the filters for the rate and clears the averages, counters and history.
 * process then takes each sample through input weighting, a fast average, a gate, the gain, output
 * weighting and the history rings, and the filters, averages and counters carry over from block to
 * block. Values derived from the gated time are fixed at the start of a block, so block lengths
 * influence the result. state copies the values into the probe's structure, ready to be compared
 * with the engine's.
 */
#pragma once

// A plain per-sample leveler, written from the algorithm's steps one by one without any of the engine's
// shortcuts; with the probe into the engine's private state the two can be compared bit for bit.
#include "plugin/PowersOfTen.h"
#include "plugin/Processor.h"
#include "tests/support/ProcessorProbe.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>

/** True when two floats have the same bits (so NaN equals the same NaN, and -0 differs from +0). */
inline bool sameBits (float a, float b)
{
    return std::memcmp (&a, &b, sizeof a) == 0;
}
// For values kept in double, such as gatedSeconds: narrowing them to float could hide a
// difference.
inline bool sameBits (double a, double b)
{
    return std::memcmp (&a, &b, sizeof a) == 0;
}

//==============================================================================
/** The leveler as a straight sequence of steps: one sample at a time, every value computed where it is used. */
struct ReferenceLeveler
{
    // Switches are floats like the other parameters and count as on above 0.5.
    struct Parameters
    {
        float bypass = 0, autoTarget = 1, target = -18, tol = 3, range = 3, speed = 250;
    };

    // A second-order filter with two memories. With the default coefficients it passes its input
    // unchanged.
    struct Section
    {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

        float run (float v)
        {
            const float y = b0 * v + z1;
            // z1 needs the z2 of the previous sample, so it must be updated first. The order of
            // the float operations also decides the last bits.
            z1 = b1 * v - a1 * y + z2;
            z2 = b2 * v - a2 * y;
            return y;
        }
    };

    struct Weighting
    {
        Section shelf, highPass;
        float run (float v) { return highPass.run (shelf.run (v)); }
    };

    // One entry is written every 0.05 s, so 600 entries hold 30 seconds.
    static constexpr int ringSize = 600;

    // Every channel has its own filters before and after the gain, because their memories must not
    // mix.
    Weighting in[2], out[2];
    double sampleRate = 48000.0, gatedSeconds = 0.0;
    float fast = 0, slow = 0, longTerm = 0, output = 0, gainDb = 0;
    bool primed = false;
    int holdCounter = 0, historyCounter = 0, historyWrite = 0;
    std::array<float, ringSize> ringInput {}, ringOutput {}, ringGain {}, ringTarget {};
    float publishedGain = 0.0f, publishedTarget = -70.0f;

    /** The logarithm and the power of ten: the engine's own by default; the C library's log10f and powf where
        a test compares the two. */
    bool platformMaths = false;

    float log10Of (float x) const { return platformMaths ? log10f (x) : powers_of_ten::log10 (x); }
    float pow10Of (float y) const { return platformMaths ? powf (10.0f, y) : powers_of_ten::pow10 (y); }

    // The small addend keeps the logarithm finite: a mean square of 0 gives -120.691, and 1 gives
    // about -0.691.
    float lufs (float meanSquare) const { return 10.0f * log10Of (meanSquare + 1.0e-12f) + (-0.691f); }

    /** What the detector measures of a sample: silence for anything not finite or beyond 1e6. */
    static float measured (float x) { return std::isfinite (x) && std::fabs (x) <= 1.0e6f ? x : 0.0f; }

    void prepare (double requestedRate)
    {
        const double fs = std::isfinite (requestedRate) && requestedRate >= 1.0 ? requestedRate : 48000.0;
        // The shelf's corner near 1682 Hz must lie below half the design rate, or the tangent
        // turns negative: at 3000 Hz half the rate is only 1500. Only the filter design uses this
        // floor; all times below are counted at fs.
        const double designRate = fs < 4000.0 ? 4000.0 : fs;
        const double pi = 3.14159265358979323846;

        Section shelf, highPass;
        {
            // The design is worked out in double and each coefficient is rounded to float once, at
            // the end. Dividing by a0 makes the leading feedback coefficient 1, so Section does
            // not need it.
            const double K = std::tan (pi * 1681.974450955533 / designRate);
            const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
            const double a0 = 1.0 + K / Q + K * K;
            shelf.b0 = (float) ((Vh + Vb * K / Q + K * K) / a0);
            shelf.b1 = (float) (2.0 * (K * K - Vh) / a0);
            shelf.b2 = (float) ((Vh - Vb * K / Q + K * K) / a0);
            shelf.a1 = (float) (2.0 * (K * K - 1.0) / a0);
            shelf.a2 = (float) ((1.0 - K / Q + K * K) / a0);
        }
        {
            const double K = std::tan (pi * 38.13547087602444 / designRate);
            const double Q = 0.5003270373238773;
            const double a0 = 1.0 + K / Q + K * K;
            highPass.b0 = (float) (1.0 / a0);
            highPass.b1 = (float) (-2.0 / a0);
            highPass.b2 = (float) (1.0 / a0);
            highPass.a1 = (float) (2.0 * (K * K - 1.0) / a0);
            highPass.a2 = (float) ((1.0 - K / Q + K * K) / a0);
        }
        // Copying whole sections also clears the filter memories, since the local ones still have
        // z1 and z2 at zero.
        for (auto* w : { &in[0], &in[1], &out[0], &out[1] })
        {
            w->shelf = shelf;
            w->highPass = highPass;
        }

        sampleRate = fs;
        fast = slow = longTerm = output = 0.0f;
        primed = false;
        holdCounter = 0;
        gatedSeconds = 0.0;
        gainDb = 0.0f;
        // Each ring gets a single value throughout, so it makes no difference where historyWrite
        // stands, and it keeps its place.
        ringInput.fill (-100.0f);
        ringOutput.fill (-100.0f);
        ringGain.fill (0.0f);
        ringTarget.fill (-100.0f);
        historyCounter = 0;
    }

    void process (float* const* channels, int numChannels, int n, const Parameters& p)
    {
        // Subnormal results are flushed to zero until the function returns, which affects the last
        // bits of the averages and filter memories.
        const juce::ScopedNoDenormals noDenormals;
        const int nCh = numChannels < 2 ? numChannels : 2;
        const double fs = sampleRate;

        // The product with 0.001 is rounded to float before it is widened, and this affects the
        // bits. A speed of 250 at 48000 Hz gives about 12000 samples.
        const double speedSamples = (double) (0.001f * p.speed) * fs;
        const float aFast = expf (-1.0f / (float) speedSamples);
        const float aSlow = expf (-1.0f / (float) (6.0 * speedSamples));
        // The long-term average remembers as much time as has passed the gate, between 0.4 and 20
        // seconds: after 5 gated seconds its time constant is 5 s.
        const double tLong = gatedSeconds < 0.4 ? 0.4 : (gatedSeconds > 20.0 ? 20.0 : gatedSeconds);
        const float aLong = expf (-1.0f / (float) (tLong * fs));
        const bool primeNow = gatedSeconds > 0.3;
        const int holdLimit = (int) (4.0 * fs);
        // The gain falls with half the speed and rises with four times the speed: 125 ms and 1 s
        // at a speed of 250.
        const float expDown = -1.0f / (float) (0.5 * speedSamples);
        const float expUp = -1.0f / (float) (4.0 * speedSamples);
        const int interval = (int) (0.05 * fs);
        int gatedCount = 0;
        float effTarget = -70.0f;

        for (int i = 0; i < n; ++i)
        {
            // Input measurement.
            float x0 = 0.0f, x1 = 0.0f, s = 0.0f;
            if (nCh >= 1)
            {
                x0 = channels[0][i];
                const float y0 = in[0].run (measured (x0));
                s = y0 * y0;
            }
            if (nCh >= 2)
            {
                x1 = channels[1][i];
                const float y1 = in[1].run (measured (x1));
                s = s + y1 * y1;
            }
            fast = aFast * fast + (1.0f - aFast) * s;
            const float L = lufs (fast);

            // Gate.
            bool open = false, update = false;
            // Written as "not above" so that a NaN loudness would also count as below the gate.
            if (! (L > -50.0f))
            {
                holdCounter = 0;
            }
            else if (! primed)
            {
                // Until enough gated time has passed, both averages are set anew from the fast one
                // at every sample, so they start from the present level and not from zero.
                holdCounter = 0;
                primed = primeNow;
                longTerm = aLong * fast + (1.0f - aLong) * s;
                slow = aSlow * fast + (1.0f - aSlow) * s;
                ++gatedCount;
                open = true;
            }
            else if (L > lufs (longTerm) - 15.0f)
            {
                // The gate is relative: with a long-term loudness of -20 it stays open above -35.
                holdCounter = 0;
                update = true;
            }
            else
            {
                // The counter is compared before it is raised, so at 48000 Hz exactly 192000
                // samples are held. After that the averages follow the quieter level.
                update = holdCounter >= holdLimit;
                if (holdCounter != INT_MAX)
                    holdCounter = holdCounter + 1;
            }
            if (update)
            {
                longTerm = aLong * longTerm + (1.0f - aLong) * s;
                slow = aSlow * slow + (1.0f - aSlow) * s;
                ++gatedCount;
                open = true;
            }

            // Gain.
            effTarget = p.autoTarget > 0.5f ? lufs (longTerm) : p.target;
            const bool bypass = p.bypass > 0.5f;
            // With the gate closed the gain stays where it is. With an automatic target it also
            // waits until the long-term average is primed, which may happen in this very sample.
            if (open && ! (p.autoTarget > 0.5f && ! primed) && ! bypass)
            {
                // Cuts follow the fast loudness and lifts the slow one. With target -18 and
                // tolerance 3, -10 asks for -5 dB and a slow loudness of -30 asks for +9; a range
                // of 3 turns these into -3 and +3.
                const float e = L - effTarget - p.tol;
                float want;
                if (e > 0.0f)
                    want = -e;
                else
                    want = std::max (0.0f, effTarget - p.tol - lufs (slow));
                want = want < -p.range ? -p.range : std::min (p.range, want);
                const float a = gainDb > want ? expf (expDown) : expf (expUp);
                gainDb = gainDb * a + (1.0f - a) * want;
            }
            else if (bypass)
            {
                // Bypass drops the gain at once, so leveling starts again from 0 dB when it is
                // switched off.
                gainDb = 0.0f;
            }
            const float g = gainDb > -100.0f ? pow10Of (gainDb * 0.05f) : 0.0f;

            // Apply; a bypassed sample is left exactly as it came.
            float o0 = x0, o1 = x1;
            if (! bypass)
            {
                o0 = x0 * g;
                o1 = x1 * g;
                if (nCh >= 1)
                    channels[0][i] = o0;
                if (nCh >= 2)
                    channels[1][i] = o1;
            }

            // Output measurement.
            float so = 0.0f;
            // Measured after the gain, so in bypass this sees the same samples as the input side.
            if (nCh >= 1)
            {
                const float y0 = out[0].run (measured (o0));
                so = y0 * y0;
            }
            if (nCh >= 2)
            {
                const float y1 = out[1].run (measured (o1));
                so = so + y1 * y1;
            }
            output = aFast * output + (1.0f - aFast) * so;

            // History.
            historyCounter = historyCounter + 1;
            if (historyCounter >= interval)
            {
                const int w = historyWrite;
                ringInput[(size_t) w] = L;
                ringOutput[(size_t) w] = lufs (output);
                ringGain[(size_t) w] = gainDb;
                // An automatic target means nothing before priming, so -100 is stored in its
                // place.
                ringTarget[(size_t) w] = primed ? effTarget : (p.autoTarget > 0.5f ? -100.0f : effTarget);
                historyWrite = (w + 1) % ringSize;
                historyCounter = 0;
            }
        }

        // The gated time grows only here, so a longer memory or a due priming takes effect in the
        // next block.
        gatedSeconds = gatedSeconds + gatedCount / fs;
        for (int c = 2; c < numChannels; ++c)
            for (int i = 0; i < n; ++i)
                channels[c][i] = 0.0f;
        publishedGain = gainDb;
        publishedTarget = effTarget;
    }

    TarmenoProcessorProbe::State state() const
    {
        TarmenoProcessorProbe::State s;
        size_t k = 0;
        // The probe's array must be filled in the same order: input before output, channel by
        // channel, shelf before high-pass, z1 before z2, 16 values in all.
        for (auto* w : { &in[0], &in[1], &out[0], &out[1] })
            for (auto* f : { &w->shelf, &w->highPass })
            {
                s.filterStates[k++] = f->z1;
                s.filterStates[k++] = f->z2;
            }
        s.fast = fast;
        s.slow = slow;
        s.longTerm = longTerm;
        s.output = output;
        s.gain = gainDb;
        s.primed = primed;
        s.gatedSeconds = gatedSeconds;
        s.sampleRate = sampleRate;
        s.holdCounter = holdCounter;
        s.historyCounter = historyCounter;
        return s;
    }
};
