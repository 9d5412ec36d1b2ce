/*
 * Measures a stream before and after leveling, on threads beside the caller's work. open() makes a
 * meter for each side, start() gives them their threads, and addInput() and addLeveled() hand
 * frames over. finish() must return before leveledFigures() or report() reads the meters, since
 * the threads write to them until then.
 */
#include "tools/cli/loudness/Meters.h"

namespace cli
{
bool Meters::open (bool wanted, int numChannels, double sampleRate, Outcome& outcome)
{
    if (! wanted)
        return true;
    channels = numChannels;
    input = LoudnessMeter::create (channels, sampleRate);
    leveled = LoudnessMeter::create (channels, sampleRate);
    // Both or neither: report() reads the two meters behind a single check. A rate of 8 Hz, for
    // one, is refused by create().
    if (input == nullptr || leveled == nullptr)
    {
        input.reset();
        leveled.reset();
        outcome.error = "cannot be measured at " + juce::String (sampleRate) + " Hz";
        return false;
    }
    return true;
}

void Meters::start (FrameWorker::Consumer alsoLeveled)
{
    if (! active())
        return;
    inputThread = std::make_unique<MeterThread> (*input, channels);
    if (alsoLeveled)   // the frames come already as the meter hears them
        alsoThread = std::make_unique<FrameWorker> (std::move (alsoLeveled), channels, FrameWorker::Samples::asGiven);
    // Made after `alsoThread`, whose raw pointer the lambda copies here: in the other order it
    // would hold null and the extra consumer would hear nothing.
    leveledThread = std::make_unique<FrameWorker> (
        [meter = leveled.get(), also = alsoThread.get()] (const float* frames, int n)
        {
            meter->addInterleaved (frames, n);
            if (also != nullptr)
                also->addInterleaved (frames, n);
        },
        channels, FrameWorker::Samples::asMeterHears);
}

void Meters::addInput (const juce::AudioBuffer<float>& chunk, int count)
{
    // Without start() there is no thread, and the frames are dropped.
    if (inputThread != nullptr)
        inputThread->add (chunk, count);
}

void Meters::addLeveled (const juce::AudioBuffer<float>& chunk, int count)
{
    if (leveledThread != nullptr)
        leveledThread->add (chunk, count);
}

void Meters::finish()
{
    if (leveledThread != nullptr)
        leveledThread->finish();
    if (alsoThread != nullptr)
        alsoThread->finish();   // after the thread that feeds it
    if (inputThread != nullptr)
        inputThread->finish();
}

LoudnessFigures Meters::leveledFigures() const
{
    return leveled != nullptr ? leveled->figures() : LoudnessFigures {};
}

// Call it once the delivery has filled `outcome`: before `delivery.done`, `after` falls back to
// the leveled figures.
void Meters::report (Outcome& outcome) const
{
    if (! active())
        return;
    outcome.before = input->figures();
    outcome.leveled = leveled->figures();
    // What reaches the file: a lossy file as it decodes (measured by the delivery), else the delivery's own
    // measurement once it ran, its limiter included.
    if (! outcome.decoded)
        outcome.after = outcome.delivery.done ? outcome.delivery.delivered : outcome.leveled;
}
}   // namespace cli
