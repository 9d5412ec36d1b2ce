#pragma once

#include "plugin/Parameters.h"
#include "tools/cli/delivery/Delivery.h"

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace cli
{
/** Named settings for a job people do: leveler parameters plus delivery targets. Options given on the
    command line override any of them. */
struct Preset
{
    const char* name;
    const char* job;                                                     // what it is for, one line
    std::vector<std::pair<const parameters::Spec*, float>> parameters;   // leveler parameter and value
    DeliveryTargets delivery;
    bool wholeFileTarget = false;   // level toward the file's own loudness (--target file)
};

/** Every preset, in the order --list-presets shows them. */
const std::vector<Preset>& presets();

/** The preset of that name (case-insensitive), or nullptr. */
const Preset* findPreset (const juce::String& name);

/** The list for --list-presets: name, job, settings, one preset per line. */
juce::String describePresets();
}   // namespace cli
