// The K-weighting filter measured like a physicist: design it for a rate, play a sine through it, skip the
// transient and compare the level in dB with the published curve. And the loudness scale, with the comparisons
// of loudness settled on mean squares.
#include "plugin/KWeighting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <complex>
#include <string>

namespace
{
constexpr double pi = 3.14159265358979323846;

/** The gain in dB of one section with coefficients b, a (a0 = 1) at `hz` for a rate `fs`. */
double sectionDb (const double (&b)[3], const double (&a)[3], double hz, double fs)
{
    const auto z = std::polar (1.0, -2.0 * pi * hz / fs);
    return 20.0 * std::log10 (std::abs ((b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)));
}

/** The published curve: the two stages' 48 kHz coefficients as BS.1770 prints them. Its high-pass numerator
    (1, -2, 1) leaves a gain of 4 / (1 - a1 + a2) at Nyquist; the filter is meant to pass high frequencies at
    unity, so that gain is taken out. */
double publishedDb (double hz)
{
    const double shelfB[3] = { 1.53512485958697, -2.69169618940638, 1.19839281085285 };
    const double shelfA[3] = { 1.0, -1.69065929318241, 0.73248077421585 };
    const double highPassB[3] = { 1.0, -2.0, 1.0 };
    const double highPassA[3] = { 1.0, -1.99004745483398, 0.99007225036621 };
    const double nyquistDb = 20.0 * std::log10 (4.0 / (1.0 - highPassA[1] + highPassA[2]));
    return sectionDb (shelfB, shelfA, hz, 48000.0) + sectionDb (highPassB, highPassA, hz, 48000.0) - nyquistDb;
}

/** Plays a unit sine at `hz` through a filter designed for `fs`; the output's level in dB over the input's,
    measured over one second after one second of settling. */
double measuredDb (double hz, double fs)
{
    KWeighting k;
    kweighting::design (k, fs);
    const int second = (int) fs;
    double in = 0.0, out = 0.0;
    for (int i = 0; i < 2 * second; ++i)
    {
        const float x = (float) std::sin (2.0 * pi * hz * (double) i / fs);
        const float y = k.step (x);
        if (i >= second)
        {
            in += (double) x * x;
            out += (double) y * y;
        }
    }
    return 10.0 * std::log10 (out / in);
}
}   // namespace

TEST (KWeighting, SinesFollowThePublishedCurveAtEveryRate)
{
    // From the high-pass's slope (-13 dB at 20 Hz) through the flat middle to the shelf's +4 dB.
    const double frequencies[] = { 20.0, 50.0, 100.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 16000.0 };
    for (const double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const double hz : frequencies)
        {
            SCOPED_TRACE (std::to_string ((int) hz) + " Hz at " + std::to_string ((int) fs) + " Hz");
            EXPECT_NEAR (measuredDb (hz, fs), publishedDb (hz), 0.05);
        }
}

TEST (KWeighting, ARateTooLowForTheShelfIsDesignedAtTheLowestRateAndStaysStable)
{
    KWeighting lowest;
    kweighting::design (lowest, kweighting::lowestDesignRate);
    for (const double fs : { 1.0, 2000.0, 3999.0 })
    {
        SCOPED_TRACE (fs);
        KWeighting k;
        kweighting::design (k, fs);
        EXPECT_EQ (k.shelf.b0, lowest.shelf.b0);
        EXPECT_EQ (k.highPass.a1, lowest.highPass.a1);

        // A full-scale square wave with a period of 14 samples: the output stays bounded.
        float peak = 0.0f;
        for (int i = 0; i < 40000; ++i)
            peak = std::max (peak, std::abs (k.step ((i / 7) % 2 == 0 ? 1.0f : -1.0f)));
        EXPECT_TRUE (std::isfinite (peak));
        EXPECT_LT (peak, 4.0f);
    }
}

