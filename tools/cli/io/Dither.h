#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cli
{
/** Float samples to integers of `bits` bits (8 to 32): x * 2^(bits-1) plus TPDF dither (two uniform values,
    one step peak each side), rounded down after adding half a step, clamped to the integer range and
    left-justified into 32 bits, as libsndfile's int interface wants.

    The dither comes from one xorshift64* generator that steps once per sample, in order, so it depends on
    nothing but the starting state and the sample's place in the stream, not on how the stream is cut. Where
    the processor has AVX2 (see wideVectors()), a long block's sequence is made by four generators that each
    start where the one generator would be (its state update is linear over the bits, so a jump of any
    length is a fixed matrix), and the samples are converted four at a time with the same operations; the
    integers are the same either way. */
class Dither final
{
public:
    /** `state`: the generator's starting state (not 0). */
    Dither (int bits, std::uint64_t state);

    /** Converts `total` samples in order into `out`; the largest magnitude seen goes into `peak` (a NaN
        sample is left out) and each sample clamped to the range counts in `overs`. A NaN becomes 0. */
    void apply (const float* samples, size_t total, int* out, float& peak, std::int64_t& overs);

private:
    void applyOneByOne (const float* samples, size_t total, int* out, float& peak, std::int64_t& overs);
    void applyWide (const float* samples, size_t total, int* out, float& peak, std::int64_t& overs);

    const int bits;
    const double fullScale;   // 2^(bits - 1): full scale in integer steps
    std::uint64_t random;
    std::vector<std::uint64_t> draws;   // the generator's outputs for a block, for the wide form
};
}   // namespace cli
