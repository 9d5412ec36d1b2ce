#pragma once

namespace cli
{
/** Whether the loops that read many points side by side use eight-float vectors (AVX2, where the processor
    has it) instead of four-float ones. Each lane does the same single-precision multiplies and adds in the
    same order at either width (no fused multiply-add), so every result is the same; tests switch it off to
    compare the two. */
bool& wideVectors();
}   // namespace cli

#if defined(__x86_64__) && defined(__GNUC__)
// Marks a function compiled for AVX2, called only where wideVectors() is true.
#define TARMENO_WIDE_VECTORS [[gnu::target ("avx2")]]
#endif
