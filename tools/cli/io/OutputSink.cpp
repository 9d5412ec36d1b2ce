/*
 * Takes a job's finished audio and delivers it to a file, to standard output or nowhere when only
 * measuring. A sink is driven in order: chooseFormat settles container, rate and coding, open
 * makes a temporary file, restart puts a fresh writer on it, the write calls fill it, close
 * collects the statistics and commit publishes the result. Between writing and close, seal can
 * finish the encoding early so that reopen can read it back. The target stays untouched until
 * commit, so a failure before then leaves an existing file as it was. WriterThread feeds a sink
 * through a FrameWorker and remembers whether a write failed.
 */
#include "tools/cli/io/OutputSink.h"

#include "tools/cli/io/Paths.h"
#include "tools/cli/report/Report.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace cli
{
namespace
{
/** A seed for the dither from what decides the output: the input's name and every setting. */
std::uint64_t ditherSeed (const Job& job, int format)
{
    // The separators keep neighbouring values apart: without them, block size 1 with format 23 and
    // block size 12 with format 3 would give the same key.
    juce::String key = job.ditherKey + "|" + juce::String (job.blockSize) + "|" + juce::String (format);
    for (const auto& [id, value] : job.parameters)
        key << "|" << id << "=" << juce::String (value, 6);
    std::uint64_t h = 14695981039346656037ULL;   // FNV-1a
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // sign-extended and flip the upper bits of the hash.
    for (const char* p = key.toRawUTF8(); *p != 0; ++p)
        h = (h ^ (unsigned char) *p) * 1099511628211ULL;
    return h;
}

juce::String overWarning (juce::int64 overs, float peak, bool clipped)
{
    return juce::String (overs) + " sample" + (overs == 1 ? "" : "s") + " beyond full scale (peak " + peakText (peak) +
           ")" + (clipped ? ", clipped in the output" : ", kept in the float output");
}

// Reads errno, so call it straight after the call that failed, before anything else can overwrite
// the value.
juce::String systemError (const juce::String& what)
{
    return what + " (" + juce::String (std::strerror (errno)) + ")";
}
}   // namespace

// Measuring wins over standard output when a job asks for both.
OutputSink::Kind OutputSink::kindFor (const Job& job)
{
    return job.measureOnly ? Kind::none : job.toStandardOutput ? Kind::standardOutput : Kind::file;
}

OutputSink::OutputSink (const Job& j, const Tags& t)
    : job (j),
      tags (t),
      kind (kindFor (j))
{}

// The writer goes first because it works on fd. Only the descriptor from openAnonymous is closed
// here; the one used for a file was obtained from temp.
OutputSink::~OutputSink()
{
    writer.reset();
    if (kind == Kind::standardOutput && fd >= 0)
        ::close (fd);
}

bool OutputSink::chooseFormat (const AudioSpec& input, juce::int64 promisedFrames, Outcome& outcome)
{
    if (kind == Kind::none)
        return true;   // no format: outcome.outputFormat stays 0
    // An explicit container wins, then WAV for standard output, which has no extension to go by,
    // then the extension of the output's name.
    const int container = job.container != 0             ? job.container
                          : kind == Kind::standardOutput ? SF_FORMAT_WAV
                                                         : containerForExtension (job.output.getFileExtension());
    if (container == 0)
    {
        outcome.error = "cannot write " + job.output.getFileName() + ": the output must end in " + writableExtensions();
        return false;
    }
    format = input;
    // An encoder that cannot take the input's rate (Opus at 44.1 kHz, MP3 at 96) gets the nearest rate it takes,
    // as a user writing a podcast's .opus from a CD-rate recording expects; --sample-rate still decides alone.
    const int takenRate = job.sampleRate > 0 ? 0 : rateTheFormatTakes (container, input.sampleRate);
    // Zero here means that the input's rate stays: none was asked for and the container takes it
    // as it is.
    const int outputRate = job.sampleRate > 0 ? job.sampleRate : takenRate;
    if (takenRate > 0)
        outcome.warnings.add ("written at " + juce::String (takenRate / 1000.0, takenRate % 1000 == 0 ? 0 : 1) +
                              " kHz: " + describeFormat (container) + " takes " + ratesTheFormatTakes (container) +
                              " (--sample-rate chooses)");
    if (outputRate > 0 && input.sampleRate > 0.0)
    {
        // Converted by the delivery (RateConverter): as many frames more or fewer as the rates differ.
        format.sampleRate = outputRate;
        // The extra frame makes up for the truncation, so the promise is not too low: 44100 frames
        // at 44.1 kHz become 48001 at 48 kHz. A promise of zero or less passes through unchanged.
        if (promisedFrames > 0)
            promisedFrames = (juce::int64) ((double) promisedFrames * outputRate / input.sampleRate) + 1;
    }
    format.format = chooseOutputFormat (container, format, promisedFrames, job.bits, outcome.error);
    format.kbps = job.kbps;
    format.quality = job.quality;
    outcome.outputFormat = format.format;
    outcome.outputSampleRate = format.sampleRate;
    return format.format != 0;
}

//==============================================================================
bool OutputSink::open (Outcome& outcome)
{
    mode = defaultFileMode();
    struct stat existing
    {};
    if (job.inPlace && ::stat (pathOf (job.output).c_str(), &existing) == 0)
    {
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. These
        // values wait for commit, which hands them to the temporary file; if stat fails, the
        // default mode stands.
        mode = existing.st_mode & 07777;
        owner = existing.st_uid;
        group = existing.st_gid;
    }
    switch (kind)
    {
        case Kind::file: return openBesideTarget (outcome);
        case Kind::standardOutput: return openAnonymous (outcome);
        case Kind::none: return true;
    }
    return false;
}

bool OutputSink::openAnonymous (Outcome& outcome)
{
    // Standard output gets a copy of a file without a name once that is complete, so a failure midway sends
    // nothing down the pipe.
    fd = anonymousFile();
    if (fd < 0)
        outcome.error = systemError ("cannot make a temporary file");
    return fd >= 0;
}

bool OutputSink::openBesideTarget (Outcome& outcome)
{
    if (! fs::isFolder (job.output.getParentDirectory()))
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": no such folder";
        return false;
    }
    // A name longer than the folder takes could only fail at the rename, after all the work.
    const auto path = pathOf (job.output);
    // Counted in bytes, as the file system's limit is, so an accented letter in UTF-8 counts
    // twice. For "/a/b.wav" this is 8 - 2 - 1 = 5.
    const auto nameBytes = (long) (path.size() - path.rfind ('/') - 1);
    const long longest = ::pathconf (pathOf (job.output.getParentDirectory()).c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when there is no limit or it cannot tell, and the check is then skipped.
    if (longest > 0 && nameBytes > longest)
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": its name is " + juce::String (nameBytes) +
                        " bytes long, and its folder takes names of up to " + juce::String (longest);
        return false;
    }
    const auto occupant = occupantOf (job.output);
    if (occupant == Occupant::other)
    {
        outcome.error = "will not replace " + job.output.getFullPathName() +
                        ": it is not a regular file (this tool only replaces files it could have written)";
        return false;
    }
    // A file that is there is replaced under a lock (in place, the caller holds it on the input); one that
    // is not there must still not be there when the output is renamed into place.
    replace = occupant == Occupant::regularFile ? TempFile::Replace::existing : TempFile::Replace::never;
    if (replace == TempFile::Replace::existing && ! job.inPlace)
    {
        // Held in a member so that the lock outlasts this function and still covers the rename in
        // commit.
        outputLock = std::make_unique<FileLock> (job.output);
        if (outputLock->busy())
        {
            outcome.error = job.output.getFullPathName() + " is being written by another run; left it to that one";
            return false;
        }
    }
    // Comes after the lock check, so a run that finds its target busy returns without removing
    // anything.
    for (const auto& stale : TempFile::removeStale (job.output))
        outcome.warnings.add ("removed " + stale + ", left by a run that was stopped");
    temp = std::make_unique<TempFile> (job.output, 0600);   // private until complete; commit() gives its mode
    if (! temp->isOpen())
    {
        outcome.error = "cannot write in " + job.output.getParentDirectory().getFullPathName();
        return false;
    }
    fd = temp->descriptor();
    return true;
}

