#pragma once

#include "plugin/Processor.h"
#include "tests/support/EngineFixture.h"
#include "tests/support/Parameters.h"
#include "tests/support/ProcessorProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace testing_support
{
using Probe = TarmenoProcessorProbe;
using support::setParameter;

/** A processor with parameters set the way a host sets them. */
inline std::unique_ptr<TarmenoProcessor> makeProcessor (
    std::initializer_list<std::pair<const char*, float>> params = {}, double fs = 48000.0, int channels = 2)
{
    auto p = std::make_unique<TarmenoProcessor>();
    support::setChannels (*p, channels);
    for (auto& [id, value] : params)
        setParameter (*p, id, value);
    p->prepareToPlay (fs, 512);
    return p;
}

/** Feeds `samples` samples of `signal` starting at sample `start` in blocks; returns the processed audio. */
struct Runner
{
    TarmenoProcessor& p;
    int channels;
    int block;
    double fs;
    long long position = 0;   // samples fed so far
    juce::MidiBuffer midi;

    explicit Runner (TarmenoProcessor& processor, int channelCount = 2, int blockSize = 512, double rate = 48000.0)
        : p (processor),
          channels (channelCount),
          block (blockSize),
          fs (rate)
    {}

    std::vector<std::vector<float>> run (const Signal& signal, long long samples,
                                         const std::function<void (const TarmenoProcessor&)>& afterBlock = {})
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
            p.processBlock (buffer, midi);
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

    void seconds (const Signal& signal, double s, const std::function<void (const TarmenoProcessor&)>& afterBlock = {})
    {
        run (signal, (long long) (s * fs), afterBlock);
    }
};
}   // namespace testing_support
