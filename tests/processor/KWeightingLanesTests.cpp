// The four chains side by side must give each chain's scalar values bit for bit, whatever the samples.
#include "plugin/KWeightingLanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#if TARMENO_KWEIGHTING_LANES
namespace
{
std::uint32_t bitsOf (float v)
{
    std::uint32_t b;
    std::memcpy (&b, &v, sizeof b);
    return b;
}

/** The detector's own rule for a sample it measures, written plainly. */
float measurableScalar (float x, float limit)
{
    return std::abs (x) <= limit ? x : 0.0f;
}
}   // namespace

TEST (KWeightingLanes, EachLaneEqualsItsScalarChainBitForBit)
{
    // Four different chains (designed for different rates, so no lane can borrow another's numbers), each fed
    // its own stream: speech-like noise, bursts, subnormals, values at and beyond the limit, infinities, NaN.
    constexpr float limit = 1.0e6f;
    const double rates[] = { 48000.0, 44100.0, 8000.0, 192000.0 };
    KWeighting scalar[4];
    for (int c = 0; c < 4; ++c)
        kweighting::design (scalar[c], rates[c]);

    kweighting::FourChains lanes;
    lanes.load (scalar[0], scalar[1], scalar[2], scalar[3]);

    std::mt19937 random (1234);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    const float specials[] = { 0.0f,
                               -0.0f,
                               limit,
                               -limit,
                               std::nextafter (limit, 2.0f * limit),
                               1.0e20f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::denorm_min(),
                               -1.0e-40f };

    for (int i = 0; i < 200000; ++i)
    {
        float in[4];
        for (int c = 0; c < 4; ++c)
        {
            const int kind = (int) (random() % 100);
            in[c] = kind < 2    ? specials[random() % std::size (specials)]
                    : kind < 10 ? 40.0f * noise (random)   // a loud burst
                                : noise (random);
        }
        const auto out = lanes.step (
            kweighting::FourChains::measurable (kweighting::FourChains::gather (in[0], in[1], in[2], in[3]), limit));
        for (int c = 0; c < 4; ++c)
        {
            const float expected = scalar[c].step (measurableScalar (in[c], limit));
            ASSERT_EQ (bitsOf (out.get ((size_t) c)), bitsOf (expected)) << "sample " << i << ", chain " << c;
        }
    }

    // The memories come back to the chains as the scalar chains hold them.
    KWeighting back[4];
    for (int c = 0; c < 4; ++c)
        kweighting::design (back[c], rates[c]);
    lanes.store (back[0], back[1], back[2], back[3]);
    for (int c = 0; c < 4; ++c)
        for (auto stage : { &KWeighting::shelf, &KWeighting::highPass })
        {
            EXPECT_EQ (bitsOf ((back[c].*stage).z1), bitsOf ((scalar[c].*stage).z1)) << c;
            EXPECT_EQ (bitsOf ((back[c].*stage).z2), bitsOf ((scalar[c].*stage).z2)) << c;
        }
}
#endif