//==============================================================================
bool OutputSink::restart (Outcome& outcome)
{
    // The old writer must be gone before the file is emptied, or anything it writes while closing
    // would land in the new output.
    writer.reset();
    sealed = false;
    if (kind == Kind::none)
        return true;
    // Truncating does not move the file position; without the seek, the next write would leave a
    // gap of zeros at the start.
    if (::ftruncate (fd, 0) != 0 || ::lseek (fd, 0, SEEK_SET) != 0)
    {
        outcome.error = writeError();
        return false;
    }
    // The seed depends only on the job and format, so a repeated pass starts its dither from the
    // same seed.
    writer = AudioWriter::create (fd, format, tags, ditherSeed (job, format.format), outcome.error, job.writeFault);
    return writer != nullptr;
}

// Needs a successful restart first: except when measuring, the writer is used without a null
// check.
bool OutputSink::write (const juce::AudioBuffer<float>& buffer, int count)
{
    return kind == Kind::none || writer->write (buffer, count);
}

bool OutputSink::writeInterleaved (const float* frames, int count)
{
    return kind == Kind::none || writer->writeInterleaved (frames, count);
}

juce::String OutputSink::writeError() const
{
    return "cannot write " +
           (kind == Kind::standardOutput ? juce::String ("the output") : job.output.getFullPathName()) +
           " (disk full?)";
}

