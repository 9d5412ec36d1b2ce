// What the editor paints itself, what its timer refreshes, and the neon backdrop.
#include "EditorFixture.h"

#include <cstdlib>

using namespace editor_testing;

namespace
{
const juce::Colour orange { 0xffff9f43 };

/** True when some pixel of the region is within `tolerance` of the colour. */
bool regionHas (const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance = 40)
{
    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            if (distance (image.getPixelAt (x, y), colour) <= tolerance)
                return true;
    return false;
}

bool regionIsBackground (const juce::Image& image, juce::Rectangle<int> region)
{
    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            if (distance (image.getPixelAt (x, y), zem::kBg) > 1)
                return false;
    return true;
}

/** Sets or clears ZEM_NEON for one scope and restores what was there. */
struct NeonVariable
{
    explicit NeonVariable (const char* value)
    {
        if (auto* old = std::getenv ("ZEM_NEON"))
            saved = old, hadValue = true;
        if (value != nullptr)
            setenv ("ZEM_NEON", value, 1);
        else
            unsetenv ("ZEM_NEON");
    }
    ~NeonVariable()
    {
        if (hadValue)
            setenv ("ZEM_NEON", saved.c_str(), 1);
        else
            unsetenv ("ZEM_NEON");
    }
    std::string saved;
    bool hadValue = false;
};
}   // namespace

//==============================================================================
TEST (Painting, LatencyReadout)
{
    struct Row
    {
        int samples;
        double rate;
        const char* text;
    };
    const Row rows[] = {
        { 0, 48000.0, "ZERO LATENCY" },      { -5, 48000.0, "ZERO LATENCY" },   { 480, 48000.0, "LATENCY 10 ms" },
        { 479, 48000.0, "LATENCY 10.0 ms" }, { 96, 48000.0, "LATENCY 2.0 ms" }, { 1000, 48000.0, "LATENCY 21 ms" },
        { 96, 0.0, "LATENCY 0.0 ms" },   // before the host prepares the processor
    };
    for (auto& r : rows)
        EXPECT_EQ (zem::Editor::latencyText (r.samples, r.rate), r.text) << r.samples << " at " << r.rate;

    // The paint records what it showed and draws the readout right of the title.
    Rig rig;
    rig.processor.setRateAndBufferSizeDetails (48000.0, 512);
    EXPECT_EQ (rig.editor.paintedLatency, -1);
    const auto zero = paintEditor (rig.editor);
    EXPECT_EQ (rig.editor.paintedLatency, 0);
    rig.processor.setLatencySamples (480);
    const auto ten = paintEditor (rig.editor);
    EXPECT_EQ (rig.editor.paintedLatency, 480);

    const juce::Font titleFont (juce::FontOptions (22.0f, juce::Font::bold));
    const int left =
        190 + juce::roundToInt (juce::GlyphArrangement::getStringBounds (titleFont, "Tarmeno").getWidth()) + 22;
    const juce::Rectangle<int> readout (left, 15, 150, 14);
    EXPECT_TRUE (regionHas (zero, readout, zem::kBg.overlaidWith (zem::kCream.withAlpha ((juce::uint8) 115)), 30));
    int differing = 0;
    for (int y = readout.getY(); y < readout.getBottom(); ++y)
        for (int x = readout.getX(); x < readout.getRight(); ++x)
            differing += zero.getPixelAt (x, y) != ten.getPixelAt (x, y);
    EXPECT_GT (differing, 20);
    EXPECT_TRUE (regionIsBackground (zero, { left - 12, 15, 8, 14 }));     // the gap between title and readout
    EXPECT_TRUE (regionHas (zero, { 198, 10, 60, 24 }, zem::kCyan, 60));   // the title
}

