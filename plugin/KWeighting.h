#pragma once

// The loudness filter and the loudness scale: plain arithmetic on floats, no processor, no window, no framework.
// Everything here runs on the audio thread and allocates nothing.

#include "plugin/PowersOfTen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

//==============================================================================
/** One second-order section in transposed direct form II (a0 normalised to 1). */
struct Biquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    float step (float v) noexcept
    {
        const float y = b0 * v + z1;
        z1 = b1 * v - a1 * y + z2;
        z2 = b2 * v - a2 * y;
        return y;
    }

    /** Clears the filter's memory; the coefficients stay. */
    void reset() noexcept { z1 = z2 = 0.0f; }
};

/** The two-stage K-weighting of BS.1770: a high-frequency shelf, then a high-pass. */
struct KWeighting
{
    Biquad shelf, highPass;

    float step (float v) noexcept { return highPass.step (shelf.step (v)); }

    void reset() noexcept
    {
        shelf.reset();
        highPass.reset();
    }
};

//==============================================================================
namespace kweighting
{
// Below this rate (Hz) the shelf's design frequency passes Nyquist and the filter would be unstable.
constexpr double lowestDesignRate = 4000.0;

constexpr double pi = 3.141592653589793238;

/** The shelf (+4 dB above about 1.7 kHz) designed for a sample rate `fs` in Hz, by the bilinear transform. */
inline void designShelf (Biquad& f, double fs) noexcept
{
    const double K = std::tan (pi * 1681.974450955533 / fs);
    const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
    const double a0 = 1.0 + K / Q + K * K;
    f.b0 = (float) ((Vh + Vb * K / Q + K * K) / a0);
    f.b1 = (float) (2.0 * (K * K - Vh) / a0);
    f.b2 = (float) ((Vh - Vb * K / Q + K * K) / a0);
    f.a1 = (float) (2.0 * (K * K - 1.0) / a0);
    f.a2 = (float) ((1.0 - K / Q + K * K) / a0);
}

/** The high-pass (corner about 38 Hz) designed for a sample rate `fs` in Hz. */
inline void designHighPass (Biquad& f, double fs) noexcept
{
    const double K = std::tan (pi * 38.13547087602444 / fs);
    const double Q = 0.5003270373238773;
    const double a0 = 1.0 + K / Q + K * K;
    f.b0 = (float) (1.0 / a0);
    f.b1 = (float) (-2.0 / a0);
    f.b2 = (float) (1.0 / a0);
    f.a1 = (float) (2.0 * (K * K - 1.0) / a0);
    f.a2 = (float) ((1.0 - K / Q + K * K) / a0);
}

/** Both stages for a sample rate in Hz; a rate below lowestDesignRate is designed as that rate, so the filter
    stays stable (and only approximately K-weighted) there. The filter's memory is left as it is. */
inline void design (KWeighting& k, double fs) noexcept
{
    const double designRate = std::max (fs, lowestDesignRate);
    designShelf (k.shelf, designRate);
    designHighPass (k.highPass, designRate);
}
}   // namespace kweighting

//==============================================================================
/** Loudness of a mean square in LUFS; silence reads -120.691 instead of minus infinity. The logarithm is the
    engine's own (plugin/PowersOfTen.h), defined up to mean squares of 7e13, beyond anything the detector
    measures; a loop over many mean squares vectorises. */
inline float toLufs (float meanSquare) noexcept
{
    return 10.0f * powers_of_ten::log10 (meanSquare + 1.0e-12f) + (-0.691f);
}

/** A lower bound of toLufs (m) for m >= 0 without a logarithm, off by at most 0.27 dB.
    A float's bits read as an integer are 2^23 (e + f - 1) + 127 * 2^23 for m = 2^e * f, and f - 1 never exceeds
    log2 f on [1, 2); one multiply and one add scale that to LUFS. 0.01 dB covers every rounding of this (the
    integer's conversion, the folded constants, the multiply and the add: under 3e-4 dB together) and of toLufs
    itself (a few 1e-6 dB). Valid for finite mean squares that are not negative. */
inline float lufsLowerBound (float meanSquare) noexcept
{
    const float m = meanSquare + 1.0e-12f;
    std::uint32_t bits;
    std::memcpy (&bits, &m, sizeof bits);
    constexpr float dbPerLog2 = 3.01029995f;   // 10 log10 (2)
    return (float) (std::int32_t) bits * (dbPerLog2 / 8388608.0f) + (-127.0f * dbPerLog2 + (-0.691f - 0.01f));
}

/** How far the upper bound lies above the lower one, dB: log2 f exceeds f - 1 by at most 0.0861 on [1, 2). */
constexpr float lufsBoundsWidth = 0.26f + 0.02f;

/** The matching upper bound. */
inline float lufsUpperBound (float meanSquare) noexcept
{
    return lufsLowerBound (meanSquare) + lufsBoundsWidth;
}
