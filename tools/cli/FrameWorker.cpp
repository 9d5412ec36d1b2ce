/*
 * Copies incoming frames into a ring of fixed slots and lets one worker thread pass them to the
 * consumer in order. The adding thread alone writes `fill` and `published`, so it reads them
 * without the lock; the worker alone advances `consumed`, and the mutex guards what crosses
 * between the two. A partly filled slot stays with the adding thread until it fills up or finish()
 * hands it over.
 */
#include "tools/cli/FrameWorker.h"

#include "tools/cli/loudness/Loudness.h"

#include <algorithm>

namespace cli
{
FrameWorker::FrameWorker (Consumer take, int numChannels, Samples samples)
    : consume (std::move (take)),
      channels (std::max (1, numChannels)),
      sanitizing (samples == Samples::asMeterHears),
      storage ((size_t) (slots * slotFrames * channels)),
      filled ((size_t) slots, 0),
      worker ([this] { run(); })
{}

FrameWorker::~FrameWorker()
{
    finish();
}

void FrameWorker::add (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    for (int start = 0; start < numSamples;)
    {
        awaitSpace();
        const auto slot = (size_t) (published % slots);
        // A block may span slots: 40000 frames starting on an empty slot go in as 16384, 16384 and
        // 7232.
        const int count = std::min (numSamples - start, slotFrames - fill);
        float* frames = storage.data() + (slot * (size_t) slotFrames + (size_t) fill) * (size_t) channels;
        if (sanitizing)
            LoudnessMeter::sanitize (buffer, start, count, channels, frames);
        else
            for (int c = 0; c < channels; ++c)
            {
                // A buffer with fewer channels than the worker repeats its last one, so mono fills
                // both sides of a stereo slot.
                const float* src = buffer.getReadPointer (std::min (c, buffer.getNumChannels() - 1), start);
                for (int i = 0; i < count; ++i)
                    frames[(size_t) (i * channels + c)] = src[i];
            }
        fill += count;
        start += count;
        if (fill == slotFrames)
            publish();
    }
}

void FrameWorker::addInterleaved (const float* frames, int numFrames)
{
    for (int start = 0; start < numFrames;)
    {
        awaitSpace();
        const auto slot = (size_t) (published % slots);
        const int count = std::min (numFrames - start, slotFrames - fill);
        std::copy_n (frames + (size_t) start * (size_t) channels, (size_t) count * (size_t) channels,
                     storage.data() + (slot * (size_t) slotFrames + (size_t) fill) * (size_t) channels);
        fill += count;
        start += count;
        if (fill == slotFrames)
            publish();
    }
}

void FrameWorker::awaitSpace()
{
    // A slot already begun was free when its first frame went in, so only a new one has to wait.
    if (fill > 0)
        return;
    // The slot about to be filled must have been consumed.
    std::unique_lock<std::mutex> lock (mutex);
    // With 16 published and none consumed, the next slot would be slot 0 again, which the worker
    // may still be reading.
    space.wait (lock, [this] { return published - consumed < slots; });
}

void FrameWorker::publish()
{
    std::lock_guard<std::mutex> lock (mutex);
    filled[(size_t) (published % slots)] = fill;
    ++published;
    fill = 0;
    ready.notify_one();
}

void FrameWorker::finish()
{
    // Once joined, a further call, such as the destructor's after an explicit finish(), does
    // nothing.
    if (! worker.joinable())
        return;
    if (fill > 0)
        publish();
    {
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
        ready.notify_one();
    }
    worker.join();
}

void FrameWorker::run()
{
    for (;;)
    {
        size_t slot = 0;
        int frames = 0;
        {
            std::unique_lock<std::mutex> lock (mutex);
            ready.wait (lock, [this] { return stopping || consumed < published; });
            // Stopping alone does not end the loop: slots still queued are consumed first.
            if (consumed == published)
                return;
            slot = (size_t) (consumed % slots);
            frames = filled[slot];
        }
        // Runs without the lock, so adding goes on meanwhile; the slot counts as consumed only
        // afterwards, which keeps it from being overwritten during the call.
        consume (storage.data() + slot * (size_t) slotFrames * (size_t) channels, frames);
        {
            std::lock_guard<std::mutex> lock (mutex);
            ++consumed;
            space.notify_one();
        }
    }
}
}   // namespace cli
