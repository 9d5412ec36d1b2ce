#pragma once

#include "tools/cli/FrameWorker.h"
#include "tools/cli/Job.h"
#include "tools/cli/delivery/Delivery.h"
#include "tools/cli/delivery/LimitingModel.h"
#include "tools/cli/delivery/PauseGuard.h"
#include "tools/cli/delivery/Spool.h"
#include "tools/cli/io/OutputSink.h"
#include "tools/cli/loudness/Meters.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace cli
{
class RateConverter;

/** Takes the leveled signal to the sink at the job's delivery targets, by one of four paths:

    - as leveled (no targets): each leveled chunk goes to the sink as it comes;
    - ceiling only: a DeliveryChain at 0 dB takes the leveled chunks as they come, and its output is measured
      and written at once (the same file the loudness path gives at 0 dB);
    - ceiling only into a lossy file: as the loudness path at a fixed 0 dB, from a spool, so that the signal
      can be encoded again at a lower limiter ceiling;
    - loudness target: the leveled signal's loudness must be known before the gain can be chosen, and the
      search may take more than one pass. The leveled frames go to a Spool (on a thread the leveled meter's
      thread hands them on to, as the meter and the limiter hear them) with a LimitingModel's summary; then
      each pass runs the spool through a DeliveryChain (gain, peak control, limiter; its steps on threads of
      their own) into the sink, restarting it, until the target is met.

    An output at another sample rate than the leveled signal's gets each leveled chunk converted (RateConverter)
    before any of these paths: its limiter and meters work at the output's rate.

    A lossy output (MP3, Opus, Ogg Vorbis, AAC) is decoded once encoded and measured: its figures are the
    delivered ones. Where its true peak lands over the ceiling, the spool is delivered again with the
    limiter's ceiling lowered by the overshoot (EncoderOvershoot), a bounded number of times.

    Used from the leveling thread, in order: open(), take() for every chunk, finishLeveled(), deliver(). Every
    step returns false with the reason in Outcome::error (and fills Outcome::delivery). */
class DeliveryStage final
{
public:
    enum class Path
    {
        asLeveled,
        ceilingOnly,
        ceilingChecked,
        loudnessTarget
    };
    /** `lossyFile`: the output is a kept lossy file, whose decoded peaks are checked against the ceiling. */
    static Path pathFor (const DeliveryTargets& targets, bool lossyFile);

    /** True when the leveled frames go through the meters' threads to the spool (Meters must run). */
    bool spools() const { return path == Path::ceilingChecked || path == Path::loudnessTarget; }

    DeliveryStage (const Job& job, int channels, double sampleRate, OutputSink& sink);
    ~DeliveryStage();

    /** Readies the path: the spool and the model (loudness target), else the sink's first start, and the
        limiter with its meter (ceiling only). `largestChunk`: the most frames take() will be given. */
    bool open (int largestChunk, Outcome& outcome);

    /** What the leveled meter's thread should also hand on (Meters::start()): the spool and the model on the
        loudness path, nothing on the others. */
    FrameWorker::Consumer leveledTap();

    /** The share of the progress bar that the leveling takes (the passes take the rest). */
    double levelingShare() const { return spools() ? 0.5 : 1.0; }

    /** Takes the first `count` frames of a leveled chunk. */
    bool take (const juce::AudioBuffer<float>& chunk, int count, Outcome& outcome);

    /** After the last chunk, once the meters' threads have finished: the spool's last block written, or
        the limiter's tail. */
    bool finishLeveled (Outcome& outcome);

    /** On the spooled paths, the passes over the spooled `frames` frames, with the leveled signal's figures
        from `meters` (finished); then, for a lossy output, the decoded file measured (and encoded again while
        over the ceiling). The last pass's output stays in the sink. */
    bool deliver (juce::int64 frames, const Meters& meters, Outcome& outcome);

private:
    struct InlineLimiting;   // the ceiling-only path's chain, meter and trace

    bool forward (const juce::AudioBuffer<float>& chunk, int count, Outcome& outcome);
    bool spoolConverted (const juce::AudioBuffer<float>& frames, int count);
    bool writeLimited (int count, Outcome& outcome);
    bool deliverSpool (juce::int64 total, const LoudnessFigures& leveled, const std::vector<double>& leveledSteps,
                       Outcome& outcome);
    bool deliverChecked (juce::int64 total, const LoudnessFigures& leveled, const std::vector<double>& leveledSteps,
                         Outcome& outcome);
    struct EncodingJudge;   // how far a decoded file is from what was asked
    struct EncodingCount
    {
        int passes = 0, encodings = 0;
    };
    bool encode (const std::function<bool()>& render, double& encoderInputLufs, EncodingCount& count, Outcome& outcome);
    bool encodeAgain (const DeliveryOutcome& d, double encoderInputLufs, const EncodingJudge& judge,
                      double& worstOvershoot);
    void reportDecoded (const EncodingJudge& judge, const EncodingCount& count, Outcome& outcome) const;
    std::optional<LoudnessFigures> decodeOutput (Outcome& outcome);
    /** The leveled signal's step energies as a pass at a gain (dB) meets them. */
    using StepsAt = std::function<std::vector<double> (double gainDb)>;
    bool limiterIdleAt (const LoudnessFigures& leveled, double firstGain) const;
    bool peakControlIdleAt (const LoudnessFigures& leveled, double firstGain) const;
    double peakControlShareLu (const LoudnessFigures& leveled, double firstGain, const StepsAt& stepsAt);
    bool runPasses (juce::int64 total, const LoudnessFigures& leveled, const std::vector<double>& leveledSteps,
                    Outcome& outcome);
    /** One pass at `gainDb`, with the pauses cut by `pauseCutDb` (dB, 0 or more); the delivered loudness. */
    std::optional<double> runPass (double gainDb, double pauseCutDb, juce::int64 total, Outcome& outcome);

    const Job& job;
    const int channels;
    const double sampleRate;   // the leveled signal's, Hz
    const double outputRate;   // the output's, Hz: the delivery's chain and meters work at it
    OutputSink& sink;
    const bool lossyFile;
    const Path path;
    const std::optional<double> ceiling;    // asked for, dBTP
    std::optional<double> limiterCeiling;   // the limiter's: the asked one, lowered for an encoder's overshoot
    double codecLossLu = 0.0;               // what a lossy encoder took from the loudness, made up in the gain

    std::unique_ptr<InlineLimiting> limiting;   // ceiling only
    std::unique_ptr<LimitingModel> model;       // loudness target: what the limiter will take, for the gain
    std::unique_ptr<Spool> spool;               // spooled paths
    std::unique_ptr<RateConverter> converter;   // when the output's rate is not the leveled signal's
    std::vector<float> interleaved;             // converted frames on their way to the spool
    juce::int64 spooledFrames = 0;              // converted frames spooled
    std::unique_ptr<PauseGuard> pauses;         // loudness target with a peak control
    std::thread closing;                        // closes the spool once the passes are done
    std::atomic<bool> spoolFailed { false };    // set on the thread that spools (Meters::start())
};

/** Gathers the limiter's deepest reduction over each history point's 50 ms from the gains of the frames
    written, in order. */
struct ReductionTrace
{
    explicit ReductionTrace (double sampleRate);

    /** `gains`: the limiter's gain of each of `count` frames, dB (nullptr: no limiter, nothing gathered). */
    void add (const float* gains, int count, std::vector<float>& points);

    const int interval;
    int inPoint = 0;   // frames of the current point so far
    float deepest = 0.0f;
};
}   // namespace cli
