// The moulded knob: where its value arc and needle go, how it sits in its area, what recolours it.
#include "tests/support/Pixels.h"
#include "zem/Look.h"

#include <cmath>
#include <optional>

namespace
{
// A 104 px knob area: inner square 92, body radius 35, arc radius 43, face radius 31.15, centre (52, 52).
constexpr int kSide = 104;
constexpr float kCentre = 52.0f;
constexpr float kArcRadius = 43.0f;
const juce::Colour kTrack { 0xff464a54 };

struct KnobLook : ::testing::Test
{
    zem::Look look;
    juce::Slider slider { juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox };
    float start = slider.getRotaryParameters().startAngleRadians;
    float end = slider.getRotaryParameters().endAngleRadians;

    juce::Image draw (float pos, juce::Rectangle<int> area = { 0, 0, kSide, kSide }, int imageW = kSide,
                      int imageH = kSide)
    {
        auto image = pixels::canvas (imageW, imageH);
        juce::Graphics g (image);
        look.drawRotarySlider (g, area.getX(), area.getY(), area.getWidth(), area.getHeight(), pos, start, end, slider);
        return image;
    }

    /** The pixel at distance d from the centre in the direction of angle (0 up, clockwise). */
    static juce::Colour polar (const juce::Image& image, float angle, float d)
    {
        return pixels::at (image, kCentre + d * std::sin (angle), kCentre - d * std::cos (angle));
    }
};
}   // namespace

TEST_F (KnobLook, ArcAndNeedleFollowTheValueFromStartToEnd)
{
    const float mid = (start + end) / 2.0f;

    // At 0 the value arc has no length: the whole track shows, and the needle points at the start.
    const auto atZero = draw (0.0f);
    for (float a : { start + 0.15f, mid, end - 0.15f })
        EXPECT_TRUE (pixels::near (polar (atZero, a, kArcRadius), kTrack)) << "angle " << a;
    EXPECT_TRUE (pixels::near (polar (atZero, start, 20.0f), zem::kCream));
    EXPECT_FALSE (pixels::near (polar (atZero, end, 20.0f), zem::kCream));

    // At 1 the value arc covers the track from end to end, and the needle points at the end.
    const auto atOne = draw (1.0f);
    for (float a : { start + 0.15f, mid, end - 0.15f })
        EXPECT_TRUE (pixels::near (polar (atOne, a, kArcRadius), zem::kCyan)) << "angle " << a;
    EXPECT_TRUE (pixels::near (polar (atOne, end, 20.0f), zem::kCream));
    EXPECT_FALSE (pixels::near (polar (atOne, start, 20.0f), zem::kCream));

    // Halfway, the arc stops at the pointer, which stands at twelve o'clock on the default range; the needle
    // runs from 28.15 to 12.6 px from the centre.
    const auto half = draw (0.5f);
    EXPECT_TRUE (pixels::near (polar (half, mid - 0.3f, kArcRadius), zem::kCyan));
    EXPECT_TRUE (pixels::near (polar (half, mid + 0.3f, kArcRadius), kTrack));
    EXPECT_TRUE (pixels::near (pixels::at (half, kCentre, kCentre - 26.5f), zem::kCream));
    EXPECT_TRUE (pixels::near (pixels::at (half, kCentre, kCentre - 14.5f), zem::kCream));
    EXPECT_FALSE (pixels::near (pixels::at (half, kCentre, kCentre - 10.0f), zem::kCream));
    EXPECT_FALSE (pixels::near (pixels::at (half, kCentre, kCentre - 30.0f), zem::kCream));
}

TEST_F (KnobLook, ValueMovesOnlyTheArcAndTheNeedle)
{
    // Shadow, body, face and rim do not depend on the value: the centre (inside the needle's halo) and the
    // ring between the rim and the arc's stroke stay the same.
    const auto a = draw (0.3f);
    const auto b = draw (0.7f);
    int compared = 0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
        {
            const float d = std::hypot ((float) x + 0.5f - kCentre, (float) y + 0.5f - kCentre);
            if (d < 10.0f || (d > 31.0f && d < 39.0f))
            {
                ++compared;
                ASSERT_EQ (a.getPixelAt (x, y), b.getPixelAt (x, y)) << x << ", " << y;
            }
        }
    EXPECT_GT (compared, 0);
}

TEST_F (KnobLook, LongerAreaDrawsTheSquareKnobCentred)
{
    // A wide and a tall area draw exactly the knob of a square area of the shorter side, centred.
    EXPECT_EQ (pixels::countDifferences (draw (0.4f, { 0, 0, 160, kSide }, 160, kSide),
                                         draw (0.4f, { 28, 0, kSide, kSide }, 160, kSide)),
               0);
    const auto tall = draw (0.4f, { 0, 0, kSide, 160 }, kSide, 160);
    EXPECT_EQ (pixels::countDifferences (tall, draw (0.4f, { 0, 28, kSide, kSide }, kSide, 160)), 0);
    EXPECT_TRUE (pixels::near (tall.getPixelAt (52, 2), juce::Colour (0x00000000)));

    // An area away from the origin moves the knob with it.
    const auto moved = draw (1.0f, { 10, 20, kSide, kSide }, 130, 130);
    EXPECT_TRUE (pixels::near (pixels::at (moved, 10 + kCentre, 20 + kCentre - kArcRadius), zem::kCyan));
}

