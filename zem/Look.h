#pragma once

#include "zem/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

namespace zem
{
/** Styles a button asks the look for by carrying one of these properties (set to true); the editor sets them,
    the look reads them. */
namespace buttonStyle
{
constexpr const char* flat = "zemFlat";     // a flat background instead of the moulded one
constexpr const char* power = "zemPower";   // a power symbol before the label
}   // namespace buttonStyle

/** The editor's look-and-feel: moulded knobs, gradient buttons, flat and power-style switches, slim boxes. */
class Look final : public juce::LookAndFeel_V4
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

    //==============================================================================
    /** Moulded (default) or flat (buttonStyle::flat) background; the state shows in brightness, offset and
        outline. */
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool highlighted, bool down) override
    {
        if (button.getProperties().contains (buttonStyle::flat))
            drawFlatBackground (g, button, backgroundColour, highlighted, down);
        else
            drawMouldedBackground (g, button, backgroundColour, highlighted, down);
    }

    /** The framework's label, or (buttonStyle::power) a power symbol followed by the label. */
    void drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override
    {
        if (! button.getProperties().contains (buttonStyle::power))
        {
            juce::LookAndFeel_V2::drawButtonText (g, button, highlighted, down);
            return;
        }

        const auto w = (float) button.getWidth();
        const auto h = (float) button.getHeight();
        const bool on = button.getToggleState();

        // Below 10 px of height there is no room for the symbol; the label then starts at 12 px. At exactly 10 px
        // the ring has no size and only the bar is left, 1 px long.
        const float s = juce::jmax (juce::jmin (h - 10.0f, 13.0f), 0.0f);

        if (h >= 10.0f)
        {
            const float r = s / 2.0f;
            const float cx = 9.0f + s / 2.0f;
            const float cy = h / 2.0f + 0.5f;
            g.setColour (on ? juce::Colour (0xffffffff) : kCyan);

            // An open circle with its 1.24 rad gap at twelve o'clock, and the bar through the gap.
            if (r > 0.0f)
            {
                juce::Path ring;
                ring.addCentredArc (cx, cy, r, r, 0.0f, 0.62f, 5.6631856f, true);
                g.strokePath (ring,
                              juce::PathStrokeType (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
            }
            g.drawLine (cx, cy - r - 1.5f, cx, cy - 0.5f, 1.6f);
        }

        g.setColour (button.findColour (on ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId));
        g.setFont (getTextButtonFont (button, button.getHeight()));
        const float left = s + 12.0f;
        g.drawText (button.getButtonText(),
                    juce::Rectangle<float> (left, 0.0f, juce::jmax (juce::jmax (w - left, 0.0f) - 5.0f, 0.0f), h),
                    juce::Justification::centred, true);
    }

    /** A slim rounded box with a thin outline and an open chevron; text and pop-up are the framework's. */
    void drawComboBox (juce::Graphics& g, int width, int height, bool /*isButtonDown*/, int /*buttonX*/,
                       int /*buttonY*/, int /*buttonW*/, int /*buttonH*/, juce::ComboBox& box) override
    {
        const auto w = (float) width;
        const auto h = (float) height;
        const juce::Rectangle<float> r (0.75f, 0.75f, juce::jmax (w - 1.5f, 0.0f), juce::jmax (h - 1.5f, 0.0f));

        g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
        g.fillRoundedRectangle (r, 5.0f);
        g.setColour (box.findColour (juce::ComboBox::outlineColourId));
        g.drawRoundedRectangle (r, 5.0f, 0.7f);

        juce::Path chevron;
        chevron.startNewSubPath (w - 19.0f, h / 2.0f - 2.0f);
        chevron.lineTo (w - 15.0f, h / 2.0f + 2.0f);
        chevron.lineTo (w - 11.0f, h / 2.0f - 2.0f);
        g.setColour (
            box.findColour (juce::ComboBox::arrowColourId).withAlpha ((juce::uint8) (box.isEnabled() ? 0xe6 : 0x33)));
        g.strokePath (chevron,
                      juce::PathStrokeType (1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    /** A moulded knob: shadow, track, value arc, gradient body, lit face, rim light and shade, needle. */
    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override
    {
        // The knob is the largest square inside the area less a 6 px margin, centred in it.
        const float innerW = (float) juce::jmax (width - 12, 0);
        const float innerH = (float) juce::jmax (height - 12, 0);
        const float cx = (float) x + 6.0f + innerW / 2.0f;
        const float cy = (float) y + 6.0f + innerH / 2.0f;
        const float s = juce::jmin (innerW, innerH);
        const float bodyR = (s - 22.0f) / 2.0f;
        const float arcR = s / 2.0f - 3.0f;
        const float angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
        const Knob knob { cx, cy, bodyR, arcR, angle };

        drawKnobShadow (g, knob);
        drawKnobArcs (g, knob, rotaryStartAngle, rotaryEndAngle, slider);
        const float faceR = drawKnobBody (g, knob);
        drawKnobRims (g, knob, faceR);
        drawKnobNeedle (g, knob, faceR);
    }

private:
    //==============================================================================
    /** Where a knob's parts go: its centre (px), the body's and the arc's radii (px), the pointer's angle
        (radians, as the slider gives it). */
    struct Knob
    {
        float cx, cy, bodyR, arcR, angle;
    };

    /** 1. A soft shadow 3.5 px below the knob, as wide as the arc circle. */
    static void drawKnobShadow (juce::Graphics& g, const Knob& knob)
    {
        const float cx = knob.cx, cy = knob.cy, bodyR = knob.bodyR;
        const float sy = cy + 3.5f;
        const float sr = bodyR + 8.0f;
        juce::ColourGradient shadow (juce::Colour (0x99000000), cx, sy, juce::Colour (0x00000000), cx, sy + sr, true);
        shadow.addColour ((double) (bodyR / (bodyR + 8.0f)) * 0.92, juce::Colour (0x73000000));
        g.setGradientFill (shadow);
        g.fillEllipse (cx - sr, sy - sr, 2.0f * sr, 2.0f * sr);
    }

    /** 2 and 3. The track over the whole rotary range, then the value arc up to the pointer. */
    static void drawKnobArcs (juce::Graphics& g, const Knob& knob, float rotaryStartAngle, float rotaryEndAngle,
                              juce::Slider& slider)
    {
        const float cx = knob.cx, cy = knob.cy, arcR = knob.arcR, angle = knob.angle;
        const juce::PathStrokeType arcStroke (5.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
        juce::Path track;
        track.addCentredArc (cx, cy, arcR, arcR, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
        g.setColour (kPanel.brighter (0.25f));
        g.strokePath (track, arcStroke);

        juce::Path value;
        value.addCentredArc (cx, cy, arcR, arcR, 0.0f, rotaryStartAngle, angle, true);
        const auto fillId = juce::Slider::rotarySliderFillColourId;
        g.setColour (slider.isColourSpecified (fillId) ? slider.findColour (fillId) : kCyan);
        g.strokePath (value, arcStroke);
    }

    /** 4 and 5. The body, lit from above, and the face on it with its light falling from the upper left.
        Returns the face's radius (px). */
    static float drawKnobBody (juce::Graphics& g, const Knob& knob)
    {
        const float cx = knob.cx, cy = knob.cy, bodyR = knob.bodyR;
        const juce::Rectangle<float> body (cx - bodyR, cy - bodyR, 2.0f * bodyR, 2.0f * bodyR);
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xff4a546c), cx, cy - bodyR, juce::Colour (0xff07090d),
                                                 cx, cy + bodyR, false));
        g.fillEllipse (body);

        const auto face = body.reduced (juce::jmax (0.11f * bodyR, 2.0f));
        const float faceR = face.getWidth() / 2.0f;
        juce::ColourGradient lit (juce::Colour (0xff353d52), cx - 0.4f * faceR, cy - 0.55f * faceR,
                                  juce::Colour (0xff10131c), cx + 0.5f * faceR, cy + 1.05f * faceR, true);
        lit.addColour (0.55, juce::Colour (0xff1c2130));
        g.setGradientFill (lit);
        g.fillEllipse (face);
        return faceR;
    }

    /** 6. A light rim along the top of the face and a shaded rim along the bottom. */
    static void drawKnobRims (juce::Graphics& g, const Knob& knob, float faceR)
    {
        const float cx = knob.cx, cy = knob.cy;
        const float rimR = faceR - 0.8f;
        const float pi = juce::MathConstants<float>::pi;

        juce::Path upper;
        upper.addCentredArc (cx, cy, rimR, rimR, 0.0f, -1.25f, 1.25f, true);
        g.setColour (juce::Colour (0x29ffffff));
        g.strokePath (upper, juce::PathStrokeType (1.2f));

        juce::Path lower;
        lower.addCentredArc (cx, cy, rimR, rimR, 0.0f, pi - 1.1f, pi + 1.1f, true);
        g.setColour (juce::Colour (0x59000000));
        g.strokePath (lower, juce::PathStrokeType (1.2f));
    }

    /** 7. The needle with a dark halo around it, built pointing up and turned to the value. */
    static void drawKnobNeedle (juce::Graphics& g, const Knob& knob, float faceR)
    {
        const float cx = knob.cx, cy = knob.cy;
        juce::Path halo;
        halo.addRoundedRectangle (-2.6f, -(faceR - 3.0f) - 1.0f, 5.2f, faceR / 2.0f + 2.0f, 2.6f);
        juce::Path needle;
        needle.addRoundedRectangle (-1.5f, -(faceR - 3.0f), 3.0f, faceR / 2.0f, 1.5f);

        const float c = std::cos (knob.angle);
        const float sn = std::sin (knob.angle);
        const juce::AffineTransform turn (c, -sn, cx, sn, c, cy);

        g.setColour (juce::Colour (0x73000000));
        g.fillPath (halo, turn);
        g.setColour (kCream);
        g.fillPath (needle, turn);
    }

    void drawMouldedBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                bool highlighted, bool down)
    {
        const auto w = (float) button.getWidth();
        const auto h = (float) button.getHeight();

        // The bottom pixel is kept free for the drop shadow.
        juce::Rectangle<float> r (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f),
                                  juce::jmax (juce::jmax (h - 1.0f, 0.0f) - 1.0f, 0.0f));
        const float corner = juce::jmin (r.getHeight() / 2.0f, 6.0f);

        auto base = backgroundColour.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f);
        if (highlighted && ! down)
            base = base.brighter (0.08f);
        const bool on = button.getToggleState();

        // A pressed button loses its shadow and sinks half a pixel into where the shadow was.
        if (! down)
        {
            g.setColour (juce::Colour (0x61000000));
            g.fillRoundedRectangle (r.translated (0.0f, 1.0f), corner);
        }
        else
        {
            r = r.translated (0.0f, 0.5f);
        }

        const auto light = base.brighter (on ? 0.14f : 0.13f);
        const auto dark = base.darker (on ? 0.14f : 0.2f);
        g.setGradientFill (juce::ColourGradient (down ? dark : light, 0.0f, r.getY(), down ? light : dark, 0.0f,
                                                 r.getBottom(), false));
        g.fillRoundedRectangle (r, corner);

        if (! down)
        {
            // A thin sheen along the top edge only: the outline of r, clipped to its upper band.
            juce::Graphics::ScopedSaveState state (g);
            g.reduceClipRegion (juce::Rectangle<int> ((int) std::nearbyint (r.getX()), (int) std::nearbyint (r.getY()),
                                                      (int) std::nearbyint (r.getWidth()),
                                                      (int) std::nearbyint (juce::jmax (corner, 2.0f))));
            g.setColour (juce::Colour (on ? 0x38ffffffu : 0x12ffffffu));
            g.drawRoundedRectangle (r.reduced (0.6f), corner, 1.0f);
        }

        const auto outline = button.findColour (juce::ComboBox::outlineColourId);
        g.setColour (on ? outline.withAlpha ((juce::uint8) 0) : outline.withMultipliedAlpha (1.0f));
        g.drawRoundedRectangle (r, corner, 1.0f);
    }

    void drawFlatBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                             bool highlighted, bool down)
    {
        const auto w = (float) button.getWidth();
        const auto h = (float) button.getHeight();
        const juce::Rectangle<float> r (0.75f, 0.75f, juce::jmax (w - 1.5f, 0.0f), juce::jmax (h - 1.5f, 0.0f));

        auto fill = backgroundColour.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f);
        if (down)
            fill = fill.brighter (0.12f);
        else if (highlighted)
            fill = fill.brighter (0.06f);

        g.setColour (fill);
        g.fillRoundedRectangle (r, 6.0f);
        g.setColour (button.getToggleState() ? juce::Colour (0x59ffffff) : kCream.withAlpha ((juce::uint8) 0x52));
        g.drawRoundedRectangle (r, 6.0f, 0.7f);
    }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Look)
};
}   // namespace zem
