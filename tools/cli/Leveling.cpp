#include "tools/cli/Leveling.h"

#include "plugin/Processor.h"
#include "tools/cli/delivery/LimitingModel.h"
#include "tools/cli/loudness/MeterThread.h"
#include "tools/cli/io/Paths.h"
#include "tools/cli/report/Report.h"
#include "tools/cli/io/TempFile.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace cli
{
std::vector<std::pair<juce::String, juce::Range<float>>> parameterRanges (juce::AudioProcessor& processor)
{
    std::vector<std::pair<juce::String, juce::Range<float>>> ranges;
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
        {
            const auto& r = ranged->getNormalisableRange();
            ranges.emplace_back (ranged->getParameterID(), juce::Range<float> (r.start, r.end));
        }
    return ranges;
}

namespace
{
juce::RangedAudioParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
            ranged != nullptr && ranged->getParameterID() == id)
            return ranged;
    return nullptr;
}
}   // namespace

juce::String applyParameters (juce::AudioProcessor& processor, const ParameterValues& values)
{
    for (const auto& [id, value] : values)
    {
        auto* target = findParameter (processor, id);
        if (target == nullptr)
            return id;
        target->setValueNotifyingHost (target->convertTo0to1 (value));
    }
    return {};
}

namespace
{
//==============================================================================
/** Copies the points that the engine wrote into its history rings during the last block. */
class HistoryReader final
{
public:
    HistoryReader (const History& h, double sampleRate)
        : history (h),
          rate (sampleRate),
          interval (std::max (1, History::intervalSamples (sampleRate)))
    {}

    /** Call after every block with the number of samples processed so far. */
    void collect (juce::int64 samplesDone, std::vector<HistoryPoint>& points)
    {
        // The engine writes a point when its counter reaches the interval, so after n samples there are
        // n / interval points; reading by count rather than by the ring's index survives blocks that write
        // many points at once.
        const auto total = samplesDone / interval;
        const auto fresh = total - (juce::int64) points.size();
        const int w = history.write.load (std::memory_order_acquire);
        constexpr int size = History::size;
        for (juce::int64 j = 0; j < fresh; ++j)
        {
            HistoryPoint p;
            const auto n = (juce::int64) points.size() + 1;
            p.seconds = (double) (n * interval) / rate;
            const auto back = fresh - j;   // how many points ago this one was written
            if (back <= size)
            {
                const auto slot = (size_t) (((w - back) % size + size) % size);
                p.input = history.input[slot].load (std::memory_order_relaxed);
                p.output = history.output[slot].load (std::memory_order_relaxed);
                p.gain = history.gain[slot].load (std::memory_order_relaxed);
                p.target = history.target[slot].load (std::memory_order_relaxed);
            }
            else
            {
                // written and overwritten within one huge block: no reading
                p.input = p.gain = std::numeric_limits<float>::quiet_NaN();
            }
            points.push_back (p);
        }
    }

private:
    const History& history;
    const double rate;
    const int interval;
};
}   // namespace

//==============================================================================
std::unique_ptr<Leveler> Leveler::create (const ProcessorFactory& createProcessor, int channels, double sampleRate,
                                          int blockSize, const ParameterValues& parameters, juce::String& error)
{
    std::unique_ptr<Leveler> leveler (new Leveler());
    for (int c = 0; c < channels; c += 2)
    {
        const bool pair = c + 1 < channels;
        auto processor = createProcessor();
        const auto set = pair ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        if (! processor->setBusesLayout (layout))
        {
            error = "the processor refused a " + set.getDescription() + " layout";
            return nullptr;
        }
        if (const auto unknown = applyParameters (*processor, parameters); unknown.isNotEmpty())
        {
            error = "the processor has no parameter '" + unknown + "'";
            return nullptr;
        }
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);
        leveler->processors.push_back (std::move (processor));
        leveler->firstChannel.push_back (c);
    }
    return leveler;
}

Leveler::~Leveler()
{
    for (auto& p : processors)
        p->releaseResources();
}

void Leveler::process (juce::AudioBuffer<float>& buffer, int count)
{
    for (size_t k = 0; k < processors.size(); ++k)
    {
        const int first = firstChannel[k];
        const int width = std::min (2, buffer.getNumChannels() - first);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers() + first, width, 0, count);
        processors[k]->processBlock (view, midi);
    }
}

int chunkFrames (int blockSize)
{
    return blockSize * std::max (1, 8192 / blockSize);
}