//==============================================================================
bool OutputSink::keepsLossyFile() const
{
    return kind != Kind::none && isCodedFormat (format.format);
}

// Closes the writer but keeps the object, since close still reads its counts and peak. Calling it
// again does nothing.
bool OutputSink::seal (Outcome& outcome)
{
    if (kind == Kind::none || sealed)
        return true;
    if (! writer->close())
    {
        outcome.error = writeError();
        return false;
    }
    sealed = true;
    return true;
}

std::unique_ptr<AudioReader> OutputSink::reopen (juce::String& error) const
{
    // A descriptor of its own: the reader reads by offset and closes it, the sink's stays as it was.
    const int copy = kind != Kind::none && sealed ? ::dup (fd) : -1;
    if (copy < 0)
    {
        error = "cannot read back the encoded output";
        return nullptr;
    }
    return AudioReader::openDescriptor (copy, job.output, error, false);
}

bool OutputSink::close (Outcome& outcome)
{
    if (kind == Kind::none)
        return true;
    if (! sealed && ! writer->close())
    {
        outcome.error = writeError();
        return false;
    }
    // The figures must be taken before the writer is destroyed below. After that, restart has to
    // make a new one before anything more is written.
    outcome.overs = writer->overs();
    outcome.peak = writer->peak();
    const bool integer = integerBits (format.format) > 0;
    // The mask removes the container, leaving libsndfile's coding number. Float (6) and double (7)
    // keep values beyond full scale; the higher numbers, such as Vorbis (0x60), are reported as
    // clipped, like integers.
    if (outcome.overs > 0)
        outcome.warnings.add (overWarning (outcome.overs, outcome.peak,
                                           integer || (format.format & SF_FORMAT_SUBMASK) > SF_FORMAT_DOUBLE));
    if (const auto bad = writer->nonFinite(); bad > 0)
        outcome.warnings.add (juce::String (bad) + " samples were not numbers or infinite (NaN, inf); written as " +
                              (integer ? "silence or full scale" : "silence"));
    writer.reset();
    return true;
}

bool OutputSink::commit (Outcome& outcome)
{
    if (kind == Kind::none)
        return true;
    if (kind == Kind::standardOutput)
    {
        // Writing left the position away from the start, so the copy has to rewind first.
        if (::lseek (fd, 0, SEEK_SET) != 0 || ! copyAll (fd, STDOUT_FILENO, job.cancel))
        {
            // Cancellation is checked first, so a copy the user stopped is not reported as a write
            // error.
            if (! cancelled (job, outcome))
                outcome.error = systemError ("cannot write to standard output");
            return false;
        }
        return true;
    }
    juce::String attribute;
    // Must precede the rename, while the original and its attributes are still there to copy from;
    // a failure here leaves the original in place.
    if (job.inPlace && ! temp->copyExtendedAttributes (job.output, attribute))
    {
        outcome.error = "cannot keep its extended attribute " + attribute + " (" +
                        juce::String (std::strerror (temp->failure())) + "); left it as it is";
        return false;
    }
    if (! temp->commit (mode, owner, group, replace))
    {
        // EEXIST is the case where no file was there at open but one has appeared since.
        outcome.error = temp->failure() == EEXIST
                            ? job.output.getFullPathName() + " was made by another run meanwhile; left it as it is"
                            : "cannot replace " + job.output.getFullPathName() + " (" +
                                  juce::String (std::strerror (temp->failure())) + ")";
        return false;
    }
    return true;
}

//==============================================================================
WriterThread::WriterThread (OutputSink& sink, int channels)
    : worker (
          [this, &sink] (const float* frames, int n)
          {
              // After the first failure later blocks are dropped, not written after a gap. Relaxed
              // order is enough because the flag publishes no other data. The sink is captured by
              // reference and must outlive the worker.
              if (! failed() && ! sink.writeInterleaved (frames, n))
                  writeFailed.store (true, std::memory_order_relaxed);
          },
          channels, FrameWorker::Samples::asGiven)
{}
}   // namespace cli
