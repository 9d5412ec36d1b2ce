#include "plugin/Processor.h"
#include "plugin/GraphLayout.h"
#include "plugin/Parameters.h"
#include "plugin/StateCodec.h"

#include "zem/Editor.h"
#include "zem/Palette.h"
#include "zem/RefreshTimer.h"
#include "zem/ScaledEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

//==============================================================================
TarmenoProcessor::TarmenoProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "ZEMTarmeno", layout())
{
    bypassValue = apvts.getRawParameterValue (parameters::bypass.id);
    autoValue = apvts.getRawParameterValue (parameters::autoTarget.id);
    targetValue = apvts.getRawParameterValue (parameters::target.id);
    tolValue = apvts.getRawParameterValue (parameters::tol.id);
    rangeValue = apvts.getRawParameterValue (parameters::range.id);
    speedValue = apvts.getRawParameterValue (parameters::speed.id);

    // The framework keeps each default off its steps, both in the raw value the audio thread reads and in the
    // tree that is saved (the skewed speed gives 249.99998 ms). Both are put on the steps, so a fresh instance
    // levels with and saves exactly its defaults; no host listens yet.
    for (auto* param : getParameters())
    {
        auto& ranged = static_cast<juce::RangedAudioParameter&> (*param);
        ranged.setValueNotifyingHost (ranged.getDefaultValue());
        apvts.state.getChildWithProperty ("id", ranged.getParameterID())
            .setProperty ("value", ranged.convertFrom0to1 (ranged.getDefaultValue()), nullptr);
    }
}

juce::AudioProcessorValueTreeState::ParameterLayout TarmenoProcessor::layout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout params;
    for (const auto* spec : parameters::all)
    {
        const juce::ParameterID id { spec->id, 1 };
        if (spec->isSwitch())
            params.add (std::make_unique<juce::AudioParameterChoice> (
                id, spec->name, juce::StringArray { spec->choices[0], spec->choices[1] }, (int) spec->defaultValue));
        else
            params.add (std::make_unique<juce::AudioParameterFloat> (
                id, spec->name, juce::NormalisableRange<float> (spec->min, spec->max, spec->step, spec->skew),
                spec->defaultValue, juce::AudioParameterFloatAttributes().withLabel (spec->unit)));
    }
    return params;
}

//==============================================================================
bool TarmenoProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

void TarmenoProcessor::prepareToPlay (double newSampleRate, int)
{
    // A host that reports no usable rate gets the rate the processor starts with (the engine's rule).
    engine.prepare (newSampleRate);
    setLatencySamples (0);
}

//==============================================================================
juce::String TarmenoProcessor::meterGainText() const
{
    return gainText.of (meterGainDb.load(),
                        [] (float g) { return (g >= 0.0f ? "+" : "") + juce::String (g, 1) + " dB"; });
}

float TarmenoProcessor::meterGainRange() const noexcept
{
    return std::max (rangeValue->load(), 1.0f);
}

bool TarmenoProcessor::targetIsManual() const noexcept
{
    return autoValue->load() < 0.5f;
}

juce::String TarmenoProcessor::targetLabel() const
{
    if (autoValue->load() > 0.5f)
        return autoTargetText.of (meterTarget.load(),
                                  [] (float target) { return "Target (auto) " + juce::String (target, 1); });
    return "Target";
}

//==============================================================================
// A VST3 host bypasses with the one parameter flagged as bypass. Without one named here the wrapper adds a
// second "Bypass" of its own: hosts then list two, the host's switch skips processBlock (meters and history
// stop) and lives outside the saved state, and the editor's switch never shows it. Named here, the host's
// switch is "bypass" itself. Not in LV2: its wrapper writes the host's "enabled" port into a named parameter
// at every block, which would undo a "Bypass" set in the editor or restored from a session.
juce::AudioProcessorParameter* TarmenoProcessor::getBypassParameter() const
{
    return wrapperType == wrapperType_VST3 ? apvts.getParameter (parameters::bypass.id) : nullptr;
}

void TarmenoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    state_codec::write (apvts.copyState(), destData);
}

void TarmenoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = state_codec::parse (data, sizeInBytes);
    if (xml == nullptr)
        return;
    const auto restored = state_codec::rebuild (*xml, apvts);
    if (restored.isValid())
        apvts.replaceState (restored);
}

