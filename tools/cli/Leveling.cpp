#include "tools/cli/Leveling.h"

#include "plugin/Processor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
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

bool sameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa
    {
    }, sb {};
    return ::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace
{
//==============================================================================
/** Passes writes on to another stream and remembers whether any of them failed, including the last
    flush when it closes, which a format writer would otherwise swallow. */
class CheckedStream final : public juce::OutputStream
{
public:
    CheckedStream (std::unique_ptr<juce::OutputStream> inner, std::shared_ptr<std::atomic<bool>> failedFlag)
        : stream (std::move (inner)),
          failed (std::move (failedFlag))
    {}

    ~CheckedStream() override { flush(); }

    void flush() override
    {
        stream->flush();
        if (auto* file = dynamic_cast<juce::FileOutputStream*> (stream.get());
            file != nullptr && file->getStatus().failed())
            failed->store (true);
    }

    bool setPosition (juce::int64 pos) override { return stream->setPosition (pos); }
    juce::int64 getPosition() override { return stream->getPosition(); }

    bool write (const void* data, size_t numBytes) override
    {
        const bool ok = stream->write (data, numBytes);
        if (! ok)
            failed->store (true);
        return ok;
    }

private:
    std::unique_ptr<juce::OutputStream> stream;
    std::shared_ptr<std::atomic<bool>> failed;
};

/** Pushes a closed file's contents to the disk, so that a crash after the rename cannot leave an empty
    file under the final name. */
bool syncToDisk (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}

std::unique_ptr<juce::AudioFormatWriter> createWriter (juce::AudioFormatManager& formats, const juce::File& file,
                                                       juce::OutputStream* stream, double sampleRate, int channels,
                                                       juce::String& error)
{
    const auto ext = file.getFileExtension().toLowerCase();
    juce::AudioFormat* format = nullptr;
    for (auto* f : formats)
        if (f->getFileExtensions().contains (ext))
            format = f;
    if (format == nullptr)
        format = formats.findFormatForFileExtension (".wav");

    // 32-bit float where the format stores it (WAV), else the deepest integer depth up to 24 bits.
    int bits = 16;
    for (int b : format->getPossibleBitDepths())
        if ((format->getFormatName().containsIgnoreCase ("WAV") && b == 32) || (b > bits && b <= 24))
            bits = b;

    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream, sampleRate, (unsigned int) channels, bits, {}, 0));
    if (writer == nullptr)
        error = format->getFormatName() + " cannot store " + juce::String (channels) + " channel(s) at " +
                juce::String (sampleRate) + " Hz";
    return writer;
}

//==============================================================================
/** Copies the points that the processor wrote into its history rings during the last block. */
class HistoryReader final
{
public:
    HistoryReader (TarmenoProcessor& p, double sampleRate)
        : processor (p),
          rate (sampleRate),
          interval (std::max (1, (int) (0.05 * sampleRate)))
    {}

