// The plug-in's window as the host receives it: the scaled wrapper around the processor's window, which holds
// the parameter editor above the leveler graph.
#include "tests/support/AllocationCounter.h"
#include "tests/support/UserSizeFile.h"
#include "WindowFixture.h"
#include "zem/Editor.h"
#include "zem/ScaledEditor.h"

#include <tuple>

using namespace testing_support;
using namespace window_support;

namespace
{
juce::AudioProcessorEditor* firstEditorUnder (juce::Component& c)
{
    for (auto* child : c.getChildren())
    {
        if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (child))
            return editor;
        if (auto* editor = firstEditorUnder (*child))
            return editor;
    }
    return nullptr;
}

/** The window inside the wrapper that createEditor returns. */
juce::AudioProcessorEditor& windowIn (juce::AudioProcessorEditor& wrapper)
{
    if (auto* window = firstEditorUnder (wrapper))
        return *window;
    throw std::runtime_error ("the wrapper holds no window");
}

zem::Editor& editorIn (juce::AudioProcessorEditor& window)
{
    for (auto* child : window.getChildren())
        if (auto* editor = dynamic_cast<zem::Editor*> (child))
            return *editor;
    throw std::runtime_error ("the window holds no editor");
}

/** Records the repaints a component asks for: how many of the whole, and which parts. It paints nothing. */
struct RepaintLog final : juce::CachedComponentImage
{
    int whole = 0;
    std::vector<juce::Rectangle<int>> parts;
    bool invalidateAll() override
    {
        ++whole;
        return true;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        parts.push_back (area);
        return true;
    }
    void paint (juce::Graphics&) override {}
    void releaseResources() override {}
};

/** Stores a window size for the user and removes it again at the end of the scope. */
struct StoredScale
{
    explicit StoredScale (const char* percent)
    {
        userSizeFile().getParentDirectory().createDirectory();
        userSizeFile().replaceWithText (percent);
    }
    ~StoredScale() { userSizeFile().deleteFile(); }
};
}   // namespace

//==============================================================================
TEST (Window, EditorSitsAboveTheGraphInAWindow250PixelsTaller)
{
    auto p = makeProcessor();
    std::unique_ptr<juce::AudioProcessorEditor> wrapper (p->createEditor());
    ASSERT_NE (dynamic_cast<zem::ScaledEditor*> (wrapper.get()), nullptr);
    auto& window = windowIn (*wrapper);
    auto& editor = editorIn (window);
    auto& graph = graphOf (*wrapper);
    ASSERT_EQ (graph.getParentComponent(), &window);

    EXPECT_EQ (editor.getBounds(), juce::Rectangle<int> (0, 0, window.getWidth(), window.getHeight() - 250));
    EXPECT_EQ (graph.getBounds(), juce::Rectangle<int> (0, editor.getHeight() - 4, window.getWidth(), 254));
    EXPECT_EQ (graph.getBottom(), window.getHeight());
    // Five controls in one row: 780 x 220 for the editor, 780 x 470 inside the wrapper.
    EXPECT_EQ (window.getLocalBounds(), juce::Rectangle<int> (0, 0, 780, 470));

    // Bottom-up: the graph is drawn over the editor's lowest 4 pixels.
    EXPECT_GT (window.getIndexOfChildComponent (&graph), window.getIndexOfChildComponent (&editor));
}

TEST (Window, WrapperFollowsTheStoredSizeAtEachScale)
{
    struct Case
    {
        const char* stored;
        int width, height;
    };
    // Products rounded to the nearest whole pixel, ties to even (470 x 0.75 = 352.5 gives 352), plus the 26 px bar.
    for (const auto& c : { Case { nullptr, 780, 496 }, Case { "85", 663, 426 }, Case { "75", 585, 378 } })
    {
        SCOPED_TRACE (c.stored != nullptr ? c.stored : "none");
        std::unique_ptr<StoredScale> stored (c.stored != nullptr ? new StoredScale (c.stored) : nullptr);
        auto p = makeProcessor();
        std::unique_ptr<juce::AudioProcessorEditor> wrapper (p->createEditor());
        EXPECT_EQ (wrapper->getWidth(), c.width);
        EXPECT_EQ (wrapper->getHeight(), c.height);
        EXPECT_EQ (windowIn (*wrapper).getLocalBounds(), juce::Rectangle<int> (0, 0, 780, 470));
    }
}