//==============================================================================
namespace
{
/** The last 30 seconds of leveling under the controls: loudness in and out, the target window and the gain. */
class LevelerGraph final : public juce::Component
{
public:
    /** `behind`: the opaque colour the graph is drawn over (the window's background). */
    LevelerGraph (TarmenoProcessor& p, juce::Colour behind)
        : processor (p),
          background (behind)
    {
        setComponentID ("levelerGraph");
        setInterceptsMouseClicks (false, false);
        looks.start (
            juce::roundToInt (History::intervalSeconds * 1000.0));   // looks for changes once per history point
    }

    /** The component property that, set to false, has the unchanging layers drawn directly on every paint (the
        tests compare both ways). */
    static constexpr const char* cacheProperty = "cacheUnchangingLayers";

    ~LevelerGraph() override = default;

    /** The part of the graph that every paint covers with opaque pixels (its unchanging layers' area). */
    juce::Rectangle<int> opaqueArea() const
    {
        return unchangingArea (GraphLayout ((float) getWidth(), (float) getHeight()));
    }

    void paint (juce::Graphics& g) override
    {
        const GraphLayout layout ((float) getWidth(), (float) getHeight());
        const auto reading = read();
        paintUnchanging (g, layout);
        paintLoudnessGrid (g, layout, reading);
        paintLoudness (g, layout, reading);
        paintGainStrip (g, layout, reading);
        paintLegend (g, layout);
    }

private:
    static constexpr int points = TarmenoProcessor::historySize;
    static_assert (points == GraphLayout::points);

    /** What one paint reads of the processor: the history's newest point, the target and two parameters. */
    struct Reading
    {
        int write;            // the ring slot of the oldest point
        float newestTarget;   // LUFS, or at most historyAbsent
        bool hasTarget;
        float axisTarget;   // the target the loudness axis centres on, LUFS
        float tol, range;   // dB; range at least 1

        float loudnessY (const GraphLayout& layout, float lufs) const noexcept
        {
            return layout.loudnessY (lufs, axisTarget);
        }
        /** The slot of point k, read from the oldest (k = 0) to the newest (k = points - 1). */
        size_t slot (int k) const noexcept { return (size_t) ((write + k) % points); }
    };

    Reading read() const
    {
        Reading r {};
        r.write = processor.historyWrite.load (std::memory_order_acquire);
        r.newestTarget = processor.historyTarget[r.slot (points - 1)].load (std::memory_order_relaxed);
        r.hasTarget = r.newestTarget > TarmenoProcessor::historyAbsent;
        r.axisTarget = r.hasTarget ? r.newestTarget : GraphLayout::axisTargetWithoutTarget;
        r.tol = processor.apvts.getRawParameterValue (parameters::tol.id)->load();
        r.range = std::max (processor.apvts.getRawParameterValue (parameters::range.id)->load(), 1.0f);
        return r;
    }

    static juce::Colour cream (int alpha) { return zem::kCream.withAlpha ((juce::uint8) alpha); }
    static juce::Font plainFont() { return juce::Font (juce::FontOptions (10.5f)); }
    static juce::Font boldFont() { return juce::Font (juce::FontOptions (10.5f, juce::Font::bold)); }

    // A repaint can cover only part of the graph (the window uncovered in part, a neighbour's region): layers and
    // texts that lie wholly outside the region being painted are not built at all, as they draw nothing.
    static bool visible (juce::Graphics& g, juce::Rectangle<float> area)
    {
        return g.clipRegionIntersects (area.expanded (2.0f).getSmallestIntegerContainer());
    }
    static void drawTextIn (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> box,
                            juce::Justification justification)
    {
        if (visible (g, box))
            g.drawText (text, box, justification, true);
    }

    //==========================================================================
    // The layers that depend on the size alone: the panel over the background, the time grid every 5 s (whose
    // lines run through the plot, the time labels and the gain strip) with its labels, and the gain strip's well.
    // At a scale of 1 they are drawn once per size into an opaque image and copied from it on every paint: the
    // copy has the pixels a direct drawing would give. At other scales a copy would be resampled, so there they
    // are drawn directly.

    /** The pixels the unchanging layers cover: all of the graph from the panel's top down (the margin above it
        lies under the editor's edge). */
    juce::Rectangle<int> unchangingArea (const GraphLayout& layout) const
    {
        return getLocalBounds().withTop (std::min ((int) layout.panel().getY(), getHeight()));
    }

