#pragma once

#include "../processor/ProcessorFixture.h"
#include "plugin/GraphLayout.h"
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

/** How many pixels of `area` differ between two images of the same size. */
inline int differingPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int differing = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            differing += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
    return differing;
}

//==============================================================================
// Pixel classes. The palette's accents are far apart: cyan is green and blue over red, orange red over blue,
// the panel and background are dark blue-greys, text is cream.
inline bool cyanish (juce::Colour c)
{
    return c.getGreen() > c.getRed() + 80 && c.getBlue() > c.getRed() + 60;
}
inline bool orangeish (juce::Colour c)
{
    return c.getRed() > c.getBlue() + 80 && c.getRed() > c.getGreen() + 20;
}
inline bool bright (juce::Colour c)
{
    return c.getPerceivedBrightness() > 0.3f;
}

inline int count (const juce::Image& image, juce::Rectangle<int> area, const std::function<bool (juce::Colour)>& test)
{
    area = area.getIntersection (image.getBounds());
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += test (image.getPixelAt (x, y)) ? 1 : 0;
    return n;
}

/** The smallest rectangle holding every pixel of `area` that passes `test`; empty if none does. */
inline juce::Rectangle<int> extent (const juce::Image& image, juce::Rectangle<int> area,
                                    const std::function<bool (juce::Colour)>& test)
{
    area = area.getIntersection (image.getBounds());
    int left = area.getRight(), top = area.getBottom(), right = area.getX(), bottom = area.getY();
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (test (image.getPixelAt (x, y)))
            {
                left = std::min (left, x);
                right = std::max (right, x + 1);
                top = std::min (top, y);
                bottom = std::max (bottom, y + 1);
            }
    return right > left ? juce::Rectangle<int>::leftTopRightBottom (left, top, right, bottom) : juce::Rectangle<int>();
}

inline juce::Rectangle<int> box (float x, float y, float w, float h)
{
    return juce::Rectangle<float> { x, y, w, h }.getSmallestIntegerContainer();
}
}   // namespace window_support
