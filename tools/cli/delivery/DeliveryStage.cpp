#include "tools/cli/delivery/DeliveryStage.h"

#include "plugin/Engine.h"
#include "tools/cli/delivery/RateConverter.h"
#include "tools/cli/delivery/EncodedCheck.h"
#include "tools/cli/loudness/MeterThread.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace cli
{
namespace
{
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// How much higher than the leveled signal's reported true peak the limiter's own detector may read it, dB
// (libebur128 oversamples 4x at most, 2x from 96 kHz; the limiter reads finer): a margin before deciding
// that the limiter cannot act.
constexpr double idleMarginDb = 0.5;

// A limiter threshold no signal reaches (dBFS): the model then tells the peak control's share alone.
constexpr double noLimiting = 1000.0;

/** The lowest of `from` and `n` gains, as std::min over them in order gives it (a value replaces the lowest so
    far only when it is strictly lower, in every lane and when the lanes are joined), four at a time. */
float lowestGain (float from, const float* gains, int n)
{
    using Lanes = float __attribute__ ((vector_size (16)));
    Lanes lowest = from - Lanes {};
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        Lanes v;
        std::memcpy (&v, gains + i, sizeof (v));
        lowest = v < lowest ? v : lowest;
    }
    float m = from;
    for (int f = 0; f < 4; ++f)
        m = std::min (m, lowest[f]);
    for (; i < n; ++i)
        m = std::min (m, gains[i]);
    return m;
}
}   // namespace

ReductionTrace::ReductionTrace (double sampleRate)
    : interval (std::max (1, History::intervalSamples (sampleRate)))
{}

void ReductionTrace::add (const float* gains, int count, std::vector<float>& points)
{
    if (gains == nullptr)
        return;
    // Point by point, each a run of plain minimums (no division per frame).
    for (int i = 0; i < count;)
    {
        const int run = std::min (count - i, interval - inPoint);
        deepest = lowestGain (deepest, gains + i, run);
        i += run;
        inPoint += run;
        if (inPoint == interval)
        {
            points.push_back (deepest);
            deepest = 0.0f;
            inPoint = 0;
        }
    }
}

//==============================================================================
/** The ceiling-only path: the limiter at 0 dB over the leveled chunks, its output measured on a thread of its
    own and its reductions gathered. */
struct DeliveryStage::InlineLimiting
{
    InlineLimiting (int channels, double sampleRate, std::optional<double> ceiling,
                    std::unique_ptr<LoudnessMeter> deliveredMeter, int largestChunk)
        : chain (channels, sampleRate, 0.0, ceiling),
          meter (std::move (deliveredMeter)),
          measuring (*meter, channels),
          trace (sampleRate),
          limited (channels, std::max (largestChunk, chain.latency()))
    {}

    DeliveryChain chain;
    std::unique_ptr<LoudnessMeter> meter;
    MeterThread measuring;   // after the meter it feeds
    ReductionTrace trace;
    juce::AudioBuffer<float> limited;   // what the chain gave out
};

DeliveryStage::Path DeliveryStage::pathFor (const DeliveryTargets& targets, bool lossyFile)
{
    return targets.loudnessLufs.has_value() ? Path::loudnessTarget
           : ! targets.any()                ? Path::asLeveled
           : lossyFile                      ? Path::ceilingChecked
                                            : Path::ceilingOnly;
}

DeliveryStage::DeliveryStage (const Job& j, int numChannels, double rate, OutputSink& s)
    : job (j),
      channels (numChannels),
      sampleRate (rate),
      outputRate (s.sampleRate() > 0.0 ? s.sampleRate() : rate),
      sink (s),
      lossyFile (s.keepsLossyFile()),
      path (pathFor (j.delivery, lossyFile)),
      ceiling (j.delivery.ceiling()),
      limiterCeiling (ceiling)
{}

DeliveryStage::~DeliveryStage()
{
    if (closing.joinable())
        closing.join();
}

