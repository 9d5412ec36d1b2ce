// The leveler graph drawn from the processor's history, rendered into images and probed at the places where
// each of its parts must (or must not) appear.
#include "WindowFixture.h"

using namespace testing_support;
using namespace window_support;

namespace
{
/** A processor, its editor and the graph inside it, with the graph's geometry at its size in the window. */
struct GraphScene
{
    std::unique_ptr<TarmenoProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Component* graph = nullptr;

    explicit GraphScene (std::initializer_list<std::pair<const char*, float>> params = {})
        : processor (makeProcessor (params))
    {}

    juce::Image draw()
    {
        if (editor == nullptr)
        {
            editor.reset (processor->createEditor());
            graph = &graphOf (*editor);
        }
        return render (*graph);
    }

    GraphLayout geometry() const { return GraphLayout ((float) graph->getWidth(), (float) graph->getHeight()); }

    /** Writes a gain history directly into the ring, oldest point first, as the audio thread would. */
    void setGains (const std::function<float (int)>& gainAt)
    {
        const int w = processor->historyWrite.load();
        for (int k = 0; k < TarmenoProcessor::historySize; ++k)
            processor->historyGain[(size_t) ((w + k) % TarmenoProcessor::historySize)].store (gainAt (k));
    }
};

/** A column clear of the time grid lines and the legend, to probe rows at. */
int quietColumn (const GraphLayout& geo)
{
    return (int) (geo.plotX + 0.15f * geo.plotW);
}

/** The grid's labelled rows at a given axis: the label box of `d` holds text, and the row of its line is lit. */
void expectGridLine (const juce::Image& image, const GraphLayout& geo, float T, int d)
{
    SCOPED_TRACE ("grid line " + std::to_string (d));
    const float yd = geo.loudnessY ((float) d, T);
    EXPECT_GT (count (image, box (geo.plotX - 36.0f, yd - 7.0f, 30.0f, 14.0f), bright), 0);
    const int x = quietColumn (geo);
    const int row = (int) yd;
    if (row < (int) geo.plotBottom)   // a line on the bottom edge sits under the input area's edge
    {
        EXPECT_NE (image.getPixelAt (x, row), image.getPixelAt (x, row + 3));
        EXPECT_NE (image.getPixelAt (x, row), image.getPixelAt (x, row - 3));
    }
}

void expectNoGridLabel (const juce::Image& image, const GraphLayout& geo, float T, int d)
{
    SCOPED_TRACE ("no grid label " + std::to_string (d));
    const float yd = geo.loudnessY ((float) d, T);
    EXPECT_EQ (count (image, box (geo.plotX - 36.0f, yd - 7.0f, 30.0f, 14.0f), bright), 0);
}

/** Width of a gain label drawn as the graph draws it. */
float labelWidth (const juce::String& text)
{
    return juce::GlyphArrangement::getStringWidth (juce::Font (juce::FontOptions (10.5f)), text);
}
}   // namespace

//==============================================================================
TEST (LevelerGraph, FreshInstanceShowsTheDefaultAxisAndNothingButTheReadout)
{
    GraphScene scene;
    const auto image = scene.draw();
    const auto geo = scene.geometry();
    const float T = -20.0f;   // no target yet: the axis runs from -44 to -6

    for (int d = -42; d <= -12; d += 6)
        expectGridLine (image, geo, T, d);
    expectNoGridLabel (image, geo, T, -6);

    // No target (line, band or text) and no cut anywhere; no output line below the legend.
    EXPECT_EQ (count (image, image.getBounds(), orangeish), 0);
    EXPECT_EQ (count (image, box (geo.plotX, 32.0f, geo.plotW, geo.plotH - 18.0f), cyanish), 0);

    // The input area lies flat on the bottom: just above it the plot is as empty as higher up.
    const int x = quietColumn (geo);
    EXPECT_EQ (image.getPixelAt (x, (int) geo.plotBottom - 2), image.getPixelAt (x, (int) geo.loudnessY (-39.0f, T)));

    // GAIN +0.0 dB in cyan at the strip's bottom left; nothing in the upper slot, no boost area.
    const auto readout = box (geo.plotX + 6.0f, geo.stripBottom - 17.0f, 120.0f, 13.0f);
    const auto text = extent (image, readout, cyanish);
    EXPECT_FALSE (text.isEmpty());
    EXPECT_NEAR (text.getWidth(),
                 juce::GlyphArrangement::getStringWidth (juce::Font (juce::FontOptions (10.5f, juce::Font::bold)),
                                                         "GAIN +0.0 dB"),
                 3.0);
    EXPECT_EQ (count (image, box (geo.plotX, geo.stripY, geo.plotW, geo.stripH), cyanish),
               count (image, readout, cyanish));
}

