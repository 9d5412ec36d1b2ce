// The engine against the plain per-sample leveler of Reference.h: every output sample, the published
// values, the history rings and the carried state must agree to the bit, block after block, whatever the
// audio, the block sizes, the rate, the channel count or the parameter changes between blocks.
#include "Reference.h"
#include "tests/support/DemoVoice.h"
#include "tests/support/Parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

namespace
{
using Signal = std::function<float (long long, int)>;

const char* const parameterIds[] = { parameters::bypass.id, parameters::autoTarget.id, parameters::target.id,
                                     parameters::tol.id,    parameters::range.id,      parameters::speed.id };

using support::setParameter;

/** The values the engine reads for the next block, as the reference takes them. */
ReferenceLeveler::Parameters parametersOf (TarmenoProcessor& p)
{
    auto raw = [&] (const char* id)
    {
        return p.apvts.getRawParameterValue (id)->load();
    };
    return { raw (parameters::bypass.id), raw (parameters::autoTarget.id), raw (parameters::target.id),
             raw (parameters::tol.id),    raw (parameters::range.id),      raw (parameters::speed.id) };
}

/** Random values across each parameter's range, switches included. */
void randomiseParameters (TarmenoProcessor& p, juce::Random& random)
{
    for (auto* id : parameterIds)
    {
        auto* param = p.apvts.getParameter (id);
        if (std::string (id) == parameters::bypass.id)
            param->setValueNotifyingHost (random.nextInt (8) == 0 ? 1.0f : 0.0f);   // mostly active
        else
            param->setValueNotifyingHost (random.nextFloat());
    }
}

/** An empty string when the engine and the reference agree on everything the engine shows, else the first difference. */
std::string compare (const TarmenoProcessor& p, const ReferenceLeveler& r)
{
    std::ostringstream why;
    const auto a = TarmenoProcessorProbe::state (p), b = r.state();
    for (size_t k = 0; k < a.filterStates.size(); ++k)
        if (! sameBits (a.filterStates[k], b.filterStates[k]))
            why << "filter state " << k << ": " << a.filterStates[k] << " vs " << b.filterStates[k] << "; ";
    auto check = [&] (const char* name, auto x, auto y)
    {
        if (! sameBits (x, y))
            why << name << ": " << x << " vs " << y << "; ";
    };
    check ("fast", a.fast, b.fast);
    check ("slow", a.slow, b.slow);
    check ("long", a.longTerm, b.longTerm);
    check ("output", a.output, b.output);
    check ("gain", a.gain, b.gain);
    check ("gatedSeconds", a.gatedSeconds, b.gatedSeconds);
    check ("sampleRate", a.sampleRate, b.sampleRate);
    check ("published gain", p.meterGainDb.load(), r.publishedGain);
    check ("published target", p.meterTarget.load(), r.publishedTarget);
    if (a.primed != b.primed)
        why << "primed differs; ";
    if (a.holdCounter != b.holdCounter)
        why << "hold counter " << a.holdCounter << " vs " << b.holdCounter << "; ";
    if (a.historyCounter != b.historyCounter)
        why << "history counter differs; ";
    if (p.historyWrite.load() != r.historyWrite)
        why << "history write index differs; ";
    for (size_t k = 0; k < (size_t) ReferenceLeveler::ringSize; ++k)
    {
        if (! sameBits (p.historyInput[k].load(), r.ringInput[k]))
        {
            why << "input ring at " << k << "; ";
            break;
        }
        if (! sameBits (p.historyOutput[k].load(), r.ringOutput[k]))
        {
            why << "output ring at " << k << "; ";
            break;
        }
        if (! sameBits (p.historyGain[k].load(), r.ringGain[k]))
        {
            why << "gain ring at " << k << "; ";
            break;
        }
        if (! sameBits (p.historyTarget[k].load(), r.ringTarget[k]))
        {
            why << "target ring at " << k << "; ";
            break;
        }
    }
    return why.str();
}

/** One run: a signal fed to both in blocks, with what changes between blocks. */
struct Scenario
{
    const char* name;
    double rate;
    int channels;   // channels of the buffer the host passes (3 shows the extra channel being cleared)
    double seconds;
    Signal signal;
    std::function<int (juce::Random&)> blockSize;
    std::initializer_list<std::pair<const char*, float>> parameters;
    bool randomParameters = false;   // new random values before many blocks
    double reprepareRate = 0.0;      // when set: prepare again at this rate halfway through
    int holdCounterStart = -1;       // when set: both take this gate hold count at block 1100
};

void run (const Scenario& sc)
{
    SCOPED_TRACE (sc.name);
    TarmenoProcessor p;
    ReferenceLeveler r;
    for (auto& [id, value] : sc.parameters)
        setParameter (p, id, value);

    double rate = sc.rate;
    p.prepareToPlay (rate, 512);
    r.prepare (rate);
    ASSERT_EQ (compare (p, r), "");

    juce::Random random (0x7a3e);
    juce::AudioBuffer<float> engineBuffer (sc.channels, 8192), referenceBuffer (sc.channels, 8192);
    juce::MidiBuffer midi;
    long long position = 0;
    const long long total = (long long) (sc.seconds * (sc.rate >= 1.0 ? sc.rate : 48000.0));
    bool reprepared = false;
    int block = 0;

    while (position < total)
    {
        if (sc.reprepareRate > 0.0 && ! reprepared && position >= total / 2)
        {
            rate = sc.reprepareRate;
            p.prepareToPlay (rate, 512);
            r.prepare (rate);
            reprepared = true;
        }
        if (sc.randomParameters && random.nextInt (3) != 0)
            randomiseParameters (p, random);
        if (sc.holdCounterStart >= 0 && block == 1100)
        {
            TarmenoProcessorProbe::setHoldCounter (p, sc.holdCounterStart);
            r.holdCounter = sc.holdCounterStart;
        }

        const int n = std::min<int> (sc.blockSize (random), (int) std::min<long long> (8192, total - position));
        engineBuffer.setSize (sc.channels, n, false, false, true);
        referenceBuffer.setSize (sc.channels, n, false, false, true);
        for (int c = 0; c < sc.channels; ++c)
            for (int i = 0; i < n; ++i)
            {
                const float x = sc.signal (position + i, c);
                engineBuffer.setSample (c, i, x);
                referenceBuffer.setSample (c, i, x);
            }

        const auto parameters = parametersOf (p);
        p.processBlock (engineBuffer, midi);
        r.process (referenceBuffer.getArrayOfWritePointers(), sc.channels, n, parameters);

        for (int c = 0; c < sc.channels; ++c)
            for (int i = 0; i < n; ++i)
                if (! sameBits (engineBuffer.getSample (c, i), referenceBuffer.getSample (c, i)))
                    FAIL() << "block " << block << " channel " << c << " sample " << i << ": "
                           << engineBuffer.getSample (c, i) << " vs " << referenceBuffer.getSample (c, i);
        const auto difference = compare (p, r);
        if (! difference.empty())
            FAIL() << "block " << block << " at sample " << position << ": " << difference;

        position += n;
        ++block;
    }
    if (sc.holdCounterStart >= 0)
    {
        EXPECT_EQ (TarmenoProcessorProbe::state (p).holdCounter, INT_MAX)
            << "the hold count should have reached its ceiling";
    }
}

/** The demo voice at `rate`, looped; the second channel (and any third) is the delayed, quieter copy. */
Signal voice (double rate, int channels, double seconds)
{
    auto audio = std::make_shared<juce::AudioBuffer<float>> (
        demo_voice::load (rate, std::min (channels, 2), (int) (seconds * rate) + 1));
    return [audio] (long long i, int c)
    {
        return audio->getSample (std::min (c, audio->getNumChannels() - 1), (int) i);
    };
}

/** The voice with 2 s pauses of near silence after every 3 s, and its level stepping by 10 dB every 7 s. */
Signal voiceWithPausesAndSteps (double rate, int channels, double seconds)
{
    auto v = voice (rate, channels, seconds);
    return [v, rate] (long long i, int c)
    {
        const double t = (double) i / rate;
        const bool pause = std::fmod (t, 5.0) >= 3.0;
        const float level = ((long long) (t / 7.0)) % 2 == 0 ? 1.0f : 0.316f;
        return pause ? 1.0e-5f * v (i, c) : level * v (i, c);
    };
}

/** The voice with a bad sample now and then: NaN, infinities, 1e20, subnormals and a few just over 1e6. */
Signal voiceWithBadSamples (double rate, int channels, double seconds)
{
    auto v = voice (rate, channels, seconds);
    return [v] (long long i, int c)
    {
        switch ((i * 7919 + c * 104729) % 20011)
        {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -std::numeric_limits<float>::infinity();
            case 3: return 1.0e20f;
            case 4: return 1.5e6f;
            case 5: return std::numeric_limits<float>::denorm_min();
            case 6: return -1.0e-40f;
            default: return v (i, c);
        }
    };
}

/** A 1 kHz sine on every channel. */
Signal sine (float amplitude, double rate)
{
    return [=] (long long i, int)
    {
        return amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) i / rate);
    };
}

