/*
 * Turns the --check argument into limits and judges measured figures against them. parseCheck()
 * fills the CheckSpec that judge() takes; judge() gathers a line for each demand missed, and a
 * file passes when that list stays empty. notMeasured() builds the failing result for a file that
 * has no figures.
 */
#include "tools/cli/report/Check.h"

#include <cmath>

namespace cli
{
namespace
{
juce::String lu (double v)
{
    return juce::String (v, 1);
}

bool parseNumber (const juce::String& text, double low, double high, double& value)
{
    const auto t = text.trim();
    const auto* start = t.toRawUTF8();
    char* end = nullptr;
    value = std::strtod (start, &end);
    // The whole text must be a number: for "-16dB" strtod stops at the "d", so `end` is not at the
    // terminator and the text is refused. "nan" and "inf" do parse, and the finite test turns them
    // away. `value` is overwritten even when the result is false.
    return t.isNotEmpty() && end != start && *end == '\0' && std::isfinite (value) && value >= low && value <= high;
}
}   // namespace

CheckResult judge (const LoudnessFigures& figures, const CheckSpec& spec)
{
    // Figures judged show two decimals: -0.96 dBTP is over -1.0, and would read -1.0 with one.
    CheckResult r;
    r.loudnessLufs = figures.integratedLufs;
    r.truePeakDbtp = figures.truePeakDbtp;
    const auto target = lu (spec.loudnessLufs) + " LUFS (tolerance " + lu (spec.toleranceLu) + " LU)";
    // The limit itself passes. With -16 asked and a tolerance of 1, -15 is accepted, while -14.6
    // is reported as 1.40 LU over.
    if (! std::isfinite (figures.integratedLufs))
        r.reasons.add ("its loudness cannot be measured (it takes 0.4 s of sound above -70 LUFS)");
    else if (const double off = figures.integratedLufs - spec.loudnessLufs; std::abs (off) > spec.toleranceLu)
        r.reasons.add ("loudness " + juce::String (figures.integratedLufs, 2) + " LUFS is " +
                       juce::String (std::abs (off), 2) + " LU " + (off > 0.0 ? "over" : "under") + " " + target);
    // Judged whatever the loudness gave, so one file can list both reasons.
    if (spec.truePeakDbtp.has_value())
    {
        if (! std::isfinite (figures.truePeakDbtp))
            r.reasons.add ("its true peak cannot be measured; asked at most " + lu (*spec.truePeakDbtp) + " dBTP");
        else if (figures.truePeakDbtp > *spec.truePeakDbtp)
            r.reasons.add ("true peak " + juce::String (figures.truePeakDbtp, 2) + " dBTP is over the ceiling " +
                           lu (*spec.truePeakDbtp) + " dBTP");
    }
    r.pass = r.reasons.isEmpty();
    return r;
}

CheckResult notMeasured (const juce::String& error)
{
    CheckResult r;
    r.reasons.add ("not measured: " + error);
    return r;
}

juce::String parseCheck (const juce::String& text, CheckSpec& spec)
{
    const auto parts = juce::StringArray::fromTokens (text, ",", "");
    double loudness = 0.0, peak = 0.0;
    if (parts.size() < 1 || parts.size() > 2 || ! parseNumber (parts[0], -70.0, 0.0, loudness))
        return "--check takes LUFS or LUFS,DBTP (loudness -70 to 0, e.g. -16 or -16,-1), not '" + text + "'";
    if (parts.size() == 2 && ! parseNumber (parts[1], -40.0, 0.0, peak))
        return "--check's true peak must be a number from -40 to 0 dBTP, not '" + parts[1] + "'";
    // Written after both parts were accepted, so a refused text leaves `spec` as it was.
    spec.loudnessLufs = loudness;
    spec.truePeakDbtp = parts.size() == 2 ? std::optional<double> (peak) : std::nullopt;
    return {};
}
}   // namespace cli
