#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>

/** Small helpers for probing what a look-and-feel drew into an image. */
namespace pixels
{
/** A transparent ARGB image of w x h pixels, scaled so that one component pixel covers scale x scale. */
inline juce::Image canvas (int w, int h, int scale = 1)
{
    return juce::Image (juce::Image::ARGB, w * scale, h * scale, true);
}

/** The colour at component position (x, y) of an image drawn at the given scale. */
inline juce::Colour at (const juce::Image& image, float x, float y, int scale = 1)
{
    return image.getPixelAt ((int) std::floor (x * (float) scale), (int) std::floor (y * (float) scale));
}

/** Channels equal within tol; the colour channels are only compared where the pixel is not nearly clear,
    as the image stores premultiplied values. */
inline ::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int tol = 3)
{
    auto close = [tol] (int a, int b)
    {
        return std::abs (a - b) <= tol;
    };
    const bool alphaOk = close (actual.getAlpha(), expected.getAlpha());
    const bool rgbOk = expected.getAlpha() < 0x40 ||
                       (close (actual.getRed(), expected.getRed()) && close (actual.getGreen(), expected.getGreen()) &&
                        close (actual.getBlue(), expected.getBlue()));
    if (alphaOk && rgbOk)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.toString() << ", expected " << expected.toString();
}

inline int countDifferences (const juce::Image& a, const juce::Image& b,
                             std::function<void (int, int)> onDifference = {})
{
    int count = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
            {
                ++count;
                if (onDifference)
                    onDifference (x, y);
            }
    return count;
}

/** Bounds, in image pixels, of the pixels that match; empty when none do. */
inline juce::Rectangle<int> boundsWhere (const juce::Image& image, std::function<bool (int, int, juce::Colour)> match)
{
    juce::Rectangle<int> bounds;
    bool any = false;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (match (x, y, image.getPixelAt (x, y)))
            {
                const juce::Rectangle<int> p (x, y, 1, 1);
                bounds = any ? bounds.getUnion (p) : p;
                any = true;
            }
    return bounds;
}

/** True where a pixel is mostly covered by colour c (hue match with a tolerance, alpha above half). */
inline bool isMostly (juce::Colour pixel, juce::Colour c, int tol = 24)
{
    return pixel.getAlpha() > 0x80 && std::abs (pixel.getRed() - c.getRed()) <= tol &&
           std::abs (pixel.getGreen() - c.getGreen()) <= tol && std::abs (pixel.getBlue() - c.getBlue()) <= tol;
}
}   // namespace pixels
