#pragma once

// The leveler engine on its own, driven the way the plug-in drives it (settings from parameter values a host
// set, blocks of one or two channels), with test signals and a probe into its carried state.
#include "plugin/Engine.h"
#include "plugin/Parameters.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace testing_support
{
/** A signal as a function of the sample index and the channel. */
using Signal = std::function<float (long long, int)>;

/** Amplitude of a 1 kHz sine on both channels that reads `lufs` (a full-scale one reads about -0.04). */
inline float sineAmplitudeFor (float lufs)
{
    return std::pow (10.0f, (lufs + 0.04f) / 20.0f);
}

inline Signal sine (float amplitude, double fs, double hz = 1000.0)
{
    return [=] (long long i, int)
    {
        return amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) i / fs);
    };
}

inline Signal silence()
{
    return [] (long long, int)
    {
        return 0.0f;
    };
}

/** An engine and the settings its blocks are leveled with. */
struct EngineRig
{
    LevelerEngine engine;
    LevelerEngine::Settings settings;   // every parameter's default to begin with

    void prepare (double fs) { engine.prepare (fs); }

    /** Sets a parameter by ID the way a host sets it (snapped to its steps); the next block levels with it. */
    void set (const char* id, float value)
    {
        const auto* spec = parameters::find (id);
        ASSERT_NE (spec, nullptr) << id;
        settings.set (*spec, parameters::hostValue (*spec, value));
    }

    /** Levels the buffer's first two channels in place (none, one or two). */
    void process (juce::AudioBuffer<float>& buffer)
    {
        const int channels = buffer.getNumChannels();
        engine.process (channels > 0 ? buffer.getWritePointer (0) : nullptr,
                        channels > 1 ? buffer.getWritePointer (1) : nullptr, buffer.getNumSamples(), settings);
    }
};

/** An engine prepared at `fs` with parameters set the way a host sets them. */
inline std::unique_ptr<EngineRig> makeEngine (std::initializer_list<std::pair<const char*, float>> params = {},
                                              double fs = 48000.0)
{
    auto rig = std::make_unique<EngineRig>();
    for (auto& [id, value] : params)
        rig->set (id, value);
    rig->prepare (fs);
    return rig;
}

/** What the engine carries from sample to sample, read through its plain-value state. */
struct EngineProbe
{
    using State = LevelerEngine::State;

    static State state (const EngineRig& r) { return r.engine.state(); }
    static float fast (const EngineRig& r) { return state (r).fast; }
    static float slow (const EngineRig& r) { return state (r).slow; }
    static float longTerm (const EngineRig& r) { return state (r).longTerm; }
    static float output (const EngineRig& r) { return state (r).output; }
    static float gain (const EngineRig& r) { return state (r).gain; }
    static bool primed (const EngineRig& r) { return state (r).primed; }
    static double gatedSeconds (const EngineRig& r) { return state (r).gatedSeconds; }
    static int holdCounter (const EngineRig& r) { return state (r).holdCounter; }
    static void setHoldCounter (EngineRig& r, int v) { r.engine.setHoldCounter (v); }
    static const KWeighting& input (const EngineRig& r, int ch) { return r.engine.inputWeighting (ch); }

    /** True when every filter state, mean square and the gain are finite numbers. */
    static bool detectorFinite (const EngineRig& r)
    {
        const auto s = state (r);
        for (const float z : s.filterStates)
            if (! std::isfinite (z))
                return false;
        return std::isfinite (s.fast) && std::isfinite (s.slow) && std::isfinite (s.longTerm) &&
               std::isfinite (s.output) && std::isfinite (s.gain);
    }
};

/** Feeds a signal to `target` in blocks through `process`; returns what the blocks held afterwards. */
template <typename Target, void (*process) (Target&, juce::AudioBuffer<float>&)>
struct BlockRunner
{
    Target& p;
    int channels;
    int block;
    double fs;
    long long position = 0;   // samples fed so far

    explicit BlockRunner (Target& target, int channelCount = 2, int blockSize = 512, double rate = 48000.0)
        : p (target),
          channels (channelCount),
          block (blockSize),
          fs (rate)
    {}

    std::vector<std::vector<float>> run (const Signal& signal, long long samples,
                                         const std::function<void (const Target&)>& afterBlock = {})
    {
        std::vector<std::vector<float>> out ((size_t) channels);
        juce::AudioBuffer<float> buffer (channels, block);
        for (long long done = 0; done < samples;)
        {
            const int n = (int) std::min<long long> (block, samples - done);
            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, signal (position + i, c));
            process (p, buffer);
            for (int c = 0; c < channels; ++c)
                out[(size_t) c].insert (out[(size_t) c].end(), buffer.getReadPointer (c),
                                        buffer.getReadPointer (c) + n);
            position += n;
            done += n;
            if (afterBlock)
                afterBlock (p);
        }
        return out;
    }

    void seconds (const Signal& signal, double s, const std::function<void (const Target&)>& afterBlock = {})
    {
        run (signal, (long long) (s * fs), afterBlock);
    }
};

inline void processEngine (EngineRig& rig, juce::AudioBuffer<float>& buffer)
{
    rig.process (buffer);
}

/** Feeds a signal to the engine in blocks; returns the leveled audio. */
using EngineRunner = BlockRunner<EngineRig, processEngine>;
}   // namespace testing_support
