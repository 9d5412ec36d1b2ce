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
#include <cstring>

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

    /** Gives each chain its lane's memory back (the coefficients never change in the lanes). Always inlined: the
        engine calls it once per block, and as a call it changes how the compiler allocates the registers of the
        whole block loop around it (0.2 instructions a frame more). */
    [[gnu::always_inline]] inline void store (KWeighting& c0, KWeighting& c1, KWeighting& c2, KWeighting& c3) noexcept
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
        return highPass.step (shelf.step (v, memory.shelfZ1, memory.shelfZ2), memory.highPassZ1, memory.highPassZ2);
    }

    using Mask = Lanes::vMaskType;

    /** Which chains stepHolding holds: lanes 0 and 1 (the engine's input chains), or 2 and 3 (its output chains). */
    enum class Held
    {
        inputs,
        outputs
    };

    /** As step, but the held chains keep their memory (what they give out means nothing): the engine's input
        chains after the last input sample, its output chains before any output sample is ready to step beside
        the input. */
    [[gnu::always_inline]] inline Lanes stepHolding (Lanes v, Held held) noexcept
    {
        const bool inputs = held == Held::inputs;
        const Mask hold = lanes (inputs, inputs, ! inputs, ! inputs),
                   stepped = lanes (! inputs, ! inputs, inputs, inputs);
        const Memory before = memory;
        const Lanes y = step (v);
        memory.shelfZ1 = keep (memory.shelfZ1, stepped, before.shelfZ1, hold);
        memory.shelfZ2 = keep (memory.shelfZ2, stepped, before.shelfZ2, hold);
        memory.highPassZ1 = keep (memory.highPassZ1, stepped, before.highPassZ1, hold);
        memory.highPassZ2 = keep (memory.highPassZ2, stepped, before.highPassZ2, hold);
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

    /** Four consecutive samples from `p` (of any alignment) into one register, the sample at p + c in lane c. */
    [[gnu::always_inline]] static inline Lanes loadFour (const float* p) noexcept
    {
        alignas (Lanes::SIMDRegisterSize) float values[Lanes::SIMDNumElements] {};
        std::memcpy (values, p, sizeof (float) * count);
        return Lanes::fromRawArray (values);
    }

    /** The four registers read as the rows of a 4 x 4 matrix, transposed: lane c of rows[r] goes to lane r of
        rows[c]. Four samples of each chain, one register per chain, become one register per sample with every
        chain's in its lane; the weighted samples of four steps become one register per chain again. */
    [[gnu::always_inline]] static inline void transpose (Lanes (&rows)[count]) noexcept
    {
        static_assert (Lanes::SIMDNumElements == count, "a square of registers");
#if JUCE_INTEL
        _MM_TRANSPOSE4_PS (rows[0].value, rows[1].value, rows[2].value, rows[3].value);
#else
        alignas (Lanes::SIMDRegisterSize) float m[count][count];
        for (size_t r = 0; r < count; ++r)
            rows[r].copyToRawArray (m[r]);
        for (size_t c = 0; c < count; ++c)
            rows[c] = gather (m[0][c], m[1][c], m[2][c], m[3][c]);
#endif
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

    static Mask lanes (bool l0, bool l1, bool l2, bool l3) noexcept
    {
        alignas (Lanes::SIMDRegisterSize) Mask::ElementType bits[Lanes::SIMDNumElements] {};
        bits[0] = l0 ? ~0u : 0u;
        bits[1] = l1 ? ~0u : 0u;
        bits[2] = l2 ? ~0u : 0u;
        bits[3] = l3 ? ~0u : 0u;
        return Mask::fromRawArray (bits);
    }

    /** `after` in the lanes of `stepped`, `before` in those of `hold` (the complement): bit for bit, -0 included. */
    static Lanes keep (Lanes after, Mask stepped, Lanes before, Mask hold) noexcept
    {
        return { Lanes::NativeOps::bit_or ((before & hold).value, (after & stepped).value) };
    }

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