    void paintUnchanging (juce::Graphics& g, const GraphLayout& layout)
    {
        const auto area = unchangingArea (layout);
        if (area.isEmpty() || ! visible (g, area.toFloat()))
            return;
        const bool cached = (bool) getProperties().getWithDefault (cacheProperty, true) &&
                            std::equal_to<float>() (g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f);
        if (! cached)
        {
            drawUnchanging (g, layout);
            return;
        }
        if (unchanging.isNull() || unchangingFor != getLocalBounds())
        {
            unchanging =
                juce::Image (juce::Image::RGB, area.getWidth(), area.getHeight(), false, juce::SoftwareImageType());
            juce::Graphics ig (unchanging);
            ig.setOrigin (-area.getPosition());
            drawUnchanging (ig, layout);
            unchangingFor = getLocalBounds();
        }
        g.drawImageAt (unchanging, area.getX(), area.getY());
    }

    void drawUnchanging (juce::Graphics& g, const GraphLayout& layout) const
    {
        g.setColour (background);
        g.fillRect (unchangingArea (layout));
        g.setColour (zem::kPanel.withAlpha ((juce::uint8) 0x99));
        g.fillRoundedRectangle (layout.panel(), 8.0f);

        g.setFont (plainFont());
        for (int s = 5; s <= 25; s += 5)
        {
            const float xs = layout.plotRight - (float) s * layout.plotW / 30.0f;
            if (layout.bodyH > 0.0f)
            {
                g.setColour (cream (0x12));
                g.fillRect (juce::Rectangle<float> { (float) (int) xs, layout.plotY, 1.0f, layout.bodyH });
            }
            g.setColour (cream (0x66));
            drawTextIn (g, "-" + juce::String (s) + " s",
                        juce::Rectangle<float> { xs - 20.0f, layout.plotBottom + 1.0f, 40.0f, 12.0f },
                        juce::Justification::centred);
        }

        g.setColour (zem::kBg.withAlpha ((juce::uint8) 0x8c));
        g.fillRoundedRectangle (layout.strip(), 4.0f);
    }

    /** The loudness grid every 6 dB around the newest target, labelled in the gutter. */
    void paintLoudnessGrid (juce::Graphics& g, const GraphLayout& layout, const Reading& reading) const
    {
        g.setFont (plainFont());
        const float yMin = GraphLayout::axisBottom (reading.axisTarget),
                    yMax = GraphLayout::axisTop (reading.axisTarget);
        for (int d = 6 * (int) std::ceil (yMin / 6.0f); d < (int) yMax; d += 6)
        {
            const float yd = reading.loudnessY (layout, (float) d);
            if (layout.plotW > 0.0f)
            {
                g.setColour (cream (0x14));
                g.fillRect (juce::Rectangle<float> { layout.plotX, (float) (int) yd, layout.plotW, 1.0f });
            }
            g.setColour (cream (0x80));
            drawTextIn (g, juce::String (d), juce::Rectangle<float> { layout.plotX - 36.0f, yd - 7.0f, 30.0f, 14.0f },
                        juce::Justification::centredRight);
        }
    }