TEST (LevelerGraph, ManualTargetSetsTheAxisTheBandAndTheTargetText)
{
    GraphScene scene (
        { { parameters::autoTarget.id, 0.0f }, { parameters::target.id, -18.0f }, { parameters::tol.id, 3.0f } });
    Runner run { *scene.processor };
    run.seconds (silence(), 31.0);   // fills the whole ring with the manual target
    const auto image = scene.draw();
    const auto geo = scene.geometry();
    const float T = -18.0f;   // axis -42 to -4

    for (int d = -42; d <= -6; d += 6)
        expectGridLine (image, geo, T, d);

    // The band runs from -21 to -15: inside it the panel is tinted orange, just outside it is not.
    const int x = quietColumn (geo);
    const auto inside = image.getPixelAt (x, (int) geo.loudnessY (-20.0f, T));
    for (float outside : { -23.0f, -13.0f })
    {
        const auto out = image.getPixelAt (x, (int) geo.loudnessY (outside, T));
        EXPECT_GT (inside.getRed(), out.getRed() + 8) << outside;
    }
    EXPECT_GT (image.getPixelAt (x, (int) geo.loudnessY (-15.0f, T) + 2).getRed(),
               image.getPixelAt (x, (int) geo.loudnessY (-15.0f, T) - 3).getRed() + 8);
    EXPECT_GT (image.getPixelAt (x, (int) geo.loudnessY (-21.0f, T) - 2).getRed(),
               image.getPixelAt (x, (int) geo.loudnessY (-21.0f, T) + 3).getRed() + 8);

    // The target line at -18 across the plot.
    for (float at : { 0.1f, 0.5f, 0.9f })
        EXPECT_TRUE (orangeish (
            image.getPixelAt ((int) (geo.plotX + at * geo.plotW), juce::roundToInt (geo.loudnessY (-18.0f, T)))));

    // TARGET -18.0, right-aligned, in the 13 px box that ends 2 px above the band.
    const float bandTop = geo.loudnessY (-15.0f, T);
    const auto text = extent (image, box (geo.plotX, bandTop - 30.0f, geo.plotW + 4.0f, 29.0f), orangeish);
    ASSERT_FALSE (text.isEmpty());
    EXPECT_GE (text.getY(), (int) (bandTop - 15.0f));
    EXPECT_LE (text.getBottom(), (int) std::ceil (bandTop - 2.0f));
    EXPECT_NEAR (text.getRight(), geo.plotRight - 4.0f, 2.0);
    EXPECT_NEAR (text.getWidth(),
                 juce::GlyphArrangement::getStringWidth (juce::Font (juce::FontOptions (10.5f, juce::Font::bold)),
                                                         "TARGET -18.0"),
                 3.0);
}

TEST (LevelerGraph, RangeMarksAndLabelsFollowTheRangeWithAFloorOfOneDecibel)
{
    struct Case
    {
        float range, r;
        const char* plus;
        const char* minus;
        float offset;   // of the marks from the zero line in the 254 px graph, whose strip's half height is 42.84
    };
    // 12 / 13.8 and 1 / 3.45 of the half height.
    for (const auto& c :
         { Case { 12.0f, 12.0f, "+12.0", "-12.0", 37.252f }, Case { 0.5f, 1.0f, "+1.0", "-1.0", 12.417f } })
    {
        SCOPED_TRACE (c.plus);
        GraphScene scene ({ { parameters::range.id, c.range } });
        const auto image = scene.draw();
        const auto geo = scene.geometry();

        for (const auto& [level, label] : { std::pair { c.r, c.plus }, std::pair { -c.r, c.minus } })
        {
            const float ly = geo.gainY (level, c.range);
            EXPECT_NEAR (std::abs (ly - geo.centre), c.offset, 0.01f);

            // A dash 2 px wide every 6 px from the plot's left edge (probed clear of the strip's rounded corner).
            const int row = juce::roundToInt (ly);
            for (int x = (int) geo.plotX + 60; x < (int) geo.plotX + 90; x += 6)
                EXPECT_GT (image.getPixelAt (x, row).getBrightness(),
                           image.getPixelAt (x + 3, row).getBrightness() + 0.02f);

            // The label, right-aligned at 6 px left of the plot and centred on the mark.
            const auto text = extent (image, box (geo.plotX - 36.0f, ly - 7.0f, 30.0f, 14.0f), bright);
            ASSERT_FALSE (text.isEmpty());
            EXPECT_NEAR (text.getRight(), geo.plotX - 6.0f, 2.0);
            EXPECT_NEAR (text.getWidth(), labelWidth (label), 3.0);
            EXPECT_NEAR (text.toFloat().getCentreY(), ly, 2.0);
        }
        const auto zero = extent (image, box (geo.plotX - 36.0f, geo.centre - 7.0f, 30.0f, 14.0f), bright);
        EXPECT_NEAR (zero.getWidth(), labelWidth ("0"), 2.0);
    }
}

