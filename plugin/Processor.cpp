#include "plugin/Processor.h"

#include "zem/Editor.h"
#include "zem/Palette.h"
#include "zem/ScaledEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <limits>

namespace
{
// Loudness thresholds of the gate, in LUFS and dB.
constexpr float absoluteGateLufs = -50.0f;
constexpr float relativeGateDb = 15.0f;

// A detector input beyond this magnitude (about +120 dBFS), or one that is not a number at all, is measured
// as silence: it would otherwise overflow the squared sum or stick in the filter states for good. The audio
// itself still passes through untouched but for the gain.
constexpr float measurableLimit = 1.0e6f;

inline float measurable (float x) noexcept
{
    return std::abs (x) <= measurableLimit ? x : 0.0f;
}

// Below this rate the shelf's design frequency passes Nyquist and the filter would be unstable.
constexpr double lowestDesignRate = 4000.0;

void setShelf (Biquad& f, double fs)
{
    const double K = std::tan (juce::MathConstants<double>::pi * 1681.974450955533 / fs);
    const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
    const double a0 = 1.0 + K / Q + K * K;
    f.b0 = (float) ((Vh + Vb * K / Q + K * K) / a0);
    f.b1 = (float) (2.0 * (K * K - Vh) / a0);
    f.b2 = (float) ((Vh - Vb * K / Q + K * K) / a0);
    f.a1 = (float) (2.0 * (K * K - 1.0) / a0);
    f.a2 = (float) ((1.0 - K / Q + K * K) / a0);
}

void setHighPass (Biquad& f, double fs)
{
    const double K = std::tan (juce::MathConstants<double>::pi * 38.13547087602444 / fs);
    const double Q = 0.5003270373238773;
    const double a0 = 1.0 + K / Q + K * K;
    f.b0 = (float) (1.0 / a0);
    f.b1 = (float) (-2.0 / a0);
    f.b2 = (float) (1.0 / a0);
    f.a1 = (float) (2.0 * (K * K - 1.0) / a0);
    f.a2 = (float) ((1.0 - K / Q + K * K) / a0);
}
} // namespace

//==============================================================================
TarmenoProcessor::TarmenoProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "ZEMTarmeno", layout())
{
    bypassValue = apvts.getRawParameterValue ("bypass");
    autoValue = apvts.getRawParameterValue ("auto");
    targetValue = apvts.getRawParameterValue ("target");
    tolValue = apvts.getRawParameterValue ("tol");
    rangeValue = apvts.getRawParameterValue ("range");
    speedValue = apvts.getRawParameterValue ("speed");
}

juce::AudioProcessorValueTreeState::ParameterLayout TarmenoProcessor::layout()
{
    using Float = juce::AudioParameterFloat;
    using Choice = juce::AudioParameterChoice;
    auto withLabel = [] (const char* label) { return juce::AudioParameterFloatAttributes().withLabel (label); };

    juce::AudioProcessorValueTreeState::ParameterLayout params;
    params.add (std::make_unique<Choice> (juce::ParameterID { "bypass", 1 }, "Bypass",
                                          juce::StringArray { "Active", "Bypass" }, 0));
    params.add (std::make_unique<Float> (juce::ParameterID { "target", 1 }, "Target",
                                         juce::NormalisableRange<float> (-36.0f, -8.0f, 0.1f, 1.0f), -18.0f,
                                         withLabel ("LUFS")));
    params.add (std::make_unique<Float> (juce::ParameterID { "tol", 1 }, "Tolerance",
                                         juce::NormalisableRange<float> (0.0f, 8.0f, 0.1f, 1.0f), 3.0f,
                                         withLabel ("dB")));
    params.add (std::make_unique<Float> (juce::ParameterID { "range", 1 }, "Range",
                                         juce::NormalisableRange<float> (0.0f, 12.0f, 0.1f, 1.0f), 3.0f,
                                         withLabel ("dB")));
    params.add (std::make_unique<Float> (juce::ParameterID { "speed", 1 }, "Speed",
                                         juce::NormalisableRange<float> (30.0f, 1000.0f, 1.0f, 0.4f), 250.0f,
                                         withLabel ("ms")));
    params.add (std::make_unique<Choice> (juce::ParameterID { "auto", 1 }, "Auto Target",
                                          juce::StringArray { "Off", "On" }, 1));
    return params;
}