TEST (Painting, HeaderAndLogoBoxes)
{
    Rig rig;
    const auto image = paintEditor (rig.editor);
    // The logo fills (12, 27, 166, 166): outside that box the left panel is background.
    EXPECT_TRUE (regionIsBackground (image, { 0, 0, 190, 26 }));
    EXPECT_TRUE (regionIsBackground (image, { 0, 194, 190, 26 }));
    EXPECT_TRUE (regionHas (image, { 12, 27, 166, 166 }, zem::kCyan, 60));
    // Its ring touches the box's left and top edges, so the image is neither shrunk nor offset.
    EXPECT_TRUE (regionHas (image, { 12, 100, 14, 20 }, zem::kCyan, 80));
    EXPECT_TRUE (regionHas (image, { 85, 27, 20, 14 }, zem::kCyan, 80));
}

TEST (Painting, GainBarExtentAndColour)
{
    struct Row
    {
        const char* what;
        float gain, range;
        int top, bottom;
        juce::Colour colour;
    };
    // The well is (734, 66, 22, 128): its middle line is y 130, drawn from 129 to 131.
    const Row rows[] = {
        { "boost beyond the range fills the upper half", 7.0f, 3.0f, 66, 129, zem::kCyan },
        { "cut of half the range reaches a quarter down", -1.5f, 3.0f, 131, 162, orange },
        { "range 0 still scales by 1 dB", 0.5f, 0.0f, 98, 129, zem::kCyan },
        { "range 0 and 1 dB fills the half", 1.0f, 0.0f, 66, 129, zem::kCyan },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.what);
        Rig rig;
        rig.editor.gainShown = r.gain;
        rig.range = r.range;
        const auto image = paintEditor (rig.editor);
        const int x = 745;
        for (int y = 68; y < 192; ++y)
        {
            if (y >= 128 && y <= 132)
                continue;   // the middle line and its anti-aliased edges
            const bool inBar = y >= r.top + 1 && y < r.bottom - 1;
            const bool outBar = y < r.top - 1 || y > r.bottom + 1;
            const auto pixel = image.getPixelAt (x, y);
            if (inBar)
            {
                EXPECT_LE (distance (pixel, r.colour), 2) << "y " << y;
            }
            else if (outBar)
            {
                EXPECT_LE (distance (pixel, zem::kPanel), 2) << "y " << y;
            }
        }
        EXPECT_LE (distance (image.getPixelAt (x, 130), zem::kCream), 2);
        EXPECT_LE (distance (image.getPixelAt (730, 130), zem::kCream), 2);   // the line overhangs the well by 5
        EXPECT_LE (distance (image.getPixelAt (727, 130), zem::kBg), 2);
    }
}

TEST (Painting, GainTextsAboveAndBelowTheWell)
{
    struct Row
    {
        const char* text;
        bool valueShown, captionShown;
    };
    const Row rows[] = {
        { "+1.5 dB", true, true }, { "", false, true }, { "+1.5 dB\n", true, false }, { "\nBelow", false, true }
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.text);
        Rig rig;
        rig.gainLine = r.text;
        const auto image = paintEditor (rig.editor);
        EXPECT_EQ (regionHas (image, { 710, 48, 70, 16 }, zem::kCream, 60), r.valueShown);
        EXPECT_EQ (regionHas (image, { 710, 196, 70, 16 }, zem::kCream, 60), r.captionShown);
    }
}

TEST (Painting, SectionHeadingsWithTheirRule)
{
    Rig rig ({ "#Levels", "target", "tol" });
    const auto image = paintEditor (rig.editor);
    const auto rule = zem::kBg.overlaidWith (zem::kCyan.withAlpha ((juce::uint8) 89));
    EXPECT_LE (distance (image.getPixelAt (250, 48 + 23), rule), 2);
    EXPECT_LE (distance (image.getPixelAt (196, 48 + 23), rule), 2);
    EXPECT_LE (distance (image.getPixelAt (195, 48 + 23), zem::kBg), 1);             // starts 6 px inside the grid
    EXPECT_LE (distance (image.getPixelAt (190 + 208 - 6, 48 + 23), zem::kBg), 1);   // and ends 6 px before its end
    EXPECT_TRUE (regionHas (image, { 196, 48, 120, 22 }, zem::kCyan, 60));           // the title text
}