    /** Call after every block with the number of samples processed so far. */
    void collect (juce::int64 samplesDone, std::vector<HistoryPoint>& points)
    {
        // The processor writes a point when its counter reaches the interval, so after n samples there are
        // n / interval points; reading by count rather than by the ring's index survives blocks that write
        // many points at once.
        const auto total = samplesDone / interval;
        const auto fresh = total - (juce::int64) points.size();
        const int w = processor.historyWrite.load (std::memory_order_acquire);
        constexpr int size = TarmenoProcessor::historySize;
        for (juce::int64 j = 0; j < fresh; ++j)
        {
            HistoryPoint p;
            const auto n = (juce::int64) points.size() + 1;
            p.seconds = (double) (n * interval) / rate;
            const auto back = fresh - j;   // how many points ago this one was written
            if (back <= size)
            {
                const auto slot = (size_t) (((w - back) % size + size) % size);
                p.input = processor.historyInput[slot].load (std::memory_order_relaxed);
                p.output = processor.historyOutput[slot].load (std::memory_order_relaxed);
                p.gain = processor.historyGain[slot].load (std::memory_order_relaxed);
                p.target = processor.historyTarget[slot].load (std::memory_order_relaxed);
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
    TarmenoProcessor& processor;
    const double rate;
    const int interval;
};
}   // namespace

namespace
{
//==============================================================================
/** Feeds a loudness meter on a thread of its own, so that measuring the input runs beside the leveling on
    another core. It sees the same blocks in the same order as it would inline, so its figures are the same.
    At most `depth` blocks wait; add() blocks the caller beyond that. */
class MeterThread final
{
public:
    explicit MeterThread (LoudnessMeter& m)
        : meter (m),
          worker ([this] { run(); })
    {}

    ~MeterThread() { finish(); }

    void add (const juce::AudioBuffer<float>& buffer, int numSamples)
    {
        juce::AudioBuffer<float> copy (buffer.getNumChannels(), numSamples);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            copy.copyFrom (c, 0, buffer, c, 0, numSamples);
        std::unique_lock<std::mutex> lock (mutex);
        space.wait (lock, [this] { return queue.size() < depth; });
        queue.push_back (std::move (copy));
        ready.notify_one();
    }

    /** Waits until every block added so far was measured. */
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        ready.notify_one();
        if (worker.joinable())
            worker.join();
    }

private:
    void run()
    {
        for (;;)
        {
            juce::AudioBuffer<float> block;
            {
                std::unique_lock<std::mutex> lock (mutex);
                ready.wait (lock, [this] { return stopping || ! queue.empty(); });
                if (queue.empty())
                    return;
                block = std::move (queue.front());
                queue.pop_front();
            }
            space.notify_one();
            meter.add (block, block.getNumSamples());
        }
    }

    static constexpr size_t depth = 64;
    LoudnessMeter& meter;
    std::mutex mutex;
    std::condition_variable ready, space;
    std::deque<juce::AudioBuffer<float>> queue;
    bool stopping = false;
    std::thread worker;   // last: starts once everything it uses exists
};

//==============================================================================
/** Runs the delivery passes over the spooled leveled signal (raw interleaved float frames): each pass
    applies the delivery gain and the limiter and writes the output anew through `openWriter`, measuring
    what it writes. The last pass's output stays in `writer`. False on failure (outcome.error says why,
    or is empty for a write error). */
bool deliverSpool (const juce::File& spool, const Job& job, double sampleRate, int channels, juce::int64 total,
                   int block, double leveledLufs, const std::function<bool()>& openWriter,
                   std::unique_ptr<juce::AudioFormatWriter>& writer, const std::shared_ptr<std::atomic<bool>>& failed,
                   const std::function<bool()>& cancelled, Outcome& outcome)
{
    auto& d = outcome.delivery;
    d.done = true;
    const auto ceiling = job.delivery.ceiling();
    d.ceilingDbtp = ceiling.value_or (std::numeric_limits<double>::quiet_NaN());
    d.targetLufs = job.delivery.loudnessLufs.value_or (std::numeric_limits<double>::quiet_NaN());
    const int interval = std::max (1, (int) (0.05 * sampleRate));   // the history's 50 ms
    bool ok = true;

    const auto render = [&] (double gainDb) -> double
    {
        if (! ok || ! openWriter())
        {
            ok = false;
            return std::numeric_limits<double>::quiet_NaN();
        }
        auto meter = LoudnessMeter::create (channels, sampleRate);
        DeliveryChain chain (channels, sampleRate, gainDb, ceiling);
        juce::FileInputStream in (spool);
        if (meter == nullptr || in.failedToOpen())
        {
            ok = false;
            return std::numeric_limits<double>::quiet_NaN();
        }
        juce::AudioBuffer<float> input (channels, block), output (channels, std::max (block, chain.latency()));
        std::vector<float> frames ((size_t) (block * channels));
        d.reduction.clear();
        juce::int64 done = 0;
        float deepest = 0.0f;
        const auto take = [&] (int count)
        {
            // What the chain wrote: measured, written, and its reductions gathered per 50 ms.
            meter->add (output, count);
            if (! writer->writeFromAudioSampleBuffer (output, 0, count) || failed->load())
                return false;
            if (const float* gains = chain.lastGains())
                for (int i = 0; i < count; ++i)
                {
                    deepest = std::min (deepest, gains[i]);
                    if (++done % interval == 0)
                    {
                        d.reduction.push_back (deepest);
                        deepest = 0.0f;
                    }
                }
            return true;
        };
        for (juce::int64 pos = 0; pos < total;)
        {
            if (cancelled())
            {
                ok = false;
                return std::numeric_limits<double>::quiet_NaN();
            }
            const int n = (int) std::min<juce::int64> (block, total - pos);
            const auto bytes = (int) ((size_t) (n * channels) * sizeof (float));
            if (in.read (frames.data(), bytes) != bytes)
            {
                ok = false;
                outcome.error = "could not read back the leveled signal";
                return std::numeric_limits<double>::quiet_NaN();
            }
            input.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
            {
                float* dst = input.getWritePointer (c);
                for (int i = 0; i < n; ++i)
                    dst[i] = frames[(size_t) (i * channels + c)];
            }
            const int ready = chain.push (input.getArrayOfReadPointers(), n, output.getArrayOfWritePointers());
            if (! take (ready))
            {
                ok = false;
                return std::numeric_limits<double>::quiet_NaN();
            }
            pos += n;
            if (job.progress)
                job.progress (0.5 + 0.5 * (double) pos / (double) total);
        }
        if (! take (chain.finish (output.getArrayOfWritePointers())))
        {
            ok = false;
            return std::numeric_limits<double>::quiet_NaN();
        }
        d.gainDb = gainDb;
        d.delivered = meter->figures();
        d.largestReductionDb = chain.largestReductionDb();
        d.limitingSeconds = (double) chain.framesLimited() / sampleRate;
        return d.delivered.integratedLufs;
    };

    if (job.delivery.loudnessLufs.has_value())
    {
        const auto search = findDeliveryGain (leveledLufs, *job.delivery.loudnessLufs, render);
        d.passes = search.passes;
        d.reached = search.reached;
        d.shortfallLu = search.shortfallLu;
        d.limitedByCeiling = search.limitedByCeiling;
    }
    else
    {
        render (0.0);
        d.passes = 1;
    }
    return ok;
}
}   // namespace

//==============================================================================
Outcome level (juce::AudioFormatManager& formats, juce::AudioFormatReader& reader, const Job& job,
               const ProcessorFactory& createProcessor)
{
    Outcome outcome;
    outcome.sampleRate = reader.sampleRate;
    outcome.channels = (int) reader.numChannels;
    outcome.frames = reader.lengthInSamples;

    const int channels = (int) reader.numChannels;
    if (channels < 1 || channels > 2)
    {
        outcome.error = "has " + juce::String (channels) + " channels; only mono and stereo are supported";
        return outcome;
    }
    if (! (reader.sampleRate > 0.0) || ! std::isfinite (reader.sampleRate))
    {
        outcome.error = "has no valid sample rate";
        return outcome;
    }
    if (job.blockSize < 1)
    {
        outcome.error = "block size must be at least 1";
        return outcome;
    }

    auto processor = createProcessor();
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    if (! processor->setBusesLayout (layout))
    {
        outcome.error = "the processor refused a " + set.getDescription() + " layout";
        return outcome;
    }
    if (const auto unknown = applyParameters (*processor, job.parameters); unknown.isNotEmpty())
    {
        outcome.error = "the processor has no parameter '" + unknown + "'";
        return outcome;
    }
    if (auto* tol = findParameter (*processor, "tol"))
        outcome.tolerance = tol->convertFrom0to1 (tol->getValue());

    std::unique_ptr<LoudnessMeter> meterIn, meterOut;
    if (job.measure || job.delivery.loudnessLufs.has_value())
    {
        meterIn = LoudnessMeter::create (channels, reader.sampleRate);
        meterOut = LoudnessMeter::create (channels, reader.sampleRate);
        if (meterIn == nullptr || meterOut == nullptr)
        {
            outcome.error = "cannot be measured at " + juce::String (reader.sampleRate) + " Hz";
            return outcome;
        }
    }

    const int block = job.blockSize;
    processor->setRateAndBufferSizeDetails (reader.sampleRate, block);
    processor->prepareToPlay (reader.sampleRate, block);

    std::unique_ptr<HistoryReader> history;
    if (auto* tarmeno = dynamic_cast<TarmenoProcessor*> (processor.get()); tarmeno != nullptr && job.collectHistory)
        history = std::make_unique<HistoryReader> (*tarmeno, reader.sampleRate);

    if (! job.output.getParentDirectory().isDirectory())
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": no such folder";
        return outcome;
    }
    juce::TemporaryFile temp (job.output, juce::TemporaryFile::useHiddenFile);
    auto failed = std::make_shared<std::atomic<bool>> (false);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    // (Re)starts the output: a fresh temporary file and a writer for it. Empty `outcome.error` on success.
    const auto openWriter = [&]() -> bool
    {
        writer.reset();
        temp.getFile().deleteFile();
        failed->store (false);
        std::unique_ptr<juce::OutputStream> stream;
        {
            auto raw = job.openStream ? job.openStream (temp.getFile()) : temp.getFile().createOutputStream();
            if (auto* file = dynamic_cast<juce::FileOutputStream*> (raw.get()); file != nullptr && file->failedToOpen())
                raw.reset();
            if (raw != nullptr)
                stream = std::make_unique<CheckedStream> (std::move (raw), failed);
        }
        if (stream == nullptr)
        {
            outcome.error = "cannot write in " + job.output.getParentDirectory().getFullPathName();
            return false;
        }
        writer = createWriter (formats, job.output, stream.get(), reader.sampleRate, channels, outcome.error);
        if (writer == nullptr)
            return false;
        stream.release();   // the writer owns it now
        return true;
    };
    const auto writeError = [&]
    {
        return "cannot write " + job.output.getFullPathName() + " (disk full?)";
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

    // With a delivery, the leveled signal goes to a spool file first: its loudness must be known before the
    // delivery gain can be applied, and the delivery may take more than one pass.
    const bool delivering = job.delivery.any();
    std::unique_ptr<juce::TemporaryFile> spool;
    std::unique_ptr<juce::FileOutputStream> spoolOut;
    std::vector<float> interleaved;
    if (delivering)
    {
        spool = std::make_unique<juce::TemporaryFile> (job.output, juce::TemporaryFile::useHiddenFile);
        spoolOut = spool->getFile().createOutputStream (1 << 20);
        if (spoolOut == nullptr || spoolOut->failedToOpen())
        {
            outcome.error = "cannot write in " + job.output.getParentDirectory().getFullPathName();
            return outcome;
        }
    }
    else if (! openWriter())
        return outcome;

    const double levelShare = delivering ? 0.5 : 1.0;   // of the progress bar
    std::unique_ptr<MeterThread> inputMeter;
    if (meterIn != nullptr)
        inputMeter = std::make_unique<MeterThread> (*meterIn);
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    const auto total = reader.lengthInSamples;
    for (juce::int64 pos = 0; pos < total;)
    {
        if (cancelled())
            return outcome;
        const int n = (int) std::min<juce::int64> (block, total - pos);
        buffer.setSize (channels, n, false, false, true);
        if (! reader.read (&buffer, 0, n, pos, true, channels > 1))
        {
            outcome.error = "could not be read to the end";
            return outcome;
        }
        if (inputMeter != nullptr)
            inputMeter->add (buffer, n);
        processor->processBlock (buffer, midi);
        if (meterOut != nullptr)
            meterOut->add (buffer, n);
        bool written = false;
        if (delivering)
        {
            interleaved.resize ((size_t) (n * channels));
            for (int c = 0; c < channels; ++c)
            {
                const float* src = buffer.getReadPointer (c);
                for (int i = 0; i < n; ++i)
                    interleaved[(size_t) (i * channels + c)] = src[i];
            }
            written = spoolOut->write (interleaved.data(), interleaved.size() * sizeof (float));
        }
        else
            written = writer->writeFromAudioSampleBuffer (buffer, 0, n) && ! failed->load();
        if (! written)
        {
            outcome.error = writeError();
            return outcome;
        }
        pos += n;
        if (history != nullptr)
            history->collect (pos, outcome.history);
        if (job.progress)
            job.progress (levelShare * (double) pos / (double) total);
    }
    processor->releaseResources();
    if (inputMeter != nullptr)
        inputMeter->finish();

    if (delivering)
    {
        spoolOut->flush();
        if (spoolOut->getStatus().failed())
        {
            outcome.error = writeError();
            return outcome;
        }
        spoolOut.reset();
        if (! deliverSpool (spool->getFile(), job, reader.sampleRate, channels, total, block,
                            meterOut != nullptr ? meterOut->figures().integratedLufs
                                                : std::numeric_limits<double>::quiet_NaN(),
                            openWriter, writer, failed, cancelled, outcome))
        {
            if (outcome.error.isEmpty())
                outcome.error = writeError();
            return outcome;
        }
    }

    if (! writer->flush())
    {
        outcome.error = writeError();
        return outcome;
    }
    writer.reset();   // closes the stream: the last buffered bytes reach the file here
    if (failed->load() || ! syncToDisk (temp.getFile()))
    {
        outcome.error = writeError();
        return outcome;
    }
    if (! temp.overwriteTargetFileWithTemporary())
    {
        outcome.error = "cannot replace " + job.output.getFullPathName();
        return outcome;
    }
    if (meterIn != nullptr)
    {
        outcome.before = meterIn->figures();
        outcome.after = meterOut->figures();
    }
    outcome.ok = true;
    return outcome;
}

Outcome levelFile (juce::AudioFormatManager& formats, const juce::File& input, const Job& job,
                   const ProcessorFactory& createProcessor)
{
    Outcome outcome;
    if (! input.existsAsFile())
    {
        outcome.error = input.isDirectory() ? "is a folder, not an audio file" : "does not exist";
        return outcome;
    }
    if (job.output.isDirectory())
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": it is a folder";
        return outcome;
    }
    const bool isInput = job.output == input || sameFile (job.output, input);
    if (isInput && ! job.inPlace)
    {
        outcome.error = "the output is the input itself (use --in-place to replace it)";
        return outcome;
    }
    if (! isInput && job.output.exists() && ! job.replaceExisting)
    {
        outcome.error = job.output.getFullPathName() + " exists (use --force to replace it)";
        return outcome;
    }

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (input));
    if (reader == nullptr)
    {
        outcome.error =
            input.hasReadAccess() ? "is not an audio file this tool can read (WAV, FLAC, AIFF, Ogg)" : "cannot be read";
        return outcome;
    }
    return level (formats, *reader, job, createProcessor);
}

bool replaceFileAtomically (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write)
{
    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);
    auto failed = std::make_shared<std::atomic<bool>> (false);
    {
        auto raw = temp.getFile().createOutputStream();
        if (raw == nullptr || raw->failedToOpen())
            return false;
        CheckedStream stream (std::move (raw), failed);
        if (! write (stream))
            return false;
    }
    return ! failed->load() && syncToDisk (temp.getFile()) && temp.overwriteTargetFileWithTemporary();
}
}   // namespace cli