bool DeliveryStage::open (int largestChunk, Outcome& outcome)
{
    if (std::lround (outputRate) != std::lround (sampleRate))
    {
        converter = RateConverter::create (channels, sampleRate, outputRate, outcome.error);
        if (converter == nullptr)
            return false;
    }
    if (spools())
    {
        if (path == Path::loudnessTarget)
            model = std::make_unique<LimitingModel> (channels, meterStepFrames (sampleRate), sampleRate);
        spool = std::make_unique<Spool> (channels);
        if (! spool->open())
        {
            outcome.error = "cannot make a temporary file (" + juce::String (std::strerror (errno)) + ")";
            return false;
        }
        return true;
    }
    if (! sink.restart (outcome))
        return false;
    if (path == Path::ceilingOnly)
    {
        auto meter = LoudnessMeter::create (channels, outputRate);
        if (meter == nullptr)
        {
            outcome.error = "cannot be measured at " + juce::String (outputRate) + " Hz";
            return false;
        }
        limiting = std::make_unique<InlineLimiting> (channels, outputRate, ceiling, std::move (meter), largestChunk);
    }
    return true;
}

FrameWorker::Consumer DeliveryStage::leveledTap()
{
    if (! spools())
        return {};
    return [this] (const float* frames, int n)
    {
        if (model != nullptr)
            model->addInterleaved (frames, n);
        if (converter != nullptr)
            return;   // spooled once converted, from take()
        if (! spoolFailed.load (std::memory_order_relaxed) && ! spool->add (frames, n))
            spoolFailed.store (true, std::memory_order_relaxed);
    };
}

bool DeliveryStage::take (const juce::AudioBuffer<float>& chunk, int count, Outcome& outcome)
{
    if (converter != nullptr)
        return forward (converter->output(), converter->push (chunk, count), outcome);
    return forward (chunk, count, outcome);
}

bool DeliveryStage::spoolConverted (const juce::AudioBuffer<float>& frames, int count)
{
    interleaved.resize ((size_t) count * (size_t) channels);
    for (int c = 0; c < channels; ++c)
    {
        const auto* in = frames.getReadPointer (c);
        for (int i = 0; i < count; ++i)
            interleaved[(size_t) i * (size_t) channels + (size_t) c] = in[i];
    }
    spooledFrames += count;
    if (! spool->add (interleaved.data(), count))
        spoolFailed.store (true, std::memory_order_relaxed);
    return ! spoolFailed.load (std::memory_order_relaxed);
}

bool DeliveryStage::forward (const juce::AudioBuffer<float>& chunk, int count, Outcome& outcome)
{
    bool written = false;
    switch (path)
    {
        case Path::asLeveled: written = sink.write (chunk, count); break;
        case Path::ceilingOnly:
        {
            auto& l = *limiting;
            return writeLimited (
                l.chain.push (chunk.getArrayOfReadPointers(), count, l.limited.getArrayOfWritePointers()), outcome);
        }
        case Path::ceilingChecked:
        case Path::loudnessTarget:
            // The meters' threads spool the leveled frames; converted ones are spooled here.
            written =
                converter != nullptr ? spoolConverted (chunk, count) : ! spoolFailed.load (std::memory_order_relaxed);
            break;
    }
    if (! written)
        outcome.error = sink.writeError();
    return written;
}

bool DeliveryStage::writeLimited (int count, Outcome& outcome)
{
    // What the limiter gave out: measured, written, its reductions gathered.
    auto& l = *limiting;
    l.measuring.add (l.limited, count);
    l.trace.add (l.chain.lastGains(), count, outcome.delivery.reduction);
    if (sink.write (l.limited, count))
        return true;
    outcome.error = sink.writeError();
    return false;
}

bool DeliveryStage::finishLeveled (Outcome& outcome)
{
    if (converter != nullptr && ! forward (converter->output(), converter->flush(), outcome))
        return false;
    if (spools() && (spoolFailed.load() || ! spool->flush()))
    {
        outcome.error = sink.writeError();
        return false;
    }
    if (path != Path::ceilingOnly)
        return true;
    auto& l = *limiting;
    if (! writeLimited (l.chain.finish (l.limited.getArrayOfWritePointers()), outcome))
        return false;
    l.measuring.finish();
    auto& d = outcome.delivery;
    d.done = true;
    d.ceilingDbtp = ceiling.value_or (notANumber);
    d.passes = 1;
    d.delivered = l.meter->figures();
    d.largestReductionDb = l.chain.largestReductionDb();
    d.limitingSeconds = (double) l.chain.framesLimited() / outputRate;
    return true;
}

