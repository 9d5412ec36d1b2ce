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

/** A Biquad's coefficients in every lane. */
struct BiquadLanes
{
    Lanes b0, b1, b2, a1, a2;

    /** Biquad::step in every lane, with the memories z1 and z2 kept by the caller. */
    [[gnu::always_inline]] inline Lanes step (Lanes v, Lanes& z1, Lanes& z2) const noexcept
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
        for (auto [stage, lanes, z1, z2] : stages())
        {
            for (auto [field, to] : coefficients (*lanes))
                *to = gatherField (chains, stage, field);
            *z1 = gatherField (chains, stage, &Biquad::z1);
            *z2 = gatherField (chains, stage, &Biquad::z2);
        }
    }

    /** Gives each chain its lane's memory back (the coefficients never change in the lanes). */
    void store (KWeighting& c0, KWeighting& c1, KWeighting& c2, KWeighting& c3) noexcept
    {
        KWeighting* chains[count] { &c0, &c1, &c2, &c3 };
        for (auto [stage, lanes, z1, z2] : stages())
        {
            juce::ignoreUnused (lanes);
            alignas (Lanes::SIMDRegisterSize) float values1[Lanes::SIMDNumElements] {},
                values2[Lanes::SIMDNumElements] {};
            z1->copyToRawArray (values1);
            z2->copyToRawArray (values2);
            for (size_t c = 0; c < count; ++c)
            {
                ((*chains[c]).*stage).z1 = values1[c];
                ((*chains[c]).*stage).z2 = values2[c];
            }
        }
    }

    /** One sample through each chain: v0..v3 in, the four weighted samples out. */
    [[gnu::always_inline]] inline Lanes step (Lanes v) noexcept
    {
        const Lanes y =
            highPass.step (shelf.step (v, memory.shelfZ1, memory.shelfZ2), memory.highPassZ1, memory.highPassZ2);
#if defined(__GNUC__)
        // The memories go to memory at once and come back from it at the next step, where the adds take them
        // straight from memory. The engine calls the maths library between steps, and every register live
        // across a call is saved and restored around it: four stores a step cost less.
        asm volatile("" : "+m"(memory));
#endif
        return y;
    }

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
        (the comparison is false for a NaN), as a scalar std::abs (x) <= limit ? x : 0 would give. */
    [[gnu::always_inline]] static inline Lanes measurable (Lanes v, float limit) noexcept
    {
        const auto magnitude = v & Lanes::vMaskType::expand (0x7fffffffu);   // the sign bit cleared
        return v & Lanes::lessThanOrEqual (magnitude, Lanes::expand (limit));
    }

private:
    BiquadLanes shelf, highPass;

    struct Memory
    {
        Lanes shelfZ1, shelfZ2, highPassZ1, highPassZ2;
    };
    Memory memory;

    struct Stage
    {
        Biquad KWeighting::*stage;
        BiquadLanes* lanes;
        Lanes *z1, *z2;
    };

    std::array<Stage, 2> stages() noexcept
    {
        return { { { &KWeighting::shelf, &shelf, &memory.shelfZ1, &memory.shelfZ2 },
                   { &KWeighting::highPass, &highPass, &memory.highPassZ1, &memory.highPassZ2 } } };
    }

    struct Field
    {
        float Biquad::*field;
        Lanes* lanes;
    };

    static std::array<Field, 5> coefficients (BiquadLanes& l) noexcept
    {
        return { { { &Biquad::b0, &l.b0 },
                   { &Biquad::b1, &l.b1 },
                   { &Biquad::b2, &l.b2 },
                   { &Biquad::a1, &l.a1 },
                   { &Biquad::a2, &l.a2 } } };
    }

    template <typename Chains>
    static Lanes gatherField (const Chains& chains, Biquad KWeighting::*stage, float Biquad::*field) noexcept
    {
        alignas (Lanes::SIMDRegisterSize) float values[Lanes::SIMDNumElements] {};
        for (size_t c = 0; c < count; ++c)
            values[c] = ((*chains[c]).*stage).*field;
        return Lanes::fromRawArray (values);
    }
};
}   // namespace kweighting

#else
#define TARMENO_KWEIGHTING_LANES 0
#endif
