#pragma once

#include "tools/cli/FrameWorker.h"
#include "tools/cli/loudness/Loudness.h"

#include <memory>

namespace cli
{
/** Feeds a loudness meter on a thread of its own (a FrameWorker), beside the work that makes the audio. The
    meter hears the frames in order, so its figures are the same as when it is fed inline. With `peaksApart`,
    its true and sample peaks are read on a second thread, which the first hands the frames on to
    (LoudnessMeter::addLoudness() and addPeaks()): for a meter that would otherwise bound the work it follows. */
class MeterThread final
{
public:
    MeterThread (LoudnessMeter& meter, int channels, bool peaksApart = false)
        : peaks (peaksApart ? std::make_unique<FrameWorker> ([&meter] (const float* frames, int n)
                                                             { meter.addPeaks (frames, n); },
                                                             channels, FrameWorker::Samples::asGiven)
                            : nullptr),
          worker (
              [&meter, p = peaks.get()] (const float* frames, int n)
              {
                  if (p == nullptr)
                      meter.addInterleaved (frames, n);
                  else
                  {
                      meter.addLoudness (frames, n);
                      p->addInterleaved (frames, n);
                  }
              },
              channels, FrameWorker::Samples::asMeterHears)
    {}

    /** Hands over the first `numSamples` frames of `buffer` (channels as the meter's). */
    void add (const juce::AudioBuffer<float>& buffer, int numSamples) { worker.add (buffer, numSamples); }

    /** Waits until every frame added was measured; the meter's figures may then be read. */
    void finish()
    {
        worker.finish();
        if (peaks != nullptr)
            peaks->finish();   // after the thread that feeds it
    }

private:
    std::unique_ptr<FrameWorker> peaks;   // before the worker that feeds it
    FrameWorker worker;
};
}   // namespace cli
