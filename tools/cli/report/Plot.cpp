/*
 * Draws the picture of one leveled file: a header with its figures, loudness over time, and a
 * strip with the gain below. renderPlot() lays out the panel and has axesFor() choose the scales
 * once; the drawing functions then share that Axes, so curves, grid and labels line up. The
 * loudness curves come from the meter's short-term readings, while target and gain come from the
 * leveler's history. Later layers cover earlier ones, so the order of the calls matters.
 */
#include "tools/cli/report/Plot.h"

#include "plugin/Engine.h"
#include "zem/Palette.h"

#include <algorithm>
#include <cmath>

namespace cli
{
namespace
{
const auto orange = zem::kOrange;
constexpr float absent = History::absent;   // at or below: no reading

// Replaces the colour's own alpha: 0xff is opaque, 0x80 about half.
juce::Colour alpha (juce::Colour c, int byte)
{
    return c.withAlpha ((juce::uint8) byte);
}

juce::Font font (float height, bool bold = false)
{
    return juce::Font (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain));
}

// Figures that could not be measured are NaN or -inf, and print as "--".
juce::String lufs (double v)
{
    return std::isfinite (v) ? juce::String (v, 1) : juce::String ("--");
}

/** Maps audio time and levels onto the picture. */
struct Axes
{
    juce::Rectangle<float> plot, strip;
    // Divides in x(), so it must stay above zero; axesFor() sees to that.
    double seconds = 1.0;
    float yMin = -44.0f, yMax = -6.0f;   // loudness axis, LUFS
    float gainRange = 3.0f;              // the strip's labelled gain, dB
    // 1.15 times `gainRange`, which keeps the labelled gain a little inside the strip's edge.
    float gScale = 3.45f;                // gain at the strip's edge, dB

    // Not clamped: a time past the end lands right of the plot and is left to the clip region.
    float x (double t) const { return plot.getX() + (float) (t / seconds) * plot.getWidth(); }
    float y (float v) const
    {
        // Levels beyond the axis run along its edge, and silence (-inf) or NaN sits at the bottom.
        // With the default axis, -25 LUFS gives (-25 + 44) / 38 = 0.5, halfway up.
        const float clamped = juce::jlimit (0.0f, 1.0f, std::isfinite (v) ? (v - yMin) / (yMax - yMin) : 0.0f);
        return plot.getBottom() - clamped * plot.getHeight();
    }
    float gy (float g) const
    {
        // Zero gain is the strip's middle, and a boost is subtracted because y grows downward.
        // With the default scale, +3 dB reaches 3 / 3.45, about 0.87 of the way to the top edge.
        return strip.getCentreY() - juce::jlimit (-1.0f, 1.0f, g / gScale) * strip.getHeight() * 0.5f;
    }
};

/** A line through the readings above `floor`, bridging the gaps between them. */
juce::Path lineThrough (const std::vector<std::pair<double, float>>& points, const Axes& axes, float floor)
{
    juce::Path path;
    bool started = false;
    for (const auto& [t, v] : points)
    {
        // The finite test is needed besides the floor: NaN compares false with `<=` and would
        // otherwise enter the path.
        if (! std::isfinite (v) || v <= floor)
            continue;
        const juce::Point<float> p (axes.x (t), axes.y (v));
        if (started)
            path.lineTo (p);
        else
            path.startNewSubPath (p);
        started = true;
    }
    return path;
}

std::vector<std::pair<double, float>> shortTermPoints (const LoudnessFigures& f)
{
    std::vector<std::pair<double, float>> points;
    points.reserve (f.shortTerm.size());
    // A reading stands at the end of its step, hence i + 1: with steps of 0.1 s the first one is
    // at 0.1 s.
    for (size_t i = 0; i < f.shortTerm.size(); ++i)
        points.emplace_back ((double) (i + 1) * f.shortTermStep, f.shortTerm[i]);
    return points;
}
}   // namespace

// Takes the smallest step that puts ticks at least 80 pixels apart. For 600 s on 800 pixels, 30 s
// gives 40 pixels and is passed over, and 60 s gives 80 and is taken.
double timeTickStep (double seconds, float pixels)
{
    static const double steps[] = { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000 };
    for (double s : steps)
        if (pixels * s / std::max (seconds, 1.0e-3) >= 80.0)
            return s;
    // Past the table the step is a multiple of ten hours, rounded up so that the axis has ten
    // intervals at most. 800000 s gives 3 * 36000 = 108000 s.
    return steps[std::size (steps) - 1] * std::ceil (seconds / (steps[std::size (steps) - 1] * 10.0));
}