TEST (KWeighting, ResetClearsTheMemoryAndKeepsTheDesign)
{
    KWeighting k;
    kweighting::design (k, 48000.0);
    const float first = k.step (1.0f);
    for (int i = 0; i < 100; ++i)
        k.step (0.5f);
    k.reset();
    EXPECT_EQ (k.step (1.0f), first);
}

TEST (Loudness, KnownMeanSquaresReadTheirLufs)
{
    EXPECT_NEAR (toLufs (1.0f), -0.691f, 1e-5f);
    EXPECT_NEAR (toLufs (0.5f), -3.701f, 1e-3f);     // a full-scale sine in one channel, unweighted
    EXPECT_NEAR (toLufs (0.0f), -120.691f, 1e-3f);   // silence has a floor, not minus infinity

    // A full-scale 1 kHz sine in one channel through the weighting reads -3.05 LUFS: the sine's -3.01 dB, the
    // filter's +0.65 dB there and the scale's -0.691.
    KWeighting k;
    kweighting::design (k, 48000.0);
    double sum = 0.0;
    for (int i = 0; i < 96000; ++i)
    {
        const float y = k.step ((float) std::sin (2.0 * pi * 1000.0 * i / 48000.0));
        if (i >= 48000)
            sum += (double) y * y;
    }
    EXPECT_NEAR (toLufs ((float) (sum / 48000.0)), -3.05f, 0.01f);
}

TEST (Loudness, MeanSquaresSettleAComparisonOnlyWhereTheLoudnessesAgreeWithRoomToSpare)
{
    // The differences of loudness the engine settles on mean squares: the relative gate (-15 dB), the edges of
    // the target window and of the range for the smallest, the default and the largest tolerance and range.
    // For each, pairs of mean squares from far below silence's floor to the top of the detector's reach, their
    // ratio swept across the threshold in steps of a thousandth of a decibel: wherever a factor settles the
    // comparison, the loudnesses themselves lie on that side of it by more than half the margin.
    const double differences[] = { -15.0, 0.0, 3.0, -3.0, 6.0, -6.0, 8.0, -8.0, 20.0, -20.0 };
    int settled = 0;   // comparisons a factor settled: most of the sweep, which reaches 0.03 dB either side
    int swept = 0;
    for (const double db : differences)
    {
        const float over = surelyOver (db), under = surelyUnder (db);
        for (int e = -44; e <= 44; e += 4)
            for (int step = -30; step <= 30; ++step)
            {
                const float b = std::ldexp (1.37f, e);
                const float a = (float) (b * std::pow (10.0, (db + 0.001 * step) / 10.0));
                if (a > 2.5e13f)
                    continue;   // beyond what the detector measures (and, from 7e13, beyond the logarithm's domain)
                const double apart = (double) toLufs (a) - toLufs (b);
                ++swept;
                if (loudnessArgument (a) > loudnessArgument (b) * over)
                {
                    ++settled;
                    ASSERT_GT (apart, db + 0.5 * settledMarginDb) << db << " dB, mean squares " << a << ", " << b;
                }
                if (loudnessArgument (a) < loudnessArgument (b) * under)
                {
                    ++settled;
                    ASSERT_LT (apart, db - 0.5 * settledMarginDb) << db << " dB, mean squares " << a << ", " << b;
                }
            }
    }

    EXPECT_GT (settled, swept / 2);

    // A loudness against a fixed level, as the lift compares the slow loudness with a manual target.
    for (const float target : { -40.0f, -23.0f, -18.0f, -10.0f })
        for (int step = -30; step <= 30; ++step)
        {
            const float m = (float) std::pow (10.0, (target + 0.691 + 0.001 * step) / 10.0);
            const double apart = (double) toLufs (m) - target;
            if (loudnessArgument (m) > argumentOfLoudness (target) * surelyOver (0.0))
            {
                ASSERT_GT (apart, 0.5 * settledMarginDb) << target;
            }
            if (loudnessArgument (m) < argumentOfLoudness (target) * surelyUnder (0.0))
            {
                ASSERT_LT (apart, -0.5 * settledMarginDb) << target;
            }
        }
}
