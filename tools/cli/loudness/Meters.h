#pragma once

#include "tools/cli/FrameWorker.h"
#include "tools/cli/Job.h"
#include "tools/cli/loudness/Loudness.h"
#include "tools/cli/loudness/MeterThread.h"

#include <memory>

namespace cli
{
/** The loudness of the input as read and of the leveled signal, when a job wants either (to report it, or to
    deliver at a loudness). Each meter runs on a thread of its own beside the leveling, so that the leveling
    thread only levels. Another user of the leveled frames (the delivery's spool and its model's summary) may
    get them in order, as the meter hears them (a non-finite sample as 0), on a third thread that the leveled
    meter's thread hands them on to: the meter and that user each take their own core. */
class Meters final
{
public:
    /** Makes both meters when `wanted`, else none (every call below then does nothing). False (reason in
        outcome.error) when the rate cannot be measured. */
    bool open (bool wanted, int channels, double sampleRate, Outcome& outcome);

    /** Starts the meters' threads; `alsoLeveled`, when given, gets the leveled frames on a thread of its own,
        handed on by the leveled meter's thread. */
    void start (FrameWorker::Consumer alsoLeveled = {});

    bool active() const { return input != nullptr; }

    /** The first `count` frames of a chunk as read, and of the same chunk once leveled. */
    void addInput (const juce::AudioBuffer<float>& chunk, int count);
    void addLeveled (const juce::AudioBuffer<float>& chunk, int count);

    /** Waits until both threads have measured (and the third one passed on) every frame added. */
    void finish();

    /** The leveled signal's meter (after finish()); only when active(). */
    const LoudnessMeter& leveledMeter() const { return *leveled; }
    /** The leveled signal's figures after finish(); none (NaN) when not active(). */
    LoudnessFigures leveledFigures() const;

    /** Outcome::before, leveled and after (the delivered figures when outcome.delivery is done; left as the
        delivery set it when outcome.decoded), when active(). Call after the delivery. */
    void report (Outcome& outcome) const;

private:
    int channels = 0;
    std::unique_ptr<LoudnessMeter> input, leveled;
    std::unique_ptr<MeterThread> inputThread;     // after the meters: the threads feed them
    std::unique_ptr<FrameWorker> alsoThread;      // whatever else takes the leveled frames (before the meter's)
    std::unique_ptr<FrameWorker> leveledThread;   // the leveled meter, handing the frames on to alsoThread
};
}   // namespace cli
