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

inline void processWithoutMidi (TarmenoProcessor& p, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer none;
    p.processBlock (buffer, none);
}

/** Feeds a signal to the processor in blocks, as a host does; returns the processed audio. */
using Runner = BlockRunner<TarmenoProcessor, processWithoutMidi>;
}   // namespace testing_support
