#pragma once

// Reading what was drawn: colours at a position, their distance, pixel classes and counts over an area, and
// the box around the pixels that match.
#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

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

/** Channel-wise distance of two colours, ignoring alpha. */
inline int distance (juce::Colour a, juce::Colour b)
{
    return std::max ({ std::abs ((int) a.getRed() - (int) b.getRed()),
                       std::abs ((int) a.getGreen() - (int) b.getGreen()),
                       std::abs ((int) a.getBlue() - (int) b.getBlue()) });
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

//==============================================================================
// Pixel classes. The palette's accents are far apart: cyan is green and blue over red, orange red over blue,
// the panel and background are dark blue-greys, text is cream.

/** True where a pixel is mostly covered by colour c (hue match with a tolerance, alpha above half). */
inline bool isMostly (juce::Colour pixel, juce::Colour c, int tol = 24)
{
    return pixel.getAlpha() > 0x80 && std::abs (pixel.getRed() - c.getRed()) <= tol &&
           std::abs (pixel.getGreen() - c.getGreen()) <= tol && std::abs (pixel.getBlue() - c.getBlue()) <= tol;
}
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

//==============================================================================
/** Calls `visit (x, y)` for every pixel of `area` inside the image. */
inline void forEach (const juce::Image& image, juce::Rectangle<int> area, const std::function<void (int, int)>& visit)
{
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            visit (x, y);
}

/** How many pixels of `area` pass `test`. */
inline int count (const juce::Image& image, juce::Rectangle<int> area, const std::function<bool (juce::Colour)>& test)
{
    int n = 0;
    forEach (image, area, [&] (int x, int y) { n += test (image.getPixelAt (x, y)) ? 1 : 0; });
    return n;
}

/** How many pixels of `area` differ between two images of the same size; `onDifference` sees each. */
inline int countDifferences (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area,
                             const std::function<void (int, int)>& onDifference = {})
{
    int differing = 0;
    forEach (a, area,
             [&] (int x, int y)
             {
                 if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                 {
                     ++differing;
                     if (onDifference)
                         onDifference (x, y);
                 }
             });
    return differing;
}

/** The same over the whole image. */
inline int countDifferences (const juce::Image& a, const juce::Image& b,
                             const std::function<void (int, int)>& onDifference = {})
{
    return countDifferences (a, b, a.getBounds(), onDifference);
}

/** The smallest rectangle, in image pixels, holding every pixel of `area` that `match (x, y, colour)` takes;
    empty when none does. */
inline juce::Rectangle<int> boundsWhere (const juce::Image& image, juce::Rectangle<int> area,
                                         const std::function<bool (int, int, juce::Colour)>& match)
{
    juce::Rectangle<int> bounds;
    bool any = false;
    forEach (image, area,
             [&] (int x, int y)
             {
                 if (match (x, y, image.getPixelAt (x, y)))
                 {
                     const juce::Rectangle<int> p (x, y, 1, 1);
                     bounds = any ? bounds.getUnion (p) : p;
                     any = true;
                 }
             });
    return bounds;
}

/** The same over the whole image. */
inline juce::Rectangle<int> boundsWhere (const juce::Image& image,
                                         const std::function<bool (int, int, juce::Colour)>& match)
{
    return boundsWhere (image, image.getBounds(), match);
}

/** The box around the pixels of `area` whose colour passes `test`; empty when none does. */
inline juce::Rectangle<int> extent (const juce::Image& image, juce::Rectangle<int> area,
                                    const std::function<bool (juce::Colour)>& test)
{
    return boundsWhere (image, area, [&] (int, int, juce::Colour c) { return test (c); });
}
}   // namespace pixels