TEST_F (KnobLook, OwnFillColourRecoloursOnlyTheValueArc)
{
    const auto plain = draw (0.5f);
    slider.setColour (juce::Slider::rotarySliderFillColourId, juce::Colour (0xffff0000));
    const auto red = draw (0.5f);

    const float mid = (start + end) / 2.0f;
    EXPECT_TRUE (pixels::near (polar (red, mid - 0.3f, kArcRadius), juce::Colour (0xffff0000)));
    EXPECT_TRUE (pixels::near (polar (red, mid + 0.3f, kArcRadius), kTrack));

    // Every changed pixel lies on the arc's stroke, on the value side of the pointer.
    const int changed = pixels::countDifferences (plain, red,
                                                  [&] (int x, int y)
                                                  {
                                                      const float dx = (float) x + 0.5f - kCentre;
                                                      const float dy = (float) y + 0.5f - kCentre;
                                                      const float d = std::hypot (dx, dy);
                                                      EXPECT_TRUE (d > kArcRadius - 4.0f && d < kArcRadius + 4.0f)
                                                          << x << ", " << y;
                                                      EXPECT_LT (dx, 3.0f) << x << ", " << y;
                                                  });
    EXPECT_GT (changed, 100);

    // A colour on the look-and-feel alone is not the slider's own: the arc stays cyan.
    slider.removeColour (juce::Slider::rotarySliderFillColourId);
    look.setColour (juce::Slider::rotarySliderFillColourId, juce::Colour (0xffff0000));
    EXPECT_EQ (pixels::countDifferences (plain, draw (0.5f)), 0);
}

TEST_F (KnobLook, ShadowBodyFaceRimAndNeedleInTheirColoursAndSizes)
{
    // Drawn at 4x so that a probe can sit wholly on a thin stroke. Body 17 .. 87 high (radius 35), face radius
    // 31.15 with its light at (39.54, 34.87), rims at radius 30.35 (1.2 px), arc at 43 (5 px); the shadow's
    // circle of radius 43 about (52, 55.5) fades to clear, and only its edge shows, below the body in the arc's
    // gap. A probe with `under` expects the colour at `under` (1 to 2 px away, just off the stroke) with the
    // expected colour laid over it.
    constexpr int scale = 4;
    const juce::Colour black { 0xff000000 };
    struct Probe
    {
        const char* what;
        float pos;
        juce::Point<float> at;
        juce::Colour expected;
        std::optional<juce::Point<float>> under;
        int tol;
    };
    const Probe probes[] = {
        { "the shadow's edge below the body", 0.0f, { 52, 89 }, black.withAlpha ((juce::uint8) 101), {}, 3 },
        { "the shadow fading out", 0.0f, { 52, 93 }, black.withAlpha ((juce::uint8) 59), {}, 3 },
        { "clear below the shadow", 0.0f, { 52, 99 }, juce::Colour (0x00000000), {}, 1 },
        { "the body lit at its top", 0.0f, { 52, 18.5f }, juce::Colour (0xff4a546c), {}, 3 },
        { "the body dark at its bottom", 0.0f, { 52, 85.5f }, juce::Colour (0xff07090d), {}, 3 },
        { "the face's light", 0.0f, { 39.54f, 34.87f }, juce::Colour (0xff353d52), {}, 2 },
        { "the light rim along the top",
          0.0f,
          { 52, 21.65f },
          juce::Colour (0x29ffffff),
          juce::Point<float> (52, 23),
          2 },
        { "the shaded rim along the bottom",
          0.0f,
          { 52, 82.35f },
          juce::Colour (0x59000000),
          juce::Point<float> (52, 81),
          2 },
        { "the needle's halo", 0.5f, { 54.05f, 32 }, juce::Colour (0x73000000), juce::Point<float> (55.5f, 32), 3 },
        { "the needle, 3 px wide", 0.5f, { 53.2f, 32 }, zem::kCream, {}, 3 },
        { "beside the needle", 0.5f, { 53.9f, 32 }, zem::kCream, {}, -1 },
        { "the arc's outer edge", 1.0f, { 52, 6.8f }, zem::kCyan, {}, 3 },
        { "the arc's inner edge", 1.0f, { 52, 11.1f }, zem::kCyan, {}, 3 },
        { "outside the arc", 1.0f, { 52, 6.0f }, juce::Colour (0x00000000), {}, 1 },
        { "inside the arc", 1.0f, { 52, 12.0f }, juce::Colour (0x00000000), {}, 1 },
    };
    for (const auto& p : probes)
    {
        SCOPED_TRACE (p.what);
        auto image = pixels::canvas (kSide, kSide, scale);
        {
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale ((float) scale));
            look.drawRotarySlider (g, 0, 0, kSide, kSide, p.pos, start, end, slider);
        }
        const auto got = pixels::at (image, p.at.x, p.at.y, scale);
        const auto expected = p.under.has_value()
                                  ? pixels::at (image, p.under->x, p.under->y, scale).overlaidWith (p.expected)
                                  : p.expected;
        if (p.tol < 0)
            EXPECT_FALSE (pixels::near (got, expected, 40)) << got.toString();   // a probe where it must not be
        else
            EXPECT_TRUE (pixels::near (got, expected, p.tol));
    }
}

TEST_F (KnobLook, DisabledSliderDrawsTheSamePixels)
{
    slider.setLookAndFeel (&look);
    slider.setSize (kSide, kSide);
    slider.setValue (3.0);
    const auto enabled = slider.createComponentSnapshot (slider.getLocalBounds());
    slider.setEnabled (false);
    const auto disabled = slider.createComponentSnapshot (slider.getLocalBounds());
    slider.setLookAndFeel (nullptr);

    EXPECT_EQ (pixels::countDifferences (enabled, disabled), 0);
    EXPECT_TRUE (pixels::near (pixels::at (enabled, kCentre, kCentre - kArcRadius), kTrack));
}