//==============================================================================
bool TarmenoProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

void TarmenoProcessor::designFilters (double fs)
{
    const double designRate = std::max (fs, lowestDesignRate);
    for (auto* chain : { &inputWeighting[0], &inputWeighting[1], &outputWeighting[0], &outputWeighting[1] })
    {
        setShelf (chain->shelf, designRate);
        setHighPass (chain->highPass, designRate);
    }
}

void TarmenoProcessor::resetEngine()
{
    for (auto* chain : { &inputWeighting[0], &inputWeighting[1], &outputWeighting[0], &outputWeighting[1] })
        for (auto* f : { &chain->shelf, &chain->highPass })
            f->z1 = f->z2 = 0.0f;

    fastMeanSquare = longMeanSquare = slowMeanSquare = outputMeanSquare = 0.0f;
    primed = false;
    gateHoldCounter = 0;
    gatedSeconds = 0.0;
    gainDb = 0.0f;

    for (int i = 0; i < historySize; ++i)
    {
        historyInput[(size_t) i].store (historyNoData, std::memory_order_relaxed);
        historyOutput[(size_t) i].store (historyNoData, std::memory_order_relaxed);
        historyGain[(size_t) i].store (0.0f, std::memory_order_relaxed);
        historyTarget[(size_t) i].store (historyNoData, std::memory_order_relaxed);
    }
    historyCounter = 0;
    std::atomic_thread_fence (std::memory_order_release);
}

void TarmenoProcessor::prepareToPlay (double newSampleRate, int)
{
    // A host that reports no usable rate gets the rate the processor starts with.
    const double fs = std::isfinite (newSampleRate) && newSampleRate >= 1.0 ? newSampleRate : 48000.0;
    designFilters (fs);
    sampleRate = fs;
    resetEngine();
    setLatencySamples (0);
}

