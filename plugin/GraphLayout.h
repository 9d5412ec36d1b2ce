#pragma once

// Where the leveler graph puts things, worked out from its size alone: the graph paints by it and the window
// tests probe by it. Sizes and positions in pixels of the graph's own coordinates; loudness in LUFS, gains in dB.

#include "plugin/Engine.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>

struct GraphLayout
{
    // The loudness axis follows the newest target: from 24 dB under it to 14 dB over it, around -20 LUFS while
    // there is no target yet.
    static constexpr float axisBelowTarget = 24.0f;
    static constexpr float axisAboveTarget = 14.0f;
    static constexpr float axisSpan = axisBelowTarget + axisAboveTarget;
    static constexpr float axisTargetWithoutTarget = -20.0f;

    // The gain strip's half height shows the range (at least 3 dB) with 15 % to spare.
    static constexpr float gainAxisLeast = 3.0f;
    static constexpr float gainAxisMargin = 1.15f;

    static constexpr int points = History::size;   // history points across the plot, oldest at the left

    float width, height;   // the graph's size
    float bodyW, bodyH;    // inside the margins: 10 px left and right, 14 px over the plot and 2 px under the strip
    float gutter;          // the loudness and gain labels' column left of the plot
    float plotX, plotY, plotW, plotH, plotRight, plotBottom;   // the loudness plot
    float stripY, stripH, stripBottom;                         // the gain strip under it, as wide as the plot
    float centre, half;                                        // the strip's zero line and its half height

    /** The layout at a size; every size clamps at zero, so a tiny graph still paints. */
    GraphLayout (float w, float h) noexcept
        : width (w),
          height (h),
          bodyW (std::max (w - 20.0f, 0.0f)),
          bodyH (std::max (h - 16.0f, 0.0f)),
          gutter (std::min (bodyW, 34.0f)),
          plotX (gutter + 20.0f),
          plotY (14.0f),
          plotW ((bodyW - gutter) - std::min (bodyW - gutter, 6.0f)),
          plotH ((bodyH - 0.36f * bodyH) - std::min (bodyH - 0.36f * bodyH, 14.0f)),
          plotRight (plotX + plotW),
          plotBottom (plotY + plotH),
          stripY (14.0f + (bodyH - 0.36f * bodyH)),
          stripH (0.36f * bodyH),
          stripBottom (stripY + stripH),
          centre (stripY + stripH / 2.0f),
          half (stripH / 2.0f)
    {}

    juce::Rectangle<float> panel() const noexcept { return { 10.0f, 6.0f, bodyW, std::max (height - 12.0f, 0.0f) }; }
    juce::Rectangle<float> plot() const noexcept { return { plotX, plotY, plotW, plotH }; }
    juce::Rectangle<float> strip() const noexcept { return { plotX, stripY, plotW, stripH }; }

    /** The loudness axis's bottom (LUFS) around a target (LUFS). */
    static float axisBottom (float axisTarget) noexcept { return axisTarget - axisBelowTarget; }
    static float axisTop (float axisTarget) noexcept { return axisTarget + axisAboveTarget; }

    /** Where a loudness sits on the axis around `axisTarget`: 0 at its bottom, 1 at its top; loudness beyond
        the axis sits on its edge. Two loudness values with the same height are drawn on the same row. */
    static float loudnessHeight (float lufs, float axisTarget) noexcept
    {
        return juce::jlimit (0.0f, 1.0f, (lufs - axisBottom (axisTarget)) / axisSpan);
    }

    /** The row of a loudness on the axis around `axisTarget`. */
    float loudnessY (float lufs, float axisTarget) const noexcept
    {
        return plotBottom - loudnessHeight (lufs, axisTarget) * plotH;
    }

    /** The column of history point k, 0 the oldest. */
    float pointX (int k) const noexcept { return plotX + (float) k * plotW / (float) (points - 1); }

    /** The strip's half height in dB for the "range" parameter's value in dB. */
    static float gainScale (float range) noexcept
    {
        return std::max (std::max (range, 1.0f), gainAxisLeast) * gainAxisMargin;
    }

    /** The row of a gain in dB in the strip, for the "range" parameter's value; gains beyond the scale sit on
        its edge. */
    float gainY (float gainDb, float range) const noexcept
    {
        return centre - juce::jlimit (-1.0f, 1.0f, gainDb / gainScale (range)) * half;
    }
};
