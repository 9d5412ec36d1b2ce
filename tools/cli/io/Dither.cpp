#include "tools/cli/io/Dither.h"

#include "tools/cli/WideVectors.h"

#include <algorithm>
#include <array>
#include <cmath>

#ifdef TARMENO_WIDE_VECTORS
#include <immintrin.h>
#endif

namespace cli
{
namespace
{
constexpr std::uint64_t multiplier = 0x2545f4914f6cdd1dULL;   // xorshift64*'s output multiplier

/** xorshift64*'s state update. */
inline std::uint64_t next (std::uint64_t s)
{
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s;
}

/** One sample to an integer with the generator's output `r` for it (see Dither). */
inline int toInteger (float x, std::uint64_t r, double scale, int shift, float& peak, std::int64_t& overs)
{
    peak = std::max (peak, std::abs (x));
    const double tpdf = (double) (r >> 40) * 0x1.0p-24 - (double) (r & 0xffffff) * 0x1.0p-24;
    double q = std::floor ((double) x * scale + tpdf + 0.5);
    if (std::isnan (q))
        q = 0.0;
    else if (q > scale - 1.0 || q < -scale)
    {
        q = q > scale - 1.0 ? scale - 1.0 : -scale;
        ++overs;
    }
    return (int) ((std::int64_t) q * ((std::int64_t) 1 << shift));
}

#ifdef TARMENO_WIDE_VECTORS
/** The state update taken 2^i times, as matrices over the bits: powers[i][j] is where bit j alone goes. */
struct Jumps
{
    static constexpr int count = 40;
    std::array<std::array<std::uint64_t, 64>, count> powers {};

    Jumps()
    {
        for (int j = 0; j < 64; ++j)
            powers[0][(size_t) j] = next (std::uint64_t { 1 } << j);
        for (int i = 1; i < count; ++i)
            for (int j = 0; j < 64; ++j)
                powers[(size_t) i][(size_t) j] = apply (powers[(size_t) i - 1], powers[(size_t) i - 1][(size_t) j]);
    }

    static std::uint64_t apply (const std::array<std::uint64_t, 64>& matrix, std::uint64_t s)
    {
        std::uint64_t r = 0;
        for (int j = 0; j < 64; ++j)
            r ^= matrix[(size_t) j] & (std::uint64_t { 0 } - ((s >> j) & 1));
        return r;
    }

    /** The state `steps` updates after `s`. */
    std::uint64_t ahead (std::uint64_t s, std::uint64_t steps) const
    {
        for (int i = 0; steps != 0; ++i, steps >>= 1)
            if ((steps & 1) != 0)
                s = apply (powers[(size_t) i], s);
        return s;
    }
};

const Jumps& jumps()
{
    static const Jumps table;
    return table;
}

/** Four samples at a time, each lane as applyOneByOne() takes a sample (draws[k]: the k-th sample's output of
    the generator). Returns the samples clamped. */
TARMENO_WIDE_VECTORS std::int64_t convertFour (const float* samples, const std::uint64_t* draws, size_t count, int* out,
                                               double scale, int shift, float& peak)
{
    const __m256d fullScale = _mm256_set1_pd (scale), highest = _mm256_set1_pd (scale - 1.0),
                  lowest = _mm256_set1_pd (-scale), half = _mm256_set1_pd (0.5), step = _mm256_set1_pd (0x1.0p-24);
    // A whole number under 2^52 becomes a double exactly by taking it as the low bits of 2^52 and subtracting.
    const __m256i bitsOf2p52 = _mm256_set1_epi64x (0x4330000000000000LL);
    const __m256d twoP52 = _mm256_set1_pd (0x1.0p52);
    const __m256i low24 = _mm256_set1_epi64x (0xffffff);
    const __m128i shiftBy = _mm_cvtsi32_si128 (shift);
    const __m128 signBit = _mm_set1_ps (-0.0f);
    __m128 loudest = _mm_set1_ps (peak);
    std::int64_t clamped = 0;
    for (size_t k = 0; k + 4 <= count; k += 4)
    {
        const __m128 x = _mm_loadu_ps (samples + k);
        // max (|x|, loudest) keeps `loudest` where |x| is NaN, as std::max (peak, |x|) does.
        loudest = _mm_max_ps (_mm_andnot_ps (signBit, x), loudest);

        const __m256i r = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (draws + k));
        const __m256d high =
            _mm256_sub_pd (_mm256_castsi256_pd (_mm256_or_si256 (_mm256_srli_epi64 (r, 40), bitsOf2p52)), twoP52);
        const __m256d low =
            _mm256_sub_pd (_mm256_castsi256_pd (_mm256_or_si256 (_mm256_and_si256 (r, low24), bitsOf2p52)), twoP52);
        const __m256d tpdf = _mm256_sub_pd (_mm256_mul_pd (high, step), _mm256_mul_pd (low, step));
        __m256d q = _mm256_floor_pd (
            _mm256_add_pd (_mm256_add_pd (_mm256_mul_pd (_mm256_cvtps_pd (x), fullScale), tpdf), half));
        q = _mm256_andnot_pd (_mm256_cmp_pd (q, q, _CMP_UNORD_Q), q);   // NaN: 0
        const __m256d over = _mm256_cmp_pd (q, highest, _CMP_GT_OQ), under = _mm256_cmp_pd (q, lowest, _CMP_LT_OQ);
        clamped += __builtin_popcount ((unsigned) _mm256_movemask_pd (_mm256_or_pd (over, under)));
        q = _mm256_blendv_pd (_mm256_blendv_pd (q, highest, over), lowest, under);
        const __m128i whole = _mm_sll_epi32 (_mm256_cvttpd_epi32 (q), shiftBy);
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + k), whole);
    }
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, loudest);
    peak = std::max ({ peak, lanes[0], lanes[1], lanes[2], lanes[3] });
    return clamped;
}
#endif
}   // namespace

