// Buttons in their three styles and states, the power symbol, the choice box and the colour table.
#include "tests/support/Pixels.h"
#include "zem/Look.h"

#include <cmath>
#include <vector>

namespace
{
constexpr int kScale = 4;   // drawn at 4x so that half and quarter pixels can be probed
constexpr int kW = 80;
constexpr int kH = 24;

const juce::Colour kClear { 0x00000000 };
const juce::Colour kShadow { 0x61000000 };
const juce::Colour kOutline { 0x8019f0d8 };   // the table's outline colour, cyan at alpha 0x80

struct Probe
{
    float x, y;
    juce::Colour expected;
    bool alphaOnly = false;
    int tol = 4;
};

struct ButtonCase
{
    const char* name;
    bool flat, power, on, enabled, highlighted, down;
    std::vector<Probe> probes;
    int topLighter = -1;   // 1: gradient light at the top, 0: dark at the top, -1: not checked
};

struct ButtonLook : ::testing::Test
{
    zem::Look look;
    juce::TextButton button { "Bypass" };

    void SetUp() override { button.setLookAndFeel (&look); }
    void TearDown() override { button.setLookAndFeel (nullptr); }

    void configure (bool flat, bool power, bool on, bool enabled, int w = kW, int h = kH)
    {
        button.setSize (w, h);
        if (flat)
            button.getProperties().set (zem::buttonStyle::flat, true);
        if (power)
            button.getProperties().set (zem::buttonStyle::power, true);
        button.setToggleState (on, juce::dontSendNotification);
        button.setEnabled (enabled);
    }

    /** The background as the framework would ask for it: on colour when on, off colour otherwise. */
    juce::Image background (bool highlighted, bool down, juce::Colour colour)
    {
        auto image = pixels::canvas (button.getWidth(), button.getHeight(), kScale);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale ((float) kScale));
        look.drawButtonBackground (g, button, colour, highlighted, down);
        return image;
    }

    juce::Image background (bool highlighted, bool down)
    {
        const auto id = button.getToggleState() ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId;
        return background (highlighted, down, button.findColour (id));
    }

    juce::Image text()
    {
        auto image = pixels::canvas (button.getWidth(), button.getHeight(), kScale);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale ((float) kScale));
        look.drawButtonText (g, button, false, false);
        return image;
    }
};
}   // namespace

