#pragma once

// Four K-weighting chains side by side, one per lane of a SIMD register (SSE on x86-64, NEON on arm64): the
// detector's input and output chains of two channels step together. Each lane does exactly what
// KWeighting::step does, the same multiplies and adds in the same order and no fused multiply-add, so each
// lane's values equal the scalar chain's bit for bit. Where the framework has no SIMD register,
// TARMENO_KWEIGHTING_LANES is 0 and the engine keeps its scalar chains.
//
// The register is the framework's juce::dsp::SIMDRegister, whose operations are all inline in the dsp module's
// headers: only those headers are used, so the module's compiled part (filters, FFT) stays out of the build.

#include "plugin/KWeighting.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cstddef>

#if JUCE_USE_SIMD
#define TARMENO_KWEIGHTING_LANES 1

namespace kweighting
{
using Lanes = juce::dsp::SIMDRegister<float>;

/** Biquad::step in every lane. */
struct BiquadLanes
{
    Lanes b0, b1, b2, a1, a2, z1, z2;

    [[gnu::always_inline]] inline Lanes step (Lanes v) noexcept
    {
        const Lanes y = b0 * v + z1;
        z1 = b1 * v - a1 * y + z2;
        z2 = b2 * v - a2 * y;
        return y;
    }
};

/** Four KWeighting chains, chain c in lane c (lanes beyond the fourth, on wider registers, idle at zero). */
class FourChains
{
public:
    static constexpr size_t count = 4;
    static_assert (Lanes::SIMDNumElements >= count, "four chains need four lanes");

    /** Takes each chain's coefficients and memory into its lane. */
    void load (const KWeighting& c0, const KWeighting& c1, const KWeighting& c2, const KWeighting& c3) noexcept
    {
        const KWeighting* chains[count] { &c0, &c1, &c2, &c3 };
        loadStage (shelf, chains, &KWeighting::shelf);
        loadStage (highPass, chains, &KWeighting::highPass);
    }

    /** Gives each chain its lane's memory back (the coefficients never change in the lanes). */
    void store (KWeighting& c0, KWeighting& c1, KWeighting& c2, KWeighting& c3) const noexcept
    {
        KWeighting* chains[count] { &c0, &c1, &c2, &c3 };
        storeStage (shelf, chains, &KWeighting::shelf);
        storeStage (highPass, chains, &KWeighting::highPass);
    }

    /** One sample through each chain: v0..v3 in, the four weighted samples out. */
    [[gnu::always_inline]] inline Lanes step (Lanes v) noexcept { return highPass.step (shelf.step (v)); }

    /** Four samples into one register, lane c taking vc. */
    [[gnu::always_inline]] static inline Lanes gather (float v0, float v1, float v2, float v3) noexcept
    {
        alignas (Lanes::SIMDRegisterSize) float values[Lanes::SIMDNumElements] {};
        values[0] = v0;
        values[1] = v1;
        values[2] = v2;
        values[3] = v3;
        return Lanes::fromRawArray (values);
    }

    /** Lane by lane, a sample as the detector measures it: itself within +-limit, 0 beyond it or if not a number
        (the comparisons are false for a NaN), as a scalar std::abs (x) <= limit ? x : 0 would give. */
    [[gnu::always_inline]] static inline Lanes measurable (Lanes v, float limit) noexcept
    {
        const auto magnitude = v & Lanes::vMaskType::expand (0x7fffffffu);   // the sign bit cleared
        return v & Lanes::lessThanOrEqual (magnitude, Lanes::expand (limit));
    }

private:
    BiquadLanes shelf, highPass;

    template <typename Chains>
    static void loadStage (BiquadLanes& lanes, const Chains& chains, Biquad KWeighting::*stage) noexcept
    {
        for (auto [field, to] : fields (lanes))
        {
            alignas (Lanes::SIMDRegisterSize) float values[Lanes::SIMDNumElements] {};
            for (size_t c = 0; c < count; ++c)
                values[c] = ((*chains[c]).*stage).*field;
            *to = Lanes::fromRawArray (values);
        }
    }

    template <typename Chains>
    static void storeStage (const BiquadLanes& lanes, const Chains& chains, Biquad KWeighting::*stage) noexcept
    {
        alignas (Lanes::SIMDRegisterSize) float z1[Lanes::SIMDNumElements] {}, z2[Lanes::SIMDNumElements] {};
        lanes.z1.copyToRawArray (z1);
        lanes.z2.copyToRawArray (z2);
        for (size_t c = 0; c < count; ++c)
        {
            ((*chains[c]).*stage).z1 = z1[c];
            ((*chains[c]).*stage).z2 = z2[c];
        }
    }

    struct Field
    {
        float Biquad::*field;
        Lanes* lanes;
    };

    static std::array<Field, 7> fields (BiquadLanes& l) noexcept
    {
        return { { { &Biquad::b0, &l.b0 },
                   { &Biquad::b1, &l.b1 },
                   { &Biquad::b2, &l.b2 },
                   { &Biquad::a1, &l.a1 },
                   { &Biquad::a2, &l.a2 },
                   { &Biquad::z1, &l.z1 },
                   { &Biquad::z2, &l.z2 } } };
    }
};
}   // namespace kweighting

#else
#define TARMENO_KWEIGHTING_LANES 0
#endif