Dither::Dither (int b, std::uint64_t state)
    : bits (std::clamp (b, 1, 32)),
      fullScale (std::ldexp (1.0, bits - 1)),
      random (state)
{}

void Dither::apply (const float* samples, size_t total, int* out, float& peak, std::int64_t& overs)
{
#ifdef TARMENO_WIDE_VECTORS
    if (total >= 64 && wideVectors())
    {
        applyWide (samples, total, out, peak, overs);
        return;
    }
#endif
    applyOneByOne (samples, total, out, peak, overs);
}

void Dither::applyOneByOne (const float* samples, size_t total, int* out, float& peakOut, std::int64_t& oversOut)
{
    // The generator and the counts live in locals for the loop (the output array cannot alias them).
    const double scale = fullScale;
    const int shift = 32 - bits;
    std::uint64_t state = random;
    float peak = peakOut;
    std::int64_t overs = oversOut;
    for (size_t k = 0; k < total; ++k)
    {
        state = next (state);
        out[k] = toInteger (samples[k], state * multiplier, scale, shift, peak, overs);
    }
    random = state;
    peakOut = peak;
    oversOut = overs;
}

void Dither::applyWide (const float* samples, size_t total, int* out, float& peak, std::int64_t& overs)
{
#ifdef TARMENO_WIDE_VECTORS
    // The generator's outputs first: four generators a quarter of the block apart, stepping side by side
    // (one generator's steps wait for each other; four overlap), then the rest by the last of them.
    draws.resize (total);
    const size_t quarter = total / 4;
    std::uint64_t s[4] = { random, 0, 0, 0 };
    for (int g = 1; g < 4; ++g)
        s[g] = jumps().ahead (s[g - 1], quarter);
    std::uint64_t* d = draws.data();
    for (size_t i = 0; i < quarter; ++i)
        for (int g = 0; g < 4; ++g)
        {
            s[g] = next (s[g]);
            d[(size_t) g * quarter + i] = s[g] * multiplier;
        }
    std::uint64_t state = s[3];
    for (size_t k = 4 * quarter; k < total; ++k)
    {
        state = next (state);
        d[k] = state * multiplier;
    }
    random = state;

    const size_t whole = total & ~(size_t) 3;
    overs += convertFour (samples, d, whole, out, fullScale, 32 - bits, peak);
    // The last few one by one, with the draws already made.
    for (size_t k = whole; k < total; ++k)
        out[k] = toInteger (samples[k], d[k], fullScale, 32 - bits, peak, overs);
#else
    applyOneByOne (samples, total, out, peak, overs);
#endif
}
}   // namespace cli