TEST (Painting, GroupFrameShapes)
{
    // Point A lies inside the frame's rectangle beside the switches' band but outside the knob tab's neck;
    // point B lies on the frame's left edge, which both shapes share.
    const juce::Point<int> a (190 + 104 + 50, 52), b (193, 120);
    const auto fill = zem::kBg.overlaidWith (zem::kCyan.withAlpha ((juce::uint8) 8));
    struct Row
    {
        const char* what;
        std::vector<const char*> specs;
        bool tab;
    };
    const Row rows[] = {
        { "knob then two switches", { "[target", "auto", "~mode]" }, true },
        { "knob then an action button and a switch", { "[target", "*Go:tol", "auto]" }, true },
        { "an action button never closes a group", { "[target", "auto", "*Go:tol]", "range" }, false },
        { "two knobs", { "[target", "tol]" }, false },
        { "knob and a choice box", { "[target", "mode]" }, false },
        { "a knob alone", { "[target]", "tol" }, false },
        { "switch then knob", { "[auto", "target]" }, false },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.what);
        juce::StringArray specs;
        for (auto* s : r.specs)
            specs.add (s);
        Rig rig (specs);
        const auto image = paintEditor (rig.editor);
        const bool wide = rig.editor.groups[0].second > rig.editor.groups[0].first;
        const auto expectedAtA = wide && ! r.tab ? fill : zem::kBg;   // a one-cell frame ends before A
        EXPECT_LE (distance (image.getPixelAt (a.x, a.y), expectedAtA), 1);
        EXPECT_GT (distance (image.getPixelAt (b.x, b.y), zem::kBg), 4);        // the outline
        EXPECT_LE (distance (image.getPixelAt (198, 60), fill), 1);             // inside, near the top left
        EXPECT_LE (distance (image.getPixelAt (198, 48 + 133), zem::kBg), 1);   // below the frame
    }

    // The tab's band around the switches: inside at the knob's centre height, outside well above it.
    Rig rig ({ "[target", "auto", "~mode]" });
    const auto image = paintEditor (rig.editor);
    const int cy = 48 + 18 + 52;
    EXPECT_LE (distance (image.getPixelAt (450, cy), fill), 1);
    EXPECT_LE (distance (image.getPixelAt (450, cy - 50), zem::kBg), 1);
    EXPECT_LE (distance (image.getPixelAt (450, cy + 30), zem::kBg), 1);
    EXPECT_GT (distance (image.getPixelAt (450, cy - 46), zem::kBg), 4);   // the band's top edge

    // The outline is cyan at alpha 46, 1 px wide on x = 193: the two columns it straddles share it (the right
    // one also holds half a pixel of the fill, alpha 8).
    const auto green = [&] (int x)
    {
        return (int) image.getPixelAt (x, 120).getGreen() - (int) zem::kBg.getGreen();
    };
    const int cyanOverBg = (int) zem::kCyan.getGreen() - (int) zem::kBg.getGreen();
    EXPECT_NEAR (green (192) + green (193), cyanOverBg * (46 + 4) / 255, 4);
}

