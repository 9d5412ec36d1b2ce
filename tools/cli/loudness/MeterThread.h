#pragma once

#include "tools/cli/loudness/Loudness.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cli
{
/** Feeds a loudness meter on a thread of its own, so that measuring runs beside the work that makes the
    audio, on another core. The frames pass through a few fixed slots (nothing is allocated after
    construction) and reach the meter in the same order, in pieces of up to slotFrames frames: the meter's
    figures do not depend on where blocks were cut, so they are the same as when it is fed inline.
    add() waits while every slot is still waiting to be measured. One thread adds; finish() or the
    destructor ends the measuring. The same hand-over serves any other consumer of the frames in order (the
    delivery's writer). */
class MeterThread final
{
public:
    MeterThread (LoudnessMeter& meter, int channels);
    /** Any other user of the frames in order, on the thread: `take` gets each slot's interleaved frames.
        sanitizing: non-finite samples reach it as 0, as the meter hears them (else as given). */
    using Consumer = std::function<void (const float* interleaved, int numFrames)>;
    MeterThread (Consumer take, int channels, bool sanitizing);
    ~MeterThread();

    /** Hands over the first `numSamples` frames of `buffer` (channels as the meter's). */
    void add (const juce::AudioBuffer<float>& buffer, int numSamples);

    /** Waits until every frame added was measured; the meter's figures may then be read. */
    void finish();

    static constexpr int slotFrames = 16384;
    static constexpr int slots = 8;

private:
    void publish();
    void run();

    const Consumer consume;
    const int channels;
    const bool sanitizing;
    std::vector<float> storage;   // slots x slotFrames interleaved frames
    std::vector<int> filled;      // frames in each slot
    int fill = 0;                 // frames in the slot being filled (the adding thread's own)

    std::mutex mutex;
    std::condition_variable ready, space;
    std::int64_t published = 0, measured = 0;   // slots handed over, slots measured
    bool stopping = false;
    std::thread worker;   // last: starts once everything it uses exists
};
}   // namespace cli
