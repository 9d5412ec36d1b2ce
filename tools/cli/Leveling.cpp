#include "tools/cli/Leveling.h"

#include "tools/cli/delivery/DeliveryStage.h"
#include "tools/cli/io/OutputSink.h"
#include "tools/cli/io/Paths.h"
#include "tools/cli/loudness/WholeFile.h"
#include "tools/cli/io/TempFile.h"
#include "tools/cli/loudness/Meters.h"
#include "tools/cli/loudness/MeterThread.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli
{
juce::String hostValues (const ParameterValues& given, ParameterSet& values)
{
    for (size_t k = 0; k < parameters::all.size(); ++k)
        values[k] = parameters::hostValue (*parameters::all[k], parameters::all[k]->defaultValue);
    for (const auto& [id, value] : given)
    {
        const auto* spec = parameters::find (id.toRawUTF8());
        if (spec == nullptr)
            return id;
        const auto at =
            (size_t) (std::find (parameters::all.begin(), parameters::all.end(), spec) - parameters::all.begin());
        values[at] = parameters::hostValue (*spec, value);
    }
    return {};
}

LevelerEngine::Settings settingsOf (const ParameterSet& values)
{
    LevelerEngine::Settings settings;
    for (size_t k = 0; k < parameters::all.size(); ++k)
        settings.set (*parameters::all[k], values[k]);
    return settings;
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
std::unique_ptr<Leveler> Leveler::create (int channels, double sampleRate, const ParameterValues& parameters,
                                          juce::String& error)
{
    ParameterSet values {};
    if (const auto unknown = hostValues (parameters, values); unknown.isNotEmpty())
    {
        error = "the leveler has no parameter '" + unknown + "'";
        return nullptr;
    }
    std::unique_ptr<Leveler> leveler (new Leveler());
    leveler->blockSettings = settingsOf (values);
    for (int c = 0; c < channels; c += 2)
    {
        leveler->engines.push_back (std::make_unique<LevelerEngine>());
        leveler->engines.back()->prepare (sampleRate);
    }
    return leveler;
}

void Leveler::process (juce::AudioBuffer<float>& buffer, int count) noexcept
{
    // Pair k is channels 2k and 2k + 1; a last odd channel is leveled alone, as a mono track.
    const int channels = buffer.getNumChannels();
    for (size_t k = 0; k < engines.size(); ++k)
    {
        const int first = 2 * (int) k;
        engines[k]->process (buffer.getWritePointer (first),
                             first + 1 < channels ? buffer.getWritePointer (first + 1) : nullptr, count, blockSettings);
    }
}

int chunkFrames (int blockSize)
{
    return blockSize * std::max (1, 8192 / blockSize);
}

bool play (AudioReader& reader, Leveler& leveler, int blockSize, const BlockHooks& hooks)
{
    // Read in chunks of whole blocks (fewer calls into the file and the kernel); leveled block by block, as a
    // host plays a track. The output does not depend on how the signal is cut into blocks.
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
/** Copies standard input into `fd`, once its first bytes show an audio file this tool reads: a stream that is
    not audio is refused before anything is spooled. False, with the reason in outcome.error, on failure or when
    the job is cancelled. */
bool spoolStandardInput (int fd, const Job& job, Outcome& outcome)
{
    std::vector<unsigned char> head (16);
    size_t got = 0;
    while (got < head.size())
    {
        if (cancelled (job, outcome))
            return false;
        pollfd p { STDIN_FILENO, POLLIN, 0 };
        if (::poll (&p, 1, 100) <= 0)
            continue;
        const auto n = ::read (STDIN_FILENO, head.data() + got, head.size() - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
        {
            outcome.error = "cannot be read (" + juce::String (std::strerror (errno)) + ")";
            return false;
        }
        if (n == 0)
            break;
        got += (size_t) n;
    }
    if (got == 0)
    {
        outcome.error = "is empty";
        return false;
    }
    if (! looksLikeAudioStream (head.data(), got))
    {
        outcome.error =
            "is not an audio file this tool reads (WAV, RF64, W64, AIFF, FLAC, Ogg, MP3, MP4/M4A, Matroska/WebM "
            "or AAC on standard input)";
        return false;
    }
    if (::write (fd, head.data(), got) != (ssize_t) got || ! copyAll (STDIN_FILENO, fd, job.cancel) ||
        ::lseek (fd, 0, SEEK_SET) != 0)
    {
        if (! cancelled (job, outcome))
            outcome.error = "cannot be read (" + juce::String (std::strerror (errno)) + ")";
        return false;
    }
    return true;
}

/** Whether `file` may be leveled in place; with `force`, what was done anyway goes into `notes`. */
bool inPlaceAllowed (const juce::File& file, bool force, juce::StringArray& notes, Outcome& outcome)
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
            outcome.error = "has " + names + " names (hard links); in place, the others would keep the old audio " +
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
            outcome.error = "is write-protected (use --force to replace it anyway)";
            return false;
        }
        notes.add ("was write-protected; replaced it, keeping its permissions");
    }
    return true;
}
}   // namespace