//==============================================================================
bool DeliveryStage::deliver (juce::int64 frames, const Meters& meters, Outcome& outcome)
{
    if (path == Path::asLeveled && lossyFile && job.measure)
    {
        // Nothing to bring under a ceiling, but the report gives what the file decodes to.
        const auto decoded = decodeOutput (outcome);
        if (! decoded.has_value())
            return false;
        outcome.after = *decoded;
        outcome.decoded = true;
        return true;
    }
    if (! spools())
        return true;
    const auto leveled = meters.leveledFigures();
    const auto& steps = meters.leveledMeter().energyPerStep();
    const auto total = converter != nullptr ? spooledFrames : frames;
    const bool delivered =
        lossyFile ? deliverChecked (total, leveled, steps, outcome) : deliverSpool (total, leveled, steps, outcome);
    // The spool is read no more. The kernel takes a while to free a file of a few GB (about 0.1 s per 20
    // minutes of stereo 48 kHz): it is closed on a thread of its own while the output is finished and put in
    // place, and joined when the stage goes.
    closing = std::thread (
        [done = std::move (spool), summary = std::move (model)]() mutable
        {
            done.reset();
            summary.reset();
        });
    if (! delivered)
    {
        if (outcome.error.isEmpty())
            outcome.error = sink.writeError();
        return false;
    }
    if (path == Path::loudnessTarget && ! std::isfinite (leveled.integratedLufs))
        outcome.warnings.add ("its loudness cannot be measured (it takes 0.4 s of sound above -70 LUFS): "
                              "the loudness target was not applied" +
                              juce::String (ceiling.has_value() ? ", only the ceiling" : ""));
    return true;
}

/** The spool delivered once at the limiter's present ceiling: the gain search on the loudness path, else one
    pass at 0 dB. */
bool DeliveryStage::deliverSpool (juce::int64 total, const LoudnessFigures& leveled,
                                  const std::vector<double>& leveledSteps, Outcome& outcome)
{
    if (path == Path::loudnessTarget)
        return runPasses (total, leveled, leveledSteps, outcome);
    auto& d = outcome.delivery;
    d.done = true;
    d.ceilingDbtp = ceiling.value_or (notANumber);
    d.passes = 1;
    return runPass (0.0, 0.0, total, outcome).has_value();
}

std::optional<LoudnessFigures> DeliveryStage::decodeOutput (Outcome& outcome)
{
    if (! sink.seal (outcome))
        return std::nullopt;
    juce::String error;
    auto reader = sink.reopen (error);
    if (reader == nullptr)
    {
        outcome.error = "its encoded output cannot be read back (" + error + ")";
        return std::nullopt;
    }
    return measureDecoded (*reader, job, outcome);
}

/** How far a decoded file is from what was asked: over the ceiling first, then off the loudness target. */
struct DeliveryStage::EncodingJudge
{
    std::optional<double> ceiling;   // dBTP
    bool aimsAtLoudness;

    /** dB over the ceiling (0 when under it or when there is none). */
    double overCeiling (const DeliveryOutcome& d) const
    {
        const double peak = d.delivered.truePeakDbtp;
        return ceiling.has_value() && std::isfinite (peak) ? std::max (0.0, peak - *ceiling) : 0.0;
    }
    /** LU off the loudness target (0 without one). */
    double offTarget (const DeliveryOutcome& d) const
    {
        const double lufs = d.delivered.integratedLufs;
        return aimsAtLoudness && std::isfinite (lufs) ? std::abs (lufs - d.targetLufs) : 0.0;
    }
    bool better (const DeliveryOutcome& a, const DeliveryOutcome& b) const
    {
        const double overA = overCeiling (a), overB = overCeiling (b);
        return overA < overB || (! (overB < overA) && offTarget (a) < offTarget (b));
    }
};