TEST (Painting, TextsInTheirFontsAndColours)
{
    // Each text's ink is about as wide as its font sets it, and its brightest pixel is about its colour over the
    // background (the thin strokes of a small plain font cover no whole pixel; the latency readout is cream at
    // alpha 115). Two columns: the editor is 468 x 220, its gain meter's well at (422, 66, 22, 128).
    Rig rig ({ "#Levels", "target", "tol" });
    rig.editor.setVisible (true);
    const auto image = rig.editor.createComponentSnapshot (rig.editor.getLocalBounds());
    const juce::Font titleFont (juce::FontOptions (22.0f, juce::Font::bold));
    const int latencyLeft =
        190 + juce::roundToInt (juce::GlyphArrangement::getStringBounds (titleFont, "Tarmeno").getWidth()) + 22;
    const struct
    {
        const char* text;
        juce::Rectangle<int> area;
        juce::FontOptions font;
        juce::Colour colour;
    } rows[] = {
        { "ZERO LATENCY",
          { latencyLeft, 15, 150, 14 },
          { 10.5f, juce::Font::bold },
          zem::kCream.withAlpha ((juce::uint8) 115) },
        { "LEVELS", { 196, 48, 196, 22 }, { 15.0f, juce::Font::bold }, zem::kCyan },
        { "Tolerance", rig.control ("tol").label.getBounds(), { 13.0f, juce::Font::plain }, zem::kCream },
        { "+0.0 dB", { 398, 48, 70, 16 }, { 12.0f, juce::Font::plain }, zem::kCream },
        { "Gain", { 398, 196, 70, 16 }, { 12.0f, juce::Font::plain }, zem::kCream },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.text);
        const auto ink = pixels::extent (image, r.area, [] (juce::Colour c) { return distance (c, zem::kBg) > 24; });
        const float width = juce::GlyphArrangement::getStringBounds (juce::Font (r.font), r.text).getWidth();
        EXPECT_NEAR ((float) ink.getWidth(), width, 3.0f);
        int brightest = 0;
        pixels::forEach (image, r.area,
                         [&] (int x, int y)
                         { brightest = std::max (brightest, distance (image.getPixelAt (x, y), zem::kBg)); });
        EXPECT_NEAR (brightest, distance (zem::kBg.overlaidWith (r.colour), zem::kBg), 16);
    }
}

//==============================================================================
TEST (Refresh, RepaintsTheGainMeterWhenItsReadingChangesAndTheHeaderUntilPainted)
{
    Rig rig;
    rig.editor.setVisible (true);
    RepaintLog* log = new RepaintLog();
    rig.editor.setCachedComponentImage (log);
    paintEditor (rig.editor);
    log->regions.clear();

    using Regions = std::vector<juce::Rectangle<int>>;
    const juce::Rectangle<int> meter { 704, 44, 76, 172 };   // (704, 44, 82, 172) clipped
    const auto tick = [&]
    {
        log->regions.clear();
        rig.editor.timerCallback();
        return log->regions;
    };
    EXPECT_EQ (tick(), Regions { meter });   // the first tick: nothing shown yet
    EXPECT_EQ (tick(), Regions {});          // nothing changed, nothing painted

    // Each thing the meter shows repaints it when it changes, once.
    auto& range = rig.range;
    const std::vector<std::pair<const char*, std::function<void()>>> changes {
        { "gain",
          [&]
          {
              rig.gain = 1.5f;
          } },
        { "gain by the least step",
          [&]
          {
              rig.gain = std::nextafter (1.5f, 2.0f);
          } },
        { "range",
          [&]
          {
              range = 6.0f;
          } },
        { "range below the meter's least scale",
          [&]
          {
              range = 0.5f;
          } },
        { "text",
          [&]
          {
              rig.gainLine = "+1.6 dB";
          } },
    };
    for (const auto& [what, change] : changes)
    {
        change();
        EXPECT_EQ (tick(), Regions { meter }) << what;
        EXPECT_EQ (tick(), Regions {}) << what;
    }
    range = 0.7f;   // still shown at the least scale, 1 dB
    EXPECT_EQ (tick(), Regions {});

    rig.processor.setLatencySamples (96);
    rig.editor.timerCallback();
    EXPECT_EQ (tick(), (Regions { { 0, 0, 780, 48 } }));   // until painted, every tick
    paintEditor (rig.editor);
    paintEditor (rig.editor);   // so the header is current too
    EXPECT_EQ (tick(), Regions {});
    rig.editor.setCachedComponentImage (nullptr);
}

TEST (Refresh, GainIsTakenAsReadAndTheTimerRuns)
{
    Rig rig;
    rig.gain = 20.0f;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (120);
    EXPECT_FLOAT_EQ (rig.editor.gainShown, 20.0f);   // clamping is the painter's business
}