//==============================================================================
void TarmenoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    const int nCh = std::min (numChannels, 2);
    const int n = buffer.getNumSamples();
    float* ch0 = nCh > 0 ? buffer.getWritePointer (0) : nullptr;
    float* ch1 = nCh > 1 ? buffer.getWritePointer (1) : nullptr;

    // Parameter snapshot for the block.
    const bool bypass = bypassValue->load() > 0.5f;
    const bool autoTarget = autoValue->load() > 0.5f;
    const float target = targetValue->load();
    const float tol = tolValue->load();
    const float range = rangeValue->load();
    const float speed = speedValue->load();

    // Per-block constants.
    const double fs = sampleRate;
    const double speedSamples = (double) (0.001f * speed) * fs;
    const float aFast = std::exp (-1.0f / (float) speedSamples);
    const float aSlow = std::exp (-1.0f / (float) (6.0 * speedSamples));
    const double tLong = juce::jlimit (0.4, 20.0, gatedSeconds);
    const float aLong = std::exp (-1.0f / (float) (tLong * fs));
    const bool primeNow = gatedSeconds > 0.3;
    const int holdLimit = (int) (4.0 * fs);
    const float aDown = std::exp (-1.0f / (float) (0.5 * speedSamples));
    const float aUp = std::exp (-1.0f / (float) (4.0 * speedSamples));
    const int interval = (int) (0.05 * fs);
    const float bFast = 1.0f - aFast, bSlow = 1.0f - aSlow, bLong = 1.0f - aLong;
    const float bDown = 1.0f - aDown, bUp = 1.0f - aUp;

    int gatedCount = 0;
    float effTarget = -70.0f;
    float gainLinear = 1.0f;
    float gainForLinear = std::numeric_limits<float>::quiet_NaN();   // forces the first computation

    for (int i = 0; i < n; ++i)
    {
        // Detector input step.
        const float x0 = ch0 != nullptr ? ch0[i] : 0.0f;
        const float x1 = ch1 != nullptr ? ch1[i] : 0.0f;
        float s = 0.0f;
        if (ch0 != nullptr)
        {
            const float y0 = inputWeighting[0].step (measurable (x0));
            s = y0 * y0;
        }
        if (ch1 != nullptr)
        {
            const float y1 = inputWeighting[1].step (measurable (x1));
            s = s + y1 * y1;
        }
        fastMeanSquare = aFast * fastMeanSquare + bFast * s;
        const float L = toLufs (fastMeanSquare);

        bool open = false;
        bool update = false;
        if (! (L > absoluteGateLufs))
        {
            gateHoldCounter = 0;
        }
        else if (! primed)
        {
            gateHoldCounter = 0;
            primed = primeNow;
            longMeanSquare = aLong * fastMeanSquare + bLong * s;
            slowMeanSquare = aSlow * fastMeanSquare + bSlow * s;
            ++gatedCount;
            open = true;
        }
        else if (L > toLufs (longMeanSquare) - relativeGateDb)
        {
            gateHoldCounter = 0;
            update = true;
        }
        else
        {
            update = gateHoldCounter >= holdLimit;
            if (gateHoldCounter < std::numeric_limits<int>::max())
                ++gateHoldCounter;
        }
        if (update)
        {
            longMeanSquare = aLong * longMeanSquare + bLong * s;
            slowMeanSquare = aSlow * slowMeanSquare + bSlow * s;
            ++gatedCount;
            open = true;
        }

        // Gain decision and smoothing.
        effTarget = autoTarget ? toLufs (longMeanSquare) : target;
        if (open && ! (autoTarget && ! primed) && ! bypass)
        {
            const float e = L - effTarget - tol;
            float want = e > 0.0f ? -e : std::max (0.0f, effTarget - tol - toLufs (slowMeanSquare));
            want = want < -range ? -range : std::min (range, want);
            if (gainDb > want)
                gainDb = gainDb * aDown + bDown * want;
            else
                gainDb = gainDb * aUp + bUp * want;
        }
        else if (bypass)
        {
            gainDb = 0.0f;
        }

        // Apply. While bypassed the samples are left as they are, so even subnormals pass bit for bit.
        if (gainDb != gainForLinear)
        {
            gainForLinear = gainDb;
            gainLinear = gainDb > -100.0f ? std::pow (10.0f, gainDb * 0.05f) : 0.0f;
        }
        const float out0 = bypass ? x0 : x0 * gainLinear;
        const float out1 = bypass ? x1 : x1 * gainLinear;
        if (! bypass)
        {
            if (ch0 != nullptr) ch0[i] = out0;
            if (ch1 != nullptr) ch1[i] = out1;
        }

        // Detector output step.
        float so = 0.0f;
        if (ch0 != nullptr)
        {
            const float y0 = outputWeighting[0].step (measurable (out0));
            so = y0 * y0;
        }
        if (ch1 != nullptr)
        {
            const float y1 = outputWeighting[1].step (measurable (out1));
            so = so + y1 * y1;
        }
        outputMeanSquare = aFast * outputMeanSquare + bFast * so;

        // History step.
        if (++historyCounter >= interval)
        {
            const int w = historyWrite.load (std::memory_order_relaxed);
            const float recordedTarget = primed ? effTarget : (autoTarget ? historyNoData : effTarget);
            historyInput[(size_t) w].store (L, std::memory_order_relaxed);
            historyOutput[(size_t) w].store (toLufs (outputMeanSquare), std::memory_order_relaxed);
            historyGain[(size_t) w].store (gainDb, std::memory_order_relaxed);
            historyTarget[(size_t) w].store (recordedTarget, std::memory_order_relaxed);
            historyWrite.store ((w + 1) % historySize, std::memory_order_release);
            historyCounter = 0;
        }
    }

    gatedSeconds += gatedCount / fs;

    for (int c = 2; c < numChannels; ++c)
        buffer.clear (c, 0, n);

    meterGainDb.store (gainDb);
    meterTarget.store (effTarget);
}

//==============================================================================
juce::String TarmenoProcessor::meterGainText() const
{
    const float g = meterGainDb.load();
    return (g >= 0.0f ? "+" : "") + juce::String (g, 1) + " dB";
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
        return "Target (auto) " + juce::String (meterTarget.load(), 1);
    return "Target";
}