/** Delivers the spool into a lossy file, decodes what was written and measures it; while its true peak is
    over the ceiling, delivers again with the limiter's ceiling lowered by the overshoot. The encoding whose
    decoded true peak is lowest is the one kept (made again when a later one was worse), with a warning when
    even that one is over. The delivered figures are the decoded file's. */
bool DeliveryStage::deliverChecked (juce::int64 total, const LoudnessFigures& leveled,
                                    const std::vector<double>& leveledSteps, Outcome& outcome)
{
    struct Encoding
    {
        DeliveryOutcome delivery;   // with the decoded figures
        std::optional<double> limiterCeiling;
        double codecLossLu = 0.0;
        int round = 0;
    };
    const EncodingJudge judge { ceiling, path == Path::loudnessTarget };
    std::optional<Encoding> best;
    EncodingCount count;
    int lastRound = 0;
    double worstOvershoot = 0.0;   // the largest rise from the encoder's input to its decoded output, dB
    for (int round = 0; round < EncoderOvershoot::maxEncodings; ++round)
    {
        double encoderInputLufs = notANumber;
        if (! encode ([&] { return deliverSpool (total, leveled, leveledSteps, outcome); }, encoderInputLufs, count,
                      outcome))
            return false;
        const auto& d = outcome.delivery;
        if (! best.has_value() || judge.better (d, best->delivery))
            best = Encoding { d, limiterCeiling, codecLossLu, round };
        lastRound = round;
        if (! encodeAgain (d, encoderInputLufs, judge, worstOvershoot))
            break;
    }

    if (best->round != lastRound)
    {
        // A later encoding came out worse: the best one is made again, the same bytes from the same gain
        // and ceiling.
        limiterCeiling = best->limiterCeiling;
        const double gain = best->delivery.gainDb, pauseCut = best->delivery.pauseCutDb;
        outcome.delivery.passes = 1;
        double ignored = 0.0;
        if (! encode ([&] { return runPass (gain, pauseCut, total, outcome).has_value(); }, ignored, count, outcome))
            return false;
    }
    outcome.delivery = best->delivery;
    reportDecoded (judge, count, outcome);
    return true;
}

/** One encoding: `render` delivers into the sink, which is then sealed, decoded and measured. The delivered
    figures become the decoded file's (the encoder's input's loudness into `encoderInputLufs`, LUFS). */
bool DeliveryStage::encode (const std::function<bool()>& render, double& encoderInputLufs, EncodingCount& count,
                            Outcome& outcome)
{
    if (! render())
        return false;
    const auto decoded = decodeOutput (outcome);
    if (! decoded.has_value())
        return false;
    auto& d = outcome.delivery;
    count.passes += d.passes;
    ++count.encodings;
    d.encoderInputTruePeakDbtp = d.delivered.truePeakDbtp;
    d.limiterCeilingDbtp = limiterCeiling.value_or (notANumber);
    encoderInputLufs = d.delivered.integratedLufs;
    d.delivered = *decoded;
    return true;
}

/** Whether the encoding `d` (its input measured at `encoderInputLufs`) is to be made again, and with what: the
    limiter's ceiling lowered by the overshoot or raised back where it went too far, the encoder's loss of
    loudness made up. */