namespace
{
/** What the outcome says of the source before anything is done with it. */
Outcome describeSource (const AudioReader& reader)
{
    Outcome outcome;
    outcome.sampleRate = reader.spec().sampleRate;
    outcome.channels = reader.spec().channels;
    outcome.inputFormat = reader.spec().format;
    outcome.warnings = reader.warnings();
    return outcome;
}

/** The leveler for the job's settings at the source's shape; nullptr when a parameter is unknown. */
std::unique_ptr<Leveler> openLeveler (const Job& job, const AudioSpec& spec, Outcome& outcome)
{
    auto leveler = Leveler::create (spec.channels, spec.sampleRate, job.parameters, outcome.error);
    if (leveler != nullptr)
        outcome.tolerance = leveler->settings().tolDb;
    return leveler;
}

/** What reads the leveler's history after every block, when the job wants it. */
std::unique_ptr<HistoryReader> historyOf (const Leveler& leveler, const Job& job, double sampleRate)
{
    if (! job.collectHistory)
        return nullptr;
    return std::make_unique<HistoryReader> (leveler.first().history, sampleRate);
}

/** Plays the source through the leveler (see play()): each chunk as read to the input meter, each block's
    history collected, each leveled chunk to the leveled meter and the delivery, the progress told. */
bool playThrough (AudioReader& reader, Leveler& leveler, HistoryReader* history, Meters& meters,
                  DeliveryStage& delivery, const Job& job, Outcome& outcome)
{
    const double rate = reader.spec().sampleRate;
    const double promisedSeconds = (double) std::max<juce::int64> (0, reader.promisedFrames()) / rate;
    BlockHooks hooks;
    hooks.stop = [&]
    {
        return cancelled (job, outcome);
    };
    if (meters.active())
        hooks.read = [&] (const juce::AudioBuffer<float>& chunk, int n)
        {
            meters.addInput (chunk, n);
        };
    if (history != nullptr)
        hooks.block = [&] (juce::int64 position)
        {
            history->collect (position, outcome.history);
        };
    hooks.leveled = [&] (const juce::AudioBuffer<float>& chunk, int n)
    {
        meters.addLeveled (chunk, n);
        if (! delivery.take (chunk, n, outcome))
            return false;
        if (job.progress)
            job.progress (delivery.levelingShare() * (double) reader.position() / rate, promisedSeconds);
        return true;
    };
    return play (reader, leveler, job.blockSize, hooks);
}

/** The frames that were read; false when there were none. A header that promised more gets a warning. */
bool countFrames (const AudioReader& reader, const Job& job, Outcome& outcome)
{
    const double rate = reader.spec().sampleRate;
    outcome.frames = reader.position();
    if (outcome.frames == 0)
    {
        outcome.error = "holds no audio that can be decoded";
        return false;
    }
    if (const auto promised = reader.promisedFrames(); promised > outcome.frames)
        outcome.warnings.add ("its header promises " + juce::String ((double) promised / rate, 2) +
                              " s of audio but it ends after " + juce::String ((double) outcome.frames / rate, 2) +
                              " s; " + (job.measureOnly ? "measured" : "leveled") + " what is there");
    return true;
}

/** The input as it is: the source through a meter (on a thread of its own beside the decoding), nothing
    leveled, delivered or written. */
Outcome measureInput (AudioReader& reader, const Job& job)
{
    Outcome outcome = describeSource (reader);
    const auto& spec = reader.spec();
    auto meter = LoudnessMeter::create (spec.channels, spec.sampleRate);
    if (meter == nullptr)
    {
        outcome.error = "cannot be measured at " + juce::String (spec.sampleRate) + " Hz";
        return outcome;
    }
    const double promisedSeconds = (double) std::max<juce::int64> (0, reader.promisedFrames()) / spec.sampleRate;
    {
        MeterThread measuring (*meter, spec.channels);
        const int chunk = chunkFrames (job.blockSize);
        juce::AudioBuffer<float> buffer (spec.channels, chunk);
        for (int n; (n = reader.read (buffer, chunk)) > 0;)
        {
            if (cancelled (job, outcome))
                return outcome;
            measuring.add (buffer, n);
            if (job.progress)
                job.progress ((double) reader.position() / spec.sampleRate, promisedSeconds);
        }
        measuring.finish();
    }
    if (! countFrames (reader, job, outcome))
        return outcome;
    outcome.before = meter->figures();
    outcome.ok = true;
    return outcome;
}
}   // namespace

