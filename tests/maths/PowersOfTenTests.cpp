// The engine's own log10 and 10^y against the exact values, at every float of their domains: each result within
// one ulp of the correctly rounded one. The exact values come from long double and double arithmetic whose error
// (about 1e-16 relative) is far below a float's half ulp (3e-8).
#include "plugin/PowersOfTen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace
{
using powers_of_ten::detail::bitsAs;

/** How many floats b lies from a (both finite, same sign). */
std::int64_t ulpsApart (float a, float b)
{
    return std::abs ((std::int64_t) bitsAs<std::int32_t> (a) - (std::int64_t) bitsAs<std::int32_t> (b));
}

/** Counts of a check over many floats. */
struct Tally
{
    long long checked = 0, correctlyRounded = 0, beyondOneUlp = 0;
    float worstInput = 0.0f;

    void add (float input, float result, float correct)
    {
        ++checked;
        const auto apart = ulpsApart (result, correct);
        correctlyRounded += apart == 0;
        if (apart > 1 && beyondOneUlp++ == 0)
            worstInput = input;
    }
};
}   // namespace

TEST (PowersOfTen, Log10IsWithinAnUlpAtEveryFloatOfItsDomain)
{
    // x = 2^e m with m in [sqrt(1/2), sqrt(2)), as the function splits it: log10 (m) once per mantissa, in long
    // double, then e log10 (2) + log10 (m) in double for every exponent (no cancellation: |log10 (m)| < 0.151).
    constexpr std::uint32_t sqrtHalfBits = 0x3f3504f3u, mantissas = 1u << 23, chunk = 4096;
    std::vector<double> log10OfM (chunk);
    std::vector<float> results (chunk);
    Tally tally;
    for (std::uint32_t first = 0; first < mantissas; first += chunk)
    {
        for (std::uint32_t k = 0; k < chunk; ++k)
            log10OfM[k] = (double) std::log10 ((long double) bitsAs<float> (sqrtHalfBits + first + k));
        for (int e = -41; e <= 46; ++e)
        {
            const std::uint32_t base = sqrtHalfBits + (std::uint32_t) (e * (std::int32_t) mantissas) + first;
            for (std::uint32_t k = 0; k < chunk; ++k)
                results[k] = powers_of_ten::log10InDomain (bitsAs<float> (base + k));
            const double eLog10Of2 = e * 0.30102999566398119521;
            for (std::uint32_t k = 0; k < chunk; ++k)
            {
                const float x = bitsAs<float> (base + k);
                if (x >= powers_of_ten::log10Lowest && x <= powers_of_ten::log10Highest)
                    tally.add (x, results[k], (float) (eLog10Of2 + log10OfM[k]));
            }
        }
    }
    EXPECT_EQ (tally.checked, (long long) (bitsAs<std::uint32_t> (powers_of_ten::log10Highest) -
                                           bitsAs<std::uint32_t> (powers_of_ten::log10Lowest) + 1));
    EXPECT_EQ (tally.beyondOneUlp, 0) << "first at " << tally.worstInput;
    std::printf ("log10: %lld floats, %lld correctly rounded, the rest within one ulp\n", tally.checked,
                 tally.correctlyRounded);
}

TEST (PowersOfTen, Pow10IsWithinAnUlpAtEveryFloatOfItsDomain)
{
    // Every float from -1 to 1, zeros and subnormals included. Below 2^-10 the exact value comes from the series
    // 1 + u + u^2/2 + ... with u = y ln 10, to u^5 (the next term is under 1e-16 relative); above, from exp.
    constexpr double ln10 = 2.30258509299404568402;
    constexpr std::uint32_t oneBits = 0x3f800000u, seriesBelow = 0x3a800000u, chunk = 4096;
    std::vector<float> results (chunk), correct (chunk);
    Tally tally;
    for (const std::uint32_t sign : { 0u, 0x80000000u })
        for (std::uint32_t first = 0; first <= oneBits; first += chunk)
        {
            const std::uint32_t count = std::min (chunk, oneBits + 1 - first);
            for (std::uint32_t k = 0; k < count; ++k)
                results[k] = powers_of_ten::pow10InDomain (bitsAs<float> (sign | (first + k)));
            if (first + count <= seriesBelow)
            {
                for (std::uint32_t k = 0; k < count; ++k)
                {
                    const double u = (double) bitsAs<float> (sign | (first + k)) * ln10;
                    correct[k] = (float) (1.0 + u * (1.0 + u * (1.0 / 2 + u * (1.0 / 6 + u * (1.0 / 24 + u / 120)))));
                }
            }
            else
            {
                for (std::uint32_t k = 0; k < count; ++k)
                    correct[k] = (float) std::exp ((double) bitsAs<float> (sign | (first + k)) * ln10);
            }
            for (std::uint32_t k = 0; k < count; ++k)
                tally.add (bitsAs<float> (sign | (first + k)), results[k], correct[k]);
        }
    EXPECT_EQ (tally.checked, 2 * (long long) (oneBits + 1));
    EXPECT_EQ (tally.beyondOneUlp, 0) << "first at " << tally.worstInput;
    std::printf ("pow10: %lld floats, %lld correctly rounded, the rest within one ulp\n", tally.checked,
                 tally.correctlyRounded);
}

TEST (PowersOfTen, ExactCasesAndValuesOutsideTheDomain)
{
    // Powers of ten that a float holds exactly have exact logarithms, and back.
    float tenToK = 1.0f;
    for (int k = 0; k <= 10; ++k, tenToK *= 10.0f)
        EXPECT_EQ (powers_of_ten::log10 (tenToK), (float) k) << "10^" << k;
    EXPECT_EQ (powers_of_ten::pow10 (0.0f), 1.0f);
    EXPECT_EQ (powers_of_ten::pow10 (-0.0f), 1.0f);
    EXPECT_EQ (powers_of_ten::pow10 (1.0f), 10.0f);
    EXPECT_EQ (powers_of_ten::pow10 (-1.0f), 0.1f);

    // Outside its domain each takes the nearer end; a NaN, the end of its sign.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float lowestLog = powers_of_ten::log10 (powers_of_ten::log10Lowest);
    const float highestLog = powers_of_ten::log10 (powers_of_ten::log10Highest);
    EXPECT_NEAR (lowestLog, -12.0412f, 1e-4f) << "2^-40";
    EXPECT_NEAR (highestLog, 13.8474f, 1e-4f) << "2^46";
    for (const float x : { 0.0f, -0.0f, 1.0e-20f, std::numeric_limits<float>::denorm_min(), -1.0f, -inf, -nan })
        EXPECT_EQ (powers_of_ten::log10 (x), lowestLog) << x;
    for (const float x : { 1.0e14f, std::numeric_limits<float>::max(), inf, nan })
        EXPECT_EQ (powers_of_ten::log10 (x), highestLog) << x;
    for (const float y : { 1.0000001f, 5.0f, 1.0e30f, inf, nan })
    {
        EXPECT_EQ (powers_of_ten::pow10 (y), 10.0f) << y;
        EXPECT_EQ (powers_of_ten::pow10 (-y), 0.1f) << -y;
    }
}
