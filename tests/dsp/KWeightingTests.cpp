// The K-weighting filter measured like a physicist: design it for a rate, play a sine through it, skip the
// transient and compare the level in dB with the published curve. And the loudness scale with its bounds.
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

TEST (Loudness, BoundsEncloseTheExactLoudnessWithinAThirdOfADecibel)
{
    // Every power of two from far below silence's floor to the top of the logarithm's domain (beyond any
    // detector's reach), and 64 steps between.
    for (int e = -60; e <= 45; ++e)
        for (int step = 0; step < 64; ++step)
        {
            const float m = std::ldexp (1.0f + (float) step / 64.0f, e);
            const float exact = toLufs (m), low = lufsLowerBound (m), high = lufsUpperBound (m);
            ASSERT_LE (low, exact) << "mean square " << m;
            ASSERT_GE (high, exact) << "mean square " << m;
            ASSERT_LE (high - low, 0.3f) << "mean square " << m;
        }
    EXPECT_LE (lufsLowerBound (0.0f), toLufs (0.0f));
    EXPECT_GE (lufsUpperBound (0.0f), toLufs (0.0f));

    // Mean squares spread over every positive float up to the logarithm's domain's top, 2^46 (bit patterns a
    // prime apart), where the roundings of the bounds' own arithmetic are largest: the bounds still hold with
    // room to spare.
    for (std::uint32_t bits = 0; bits < 0x56800000u; bits += 1021u)
    {
        float m;
        std::memcpy (&m, &bits, sizeof m);
        const float exact = toLufs (m);
        if (! std::isfinite (exact))
            continue;
        ASSERT_LE (lufsLowerBound (m), exact - 0.005f) << "bits " << bits;
        ASSERT_GE (lufsUpperBound (m), exact + 0.005f) << "bits " << bits;
    }
}