//==============================================================================
Outcome level (AudioReader& reader, const Job& job)
{
    if (job.measureOnly && job.inputOnly)
        return measureInput (reader, job);
    // The stages in the order a chunk meets them: source (reader) -> leveler -> meters -> delivery -> sink.
    // Each step that fails leaves the reason in outcome.error. Declared so that whatever feeds a stage on a
    // thread of its own (the meters feed the delivery's spool) ends before the stage does.
    Outcome outcome = describeSource (reader);
    const auto& spec = reader.spec();
    if (job.blockSize < 1)
    {
        outcome.error = "block size must be at least 1";
        return outcome;
    }
    OutputSink sink (job, reader.tags());
    if (! sink.chooseFormat (spec, reader.promisedFrames(), outcome))
        return outcome;
    const auto leveler = openLeveler (job, spec, outcome);
    if (leveler == nullptr)
        return outcome;
    DeliveryStage delivery (job, spec.channels, spec.sampleRate, sink);
    Meters meters;
    if (! meters.open (job.measure || delivery.spools(), spec.channels, spec.sampleRate, outcome))
        return outcome;
    const auto history = historyOf (*leveler, job, spec.sampleRate);

    if (! sink.open (outcome) || ! delivery.open (chunkFrames (job.blockSize), outcome))
        return outcome;
    meters.start (delivery.leveledTap());
    if (! playThrough (reader, *leveler, history.get(), meters, delivery, job, outcome))
        return outcome;
    meters.finish();   // the spool's last frames are in then
    if (! delivery.finishLeveled (outcome) || ! countFrames (reader, job, outcome) ||
        ! delivery.deliver (outcome.frames, meters, outcome))
        return outcome;

    if (! sink.close (outcome) || ! sink.commit (outcome))
        return outcome;
    meters.report (outcome);
    outcome.ok = true;
    return outcome;
}