bool play (AudioReader& reader, Leveler& leveler, int blockSize, const BlockHooks& hooks)
{
    // Read in chunks of whole blocks (fewer calls into the file and the kernel); leveled block by block, as
    // the processor is prepared. Its output does not depend on how the signal is cut into blocks.
    const int chunk = chunkFrames (blockSize);
    const int channels = reader.spec().channels;
    juce::AudioBuffer<float> buffer (channels, chunk);
    for (;;)
    {
        if (hooks.stop && hooks.stop())
            return false;
        const auto start = reader.position();
        const int n = reader.read (buffer, chunk);
        if (n == 0)
            return true;
        if (hooks.read)
            hooks.read (buffer, n);
        for (int at = 0; at < n; at += blockSize)
        {
            const int count = std::min (blockSize, n - at);
            juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), channels, at, count);
            leveler.process (piece, count);
            if (hooks.block)
                hooks.block (start + at + count);
        }
        if (hooks.leveled && ! hooks.leveled (buffer, n))
            return false;
    }
}

namespace
{
/** A seed for the dither from what decides the output: the input's name and every setting. */
std::uint64_t ditherSeed (const Job& job, int format)
{
    juce::String key = job.ditherKey + "|" + juce::String (job.blockSize) + "|" + juce::String (format);
    for (const auto& [id, value] : job.parameters)
        key << "|" << id << "=" << juce::String (value, 6);
    std::uint64_t h = 14695981039346656037ULL;   // FNV-1a
    for (const char* p = key.toRawUTF8(); *p != 0; ++p)
        h = (h ^ (unsigned char) *p) * 1099511628211ULL;
    return h;
}

juce::String overWarning (juce::int64 overs, float peak, bool clipped)
{
    return juce::String (overs) + " sample" + (overs == 1 ? "" : "s") + " beyond full scale (peak " + peakText (peak) +
           ")" + (clipped ? ", clipped in the output" : ", kept in the float output");
}
}   // namespace

namespace
{
/** Gathers the limiter's deepest reduction over each history point's 50 ms from the gains of the frames
    written, in order. */
struct ReductionTrace
{
    explicit ReductionTrace (double sampleRate)
        : interval (std::max (1, History::intervalSamples (sampleRate)))
    {}