auto fixed (int n)
{
    return [n] (juce::Random&)
    {
        return n;
    };
}
auto anySize (int largest)
{
    return [largest] (juce::Random& r)
    {
        return r.nextInt (largest + 1);
    };
}
}   // namespace

TEST (Reference, EngineMatchesThePlainLevelerBitForBit)
{
    const Scenario scenarios[] = {
        { "voice, stereo 48 kHz, 512, defaults (auto on)",
          48000.0,
          2,
          25.0,
          voice (48000.0, 2, 25.0),
          fixed (512),
          {} },
        { "voice, mono 44.1 kHz, 37, auto off",
          44100.0,
          1,
          15.0,
          voice (44100.0, 1, 15.0),
          fixed (37),
          { { parameters::autoTarget.id, 0.0f }, { parameters::target.id, -24.0f }, { parameters::range.id, 9.0f } } },
        { "pauses and level steps, stereo 96 kHz, 4096, auto on, fast",
          96000.0,
          2,
          30.0,
          voiceWithPausesAndSteps (96000.0, 2, 30.0),
          fixed (4096),
          { { parameters::speed.id, 60.0f }, { parameters::range.id, 12.0f } } },
        { "pauses and level steps, stereo 32 kHz, sizes 0..2000, parameters every block",
          32000.0,
          2,
          40.0,
          voiceWithPausesAndSteps (32000.0, 2, 40.0),
          anySize (2000),
          {},
          true },
        { "silence, stereo 8 kHz, 32", 8000.0, 2, 5.0, [] (long long, int) { return 0.0f; }, fixed (32), {} },
        { "pauses, mono 22.05 kHz, sizes 0..300, parameters every block, prepared again at 192 kHz",
          22050.0,
          1,
          20.0,
          voiceWithPausesAndSteps (192000.0, 1, 20.0),
          anySize (300),
          {},
          true,
          192000.0 },
        { "bad samples, stereo 48 kHz, 1..1024, parameters every block",
          48000.0,
          2,
          20.0,
          voiceWithBadSamples (48000.0, 2, 20.0),
          [] (juce::Random& r) { return 1 + r.nextInt (1024); },
          {},
          true },
        { "three channels, 48 kHz, 480, bypassed now and then",
          48000.0,
          3,
          10.0,
          voice (48000.0, 2, 10.0),
          fixed (480),
          {},
          true },
        { "gate hold count at its ceiling, quiet tail, stereo 48 kHz",
          48000.0,
          2,
          12.0,
          [v = voice (48000.0, 2, 12.0), tone = sine (0.0056f, 48000.0)] (long long i, int c)
          { return i > 240000 ? tone (i, c) : 3.0f * v (i, c); },
          fixed (256),
          { { parameters::autoTarget.id, 0.0f } },
          false,
          0.0,
          INT_MAX - 5000 },
        { "unusable rate falls back, stereo, 512", 0.0, 2, 3.0, voice (48000.0, 2, 3.0), fixed (512), {} },
    };
    for (const auto& sc : scenarios)
        run (sc);
}

