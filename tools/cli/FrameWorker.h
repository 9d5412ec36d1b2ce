#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cli
{
/** Hands frames, in order, to a consumer on a thread of its own, so that its work (measuring, encoding) runs
    beside the work that makes the audio, on another core. The frames pass through a few fixed slots (nothing
    is allocated after construction) and reach the consumer in the same order, interleaved, in pieces of up to
    slotFrames frames: a consumer whose result does not depend on where blocks were cut (a loudness meter, a
    writer) gives the same result as when fed inline. add() waits while every slot is still waiting to be
    consumed. One thread adds; finish() or the destructor ends the work. The threads of a run are drawn in
    docs/architecture.md. */
class FrameWorker final
{
public:
    /** Takes each slot's interleaved frames, on the worker's thread. */
    using Consumer = std::function<void (const float* interleaved, int numFrames)>;

    /** How the samples reach the consumer. */
    enum class Samples
    {
        asGiven,       // bit for bit (a writer)
        asMeterHears   // a non-finite sample as 0 (LoudnessMeter::sanitize)
    };

    FrameWorker (Consumer take, int channels, Samples samples);
    ~FrameWorker();

    /** Hands over the first `numSamples` frames of `buffer` (at least `channels` channels). */
    void add (const juce::AudioBuffer<float>& buffer, int numSamples);
    /** The same for `numFrames` interleaved frames of `channels` channels, as given (already as the consumer
        should get them): one worker's consumer may hand its frames on to another worker this way. */
    void addInterleaved (const float* frames, int numFrames);

    /** Waits until every frame added was consumed; what the consumer made may then be read. */
    void finish();

    static constexpr int slotFrames = 16384;
    static constexpr int slots = 16;   // 16 x 16384 frames: room for a step that runs late now and then

private:
    /** Waits until the slot about to be filled was consumed (when a new one is begun). */
    void awaitSpace();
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
    std::int64_t published = 0, consumed = 0;   // slots handed over, slots consumed
    bool stopping = false;
    std::thread worker;   // last: starts once everything it uses exists
};
}   // namespace cli
