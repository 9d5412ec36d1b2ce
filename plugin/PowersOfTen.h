#pragma once

// The engine's own base-ten logarithm and power of ten, float in and float out. Why not the C library's: its
// log10f and powf differ from one platform to the next (and from one version to the next), so the same audio
// would give other samples on another system; and a call the compiler cannot see into saves every register
// around it and cannot be spread over a SIMD register. These are plain inline arithmetic: the same on every
// system, and a loop over a block's values vectorises.
//
// Accuracy: within 1 ulp of the correctly rounded result over each function's whole domain (checked for every
// float in it, tests/processor/PowersOfTenTests.cpp), and correctly rounded nearly everywhere. Both work inside
// in double precision (the float's exponent taken from its bits, a short polynomial for the rest), where the
// error before the last rounding to float is under 1e-11 relative, far below half a float's ulp (3e-8): so the
// result is the float nearest the true value but where that lies within 1e-11 of halfway between two floats.
// Only the basic operations are used, rounded to nearest (no fused multiply-add: the build forbids contraction),
// so a scalar call and a vectorised loop give the same bits.

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace powers_of_ten
{
namespace detail
{
template <typename To, typename From>
inline To bitsAs (From from) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    To to;
    std::memcpy (&to, &from, sizeof to);
    return to;
}
}   // namespace detail

/** The logarithm's domain: 2^-40 (9.1e-13) to 2^46 (7.0e13). The engine takes it of mean squares plus 1e-12:
    at least 1e-12, and at most twice the square of the largest K-weighted sample it measures (inputs beyond
    1e6 are measured as silence; the filter's gain over any input is at most 3.5, so 2 x (3.5e6)^2 = 2.5e13).
    A value outside is taken as the nearer end: anything negative (and -0, -NaN) as the lowest, +inf and +NaN
    as the highest. */
constexpr float log10Lowest = 0x1p-40f, log10Highest = 0x1p46f;

/** log10 (x) for x in [log10Lowest, log10Highest], where the caller knows x lies: no clamp, which in a loop over a
    block's values would cost about as much as a third of the rest. Outside the domain the result is undefined. */
inline float log10InDomain (float x) noexcept
{
    const auto bits = detail::bitsAs<std::uint32_t> (x);

    // x = 2^e m with m in [sqrt(1/2), sqrt(2)), so that log10 (m) is small and keeps its relative accuracy
    // near x = 1. The exponent is counted from sqrt(1/2)'s bits (0x3f3504f3) rather than from 1.0's.
    const auto e = (std::int32_t) (bits - 0x3f3504f3u) >> 23;
    const auto m = (double) detail::bitsAs<float> (bits - ((std::uint32_t) e << 23));

    // log (m) = 2 atanh (s) with s = (m - 1) / (m + 1), |s| <= 0.1716: log10 (m) = s P (s^2), P fitted to
    // 2 atanh (s) / (s ln 10) on s^2 in [0, 0.02944] at Chebyshev nodes (relative error 4.3e-12). m - 1 is
    // exact, the division loses 1e-16.
    const double t = m - 1.0;
    const double s = t / (t + 2.0);
    const double z = s * s;
    double p = 0.1025645443940475261;
    p = p * z + 0.12392615206551282772;
    p = p * z + 0.17371946337219957607;
    p = p * z + 0.28952964843875117494;
    p = p * z + 0.86858896381013414762;
    return (float) ((double) e * 0.30102999566398119521 + s * p);   // log10 (2) e + log10 (m)
}

/** log10 (x) for x in [log10Lowest, log10Highest], and the nearer end's for any other x. */
inline float log10 (float x) noexcept
{
    // Clamped on the bits: a positive float's bits read as an integer grow with it, a negative float's read as a
    // negative integer, and a NaN's beyond infinity's. (An integer comparison, unlike a float one, cannot raise a
    // floating-point exception, so the compiler is free to vectorise it without branches.)
    const auto bits = std::clamp (detail::bitsAs<std::int32_t> (x), detail::bitsAs<std::int32_t> (log10Lowest),
                                  detail::bitsAs<std::int32_t> (log10Highest));
    return log10InDomain (detail::bitsAs<float> (bits));
}

/** The power's domain: exponents from -1 to 1 (gains of -20 to +20 dB); the engine's gains stay within its
    range, at most 12 dB from the parameter and never beyond 20 dB, so it passes at most 0.6 (and never beyond 1). An exponent outside is taken as the nearer end, a NaN as the
    end of its sign. */
constexpr float pow10Highest = 1.0f, pow10Lowest = -pow10Highest;

/** 10^y for y in [pow10Lowest, pow10Highest], where the caller knows y lies: no clamp, as log10InDomain. */
inline float pow10InDomain (float y) noexcept
{
    // 10^y = 2^z with z = y log2 (10) = n + r, n the nearest integer and |r| <= 1/2. Adding and taking away
    // 1.5 x 2^52 rounds z to an integer (the default rounding to nearest), and leaves n in the low bits of the
    // sum, from where it goes straight into the result's exponent field.
    constexpr double roundingShift = 0x1.8p52;
    const double z = (double) y * 3.3219280948873623479;
    const double shifted = z + roundingShift;
    const auto n = detail::bitsAs<std::uint64_t> (shifted);
    const double r = z - (shifted - roundingShift);

    // 2^r, fitted on [-1/2, 1/2] at Chebyshev nodes (relative error 1.1e-12).
    double p = 1.3255224878668816975e-6;
    p = p * r + 0.000015310079402249297437;
    p = p * r + 0.00015403455852453839442;
    p = p * r + 0.0013333450568000645685;
    p = p * r + 0.0096181291594025581885;
    p = p * r + 0.055504109412059329931;
    p = p * r + 0.2402265069581298821;
    p = p * r + 0.69314718054593345493;
    p = p * r + 1.0;
    return (float) detail::bitsAs<double> (detail::bitsAs<std::uint64_t> (p) + (n << 52));   // 2^n 2^r
}

/** 10^y for y in [pow10Lowest, pow10Highest], and the nearer end's for any other y. */
inline float pow10 (float y) noexcept
{
    // Clamped on the bits, as in log10: the magnitude's bits at most 1.0's, the sign kept.
    const auto bits = detail::bitsAs<std::uint32_t> (y);
    const auto magnitude = (std::uint32_t) std::min (detail::bitsAs<std::int32_t> (bits & 0x7fffffffu),
                                                     detail::bitsAs<std::int32_t> (pow10Highest));
    return pow10InDomain (detail::bitsAs<float> ((bits & 0x80000000u) | magnitude));
}
}   // namespace powers_of_ten
