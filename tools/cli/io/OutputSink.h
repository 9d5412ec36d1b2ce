#pragma once

#include "tools/cli/FrameWorker.h"
#include "tools/cli/Job.h"
#include "tools/cli/io/AudioFile.h"
#include "tools/cli/io/TempFile.h"

#include <atomic>
#include <memory>
#include <sys/types.h>

namespace cli
{
/** Where a job's audio goes: the output's format, the file that holds it while it is written, the encoder,
    and at the end the commit that puts it where the user asked for it. Nothing reaches the target before
    commit(): a failure or a cancel at any step leaves the target as it was.

    Each kind answers the same calls (open, restart, write, close, commit) in its own way, so a kind that
    keeps no audio is one more case in each. All calls but write() come from one thread; write() may come
    from a WriterThread while that thread waits. Every call that can fail returns false with the reason for
    the user in Outcome::error. */
class OutputSink final
{
public:
    enum class Kind
    {
        file,             // a named temporary file beside the target, renamed over it by commit()
        standardOutput,   // a file without a name, copied to standard output by commit()
        none              // nothing at all (a measurement): every call succeeds and the audio is dropped
    };

    /** The kind a job asks for. */
    static Kind kindFor (const Job& job);

    /** `tags` go into the output where it holds them; they must outlive the sink. */
    OutputSink (const Job& job, const Tags& tags);
    ~OutputSink();

    OutputSink (const OutputSink&) = delete;
    OutputSink& operator= (const OutputSink&) = delete;

    /** Chooses the output's container (from the job or the target's name) and sample format (from the input
        and --bits); sets outcome.outputFormat. `promisedFrames`: the input's length as its header says (-1:
        unknown), which decides whether a WAV must become RF64. */
    bool chooseFormat (const AudioSpec& input, juce::int64 promisedFrames, Outcome& outcome);

    /** Makes the file the output is written into: beside the target (checked to be a folder's regular file or
        nothing, locked when it exists, stale temporary files of stopped runs removed, with a warning), or
        without a name for standard output. In place, the file keeps its mode and owner. */
    bool open (Outcome& outcome);

    /** (Re)starts the output from its first byte with a new encoder: a delivery may write it more than once. */
    bool restart (Outcome& outcome);

    /** Encodes the first `count` frames of `buffer`; false when the file could not take them (writeError()
        says so for the user). */
    bool write (const juce::AudioBuffer<float>& buffer, int count);
    /** The same for `count` interleaved frames: the same bytes as write() of the same frames. */
    bool writeInterleaved (const float* frames, int count);

    /** The output's sample rate (Hz) once chooseFormat() chose it; 0 when nothing is written. */
    double sampleRate() const { return format.sampleRate; }

    /** True when the output is coded with loss (MP3, Opus, Ogg Vorbis, AAC) and kept: what the encoder makes of
        the signal can only be known by decoding the file. */
    bool keepsLossyFile() const;

    /** Finishes the encoded file so that it can be read back (reopen()); close() then only reports. */
    bool seal (Outcome& outcome);

    /** A reader of the sealed file, from its first byte (the file stays open for restart() and commit());
        nullptr with the reason in `error`. */
    std::unique_ptr<AudioReader> reopen (juce::String& error) const;

    /** Finishes the encoded file (unless sealed) and reports its overs, peak and non-finite samples (as
        warnings). */
    bool close (Outcome& outcome);

    /** Puts the closed output in place: its extended attributes kept (in place) and renamed over the target,
        or copied to standard output. */
    bool commit (Outcome& outcome);

    /** "cannot write ... (disk full?)": what the user reads when a write failed. */
    juce::String writeError() const;

private:
    bool openBesideTarget (Outcome& outcome);
    bool openAnonymous (Outcome& outcome);
    bool reportClose (Outcome& outcome);

    const Job& job;
    const Tags& tags;
    const Kind kind;
    AudioSpec format;   // the output's rate, channels and libsndfile format (chosen by chooseFormat())

    // In place, the file keeps its permissions and owner; a new file gets the user's usual ones.
    mode_t mode = 0;
    uid_t owner = (uid_t) -1;
    gid_t group = (gid_t) -1;
    TempFile::Replace replace = TempFile::Replace::never;
    std::unique_ptr<TempFile> temp;
    std::unique_ptr<FileLock> outputLock;
    int fd = -1;   // the file written: the temporary file's, or the one without a name (owned then)

    bool sealed = false;                   // the writer has finished the file (seal())
    std::unique_ptr<AudioWriter> writer;   // last: closed before the file it writes
};

/** Writes frames into a sink on a thread of its own (a FrameWorker), in the order given, so that the encoder
    (dither, coding) runs beside the work that makes the frames: the same bytes as writing inline. After the
    first failed write the rest are dropped and failed() says so. */
class WriterThread final
{
public:
    WriterThread (OutputSink& sink, int channels);

    /** Hands over the first `count` frames of `buffer`. */
    void add (const juce::AudioBuffer<float>& buffer, int count) { worker.add (buffer, count); }
    /** Waits until every frame handed over was written (or dropped after a failure). */
    void finish() { worker.finish(); }
    bool failed() const { return writeFailed.load (std::memory_order_relaxed); }

private:
    std::atomic<bool> writeFailed { false };
    FrameWorker worker;   // last: its thread starts once the flag exists
};
}   // namespace cli