    /** The target window, the input's loudness as an area, the output's and the target's as lines, and the
        target's value over its window. */
    void paintLoudness (juce::Graphics& g, const GraphLayout& layout, const Reading& reading) const
    {
        if (visible (g, layout.plot()))
        {
            const juce::Graphics::ScopedSaveState clipped (g);
            g.reduceClipRegion (layout.plot().toNearestInt());
            paintTargetWindow (g, layout, reading);
            paintInputArea (g, layout, reading);
            g.setColour (zem::kCyan);
            g.strokePath (loudnessLine (layout, reading, processor.historyOutput),
                          juce::PathStrokeType (1.8f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
            g.setColour (zem::kOrange.withAlpha ((juce::uint8) 0xe6));
            g.strokePath (loudnessLine (layout, reading, processor.historyTarget),
                          juce::PathStrokeType (1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
        }
        paintTargetValue (g, layout, reading);
    }

    /** The newest target's window, target +- tol, as a faint band across the plot. */
    void paintTargetWindow (juce::Graphics& g, const GraphLayout& layout, const Reading& reading) const
    {
        if (! reading.hasTarget)
            return;
        const float top = reading.loudnessY (layout, reading.newestTarget + reading.tol),
                    bottom = reading.loudnessY (layout, reading.newestTarget - reading.tol);
        g.setColour (zem::kOrange.withAlpha ((juce::uint8) 0x1a));
        g.fillRect (juce::Rectangle<float> { layout.plotX, top, layout.plotW, bottom - top });
    }

    /** The input's loudness as an area down to the plot's bottom, every point drawn. */
    void paintInputArea (juce::Graphics& g, const GraphLayout& layout, const Reading& reading) const
    {
        juce::Path input;
        input.startNewSubPath (layout.plotX, layout.plotBottom);
        for (int k = 0; k < points; ++k)
        {
            const float lufs = processor.historyInput[reading.slot (k)].load (std::memory_order_relaxed);
            input.lineTo (layout.pointX (k), reading.loudnessY (layout, lufs));
        }
        input.lineTo (layout.plotRight, layout.plotBottom);
        input.closeSubPath();
        g.setColour (cream (0x21));
        g.fillPath (input);
    }

    /** A ring's loudness as a line: points without data are skipped and the line bridges the gap. */
    juce::Path loudnessLine (const GraphLayout& layout, const Reading& reading,
                             const std::array<std::atomic<float>, points>& ring) const
    {
        juce::Path path;
        bool started = false;
        for (int k = 0; k < points; ++k)
        {
            const float v = ring[reading.slot (k)].load (std::memory_order_relaxed);
            if (! (v > TarmenoProcessor::historyAbsent))
                continue;
            if (started)
                path.lineTo (layout.pointX (k), reading.loudnessY (layout, v));
            else
                path.startNewSubPath (layout.pointX (k), reading.loudnessY (layout, v));
            started = true;
        }
        return path;
    }

    /** The newest target's value, in LUFS, over the right end of its window. */
    static void paintTargetValue (juce::Graphics& g, const GraphLayout& layout, const Reading& reading)
    {
        if (! reading.hasTarget)
            return;
        const float nT = reading.newestTarget;
        g.setFont (boldFont());
        g.setColour (zem::kOrange);
        drawTextIn (g, "TARGET " + juce::String (nT, 1),
                    juce::Rectangle<float> { layout.plotRight - 110.0f,
                                             reading.loudnessY (layout, nT + reading.tol) - 15.0f, 106.0f, 13.0f },
                    juce::Justification::centredRight);
    }

    /** The gain strip: boosts rise from the zero line in cyan, cuts hang below it in orange; dashed marks at the
        range's two limits and their labels in the gutter. */
    void paintGainStrip (juce::Graphics& g, const GraphLayout& layout, const Reading& reading) const
    {
        const float r = reading.range;
        const auto gy = [&] (float gain)
        {
            return layout.gainY (gain, r);
        };
        if (visible (g, layout.strip()))
        {
            const juce::Graphics::ScopedSaveState clipped (g);
            g.reduceClipRegion (layout.strip().toNearestInt());

            const auto area = [&] (float sign)
            {
                juce::Path path;
                path.startNewSubPath (layout.plotX, layout.centre);
                for (int k = 0; k < points; ++k)
                {
                    const float gain = processor.historyGain[reading.slot (k)].load (std::memory_order_relaxed);
                    path.lineTo (layout.pointX (k), gy (sign > 0.0f ? std::max (gain, 0.0f) : std::min (gain, 0.0f)));
                }
                path.lineTo (layout.plotRight, layout.centre);
                path.closeSubPath();
                return path;
            };
            g.setColour (zem::kCyan.withAlpha ((juce::uint8) 0x8c));
            g.fillPath (area (1.0f));
            g.setColour (zem::kOrange.withAlpha ((juce::uint8) 0x8c));
            g.fillPath (area (-1.0f));
        }

        g.setColour (cream (0x99));
        g.fillRect (juce::Rectangle<float> { layout.plotX, layout.centre - 0.5f, layout.plotW, 1.0f });

        if (layout.plotRight > layout.plotX)
        {
            g.setColour (cream (0x40));
            for (float level : { r, -r })
                for (float dx = layout.plotX; dx < layout.plotRight; dx += 6.0f)
                    g.fillRect (juce::Rectangle<float> { dx, gy (level), 2.0f, 1.0f });
        }

        g.setFont (plainFont());
        g.setColour (cream (0x80));
        const auto gainLabel = [&] (const juce::String& text, float ly)
        {
            drawTextIn (g, text, juce::Rectangle<float> { layout.plotX - 36.0f, ly - 7.0f, 30.0f, 14.0f },
                        juce::Justification::centredRight);
        };
        gainLabel ("+" + juce::String (r, 1), gy (r));
        gainLabel ("0", layout.centre);
        gainLabel ("-" + juce::String (r, 1), gy (-r));
    }

    /** The legend, and the current gain, which sits on the side of the zero line away from its own area. */
    void paintLegend (juce::Graphics& g, const GraphLayout& layout) const
    {
        g.setFont (boldFont());
        g.setColour (cream (0x8c));
        drawTextIn (g, "IN", juce::Rectangle<float> { layout.plotX + 6.0f, 16.0f, 30.0f, 13.0f },
                    juce::Justification::centredLeft);
        g.setColour (zem::kCyan);
        drawTextIn (g, "OUT", juce::Rectangle<float> { layout.plotX + 30.0f, 16.0f, 40.0f, 13.0f },
                    juce::Justification::centredLeft);
        const float gain = processor.meterGainDb.load();
        const bool boost = gain >= 0.0f;
        g.setColour (boost ? zem::kCyan : zem::kOrange);
        drawTextIn (g, "GAIN " + juce::String (boost ? "+" : "") + juce::String (gain, 1) + " dB",
                    juce::Rectangle<float> { layout.plotX + 6.0f,
                                             boost ? layout.stripBottom - 17.0f : layout.stripY + 4.0f, 120.0f, 13.0f },
                    juce::Justification::centredLeft);
    }

    //==========================================================================
    /** What the graph shows, as bits: the ring's write position and its newest point, the published gain and the
        two parameters it draws. A new history point, rings cleared by a reset, a new gain or parameter value each
        change it; a new size or scale repaints the component by itself. While every point of the rings is drawn
        alike (a host running silence through the plug-in: the rings fill with the same silent point), a new
        point moves nothing on screen, and the write position is left out. */
    using Shown = std::array<std::uint32_t, 8>;
    static constexpr std::uint32_t anyWritePosition = 0xffffffffu;

    Shown shown() const
    {
        const int write = processor.historyWrite.load (std::memory_order_acquire);
        const auto newest = (size_t) ((write + points - 1) % points);
        const float values[] = { processor.historyInput[newest].load (std::memory_order_relaxed),
                                 processor.historyOutput[newest].load (std::memory_order_relaxed),
                                 processor.historyGain[newest].load (std::memory_order_relaxed),
                                 processor.historyTarget[newest].load (std::memory_order_relaxed),
                                 processor.meterGainDb.load(),
                                 tolValue.load(),
                                 rangeValue.load() };
        Shown bits {};
        bits[0] = everyPointDrawnAlike (values[3]) ? anyWritePosition : (std::uint32_t) write;
        static_assert (sizeof (values) == sizeof (std::uint32_t) * (std::tuple_size<Shown>::value - 1));
        std::memcpy (bits.data() + 1, values, sizeof (values));
        return bits;
    }

    /** True when every point of the rings is drawn as every other, as the paint draws them (the axis follows
        `newestTarget`): the input's height on the axis, the output's and the target's heights or their absence,
        and the gain. A point written while this runs can be missed: the next look sees it. */
    bool everyPointDrawnAlike (float newestTarget) const
    {
        const float axis =
            newestTarget > TarmenoProcessor::historyAbsent ? newestTarget : GraphLayout::axisTargetWithoutTarget;
        const auto drawn = [axis] (const std::array<std::atomic<float>, points>& ring, size_t slot, bool skipsAbsent)
        {
            const float v = ring[slot].load (std::memory_order_relaxed);
            return skipsAbsent && ! (v > TarmenoProcessor::historyAbsent) ? -1.0f   // not drawn at all
                                                                          : GraphLayout::loudnessHeight (v, axis);
        };
        const auto pointAt = [&] (size_t slot)
        {
            const float gain = processor.historyGain[slot].load (std::memory_order_relaxed);
            std::array<std::uint32_t, 4> bits {};
            const float heights[] = { drawn (processor.historyInput, slot, false),
                                      drawn (processor.historyOutput, slot, true),
                                      drawn (processor.historyTarget, slot, true), gain };
            std::memcpy (bits.data(), heights, sizeof (heights));
            return bits;
        };
        const auto first = pointAt (0);
        for (size_t slot = 1; slot < (size_t) points; ++slot)
            if (pointAt (slot) != first)
                return false;
        return true;
    }

    // Repaints only when something shown changed: an open window with nothing playing paints nothing.
    void look()
    {
        const auto now = shown();
        if (painted.has_value() && *painted == now)
            return;
        painted = now;
        repaint();
    }

    TarmenoProcessor& processor;
    // The two parameters the graph draws, looked up once: every look reads them.
    const std::atomic<float>& tolValue = *processor.apvts.getRawParameterValue (parameters::tol.id);
    const std::atomic<float>& rangeValue = *processor.apvts.getRawParameterValue (parameters::range.id);
    const juce::Colour background;
    std::optional<Shown> painted;         // what the last repaint was asked for
    juce::Image unchanging;               // the unchanging layers, over unchangingArea()
    juce::Rectangle<int> unchangingFor;   // the bounds they were drawn for
    zem::RefreshTimer looks { [this]
                              {
                                  look();
                              } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelerGraph)
};

//==============================================================================
/** The processor's own window: the parameter editor with the leveler graph under it. */
class LevelerWindow final : public juce::AudioProcessorEditor
{
public:
    LevelerWindow (TarmenoProcessor& p, std::unique_ptr<zem::Editor> parameterEditor)
        : juce::AudioProcessorEditor (p),
          editor (std::move (parameterEditor)),
          graph (p, zem::kBg)
    {
        setOpaque (true);   // paint() covers every pixel, so nothing behind the window needs painting
        addAndMakeVisible (*editor);
        addAndMakeVisible (graph);
        setSize (editor->getWidth(), editor->getHeight() + 250);
    }

    ~LevelerWindow() override = default;

    void paint (juce::Graphics& g) override
    {
        // The graph covers most of its area with opaque pixels: the background is not filled under them.
        g.excludeClipRegion (graph.opaqueArea() + graph.getPosition());
        g.fillAll (zem::kBg);
    }

    void resized() override
    {
        editor->setBounds (0, 0, editor->getWidth(), editor->getHeight());
        // The graph tucks 4 px under the editor's bottom edge and reaches the window's bottom edge.
        graph.setBounds (0, editor->getHeight() - 4, getWidth(), 254);
    }

private:
    std::unique_ptr<zem::Editor> editor;
    LevelerGraph graph;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelerWindow)
};
}   // namespace

//==============================================================================
juce::AudioProcessorEditor* TarmenoProcessor::createEditor()
{
    auto editor = std::make_unique<zem::Editor> (
        *this, apvts,
        // "!" makes a switch the header's bypass button; the others are knobs and switches in that order.
        juce::StringArray { juce::String ("!") + parameters::bypass.id, parameters::target.id, parameters::tol.id,
                            parameters::range.id, parameters::speed.id, parameters::autoTarget.id },
        "Tarmeno", "Gain", [this] { return meterGain(); }, [this] { return meterGainText(); });
    editor->gainRange = [this]
    {
        return meterGainRange();
    };
    // The target knob is the user's only in manual mode; in auto mode its caption shows the measured target.
    editor->enableRules.push_back ({ parameters::target.id, [this] { return targetIsManual(); }, -1 });
    editor->labelSources.emplace_back (parameters::target.id, [this] { return targetLabel(); });

    return new zem::ScaledEditor (*this, new LevelerWindow (*this, std::move (editor)));
}

//==============================================================================
void TarmenoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The parameters, read once for the block.
    LevelerEngine::Settings settings;
    settings.bypass = bypassValue->load() > 0.5f;
    settings.autoTarget = autoValue->load() > 0.5f;
    settings.targetLufs = targetValue->load();
    settings.tolDb = tolValue->load();
    settings.rangeDb = rangeValue->load();
    settings.speedMs = speedValue->load();

    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    engine.process (numChannels > 0 ? buffer.getWritePointer (0) : nullptr,
                    numChannels > 1 ? buffer.getWritePointer (1) : nullptr, n, settings);
    // Channels beyond the two it levels are silent (no layout offers them; a host may still send them).
    for (int c = 2; c < numChannels; ++c)
        buffer.clear (c, 0, n);
}
