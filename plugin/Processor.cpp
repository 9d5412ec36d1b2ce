#include "plugin/Processor.h"

#include "zem/Editor.h"
#include "zem/Palette.h"
#include "zem/ScaledEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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

/** True if the text up to `size` bytes or its first zero byte is well-formed UTF-8: every lead byte followed by
    as many continuation bytes (10xxxxxx) as it announces, none cut off by the end. */
bool isWellFormedUtf8 (const char* text, int size) noexcept
{
    for (int i = 0; i < size && text[i] != 0;)
    {
        const auto lead = (unsigned char) text[i];
        const int extra = lead < 0x80                    ? 0
                          : lead >= 0xc2 && lead < 0xe0  ? 1
                          : lead >= 0xe0 && lead < 0xf0  ? 2
                          : lead >= 0xf0 && lead <= 0xf4 ? 3
                                                         : -1;
        if (extra < 0 || i + extra >= size)
            return false;
        for (int k = 1; k <= extra; ++k)
            if (((unsigned char) text[i + k] & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

void dropTextElements (juce::XmlElement& element)
{
    element.deleteAllTextElements();
    for (auto* child : element.getChildIterator())
        dropTextElements (*child);
}

/** The XML of a state block, or null: the framework's binary wrapper ("VC2!", a byte count, the text) read with
    the framework reader's known traps avoided. Text that is not well-formed UTF-8 can make the reader run past
    its end; a processing instruction between an element's children followed by text makes it loop for ever;
    a document type can define entities that expand without bound. This processor writes none of these, so a
    block with a DTD or bad UTF-8 is ignored whole, and processing instructions (which carry nothing the state
    needs) are taken out before the text is parsed. */
std::unique_ptr<juce::XmlElement> parseStateXml (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356;   // "VC2!"
    if (data == nullptr || sizeInBytes <= 8)
        return {};
    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != magic)
        return {};
    const auto stored = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (stored <= 0)
        return {};
    const int textBytes = std::min (stored, sizeInBytes - 8);
    if (! isWellFormedUtf8 (bytes + 8, textBytes))
        return {};

    auto text = juce::String::fromUTF8 (bytes + 8, textBytes);
    if (text.containsIgnoreCase ("<!DOCTYPE") || text.containsIgnoreCase ("<!ENTITY"))
        return {};
    for (int start = text.indexOf ("<?"); start >= 0; start = text.indexOf (start, "<?"))
    {
        const int end = text.indexOf (start + 2, "?>");
        if (end < 0)
            return {};
        text = text.replaceSection (start, end + 2 - start, {});
    }
    auto xml = juce::parseXML (text);
    if (xml != nullptr)
        dropTextElements (
            *xml);   // text between elements means nothing in a state, and a value tree has no place for it
    return xml;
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
}   // namespace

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
    auto withLabel = [] (const char* label)
    {
        return juce::AudioParameterFloatAttributes().withLabel (label);
    };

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
namespace
{
/** A lower bound of toLufs (m) for m >= 0 without a logarithm, off by at most 0.27 dB.
    A float's bits read as an integer are 2^23 (e + f - 1) + 127 * 2^23 for m = 2^e * f, and f - 1 never exceeds
    log2 f on [1, 2); 0.01 dB covers every rounding of this and of toLufs itself (a few 1e-6 dB). The detector's
    mean squares are finite and never negative, since it measures only finite samples up to 1e6. */
inline float lufsLowerBound (float meanSquare) noexcept
{
    const float m = meanSquare + 1.0e-12f;
    std::uint32_t bits;
    std::memcpy (&bits, &m, sizeof bits);
    const float log2Below = (float) (std::int32_t) bits * (1.0f / 8388608.0f) - 127.0f;
    return 3.01029995f * log2Below + (-0.691f - 0.01f);
}

/** The matching upper bound: log2 f exceeds f - 1 by at most 0.0861 on [1, 2). */
inline float lufsUpperBound (float meanSquare) noexcept
{
    return lufsLowerBound (meanSquare) + (0.26f + 0.02f);
}
}   // namespace

/** What one block's loop needs that stays the same through the block. */
struct TarmenoProcessor::BlockConstants
{
    float* ch0;
    float* ch1;
    int n;
    float target, tol, range;
    float aFast, bFast, aSlow, bSlow, aLong, bLong, aDown, bDown, aUp, bUp;
    bool primeNow;
    int holdLimit, interval;
};

void TarmenoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    const int nCh = std::min (numChannels, 2);
    const int n = buffer.getNumSamples();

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
    const float aDown = std::exp (-1.0f / (float) (0.5 * speedSamples));
    const float aUp = std::exp (-1.0f / (float) (4.0 * speedSamples));

    const BlockConstants k { nCh > 0 ? buffer.getWritePointer (0) : nullptr,
                             nCh > 1 ? buffer.getWritePointer (1) : nullptr,
                             n,
                             target,
                             tol,
                             range,
                             aFast,
                             1.0f - aFast,
                             aSlow,
                             1.0f - aSlow,
                             aLong,
                             1.0f - aLong,
                             aDown,
                             1.0f - aDown,
                             aUp,
                             1.0f - aUp,
                             gatedSeconds > 0.3,
                             (int) (4.0 * fs),
                             (int) (0.05 * fs) };

    // One loop per combination of the block's constant switches, so the per-sample path carries no test of them.
    using Loop = LevelResult (TarmenoProcessor::*) (const BlockConstants&);
    static constexpr Loop loops[3][2][2] = {
        { { &TarmenoProcessor::levelBlock<0, false, false>, &TarmenoProcessor::levelBlock<0, false, true> },
          { &TarmenoProcessor::levelBlock<0, true, false>, &TarmenoProcessor::levelBlock<0, true, true> } },
        { { &TarmenoProcessor::levelBlock<1, false, false>, &TarmenoProcessor::levelBlock<1, false, true> },
          { &TarmenoProcessor::levelBlock<1, true, false>, &TarmenoProcessor::levelBlock<1, true, true> } },
        { { &TarmenoProcessor::levelBlock<2, false, false>, &TarmenoProcessor::levelBlock<2, false, true> },
          { &TarmenoProcessor::levelBlock<2, true, false>, &TarmenoProcessor::levelBlock<2, true, true> } },
    };
    const auto result = (this->*loops[nCh][bypass ? 1 : 0][autoTarget ? 1 : 0]) (k);

    gatedSeconds += result.gatedCount / fs;

    for (int c = 2; c < numChannels; ++c)
        buffer.clear (c, 0, n);

    meterGainDb.store (gainDb);
    meterTarget.store (result.effTarget);
}

template <int channels, bool bypass, bool autoTarget>
TarmenoProcessor::LevelResult TarmenoProcessor::levelBlock (const BlockConstants& k)
{
    // The state lives in locals for the loop: the stores to the channels could otherwise alias every member.
    KWeighting in0 = inputWeighting[0], in1 = inputWeighting[1], out0 = outputWeighting[0], out1 = outputWeighting[1];
    float fast = fastMeanSquare, longMs = longMeanSquare, slow = slowMeanSquare, outMs = outputMeanSquare;
    float gain = gainDb;
    bool isPrimed = primed;
    int hold = gateHoldCounter, sinceHistory = historyCounter;
    float* const ch0 = k.ch0;
    float* const ch1 = k.ch1;

    // The long loudness changes only where the gated integrators move: taken once per change, and only when read.
    // Most decisions need only to know on which side of a threshold a loudness lies; the bounds settle that
    // without a logarithm unless it lies within 0.3 dB of the threshold, and then the exact value decides.
    float longLufs = 0.0f, longLow = lufsLowerBound (longMs), longHigh = lufsUpperBound (longMs);
    bool longKnown = false;
    auto longLoudness = [&]() noexcept
    {
        if (! longKnown)
        {
            longLufs = toLufs (longMs);
            longKnown = true;
        }
        return longLufs;
    };
    auto longChanged = [&]() noexcept
    {
        longKnown = false;
        longLow = lufsLowerBound (longMs);
        longHigh = lufsUpperBound (longMs);
    };

    int gatedCount = 0;
    float gainLinear = 1.0f;
    float gainForLinear = std::numeric_limits<float>::quiet_NaN();   // forces the first computation

    for (int i = 0; i < k.n; ++i)
    {
        // Detector input step.
        float x0 = 0.0f, x1 = 0.0f, s = 0.0f;
        if constexpr (channels > 0)
        {
            x0 = ch0[i];
            const float y0 = in0.step (measurable (x0));
            s = y0 * y0;
        }
        if constexpr (channels > 1)
        {
            x1 = ch1[i];
            const float y1 = in1.step (measurable (x1));
            s = s + y1 * y1;
        }
        fast = k.aFast * fast + k.bFast * s;

        // The fast loudness L, taken only where its exact value matters.
        float L = 0.0f;
        bool knowL = false;
        auto loudness = [&]() noexcept
        {
            if (! knowL)
            {
                L = toLufs (fast);
                knowL = true;
            }
            return L;
        };
        const float low = lufsLowerBound (fast), high = lufsUpperBound (fast);
        const bool aboveAbsolute = low > absoluteGateLufs || (high > absoluteGateLufs && loudness() > absoluteGateLufs);

        bool open = false;
        bool update = false;
        if (! aboveAbsolute)
        {
            hold = 0;
        }
        else if (! isPrimed)
        {
            hold = 0;
            isPrimed = k.primeNow;
            longMs = k.aLong * fast + k.bLong * s;
            slow = k.aSlow * fast + k.bSlow * s;
            longChanged();
            ++gatedCount;
            open = true;
        }
        else if (low > longHigh - relativeGateDb ||
                 (high > longLow - relativeGateDb && loudness() > longLoudness() - relativeGateDb))
        {
            hold = 0;
            update = true;
        }
        else
        {
            update = hold >= k.holdLimit;
            if (hold < std::numeric_limits<int>::max())
                ++hold;
        }
        if (update)
        {
            longMs = k.aLong * longMs + k.bLong * s;
            slow = k.aSlow * slow + k.bSlow * s;
            longChanged();
            ++gatedCount;
            open = true;
        }

        // Gain decision and smoothing; bypass holds the gain at 0 dB and leaves the samples as they are.
        float out0v = x0, out1v = x1;
        if constexpr (bypass)
        {
            gain = 0.0f;
        }
        else
        {
            if (open && (! autoTarget || isPrimed))
            {
                // Inside the window or below it, with the slow loudness at or above the lower edge, the want is 0
                // whatever the exact loudnesses: settled from the bounds alone.
                const float targetLow = autoTarget ? longLow : k.target, targetHigh = autoTarget ? longHigh : k.target;
                float want;
                if (high - targetLow - k.tol <= -0.01f && lufsLowerBound (slow) >= targetHigh - k.tol)
                {
                    want = 0.0f;
                }
                else
                {
                    const float effTarget = autoTarget ? longLoudness() : k.target;
                    const float e = loudness() - effTarget - k.tol;
                    if (e > 0.0f)
                    {
                        want = -e;
                    }
                    else
                    {
                        // The lift is max (0, edge - slow loudness); where bounds of the slow loudness already
                        // settle it at 0 or beyond the range, the logarithm would not change the outcome.
                        const float lowerEdge = effTarget - k.tol;
                        if (lufsLowerBound (slow) >= lowerEdge)
                            want = 0.0f;
                        else if (lowerEdge - lufsUpperBound (slow) >= k.range + 0.01f)
                            want = k.range;
                        else
                            want = std::max (0.0f, lowerEdge - toLufs (slow));
                    }
                }
                want = want < -k.range ? -k.range : std::min (k.range, want);
                if (gain > want)
                    gain = gain * k.aDown + k.bDown * want;
                else
                    gain = gain * k.aUp + k.bUp * want;
            }

            if (gain != gainForLinear)
            {
                gainForLinear = gain;
                gainLinear = gain > -100.0f ? std::pow (10.0f, gain * 0.05f) : 0.0f;
            }
            out0v = x0 * gainLinear;
            out1v = x1 * gainLinear;
            if constexpr (channels > 0)
                ch0[i] = out0v;
            if constexpr (channels > 1)
                ch1[i] = out1v;
        }

        // Detector output step.
        float so = 0.0f;
        if constexpr (channels > 0)
        {
            const float y0 = out0.step (measurable (out0v));
            so = y0 * y0;
        }
        if constexpr (channels > 1)
        {
            const float y1 = out1.step (measurable (out1v));
            so = so + y1 * y1;
        }
        outMs = k.aFast * outMs + k.bFast * so;

        // History step.
        if (++sinceHistory >= k.interval)
        {
            const float effTarget = autoTarget ? longLoudness() : k.target;
            const int w = historyWrite.load (std::memory_order_relaxed);
            const float recordedTarget = isPrimed ? effTarget : (autoTarget ? historyNoData : effTarget);
            historyInput[(size_t) w].store (loudness(), std::memory_order_relaxed);
            historyOutput[(size_t) w].store (toLufs (outMs), std::memory_order_relaxed);
            historyGain[(size_t) w].store (gain, std::memory_order_relaxed);
            historyTarget[(size_t) w].store (recordedTarget, std::memory_order_relaxed);
            historyWrite.store ((w + 1) % historySize, std::memory_order_release);
            sinceHistory = 0;
        }
    }

    inputWeighting[0] = in0;
    inputWeighting[1] = in1;
    outputWeighting[0] = out0;
    outputWeighting[1] = out1;
    fastMeanSquare = fast;
    longMeanSquare = longMs;
    slowMeanSquare = slow;
    outputMeanSquare = outMs;
    gainDb = gain;
    primed = isPrimed;
    gateHoldCounter = hold;
    historyCounter = sinceHistory;

    const float effTarget = k.n == 0 ? -70.0f : (autoTarget ? longLoudness() : k.target);
    return { gatedCount, effTarget };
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
    const auto xml = parseStateXml (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    // The tree is rebuilt in its own form: the tree's own type whatever the letter case of the stored tag, one
    // PARAM per parameter in the tree's own order, each with the value the parameter takes (clamped to its range, on its
    // steps). A missing or non-finite value keeps the parameter where it is; anything else in the block
    // (unknown elements, repeated attributes or PARAMs) is left out, so the next save restores to itself.
    const auto stored = juce::ValueTree::fromXml (*xml);
    juce::ValueTree restored (apvts.state.getType());
    for (const auto& own : apvts.copyState())
    {
        const auto id = own.getProperty ("id").toString();
        auto* ranged = apvts.getParameter (id);
        if (ranged == nullptr)
            continue;
        float value = ranged->convertFrom0to1 (ranged->getValue());
        const auto child = stored.getChildWithProperty ("id", id);
        if (child.isValid() && child.hasProperty ("value"))
        {
            const auto v = (double) child.getProperty ("value");
            if (std::isfinite (v))
            {
                const auto& range = ranged->getNormalisableRange();
                value = ranged->convertFrom0to1 (
                    ranged->convertTo0to1 ((float) juce::jlimit ((double) range.start, (double) range.end, v)));
            }
        }
        juce::ValueTree element ("PARAM");
        element.setProperty ("id", id, nullptr);
        element.setProperty ("value", value, nullptr);
        restored.appendChild (element, nullptr);
    }

    apvts.replaceState (restored);
}

//==============================================================================
namespace
{
/** The last 30 seconds of leveling under the controls: loudness in and out, the target window and the gain. */
class LevelerGraph final : public juce::Component, private juce::Timer
{
public:
    explicit LevelerGraph (TarmenoProcessor& p)
        : processor (p)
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
        const auto cream = [] (int alpha)
        {
            return zem::kCream.withAlpha ((juce::uint8) alpha);
        };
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
        const auto slot = [hw] (int k)
        {
            return (size_t) ((hw + k) % points);
        };
        const float nT = processor.historyTarget[slot (points - 1)].load (std::memory_order_relaxed);
        const bool hasTarget = nT > absent;
        const float T = hasTarget ? nT : -20.0f;
        const float yMin = T - 24.0f, yMax = T + 14.0f;
        const auto y = [=] (float v)
        {
            return plotBottom - juce::jlimit (0.0f, 1.0f, (v - yMin) / 38.0f) * plotH;
        };
        const auto px = [=] (int k)
        {
            return plotX + (float) k * plotW / (float) (points - 1);
        };
        const float tol = processor.apvts.getRawParameterValue ("tol")->load();
        const float r = std::max (processor.apvts.getRawParameterValue ("range")->load(), 1.0f);
        const float gScale = std::max (r, 3.0f) * 1.15f;
        const auto gy = [=] (float gain)
        {
            return centre - juce::jlimit (-1.0f, 1.0f, gain / gScale) * half;
        };

        // A repaint can cover only part of the graph (the window uncovered in part, a neighbour's region): layers
        // and texts that lie wholly outside the region being painted are not built at all, as they draw nothing.
        const auto visible = [&g] (juce::Rectangle<float> area)
        {
            return g.clipRegionIntersects (area.expanded (2.0f).getSmallestIntegerContainer());
        };
        const auto drawTextIn =
            [&] (const juce::String& text, juce::Rectangle<float> box, juce::Justification justification)
        {
            if (visible (box))
                g.drawText (text, box, justification, true);
        };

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
            drawTextIn (juce::String (d), juce::Rectangle<float> { plotX - 36.0f, yd - 7.0f, 30.0f, 14.0f },
                        juce::Justification::centredRight);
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
            drawTextIn ("-" + juce::String (s) + " s",
                        juce::Rectangle<float> { xs - 20.0f, plotBottom + 1.0f, 40.0f, 12.0f },
                        juce::Justification::centred);
        }

        if (visible (plot))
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
            drawTextIn ("TARGET " + juce::String (nT, 1),
                        juce::Rectangle<float> { plotRight - 110.0f, y (nT + tol) - 15.0f, 106.0f, 13.0f },
                        juce::Justification::centredRight);
        }

        // Gain strip: boosts rise from the zero line in cyan, cuts hang below it in orange.
        g.setColour (zem::kBg.withAlpha ((juce::uint8) 0x8c));
        g.fillRoundedRectangle (strip, 4.0f);
        if (visible (strip))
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
            drawTextIn (text, juce::Rectangle<float> { plotX - 36.0f, ly - 7.0f, 30.0f, 14.0f },
                        juce::Justification::centredRight);
        };
        gainLabel ("+" + juce::String (r, 1), gy (r));
        gainLabel ("0", centre);
        gainLabel ("-" + juce::String (r, 1), gy (-r));

        // Legend and the current gain, which sits on the side of the zero line away from its own area.
        g.setFont (boldFont);
        g.setColour (cream (0x8c));
        drawTextIn ("IN", juce::Rectangle<float> { plotX + 6.0f, 16.0f, 30.0f, 13.0f },
                    juce::Justification::centredLeft);
        g.setColour (zem::kCyan);
        drawTextIn ("OUT", juce::Rectangle<float> { plotX + 30.0f, 16.0f, 40.0f, 13.0f },
                    juce::Justification::centredLeft);
        const float gain = processor.meterGainDb.load();
        const bool boost = gain >= 0.0f;
        g.setColour (boost ? zem::kCyan : orange);
        drawTextIn ("GAIN " + juce::String (boost ? "+" : "") + juce::String (gain, 1) + " dB",
                    juce::Rectangle<float> { plotX + 6.0f, boost ? stripBottom - 17.0f : stripY + 4.0f, 120.0f, 13.0f },
                    juce::Justification::centredLeft);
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
        : juce::AudioProcessorEditor (p),
          editor (std::move (parameterEditor)),
          graph (p)
    {
        setOpaque (true);   // paint() covers every pixel, so nothing behind the window needs painting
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
}   // namespace

//==============================================================================
juce::AudioProcessorEditor* TarmenoProcessor::createEditor()
{
    auto editor = std::make_unique<zem::Editor> (
        *this, apvts, juce::StringArray { "!bypass", "target", "tol", "range", "speed", "auto" }, "Tarmeno", "Gain",
        [this] { return meterGain(); }, [this] { return meterGainText(); });
    editor->gainRange = [this]
    {
        return meterGainRange();
    };
    // The target knob is the user's only in manual mode; in auto mode its caption shows the measured target.
    editor->enableRules.push_back ({ "target", [this] { return targetIsManual(); }, -1 });
    editor->labelSources.emplace_back ("target", [this] { return targetLabel(); });

    return new zem::ScaledEditor (*this, new LevelerWindow (*this, std::move (editor)));
}