bool DeliveryStage::encodeAgain (const DeliveryOutcome& d, double encoderInputLufs, const EncodingJudge& judge,
                                 double& worstOvershoot)
{
    // Encoded again while the decoded file is over the ceiling, or off a loudness target that the search
    // itself met (the encoder's own loss of loudness is then made up).
    const bool over = judge.overCeiling (d) > 0.0;
    const bool loudnessMissed =
        judge.offTarget (d) > loudnessToleranceLu && d.reached && std::isfinite (encoderInputLufs);
    // A lowered ceiling that left the file short of its loudness and well under the ceiling went too far
    // (the overshoot shrank): it goes back up by most of the room left.
    const double roomDb = ceiling.has_value() ? *ceiling - d.delivered.truePeakDbtp : 0.0;
    const bool loweredTooFar = ! over && judge.aimsAtLoudness && ! d.reached && limiterCeiling < ceiling &&
                               roomDb > EncoderOvershoot::unusedRoomDb;
    if (loweredTooFar)
    {
        limiterCeiling = std::min (*ceiling, *limiterCeiling + roomDb - EncoderOvershoot::unusedRoomDb / 2.0);
        return true;
    }
    if (! over && ! loudnessMissed)
        return false;
    if (over)
    {
        worstOvershoot = std::max (worstOvershoot, d.delivered.truePeakDbtp - d.encoderInputTruePeakDbtp);
        const double next =
            EncoderOvershoot::nextLimiterCeiling (*ceiling, *limiterCeiling, worstOvershoot, TruePeakLimiter::marginDb);
        if (next >= *limiterCeiling && ! loudnessMissed)
            return false;   // lowered as far as it goes
        limiterCeiling = next;
    }
    if (loudnessMissed)
        codecLossLu += encoderInputLufs - d.delivered.integratedLufs;
    return true;
}

/** The kept encoding (in outcome.delivery) as the report gives it: judged on what a listener hears, the
    decoded file, with a warning when even it is over the ceiling. */
void DeliveryStage::reportDecoded (const EncodingJudge& judge, const EncodingCount& count, Outcome& outcome) const
{
    auto& d = outcome.delivery;
    d.passes = count.passes;
    d.encodings = count.encodings;
    if (judge.aimsAtLoudness && std::isfinite (d.delivered.integratedLufs) && d.reached)
    {
        d.reached = judge.offTarget (d) <= loudnessToleranceLu;
        d.shortfallLu = d.reached ? 0.0 : d.targetLufs - d.delivered.integratedLufs;
    }
    outcome.after = d.delivered;
    outcome.decoded = true;
    if (ceiling.has_value() && d.delivered.truePeakDbtp > *ceiling)
        outcome.warnings.add ("decodes to a true peak of " + juce::String (d.delivered.truePeakDbtp, 1) + " dBTP, " +
                              juce::String (d.delivered.truePeakDbtp - *ceiling, 2) + " dB over the " +
                              juce::String (*ceiling, 1) + " dBTP ceiling after " + juce::String (count.encodings) +
                              " encodings (the encoder's own overshoot; a higher bitrate or a lossless format "
                              "keeps it)");
}

// The limiter leaves the signal alone where its true peak stays under the threshold, and the peak control
// where the largest sample stays under its knee: when the leveled signal's peaks plus the first gain (dB) do
// (with a margin for the limiter's own, finer reading), the first pass hits the target. Otherwise the model
// says what the two will take.
bool DeliveryStage::limiterIdleAt (const LoudnessFigures& leveled, double firstGain) const
{
    return ! limiterCeiling.has_value() ||
           (std::isfinite (leveled.truePeakDbtp) &&
            leveled.truePeakDbtp + firstGain <= *limiterCeiling - TruePeakLimiter::marginDb - idleMarginDb);
}

bool DeliveryStage::peakControlIdleAt (const LoudnessFigures& leveled, double firstGain) const
{
    const auto peakThreshold = job.delivery.peakThreshold();
    return ! peakThreshold.has_value() ||
           (std::isfinite (leveled.samplePeakDbfs) &&
            leveled.samplePeakDbfs + firstGain <= *peakThreshold - job.delivery.peakControl.kneeDb / 2.0);
}

/** What the peak control takes from the loudness (LU) at the highest gain the search may try: it is not
    limiting, so it comes on top of the few dB the limiter may take. The share grows with the gain (the
    threshold stays): it is taken where the gain would end with it, found in a few rounds. */
double DeliveryStage::peakControlShareLu (const LoudnessFigures& leveled, double firstGain, const StepsAt& stepsAt)
{
    double share = 0.0;
    for (int i = 0; i < 4; ++i)
    {
        const double gain = firstGain + maxMakeupDb + share;
        const double next =
            leveled.integratedLufs + gain -
            model->predict (stepsAt (gain), gain, noLimiting, job.delivery.peakThreshold(), job.delivery.peakControl);
        if (! std::isfinite (next))
            break;
        share = next;
    }
    return share;
}

