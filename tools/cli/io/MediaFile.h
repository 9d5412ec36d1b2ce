#pragma once

#include "tools/cli/io/AudioFile.h"

namespace cli
{
/** True when a file's first bytes (16 are enough) start an MP4/MOV/3GP, Matroska/WebM or bare AAC (ADTS)
    stream: the containers read through FFmpeg's libraries rather than libsndfile. */
bool looksLikeMedia (const unsigned char* bytes, size_t count);

/** Opens such a file through FFmpeg's libraries, taking over `fd` (closed on failure too): the audio track
    that `choice` names (video and other tracks are skipped), decoded to float at its own rate and channel
    count, with its tags. A read under way stops when choice.cancel is set. */
std::unique_ptr<AudioReader> openMediaReader (int fd, const TrackChoice& choice, juce::String& error);

/** Why AAC in an .m4a cannot hold this rate and channel count; empty when it can. */
juce::String aacProblem (const AudioSpec& spec);

/** Writes AAC, with FFmpeg's own encoder, into an MP4 audio file (.m4a) through a file descriptor: at
    spec.kbps, or 64 kbit/s per channel by default. The same audio and settings give the same bytes. */
class MediaEncoder final
{
public:
    static std::unique_ptr<MediaEncoder> create (int fd, const AudioSpec& spec, const Tags& tags,
                                                 AudioWriter::WriteFault fault, juce::String& error);
    ~MediaEncoder();

    /** Codes `count` interleaved frames; false when the file could not take them. */
    bool write (const float* frames, int count);
    /** Codes what is buffered and finishes the file; false when that failed. */
    bool finish();

    /** The bitrate used when none is asked for, kbit/s. */
    static int defaultKbps (const AudioSpec& spec);

    struct State;

private:
    MediaEncoder() = default;
    std::unique_ptr<State> state;
};
}   // namespace cli