//==============================================================================
void TarmenoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = apvts.copyState();
    if (! state.isValid())
        return;
    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void TarmenoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr)
        return;
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    // Keep the tree's own type whatever the letter case of the stored tag, and give every parameter a value
    // that is a finite number: a missing or non-finite one keeps the parameter where it is.
    juce::ValueTree restored (apvts.state.getType());
    restored.copyPropertiesAndChildrenFrom (juce::ValueTree::fromXml (*xml), nullptr);

    for (auto* param : getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        if (ranged == nullptr)
            continue;
        const auto& id = ranged->getParameterID();
        auto child = restored.getChildWithProperty ("id", id);
        const auto current = ranged->convertFrom0to1 (ranged->getValue());
        if (! child.isValid())
        {
            child = juce::ValueTree ("PARAM");
            child.setProperty ("id", id, nullptr);
            child.setProperty ("value", current, nullptr);
            restored.appendChild (child, nullptr);
        }
        else if (! child.hasProperty ("value") || ! std::isfinite ((double) child.getProperty ("value")))
        {
            child.setProperty ("value", current, nullptr);
        }
    }

    apvts.replaceState (restored);
}

//==============================================================================
namespace
{
/** The last 30 seconds of leveling under the controls: loudness in and out, the target window and the gain. */
class LevelerGraph final : public juce::Component,
                           private juce::Timer
{
public:
    explicit LevelerGraph (TarmenoProcessor& p) : processor (p)
    {
        setComponentID ("levelerGraph");
        setInterceptsMouseClicks (false, false);
        startTimer (50);   // 20 redraws a second, one per history point
    }

    ~LevelerGraph() override = default;

    void paint (juce::Graphics& g) override
    {
        constexpr int points = TarmenoProcessor::historySize;
        constexpr float absent = TarmenoProcessor::historyAbsent;
        const juce::Colour orange { 0xffff9f43 };
        const auto cream = [] (int alpha) { return zem::kCream.withAlpha ((juce::uint8) alpha); };
        const auto plainFont = juce::Font (juce::FontOptions (10.5f));
        const auto boldFont = juce::Font (juce::FontOptions (10.5f, juce::Font::bold));

        // Geometry. Every size clamps at zero, so a tiny component still paints.
        const float W = (float) getWidth(), H = (float) getHeight();
        const float Bw = std::max (W - 20.0f, 0.0f), Bh = std::max (H - 16.0f, 0.0f);
        const float gutter = std::min (Bw, 34.0f);
        const float stripH = 0.36f * Bh;
        const float plotX = gutter + 20.0f, plotY = 14.0f;
        const float plotW = (Bw - gutter) - std::min (Bw - gutter, 6.0f);
        const float plotH = (Bh - stripH) - std::min (Bh - stripH, 14.0f);
        const float plotRight = plotX + plotW, plotBottom = plotY + plotH;
        const float stripY = 14.0f + (Bh - stripH), stripBottom = stripY + stripH;
        const float centre = stripY + stripH / 2.0f, half = stripH / 2.0f;
        const juce::Rectangle<float> plot { plotX, plotY, plotW, plotH };
        const juce::Rectangle<float> strip { plotX, stripY, plotW, stripH };

        // Scales. The rings are read from the oldest point (k = 0) to the newest (k = 599).
        const int hw = processor.historyWrite.load (std::memory_order_acquire);
        const auto slot = [hw] (int k) { return (size_t) ((hw + k) % points); };
        const float nT = processor.historyTarget[slot (points - 1)].load (std::memory_order_relaxed);
        const bool hasTarget = nT > absent;
        const float T = hasTarget ? nT : -20.0f;
        const float yMin = T - 24.0f, yMax = T + 14.0f;
        const auto y = [=] (float v) { return plotBottom - juce::jlimit (0.0f, 1.0f, (v - yMin) / 38.0f) * plotH; };
        const auto px = [=] (int k) { return plotX + (float) k * plotW / (float) (points - 1); };
        const float tol = processor.apvts.getRawParameterValue ("tol")->load();
        const float r = std::max (processor.apvts.getRawParameterValue ("range")->load(), 1.0f);
        const float gScale = std::max (r, 3.0f) * 1.15f;
        const auto gy = [=] (float gain) { return centre - juce::jlimit (-1.0f, 1.0f, gain / gScale) * half; };

        // Panel.
        g.setColour (zem::kPanel.withAlpha ((juce::uint8) 0x99));
        g.fillRoundedRectangle ({ 10.0f, 6.0f, std::max (W - 20.0f, 0.0f), std::max (H - 12.0f, 0.0f) }, 8.0f);
        g.setFont (plainFont);

        // Loudness grid every 6 dB, labelled in the gutter.
        for (int d = 6 * (int) std::ceil (yMin / 6.0f); d < (int) yMax; d += 6)
        {
            const float yd = y ((float) d);
            if (plotW > 0.0f)
            {
                g.setColour (cream (0x14));
                g.fillRect (juce::Rectangle<float> { plotX, (float) (int) yd, plotW, 1.0f });
            }
            g.setColour (cream (0x80));
            g.drawText (juce::String (d), juce::Rectangle<float> { plotX - 36.0f, yd - 7.0f, 30.0f, 14.0f },
                        juce::Justification::centredRight, true);
        }

        // Time grid every 5 s; the lines run through the plot, the time labels and the gain strip.
        for (int s = 5; s <= 25; s += 5)
        {
            const float xs = plotRight - (float) s * plotW / 30.0f;
            if (Bh > 0.0f)
            {
                g.setColour (cream (0x12));
                g.fillRect (juce::Rectangle<float> { (float) (int) xs, 14.0f, 1.0f, Bh });
            }
            g.setColour (cream (0x66));
            g.drawText ("-" + juce::String (s) + " s", juce::Rectangle<float> { xs - 20.0f, plotBottom + 1.0f, 40.0f, 12.0f },
                        juce::Justification::centred, true);
        }

        {
            const juce::Graphics::ScopedSaveState clipped (g);
            g.reduceClipRegion (plot.toNearestInt());

            if (hasTarget)
            {
                g.setColour (orange.withAlpha ((juce::uint8) 0x1a));
                g.fillRect (juce::Rectangle<float> { plotX, y (nT + tol), plotW, y (nT - tol) - y (nT + tol) });
            }

            juce::Path input;
            input.startNewSubPath (plotX, plotBottom);
            for (int k = 0; k < points; ++k)
                input.lineTo (px (k), y (processor.historyInput[slot (k)].load (std::memory_order_relaxed)));
            input.lineTo (plotRight, plotBottom);
            input.closeSubPath();
            g.setColour (cream (0x21));
            g.fillPath (input);

            // Points without data are skipped and the line bridges the gap.
            const auto line = [&] (const std::array<std::atomic<float>, points>& ring)
            {
                juce::Path path;
                bool started = false;
                for (int k = 0; k < points; ++k)
                {
                    const float v = ring[slot (k)].load (std::memory_order_relaxed);
                    if (! (v > absent))
                        continue;
                    if (started)
                        path.lineTo (px (k), y (v));
                    else
                        path.startNewSubPath (px (k), y (v));
                    started = true;
                }
                return path;
            };
            g.setColour (zem::kCyan);
            g.strokePath (line (processor.historyOutput),
                          juce::PathStrokeType (1.8f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
            g.setColour (orange.withAlpha ((juce::uint8) 0xe6));
            g.strokePath (line (processor.historyTarget),
                          juce::PathStrokeType (1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
        }

        if (hasTarget)
        {
            g.setFont (boldFont);
            g.setColour (orange);
            g.drawText ("TARGET " + juce::String (nT, 1),
                        juce::Rectangle<float> { plotRight - 110.0f, y (nT + tol) - 15.0f, 106.0f, 13.0f },
                        juce::Justification::centredRight, true);
        }

        // Gain strip: boosts rise from the zero line in cyan, cuts hang below it in orange.
        g.setColour (zem::kBg.withAlpha ((juce::uint8) 0x8c));
        g.fillRoundedRectangle (strip, 4.0f);
        {
            const juce::Graphics::ScopedSaveState clipped (g);
            g.reduceClipRegion (strip.toNearestInt());

            const auto area = [&] (float sign)
            {
                juce::Path path;
                path.startNewSubPath (plotX, centre);
                for (int k = 0; k < points; ++k)
                {
                    const float gain = processor.historyGain[slot (k)].load (std::memory_order_relaxed);
                    path.lineTo (px (k), gy (sign > 0.0f ? std::max (gain, 0.0f) : std::min (gain, 0.0f)));
                }
                path.lineTo (plotRight, centre);
                path.closeSubPath();
                return path;
            };
            g.setColour (zem::kCyan.withAlpha ((juce::uint8) 0x8c));
            g.fillPath (area (1.0f));
            g.setColour (orange.withAlpha ((juce::uint8) 0x8c));
            g.fillPath (area (-1.0f));
        }

        g.setColour (cream (0x99));
        g.fillRect (juce::Rectangle<float> { plotX, centre - 0.5f, plotW, 1.0f });

        // Dashed marks at the range's two limits.
        if (plotRight > plotX)
        {
            g.setColour (cream (0x40));
            for (float level : { r, -r })
                for (float dx = plotX; dx < plotRight; dx += 6.0f)
                    g.fillRect (juce::Rectangle<float> { dx, gy (level), 2.0f, 1.0f });
        }

        g.setFont (plainFont);
        g.setColour (cream (0x80));
        const auto gainLabel = [&] (const juce::String& text, float ly)
        {
            g.drawText (text, juce::Rectangle<float> { plotX - 36.0f, ly - 7.0f, 30.0f, 14.0f },
                        juce::Justification::centredRight, true);
        };
        gainLabel ("+" + juce::String (r, 1), gy (r));
        gainLabel ("0", centre);
        gainLabel ("-" + juce::String (r, 1), gy (-r));

        // Legend and the current gain, which sits on the side of the zero line away from its own area.
        g.setFont (boldFont);
        g.setColour (cream (0x8c));
        g.drawText ("IN", juce::Rectangle<float> { plotX + 6.0f, 16.0f, 30.0f, 13.0f }, juce::Justification::centredLeft, true);
        g.setColour (zem::kCyan);
        g.drawText ("OUT", juce::Rectangle<float> { plotX + 30.0f, 16.0f, 40.0f, 13.0f }, juce::Justification::centredLeft, true);
        const float gain = processor.meterGainDb.load();
        const bool boost = gain >= 0.0f;
        g.setColour (boost ? zem::kCyan : orange);
        g.drawText ("GAIN " + juce::String (boost ? "+" : "") + juce::String (gain, 1) + " dB",
                    juce::Rectangle<float> { plotX + 6.0f, boost ? stripBottom - 17.0f : stripY + 4.0f, 120.0f, 13.0f },
                    juce::Justification::centredLeft, true);
    }

private:
    void timerCallback() override { repaint(); }

    TarmenoProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelerGraph)
};

//==============================================================================
/** The processor's own window: the parameter editor with the leveler graph under it. */
class LevelerWindow final : public juce::AudioProcessorEditor
{
public:
    LevelerWindow (TarmenoProcessor& p, std::unique_ptr<zem::Editor> parameterEditor)
        : juce::AudioProcessorEditor (p), editor (std::move (parameterEditor)), graph (p)
    {
        addAndMakeVisible (*editor);
        addAndMakeVisible (graph);
        setSize (editor->getWidth(), editor->getHeight() + 250);
    }

    ~LevelerWindow() override = default;

    void paint (juce::Graphics& g) override { g.fillAll (zem::kBg); }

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
} // namespace

//==============================================================================
juce::AudioProcessorEditor* TarmenoProcessor::createEditor()
{
    auto editor = std::make_unique<zem::Editor> (*this, apvts,
                                                 juce::StringArray { "!bypass", "target", "tol", "range", "speed", "auto" },
                                                 "Tarmeno", "Gain",
                                                 [this] { return meterGain(); },
                                                 [this] { return meterGainText(); });
    editor->gainRange = [this] { return meterGainRange(); };
    // The target knob is the user's only in manual mode; in auto mode its caption shows the measured target.
    editor->enableRules.push_back ({ "target", [this] { return targetIsManual(); }, -1 });
    editor->labelSources.emplace_back ("target", [this] { return targetLabel(); });

    return new zem::ScaledEditor (*this, new LevelerWindow (*this, std::move (editor)));
}
