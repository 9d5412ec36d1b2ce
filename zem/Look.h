#pragma once

#include "zem/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zem
{
/** The editor's look-and-feel: moulded knobs, gradient buttons, flat and power-style switches, slim boxes. */
class Look : public juce::LookAndFeel_V4
{
public:
    Look()
    {
        setColour (juce::Slider::textBoxTextColourId, kCream);
        setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0x00000000));
        setColour (juce::Label::textColourId, kCream);
        setColour (juce::ComboBox::backgroundColourId, kPanel);
        setColour (juce::ComboBox::textColourId, kCream);
        setColour (juce::ComboBox::outlineColourId, kCyan.withAlpha ((juce::uint8) 0x80));
        setColour (juce::ComboBox::arrowColourId, kCyan);
        setColour (juce::PopupMenu::backgroundColourId, kPanel);
        setColour (juce::PopupMenu::textColourId, kCream);
        setColour (juce::PopupMenu::highlightedBackgroundColourId, kCyan.withAlpha ((juce::uint8) 0x4c));
        setColour (juce::TextButton::buttonColourId, kPanel);
        setColour (juce::TextButton::buttonOnColourId, kCyan);
        setColour (juce::TextButton::textColourOffId, kCream);
        setColour (juce::TextButton::textColourOnId, kBg);
        setColour (juce::ComboBox::buttonColourId, kPanel);
    }

    ~Look() override = default;
};
} // namespace zem