/** Finds the gain by passes over the spool (findDeliveryGain): the first pass's gain comes from the model's
    prediction of the limiter's share, so that one pass is the usual case; a pass that misses the target
    corrects the prediction by what it missed. False on failure (outcome.error says why, or is empty for a
    write error). */
bool DeliveryStage::runPasses (juce::int64 total, const LoudnessFigures& leveled,
                               const std::vector<double>& leveledSteps, Outcome& outcome)
{
    auto& d = outcome.delivery;
    d.done = true;
    d.ceilingDbtp = ceiling.value_or (notANumber);
    // The search aims past the target by what the encoder took from the last encoding's loudness.
    const double target = *job.delivery.loudnessLufs + codecLossLu;
    d.targetLufs = *job.delivery.loudnessLufs;
    bool ok = true;
    // The gain over firstGain makes up for what the peak control and the limiter take from the voice: the
    // pauses, which lose nothing to them, are not raised by it.
    const double firstGain = target - leveled.integratedLufs;
    if (job.delivery.peakThreshold().has_value())
        pauses = std::make_unique<PauseGuard> (leveledSteps, outputRate);   // applied to the spool's frames
    const auto pass = [&] (double gainDb)
    {
        std::optional<double> delivered;
        if (ok)
            delivered = runPass (gainDb, std::max (0.0, gainDb - firstGain), total, outcome);
        ok = delivered.has_value();
        return delivered.value_or (notANumber);
    };

    // The steps a pass at `gainDb` meets: the pauses cut where the gain makes up for something.
    const StepsAt stepsAt = [&] (double gainDb)
    {
        return pauses != nullptr ? pauses->cutSteps (leveledSteps, std::max (0.0, gainDb - firstGain)) : leveledSteps;
    };
    const auto peakThreshold = job.delivery.peakThreshold();
    const bool peakControlIdle = peakControlIdleAt (leveled, firstGain);
    std::function<double (double)> predict;
    if (! (limiterIdleAt (leveled, firstGain) && peakControlIdle))
        predict = [&] (double gainDb)
        {
            return model->predict (stepsAt (gainDb), gainDb,
                                   limiterCeiling.value_or (noLimiting) - TruePeakLimiter::marginDb, peakThreshold,
                                   job.delivery.peakControl);
        };
    const double peakControlShare = peakControlIdle ? 0.0 : peakControlShareLu (leveled, firstGain, stepsAt);
    const auto search = findDeliveryGain (leveled.integratedLufs, target, pass, predict, peakControlShare);
    d.passes = search.passes;
    d.reached = search.reached;
    d.shortfallLu = search.shortfallLu;
    d.limitedByCeiling = search.limitedByCeiling;
    return ok;
}

namespace
{
/** Blocks of a pass made by one step of the chain on a thread of its own, up to `slots` blocks ahead of the
    thread that takes them to the next step: the steps each take a core. The blocks are taken in the order they
    were made, so the output is the same as when every step runs on one thread. */
class BlockMaker final
{
public:
    struct Block
    {
        std::vector<std::vector<float>> audio;   // per channel, the frames ready for the next step
        std::vector<float*> pointers;            // into `audio`
        std::vector<float> gains;                // the limiter's first stage's gain of each ready frame, dB
        int frames = 0;                          // ready frames
        std::vector<float> peakGains;            // the peak control's gain of each prepared frame, dB
        int prepared = 0;                        // frames the peak control made ready (the first stage's input)
        juce::int64 end = 0;                     // the spool's frames read up to the end of this block
    };
    /** Fills a block; false when there is nothing more to make (or it failed). Runs on the maker's thread. */
    using Make = std::function<bool (Block&)>;

    BlockMaker (int channels, int blockFrames, Make makeBlock)
        : blocks ((size_t) slots),
          make (std::move (makeBlock))
    {
        for (auto& b : blocks)
        {
            b.audio.assign ((size_t) channels, std::vector<float> ((size_t) blockFrames));
            for (auto& a : b.audio)
                b.pointers.push_back (a.data());
            b.gains.resize ((size_t) blockFrames);
            b.peakGains.resize ((size_t) blockFrames);
        }
        worker = std::thread ([this] { run(); });
    }