    void add (const float* gains, int count, std::vector<float>& points)
    {
        if (gains == nullptr)
            return;
        // Point by point, each a run of plain minimums (no division per frame).
        for (int i = 0; i < count;)
        {
            const int run = std::min (count - i, interval - inPoint);
            for (int k = 0; k < run; ++k)
                deepest = std::min (deepest, gains[i + k]);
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

    const int interval;
    int inPoint = 0;   // frames of the current point so far
    float deepest = 0.0f;
};

// How much higher than the leveled signal's reported true peak the limiter's own detector may read it, dB
// (libebur128 oversamples 4x at most, 2x from 96 kHz; the limiter reads finer): a margin before deciding
// that the limiter cannot act.
constexpr double idleMarginDb = 0.5;

//==============================================================================
/** The spool holds the leveled signal as raw floats in blocks of spoolBlock frames (the last one shorter), each
    block one channel after the other, so that both sides copy whole runs of a channel. */
constexpr int spoolBlock = 8192;

/** Runs the delivery passes over the spooled leveled signal (see spoolBlock) in `spool`: each
    pass applies the delivery gain and the limiter, writes the output through `openWriter` and measures it.
    The gain of the first pass comes from `model`'s prediction of the limiter's share, so that one pass is
    the usual case; a pass that misses the target corrects the prediction by what it missed. The output of
    the last pass stays in `writer`. False on failure (outcome.error says why, or is empty for a write
    error). */
bool deliverSpool (int spool, const Job& job, double sampleRate, int channels, juce::int64 total,
                   const LoudnessFigures& leveled, const std::vector<double>& leveledSteps, LimitingModel* model,
                   const std::function<bool()>& openWriter, std::unique_ptr<AudioWriter>& writer,
                   const std::function<bool()>& cancelled, Outcome& outcome)
{
    auto& d = outcome.delivery;
    d.done = true;
    const auto ceiling = job.delivery.ceiling();
    d.ceilingDbtp = ceiling.value_or (std::numeric_limits<double>::quiet_NaN());
    d.targetLufs = job.delivery.loudnessLufs.value_or (std::numeric_limits<double>::quiet_NaN());
    const double seconds = (double) total / sampleRate;
    bool ok = true;

    const auto pass = [&] (double gainDb) -> double
    {
        const auto fail = [&]
        {
            ok = false;
            return std::numeric_limits<double>::quiet_NaN();
        };
        if (! ok || ! openWriter())
            return fail();
        auto meter = LoudnessMeter::create (channels, sampleRate);
        if (meter == nullptr)
            return fail();
        MeterThread measuring (*meter, channels);   // beside the chain, on another core
        // The writer (dither, encoding) on a thread of its own too: the chain, the meter and the writer share
        // the cores. It takes the frames in order, so the file is the same bytes as when written inline.
        std::atomic<bool> writeFailed { false };
        MeterThread writing (
            [&] (const float* frames, int n)
            {
                if (! writeFailed.load (std::memory_order_relaxed) && ! writer->writeInterleaved (frames, n))
                    writeFailed.store (true, std::memory_order_relaxed);
            },
            channels, false);
        DeliveryChain chain (channels, sampleRate, gainDb, ceiling);
        juce::AudioBuffer<float> output (channels, std::max (spoolBlock, chain.latency()));
        std::vector<float> frames ((size_t) (spoolBlock * channels));
        std::vector<const float*> input ((size_t) channels);
        d.reduction.clear();
        ReductionTrace trace (sampleRate);
        const auto take = [&] (int count)
        {
            // What the chain made: measured, written, its reductions gathered per 50 ms.
            measuring.add (output, count);
            writing.add (output, count);
            trace.add (chain.lastGains(), count, d.reduction);
            return ! writeFailed.load (std::memory_order_relaxed);
        };
        for (juce::int64 pos = 0; pos < total;)
        {
            if (cancelled())
                return fail();
            const int n = (int) std::min<juce::int64> (spoolBlock, total - pos);
            const auto bytes = (ssize_t) ((size_t) (n * channels) * sizeof (float));
            const auto at = (off_t) (pos * channels * (juce::int64) sizeof (float));
            if (::pread (spool, frames.data(), (size_t) bytes, at) != bytes)
            {
                outcome.error = "could not read back the leveled signal";
                return fail();
            }
            for (int c = 0; c < channels; ++c)
                input[(size_t) c] = frames.data() + (size_t) c * (size_t) n;
            const int ready = chain.push (input.data(), n, output.getArrayOfWritePointers());
            if (! take (ready))
                return fail();
            pos += n;
            if (job.progress)
                job.progress ((0.5 + 0.5 * (double) pos / (double) total) * seconds, seconds);
        }
        if (! take (chain.finish (output.getArrayOfWritePointers())))
            return fail();
        writing.finish();
        measuring.finish();
        if (writeFailed.load())
            return fail();
        d.gainDb = gainDb;
        d.delivered = meter->figures();
        d.largestReductionDb = chain.largestReductionDb();
        d.limitingSeconds = (double) chain.framesLimited() / sampleRate;
        return d.delivered.integratedLufs;
    };

    if (job.delivery.loudnessLufs.has_value())
    {
        // The limiter leaves the signal alone where its true peak stays under the threshold: when the leveled
        // signal's true peak plus the first gain does (with a margin for the limiter's own, finer reading),
        // the first pass hits the target. Otherwise the model says what the limiter will take.
        const double firstGain = *job.delivery.loudnessLufs - leveled.integratedLufs;
        const bool limiterIdle = ! ceiling.has_value() || (std::isfinite (leveled.truePeakDbtp) &&
                                                           leveled.truePeakDbtp + firstGain <=
                                                               *ceiling - TruePeakLimiter::marginDb - idleMarginDb);
        std::function<double (double)> predict;
        if (! limiterIdle && model != nullptr)
            predict = [&] (double gainDb)
            {
                return model->predict (leveledSteps, gainDb, *ceiling - TruePeakLimiter::marginDb);
            };
        const auto search = findDeliveryGain (leveled.integratedLufs, *job.delivery.loudnessLufs, pass, predict);
        d.passes = search.passes;
        d.reached = search.reached;
        d.shortfallLu = search.shortfallLu;
        d.limitedByCeiling = search.limitedByCeiling;
    }
    else
    {
        pass (0.0);
        d.passes = 1;
    }
    return ok;
}
}   // namespace

namespace
{
/** Copies standard input into `fd`, once its first bytes show an audio file this tool reads: a stream that is
    not audio is refused before anything is spooled. False, with the reason in `error`, on failure or `stop`. */
bool spoolStandardInput (int fd, const std::atomic<bool>* stop, juce::String& error)
{
    std::vector<unsigned char> head (16);
    size_t got = 0;
    while (got < head.size())
    {
        if (stop != nullptr && stop->load())
        {
            error = "interrupted";
            return false;
        }
        pollfd p { STDIN_FILENO, POLLIN, 0 };
        if (::poll (&p, 1, 100) <= 0)
            continue;
        const auto n = ::read (STDIN_FILENO, head.data() + got, head.size() - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
        {
            error = "cannot be read (" + juce::String (std::strerror (errno)) + ")";
            return false;
        }
        if (n == 0)
            break;
        got += (size_t) n;
    }
    if (got == 0)
    {
        error = "is empty";
        return false;
    }
    if (! looksLikeAudioStream (head.data(), got))
    {
        error = "is not an audio file this tool reads (WAV, RF64, W64, AIFF, FLAC, Ogg or MP3 on standard input)";
        return false;
    }
    if (::write (fd, head.data(), got) != (ssize_t) got || ! copyAll (STDIN_FILENO, fd, stop) ||
        ::lseek (fd, 0, SEEK_SET) != 0)
    {
        error = stop != nullptr && stop->load() ? juce::String ("interrupted")
                                                : "cannot be read (" + juce::String (std::strerror (errno)) + ")";
        return false;
    }
    return true;
}

/** Whether `file` may be leveled in place; with `force`, what was done anyway goes into `notes`. */
bool inPlaceAllowed (const juce::File& file, bool force, juce::String& error, juce::StringArray& notes)
{
    struct stat st
    {};
    if (::stat (pathOf (file).c_str(), &st) != 0)
        return true;   // the reader says what is wrong with it
    if (st.st_nlink > 1)
    {
        const auto names = juce::String ((int) st.st_nlink);
        if (! force)
        {
            error = "has " + names + " names (hard links); in place, the others would keep the old audio " +
                    "(use --force to level it anyway)";
            return false;
        }
        notes.add ("had " + names + " names (hard links): this one holds the leveled audio, the others the old");
    }
    // Root may write anything: a file without any write permission is still one its owner protected.
    const bool protectedFile =
        (st.st_mode & 0222) == 0 || (::geteuid() != 0 && ::access (pathOf (file).c_str(), W_OK) != 0);
    if (protectedFile)
    {
        if (! force)
        {
            error = "is write-protected (use --force to replace it anyway)";
            return false;
        }
        notes.add ("was write-protected; replaced it, keeping its permissions");
    }
    return true;
}
}   // namespace

//==============================================================================
Outcome level (AudioReader& reader, const Job& job, const ProcessorFactory& createProcessor)
{
    Outcome outcome;
    const auto& spec = reader.spec();
    outcome.sampleRate = spec.sampleRate;
    outcome.channels = spec.channels;
    outcome.inputFormat = spec.format;
    outcome.warnings = reader.warnings();
    const int channels = spec.channels;
    if (job.blockSize < 1)
    {
        outcome.error = "block size must be at least 1";
        return outcome;
    }

    // Where and how the output goes: its container from the job or the name, its sample format from the input.
    const int container = job.container != 0     ? job.container
                          : job.toStandardOutput ? SF_FORMAT_WAV
                                                 : containerForExtension (job.output.getFileExtension());
    if (container == 0)
    {
        outcome.error = "cannot write " + job.output.getFileName() + ": the output must end in " + writableExtensions();
        return outcome;
    }
    AudioSpec out = spec;
    out.format = chooseOutputFormat (container, spec, reader.promisedFrames(), job.bits, outcome.error);
    if (out.format == 0)
        return outcome;
    outcome.outputFormat = out.format;

    auto leveler =
        Leveler::create (createProcessor, channels, spec.sampleRate, job.blockSize, job.parameters, outcome.error);
    if (leveler == nullptr)
        return outcome;
    if (auto* tol = findParameter (leveler->first(), "tol"))
        outcome.tolerance = tol->convertFrom0to1 (tol->getValue());

    std::unique_ptr<LoudnessMeter> meterIn, meterOut;
    if (job.measure || job.delivery.loudnessLufs.has_value())
    {
        meterIn = LoudnessMeter::create (channels, spec.sampleRate);
        meterOut = LoudnessMeter::create (channels, spec.sampleRate);
        if (meterIn == nullptr || meterOut == nullptr)
        {
            outcome.error = "cannot be measured at " + juce::String (spec.sampleRate) + " Hz";
            return outcome;
        }
    }

    std::unique_ptr<HistoryReader> history;
    if (auto* tarmeno = dynamic_cast<TarmenoProcessor*> (&leveler->first()); tarmeno != nullptr && job.collectHistory)
        history = std::make_unique<HistoryReader> (tarmeno->engine.history, spec.sampleRate);

    // In place, the file keeps its permissions and owner; a new file gets the user's usual ones.
    mode_t mode = defaultFileMode();
    uid_t owner = (uid_t) -1;
    gid_t group = (gid_t) -1;
    struct stat existing
    {};
    if (job.inPlace && ::stat (pathOf (job.output).c_str(), &existing) == 0)
    {
        mode = existing.st_mode & 07777;
        owner = existing.st_uid;
        group = existing.st_gid;
    }

    // A file is written beside its target and renamed over it when complete. Standard output gets a copy
    // of a file without a name once that is complete, so a failure midway sends nothing down the pipe.
    std::unique_ptr<TempFile> temp;
    std::unique_ptr<FileLock> outputLock;
    auto replace = TempFile::Replace::never;
    int fd = -1;
    if (job.toStandardOutput)
    {
        fd = anonymousFile();
        if (fd < 0)
        {
            outcome.error = "cannot make a temporary file (" + juce::String (std::strerror (errno)) + ")";
            return outcome;
        }
    }
    else
    {
        if (! fs::isFolder (job.output.getParentDirectory()))
        {
            outcome.error = "cannot write " + job.output.getFullPathName() + ": no such folder";
            return outcome;
        }
        const auto occupant = occupantOf (job.output);
        if (occupant == Occupant::other)
        {
            outcome.error = "will not replace " + job.output.getFullPathName() +
                            ": it is not a regular file (this tool only replaces files it could have written)";
            return outcome;
        }
        // A file that is there is replaced under a lock (in place, the caller holds it on the input); one that
        // is not there must still not be there when the output is renamed into place.
        replace = occupant == Occupant::regularFile ? TempFile::Replace::existing : TempFile::Replace::never;
        if (replace == TempFile::Replace::existing && ! job.inPlace)
        {
            outputLock = std::make_unique<FileLock> (job.output);
            if (outputLock->busy())
            {
                outcome.error = job.output.getFullPathName() + " is being written by another run; left it to that one";
                return outcome;
            }
        }
        for (const auto& stale : TempFile::removeStale (job.output))
            outcome.warnings.add ("removed " + stale + ", left by a run that was stopped");
        temp = std::make_unique<TempFile> (job.output, 0600);   // private until complete; commit() gives its mode
        if (! temp->isOpen())
        {
            outcome.error = "cannot write in " + job.output.getParentDirectory().getFullPathName();
            return outcome;
        }
        fd = temp->descriptor();
    }
    const struct Closer
    {
        int fd;
        bool own;
        ~Closer()
        {
            if (own)
                ::close (fd);
        }
    } closer { fd, job.toStandardOutput };
    const auto writeError = [&]
    {
        return "cannot write " + (job.toStandardOutput ? juce::String ("the output") : job.output.getFullPathName()) +
               " (disk full?)";
    };
    // (Re)starts the output from its first byte: a delivery may write it more than once.
    std::unique_ptr<AudioWriter> writer;
    const auto openWriter = [&]() -> bool
    {
        writer.reset();
        if (::ftruncate (fd, 0) != 0 || ::lseek (fd, 0, SEEK_SET) != 0)
        {
            outcome.error = writeError();
            return false;
        }
        writer =
            AudioWriter::create (fd, out, reader.tags(), ditherSeed (job, out.format), outcome.error, job.writeFault);
        return writer != nullptr;
    };
    const auto cancelled = [&]
    {
        if (job.cancel != nullptr && job.cancel->load())
        {
            outcome.error = "interrupted";
            return true;
        }
        return false;
    };

    // With a loudness target, the leveled signal goes to a spool first (a file without a name): its loudness
    // must be known before the delivery gain can be applied, and the delivery may take more than one pass.
    // A ceiling alone needs no gain: the limiter takes the leveled blocks as they come, and its output is
    // measured and written at once, the same file the spool would give.
    const bool delivering = job.delivery.loudnessLufs.has_value();
    const bool limitingOnly = ! delivering && job.delivery.any();
    int spool = -1;
    const struct SpoolCloser
    {
        const int& fd;
        ~SpoolCloser()
        {
            if (fd >= 0)
                ::close (fd);
        }
    } spoolCloser { spool };
    std::vector<float> staged;   // the spool's block being filled, channel after channel (see spoolBlock)
    int stagedFrames = 0;
    const auto flushSpool = [&]
    {
        std::vector<iovec> parts ((size_t) channels);
        for (int c = 0; c < channels; ++c)
            parts[(size_t) c] = { staged.data() + (size_t) c * spoolBlock, (size_t) stagedFrames * sizeof (float) };
        const auto bytes = (ssize_t) ((size_t) (stagedFrames * channels) * sizeof (float));
        const bool written = stagedFrames == 0 || ::writev (spool, parts.data(), channels) == bytes;
        stagedFrames = 0;
        return written;
    };
    std::unique_ptr<LimitingModel> model;   // what the limiter will take, for the delivery gain
    if (delivering)
    {
        model = std::make_unique<LimitingModel> (channels, (int) std::lround (spec.sampleRate * 0.1), spec.sampleRate);
        spool = anonymousFile();
        if (spool < 0)
        {
            outcome.error = "cannot make a temporary file (" + juce::String (std::strerror (errno)) + ")";
            return outcome;
        }
    }
    else if (! openWriter())
        return outcome;

    // Leveled frames (interleaved) into the spool's block, written out when full; false when a write failed.
    const auto spoolFrames = [&] (const float* frames, int n)
    {
        for (int done = 0; done < n;)
        {
            const int count = std::min (n - done, spoolBlock - stagedFrames);
            for (int c = 0; c < channels; ++c)
            {
                const float* from = frames + (size_t) done * (size_t) channels + (size_t) c;
                float* to = staged.data() + (size_t) c * spoolBlock + (size_t) stagedFrames;
                for (int k = 0; k < count; ++k)
                    to[k] = from[(size_t) k * (size_t) channels];
            }
            stagedFrames += count;
            done += count;
            if (stagedFrames == spoolBlock && ! flushSpool())
                return false;
        }
        return true;
    };
    std::atomic<bool> spoolFailed { false };

    const double levelShare = delivering ? 0.5 : 1.0;   // of the progress bar
    // The meters run on threads of their own, beside the leveling. With a loudness target, the output meter's
    // thread also keeps the model's summary and writes the spool, so that the leveling thread only levels.
    // The spool then holds the frames as the meter hears them (a non-finite sample as 0), which is how the
    // limiter, always part of a delivery, hears them too.
    std::unique_ptr<MeterThread> inputMeter, outputMeter;
    if (meterIn != nullptr)
    {
        inputMeter = std::make_unique<MeterThread> (*meterIn, channels);
        if (delivering)
        {
            staged.resize ((size_t) (spoolBlock * channels));
            outputMeter = std::make_unique<MeterThread> (
                [&] (const float* frames, int n)
                {
                    meterOut->addInterleaved (frames, n);
                    model->addInterleaved (frames, n);
                    if (! spoolFailed.load (std::memory_order_relaxed) && ! spoolFrames (frames, n))
                        spoolFailed.store (true, std::memory_order_relaxed);
                },
                channels, true);
        }
        else
            outputMeter = std::make_unique<MeterThread> (*meterOut, channels);
    }
    std::unique_ptr<DeliveryChain> limiting;
    std::unique_ptr<LoudnessMeter> meterDelivered;
    std::unique_ptr<MeterThread> deliveredMeter;
    std::unique_ptr<ReductionTrace> trace;
    juce::AudioBuffer<float> limited;
    if (limitingOnly)
    {
        limiting = std::make_unique<DeliveryChain> (channels, spec.sampleRate, 0.0, job.delivery.ceiling());
        meterDelivered = LoudnessMeter::create (channels, spec.sampleRate);
        if (meterDelivered == nullptr)
        {
            outcome.error = "cannot be measured at " + juce::String (spec.sampleRate) + " Hz";
            return outcome;
        }
        deliveredMeter = std::make_unique<MeterThread> (*meterDelivered, channels);
        trace = std::make_unique<ReductionTrace> (spec.sampleRate);
    }
    // What the limiter gives out: measured, written, its reductions gathered.
    const auto deliver = [&] (int count)
    {
        deliveredMeter->add (limited, count);
        trace->add (limiting->lastGains(), count, outcome.delivery.reduction);
        return writer->write (limited, count);
    };
    // Read and written in chunks of whole blocks (see play()).
    const int block = job.blockSize;
    if (limiting != nullptr)
        limited.setSize (channels, std::max (chunkFrames (block), limiting->latency()));
    const auto promised = reader.promisedFrames();
    BlockHooks hooks;
    hooks.stop = cancelled;
    if (inputMeter != nullptr)
        hooks.read = [&] (const juce::AudioBuffer<float>& buffer, int n)
        {
            inputMeter->add (buffer, n);
        };
    if (history != nullptr)
        hooks.block = [&] (juce::int64 position)
        {
            history->collect (position, outcome.history);
        };
    hooks.leveled = [&] (const juce::AudioBuffer<float>& buffer, int n)
    {
        if (outputMeter != nullptr)
            outputMeter->add (buffer, n);
        bool written = false;
        if (delivering)
            written = ! spoolFailed.load (std::memory_order_relaxed);   // the output meter's thread spools
        else if (limiting != nullptr)
            written = deliver (limiting->push (buffer.getArrayOfReadPointers(), n, limited.getArrayOfWritePointers()));
        else
            written = writer->write (buffer, n);
        if (! written)
        {
            outcome.error = writeError();
            return false;
        }
        if (job.progress)
            job.progress (levelShare * (double) reader.position() / spec.sampleRate,
                          (double) std::max<juce::int64> (0, promised) / spec.sampleRate);
        return true;
    };
    if (! play (reader, *leveler, block, hooks))
        return outcome;
    if (delivering)
        outputMeter->finish();   // the spool's last frames are in then
    if (delivering && (spoolFailed.load() || ! flushSpool()))
    {
        outcome.error = writeError();
        return outcome;
    }
    if (limiting != nullptr)
    {
        if (! deliver (limiting->finish (limited.getArrayOfWritePointers())))
        {
            outcome.error = writeError();
            return outcome;
        }
        deliveredMeter->finish();
        auto& d = outcome.delivery;
        d.done = true;
        d.ceilingDbtp = job.delivery.ceiling().value_or (std::numeric_limits<double>::quiet_NaN());
        d.passes = 1;
        d.delivered = meterDelivered->figures();
        d.largestReductionDb = limiting->largestReductionDb();
        d.limitingSeconds = (double) limiting->framesLimited() / spec.sampleRate;
    }
    if (inputMeter != nullptr)
    {
        inputMeter->finish();
        outputMeter->finish();
    }
    outcome.frames = reader.position();
    if (outcome.frames == 0)
    {
        outcome.error = "holds no audio that can be decoded";
        return outcome;
    }
    if (promised > outcome.frames)
        outcome.warnings.add ("its header promises " + juce::String ((double) promised / spec.sampleRate, 2) +
                              " s of audio but it ends after " +
                              juce::String ((double) outcome.frames / spec.sampleRate, 2) +
                              " s; leveled what is there");

    const LoudnessFigures leveled = meterOut != nullptr ? meterOut->figures() : LoudnessFigures {};
    if (delivering && ! deliverSpool (spool, job, spec.sampleRate, channels, outcome.frames, leveled,
                                      meterOut->energyPerStep(), model.get(), openWriter, writer, cancelled, outcome))
    {
        if (outcome.error.isEmpty())
            outcome.error = writeError();
        return outcome;
    }
    if (delivering && ! std::isfinite (leveled.integratedLufs))
        outcome.warnings.add ("its loudness cannot be measured (it takes 0.4 s of sound above -70 LUFS): "
                              "the loudness target was not applied" +
                              juce::String (job.delivery.ceiling().has_value() ? ", only the ceiling" : ""));

    if (! writer->close())
    {
        outcome.error = writeError();
        return outcome;
    }
    outcome.overs = writer->overs();
    outcome.peak = writer->peak();
    if (outcome.overs > 0)
        outcome.warnings.add (
            overWarning (outcome.overs, outcome.peak,
                         integerBits (out.format) > 0 || (out.format & SF_FORMAT_SUBMASK) > SF_FORMAT_DOUBLE));
    if (const auto bad = writer->nonFinite(); bad > 0)
        outcome.warnings.add (juce::String (bad) + " samples were not numbers or infinite (NaN, inf); written as " +
                              (integerBits (out.format) > 0 ? "silence or full scale" : "silence"));
    writer.reset();
    if (job.toStandardOutput)
    {
        if (::lseek (fd, 0, SEEK_SET) != 0 || ! copyAll (fd, STDOUT_FILENO, job.cancel))
        {
            outcome.error = cancelled()
                                ? juce::String ("interrupted")
                                : "cannot write to standard output (" + juce::String (std::strerror (errno)) + ")";
            return outcome;
        }
    }
    else
    {
        juce::String attribute;
        if (job.inPlace && ! temp->copyExtendedAttributes (job.output, attribute))
        {
            outcome.error = "cannot keep its extended attribute " + attribute + " (" +
                            juce::String (std::strerror (temp->failure())) + "); left it as it is";
            return outcome;
        }
        if (! temp->commit (mode, owner, group, replace))
        {
            outcome.error = temp->failure() == EEXIST
                                ? job.output.getFullPathName() + " was made by another run meanwhile; left it as it is"
                                : "cannot replace " + job.output.getFullPathName() + " (disk full?)";
            return outcome;
        }
    }
    if (meterIn != nullptr)
    {
        outcome.before = meterIn->figures();
        outcome.after = meterOut->figures();
    }
    outcome.ok = true;
    return outcome;
}

Outcome levelFile (const juce::File& input, const Job& given, const ProcessorFactory& createProcessor)
{
    Outcome outcome;
    Job job = given;
    if (job.fromStandardInput)
    {
        // A pipe cannot be read twice or go back: it is copied into a file without a name first, once its
        // first bytes show audio.
        const int fd = anonymousFile();
        if (fd < 0)
        {
            outcome.error = "cannot make a temporary file (" + juce::String (std::strerror (errno)) + ")";
            return outcome;
        }
        if (! spoolStandardInput (fd, job.cancel, outcome.error))
        {
            ::close (fd);
            return outcome;
        }
        auto reader = AudioReader::openDescriptor (fd, juce::File ("/standard-input.wav"), outcome.error, true);
        if (reader == nullptr)
            return outcome;
        if (job.ditherKey.isEmpty())
            job.ditherKey = "-";
        return level (*reader, job, createProcessor);
    }
    if (fs::isFolder (job.output))
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": it is a folder";
        return outcome;
    }
    const bool isInput = ! job.toStandardOutput && (job.output == input || fs::sameFile (job.output, input));
    if (isInput && ! job.inPlace)
    {
        outcome.error = "the output is the input itself (use --in-place to replace it)";
        return outcome;
    }
    juce::StringArray notes;
    std::unique_ptr<FileLock> inputLock;
    if (isInput)
    {
        // Another run leveling the same file would read the old audio too, and one of the two results would be
        // lost: the second run is refused.
        inputLock = std::make_unique<FileLock> (input);
        if (inputLock->busy())
        {
            outcome.error = "is being leveled by another run; left it to that one";
            return outcome;
        }
        if (! inPlaceAllowed (input, job.replaceExisting, outcome.error, notes))
            return outcome;
    }
    if (! isInput && ! job.toStandardOutput && fs::exists (job.output) && ! job.replaceExisting)
    {
        outcome.error = job.output.getFullPathName() + " exists (use --force to replace it)";
        return outcome;
    }

    auto reader = AudioReader::open (input, outcome.error);
    if (reader == nullptr)
        return outcome;
    if (inputLock != nullptr && inputLock->isHeld() && ! inputLock->holds (input))
    {
        outcome.error = "was replaced while it was being opened (by another run?); left it as it is";
        return outcome;
    }
    if (isInput)
    {
        // The file a link points to is the one replaced; the link stays a link.
        if (char* real = ::realpath (pathOf (job.output).c_str(), nullptr))
        {
            job.output = juce::File (textFromBytes (real));
            std::free (real);
        }
        if (job.container == 0)
            job.container = reader->spec().format & SF_FORMAT_TYPEMASK;
        const int major = job.container & SF_FORMAT_TYPEMASK;
        if (major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG)
            job.container = reader->spec().format;   // Vorbis stays Vorbis, Opus stays Opus
        else if (major == SF_FORMAT_WAVEX)
            job.container = SF_FORMAT_WAV;
    }
    if (job.ditherKey.isEmpty())
        job.ditherKey = input.getFileName();
    auto result = level (*reader, job, createProcessor);
    if (result.ok)
        result.warnings.addArray (notes);
    return result;
}
}   // namespace cli