TEST (Refresh, TheTimerTicksOnTheMessageLoopUntilStoppedEvenFromATick)
{
    const auto dispatchFor = [] (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    };
    int ticks = 0;
    zem::RefreshTimer timer ([&] { ++ticks; });
    EXPECT_FALSE (timer.isRunning());
    timer.start (10);
    EXPECT_EQ (timer.getInterval(), 10);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    dispatchFor (200);
    EXPECT_GE (ticks, 2);
    // One tick per period at most: the period is read in milliseconds, not in a finer unit.
    EXPECT_LE (ticks, (int) ((juce::Time::getMillisecondCounterHiRes() - start) / 10.0) + 1);
    timer.stop();
    EXPECT_FALSE (timer.isRunning());
    ticks = 0;
    dispatchFor (60);
    EXPECT_EQ (ticks, 0);

    // A tick that stops its own timer gets no further tick.
    zem::RefreshTimer* self = nullptr;
    zem::RefreshTimer once (
        [&]
        {
            ++ticks;
            self->stop();
        });
    self = &once;
    once.start (5);
    dispatchFor (80);
    EXPECT_EQ (ticks, 1);

    // Two timers due in the same turn of the loop: the first one's tick destroys the second, whose tick must
    // not come (a window closed from a tick takes its other timers with it).
    int secondTicks = 0;
    auto second = std::make_unique<zem::RefreshTimer> ([&] { ++secondTicks; });
    zem::RefreshTimer first ([&] { second.reset(); });
    first.start (5);
    second->start (5);
    juce::Thread::sleep (30);   // both due before the loop looks
    dispatchFor (40);
    EXPECT_EQ (second, nullptr);
    EXPECT_EQ (secondTicks, 0);
}

TEST (Refresh, EnableRulesActOnChangesOnly)
{
    Rig rig ({ "target>sw", "auto", "target", "tol" });
    bool manual = false;
    int calls = 0;
    rig.editor.enableRules.push_back ({ "target", [&]
                                        {
                                            ++calls;
                                            return manual;
                                        } });
    rig.editor.enableRules.push_back ({ "auto", []
                                        {
                                            return false;
                                        } });   // a switch: left alone

    auto& knob = *rig.editor.controls[0];
    auto& twin = *rig.editor.controls[2];
    rig.editor.timerCallback();
    EXPECT_EQ (calls, 1);
    for (auto* c : { &knob, &twin })
    {
        EXPECT_FALSE (c->slider->isEnabled());
        EXPECT_NEAR (c->slider->getAlpha(), 0.3f, 0.01f);
        EXPECT_NEAR (c->label.getAlpha(), 0.45f, 0.01f);
        EXPECT_TRUE (c->label.isEnabled());
    }
    EXPECT_FALSE (knob.button->isEnabled());
    EXPECT_NEAR (knob.button->getAlpha(), 0.3f, 0.01f);
    EXPECT_TRUE (rig.editor.controls[1]->button->isEnabled());
    EXPECT_FLOAT_EQ (rig.editor.controls[1]->button->getAlpha(), 1.0f);
    EXPECT_FLOAT_EQ (rig.control ("tol").slider->getAlpha(), 1.0f);

    // An unchanged condition does not touch the controls again.
    twin.slider->setAlpha (0.8f);
    rig.editor.timerCallback();
    rig.editor.timerCallback();
    EXPECT_EQ (calls, 3);
    EXPECT_NEAR (twin.slider->getAlpha(), 0.8f, 0.01f);

    manual = true;
    rig.editor.timerCallback();
    EXPECT_TRUE (twin.slider->isEnabled());
    EXPECT_FLOAT_EQ (twin.slider->getAlpha(), 1.0f);
    EXPECT_FLOAT_EQ (twin.label.getAlpha(), 1.0f);
    EXPECT_TRUE (knob.button->isEnabled());

    // A first tick with the condition true still applies it.
    Rig fresh ({ "target" });
    fresh.editor.enableRules.push_back ({ "target", []
                                          {
                                              return true;
                                          } });
    fresh.control ("target").slider->setAlpha (0.5f);
    fresh.editor.timerCallback();
    EXPECT_EQ (fresh.editor.enableRules[0].lastState, 1);
    EXPECT_FLOAT_EQ (fresh.control ("target").slider->getAlpha(), 1.0f);
}

