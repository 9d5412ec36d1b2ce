#pragma once

#include "tools/cli/io/Dither.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sf_private_tag;

namespace cli
{
class MediaEncoder;

/** What a file says about itself beyond the audio: libsndfile's string tags (by their SF_STR_* number) and
    the WAV broadcast chunk, kept as raw bytes so every field survives unchanged. */
struct Tags
{
    std::vector<std::pair<int, std::string>> strings;
    std::vector<char> broadcast;   // an SF_BROADCAST_INFO with its coding history; empty when there is none

    juce::String get (int id) const;
};

/** The shape of an audio stream: rate, channels and format (container | sample format or codec), in
    libsndfile's numbers or the ones below for what FFmpeg's libraries read and write. */
struct AudioSpec
{
    double sampleRate = 0.0;
    int channels = 0;
    int format = 0;
    int kbps = 0;            // a coded output's bitrate, kbit/s; 0 for the encoder's default (see bitrateProblem)
    double quality = -1.0;   // a VBR quality on the encoder's own scale (see qualityProblem); negative: none
};

/** Formats beyond libsndfile's, in the same container | codec layout and out of the range its numbers use.
    MP4 audio (.m4a) is read and written; the others are only read. */
constexpr int kFormatM4a = 0x0f100000;        // MP4/M4A with one audio track and nothing else
constexpr int kFormatVideoMp4 = 0x0f200000;   // MP4, MOV or 3GP with other tracks (video, more audio)
constexpr int kFormatMatroska = 0x0f300000;
constexpr int kFormatWebm = 0x0f400000;
constexpr int kFormatAdts = 0x0f500000;   // a bare AAC stream (.aac)
constexpr int kCodecAac = 0x0f01;
constexpr int kCodecOther = 0x0f02;   // any other codec FFmpeg decodes (ALAC, FLAC, PCM, AC-3 ...)

/** True for the formats read through FFmpeg's libraries. */
bool isMediaFormat (int format);

/** True for the formats coded with loss (MP3, Opus, Ogg Vorbis, AAC): written from the float signal, their
    decoded samples differ from it. */
bool isCodedFormat (int format);

/** The sample rates (Hz) and channel counts this tool levels and measures: the loudness meter's own limits,
    with rates below telephone speech's left out (the K-weighting's shelf would stand above half the rate). */
constexpr double kLowestRate = 8000.0, kHighestRate = 768000.0;
constexpr int kMostChannels = 64;

/** Why a stream of this shape is not leveled, for the user ("has a sample rate of 16 Hz; ..."); empty when
    it is. */
juce::String specProblem (const AudioSpec& spec);

/** "WAV, 16-bit", "FLAC, 24-bit", "MP3", "WAV, 32-bit float": a format as a user reads it. */
juce::String describeFormat (int format);

/** Bits per sample of a format's integer samples (8, 16, 24, 32); 0 for float and coded formats. */
int integerBits (int format);

//==============================================================================
/** Which audio track of a file with several is read, and the flag that stops a read under way. */
struct TrackChoice
{
    int track = 0;   // 1 for the first audio track, 2 for the second ...; 0 for the first
    const std::atomic<bool>* cancel = nullptr;
};

/** An audio file opened for reading: through libsndfile, or through FFmpeg's libraries for MP4/M4A, MOV,
    Matroska/WebM and AAC, which libsndfile does not read. Header faults are mended where the audio is plainly
    there (see warnings()); read() gives blocks of float samples, nominally in -1..1. */
class AudioReader
{
public:
    /** Opens a file; on failure returns nullptr and a message for the user in `error`, which tells audio that
        this tool cannot read (with how to convert it) from files that are not audio. `streamed` says that the
        file was spooled from a pipe, whose writer could not go back to fill in the header's lengths. */
    static std::unique_ptr<AudioReader> open (const juce::File& file, juce::String& error, bool streamed = false,
                                              const TrackChoice& choice = {});

    /** Opens an open file (taking it over): the copy of a stream from standard input. */
    static std::unique_ptr<AudioReader> openDescriptor (int fd, const juce::File& name, juce::String& error,
                                                        bool streamed, const TrackChoice& choice = {});

    /** Opens an encoded file held in memory (which must outlive the reader). */
    static std::unique_ptr<AudioReader> openMemory (const void* data, size_t size, juce::String& error);

    virtual ~AudioReader() = default;

    const AudioSpec& spec() const { return info; }
    /** The number of frames the header promises; -1 when it does not say. The audio may end earlier. */
    juce::int64 promisedFrames() const { return promised; }
    const Tags& tags() const { return tagSet; }
    /** One line each about header faults found while opening. */
    const juce::StringArray& warnings() const { return notes; }

    /** Reads up to `count` frames into the first `count` samples of `buffer`'s channels (which must be at least
        spec().channels). Returns the frames read: fewer than asked only at the end of the audio. */
    virtual int read (juce::AudioBuffer<float>& buffer, int count) = 0;

    /** Frames read so far. */
    juce::int64 position() const { return done; }

protected:
    AudioReader() = default;