TEST (Window, AutoTargetSwitchesTheTargetControlWithinOneRefresh)
{
    auto p = makeProcessor();
    Runner run { *p };
    run.seconds (sine (sineAmplitudeFor (-23.0f), 48000.0), 3.0);
    std::unique_ptr<juce::AudioProcessorEditor> wrapper (p->createEditor());
    auto& editor = editorIn (windowIn (*wrapper));
    zem::Editor::Control* target = nullptr;
    for (auto* c : editor.controls)
        if (c->paramID == parameters::target.id)
            target = c;
    ASSERT_NE (target, nullptr);
    ASSERT_NE (target->slider, nullptr);

    const auto autoCaption = "Target (auto) " + juce::String (p->meterTarget.load(), 1);
    EXPECT_NEAR (p->meterTarget.load(), -23.0f, 1.0f);   // the measured voice, not the knob's -18

    // Each step is one editor refresh after a host (or the switch) changes "auto".
    struct Step
    {
        float autoValue;
        bool enabled;
        juce::String caption;
    };
    for (const auto& step : { Step { 1.0f, false, autoCaption }, Step { 0.0f, true, "Target" },
                              Step { 1.0f, false, autoCaption }, Step { 0.0f, true, "Target" } })
    {
        SCOPED_TRACE (step.caption.toStdString());
        setParameter (*p, parameters::autoTarget.id, step.autoValue);
        editor.timerCallback();
        EXPECT_EQ (target->slider->isEnabled(), step.enabled);
        EXPECT_EQ (target->label.getText(), step.caption);
    }
}

TEST (Window, TheGainMeterFollowsAMovingGainThirtyTimesASecondAndTheGraphTwenty)
{
    // The gain moves all the time: each look of the editor repaints its meter (a part of the editor), each look
    // of the graph the whole graph. The looks are counted over a second of the message loop; a look every 33 ms
    // gives 30, every 50 ms 20. A busy machine may delay a few; a look half as frequent gives too few.
    auto p = makeProcessor();
    std::unique_ptr<juce::AudioProcessorEditor> wrapper (p->createEditor());
    auto& editor = editorIn (windowIn (*wrapper));
    auto& graph = graphOf (*wrapper);
    auto* editorRepaints = new RepaintLog();   // each component owns its log from here
    auto* graphRepaints = new RepaintLog();
    editor.setCachedComponentImage (editorRepaints);
    graph.setCachedComponentImage (graphRepaints);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);   // the first looks set up what they show
    editorRepaints->parts.clear();
    graphRepaints->whole = 0;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 1; juce::Time::getMillisecondCounterHiRes() - start < 1000.0; ++i)
    {
        p->meterGainDb.store (0.01f * (float) (i % 500));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    const double elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    // The editor's other repaints (its header, until something paints it) leave the meter out.
    const auto meterRepaints = std::count_if (editorRepaints->parts.begin(), editorRepaints->parts.end(),
                                              [&] (auto area) { return area.contains (editor.gainMeterBounds); });

    const struct
    {
        const char* what;
        int looks;
        double intervalMs;
    } rows[] = { { "gain meter", (int) meterRepaints, 1000.0 / 30.0 }, { "graph", graphRepaints->whole, 50.0 } };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.what);
        EXPECT_GE (r.looks, (int) (elapsed / (1.5 * r.intervalMs)));
        EXPECT_LE (r.looks, (int) (elapsed / r.intervalMs) + 2);
    }
    editor.setCachedComponentImage (nullptr);
    graph.setCachedComponentImage (nullptr);
}

TEST (Window, ALookAtRestMakesNothingAndANewReadingShowsOnTheNextLook)
{
    // The editor looks 30 times a second whether anything plays or not. With nothing new a look must make
    // nothing (formatting its two texts on every look was most of what an open window cost at rest), and what
    // the audio changes must still show on the very next look.
    auto p = makeProcessor();
    Runner run { *p };
    run.seconds (sine (sineAmplitudeFor (-23.0f), 48000.0), 3.0);
    std::unique_ptr<juce::AudioProcessorEditor> wrapper (p->createEditor());
    auto& editor = editorIn (windowIn (*wrapper));
    zem::Editor::Control* target = nullptr;
    for (auto* c : editor.controls)
        if (c->paramID == parameters::target.id)
            target = c;
    ASSERT_NE (target, nullptr);

    editor.timerCallback();   // the first look shows what there is
    EXPECT_EQ (allocation_counter::allocationsIn (
                   [&]
                   {
                       for (int look = 0; look < 30; ++look)
                           editor.timerCallback();
                   }),
               0);

    for (const auto& [gain, measured, gainText, caption] :
         { std::tuple { 3.3f, -18.4f, "+3.3 dB", "Target (auto) -18.4" },
           std::tuple { -0.6f, -18.4f, "-0.6 dB", "Target (auto) -18.4" },
           std::tuple { -0.6f, -20.0f, "-0.6 dB", "Target (auto) -20.0" } })
    {
        SCOPED_TRACE (caption);
        p->meterGainDb.store (gain);
        p->meterTarget.store (measured);
        editor.timerCallback();
        EXPECT_EQ (editor.requestedMeter.text, gainText);
        EXPECT_EQ (target->label.getText(), caption);
    }
}

