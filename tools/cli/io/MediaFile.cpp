#include "tools/cli/io/MediaFile.h"

#include <sndfile.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace cli
{
namespace
{
/** Bytes FFmpeg reads or writes through a file descriptor at a time. */
constexpr int ioBufferBytes = 1 << 16;

/** The demuxers tried on a file: the containers this reader is for, and no other of FFmpeg's many. */
constexpr const char* demuxers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac";

// The write callback's buffer became const in FFmpeg 7 (libavformat 61).
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const uint8_t*;
#else
using WrittenBytes = uint8_t*;
#endif

juce::String ffmpegMessage (int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] {};
    av_strerror (code, text, sizeof (text));
    return juce::String (text).trim();
}

/** The tags this tool carries, by libsndfile's number and FFmpeg's metadata key (which the MP4 and Matroska
    muxers and demuxers map onto their own atoms and tags). */
const std::pair<int, const char*> tagKeys[] = {
    { SF_STR_TITLE, "title" },         { SF_STR_ARTIST, "artist" },     { SF_STR_ALBUM, "album" },
    { SF_STR_COMMENT, "comment" },     { SF_STR_DATE, "date" },         { SF_STR_GENRE, "genre" },
    { SF_STR_COPYRIGHT, "copyright" }, { SF_STR_TRACKNUMBER, "track" }, { SF_STR_LICENSE, "license" },
};

//==============================================================================
/** A regular file as FFmpeg's byte stream: read with pread at a position of its own, and a flag that stops
    a read under way (FFmpeg polls it during long reads and probes). */
struct FileInput
{
    int fd = -1;
    int64_t size = 0, pos = 0;
    const std::atomic<bool>* cancel = nullptr;

    ~FileInput()
    {
        if (fd >= 0)
            ::close (fd);
    }

    static int read (void* opaque, uint8_t* into, int count)
    {
        auto* self = static_cast<FileInput*> (opaque);
        if (self->pos >= self->size)
            return AVERROR_EOF;
        for (;;)
        {
            const auto n = ::pread (self->fd, into, (size_t) count, (off_t) self->pos);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return AVERROR (errno);
            if (n == 0)
                return AVERROR_EOF;
            self->pos += n;
            return (int) n;
        }
    }

    static int64_t seek (void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<FileInput*> (opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE)
            return self->size;
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos : self->size;
        if (base + offset < 0)
            return AVERROR (EINVAL);
        self->pos = base + offset;
        return self->pos;
    }

    static int interrupted (void* opaque)
    {
        const auto* cancel = static_cast<FileInput*> (opaque)->cancel;
        return cancel != nullptr && cancel->load() ? 1 : 0;
    }
};

/** An audio track of an MP4, MOV, Matroska/WebM or ADTS file, decoded frame by frame. */
class MediaReader final : public AudioReader
{
public:
    ~MediaReader() override
    {
        av_frame_free (&frame);
        av_packet_free (&packet);
        avcodec_free_context (&codec);
        avformat_close_input (&format);
        if (io != nullptr)
            av_freep (&io->buffer);
        avio_context_free (&io);
    }

    bool open (int fd, const TrackChoice& choice, juce::String& error);

    int read (juce::AudioBuffer<float>& buffer, int count) override
    {
        if (end >= 0)
            count = (int) std::min<int64_t> (count, std::max<int64_t> (0, end - done));
        int got = 0;
        while (got < count)
        {
            if (pendingAt == pendingFrames)
            {
                if (! decodeMore())
                    break;
                continue;
            }
            const int n = std::min (count - got, pendingFrames - pendingAt);
            for (int c = 0; c < info.channels; ++c)
                std::memcpy (buffer.getWritePointer (c) + got,
                             pending.data() + (size_t) c * (size_t) pendingFrames + (size_t) pendingAt,
                             sizeof (float) * (size_t) n);
            got += n;
            pendingAt += n;
        }
        done += got;
        return got;
    }

private:
    /** Decodes until a frame comes out (into `pending`); false at the end of the track. */
    bool decodeMore()
    {
        while (! finished)
        {
            const int received = avcodec_receive_frame (codec, frame);
            if (received == 0)
                return takeFrame();
            if (received == AVERROR_EOF || draining)
                break;
            if (received != AVERROR (EAGAIN))
                continue;   // a damaged frame: its neighbours still decode
            feedPacket();
        }
        finished = true;
        return false;
    }

    /** Sends the track's next packet to the decoder; at the end of the file (or where it is cut, or on a
        cancel), tells the decoder to give out what it holds. Damaged packets are skipped. */
    void feedPacket()
    {
        for (;;)
        {
            if (av_read_frame (format, packet) < 0)
            {
                avcodec_send_packet (codec, nullptr);
                draining = true;
                return;
            }
            const bool ours = packet->stream_index == stream;
            const int sent = ours ? avcodec_send_packet (codec, packet) : 0;
            av_packet_unref (packet);
            if (ours && sent == 0)
                return;
        }
    }

    /** The decoded frame as planar float. A frame whose rate or channel count differs from the track's
        (a stream that changes midway) ends the track there. */
    bool takeFrame()
    {
        const int channels = frame->ch_layout.nb_channels;
        const int n = frame->nb_samples;
        if (n <= 0)
        {
            av_frame_unref (frame);
            return decodeMore();
        }
        if (channels != info.channels || frame->sample_rate != (int) info.sampleRate)
        {
            av_frame_unref (frame);
            finished = true;
            return false;
        }
        pending.resize ((size_t) channels * (size_t) n);
        const auto sampleFormat = (AVSampleFormat) frame->format;
        const bool planar = av_sample_fmt_is_planar (sampleFormat) != 0;
        const auto convert = [&] (auto sampleType, double scale, double offset)
        {
            using Sample = decltype (sampleType);
            for (int c = 0; c < channels; ++c)
            {
                const auto* from = reinterpret_cast<const Sample*> (frame->extended_data[planar ? c : 0]);
                const int step = planar ? 1 : channels, first = planar ? 0 : c;
                float* to = pending.data() + (size_t) c * (size_t) n;
                for (int i = 0; i < n; ++i)
                    to[i] = (float) (((double) from[first + i * step] - offset) * scale);
            }
        };
        switch (av_get_packed_sample_fmt (sampleFormat))
        {
            case AV_SAMPLE_FMT_U8: convert (uint8_t {}, 1.0 / 128.0, 128.0); break;
            case AV_SAMPLE_FMT_S16: convert (int16_t {}, 1.0 / 32768.0, 0.0); break;
            case AV_SAMPLE_FMT_S32: convert (int32_t {}, 1.0 / 2147483648.0, 0.0); break;
            case AV_SAMPLE_FMT_S64: convert (int64_t {}, 1.0 / 9223372036854775808.0, 0.0); break;
            case AV_SAMPLE_FMT_DBL: convert (double {}, 1.0, 0.0); break;
            case AV_SAMPLE_FMT_FLT: convert (float {}, 1.0, 0.0); break;
            case AV_SAMPLE_FMT_NONE:
            case AV_SAMPLE_FMT_U8P:
            case AV_SAMPLE_FMT_S16P:
            case AV_SAMPLE_FMT_S32P:
            case AV_SAMPLE_FMT_FLTP:
            case AV_SAMPLE_FMT_DBLP:
            case AV_SAMPLE_FMT_S64P:
            case AV_SAMPLE_FMT_NB:
            default:
                av_frame_unref (frame);
                finished = true;
                return false;
        }
        av_frame_unref (frame);
        pendingFrames = n;
        pendingAt = 0;
        return true;
    }

    /** The file's first bytes, which tell what it is. */
    struct Head
    {
        unsigned char bytes[64] {};
        ssize_t size = 0;
    };

    /** The file's audio tracks by stream index, in the file's order, and how many other tracks it has. */
    struct Tracks
    {
        std::vector<int> audio;
        int others = 0;
    };

    bool openContainer (const Head& head, juce::String& error);
    Tracks findTracks() const;
    bool chooseTrack (const Tracks& tracks, int track, juce::String& error);
    bool openDecoder (juce::String& error);
    int formatOf (const Tracks& tracks, const Head& head) const;
    bool takeSpec (const Tracks& tracks, const Head& head, juce::String& error);
    void takeLength();
    void takeTags();

    FileInput input;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    std::vector<float> pending;   // the last decoded frame, channel after channel
    int pendingFrames = 0, pendingAt = 0;
    bool draining = false, finished = false;
    int64_t end = -1;   // where an MP4's edit list ends the track (the encoder's padding follows); -1: none
};

/** "an MP4/M4A file", "a Matroska/WebM file", "an AAC stream": what a file is by its first bytes. */
juce::String mediaKind (const unsigned char* b, size_t n)
{
    if (n >= 4 && std::memcmp (b, "\x1a\x45\xdf\xa3", 4) == 0)
        return "a Matroska/WebM file";
    if (n >= 2 && b[0] == 0xff && (b[1] & 0xf6) == 0xf0)
        return "an AAC stream";
    return "an MP4/M4A/MOV file";
}

/** FFmpeg's own log stays quiet: what goes wrong reaches the user as this tool's message about the file. */
void quietLibraries()
{
    static std::once_flag once;
    std::call_once (once, [] { av_log_set_level (AV_LOG_QUIET); });
}

bool MediaReader::open (int fd, const TrackChoice& choice, juce::String& error)
{
    quietLibraries();
    input.fd = fd;
    input.cancel = choice.cancel;
    struct stat st
    {};
    input.size = ::fstat (fd, &st) == 0 ? (int64_t) st.st_size : 0;
    Head head;
    head.size = std::max<ssize_t> (0, ::pread (fd, head.bytes, sizeof (head.bytes), 0));

    if (! openContainer (head, error))
        return false;
    const auto tracks = findTracks();
    if (! chooseTrack (tracks, choice.track, error) || ! openDecoder (error) || ! takeSpec (tracks, head, error))
        return false;
    takeLength();
    takeTags();
    if (tracks.audio.size() > 1 && choice.track == 0)
        notes.add ("has " + juce::String ((int) tracks.audio.size()) +
                   " audio tracks; read the first (choose with --track)");
    return true;
}

/** FFmpeg's demuxer over the file, limited to the containers this reader is for, with its streams probed. */
bool MediaReader::openContainer (const Head& head, juce::String& error)
{
    auto* buffer = static_cast<unsigned char*> (av_malloc (ioBufferBytes));
    io = buffer != nullptr
             ? avio_alloc_context (buffer, ioBufferBytes, 0, &input, &FileInput::read, nullptr, &FileInput::seek)
             : nullptr;
    format = avformat_alloc_context();
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (io == nullptr || format == nullptr || packet == nullptr || frame == nullptr)
    {
        if (io == nullptr)
            av_free (buffer);
        error = "cannot be read (out of memory)";
        return false;
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->interrupt_callback = { &FileInput::interrupted, &input };
    AVDictionary* options = nullptr;
    av_dict_set (&options, "format_whitelist", demuxers, 0);
    int result = avformat_open_input (&format, nullptr, nullptr, &options);
    av_dict_free (&options);
    if (result >= 0)
        result = avformat_find_stream_info (format, nullptr);
    if (result < 0)
    {
        error = result == AVERROR_EXIT ? juce::String ("interrupted")
                                       : "is " + mediaKind (head.bytes, (size_t) head.size) + " that cannot be read (" +
                                             ffmpegMessage (result) + "): it may be cut short or damaged";
        return false;
    }
    return true;
}

MediaReader::Tracks MediaReader::findTracks() const
{
    Tracks tracks;
    for (unsigned i = 0; i < format->nb_streams; ++i)
    {
        const auto* s = format->streams[i];
        // A cover picture is not an audio track.
        const bool isAudio =
            s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
        if (isAudio)
            tracks.audio.push_back ((int) i);
        else
            ++tracks.others;
    }
    return tracks;
}

/** Picks the `track`th audio track (1 for 0); the demuxer leaves every other stream out. */
bool MediaReader::chooseTrack (const Tracks& tracks, int track, juce::String& error)
{
    if (tracks.audio.empty())
    {
        error = "has no audio track" + (tracks.others > 0
                                            ? " (only " + juce::String (tracks.others) + " video or other track(s))"
                                            : juce::String());
        return false;
    }
    const int wanted = std::max (1, track);
    if (wanted > (int) tracks.audio.size())
    {
        error = "has " + juce::String ((int) tracks.audio.size()) + " audio track(s); --track " +
                juce::String (wanted) + " asks for more";
        return false;
    }
    stream = tracks.audio[(size_t) wanted - 1];
    for (unsigned i = 0; i < format->nb_streams; ++i)
        format->streams[i]->discard = (int) i == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    return true;
}

bool MediaReader::openDecoder (juce::String& error)
{
    const auto* track = format->streams[stream];
    const auto* parameters = track->codecpar;
    const auto* decoder = avcodec_find_decoder (parameters->codec_id);
    codec = decoder != nullptr ? avcodec_alloc_context3 (decoder) : nullptr;
    if (codec == nullptr)
    {
        error = "has its audio in " + juce::String (avcodec_get_name (parameters->codec_id)) +
                ", which this tool cannot decode";
        return false;
    }
    codec->pkt_timebase = track->time_base;
    int result = 0;
    if ((result = avcodec_parameters_to_context (codec, parameters)) < 0 ||
        (result = avcodec_open2 (codec, decoder, nullptr)) < 0)
    {
        error = "has " + juce::String (avcodec_get_name (parameters->codec_id)) + " audio that cannot be decoded (" +
                ffmpegMessage (result) + ")";
        return false;
    }
    return true;
}

/** The file's format as this tool names it: its container with the chosen track's codec. */
int MediaReader::formatOf (const Tracks& tracks, const Head& head) const
{
    const juce::String demuxer = format->iformat->name;
    const bool mp4 = demuxer.contains ("mp4");
    // One demuxer reads both; a WebM file says so in its header's document type.
    const auto* headEnd = head.bytes + head.size;
    const bool webm = demuxer.contains ("webm") && std::search (head.bytes, headEnd, "webm", "webm" + 4) != headEnd;
    // An M4A is MP4 with one audio track and nothing else, and not QuickTime's own brand (a .mov).
    const auto* brand = av_dict_get (format->metadata, "major_brand", nullptr, 0);
    const bool quickTime = brand != nullptr && juce::String (brand->value).trim() == "qt";
    const int container =
        mp4 ? (tracks.audio.size() == 1 && tracks.others == 0 && ! quickTime ? kFormatM4a : kFormatVideoMp4)
        : demuxer.contains ("matroska") ? (webm ? kFormatWebm : kFormatMatroska)
                                        : kFormatAdts;
    const auto codecId = format->streams[stream]->codecpar->codec_id;
    const int codecFormat = codecId == AV_CODEC_ID_AAC      ? kCodecAac
                            : codecId == AV_CODEC_ID_OPUS   ? SF_FORMAT_OPUS
                            : codecId == AV_CODEC_ID_VORBIS ? SF_FORMAT_VORBIS
                            : codecId == AV_CODEC_ID_MP3    ? SF_FORMAT_MPEG_LAYER_III
                                                            : kCodecOther;
    return container | codecFormat;
}

/** The decoder's rate and channels with the file's format, refused where this tool cannot take them. */
bool MediaReader::takeSpec (const Tracks& tracks, const Head& head, juce::String& error)
{
    info = { (double) codec->sample_rate, codec->ch_layout.nb_channels, formatOf (tracks, head) };
    if (info.sampleRate <= 0.0 || info.channels < 1)
    {
        error = "has no valid sample rate or channel count";
        return false;
    }
    if (const auto problem = specProblem (info); problem.isNotEmpty())
    {
        error = problem;
        return false;
    }
    return true;
}

/** The track's length, or the file's; none where it is a guess from the bitrate (a bare AAC stream).
    Matroska's duration is in milliseconds and counts the codec's delay and last block whole: it may promise
    some tens of milliseconds more than the decoder gives, which is not worth a warning. */
void MediaReader::takeLength()
{
    const auto* track = format->streams[stream];
    const bool mp4 = juce::String (format->iformat->name).contains ("mp4");
    int64_t length = AV_NOPTS_VALUE;
    if (track->duration != AV_NOPTS_VALUE && track->duration > 0)
        length = av_rescale_q (track->duration, track->time_base, { 1, codec->sample_rate });
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        length = av_rescale_q (format->duration, { 1, AV_TIME_BASE }, { 1, codec->sample_rate });
    if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        length = AV_NOPTS_VALUE;
    const int64_t rounding = mp4 ? 0 : codec->sample_rate / 20;
    if (length != AV_NOPTS_VALUE)
        promised = std::max<int64_t> (1, length - rounding);
    // An MP4 track's length is exact (its edit list), and what the decoder gives beyond it is the encoder's
    // padding of the last frame, which players leave out too.
    if (mp4 && track->duration != AV_NOPTS_VALUE && track->duration > 0)
        end = promised;
}

/** The file's tags first, then the track's for what the file leaves out. */
void MediaReader::takeTags()
{
    const auto* track = format->streams[stream];
    for (const auto& [id, key] : tagKeys)
    {
        const auto* entry = av_dict_get (format->metadata, key, nullptr, 0);
        if (entry == nullptr)
            entry = av_dict_get (track->metadata, key, nullptr, 0);
        if (entry != nullptr && entry->value != nullptr && *entry->value != '\0')
            tagSet.strings.emplace_back (id, entry->value);
    }
}
}   // namespace

bool looksLikeMedia (const unsigned char* b, size_t n)
{
    const auto is = [&] (size_t at, const char* text)
    {
        const auto len = std::strlen (text);
        return n >= at + len && std::memcmp (b + at, text, len) == 0;
    };
    // MP4 and its kin start with an ftyp box; QuickTime files of old may start with any of these boxes.
    for (const auto* box : { "ftyp", "moov", "mdat", "wide", "free", "skip" })
        if (is (4, box))
            return true;
    return is (0, "\x1a\x45\xdf\xa3") || (n >= 2 && b[0] == 0xff && (b[1] & 0xf6) == 0xf0);
}

std::unique_ptr<AudioReader> openMediaReader (int fd, const TrackChoice& choice, juce::String& error)
{
    auto reader = std::make_unique<MediaReader>();
    if (! reader->open (fd, choice, error))
        return nullptr;
    return reader;
}

//==============================================================================
juce::String aacProblem (const AudioSpec& spec)
{
    static constexpr int rates[] = {
        96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000
    };
    const int rate = (int) std::lround (spec.sampleRate);
    if (std::find (std::begin (rates), std::end (rates), rate) == std::end (rates) ||
        std::abs (spec.sampleRate - rate) > 1e-6)
        return "AAC (.m4a) cannot be written at " + juce::String (spec.sampleRate / 1000.0, 1) +
               " kHz; it takes 8, 11.025, 12, 16, 22.05, 24, 32, 44.1, 48, 64, 88.2 or 96 kHz";
    if (spec.channels > 8)
        return "AAC (.m4a) cannot be written with " + juce::String (spec.channels) + " channels (8 at most)";
    return {};
}

/** FFmpeg's muxer and encoder over a file descriptor, with a test's fault hook in front of every write. */
struct MediaEncoder::State
{
    int fd = -1;
    int64_t pos = 0;
    bool failed = false;
    AudioWriter::WriteFault fault;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    const AVCodec* aac = nullptr;
    int filled = 0;    // frames in `frame` so far
    int64_t pts = 0;   // of the next frame, in samples

    ~State()
    {
        av_frame_free (&frame);
        av_packet_free (&packet);
        avcodec_free_context (&codec);
        avformat_free_context (format);
        if (io != nullptr)
            av_freep (&io->buffer);
        avio_context_free (&io);
    }

    static int write (void* opaque, WrittenBytes data, int count)
    {
        auto* self = static_cast<State*> (opaque);
        if (self->fault && self->fault (self->pos, (size_t) count))
        {
            self->failed = true;
            return AVERROR (ENOSPC);
        }
        int done = 0;
        while (done < count)
        {
            const auto n = ::pwrite (self->fd, data + done, (size_t) (count - done), (off_t) (self->pos + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                self->failed = true;
                return AVERROR (n < 0 ? errno : ENOSPC);
            }
            done += (int) n;
        }
        self->pos += done;
        return done;
    }

    static int64_t seek (void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<State*> (opaque);
        whence &= ~AVSEEK_FORCE;
        struct stat st
        {};
        const int64_t size = ::fstat (self->fd, &st) == 0 ? (int64_t) st.st_size : -1;
        if (whence == AVSEEK_SIZE)
            return size;
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos : size;
        if (base < 0 || base + offset < 0)
            return AVERROR (EINVAL);
        self->pos = base + offset;
        return self->pos;
    }

    /** What refused while the encoder was set up, and FFmpeg's code for it (0: none). */
    struct Refusal
    {
        juce::String what;
        int code = 0;
    };

    static bool refuse (Refusal& refusal, const juce::String& what, int code)
    {
        refusal = { what, code };
        return false;
    }

    bool allocate (Refusal& refusal);
    bool openEncoder (const AudioSpec& spec, Refusal& refusal);
    bool writeHeader (const Tags& tags, Refusal& refusal);
    bool prepareFrame (Refusal& refusal);

    /** Sends a frame (nullptr: the end) to the encoder and the packets that come out to the file. */
    bool encode (const AVFrame* f)
    {
        if (avcodec_send_frame (codec, f) < 0)
            return false;
        for (;;)
        {
            const int got = avcodec_receive_packet (codec, packet);
            if (got == AVERROR (EAGAIN) || got == AVERROR_EOF)
                return ! failed;
            if (got < 0)
                return false;
            av_packet_rescale_ts (packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame (format, packet) < 0)
                return false;
        }
    }
};

int MediaEncoder::defaultKbps (const AudioSpec& spec)
{
    // Speech at 64 kbit/s a channel is clean in AAC-LC; a low rate's frames cannot take that much.
    const int most = (int) (6144.0 * spec.channels * spec.sampleRate / 1024e3);
    return std::max (8, std::min (64 * spec.channels, most));
}

/** The "ipod" muxer is FFmpeg's MP4 for .m4a and .m4b: the brand players look for in audio files. */
bool MediaEncoder::State::allocate (Refusal& refusal)
{
    aac = avcodec_find_encoder_by_name ("aac");
    if (aac == nullptr)
        return refuse (refusal, "this build of FFmpeg has no AAC encoder", 0);
    if (avformat_alloc_output_context2 (&format, nullptr, "ipod", nullptr) < 0 || format == nullptr)
        return refuse (refusal, "no MP4 muxer", 0);
    codec = avcodec_alloc_context3 (aac);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    auto* buffer = static_cast<unsigned char*> (av_malloc (ioBufferBytes));
    io = buffer != nullptr ? avio_alloc_context (buffer, ioBufferBytes, 1, this, nullptr, &State::write, &State::seek)
                           : nullptr;
    if (codec == nullptr || packet == nullptr || frame == nullptr || io == nullptr)
    {
        if (io == nullptr)
            av_free (buffer);
        return refuse (refusal, "out of memory", 0);
    }
    return true;
}

bool MediaEncoder::State::openEncoder (const AudioSpec& spec, Refusal& refusal)
{
    const int rate = (int) std::lround (spec.sampleRate);
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = rate;
    av_channel_layout_default (&codec->ch_layout, spec.channels);
    codec->bit_rate = 1000 * (int64_t) (spec.kbps > 0 ? spec.kbps : defaultKbps (spec));
    codec->time_base = { 1, rate };
    // No library versions or times in the file: the same audio gives the same bytes.
    codec->flags |= AV_CODEC_FLAG_BITEXACT;
    format->flags |= AVFMT_FLAG_BITEXACT;
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int opened = avcodec_open2 (codec, aac, nullptr); opened < 0)
        return refuse (refusal, "the encoder refused", opened);
    return true;
}

/** The track, the tags this tool carries and the file's header, written through the descriptor. */
bool MediaEncoder::State::writeHeader (const Tags& tags, Refusal& refusal)
{
    stream = avformat_new_stream (format, nullptr);
    if (stream == nullptr || avcodec_parameters_from_context (stream->codecpar, codec) < 0)
        return refuse (refusal, "out of memory", 0);
    stream->time_base = codec->time_base;
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    for (const auto& [id, key] : tagKeys)
        if (const auto text = tags.get (id); text.isNotEmpty())
            av_dict_set (&format->metadata, key, text.toRawUTF8(), 0);
    if (const int written = avformat_write_header (format, nullptr); written < 0)
        return refuse (refusal, failed ? "the disk refused the header" : "the muxer refused", written);
    return true;
}

/** The frame that write() fills: one encoder frame of planar float. */
bool MediaEncoder::State::prepareFrame (Refusal& refusal)
{
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = codec->frame_size;
    frame->sample_rate = codec->sample_rate;
    if (av_channel_layout_copy (&frame->ch_layout, &codec->ch_layout) < 0 || av_frame_get_buffer (frame, 0) < 0)
        return refuse (refusal, "out of memory", 0);
    return true;
}

std::unique_ptr<MediaEncoder> MediaEncoder::create (int fd, const AudioSpec& spec, const Tags& tags,
                                                    AudioWriter::WriteFault fault, juce::String& error)
{
    if (const auto problem = aacProblem (spec); problem.isNotEmpty())
    {
        error = problem;
        return nullptr;
    }
    quietLibraries();
    std::unique_ptr<MediaEncoder> encoder (new MediaEncoder());
    encoder->state = std::make_unique<State>();
    auto& s = *encoder->state;
    s.fd = fd;
    s.fault = std::move (fault);
    State::Refusal refusal;
    if (! s.allocate (refusal) || ! s.openEncoder (spec, refusal) || ! s.writeHeader (tags, refusal) ||
        ! s.prepareFrame (refusal))
    {
        error = "AAC (.m4a) cannot be written at " + juce::String (spec.sampleRate / 1000.0, 1) + " kHz with " +
                juce::String (spec.channels) + " channel(s): " + refusal.what +
                (refusal.code < 0 ? " (" + ffmpegMessage (refusal.code) + ")" : juce::String());
        return nullptr;
    }
    return encoder;
}

MediaEncoder::~MediaEncoder() = default;

bool MediaEncoder::write (const float* frames, int count)
{
    auto& s = *state;
    const int channels = s.codec->ch_layout.nb_channels;
    const int size = s.codec->frame_size;
    for (int done = 0; done < count;)
    {
        // The encoder may still hold the frame's buffers from the last call.
        if (s.filled == 0 && av_frame_make_writable (s.frame) < 0)
            return false;
        const int n = std::min (count - done, size - s.filled);
        for (int c = 0; c < channels; ++c)
        {
            auto* to = reinterpret_cast<float*> (s.frame->extended_data[c]) + s.filled;
            for (int i = 0; i < n; ++i)
                to[i] = frames[(size_t) (done + i) * (size_t) channels + (size_t) c];
        }
        s.filled += n;
        done += n;
        if (s.filled == size)
        {
            s.frame->nb_samples = size;
            s.frame->pts = s.pts;
            s.pts += size;
            s.filled = 0;
            if (! s.encode (s.frame))
                return false;
        }
    }
    return ! s.failed;
}

bool MediaEncoder::finish()
{
    auto& s = *state;
    if (s.filled > 0)
    {
        // The last frame may be short: the encoder pads it, and the file's edit list cuts the padding off.
        s.frame->nb_samples = s.filled;
        s.frame->pts = s.pts;
        s.pts += s.filled;
        s.filled = 0;
        if (! s.encode (s.frame))
            return false;
    }
    if (! s.encode (nullptr) || av_write_trailer (s.format) < 0)
        return false;
    avio_flush (s.io);
    return ! s.failed && s.io->error == 0;
}
}   // namespace cli