TEST (LevelerGraph, BoostsRiseInCyanAndCutsHangInOrange)
{
    GraphScene scene;
    // Alternating runs of 100 points: cuts first (under the cut readout's slot), then boosts, and so on.
    scene.setGains ([] (int k) { return (k / 100) % 2 == 0 ? -2.0f : 2.0f; });
    scene.processor->meterGainDb = -2.5f;
    const auto image = scene.draw();
    const auto geo = scene.geometry();

    for (int run = 0; run < 6; ++run)
    {
        SCOPED_TRACE ("run " + std::to_string (run));
        const bool boost = run % 2 == 1;
        const int x = (int) geo.pointX (run * 100 + 50);
        const int above = (int) (geo.centre - 0.25f * geo.half), below = (int) (geo.centre + 0.25f * geo.half);
        EXPECT_EQ (cyanish (image.getPixelAt (x, above)), boost);
        EXPECT_EQ (orangeish (image.getPixelAt (x, below)), ! boost);
        EXPECT_FALSE (orangeish (image.getPixelAt (x, above)));
        EXPECT_FALSE (cyanish (image.getPixelAt (x, below)));

        // Each area reaches its level (2 dB of 3.45 at range 3) and no further.
        const float edge = geo.gainY (boost ? 2.0f : -2.0f, 3.0f);
        const auto ofArea = boost ? cyanish : orangeish;
        EXPECT_TRUE (ofArea (image.getPixelAt (x, juce::roundToInt (edge) + (boost ? 2 : -2))));
        EXPECT_FALSE (ofArea (image.getPixelAt (x, juce::roundToInt (edge) + (boost ? -2 : 2))));
    }

    // A cut is read out in orange above the zero line, clear of the cut area below it.
    const auto readout = extent (image, box (geo.plotX + 6.0f, geo.stripY + 4.0f, 120.0f, 13.0f), orangeish);
    EXPECT_FALSE (readout.isEmpty());
    EXPECT_NEAR (readout.getWidth(),
                 juce::GlyphArrangement::getStringWidth (juce::Font (juce::FontOptions (10.5f, juce::Font::bold)),
                                                         "GAIN -2.5 dB"),
                 3.0);
    EXPECT_EQ (count (image, box (geo.plotX + 6.0f, geo.stripBottom - 17.0f, 120.0f, 13.0f), cyanish), 0);
}

TEST (LevelerGraph, TinySizesDrawWithoutError)
{
    GraphScene scene ({ { parameters::autoTarget.id, 0.0f }, { parameters::range.id, 12.0f } });
    Runner run { *scene.processor };
    run.seconds (sine (sineAmplitudeFor (-30.0f), 48000.0), 2.0);
    scene.setGains ([] (int k) { return k % 2 == 0 ? 12.0f : -12.0f; });
    scene.draw();

    for (const auto& size : { juce::Point<int> { 0, 0 },
                              { 1, 1 },
                              { 20, 20 },
                              { 59, 37 },
                              { 59, 254 },
                              { 780, 37 },
                              { 33, 300 },
                              { 400, 16 } })
    {
        SCOPED_TRACE (size.toString().toStdString());
        scene.graph->setSize (size.x, size.y);
        const auto image = render (*scene.graph);
        // Whatever room is left, the panel fills what it has of it {10, 6, W - 20, H - 12}.
        if (size.x > 24 && size.y > 16)
        {
            EXPECT_NE (image.getPixelAt (size.x / 2, size.y / 2), juce::Colour (zem::kBg)) << "no panel";
        }
        if (size.x >= 60)
        {
            EXPECT_EQ (image.getPixelAt (size.x - 3, size.y - 3), juce::Colour (zem::kBg)) << "the panel's margin";
        }
    }
}