TEST (Window, ReopenedWindowShowsTheHistoryKeptWhileItWasClosed)
{
    // Two processors get the same audio; one has its window opened and closed on the way. Its reopened window
    // shows everything the other would show: the history ran on while no window was there to see it.
    auto withWindow = makeProcessor();
    auto without = makeProcessor();
    const auto feed = [&] (const Signal& signal, double seconds)
    {
        for (auto* p : { withWindow.get(), without.get() })
        {
            Runner run { *p };
            run.seconds (signal, seconds);
        }
    };
    feed (sine (sineAmplitudeFor (-30.0f), 48000.0), 5.0);

    juce::Image whileOpen;
    {
        std::unique_ptr<juce::AudioProcessorEditor> wrapper (withWindow->createEditor());
        whileOpen = render (graphOf (*wrapper));
    }
    feed (sine (sineAmplitudeFor (-16.0f), 48000.0), 5.0);
    std::unique_ptr<juce::AudioProcessorEditor> reopened (withWindow->createEditor());
    std::unique_ptr<juce::AudioProcessorEditor> other (without->createEditor());
    const auto shown = render (graphOf (*reopened));
    const auto expected = render (graphOf (*other));

    const auto geo = GraphLayout ((float) shown.getWidth(), (float) shown.getHeight());
    EXPECT_GT (count (shown, box (geo.plotX, 32.0f, geo.plotW, geo.plotH - 18.0f), cyanish), 100);   // the output line
    ASSERT_EQ (shown.getBounds(), expected.getBounds());
    EXPECT_EQ (countDifferences (shown, expected, shown.getBounds()), 0);
    EXPECT_GT (countDifferences (shown, whileOpen, shown.getBounds()), 1000);   // the last 5 s are new
}

TEST (Window, PartialRepaintsDrawTheSamePixelsAsAFullPaint)
{
    // The timers repaint regions (the gain meter's surroundings, the graph); the parts of the window they
    // paint must come out as in a paint of the whole window, whatever the painting leaves out. Inside the
    // region, that is: the framework anti-aliases shapes cut by a clip edge a little differently on that edge.
    auto p = makeProcessor();
    Runner run { *p };
    run.seconds (sine (sineAmplitudeFor (-30.0f), 48000.0), 8.0);
    run.seconds (sine (sineAmplitudeFor (-12.0f), 48000.0), 8.0);

    std::unique_ptr<juce::AudioProcessorEditor> wrapper (p->createEditor());
    auto& window = windowIn (*wrapper);
    auto& editor = editorIn (window);
    auto& graph = graphOf (*wrapper);
    const auto paint = [&] (juce::Rectangle<int> clip)
    {
        juce::Image image (juce::Image::ARGB, wrapper->getWidth(), wrapper->getHeight(), true,
                           juce::SoftwareImageType());
        juce::Graphics g (image);
        g.reduceClipRegion (clip);
        wrapper->paintEntireComponent (g, false);
        return image;
    };
    const auto whole = paint (wrapper->getLocalBounds());

    const auto graphArea = wrapper->getLocalArea (&graph, graph.getLocalBounds());
    const struct
    {
        const char* name;
        juce::Rectangle<int> area;
    } regions[] = {
        { "gain meter repaint", wrapper->getLocalArea (&editor, editor.gainMeterBounds.expanded (30, 22)) },
        { "graph repaint", graphArea },
        { "graph's top rows", graphArea.withHeight (12) },
        { "loudness labels", graphArea.withWidth (60) },
        { "target text and band", graphArea.withTrimmedLeft (graphArea.getWidth() - 140).withHeight (120) },
        { "gain strip's right end", graphArea.withTrimmedLeft (graphArea.getWidth() - 40).withTrimmedTop (150) },
        { "across editor and graph", graphArea.withY (graphArea.getY() - 30).withHeight (60) },
    };
    for (const auto& region : regions)
    {
        SCOPED_TRACE (region.name);
        ASSERT_FALSE (region.area.isEmpty());
        EXPECT_EQ (countDifferences (paint (region.area), whole, region.area.reduced (1)), 0);
    }
}
