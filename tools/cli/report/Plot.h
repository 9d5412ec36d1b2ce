#pragma once

#include "tools/cli/Job.h"

#include <juce_graphics/juce_graphics.h>

namespace cli
{
/** A picture of one leveled file: input and output short-term loudness, the target with its tolerance
    band, and the gain below, over the whole file, in the plug-in's palette. Needs no display. */
juce::Image renderPlot (const Outcome& outcome, const juce::String& title, int width, int height);

/** Tick spacing in seconds for a time axis of `seconds` drawn over `pixels`, at least ~80 px apart. */
double timeTickStep (double seconds, float pixels);

/** A time label: "25 s" on short axes, "m:ss" (or "h:mm:ss") from two minutes on. */
juce::String timeLabel (double seconds, double axisSeconds);
}   // namespace cli