    AudioSpec info;
    juce::int64 promised = -1, done = 0;
    Tags tagSet;
    juce::StringArray notes;
};

//==============================================================================
/** The containers this tool writes, by file extension (case-insensitively); 0 when it writes none. */
int containerForExtension (const juce::String& extension);

/** ".wav, .rf64, .w64, ..." for messages. */
juce::String writableExtensions();

/** The sample rate (Hz) to write `container` at when it cannot hold `inputRate` (Opus below or between its five
    rates, MP3 and AAC above theirs): the lowest rate it takes at or above the input's, or the highest it takes
    of the input's family (44.1 or 48 kHz). 0 when it takes the input's rate as it is. */
int rateTheFormatTakes (int container, double inputRate);

/** The rates `container` takes, in kHz for messages ("8, 12, 16, 24 or 48 kHz"); empty for any rate. */
juce::String ratesTheFormatTakes (int container);

/** True when the first bytes of a stream (16 are enough) start a file this tool may read. */
bool looksLikeAudioStream (const unsigned char* bytes, size_t count);

/** True when a name's extension is one of the audio files a folder scan picks up. */
bool looksLikeAudio (const juce::File& file);

/** What a folder scan says of a file it leaves out although it is audio by its name (AAC, WMA ...); empty
    for files that it reads. */
juce::String unreadableAudioReason (const juce::File& file);

/** The full output format for `container` given the input's format and the user's --bits ("" keeps the input's
    sample format where the container holds it; "16", "24", "32" or "float"). A WAV that would pass 4 GB
    becomes RF64. Returns 0 and a message when the container cannot hold what was asked. */
int chooseOutputFormat (int container, const AudioSpec& input, juce::int64 frames, const juce::String& bits,
                        juce::String& error);

/** Why `container` cannot take --bits `bits` (any rate, two channels); empty when it can. */
juce::String bitsProblem (int container, const juce::String& bits);

/** Why an output of this shape (format, rate, channels) cannot be coded at spec.kbps; empty when it can or
    when no bitrate is asked for. Lossless formats take none. */
juce::String bitrateProblem (const AudioSpec& spec);

/** Why an output of this format cannot be coded at the VBR quality spec.quality; empty when it can or when
    none is asked for. MP3 takes LAME's scale (0 best to 9 smallest), Ogg Vorbis libvorbis's (0 to 10 best);
    the other formats have no quality setting here. */
juce::String qualityProblem (const AudioSpec& spec);

/** The widest qualities --quality takes for any format; each format narrows them. */
constexpr double kLowestQuality = 0.0, kHighestQuality = 10.0;

/** The widest bitrates (kbit/s) --bitrate takes for any lossy format; each format narrows them. */
constexpr int kLowestKbps = 6, kHighestKbps = 512;

/** Writes float blocks into a file descriptor through libsndfile. Integer formats get TPDF dither (one LSB
    peak each side, from a generator seeded with `ditherSeed`, so the same file with the same settings
    gives the same bytes); samples beyond full scale are counted. */
class AudioWriter final
{
public:
    /** A test's hook that refuses writes (a disk that fills up): called with the byte offset and length of
        each write before it happens; true refuses it. */
    using WriteFault = std::function<bool (juce::int64 offset, size_t bytes)>;

    static std::unique_ptr<AudioWriter> create (int fd, const AudioSpec& spec, const Tags& tags,
                                                std::uint64_t ditherSeed, juce::String& error, WriteFault fault = {});
    ~AudioWriter();

    /** Writes the first `count` frames of `buffer`; false when the file could not take them. */
    bool write (const juce::AudioBuffer<float>& buffer, int count);
    /** The same for `count` interleaved frames: the same bytes as write() of the same frames. */
    bool writeInterleaved (const float* frames, int count);

    /** Finishes the file (headers, lengths); false when that failed. */
    bool close();

    /** Samples beyond full scale (clipped in integer and coded formats, kept in float ones) and the highest
        absolute sample value seen. */
    juce::int64 overs() const { return overCount; }
    float peak() const { return peakValue; }
    /** Samples that were NaN or infinite, written as silence (or, in integer formats, as the dither gives
        them: NaN as 0, an infinity clipped to full scale). */
    juce::int64 nonFinite() const { return nonFiniteCount; }

    struct Sink;

private:
    AudioWriter() = default;

    std::unique_ptr<Sink> sink;
    sf_private_tag* sndfile = nullptr;
    std::unique_ptr<MediaEncoder> media;   // instead of libsndfile, for the formats it does not write
    AudioSpec info;
    int bits = 0;                             // integer bits written through the dither; 0 for float and coded formats
    std::unique_ptr<Dither> dither;           // for integer formats
    std::optional<std::uint32_t> oggSerial;   // for Ogg Vorbis and Opus: the stream's serial, set on close()
    std::int64_t overCount = 0, nonFiniteCount = 0;
    float peakValue = 0.0f;
    std::vector<float> floats, clean;
    std::vector<int> ints;
};
}   // namespace cli