//==============================================================================
namespace
{
/** Records the regions a component asks to repaint. */
struct RepaintLog final : juce::CachedComponentImage
{
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        ++repaints;
        return true;
    }
    bool invalidate (const juce::Rectangle<int>&) override
    {
        ++repaints;
        return true;
    }
    void releaseResources() override {}

    int repaints = 0;
};

/** Paints `c` over the window's background into an opaque (RGB) image, as an opaque window's backing store. */
juce::Image renderOpaque (juce::Component& c, juce::Rectangle<int> clip)
{
    juce::Image image (juce::Image::RGB, c.getWidth(), c.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (zem::kBg);
    g.reduceClipRegion (clip);
    c.paintEntireComponent (g, false);
    return image;
}

/** Speech-like level steps, so the rings hold lifts, cuts, a moving target and gaps. */
Signal steppedVoice (double fs)
{
    return [fs] (long long i, int c)
    {
        const double t = (double) i / fs;
        const float level = std::fmod (t, 6.0) < 2.0 ? 0.02f : (std::fmod (t, 6.0) < 4.0 ? 0.3f : 0.0f);
        return level * (float) std::sin (2.0 * juce::MathConstants<double>::pi * (c == 0 ? 440.0 : 660.0) * t);
    };
}
}   // namespace

TEST (LevelerGraph, CopiedUnchangingLayersGiveThePixelsOfADirectPaint)
{
    // The window is opaque, so its backing store is an RGB image, and so is the graph's copy of its layers.
    GraphScene scene;
    Runner run { *scene.processor };
    run.seconds (steppedVoice (48000.0), 20.0);
    scene.draw();
    auto& graph = *scene.graph;

    const auto paint = [&] (bool copied, juce::Rectangle<int> clip)
    {
        graph.getProperties().set ("cacheUnchangingLayers", copied);
        return renderOpaque (graph, clip);
    };

    for (const int width : { graph.getWidth(), graph.getWidth() - 137 })
    {
        SCOPED_TRACE ("width " + std::to_string (width));
        graph.setSize (width, graph.getHeight());
        const auto all = graph.getLocalBounds();
        const auto direct = paint (false, all);
        EXPECT_EQ (countDifferences (direct, paint (true, all), all), 0);   // drawn into the copy, then copied
        EXPECT_EQ (countDifferences (direct, paint (true, all), all), 0);   // copied from the copy drawn before

        // More history, a new gain and other parameters: only the live layers change, and still match.
        run.seconds (steppedVoice (48000.0), 1.3);
        setParameter (*scene.processor, parameters::range.id, 7.5f);
        setParameter (*scene.processor, parameters::tol.id, 1.0f);
        EXPECT_EQ (countDifferences (paint (false, all), paint (true, all), all), 0);
    }
}

TEST (LevelerGraph, RepaintsOnlyWhenSomethingItShowsChanged)
{
    GraphScene scene;
    Runner run { *scene.processor };
    run.seconds (steppedVoice (48000.0), 3.0);
    scene.draw();
    auto* log = new RepaintLog();
    scene.graph->setCachedComponentImage (log);
    const auto repaintsWithin = [&] (int ms)
    {
        log->repaints = 0;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
        return log->repaints;
    };

    repaintsWithin (120);                  // the first look always repaints
    EXPECT_EQ (repaintsWithin (300), 0);   // nothing playing: nothing painted

    const std::vector<std::pair<const char*, std::function<void()>>> changes {
        { "a new history point",
          [&]
          {
              run.seconds (steppedVoice (48000.0), 0.06);
          } },
        { "the tolerance",
          [&]
          {
              setParameter (*scene.processor, parameters::tol.id, 5.0f);
          } },
        { "the range",
          [&]
          {
              setParameter (*scene.processor, parameters::range.id, 9.0f);
          } },
        { "the published gain",
          [&]
          {
              scene.processor->meterGainDb.store (2.25f);
          } },
        { "the rings cleared by a reset",
          [&]
          {
              scene.processor->prepareToPlay (44100.0, 512);
          } },
    };
    for (const auto& [what, change] : changes)
    {
        change();
        EXPECT_GE (repaintsWithin (120), 1) << what;
        EXPECT_EQ (repaintsWithin (200), 0) << what;
    }
    scene.graph->setCachedComponentImage (nullptr);
}