TEST (Reference, OwnMathsLevelSpeechWithinAMillionthOfThePlatformsMaths)
{
    // The engine's logarithm and power of ten are its own (the same on every system); the plain leveler here
    // takes the C library's log10f and powf instead. On speech every output sample stays within 1e-6 of it,
    // relative: the two differ by at most an ulp where they differ at all, and no gate or gain decision turns.
    struct Case
    {
        const char* name;
        Signal signal;
        std::initializer_list<std::pair<const char*, float>> parameters;
    };
    const Case cases[] = {
        { "voice, auto target", voice (48000.0, 2, 30.0), {} },
        { "voice with pauses and level steps, fixed target, wide range",
          voiceWithPausesAndSteps (48000.0, 2, 30.0),
          { { "auto", 0.0f }, { "target", -24.0f }, { "range", 12.0f }, { "speed", 60.0f } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TarmenoProcessor p;
        ReferenceLeveler r;
        r.platformMaths = true;
        for (auto& [id, value] : c.parameters)
            setParameter (p, id, value);
        p.prepareToPlay (48000.0, 512);
        r.prepare (48000.0);

        juce::AudioBuffer<float> engineBuffer (2, 512), referenceBuffer (2, 512);
        juce::MidiBuffer midi;
        double largest = 0.0;   // the largest relative difference of a sample
        long long differing = 0;
        for (long long position = 0; position + 512 <= 30 * 48000; position += 512)   // whole blocks of the 30 s
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                {
                    const float x = c.signal (position + i, ch);
                    engineBuffer.setSample (ch, i, x);
                    referenceBuffer.setSample (ch, i, x);
                }
            const auto parameters = parametersOf (p);
            p.processBlock (engineBuffer, midi);
            r.process (referenceBuffer.getArrayOfWritePointers(), 2, 512, parameters);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                {
                    const float a = engineBuffer.getSample (ch, i), b = referenceBuffer.getSample (ch, i);
                    if (! sameBits (a, b))
                    {
                        ++differing;
                        largest =
                            std::max (largest, std::abs ((double) a - b) / std::max (std::abs ((double) b), 1.0e-30));
                    }
                }
        }
        EXPECT_LE (largest, 1.0e-6) << differing << " samples differ";
        std::printf ("%s: %lld samples differ from the C library's maths, at most by %.3g relative\n", c.name,
                     differing, largest);
    }
}
