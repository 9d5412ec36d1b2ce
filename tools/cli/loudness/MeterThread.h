#pragma once

#include "tools/cli/FrameWorker.h"
#include "tools/cli/loudness/Loudness.h"

namespace cli
{
/** Feeds a loudness meter on a thread of its own (a FrameWorker), beside the work that makes the audio. The
    meter hears the frames in order, so its figures are the same as when it is fed inline. */
class MeterThread final
{
public:
    MeterThread (LoudnessMeter& meter, int channels)
        : worker ([&meter] (const float* frames, int n) { meter.addInterleaved (frames, n); }, channels,
                  FrameWorker::Samples::asMeterHears)
    {}

    /** Hands over the first `numSamples` frames of `buffer` (channels as the meter's). */
    void add (const juce::AudioBuffer<float>& buffer, int numSamples) { worker.add (buffer, numSamples); }

    /** Waits until every frame added was measured; the meter's figures may then be read. */
    void finish() { worker.finish(); }

private:
    FrameWorker worker;
};
}   // namespace cli