TEST (LevelerGraph, SilenceRunningThroughPaintsNothingUntilItMovesSomethingOnScreen)
{
    // A host runs the plug-in on silence with the window open: a new point every 50 ms, each drawn as all the
    // others (no loudness to draw, no gain), so the picture stays as it is and nothing is repainted. Once a
    // voice has been drawn, silence still moves it along, and that is repainted.
    for (const float autoTarget : { 1.0f, 0.0f })
    {
        SCOPED_TRACE (autoTarget > 0.5f ? "auto target" : "manual target");
        GraphScene scene ({ { "auto", autoTarget } });
        Runner run { *scene.processor };
        // In manual mode every silent point draws the target, so its line grows across the plot until the
        // rings hold 30 s of silence; in auto mode there is no target to draw.
        run.seconds (silence(), autoTarget > 0.5f ? 1.0 : 31.0);
        const auto still = scene.draw();
        auto* log = new RepaintLog();
        scene.graph->setCachedComponentImage (log);
        const auto repaintsWhileRunning = [&] (const Signal& signal, double seconds)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (120);   // the first look, or a change
            log->repaints = 0;
            for (int i = 0; i < 4; ++i)
            {
                run.seconds (signal, seconds / 4.0);
                juce::MessageManager::getInstance()->runDispatchLoopUntil (80);
            }
            return log->repaints;
        };

        const auto before = scene.processor->historyWrite.load();
        EXPECT_EQ (repaintsWhileRunning (silence(), 1.0), 0);
        EXPECT_NE (scene.processor->historyWrite.load(), before);   // the rings did move on
        const auto all = scene.graph->getLocalBounds();
        EXPECT_EQ (countDifferences (still, render (*scene.graph), all), 0);   // and nothing on screen did

        EXPECT_GE (repaintsWhileRunning (steppedVoice (48000.0), 2.0), 4);   // a voice: every look repaints
        const auto voice = render (*scene.graph);
        EXPECT_GE (repaintsWhileRunning (silence(), 1.0), 4);   // and silence moves it along
        EXPECT_GT (countDifferences (voice, render (*scene.graph), all), 0);
        scene.graph->setCachedComponentImage (nullptr);
    }
}

TEST (LevelerGraph, WindowOpenedBeforeAnyAudioDrawsNoLevelsTargetOrGain)
{
    // A host may open the window before it prepares the processor (the Standalone app without an audio device
    // does). Nothing has been measured then: the picture must be the one of a processor just prepared, not a
    // full-scale level (and, in manual mode, a target at 0 LUFS).
    for (const float autoTarget : { 1.0f, 0.0f })
    {
        SCOPED_TRACE (autoTarget > 0.5f ? "auto target" : "manual target");
        auto fresh = std::make_unique<TarmenoProcessor>();
        setParameter (*fresh, parameters::autoTarget.id, autoTarget);
        for (int i = 0; i < TarmenoProcessor::historySize; ++i)
        {
            ASSERT_EQ (fresh->historyInput[(size_t) i].load(), TarmenoProcessor::historyNoData);
            ASSERT_EQ (fresh->historyOutput[(size_t) i].load(), TarmenoProcessor::historyNoData);
            ASSERT_EQ (fresh->historyTarget[(size_t) i].load(), TarmenoProcessor::historyNoData);
            ASSERT_EQ (fresh->historyGain[(size_t) i].load(), 0.0f);
        }

        GraphScene unprepared;
        unprepared.processor = std::move (fresh);
        const auto image = unprepared.draw();
        const auto geo = unprepared.geometry();

        EXPECT_EQ (count (image, image.getBounds(), orangeish), 0);   // no target line, band, text or cut
        EXPECT_EQ (count (image, box (geo.plotX, 32.0f, geo.plotW, geo.plotH - 18.0f), cyanish), 0);   // no output
        const int x = quietColumn (geo);   // no input area standing up from the bottom
        EXPECT_EQ (image.getPixelAt (x, (int) geo.plotBottom - 2),
                   image.getPixelAt (x, (int) geo.loudnessY (-39.0f, -20.0f)));

        GraphScene prepared ({ { parameters::autoTarget.id, autoTarget } });
        EXPECT_EQ (countDifferences (image, prepared.draw(), image.getBounds()), 0);
    }
}
