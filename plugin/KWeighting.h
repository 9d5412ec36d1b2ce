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
/** A mean square as toLufs takes its logarithm: plus 1e-12, which keeps silence finite. Comparisons of loudness
    made on mean squares (surelyOver, surelyUnder) take these. */
inline float loudnessArgument (float meanSquare) noexcept
{
    return meanSquare + 1.0e-12f;
}

/** The loudness in LUFS of a mean square given as its loudnessArgument (see toLufs). The argument lies in the
    logarithm's domain by construction, so its logarithm is taken without a clamp: at least 1e-12, and at most
    2.5e13 for any mean square the detector measures (see powers_of_ten::log10Highest). */
inline float loudnessOfArgument (float argument) noexcept
{
    return 10.0f * powers_of_ten::log10InDomain (argument) + (-0.691f);
}

/** Loudness of a mean square in LUFS; silence reads -120.691 instead of minus infinity. The logarithm is the
    engine's own (plugin/PowersOfTen.h), defined for mean squares from 0 up to 7e13, beyond anything the detector
    measures; a loop over many mean squares vectorises. */
inline float toLufs (float meanSquare) noexcept
{
    return loudnessOfArgument (loudnessArgument (meanSquare));
}

/** How near two loudnesses may lie before comparing them needs their logarithms, dB. toLufs errs by under
    5e-5 dB (its logarithm within an ulp, the scale and the offset rounded), and the float steps the engine takes
    after it (a target's tolerance or range added or taken away) by as much again: 0.01 dB leaves a wide room. */
constexpr double settledMarginDb = 0.01;

/** The factor that settles "loudness (a) - loudness (b) > db" on the mean squares alone: where a + 1e-12 exceeds
    (b + 1e-12) times this, the loudness of a (toLufs) surely lies more than db dB above that of b. */
inline float surelyOver (double db) noexcept
{
    return (float) std::pow (10.0, (db + settledMarginDb) / 10.0);
}

/** The matching factor for "loudness (a) - loudness (b) < db": where a + 1e-12 lies under (b + 1e-12) times this. */
inline float surelyUnder (double db) noexcept
{
    return (float) std::pow (10.0, (db - settledMarginDb) / 10.0);
}

/** The mean square, as loudnessArgument gives it, whose loudness is `lufs` (to a float's rounding): what a
    loudness is compared with through surelyOver and surelyUnder. */
inline float argumentOfLoudness (double lufs) noexcept
{
    return (float) std::pow (10.0, (lufs + 0.691) / 10.0);
}
