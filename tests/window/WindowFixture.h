#pragma once

#include "../processor/ProcessorFixture.h"
#include "plugin/GraphLayout.h"
#include "tests/support/Pixels.h"
#include "zem/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace window_support
{
/** The component with this ID anywhere under `root`, or null. */
inline juce::Component* findByID (juce::Component& root, const juce::String& id)
{
    if (root.getComponentID() == id)
        return &root;
    for (auto* child : root.getChildren())
        if (auto* found = findByID (*child, id))
            return found;
    return nullptr;
}

/** The history graph inside an editor made by the processor. */
inline juce::Component& graphOf (juce::AudioProcessorEditor& editor)
{
    auto* graph = findByID (editor, "levelerGraph");
    if (graph == nullptr)
        throw std::runtime_error ("the editor has no leveler graph");
    return *graph;
}

/** Paints `c` as it appears in the window: over the window's background colour, in a software image. */
inline juce::Image render (juce::Component& c)
{
    juce::Image image (juce::Image::ARGB, std::max (c.getWidth(), 1), std::max (c.getHeight(), 1), true,
                       juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (zem::kBg);
    c.paintEntireComponent (g, false);
    return image;
}

// The pixel helpers (cyanish, count, extent, ...) are the shared ones.
using namespace pixels;

inline juce::Rectangle<int> box (float x, float y, float w, float h)
{
    return juce::Rectangle<float> { x, y, w, h }.getSmallestIntegerContainer();
}
}   // namespace window_support
