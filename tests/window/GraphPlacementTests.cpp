// The graph in the plug-in's window, checked at the rows and columns its size puts things at, written out as
// numbers; what it draws from the newest point of a partly filled history; and its own repaints.
#include "WindowFixture.h"

using namespace testing_support;
using namespace window_support;

namespace
{
// In the window the graph measures 780 x 254: the plot is {54, 14, 720, 138.32}, the gain strip
// {54, 166.32, 720, 85.68} with its zero line at 209.16, and the loudness axis spans 38 dB, 3.64 px per dB.
constexpr int kGraphW = 780, kGraphH = 254;
constexpr int kPlotLeft = 54, kPlotRight = 774;

/** The graph of a fresh editor for `p`, with its size checked. */
struct OpenGraph
{
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Component* graph;

    explicit OpenGraph (TarmenoProcessor& p)
        : editor (p.createEditor()),
          graph (&graphOf (*editor))
    {
        EXPECT_EQ (graph->getWidth(), kGraphW);
        EXPECT_EQ (graph->getHeight(), kGraphH);
    }
};

/** True if the row `y` at column `x` differs from the rows 3 px above and below it: a horizontal line. */
bool lineAt (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y) != image.getPixelAt (x, y - 3) &&
           image.getPixelAt (x, y) != image.getPixelAt (x, y + 3);
}

/** Counts the graph's repaints; the graph paints nothing through it. */
struct RepaintCounter final : juce::CachedComponentImage
{
    int whole = 0, parts = 0;
    bool invalidateAll() override
    {
        ++whole;
        return true;
    }
    bool invalidate (const juce::Rectangle<int>&) override
    {
        ++parts;
        return true;
    }
    void paint (juce::Graphics&) override {}
    void releaseResources() override {}
};
}   // namespace

//==============================================================================
TEST (LevelerGraph, GridRowsAndColumnsLieWhereTheSizePutsThem)
{
    auto p = makeProcessor();
    OpenGraph open (*p);
    const auto image = render (*open.graph);

    // No target yet: the axis runs from -44 LUFS at the plot's bottom (152.32) to -6 at its top (14); the lines
    // of -42 to -12 dB fall on these rows.
    const int quietColumn = 160;
    for (int row : { 145, 123, 101, 79, 57, 35 })
        EXPECT_TRUE (lineAt (image, quietColumn, row)) << "grid row " << row;
    for (int row : { 134, 112, 90, 68, 46 })
        EXPECT_FALSE (lineAt (image, quietColumn, row)) << "between grid rows, " << row;

    // Time lines 5 s (24 px) apart, counted from the plot's right edge, through the plot and the strip.
    for (int row : { 90, 190 })
        for (int column : { 654, 534, 414, 294, 174 })
        {
            SCOPED_TRACE ("time line at " + std::to_string (column) + ", row " + std::to_string (row));
            EXPECT_NE (image.getPixelAt (column, row), image.getPixelAt (column - 2, row));
            EXPECT_NE (image.getPixelAt (column, row), image.getPixelAt (column + 2, row));
        }

    // The strip's dark background starts under row 166; above it lie the time labels' rows on the plain panel.
    const int stripColumn = 471;   // clear of the labels, the time lines and the range marks' dashes
    EXPECT_NE (image.getPixelAt (stripColumn, 165), image.getPixelAt (stripColumn, 170));
    EXPECT_EQ (image.getPixelAt (stripColumn, 160), image.getPixelAt (stripColumn, 165));
    EXPECT_EQ (image.getPixelAt (stripColumn, 167), image.getPixelAt (stripColumn, 170));
    EXPECT_EQ (image.getPixelAt (stripColumn, 167), image.getPixelAt (stripColumn, 190));

    // The zero line on row 209 runs from the plot's left edge to its right edge and no further.
    for (int column : { kPlotLeft, 300, kPlotRight - 1 })
        EXPECT_TRUE (lineAt (image, column, 209)) << "zero line at " << column;
    for (int column : { kPlotLeft - 1, kPlotRight })
        EXPECT_FALSE (lineAt (image, column, 209)) << "beyond the zero line, " << column;
}