    ~BlockMaker()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
            space.notify_one();
        }
        worker.join();
    }

    /** The next block in order; nullptr once the maker has made its last one. */
    const Block* next()
    {
        std::unique_lock<std::mutex> lock (mutex);
        ready.wait (lock, [this] { return made > taken || ended; });
        return made > taken ? &blocks[(size_t) (taken % slots)] : nullptr;
    }

    /** Done with the block next() gave: its slot may be made again. */
    void release()
    {
        std::lock_guard<std::mutex> lock (mutex);
        ++taken;
        space.notify_one();
    }

private:
    // 16 blocks of 8192 frames (2.7 s at 48 kHz), as many frames as a FrameWorker holds: the steps' costs
    // follow the signal (the peak control and the limiter work where the voice is loud), and a step that runs
    // late for a while need not stop the others.
    static constexpr int slots = 16;

    void run()
    {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock (mutex);
                space.wait (lock, [this] { return stopping || made - taken < slots; });
                if (stopping)
                    return;
            }
            // This slot is the maker's alone until it is published: the taker reads only older ones.
            const bool more = make (blocks[(size_t) (made % slots)]);
            std::lock_guard<std::mutex> lock (mutex);
            if (more)
                ++made;
            else
                ended = true;
            ready.notify_one();
            if (! more)
                return;
        }
    }

    std::vector<Block> blocks;
    const Make make;
    std::mutex mutex;
    std::condition_variable ready, space;
    std::int64_t made = 0, taken = 0;
    bool ended = false, stopping = false;
    std::thread worker;   // last: starts once everything it uses exists
};

/** What a pass reads and how: the spooled frames, the pause cut, the chain they go through. */
struct SpoolReading
{
    const Spool& spool;
    const PauseGuard* pauses;   // nullptr: nothing cut
    double pauseCutDb;          // dB, 0 or more
    DeliveryChain& chain;
    int channels;
    juce::int64 total;   // frames spooled
};

/** Where the first step of a pass is in the spool; used on that step's thread. */
struct SpoolCursor
{
    explicit SpoolCursor (int channels)
        : frames ((size_t) Spool::blockFrames * (size_t) channels),
          input ((size_t) channels)
    {}

    std::vector<float> frames;   // one block, channel after channel
    std::vector<float*> input;   // into `frames`
    juce::int64 read = 0;        // frames read so far
    bool failed = false;         // a read failed (set before the step's last block is published)
};

/** The first step: the next block of the spool read, its pauses cut, the gain and the peak control applied. */
BlockMaker::Make preparing (const SpoolReading& r, SpoolCursor& at)
{
    return [&r, &at] (BlockMaker::Block& b)
    {
        if (at.read >= r.total)
            return false;
        const int n = (int) std::min<juce::int64> (Spool::blockFrames, r.total - at.read);
        if (! r.spool.read (at.read, n, at.frames.data()))
        {
            at.failed = true;
            return false;
        }
        for (int c = 0; c < r.channels; ++c)
            at.input[(size_t) c] = at.frames.data() + (size_t) c * (size_t) n;
        if (r.pauses != nullptr)
            r.pauses->apply (at.input.data(), r.channels, at.read, n, r.pauseCutDb);
        b.prepared = r.chain.prepare (at.input.data(), n, b.pointers.data(), b.peakGains.data());
        at.read += n;
        b.end = at.read;
        return true;
    };
}

/** The second step: the next prepared block through the limiter's first stage, its peak control gains along. */
BlockMaker::Make limitingFirst (DeliveryChain& chain, BlockMaker& from)
{
    return [&chain, &from] (BlockMaker::Block& b)
    {
        const auto* block = from.next();
        if (block == nullptr)
            return false;
        b.frames = chain.limitFirst (block->pointers.data(), block->prepared, b.pointers.data(), b.gains.data());
        std::copy_n (block->peakGains.data(), block->prepared, b.peakGains.data());
        b.prepared = block->prepared;
        b.end = block->end;
        from.release();
        return true;
    };
}