TEST_F (ButtonLook, BackgroundStylesAndStates)
{
    // Moulded: r = (0.5, 0.5, 79, 22) at rest, shadow 1 px lower down to y 23.5; pressed, r sinks to y 1.
    // Flat: r = (0.75, 0.75, 78.5, 22.5) with a 0.7 px outline from y 0.4 to 23.6 and no shadow.
    const Probe shadowOnly { 40, 23.4f, kShadow };
    const Probe leftOutline { 0.1f, 12, kOutline };
    const Probe leftClear { 0.1f, 12, kClear };
    const Probe topBody { 40, 0.6f, juce::Colour (0xff000000), true };
    const Probe roundCorner { 1.6f, 1.6f, kClear };   // outside a 6 px corner, on the outline of a 4 px one

    // The moulded body at rest runs from the panel 13 % brighter at r's top to 20 % darker at its bottom, with a
    // faint sheen along its top edge; a probe's pixel at 4x has its centre 1/8 px below its top.
    const auto body = [] (float y)
    {
        return zem::kPanel.brighter (0.13f).interpolatedWith (zem::kPanel.darker (0.2f), (y + 0.125f - 0.5f) / 22.0f);
    };
    const std::vector<Probe> mouldedBody { { 40, 2.5f, body (2.5f), false, 2 },
                                           { 40, 21.25f, body (21.25f), false, 2 },
                                           { 40, 1.0f, body (1.0f).overlaidWith (juce::Colour (0x12ffffff)), false, 2 },
                                           roundCorner };

    const std::vector<ButtonCase> cases {
        { "moulded off", false, false, false, true, false, false, { shadowOnly, leftOutline, topBody }, 1 },
        { "moulded off: its body", false, false, false, true, false, false, mouldedBody },
        { "moulded off pressed: no shadow, 0.5 px lower",
          false,
          false,
          false,
          true,
          false,
          true,
          { { 40, 23.4f, kOutline },
            { 40, 0.6f, kOutline },
            { 40, 1.1f, juce::Colour (0xff000000), true },
            leftOutline },
          0 },
        { "moulded on: no outline", false, false, true, true, false, false, { shadowOnly, leftClear, topBody }, 1 },
        { "moulded on pressed",
          false,
          false,
          true,
          true,
          false,
          true,
          { { 40, 23.4f, kClear }, { 40, 0.6f, kClear }, { 40, 1.1f, juce::Colour (0xff000000), true }, leftClear },
          0 },
        // Half-alpha body over the full shadow: 1 - (1 - 0x80/255) (1 - 0x61/255) = 176/255.
        { "moulded disabled: half alpha",
          false,
          false,
          false,
          false,
          false,
          false,
          { { 40, 12, juce::Colour (0xb0000000), true }, shadowOnly, leftOutline },
          1 },
        { "moulded with power symbol keeps its background",
          false,
          true,
          false,
          true,
          false,
          false,
          { shadowOnly, leftOutline },
          1 },
        { "flat off",
          true,
          false,
          false,
          true,
          false,
          false,
          { { 40, 12, zem::kPanel },
            { 0.6f, 12, zem::kCream.withAlpha ((juce::uint8) 0x52) },
            { 40, 23.8f, kClear },
            roundCorner } },
        { "flat pressed: brighter, no shadow, no offset",
          true,
          false,
          false,
          true,
          false,
          true,
          { { 40, 12, zem::kPanel.brighter (0.12f) },
            { 40, 0.1f, kClear },
            { 40, 0.6f, zem::kCream.withAlpha ((juce::uint8) 0x52) },
            { 40, 23.8f, kClear } } },
        { "flat hovered", true, false, false, true, true, false, { { 40, 12, zem::kPanel.brighter (0.06f) } } },
        { "flat hovered and pressed",
          true,
          false,
          false,
          true,
          true,
          true,
          { { 40, 12, zem::kPanel.brighter (0.12f) } } },
        { "flat on",
          true,
          true,
          true,
          true,
          false,
          false,
          { { 40, 12, zem::kCyan }, { 0.6f, 12, juce::Colour (0x59ffffff) } } },
        { "flat disabled: half alpha",
          true,
          true,
          false,
          false,
          false,
          false,
          { { 40, 12, zem::kPanel.withAlpha ((juce::uint8) 0x80) } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        button.getProperties().clear();
        configure (c.flat, c.power, c.on, c.enabled);
        const auto image = background (c.highlighted, c.down);

        for (const auto& p : c.probes)
        {
            const auto got = pixels::at (image, p.x, p.y, kScale);
            if (p.alphaOnly)
                EXPECT_NEAR (got.getAlpha(), p.expected.getAlpha(), 2) << "at " << p.x << ", " << p.y;
            else
                EXPECT_TRUE (pixels::near (got, p.expected, p.tol)) << "at " << p.x << ", " << p.y;
        }

        if (c.topLighter >= 0)
        {
            const float top = pixels::at (image, 40, 4, kScale).getPerceivedBrightness();
            const float bottom = pixels::at (image, 40, 19, kScale).getPerceivedBrightness();
            EXPECT_EQ (top > bottom, c.topLighter == 1) << "top " << top << ", bottom " << bottom;
        }
    }
}

TEST_F (ButtonLook, MouldedHighlightBrightensOnlyWhileNotPressed)
{
    for (bool on : { false, true })
    {
        SCOPED_TRACE (on ? "on" : "off");
        configure (false, false, on, true);
        const auto base =
            button.findColour (on ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId);

        EXPECT_EQ (
            pixels::countDifferences (background (true, false), background (false, false, base.brighter (0.08f))), 0);
        EXPECT_GT (pixels::countDifferences (background (true, false), background (false, false)), 0);
        EXPECT_EQ (pixels::countDifferences (background (true, true), background (false, true)), 0);
    }
}

TEST_F (ButtonLook, PowerSymbolSizeAndPlace)
{
    // Icon size s = min(h - 10, 13), centred at (9 + s/2, h/2 + 0.5); the ring (1.6 px stroke) spans
    // s + 1.6 px across, and the bar's top is 1.5 px above the ring.
    struct Case
    {
        int h;
        float size, cx, cy;
    };
    for (const auto& c : { Case { 20, 10, 14, 10.5f }, Case { 23, 13, 15.5f, 12 }, Case { 40, 13, 15.5f, 20.5f },
                           Case { 16, 6, 12, 8.5f } })
    {
        for (bool on : { false, true })
        {
            SCOPED_TRACE (juce::String (c.h) + (on ? " px, on" : " px, off"));
            button.getProperties().clear();
            configure (true, true, on, true, 80, c.h);
            const auto iconColour = on ? juce::Colour (0xffffffff) : zem::kCyan;

            const auto icon =
                pixels::boundsWhere (text(), [&] (int x, int, juce::Colour p)
                                     { return x < (int) (c.size + 12) * kScale && pixels::isMostly (p, iconColour); })
                    .toFloat() /
                (float) kScale;

            EXPECT_NEAR (icon.getCentreX(), c.cx, 0.3f);
            EXPECT_NEAR (icon.getWidth(), c.size + 1.6f, 0.5f);
            EXPECT_NEAR (icon.getBottom() - icon.getWidth() / 2.0f, c.cy, 0.3f);
            EXPECT_NEAR (icon.getY(), c.cy - c.size / 2.0f - 1.5f, 0.3f);

            // The ring is open at twelve o'clock, 0.62 rad to either side (angles clockwise from the top): on the
            // ring's radius 0.35 rad either side lies in the gap, 1.0 rad either side on the stroke.
            if (c.size >= 10)
            {
                const auto image = text();
                const float r = c.size / 2.0f;
                for (const float side : { -1.0f, 1.0f })
                {
                    const auto onRing = [&] (float angle)
                    {
                        return pixels::at (image, c.cx + side * r * std::sin (angle), c.cy - r * std::cos (angle),
                                           kScale);
                    };
                    EXPECT_FALSE (pixels::isMostly (onRing (0.35f), iconColour)) << "gap, side " << side;
                    EXPECT_TRUE (pixels::isMostly (onRing (1.0f), iconColour)) << "ring, side " << side;
                }
            }
        }
    }
}

TEST_F (ButtonLook, PowerSymbolAtTenPixelsIsABarAlone)
{
    // h 10: s = 0, so the ring has no size and the bar runs from (9, 4) to (9, 5), 1.6 px wide; one pixel lower
    // there is no symbol at all.
    configure (true, true, false, true, 80, 10);
    const auto bar =
        pixels::boundsWhere (text(), [] (int, int, juce::Colour p) { return pixels::isMostly (p, zem::kCyan); })
            .toFloat() /
        (float) kScale;
    EXPECT_NEAR (bar.getX(), 8.2f, 0.3f);
    EXPECT_NEAR (bar.getRight(), 9.8f, 0.3f);
    EXPECT_NEAR (bar.getY(), 4.0f, 0.3f);
    EXPECT_NEAR (bar.getBottom(), 5.0f, 0.3f);

    configure (true, true, false, true, 80, 9);
    EXPECT_TRUE (
        pixels::boundsWhere (text(), [] (int, int, juce::Colour p) { return pixels::isMostly (p, zem::kCyan); })
            .isEmpty());
}

TEST_F (ButtonLook, PowerLabelSitsRightOfTheSymbol)
{
    // h 20: s = 10, so the label is centred in x 22 .. 75 and drawn in the off text colour.
    configure (true, true, false, true, 80, 20);
    button.setButtonText ("I");
    auto label =
        pixels::boundsWhere (text(), [] (int, int, juce::Colour p) { return pixels::isMostly (p, zem::kCream, 40); })
            .toFloat() /
        (float) kScale;
    EXPECT_NEAR (label.getCentreX(), 48.5f, 1.0f);

    // A button no wider than s + 17 leaves the label no room at all.
    configure (true, true, false, true, 27, 20);
    label =
        pixels::boundsWhere (text(), [] (int, int, juce::Colour p) { return pixels::isMostly (p, zem::kCream, 40); })
            .toFloat();
    EXPECT_TRUE (label.isEmpty());

    // Without the power key the framework's label is drawn, centred on the whole button, and no symbol.
    button.getProperties().clear();
    configure (true, false, false, true, 80, 20);
    const auto plain = text();
    label = pixels::boundsWhere (plain, [] (int, int, juce::Colour p) { return pixels::isMostly (p, zem::kCream, 40); })
                .toFloat() /
            (float) kScale;
    EXPECT_NEAR (label.getCentreX(), 40.0f, 1.0f);
    EXPECT_TRUE (pixels::boundsWhere (plain, [] (int, int, juce::Colour p) { return pixels::isMostly (p, zem::kCyan); })
                     .isEmpty());
}

TEST (ComboBoxLook, BoxOutlineAndChevronDimmedWhenDisabled)
{
    zem::Look look;
    juce::ComboBox box;
    box.setLookAndFeel (&look);
    box.setSize (120, 24);

    auto draw = [&]
    {
        auto image = pixels::canvas (120, 24, kScale);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale ((float) kScale));
        look.drawComboBox (g, 120, 24, false, 96, 0, 24, 24, box);
        return image;
    };

    // The chevron's tip is at (w - 15, h/2 + 2); just above it both strokes cover the pixel fully.
    const auto enabled = draw();
    EXPECT_TRUE (pixels::near (pixels::at (enabled, 105, 13.5f, kScale),
                               zem::kPanel.overlaidWith (zem::kCyan.withAlpha ((juce::uint8) 0xe6))));
    EXPECT_TRUE (pixels::near (pixels::at (enabled, 60, 12, kScale), zem::kPanel));
    EXPECT_TRUE (pixels::near (pixels::at (enabled, 0.6f, 12, kScale), kOutline));
    EXPECT_TRUE (pixels::near (pixels::at (enabled, 60, 0.1f, kScale), kClear));
    EXPECT_TRUE (pixels::near (pixels::at (enabled, 1.6f, 1.6f, kScale), kClear));   // outside the 5 px corner

    box.setEnabled (false);
    const auto disabled = draw();
    EXPECT_TRUE (pixels::near (pixels::at (disabled, 105, 13.5f, kScale),
                               zem::kPanel.overlaidWith (zem::kCyan.withAlpha ((juce::uint8) 0x33))));
    EXPECT_TRUE (pixels::near (pixels::at (disabled, 60, 12, kScale), zem::kPanel));
    box.setLookAndFeel (nullptr);
}

TEST (ColourTable, FifteenColoursOverTheBaseScheme)
{
    const zem::Look look;
    const std::vector<std::pair<int, juce::uint32>> table {
        { juce::Slider::textBoxTextColourId, 0xfff7ecd2 },
        { juce::Slider::textBoxOutlineColourId, 0x00000000 },
        { juce::Label::textColourId, 0xfff7ecd2 },
        { juce::ComboBox::backgroundColourId, 0xff181d2a },
        { juce::ComboBox::textColourId, 0xfff7ecd2 },
        { juce::ComboBox::outlineColourId, 0x8019f0d8 },
        { juce::ComboBox::arrowColourId, 0xff19f0d8 },
        { juce::PopupMenu::backgroundColourId, 0xff181d2a },
        { juce::PopupMenu::textColourId, 0xfff7ecd2 },
        { juce::PopupMenu::highlightedBackgroundColourId, 0x4c19f0d8 },
        { juce::TextButton::buttonColourId, 0xff181d2a },
        { juce::TextButton::buttonOnColourId, 0xff19f0d8 },
        { juce::TextButton::textColourOffId, 0xfff7ecd2 },
        { juce::TextButton::textColourOnId, 0xff10131c },
        { juce::ComboBox::buttonColourId, 0xff181d2a },
    };
    for (const auto& [id, argb] : table)
        EXPECT_EQ (look.findColour (id).getARGB(), argb) << "colour id 0x" << juce::String::toHexString (id);

    // Everything else is the base scheme's.
    const juce::LookAndFeel_V4 base;
    EXPECT_EQ (look.findColour (juce::Slider::thumbColourId), base.findColour (juce::Slider::thumbColourId));
    EXPECT_EQ (look.findColour (juce::ToggleButton::textColourId), base.findColour (juce::ToggleButton::textColourId));
}