TEST (LevelerGraph, TheNewestPointOfAPartlyFilledHistorySetsTheTarget)
{
    // Five seconds since the start: 100 points, the oldest 500 slots still empty. The target was -36 for
    // four seconds and -30 for the last one; the graph centres its axis and band on the newest, -30.
    auto p = makeProcessor (
        { { parameters::autoTarget.id, 0.0f }, { parameters::target.id, -36.0f }, { parameters::tol.id, 3.0f } });
    Runner run { *p };
    const auto voice = sine (sineAmplitudeFor (-24.0f), 48000.0);
    run.seconds (voice, 4.0);
    setParameter (*p, parameters::target.id, -30.0f);
    run.seconds (voice, 1.0);
    OpenGraph open (*p);
    const auto image = render (*open.graph);

    // Axis -54 to -16 LUFS: the band from -33 to -27 covers rows 55 to 75 (54.04 to 75.88).
    const int x = 160;
    const auto band = image.getPixelAt (x, 65);
    for (int row : { 50, 80 })
        EXPECT_GT (band.getRed(), image.getPixelAt (x, row).getRed() + 8) << "outside the band, row " << row;
    EXPECT_GT (image.getPixelAt (x, 56).getRed(), image.getPixelAt (x, 52).getRed() + 8);
    EXPECT_GT (image.getPixelAt (x, 74).getRed(), image.getPixelAt (x, 78).getRed() + 8);

    // "TARGET -30.0" right-aligned at the plot's right edge, in the 13 px above the band.
    const auto text = extent (image, juce::Rectangle<int> (kPlotLeft, 25, 720, 29), orangeish);
    ASSERT_FALSE (text.isEmpty());
    EXPECT_GE (text.getY(), 39);
    EXPECT_LE (text.getBottom(), 53);
    EXPECT_NEAR (text.getRight(), kPlotRight - 4, 2);
    EXPECT_NEAR (text.getWidth(),
                 juce::GlyphArrangement::getStringWidth (juce::Font (juce::FontOptions (10.5f, juce::Font::bold)),
                                                         "TARGET -30.0"),
                 3.0);

    // The target line: the last second at -30 (row 65), the four before at -36 (row 86); the empty slots
    // before them draw nothing.
    const float secondPx = 720.0f / 30.0f;
    EXPECT_TRUE (orangeish (image.getPixelAt ((int) (kPlotRight - 0.5f * secondPx), 65)));
    EXPECT_TRUE (orangeish (image.getPixelAt ((int) (kPlotRight - 3.0f * secondPx), 86)));
    EXPECT_FALSE (orangeish (image.getPixelAt ((int) (kPlotRight - 10.5f * secondPx), 65)));
    EXPECT_FALSE (orangeish (image.getPixelAt ((int) (kPlotRight - 10.5f * secondPx), 86)));
}

TEST (LevelerGraph, TargetLineAndBandStopAtThePlotsEdges)
{
    auto p = makeProcessor (
        { { parameters::autoTarget.id, 0.0f }, { parameters::target.id, -18.0f }, { parameters::tol.id, 3.0f } });
    Runner run { *p };
    run.seconds (silence(), 31.0);   // the manual target in every point
    OpenGraph open (*p);
    const auto image = render (*open.graph);

    // Axis -42 to -4: the target line at -18 on row 65, from the plot's left edge to its right edge.
    EXPECT_TRUE (orangeish (image.getPixelAt (kPlotLeft, 65)));
    EXPECT_TRUE (orangeish (image.getPixelAt (kPlotRight - 1, 65)));
    EXPECT_FALSE (orangeish (image.getPixelAt (kPlotLeft - 2, 65)));
    EXPECT_FALSE (orangeish (image.getPixelAt (kPlotRight + 1, 65)));
    // The band's tint ends with the plot as well.
    EXPECT_GT (image.getPixelAt (kPlotRight - 2, 72).getRed(), image.getPixelAt (kPlotRight + 2, 72).getRed() + 8);
}

TEST (LevelerGraph, RepaintsWholeAtMostTwentyTimesASecondAndOnlyWhenWhatItShowsChanged)
{
    auto p = makeProcessor();
    OpenGraph open (*p);
    auto* counter = new RepaintCounter();
    open.graph->setCachedComponentImage (counter);   // the graph owns it from here

    // Nothing playing: after the first look, nothing.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    counter->whole = 0;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (400);
    EXPECT_EQ (counter->whole, 0);

    // A new gain every 10 ms: the whole graph every 50 ms, never more often; a busy machine may delay a few.
    counter->whole = 0;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 1; i <= 40; ++i)
    {
        p->meterGainDb.store (0.1f * (float) i);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
    const double elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_GE (counter->whole, 3);
    EXPECT_LE (counter->whole, (int) (elapsed / 50.0) + 1);
    EXPECT_EQ (counter->parts, 0);
    open.graph->setCachedComponentImage (nullptr);
}