/** Takes the spooled frames through the chain's first two steps, each on a BlockMaker's thread (preparing(),
    limitingFirst()), and hands each block, in order, to `limit` (false: stop), telling the progress (the
    second half of the bar) and hearing a cancel between blocks. False on a failure (outcome.error says why, or
    is empty for a write error) or a cancel. */
bool limitSpool (const SpoolReading& r, const std::function<bool (const BlockMaker::Block&)>& limit, const Job& job,
                 double outputRate, Outcome& outcome)
{
    SpoolCursor at (r.channels);
    {
        BlockMaker prepared (r.channels, Spool::blockFrames, preparing (r, at));
        BlockMaker firstStage (r.channels, Spool::blockFrames, limitingFirst (r.chain, prepared));
        const double seconds = (double) r.total / outputRate;
        while (const auto* block = firstStage.next())
        {
            if (cancelled (job, outcome) || ! limit (*block))
                return false;
            const auto end = block->end;
            firstStage.release();
            if (job.progress)
                job.progress ((0.5 + 0.5 * (double) end / (double) r.total) * seconds, seconds);
        }
    }
    if (at.failed)
    {
        outcome.error = "could not read back the leveled signal";
        return false;
    }
    return true;
}
}   // namespace

/** One pass: the spool through the delivery gain, the peak control and the limiter into the restarted sink,
    measured. The chain's three steps (limitSpool()), the meter, its peaks and the writer each run on a core
    of their own; the
    writer takes the frames in order, so the file is the same bytes as when written inline. Returns the
    delivered integrated loudness (NaN for silence); none on failure. */
std::optional<double> DeliveryStage::runPass (double gainDb, double pauseCutDb, juce::int64 total, Outcome& outcome)
{
    if (! sink.restart (outcome))
        return std::nullopt;
    auto meter = LoudnessMeter::create (channels, outputRate);
    if (meter == nullptr)
        return std::nullopt;
    MeterThread measuring (*meter, channels, true);   // the peaks apart: the meter would bound the pass
    WriterThread writing (sink, channels);
    DeliveryChain chain (channels, outputRate, gainDb, limiterCeiling, job.delivery.peakThreshold(),
                         job.delivery.peakControl);
    juce::AudioBuffer<float> output (channels, std::max (Spool::blockFrames, chain.latency()));
    auto& d = outcome.delivery;
    d.reduction.clear();
    d.peakReduction.clear();
    ReductionTrace trace (outputRate), peakTrace (outputRate);
    const auto take = [&] (int count)
    {
        // What the chain made: measured, written, its reductions gathered per 50 ms.
        measuring.add (output, count);
        writing.add (output, count);
        trace.add (chain.lastGains(), count, d.reduction);
        peakTrace.add (chain.lastPeakGains(), count, d.peakReduction);
        return ! writing.failed();
    };
    const SpoolReading reading { *spool, pauses.get(), pauseCutDb, chain, channels, total };
    const auto limit = [&] (const BlockMaker::Block& b)
    {
        return take (chain.limitSecond (b.pointers.data(), b.gains.data(), b.frames, b.peakGains.data(), b.prepared,
                                        output.getArrayOfWritePointers()));
    };
    if (! limitSpool (reading, limit, job, outputRate, outcome) ||
        ! take (chain.finish (output.getArrayOfWritePointers())))
        return std::nullopt;
    writing.finish();
    measuring.finish();
    if (writing.failed())
        return std::nullopt;
    d.gainDb = gainDb;
    d.delivered = meter->figures();
    d.largestReductionDb = chain.largestReductionDb();
    d.limitingSeconds = (double) chain.framesLimited() / outputRate;
    d.peakControlDeepestDb = chain.largestPeakReductionDb();
    d.peakControlSeconds = (double) chain.framesPeakControlled() / outputRate;
    d.pauseCutDb = pauses != nullptr && pauseCutDb > 0.0 ? pauseCutDb : 0.0;
    d.pauseSeconds = d.pauseCutDb > 0.0 ? pauses->guardedSeconds() : 0.0;
    return d.delivered.integratedLufs;
}
}   // namespace cli