TEST (Refresh, LabelFunctionsSetTextOnlyWhenItDiffers)
{
    Rig rig ({ "target", "tol", "target" });
    rig.editor.setVisible (true);
    juce::String text = "Target (auto) -19.4";
    int calls = 0;
    rig.editor.labelSources.push_back ({ "target", [&]
                                         {
                                             ++calls;
                                             return text;
                                         } });

    rig.editor.timerCallback();
    EXPECT_EQ (calls, 2);   // once per control it names
    EXPECT_EQ (rig.editor.controls[0]->label.getText(), text);
    EXPECT_EQ (rig.editor.controls[2]->label.getText(), text);
    EXPECT_EQ (rig.editor.controls[1]->label.getText(), "Tolerance");

    // Equal text: no label repaint (and the gain meter's reading is unchanged too).
    RepaintLog* log = new RepaintLog();
    rig.editor.setCachedComponentImage (log);
    paintEditor (rig.editor);   // so the header is current too
    log->regions.clear();
    rig.editor.timerCallback();
    EXPECT_EQ (log->regions.size(), 0u);

    // A text set elsewhere is corrected on the next tick.
    rig.editor.controls[0]->label.setText ("Other", juce::dontSendNotification);
    text = "Target";
    rig.editor.timerCallback();
    EXPECT_EQ (rig.editor.controls[0]->label.getText(), "Target");
    rig.editor.setCachedComponentImage (nullptr);
}

//==============================================================================
TEST (Neon, TheVariableSwitchesTheBackdropOnWhateverItsValue)
{
    {
        NeonVariable neon ("");
        Rig rig;
        EXPECT_TRUE (rig.editor.backdropPainter != nullptr);
    }
    {
        NeonVariable neon (nullptr);
        Rig rig;
        EXPECT_TRUE (rig.editor.backdropPainter == nullptr);
        EXPECT_TRUE (regionIsBackground (paintEditor (rig.editor), { 700, 0, 80, 10 }));
        EXPECT_FALSE (rig.editor.backdropCache.isValid());
    }
}

TEST (Neon, BackdropGlowsWhereItShouldAndLeavesTheRestAlone)
{
    NeonVariable neon ("1");
    Rig rig;
    const auto image = paintEditor (rig.editor);
    // A violet glow in the top-right corner.
    const auto corner = image.getPixelAt (775, 4);
    EXPECT_GT ((int) corner.getRed(), (int) zem::kBg.getRed() + 6);
    EXPECT_GT ((int) corner.getBlue(), (int) zem::kBg.getBlue() + 6);
    // Lower-left strands above the bottom fade.
    EXPECT_FALSE (regionIsBackground (image, { 0, 180, 12, 30 }));
    // Below the strands, the top-right glow alone: violet at 0.132 at its centre (690, -40), 30 % of that halfway
    // out along its 250 px radius, so about 0.062 at (740, 40), 94 px out.
    const juce::Colour violet { 0xffb45cff };
    EXPECT_TRUE (pixels::near (image.getPixelAt (740, 40), zem::kBg.overlaidWith (violet.withAlpha (0.062f)), 3));
    // No glow, strand or shade reaches the lower middle; the last 2 px are faded to solid background.
    EXPECT_TRUE (regionIsBackground (image, { 420, 190, 60, 30 }));
    EXPECT_TRUE (regionIsBackground (image, { 230, 218, 300, 2 }));
}

