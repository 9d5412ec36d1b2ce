#pragma once

// The true-peak interpolator of loudness meters (libebur128's): a Hann-windowed sinc of 49 taps over the
// oversampled rate. The meter reads true peaks with it, and the limiter checks what such a meter will read of
// the written file; both take their coefficients from here, so both read the same peaks.
#include <cmath>

namespace cli::interpolator
{
constexpr int taps = 49;                 // over the oversampled rate
constexpr int centre = (taps - 1) / 2;   // the tap on the sample itself
constexpr double pi = 3.14159265358979323846;

/** Tap `j` (0 to taps - 1; `centre` - j oversampled steps from the point read) of the filter for `factor` times
    the rate (2 or 4). */
inline double tap (int j, int factor)
{
    const double m = (double) (j - centre);   // oversampled steps from the centre
    const double x = m * pi / factor;
    const double sinc = std::abs (m) > 1e-6 ? std::sin (x) / x : 1.0;
    return sinc * (0.5 * (1.0 - std::cos (2.0 * pi * j / (taps - 1))));
}
}   // namespace cli::interpolator