namespace
{
/** Levels what comes on standard input. A pipe cannot be read twice or go back: it is copied into a file
    without a name first, once its first bytes show audio. */
Outcome levelStandardInput (Job job)
{
    Outcome outcome;
    const int fd = anonymousFile();
    if (fd < 0)
    {
        outcome.error = "cannot make a temporary file (" + juce::String (std::strerror (errno)) + ")";
        return outcome;
    }
    if (! spoolStandardInput (fd, job, outcome))
    {
        ::close (fd);
        return outcome;
    }
    const int again = job.wholeFileTarget ? ::dup (fd) : -1;   // the spool, read once more to be measured
    auto reader = AudioReader::openDescriptor (fd, juce::File ("/standard-input.wav"), outcome.error, true,
                                               { job.track, job.cancel });
    if (reader == nullptr)
    {
        if (again >= 0)
            ::close (again);
        return outcome;
    }
    if (job.ditherKey.isEmpty())
        job.ditherKey = "-";
    juce::String note;
    if (job.wholeFileTarget)
    {
        juce::String ignored;
        auto first = again >= 0 ? AudioReader::openDescriptor (again, juce::File ("/standard-input.wav"), ignored, true,
                                                               { job.track, job.cancel })
                                : nullptr;
        note = first != nullptr ? aimAtWholeFile (*first, job.parameters, job.cancel)
                                : "cannot be read twice: leveled with the automatic target";
    }
    auto result = level (*reader, job);
    if (note.isNotEmpty())
        result.warnings.add (note);
    return result;
}

/** Whether the job may write its output, before the input is opened: not into a folder, not over the input
    unless in place (then under `inputLock`, refused when another run holds it), not over an existing file
    unless told to. What was done anyway goes into `notes`. */
bool admitOutput (const juce::File& input, const Job& job, bool isInput, std::unique_ptr<FileLock>& inputLock,
                  juce::StringArray& notes, Outcome& outcome)
{
    if (OutputSink::kindFor (job) == OutputSink::Kind::none)
        return true;   // nothing is written
    if (fs::isFolder (job.output))
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": it is a folder";
        return false;
    }
    if (isInput && ! job.inPlace)
    {
        outcome.error = "the output is the input itself (use --in-place to replace it)";
        return false;
    }
    if (isInput)
    {
        // Another run leveling the same file would read the old audio too, and one of the two results would be
        // lost: the second run is refused.
        inputLock = std::make_unique<FileLock> (input);
        if (inputLock->busy())
        {
            outcome.error = "is being leveled by another run; left it to that one";
            return false;
        }
        return inPlaceAllowed (input, job.replaceExisting, notes, outcome);
    }
    if (! job.toStandardOutput && fs::exists (job.output) && ! job.replaceExisting)
    {
        outcome.error = job.output.getFullPathName() + " exists (use --force to replace it)";
        return false;
    }
    return true;
}

/** In place: the file a link points to is the one replaced (the link stays a link), in the input's format. */
void targetInput (const AudioReader& reader, Job& job)
{
    if (char* real = ::realpath (pathOf (job.output).c_str(), nullptr))
    {
        job.output = juce::File (textFromBytes (real));
        std::free (real);
    }
    if (job.container == 0)
        job.container = reader.spec().format & SF_FORMAT_TYPEMASK;
    const int major = job.container & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG)
        job.container = reader.spec().format;   // Vorbis stays Vorbis, Opus stays Opus
    else if (major == SF_FORMAT_WAVEX)
        job.container = SF_FORMAT_WAV;
}
}   // namespace

Outcome levelFile (const juce::File& input, const Job& given)
{
    if (given.fromStandardInput)
        return levelStandardInput (given);
    Outcome outcome;
    Job job = given;
    const bool isInput = ! job.toStandardOutput && (job.output == input || fs::sameFile (job.output, input));
    juce::StringArray notes;
    std::unique_ptr<FileLock> inputLock;
    if (! admitOutput (input, job, isInput, inputLock, notes, outcome))
        return outcome;

    auto reader = AudioReader::open (input, outcome.error, false, { job.track, job.cancel });
    if (reader == nullptr)
        return outcome;
    if (inputLock != nullptr && inputLock->isHeld() && ! inputLock->holds (input))
    {
        outcome.error = "was replaced while it was being opened (by another run?); left it as it is";
        return outcome;
    }
    if (isInput)
        targetInput (*reader, job);
    if (job.ditherKey.isEmpty())
        job.ditherKey = input.getFileName();
    if (job.wholeFileTarget)
    {
        juce::String ignored;
        auto first = AudioReader::open (input, ignored, false, { job.track, job.cancel });
        notes.add (first != nullptr ? aimAtWholeFile (*first, job.parameters, job.cancel)
                                    : "cannot be read twice: leveled with the automatic target");
        notes.removeEmptyStrings();
    }
    auto result = level (*reader, job);
    if (result.ok)
        result.warnings.addArray (notes);
    return result;
}
}   // namespace cli
