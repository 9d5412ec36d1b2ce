#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zem
{
// The shared palette, as 32-bit ARGB.
inline const juce::Colour kBg { 0xff10131c };       // background
inline const juce::Colour kPanel { 0xff181d2a };    // panels, wells, button and choice-box fill
inline const juce::Colour kCyan { 0xff19f0d8 };     // accent: title, value arcs, meters, boosts
inline const juce::Colour kCream { 0xfff7ecd2 };    // text, pointers, lines
inline const juce::Colour kBlue { 0xff3d8bff };     // on colour of switches
inline const juce::Colour kOrange { 0xffff9f43 };   // cuts, the target, the third state of a three-way switch
}   // namespace zem