TEST (Neon, CacheIsBuiltOncePerSize)
{
    NeonVariable neon ("");
    Rig rig;
    EXPECT_FALSE (rig.editor.backdropCache.isValid());
    const auto first = paintEditor (rig.editor);
    auto& cache = rig.editor.backdropCache;
    ASSERT_TRUE (cache.isValid());
    EXPECT_EQ (cache.getWidth(), 1560);
    EXPECT_EQ (cache.getHeight(), 440);
    auto* pixels = cache.getPixelData().get();

    const auto second = paintEditor (rig.editor);
    EXPECT_EQ (cache.getPixelData().get(), pixels);
    EXPECT_EQ (first.getPixelAt (775, 4), second.getPixelAt (775, 4));

    rig.editor.setSize (700, 300);
    paintEditor (rig.editor);
    EXPECT_EQ (cache.getWidth(), 1400);
    EXPECT_EQ (cache.getHeight(), 600);
    pixels = cache.getPixelData().get();
    paintEditor (rig.editor);
    paintEditor (rig.editor);
    EXPECT_EQ (cache.getPixelData().get(), pixels);

    rig.editor.setNeonBackdrop (false);
    EXPECT_FALSE (cache.isValid());

    // No size, no image.
    rig.editor.setSize (0, 0);
    juce::Image one (juce::Image::ARGB, 1, 1, true);
    juce::Graphics g (one);
    rig.editor.paint (g);
    EXPECT_FALSE (cache.isValid());
}

TEST (Painting, WholeEditorRendersHeadlessWithItsChildren)
{
    Rig rig;
    rig.editor.setVisible (true);
    const auto snapshot = rig.editor.createComponentSnapshot (rig.editor.getLocalBounds());
    ASSERT_EQ (snapshot.getWidth(), 780);
    ASSERT_EQ (snapshot.getHeight(), 220);
    // The children draw over the editor's own background: the knob, the switch and the bypass button.
    EXPECT_FALSE (regionIsBackground (snapshot, rig.control ("target").slider->getBounds()));
    EXPECT_FALSE (regionIsBackground (snapshot, rig.control ("auto").button->getBounds()));
    EXPECT_FALSE (regionIsBackground (snapshot, rig.editor.bypassButton->getBounds()));
    EXPECT_TRUE (regionHas (snapshot, rig.control ("tol").label.getBounds(), zem::kCream, 60));
}

TEST (Painting, ValueBoxesTakeTheLooksColours)
{
    // The value box is a label the slider makes for itself; it keeps the colours it was made with, so they are
    // checked on the box itself and in the picture, for a knob, a fader and a dormant knob.
    Rig rig ({ "target", "|tol", "?range" });
    rig.editor.setVisible (true);
    const auto snapshot = rig.editor.createComponentSnapshot (rig.editor.getLocalBounds());
    const juce::Colour defaultOutline { 0xff8e989b };   // what a box made with the framework's look gets

    for (auto* c : rig.editor.controls)
    {
        SCOPED_TRACE (c->paramID);
        juce::Label* box = nullptr;
        for (auto* child : c->slider->getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                box = label;
        ASSERT_NE (box, nullptr);

        EXPECT_EQ (box->findColour (juce::Label::textColourId), zem::kCream);
        EXPECT_EQ (box->findColour (juce::Label::outlineColourId).getAlpha(), 0);
        EXPECT_EQ (box->findColour (juce::TextEditor::textColourId), zem::kCream);
        EXPECT_EQ (box->findColour (juce::TextEditor::outlineColourId).getAlpha(), 0);
        EXPECT_EQ (&box->getLookAndFeel(), &rig.editor.look);

        // Cream text, not white, and no frame; only the knob's own value box is looked at.
        const auto area = box->getBounds() + c->slider->getPosition();
        if (! c->dormant)
        {
            EXPECT_TRUE (regionHas (snapshot, area, zem::kCream, 20));
            EXPECT_FALSE (regionHas (snapshot, area, juce::Colour (0xffffffff), 20));
        }
        EXPECT_FALSE (regionHas (snapshot, area.withHeight (1), defaultOutline, 30));
        EXPECT_FALSE (regionHas (snapshot, area.withTrimmedTop (area.getHeight() - 1), defaultOutline, 30));
    }
}
