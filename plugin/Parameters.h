#pragma once

// The leveler's parameters, named once: their IDs, names, units, ranges, steps and defaults, for the plug-in's
// parameter tree, the file tool, the tests and the benchmarks. IDs, ranges and steps are part of every saved
// session and preset: they never change.
#include <array>
#include <string_view>

namespace parameters
{
/** One parameter. A switch is a choice of two (0 = off, 1 = on); a knob is a float over [min, max] in its unit,
    on steps of `step`, with `skew` as the framework's normalisable range takes it (1 = linear). */
struct Spec
{
    const char* id;
    const char* name;
    float min, max, step, skew, defaultValue;
    const char* unit;                     // "" for a switch
    std::array<const char*, 2> choices;   // a switch's two names (off, on); empty for a knob

    constexpr bool isSwitch() const noexcept { return choices[0] != nullptr; }
};

inline constexpr Spec bypass { "bypass", "Bypass", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", { "Active", "Bypass" } };
inline constexpr Spec target { "target", "Target", -36.0f, -8.0f, 0.1f, 1.0f, -18.0f, "LUFS", {} };
inline constexpr Spec tol { "tol", "Tolerance", 0.0f, 8.0f, 0.1f, 1.0f, 3.0f, "dB", {} };
inline constexpr Spec range { "range", "Range", 0.0f, 12.0f, 0.1f, 1.0f, 3.0f, "dB", {} };
inline constexpr Spec speed { "speed", "Speed", 30.0f, 1000.0f, 1.0f, 0.4f, 250.0f, "ms", {} };
inline constexpr Spec autoTarget { "auto", "Auto Target", 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, "", { "Off", "On" } };

/** Every parameter, in the order hosts list them. */
inline constexpr std::array<const Spec*, 6> all { &bypass, &target, &tol, &range, &speed, &autoTarget };

/** What the parameter holds once a host has set it to `value` (in its unit; a switch's 0 or 1): clamped to the
    range and put on its steps, through the normalised value exactly as the framework's parameter tree does, so
    that whoever drives the engine without that tree levels with the values the plug-in would. */
float hostValue (const Spec& spec, float value);

/** The parameter with this ID, or nullptr. */
constexpr const Spec* find (std::string_view id) noexcept
{
    for (const auto* spec : all)
        if (id == spec->id)
            return spec;
    return nullptr;
}
}   // namespace parameters
