#include "plugin/Parameters.h"

#include <juce_core/juce_core.h>

namespace parameters
{
float hostValue (const Spec& spec, float value)
{
    // The framework's round trip: normalised from the snapped value, then back, clamped and snapped again.
    const juce::NormalisableRange<float> steps (spec.min, spec.max, spec.step, spec.skew);
    const auto roundTrip = [&steps] (float v)
    {
        const float normalised = steps.convertTo0to1 (steps.snapToLegalValue (v));
        return steps.snapToLegalValue (steps.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalised)));
    };
    // A host's normalised value makes the parameter's value; the tree then reads the parameter's own
    // normalised value back into the value the audio thread reads: two trips.
    return roundTrip (roundTrip (value));
}
}   // namespace parameters