// The form follows the axis length, so that one axis does not mix seconds with minutes. On a long
// axis 125 s reads "2:05" and 3725 s reads "1:02:05".
juce::String timeLabel (double seconds, double axisSeconds)
{
    const auto whole = (juce::int64) std::llround (seconds);
    if (axisSeconds < 120.0)
        return juce::String (whole) + " s";
    const auto h = whole / 3600, m = (whole / 60) % 60, s = whole % 60;
    const auto two = [] (juce::int64 v)
    {
        return juce::String (v).paddedLeft ('0', 2);
    };
    return h > 0 ? juce::String (h) + ":" + two (m) + ":" + two (s) : juce::String (whole / 60) + ":" + two (s);
}

namespace
{
/** The name, then the figures that say what the leveling did. */
void drawHeader (juce::Graphics& g, const Outcome& outcome, const juce::String& title, float W)
{
    g.setColour (zem::kCyan);
    g.setFont (font (15.0f, true));
    g.drawText ("ZEM TARMENO", juce::Rectangle<float> (14, 6, 130, 22), juce::Justification::centredLeft, true);
    g.setColour (zem::kCream);
    g.setFont (font (13.0f));
    // The title's box ends at 0.4 W + 140 and the figures' box starts 10 pixels further on, ending
    // 14 pixels from the right edge. A long title is cut with an ellipsis rather than running into
    // the figures.
    g.drawText (title, juce::Rectangle<float> (140, 6, W * 0.4f, 22), juce::Justification::centredLeft, true);
    const auto& in = outcome.before;
    const auto& out = outcome.after;
    g.drawText ("integrated " + lufs (in.integratedLufs) + " > " + lufs (out.integratedLufs) + " LUFS    spread " +
                    lufs (in.spreadLu) + " > " + lufs (out.spreadLu) + " LU",
                juce::Rectangle<float> (W * 0.4f + 150, 6, W * 0.6f - 164, 22), juce::Justification::centredRight,
                true);
}

/** The loudness axis follows the target (or the leveled loudness), 38 dB tall like the graph; the gain strip
    shows the largest gain or limiter reduction, at least 3 dB, with a margin. */
Axes axesFor (const Outcome& outcome, const juce::Rectangle<float>& panel)
{
    Axes axes;
    // An outcome without a sample rate gets a one-second axis instead of a division by zero, and a
    // very short file gets 0.1 s.
    axes.seconds = outcome.sampleRate > 0.0 ? std::max ((double) outcome.frames / outcome.sampleRate, 0.1) : 1.0;
    // The heights add up so that 28 pixels stay free under the strip for the time labels. A panel
    // 356 high has an inner height of 316, giving a strip of 101 and a plot of 203 with gaps of 12
    // above each.
    const float inner = panel.getHeight() - 40.0f;
    const float stripH = std::floor (inner * 0.32f);
    axes.plot = { panel.getX() + 50, panel.getY() + 12, panel.getWidth() - 62, inner - stripH - 12 };
    axes.strip = { axes.plot.getX(), axes.plot.getBottom() + 12, axes.plot.getWidth(), stripH };

    std::vector<float> targets;
    float maxGain = 0.0f;
    for (const auto& p : outcome.history)
    {
        if (p.target > absent)
            targets.push_back (p.target);
        if (std::isfinite (p.gain))
            maxGain = std::max (maxGain, std::abs (p.gain));
    }
    // The limiter's reduction is drawn in the same strip, so it counts toward the scale too.
    for (const float reduction : outcome.delivery.reduction)
        maxGain = std::max (maxGain, std::abs (reduction));
    float centre = std::isfinite (outcome.after.integratedLufs) ? (float) outcome.after.integratedLufs : -20.0f;
    if (! targets.empty())
    {
        // The median target is the centre, so a few unusual stretches do not shift the axis.
        // nth_element() puts just that element in its place, which is enough here; with an even
        // count it is the upper of the middle two.
        std::nth_element (targets.begin(), targets.begin() + (long) targets.size() / 2, targets.end());
        centre = targets[targets.size() / 2];
    }
    // A centre of -16 LUFS gives an axis from -40 to -2.
    axes.yMin = centre - 24.0f;
    axes.yMax = centre + 14.0f;
    // Rounded up to a whole dB: a largest gain of 4.2 dB is labelled 5, and the strip's edge is
    // then at 5.75 dB.
    axes.gainRange = std::max (3.0f, std::ceil (maxGain));
    axes.gScale = axes.gainRange * 1.15f;
    return axes;
}

/** Loudness every 6 dB, time at a readable step, each with its labels. */
void drawGrids (juce::Graphics& g, const Axes& axes)
{
    g.setFont (font (11.0f));
    // Starts at the first multiple of 6 at or above the lower end: from -40, ceil(-6.67) is -6, so
    // the first line is at -36.
    for (int d = 6 * (int) std::ceil (axes.yMin / 6.0f); (float) d < axes.yMax; d += 6)
    {
        g.setColour (alpha (zem::kCream, 0x14));
        g.fillRect (axes.plot.getX(), std::floor (axes.y ((float) d)), axes.plot.getWidth(), 1.0f);
        g.setColour (alpha (zem::kCream, 0x80));
        g.drawText (juce::String (d), juce::Rectangle<float> (axes.plot.getX() - 40, axes.y ((float) d) - 7, 34, 14),
                    juce::Justification::centredRight, false);
    }
    const juce::Rectangle<float> caption (axes.plot.getRight() - 70, axes.strip.getBottom() + 4, 70, 14);
    g.setColour (alpha (zem::kCream, 0x66));
    g.drawText (axes.seconds < 120.0 ? "time" : "min:s", caption, juce::Justification::centredRight, false);
    const double step = timeTickStep (axes.seconds, axes.plot.getWidth());
    // The small margin keeps a tick that falls on the very end when adding up the steps has
    // rounded slightly past it.
    for (double t = 0.0; t <= axes.seconds + 1.0e-9; t += step)
    {
        const float x = axes.x (t);
        g.setColour (alpha (zem::kCream, 0x12));
        g.fillRect (std::floor (x), axes.plot.getY(), 1.0f, axes.strip.getBottom() - axes.plot.getY());
        const juce::Rectangle<float> box (x - 30, axes.strip.getBottom() + 4, 60, 14);
        if (box.getRight() - 12 > caption.getX())   // the label's text would run into the caption
            continue;
        g.setColour (alpha (zem::kCream, 0x80));
        g.drawText (timeLabel (t, axes.seconds), box, juce::Justification::centred, false);
    }
}

/** The tolerance band around the target, one shape per stretch where there is a target. */
void drawToleranceBand (juce::Graphics& g, const Axes& axes, const Outcome& outcome)
{
    const auto& history = outcome.history;
    const float tol = outcome.tolerance;
    g.setColour (alpha (orange, 0x1a));
    // `i` is the start of a possible stretch and `end` the first point after it without a target.
    // When the two are equal there is nothing to fill.
    for (size_t i = 0; i < history.size();)
    {
        size_t end = i;
        while (end < history.size() && history[end].target > absent)
            ++end;
        if (end > i)
        {
            juce::Path band;
            band.startNewSubPath (axes.x (history[i].seconds), axes.y (history[i].target + tol));
            for (size_t k = i + 1; k < end; ++k)
                band.lineTo (axes.x (history[k].seconds), axes.y (history[k].target + tol));
            // Goes back along the lower edge, so the outline closes without crossing itself. The
            // test reads k before the decrement, so k runs from end - 1 down to i and the unsigned
            // index does not wrap when i is 0.
            for (size_t k = end; k-- > i;)
                band.lineTo (axes.x (history[k].seconds), axes.y (history[k].target - tol));
            band.closeSubPath();
            g.fillPath (band);
        }
        // The point at `end` has no target, so it is stepped over; this also keeps the loop moving
        // when the stretch was empty.
        i = end + 1;
    }
}

/** Input short-term loudness as a soft area, output as a cyan line, target in orange, and the leveled file's
    integrated loudness dashed. */
void drawLoudnessCurves (juce::Graphics& g, const Axes& axes, const Outcome& outcome)
{
    const auto inPoints = shortTermPoints (outcome.before);
    juce::Path area;
    area.startNewSubPath (axes.plot.getX(), axes.plot.getBottom());
    // Silent readings stay in the area, where y() puts them on the bottom edge, whereas the
    // outline stroked below leaves them out.
    for (const auto& [t, v] : inPoints)
        area.lineTo (axes.x (t), axes.y (v));
    // Drops to the bottom at the last reading's own time, so the area does not slant off toward
    // the plot's end.
    area.lineTo (axes.x (inPoints.empty() ? 0.0 : inPoints.back().first), axes.plot.getBottom());
    area.closeSubPath();
    g.setColour (alpha (zem::kCream, 0x21));
    g.fillPath (area);
    g.setColour (alpha (zem::kCream, 0x59));
    // With a floor this low the finite test does the sorting: silent readings are skipped and the
    // line bridges them.
    g.strokePath (lineThrough (inPoints, axes, -200.0f), juce::PathStrokeType (1.0f));

    g.setColour (zem::kCyan);
    g.strokePath (lineThrough (shortTermPoints (outcome.after), axes, -200.0f), juce::PathStrokeType (1.8f));

    std::vector<std::pair<double, float>> targetPoints;
    for (const auto& p : outcome.history)
        targetPoints.emplace_back (p.seconds, p.target);
    g.setColour (alpha (orange, 0xe6));
    // Here points without a target are bridged by a straight line, while the tolerance band breaks
    // off at them.
    g.strokePath (lineThrough (targetPoints, axes, absent), juce::PathStrokeType (1.2f));

    const double integrated = outcome.after.integratedLufs;
    if (std::isfinite (integrated))
    {
        g.setColour (alpha (zem::kBlue, 0xb0));
        // Dashes of 5 pixels with gaps of 5.
        for (float dx = axes.plot.getX(); dx < axes.plot.getRight(); dx += 10.0f)
            g.fillRect (dx, axes.y ((float) integrated) - 0.5f, 5.0f, 1.0f);
    }
}

/** The leveler's gain: boosts in cyan upward, cuts in orange downward. */
void drawLevelerGain (juce::Graphics& g, const Axes& axes, const Outcome& outcome)
{
    juce::Graphics::ScopedSaveState clip (g);
    g.reduceClipRegion (axes.strip.toNearestInt());
    // Two passes, one per sign, so that boosts and cuts can differ in colour. Each pass holds the
    // other sign at zero: a gain of -2 dB lies on the middle line in the boost pass and below it
    // in the cut pass.
    for (const bool boost : { true, false })
    {
        juce::Path area;
        area.startNewSubPath (axes.strip.getX(), axes.strip.getCentreY());
        for (const auto& p : outcome.history)
            if (std::isfinite (p.gain))
                area.lineTo (axes.x (p.seconds), axes.gy (boost ? std::max (p.gain, 0.0f) : std::min (p.gain, 0.0f)));
        // Returns to the zero line at the last point's time, so that closing the shape runs along
        // that line.
        area.lineTo (axes.x (outcome.history.empty() ? 0.0 : outcome.history.back().seconds), axes.strip.getCentreY());
        area.closeSubPath();
        g.setColour (alpha (boost ? zem::kCyan : orange, 0x8c));
        g.fillPath (area);
    }
}

/** The limiter's deepest reduction in each 50 ms, as an area under the zero mark. */
void drawLimiterReduction (juce::Graphics& g, const Axes& axes, const Outcome& outcome)
{
    const auto& reduction = outcome.delivery.reduction;
    juce::Graphics::ScopedSaveState clip (g);
    g.reduceClipRegion (axes.strip.toNearestInt());
    juce::Path area;
    area.startNewSubPath (axes.strip.getX(), axes.strip.getCentreY());
    // Reductions carry no times of their own and are paired with the history by index. The shorter
    // list sets the count, so neither is read past its end.
    const size_t count = std::min (reduction.size(), outcome.history.size());
    // Values go in signed, on the same scale as the gain, so a negative one is drawn downward.
    for (size_t i = 0; i < count; ++i)
        area.lineTo (axes.x (outcome.history[i].seconds), axes.gy (reduction[i]));
    area.lineTo (axes.x (count > 0 ? outcome.history[count - 1].seconds : 0.0), axes.strip.getCentreY());
    area.closeSubPath();
    g.setColour (alpha (zem::kBlue, 0xc0));
    g.fillPath (area);
}

/** The gain strip: its backdrop, the leveler's gain, the limiter's work, the zero mark and the dB scale. */
void drawGainStrip (juce::Graphics& g, const Axes& axes, const Outcome& outcome)
{
    g.setColour (alpha (zem::kBg, 0x8c));
    g.fillRoundedRectangle (axes.strip, 4.0f);
    drawLevelerGain (g, axes, outcome);
    if (outcome.delivery.done && ! outcome.delivery.reduction.empty())
        drawLimiterReduction (g, axes, outcome);
    // The zero mark comes after the areas, which would otherwise cover it.
    g.setColour (alpha (zem::kCream, 0x99));
    g.fillRect (axes.strip.getX(), axes.strip.getCentreY() - 0.5f, axes.strip.getWidth(), 1.0f);
    g.setColour (alpha (zem::kCream, 0x80));
    g.setFont (font (11.0f));
    const float r = axes.gainRange;
    // The outer labels sit at the labelled gain, not at the strip's edge, so a label and a curve
    // at the same height mean the same gain.
    for (const auto& [label, ly] : { std::pair<juce::String, float> { "+" + juce::String (r, 1), axes.gy (r) },
                                     { "0", axes.strip.getCentreY() },
                                     { "-" + juce::String (r, 1), axes.gy (-r) } })
        g.drawText (label, juce::Rectangle<float> (axes.plot.getX() - 40, ly - 7, 34, 14),
                    juce::Justification::centredRight, false);
}

/** What each colour stands for, over the plot and the strip. */
void drawLegend (juce::Graphics& g, const Axes& axes, const Outcome& outcome)
{
    g.setFont (font (11.0f, true));
    const auto legend = [&] (const juce::String& text, juce::Colour colour, float x, float w)
    {
        g.setColour (colour);
        g.drawText (text, juce::Rectangle<float> (axes.plot.getX() + x, axes.plot.getY() + 2, w, 13),
                    juce::Justification::centredLeft, false);
    };
    legend ("IN", alpha (zem::kCream, 0x8c), 6, 24);
    legend ("OUT", zem::kCyan, 30, 34);
    // Shows the tolerance that drawToleranceBand() used, so the text and the band agree.
    legend ("TARGET +/- " + juce::String (outcome.tolerance, 1) + " dB", orange, 70, 150);
    legend ("OUT INTEGRATED", zem::kBlue, 224, 120);
    g.setColour (alpha (zem::kCream, 0x8c));
    g.drawText ("GAIN dB", juce::Rectangle<float> (axes.strip.getX() + 6, axes.strip.getY() + 2, 80, 13),
                juce::Justification::centredLeft, false);
    const auto& delivery = outcome.delivery;
    if (delivery.done)
    {
        // The delivery gain is one number for the whole file: said, not drawn (it would flatten the strip).
        g.setColour (zem::kBlue);
        g.drawText ("LIMITER", juce::Rectangle<float> (axes.strip.getX() + 70, axes.strip.getY() + 2, 70, 13),
                    juce::Justification::centredLeft, false);
        g.setColour (alpha (zem::kCream, 0x8c));
        // The plus sign is added by hand, as a negative number brings its own minus: 3.2 reads
        // "+3.2 dB" and -1.5 reads "-1.5 dB".
        g.drawText ("DELIVERY GAIN " + juce::String (delivery.gainDb >= 0.0 ? "+" : "") +
                        juce::String (delivery.gainDb, 1) + " dB",
                    juce::Rectangle<float> (axes.strip.getX() + 140, axes.strip.getY() + 2, 200, 13),
                    juce::Justification::centredLeft, false);
    }
}
}   // namespace

juce::Image renderPlot (const Outcome& outcome, const juce::String& title, int width, int height)
{
    // A software image keeps its pixels in ordinary memory, so drawing does not depend on a window
    // or a native graphics context.
    juce::Image image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    const auto W = (float) width, H = (float) height;
    g.fillAll (zem::kBg);
    drawHeader (g, outcome, title, W);

    // Leaves 34 pixels above for the header and a margin of 10 on the other three sides.
    const juce::Rectangle<float> panel (10, 34, W - 20, H - 44);
    g.setColour (alpha (zem::kPanel, 0xff));
    g.fillRoundedRectangle (panel, 8.0f);
    const Axes axes = axesFor (outcome, panel);
    drawGrids (g, axes);
    {
        // The clip holds the band and curves inside the plot. It ends with this block, since the
        // gain strip and its labels lie outside that area.
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (axes.plot.toNearestInt());
        drawToleranceBand (g, axes, outcome);
        drawLoudnessCurves (g, axes, outcome);
    }
    drawGainStrip (g, axes, outcome);
    // Drawn last, so that no curve runs over the text.
    drawLegend (g, axes, outcome);
    return image;
}
}   // namespace cli
