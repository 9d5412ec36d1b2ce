#include "tools/cli/io/AudioFile.h"

#include "tools/cli/io/MediaFile.h"
#include "tools/cli/io/OggPages.h"
#include "tools/cli/io/Paths.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli
{
juce::String Tags::get (int id) const
{
    for (const auto& [key, value] : strings)
        if (key == id)
            return juce::String::fromUTF8 (value.c_str());
    return {};
}

bool isCodedFormat (int format)
{
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || sub == SF_FORMAT_MPEG_LAYER_I ||
           sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III || sub == kCodecAac;
}

namespace
{
// Room for the longest coding history libsndfile writes back (it refuses 16 kB and more).
typedef SF_BROADCAST_INFO_VAR (16000) BroadcastBuffer;

int bytesPerSample (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_ULAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 4;
    }
}

juce::String seconds (double s)
{
    return juce::String (s, s < 10.0 ? 2 : 1) + " s";
}
}   // namespace

bool isMediaFormat (int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == kFormatM4a || major == kFormatVideoMp4 || major == kFormatMatroska || major == kFormatWebm ||
           major == kFormatAdts;
}

juce::String specProblem (const AudioSpec& spec)
{
    if (spec.sampleRate < kLowestRate || spec.sampleRate > kHighestRate)
        return "has a sample rate of " + juce::String (spec.sampleRate, 0) + " Hz; this tool levels rates from " +
               juce::String (kLowestRate / 1000.0, 0) + " to " + juce::String (kHighestRate / 1000.0, 0) + " kHz";
    if (spec.channels > kMostChannels)
        return "has " + juce::String (spec.channels) + " channels; this tool levels up to " +
               juce::String (kMostChannels);
    return {};
}

int integerBits (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ALAW:   // companded 8-bit codes of a 16-bit signal (13 and 14 bits of it)
        case SF_FORMAT_ULAW: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32: return 32;
        default: return 0;
    }
}

juce::String describeFormat (int format)
{
    if (isMediaFormat (format))
    {
        const int major = format & SF_FORMAT_TYPEMASK;
        const juce::String container = major == kFormatM4a        ? "M4A"
                                       : major == kFormatVideoMp4 ? "MP4/MOV"
                                       : major == kFormatMatroska ? "Matroska"
                                       : major == kFormatWebm     ? "WebM"
                                                                  : "AAC";
        switch (format & SF_FORMAT_SUBMASK)
        {
            case kCodecAac: return major == kFormatAdts ? container : container + ", AAC";
            case SF_FORMAT_OPUS: return container + ", Opus";
            case SF_FORMAT_VORBIS: return container + ", Vorbis";
            case SF_FORMAT_MPEG_LAYER_III: return container + ", MP3";
            default: return container;
        }
    }
    juce::String container;
    switch (format & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: container = "WAV"; break;
        case SF_FORMAT_RF64: container = "RF64"; break;
        case SF_FORMAT_W64: container = "W64"; break;
        case SF_FORMAT_AIFF: container = "AIFF"; break;
        case SF_FORMAT_FLAC: container = "FLAC"; break;
        case SF_FORMAT_OGG: container = "Ogg"; break;
        case SF_FORMAT_MPEG: container = "MPEG"; break;
        default:
        {
            SF_FORMAT_INFO info {};
            info.format = format & SF_FORMAT_TYPEMASK;
            container = sf_command (nullptr, SFC_GET_FORMAT_INFO, &info, sizeof (info)) == 0 ? info.name : "audio";
        }
    }
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8: return container + ", 8-bit";
        case SF_FORMAT_PCM_U8: return container + ", 8-bit unsigned";
        case SF_FORMAT_PCM_16: return container + ", 16-bit";
        case SF_FORMAT_PCM_24: return container + ", 24-bit";
        case SF_FORMAT_PCM_32: return container + ", 32-bit";
        case SF_FORMAT_FLOAT: return container + ", 32-bit float";
        case SF_FORMAT_DOUBLE: return container + ", 64-bit float";
        case SF_FORMAT_ALAW: return container + ", A-law";
        case SF_FORMAT_ULAW: return container + ", mu-law";
        case SF_FORMAT_VORBIS: return "Ogg Vorbis";
        case SF_FORMAT_OPUS: return "Opus";
        case SF_FORMAT_MPEG_LAYER_III: return "MP3";
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II: return "MPEG audio";
        default:
        {
            SF_FORMAT_INFO info {};
            info.format = format & SF_FORMAT_SUBMASK;
            return container + (sf_command (nullptr, SFC_GET_FORMAT_SUBTYPE, &info, sizeof (info)) == 0
                                    ? ", " + juce::String (info.name)
                                    : juce::String());
        }
    }
}

//==============================================================================
namespace
{
/** The bytes libsndfile reads: a file through its descriptor, with a few header bytes replaced where the
    header is mended, or a block of memory. */
struct Source
{
    int fd = -1;
    const char* memory = nullptr;
    juce::int64 size = 0, pos = 0;
    juce::int64 skipped = 0;   // bytes at the file's start that the decoder never sees (an oversized tag)
    std::vector<std::pair<juce::int64, std::array<unsigned char, 4>>> patches;

    ~Source()
    {
        if (fd >= 0)
            ::close (fd);
    }

    sf_count_t readAt (void* into, sf_count_t count)
    {
        count = std::max<sf_count_t> (0, std::min<sf_count_t> (count, size - pos));
        sf_count_t got = 0;
        if (memory != nullptr)
        {
            std::memcpy (into, memory + pos, (size_t) count);
            got = count;
        }
        else
        {
            while (got < count)
            {
                const auto n = ::pread (fd, static_cast<char*> (into) + got, (size_t) (count - got),
                                        (off_t) (skipped + pos + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += n;
            }
        }
        for (const auto& [at, bytes] : patches)
            for (int i = 0; i < 4; ++i)
                if (at + i >= pos && at + i < pos + got)
                    static_cast<unsigned char*> (into)[at + i - pos] = bytes[(size_t) i];
        pos += got;
        return got;
    }

    static SF_VIRTUAL_IO io()
    {
        SF_VIRTUAL_IO v {};
        v.get_filelen = [] (void* s) -> sf_count_t
        {
            return static_cast<Source*> (s)->size;
        };
        v.seek = [] (sf_count_t offset, int whence, void* s) -> sf_count_t
        {
            auto* self = static_cast<Source*> (s);
            const auto base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos : self->size;
            self->pos = juce::jlimit<juce::int64> (0, self->size, base + offset);
            return self->pos;
        };
        v.read = [] (void* into, sf_count_t count, void* s) -> sf_count_t
        {
            return static_cast<Source*> (s)->readAt (into, count);
        };
        v.write = [] (const void*, sf_count_t, void*) -> sf_count_t
        {
            return 0;
        };
        v.tell = [] (void* s) -> sf_count_t
        {
            return static_cast<Source*> (s)->pos;
        };
        return v;
    }

    /** In a RIFF WAV whose data chunk says 0 bytes while bytes follow (a recorder that stopped before it
        could write the length), the offset of that length field and the bytes that follow; -1 otherwise. */
    std::pair<juce::int64, juce::int64> emptyDataChunk()
    {
        unsigned char head[12];
        pos = 0;
        if (readAt (head, 12) != 12 || std::memcmp (head, "RIFF", 4) != 0 || std::memcmp (head + 8, "WAVE", 4) != 0)
            return { -1, 0 };
        juce::int64 at = 12;
        for (int chunks = 0; chunks < 1000 && at + 8 <= size; ++chunks)
        {
            unsigned char chunk[8];
            pos = at;
            if (readAt (chunk, 8) != 8)
                break;
            const juce::int64 length = (juce::int64) juce::ByteOrder::littleEndianInt (chunk + 4);
            if (std::memcmp (chunk, "data", 4) == 0)
                return length == 0 && size > at + 8 ? std::make_pair (at + 4, size - at - 8)
                                                    : std::make_pair ((juce::int64) -1, (juce::int64) 0);
            at += 8 + length + (length & 1);
        }
        return { -1, 0 };
    }
};

/** A file read through libsndfile. */
class SndfileReader final : public AudioReader
{
public:
    static std::unique_ptr<SndfileReader> open (std::unique_ptr<Source> source, juce::String& error);
    ~SndfileReader() override
    {
        if (sndfile != nullptr)
            sf_close (sndfile);
    }

    int read (juce::AudioBuffer<float>& buffer, int count) override;

    std::unique_ptr<Source> source;
    SNDFILE* sndfile = nullptr;
    std::vector<float> interleaved;
};
}   // namespace

namespace
{
/** What a file that libsndfile cannot open is, from its first bytes: the name of an audio format this tool
    does not read, or empty. */
juce::String audioKindOf (const unsigned char* b, size_t n, bool& containerWeRead)
{
    containerWeRead = false;
    const auto is = [&] (size_t at, const char* text)
    {
        const auto len = std::strlen (text);
        return n >= at + len && std::memcmp (b + at, text, len) == 0;
    };
    if (is (4, "ftyp"))
        return "MP4/M4A audio (AAC or ALAC)";
    if (is (0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11"))
        return "WMA (ASF) audio";
    if (is (0, "\x1a\x45\xdf\xa3"))
        return "WebM/Matroska audio";
    if (is (0, "#!AMR"))
        return "AMR audio";
    if (is (0, "MAC "))
        return "Monkey's Audio (APE)";
    if (is (0, "wvpk"))
        return "WavPack audio";
    if (is (0, "ADIF") || (n >= 2 && b[0] == 0xff && (b[1] & 0xf6) == 0xf0))
        return "AAC audio";
    if (n >= 2 && b[0] == 0x0b && b[1] == 0x77)
        return "AC-3 audio";
    containerWeRead = true;
    if (is (0, "RIFF") && is (8, "WAVE"))
        return "a WAV file";
    if (is (0, "RF64") || is (0, "riff"))
        return "a 64-bit WAV file";
    if (is (0, "FORM") && (is (8, "AIFF") || is (8, "AIFC")))
        return "an AIFF file";
    if (is (0, "fLaC"))
        return "a FLAC file";
    if (is (0, "OggS"))
        return "an Ogg file";
    if (is (0, "ID3"))
        return "an MP3 file";
    containerWeRead = false;
    return {};
}

}   // namespace

bool looksLikeAudioStream (const unsigned char* b, size_t n)
{
    bool ours = false;
    audioKindOf (b, n, ours);
    if (ours || looksLikeMedia (b, n))
        return true;
    const auto is = [&] (const char* text)
    {
        const auto len = std::strlen (text);
        return n >= len && std::memcmp (b, text, len) == 0;
    };
    // MPEG audio without a tag in front (frame sync, layer not 0, which is ADTS AAC), and the other headers
    // libsndfile reads: AU, CAF, IFF, VOC, BW64.
    const bool mpeg = n >= 2 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0 && (b[1] & 0x06) != 0;
    return mpeg || is (".snd") || is ("dns.") || is ("caff") || is ("FORM") || is ("Creative Voice") || is ("BW64");
}

namespace
{
juce::String convertHint (const juce::File& file)
{
    // Never the input's own name as the suggested output: a FLAC that this tool cannot read becomes a WAV.
    const auto name = file.getFileName();
    const auto ending = file.hasFileExtension ("flac") ? ".wav" : ".flac";
    return "convert it first, e.g. ffmpeg -i \"" + name + "\" \"" + file.getFileNameWithoutExtension() + ending + "\"";
}

/** The largest ID3v2 tag that is read (bytes). */
constexpr juce::int64 maxTagBytes = 16 << 20;

/** The whole size of an ID3v2 tag at the start of a file (header, frames, footer), from its first 10 bytes;
    0 when there is none. */
juce::int64 id3Size (const unsigned char* b, size_t n)
{
    if (n < 10 || std::memcmp (b, "ID3", 3) != 0 || ((b[6] | b[7] | b[8] | b[9]) & 0x80) != 0)
        return 0;
    const juce::int64 body = ((juce::int64) b[6] << 21) | ((juce::int64) b[7] << 14) | ((juce::int64) b[8] << 7) | b[9];
    return 10 + body + ((b[5] & 0x10) != 0 ? 10 : 0);
}

juce::String notRegularReason (mode_t mode)
{
    if (S_ISDIR (mode))
        return "is a folder, not an audio file";
    const auto what = S_ISFIFO (mode)                    ? "a named pipe"
                      : S_ISSOCK (mode)                  ? "a socket"
                      : S_ISCHR (mode) || S_ISBLK (mode) ? "a device"
                                                         : "something other than a file";
    return juce::String ("is ") + what + ", not a regular file (send a stream as - on standard input)";
}

/** "(should be N)" lines in libsndfile's log: a header that promises more than the file holds. */
bool promisedMore (const juce::String& log, juce::int64& claimed, juce::int64& real)
{
    for (const auto& raw : juce::StringArray::fromLines (log))
    {
        const auto line = raw.trim();
        if ((line.startsWith ("data :") || line.startsWith ("SSND :")) && line.contains ("(should be"))
        {
            claimed = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
            real = line.fromFirstOccurrenceOf ("should be", false, false).getLargeIntValue();
            return claimed > real;
        }
    }
    return false;
}
}   // namespace

std::unique_ptr<SndfileReader> SndfileReader::open (std::unique_ptr<Source> source, juce::String& error)
{
    auto io = Source::io();
    SF_INFO sfinfo {};
    auto* handle = sf_open_virtual (&io, SFM_READ, &sfinfo, source.get());
    if (handle == nullptr)
    {
        error = sf_strerror (nullptr);
        return nullptr;
    }
    auto reader = std::make_unique<SndfileReader>();
    reader->source = std::move (source);
    reader->sndfile = handle;
    reader->info = { (double) sfinfo.samplerate, sfinfo.channels, sfinfo.format };
    reader->promised = sfinfo.frames >= 0 && sfinfo.frames < ((sf_count_t) 1 << 56) ? (juce::int64) sfinfo.frames : -1;
    for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id)
        if (const char* text = sf_get_string (handle, id); text != nullptr && *text != '\0')
            reader->tagSet.strings.emplace_back (id, text);
    BroadcastBuffer bext {};
    if (sf_command (handle, SFC_GET_BROADCAST_INFO, &bext, sizeof (bext)) == SF_TRUE)
    {
        const auto* bytes = reinterpret_cast<const char*> (&bext);
        reader->tagSet.broadcast.assign (bytes,
                                         bytes + offsetof (BroadcastBuffer, coding_history) + bext.coding_history_size);
    }
    return reader;
}

std::unique_ptr<AudioReader> AudioReader::open (const juce::File& file, juce::String& error, bool streamed,
                                                const TrackChoice& choice)
{
    // Opening a pipe waits for a writer, and opening a device may do anything: only regular files are opened,
    // and without waiting, should one be swapped for a pipe between the look and the open.
    const auto path = pathOf (file);
    struct stat st
    {};
    if (::stat (path.c_str(), &st) == 0 && ! S_ISREG (st.st_mode))
    {
        error = notRegularReason (st.st_mode);
        return nullptr;
    }
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = errno == ENOENT ? "does not exist" : "cannot be read (" + juce::String (std::strerror (errno)) + ")";
        return nullptr;
    }
    if (::fstat (fd, &st) != 0 || ! S_ISREG (st.st_mode))
    {
        error = notRegularReason (st.st_mode);
        ::close (fd);
        return nullptr;
    }
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
    return openDescriptor (fd, file, error, streamed, choice);
}

namespace
{
/** Why an opened file cannot be read as audio before looking inside it (gone, a folder, empty), or empty;
    takes its size in bytes into `source`. */
juce::String measureSource (Source& source)
{
    struct stat st
    {};
    if (::fstat (source.fd, &st) != 0)
        return errno == ENOENT ? "does not exist" : "cannot be read (" + juce::String (std::strerror (errno)) + ")";
    if (S_ISDIR (st.st_mode))
        return "is a folder, not an audio file";
    source.size = (juce::int64) st.st_size;
    if (source.size == 0)
        return "is empty";
    return {};
}

/** The first bytes the decoder will see, which tell the format. */
struct Head
{
    unsigned char bytes[16] {};
    size_t count = 0;
};

Head readHead (Source& source)
{
    Head head;
    head.count = (size_t) source.readAt (head.bytes, sizeof (head.bytes));
    source.pos = 0;
    return head;
}

/** The MP3 decoder reads an ID3v2 tag whole, and takes several times its size in memory: a tag larger than
    any real one (cover art included) is stepped over, and its text is not kept. Returns the note for the user,
    or empty when the tag (if any) is read as usual. */
juce::String stepOverOversizedTag (Source& source, const Head& head)
{
    const auto tag = id3Size (head.bytes, head.count);
    if (! (tag > maxTagBytes && tag < source.size))
        return {};
    source.skipped = tag;
    source.size -= tag;
    return "its ID3 tag of " + juce::String ((double) tag / (1 << 20), 1) + " MB was not read (tags over " +
           juce::String (maxTagBytes >> 20) + " MB are left out)";
}

/** A recorder that stopped before writing the data length: what follows the header is read as its audio,
    through the RIFF and data lengths patched as it is read. Returns whether the header was mended. */
bool mendEmptyDataChunk (Source& source)
{
    const auto [lengthField, following] = source.emptyDataChunk();
    source.pos = 0;
    if (lengthField < 0)
        return false;
    const auto littleEndian = [] (juce::int64 v)
    {
        const auto u = (juce::uint32) std::min<juce::int64> (v, 0xffffffffLL);
        return std::array<unsigned char, 4> { (unsigned char) u, (unsigned char) (u >> 8), (unsigned char) (u >> 16),
                                              (unsigned char) (u >> 24) };
    };
    source.patches.emplace_back (lengthField, littleEndian (following));
    source.patches.emplace_back (4, littleEndian (source.size - 8));
    return true;
}

/** What a file that libsndfile does not open is, for the user: not audio, or audio of a kind this tool cannot
    read, with how to convert it. `why` is libsndfile's own reason. */
juce::String unreadableReason (const Head& head, const juce::String& why, const juce::File& file)
{
    bool ours = false;
    const auto kind = audioKindOf (head.bytes, head.count, ours);
    if (kind.isEmpty())
        return "is not an audio file";
    if (ours)
        return "is " + kind + " this tool cannot read (" + why.trim().trimCharactersAtEnd (".") +
               "); if it plays elsewhere, " + convertHint (file);
    return "is " + kind + ", which this tool cannot read; " + convertHint (file);
}

/** Notes on a header that was mended or that promises more audio than the file holds (read to the real end).
    A file spooled from a stream has lengths its writer could not fill in: those are not worth a note. */
void noteHeaderFaults (const SndfileReader& reader, bool mendedEmptyData, bool streamed, juce::StringArray& notes)
{
    const auto& spec = reader.spec();
    if (mendedEmptyData && ! streamed)
        notes.add ("its header says it holds no audio (a recording that was not finished?); read the " +
                   seconds ((double) std::max<juce::int64> (0, reader.promisedFrames()) / spec.sampleRate) +
                   " that follow the header");
    char log[8192] {};
    sf_command (reader.sndfile, SFC_GET_LOG_INFO, log, sizeof (log));
    juce::int64 claimed = 0, real = 0;
    if (promisedMore (juce::String::fromUTF8 (log), claimed, real) && real > 0 &&
        ! (streamed && claimed >= 0xffffffffLL))
    {
        const double realSeconds = (double) reader.promisedFrames() / spec.sampleRate;
        notes.add ("its header promises " + seconds (realSeconds * (double) claimed / (double) real) +
                   " of audio but the file holds " + seconds (realSeconds) + "; read to its real end");
    }
}

/** Why an opened file is still no audio this tool levels (none in it, a format out of range, a track it
    does not have), or empty. */
juce::String openedProblem (const AudioReader& reader, const TrackChoice& choice)
{
    const auto& spec = reader.spec();
    if (reader.promisedFrames() == 0)
        return "holds no audio";
    if (! (spec.sampleRate > 0.0) || spec.channels < 1)
        return "has no valid sample rate or channel count";
    if (const auto problem = specProblem (spec); problem.isNotEmpty())
        return problem;
    if (choice.track > 1)
        return "has one audio track; --track " + juce::String (choice.track) + " asks for another";
    return {};
}
}   // namespace

std::unique_ptr<AudioReader> AudioReader::openDescriptor (int fd, const juce::File& file, juce::String& error,
                                                          bool streamed, const TrackChoice& choice)
{
    auto source = std::make_unique<Source>();
    source->fd = fd;
    if (const auto problem = measureSource (*source); problem.isNotEmpty())
    {
        error = problem;
        return nullptr;
    }

    auto head = readHead (*source);
    juce::StringArray notes;
    if (const auto note = stepOverOversizedTag (*source, head); note.isNotEmpty())
    {
        notes.add (note);
        head = readHead (*source);
    }
    const bool mendedEmptyData = mendEmptyDataChunk (*source);

    // MP4, MOV, Matroska and bare AAC go to FFmpeg's libraries, which take the descriptor over.
    if (looksLikeMedia (head.bytes, head.count) && source->skipped == 0)
    {
        const int media = source->fd;
        source->fd = -1;
        return openMediaReader (media, choice, error);
    }

    juce::String why;
    auto reader = SndfileReader::open (std::move (source), why);
    if (reader == nullptr)
    {
        error = unreadableReason (head, why, file);
        return nullptr;
    }
    noteHeaderFaults (*reader, mendedEmptyData, streamed, notes);
    if (const auto problem = openedProblem (*reader, choice); problem.isNotEmpty())
    {
        error = problem;
        return nullptr;
    }
    reader->notes = notes;
    return reader;
}

std::unique_ptr<AudioReader> AudioReader::openMemory (const void* data, size_t size, juce::String& error)
{
    auto source = std::make_unique<Source>();
    source->memory = static_cast<const char*> (data);
    source->size = (juce::int64) size;
    return SndfileReader::open (std::move (source), error);
}

int SndfileReader::read (juce::AudioBuffer<float>& buffer, int count)
{
    const int channels = info.channels;
    interleaved.resize ((size_t) count * (size_t) channels);
    int got = 0;
    // Some decoders hand out less than asked in the middle; only 0 means the end.
    while (got < count)
    {
        const auto n = sf_readf_float (sndfile, interleaved.data() + (size_t) got * (size_t) channels, count - got);
        if (n <= 0)
            break;
        got += (int) n;
    }
    for (int c = 0; c < channels; ++c)
    {
        auto* out = buffer.getWritePointer (c);
        for (int i = 0; i < got; ++i)
            out[i] = interleaved[(size_t) i * (size_t) channels + (size_t) c];
    }
    done += got;
    return got;
}

//==============================================================================
int containerForExtension (const juce::String& extension)
{
    const auto ext = extension.toLowerCase().trimCharactersAtStart (".");
    if (ext == "wav" || ext == "wave" || ext == "bwf")
        return SF_FORMAT_WAV;
    if (ext == "rf64")
        return SF_FORMAT_RF64;
    if (ext == "w64")
        return SF_FORMAT_W64;
    if (ext == "aif" || ext == "aiff")
        return SF_FORMAT_AIFF;
    if (ext == "flac")
        return SF_FORMAT_FLAC;
    if (ext == "ogg" || ext == "oga")
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    if (ext == "opus")
        return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    if (ext == "mp3")
        return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (ext == "m4a" || ext == "m4b")
        return kFormatM4a | kCodecAac;
    return 0;
}

juce::String writableExtensions()
{
    return ".wav, .rf64, .w64, .aif, .aiff, .flac, .ogg, .opus, .mp3, .m4a, .m4b";
}

namespace
{
/** The rates (Hz, ascending) an encoder takes; empty for the formats that take every rate this tool levels. */
std::vector<int> encoderRates (int container)
{
    if (container == (SF_FORMAT_OGG | SF_FORMAT_OPUS))
        return { 8000, 12000, 16000, 24000, 48000 };
    if ((container & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)   // MPEG-1, 2 and 2.5 layer III
        return { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };
    if ((container & SF_FORMAT_TYPEMASK) == kFormatM4a)   // FFmpeg's AAC encoder
        return { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000 };
    return {};
}
}   // namespace

int rateTheFormatTakes (int container, double inputRate)
{
    const auto rates = encoderRates (container);
    const int rate = (int) std::lround (inputRate);
    if (rates.empty() ||
        (std::find (rates.begin(), rates.end(), rate) != rates.end() && std::abs (inputRate - rate) < 1e-6))
        return 0;
    for (const int r : rates)
        if ((double) r >= inputRate)
            return r;
    // Above them all: the highest of the input's family, so that 88.2 or 176.4 kHz halves to 44.1 and not 48.
    const bool fromCd = rate % 11025 == 0;
    for (auto r = rates.rbegin(); r != rates.rend(); ++r)
        if ((*r % 11025 == 0) == fromCd)
            return *r;
    return rates.back();
}

juce::String ratesTheFormatTakes (int container)
{
    const auto rates = encoderRates (container);
    juce::StringArray kHz;
    for (const int r : rates)
        kHz.add (r % 1000 == 0 ? juce::String (r / 1000)
                               : juce::String (r / 1000.0, r % 100 == 0  ? 1
                                                           : r % 10 == 0 ? 2
                                                                         : 3));
    if (kHz.size() < 2)
        return kHz.joinIntoString ("") + (kHz.isEmpty() ? "" : " kHz");
    return kHz.joinIntoString (", ", 0, kHz.size() - 1) + " or " + kHz[kHz.size() - 1] + " kHz";
}

namespace
{
const char* const unreadableAudio[] = { "alac", "wma", "amr", "ac3", "ape", "wv", "mpc", "dsf", "dff" };
}

bool looksLikeAudio (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase().trimCharactersAtStart (".");
    for (const auto* e :
         { "wav", "wave", "bwf", "rf64", "w64", "aif", "aiff", "aifc", "flac", "ogg", "oga",  "opus", "mp3",
           "caf", "au",   "snd", "m4a",  "m4b", "mp4", "mov",  "3gp",  "mkv",  "mka", "webm", "aac" })
        if (ext == e)
            return true;
    for (const auto* e : unreadableAudio)
        if (ext == e)
            return true;
    return false;
}

juce::String unreadableAudioReason (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase().trimCharactersAtStart (".");
    for (const auto* e : unreadableAudio)
        if (ext == e)
            return "is ." + ext + " audio, which this tool cannot read; " + convertHint (file);
    return {};
}

namespace
{
/** In place, an M4A stays an M4A when it is AAC alone; anything else would lose a track or go from lossless to
    lossy, and the other containers are not written. 0 (with `error`) when the input cannot be written back. */
int chooseMediaFormat (int container, const AudioSpec& input, juce::String& error)
{
    const bool aac = (container & SF_FORMAT_SUBMASK) == kCodecAac ||
                     ((container & SF_FORMAT_TYPEMASK) == kFormatM4a && input.format == (kFormatM4a | kCodecAac));
    if ((container & SF_FORMAT_TYPEMASK) != kFormatM4a || ! aac)
    {
        error = "cannot be written back as " + describeFormat (input.format) +
                " (this tool writes AAC alone into .m4a); write the leveled audio to a new file instead";
        return 0;
    }
    if (const auto problem = aacProblem (input); problem.isNotEmpty())
    {
        error = problem;
        return 0;
    }
    return kFormatM4a | kCodecAac;
}

/** Whether libsndfile writes `subtype` samples into the `major` container at the input's channels and rate. */
bool containerHolds (int major, int subtype, const AudioSpec& input)
{
    SF_INFO probe {};
    probe.format = major | subtype;
    probe.channels = std::max (1, input.channels);
    probe.samplerate = std::max (1, (int) input.sampleRate);
    return sf_format_check (&probe) == SF_TRUE;
}

/** The sample format --bits names (16, 24, 32, float); 0 for anything else. */
int subtypeForBits (const juce::String& bits)
{
    return bits == "16"      ? SF_FORMAT_PCM_16
           : bits == "24"    ? SF_FORMAT_PCM_24
           : bits == "32"    ? SF_FORMAT_PCM_32
           : bits == "float" ? SF_FORMAT_FLOAT
                             : 0;
}

/** The input's own sample format first, then the nearest that a container may hold, 16-bit last. */
std::vector<int> samplesLike (const AudioSpec& input)
{
    std::vector<int> wanted;
    const int sub = input.format & SF_FORMAT_SUBMASK;
    switch (sub)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: wanted = { sub, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16 }; break;
        case SF_FORMAT_ALAW:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_PCM_16: wanted = { sub, SF_FORMAT_PCM_16 }; break;
        case SF_FORMAT_PCM_24: wanted = { sub }; break;
        case SF_FORMAT_PCM_32: wanted = { sub, SF_FORMAT_PCM_24 }; break;
        case SF_FORMAT_DOUBLE: wanted = { sub, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24 }; break;
        default: wanted = { SF_FORMAT_FLOAT, SF_FORMAT_PCM_24 }; break;
    }
    wanted.push_back (SF_FORMAT_PCM_16);
    return wanted;
}

/** The container's header: beyond 4 GB the RIFF lengths overflow, so such a WAV becomes RF64; more than two
    channels need the extensible header to say which is which. */
int headerFor (int major, int subtype, const AudioSpec& input, juce::int64 frames)
{
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
        return major;
    const auto bytes = std::max<juce::int64> (0, frames) * input.channels * bytesPerSample (subtype);
    if (bytes > 0xffffffffLL - (1 << 20))
        return SF_FORMAT_RF64;
    if (input.channels > 2 || (input.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX)
        return SF_FORMAT_WAVEX;
    return major;
}
}   // namespace

int chooseOutputFormat (int container, const AudioSpec& input, juce::int64 frames, const juce::String& bits,
                        juce::String& error)
{
    if (isMediaFormat (container))
        return chooseMediaFormat (container, input, error);
    if (isCodedFormat (container))
        return container;   // coded from the float signal; a bit depth means nothing there

    const int major = container & SF_FORMAT_TYPEMASK;
    std::vector<int> wanted;
    if (bits.isNotEmpty())
    {
        const int subtype = subtypeForBits (bits);
        if (subtype == 0 || ! containerHolds (major, subtype, input))
        {
            error = describeFormat (major).upToFirstOccurrenceOf (",", false, false) + " cannot hold " +
                    (bits == "float" ? juce::String ("float") : bits + "-bit") + " samples";
            return 0;
        }
        wanted.push_back (subtype);
    }
    else
    {
        wanted = samplesLike (input);
    }

    for (const int subtype : wanted)
        if (containerHolds (major, subtype, input))
            return headerFor (major, subtype, input, frames) | subtype;
    error = describeFormat (major).upToFirstOccurrenceOf (",", false, false) + " cannot hold " +
            juce::String (input.channels) + " channels at " + juce::String (input.sampleRate) + " Hz";
    return 0;
}

juce::String bitsProblem (int container, const juce::String& bits)
{
    if (bits.isEmpty())
        return {};
    juce::String error;
    chooseOutputFormat (container, { 48000.0, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16 }, 0, bits, error);
    return error.isEmpty() ? error : "--bits " + bits + ": " + error;
}

namespace
{
/** The bitrates (kbit/s) an encoder takes for this shape: {0, 0} for a lossless format. */
juce::Range<int> bitrateRange (const AudioSpec& spec)
{
    const int channels = std::max (1, spec.channels);
    switch (spec.format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_MPEG_LAYER_III:
            // MPEG-1 layer III above 32 kHz, MPEG-2 from 16 kHz, MPEG-2.5 below: each has its own bitrates.
            return spec.sampleRate >= 32000.0   ? juce::Range<int> (32, 320)
                   : spec.sampleRate >= 16000.0 ? juce::Range<int> (8, 160)
                                                : juce::Range<int> (8, 64);
        case SF_FORMAT_OPUS: return { 6 * channels, std::min (kHighestKbps, 256 * channels) };
        case kCodecAac:
            // The encoder's frames hold at most 6144 bits per channel (1024 samples each).
            return { 8 * channels,
                     std::min (kHighestKbps, (int) (6144.0 * channels * std::max (8000.0, spec.sampleRate) / 1024e3)) };
        default: return {};
    }
}

/** libsndfile's compression level (0 best .. 1 smallest) that gives `kbps`: its encoders map the level onto
    a bitrate range each, MP3 across the MPEG version's range, Opus from 6 to 256 kbit/s per channel. */
double compressionLevelFor (const AudioSpec& spec)
{
    const double kbps = spec.kbps;
    if ((spec.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
        return juce::jlimit (0.0, 1.0, 1.0 - (kbps * 1000.0 / std::max (1, spec.channels) - 6000.0 + 0.5) / 250000.0);
    const double top = spec.sampleRate >= 32000.0 ? 320.0 : spec.sampleRate >= 16000.0 ? 160.0 : 64.0;
    const double bottom = spec.sampleRate >= 32000.0 ? 32.0 : 8.0;
    // The MP3 encoder truncates its bitrate to whole kbit/s: aim a quarter above.
    return juce::jlimit (0.0, 1.0, (top - kbps - 0.25) / (top - bottom));
}
}   // namespace

juce::String bitrateProblem (const AudioSpec& spec)
{
    if (spec.kbps == 0)
        return {};
    const auto range = bitrateRange (spec);
    const auto asked = "--bitrate " + juce::String (spec.kbps) + ": ";
    // libsndfile codes Vorbis at a VBR quality only, whose bitrate follows the material (64 to 500 kbit/s
    // nominal): no setting of it keeps a bitrate that was asked for.
    if ((spec.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS)
        return asked + "Ogg Vorbis is written at a quality, not a bitrate; for a set bitrate write .opus, .mp3 or .m4a";
    if (range.isEmpty())
        return asked + describeFormat (spec.format).upToFirstOccurrenceOf (",", false, false) +
               " is lossless; a bitrate applies to MP3, Opus and AAC (.m4a) outputs";
    if (spec.sampleRate <= 0.0 || range.contains (spec.kbps) || range.getEnd() == spec.kbps)
        return {};
    return asked + describeFormat (spec.format) + " at " + juce::String (spec.sampleRate / 1000.0, 1) + " kHz with " +
           juce::String (spec.channels) + " channel(s) takes " + juce::String (range.getStart()) + " to " +
           juce::String (range.getEnd()) + " kbit/s";
}

juce::String qualityProblem (const AudioSpec& spec)
{
    if (spec.quality < 0.0)
        return {};
    const auto asked = "--quality " + juce::String (spec.quality) + ": ";
    const auto name = describeFormat (spec.format).upToFirstOccurrenceOf (",", false, false);
    switch (spec.format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_MPEG_LAYER_III:
            // LAME's VBR scale ends just under 10; 9 is its smallest whole step.
            return spec.quality <= 9.0 ? juce::String()
                                       : asked + "MP3's VBR quality goes from 0 (best) to 9 (smallest)";
        case SF_FORMAT_VORBIS: return {};
        case SF_FORMAT_OPUS:
        case kCodecAac: return asked + name + " is written at a bitrate, not a quality; use --bitrate";
        default: return asked + name + " is lossless; a quality applies to MP3 and Ogg Vorbis outputs";
    }
}

//==============================================================================
/** libsndfile's output: a file descriptor, with a test's fault hook in front of every write. */
struct AudioWriter::Sink
{
    int fd = -1;
    juce::int64 pos = 0;
    bool failed = false;
    WriteFault fault;

    static SF_VIRTUAL_IO io()
    {
        SF_VIRTUAL_IO v {};
        v.get_filelen = [] (void* s) -> sf_count_t
        {
            struct stat st
            {};
            return ::fstat (static_cast<Sink*> (s)->fd, &st) == 0 ? (sf_count_t) st.st_size : -1;
        };
        v.seek = [] (sf_count_t offset, int whence, void* s) -> sf_count_t
        {
            auto* self = static_cast<Sink*> (s);
            const auto at = ::lseek (self->fd, (off_t) offset, whence);
            if (at >= 0)
                self->pos = at;
            return at;
        };
        v.read = [] (void* into, sf_count_t count, void* s) -> sf_count_t
        {
            auto* self = static_cast<Sink*> (s);
            const auto n = ::pread (self->fd, into, (size_t) count, (off_t) self->pos);
            if (n > 0)
                self->pos += n;
            return std::max<sf_count_t> (0, n);
        };
        v.write = [] (const void* data, sf_count_t count, void* s) -> sf_count_t
        {
            auto* self = static_cast<Sink*> (s);
            if (self->fault && self->fault (self->pos, (size_t) count))
            {
                self->failed = true;
                return 0;
            }
            sf_count_t done = 0;
            while (done < count)
            {
                const auto n = ::pwrite (self->fd, static_cast<const char*> (data) + done, (size_t) (count - done),
                                         (off_t) (self->pos + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                {
                    self->failed = true;
                    break;
                }
                done += n;
            }
            self->pos += done;
            return done;
        };
        v.tell = [] (void* s) -> sf_count_t
        {
            return static_cast<Sink*> (s)->pos;
        };
        return v;
    }
};

namespace
{
/** A lossy output's bitrate (`spec.kbps`, kbit/s; 0: the encoder's default). MP3 at a constant bitrate
    (what podcast hosts ask for), Opus at its encoder's VBR aiming at it. False if the encoder refuses it. */
bool setBitrate (SNDFILE* sndfile, const AudioSpec& spec)
{
    if (spec.kbps <= 0)
        return true;
    // The mode goes first: the level is read in its terms.
    if ((spec.format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III)
    {
        int mode = SF_BITRATE_MODE_CONSTANT;
        sf_command (sndfile, SFC_SET_BITRATE_MODE, &mode, (int) sizeof (mode));
    }
    double level = compressionLevelFor (spec);
    return sf_command (sndfile, SFC_SET_COMPRESSION_LEVEL, &level, (int) sizeof (level)) == SF_TRUE;
}

/** libsndfile's writer into `sink` for `spec`'s format, rate and channels; nullptr (and why) if refused. */
SNDFILE* openSndfile (AudioWriter::Sink& sink, const AudioSpec& spec, juce::String& error)
{
    SF_INFO sfinfo {};
    sfinfo.samplerate = (int) std::lround (spec.sampleRate);
    sfinfo.channels = spec.channels;
    sfinfo.format = spec.format;
    auto io = AudioWriter::Sink::io();
    auto* sndfile = sf_open_virtual (&io, SFM_WRITE, &sfinfo, &sink);
    if (sndfile == nullptr)
        error = describeFormat (spec.format) + " cannot be written at " + juce::String (spec.sampleRate / 1000.0, 1) +
                " kHz with " + juce::String (spec.channels) + " channel(s) (" +
                juce::String (sf_strerror (nullptr)).trim().trimCharactersAtEnd (".") + ")";
    return sndfile;
}

/** A lossy output's VBR quality (`spec.quality`, on the encoder's own scale; below 0: the encoder's default).
    False if the encoder refuses it. */
bool setQuality (SNDFILE* sndfile, const AudioSpec& spec)
{
    const bool given = spec.quality >= 0.0;
    if (! given)
        return true;
    // libsndfile's level runs from 0 (best) to 1: LAME's VBR scale over ten, Vorbis's quality turned over.
    const bool mp3 = (spec.format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III;
    if (mp3)
    {
        int mode = SF_BITRATE_MODE_VARIABLE;
        sf_command (sndfile, SFC_SET_BITRATE_MODE, &mode, (int) sizeof (mode));
    }
    double level = mp3 ? spec.quality / 10.0 : 1.0 - spec.quality / 10.0;
    return sf_command (sndfile, SFC_SET_COMPRESSION_LEVEL, &level, (int) sizeof (level)) == SF_TRUE;
}

/** Tags go in before the audio: some formats write them in front of it. What a format cannot hold is left
    out; the broadcast chunk goes only into the WAV family. */
void setTags (SNDFILE* sndfile, const AudioSpec& spec, const Tags& tags)
{
    for (const auto& [id, text] : tags.strings)
        sf_set_string (sndfile, id, text.c_str());
    const int major = spec.format & SF_FORMAT_TYPEMASK;
    if (! tags.broadcast.empty() && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64))
    {
        BroadcastBuffer bext {};
        std::memcpy (&bext, tags.broadcast.data(), std::min (sizeof (bext), tags.broadcast.size()));
        sf_command (sndfile, SFC_SET_BROADCAST_INFO, &bext, (int) sizeof (bext));
    }
}

/** The dither's first state: splitmix64 of the seed, so nearby seeds start far apart; odd, never 0. */
std::uint64_t ditherStart (std::uint64_t seed)
{
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (z ^ (z >> 31)) | 1;
}
}   // namespace

std::unique_ptr<AudioWriter> AudioWriter::create (int fd, const AudioSpec& spec, const Tags& tags,
                                                  std::uint64_t ditherSeed, juce::String& error, WriteFault fault)
{
    if (const auto problem = bitrateProblem (spec); problem.isNotEmpty())
    {
        error = problem;
        return nullptr;
    }
    if (const auto problem = qualityProblem (spec); problem.isNotEmpty())
    {
        error = problem;
        return nullptr;
    }
    std::unique_ptr<AudioWriter> writer (new AudioWriter());
    writer->info = spec;
    if (isMediaFormat (spec.format))
    {
        writer->media = MediaEncoder::create (fd, spec, tags, std::move (fault), error);
        return writer->media != nullptr ? std::move (writer) : nullptr;
    }
    writer->sink = std::make_unique<Sink>();
    writer->sink->fd = fd;
    writer->sink->fault = std::move (fault);
    writer->sndfile = openSndfile (*writer->sink, spec, error);
    if (writer->sndfile == nullptr)
        return nullptr;
    // Same input and settings, same bytes: no PEAK chunk, which carries the time of writing.
    sf_command (writer->sndfile, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (! setBitrate (writer->sndfile, spec))
    {
        error = describeFormat (spec.format) + " cannot be written at " + juce::String (spec.kbps) + " kbit/s";
        return nullptr;
    }
    if (! setQuality (writer->sndfile, spec))
    {
        error = describeFormat (spec.format) + " cannot be written at quality " + juce::String (spec.quality);
        return nullptr;
    }
    setTags (writer->sndfile, spec, tags);
    writer->bits = integerBits (spec.format);
    if (writer->bits > 0)
        writer->dither = std::make_unique<Dither> (writer->bits, ditherStart (ditherSeed));
    // The Ogg stream's serial from what decides the output too, so that the same run gives the same bytes.
    if ((spec.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG)
        writer->oggSerial = (std::uint32_t) (ditherSeed ^ (ditherSeed >> 32));
    return writer;
}

AudioWriter::~AudioWriter()
{
    if (sndfile != nullptr)
        sf_close (sndfile);
}

bool AudioWriter::write (const juce::AudioBuffer<float>& buffer, int count)
{
    // Interleaved first: the file and the dither take the samples in that order.
    const int channels = info.channels;
    floats.resize ((size_t) count * (size_t) channels);
    for (int c = 0; c < channels; ++c)
    {
        const auto* in = buffer.getReadPointer (c);
        for (int i = 0; i < count; ++i)
            floats[(size_t) i * (size_t) channels + (size_t) c] = in[i];
    }
    return writeInterleaved (floats.data(), count);
}

bool AudioWriter::writeInterleaved (const float* frames, int count)
{
    const auto total = (size_t) count * (size_t) info.channels;
    // NaN and infinity never reach an encoder (they stop the MP3 one) or a file: they are written as silence
    // and counted. A coded format also gets what is beyond full scale clipped, as its encoder would need.
    constexpr float largest = std::numeric_limits<float>::max();
    std::int64_t bad = 0;
    if (bits == 0)
    {
        const bool coded = isCodedFormat (info.format);
        bool clip = false;
        for (size_t i = 0; i < total; ++i)
        {
            const float a = std::abs (frames[i]);
            const bool finite = a <= largest;
            bad += finite ? 0 : 1;
            peakValue = std::max (peakValue, finite ? a : 0.0f);
            overCount += finite && a > 1.0f ? 1 : 0;
            clip = clip || (coded && a > 1.0f);
        }
        nonFiniteCount += bad;
        if (bad > 0 || clip)
        {
            clean.assign (frames, frames + total);
            for (auto& x : clean)
                x = ! (std::abs (x) <= largest) ? 0.0f : coded ? juce::jlimit (-1.0f, 1.0f, x) : x;
            frames = clean.data();
        }
        if (media != nullptr)
            return media->write (frames, count);
        return sf_writef_float (sndfile, frames, count) == count && ! sink->failed;
    }
    // The dither writes NaN as 0 and clips an infinity; they are counted here.
    for (size_t i = 0; i < total; ++i)
        bad += std::abs (frames[i]) <= largest ? 0 : 1;
    nonFiniteCount += bad;
    ints.resize (total);
    dither->apply (frames, total, ints.data(), peakValue, overCount);
    return sf_writef_int (sndfile, ints.data(), count) == count && ! sink->failed;
}

bool AudioWriter::close()
{
    if (media != nullptr)
        return media->finish();
    if (sndfile == nullptr)
        return false;
    const bool ok = sf_close (sndfile) == 0 && ! sink->failed;
    sndfile = nullptr;
    return ok && (! oggSerial.has_value() || restampOggSerial (sink->fd, *oggSerial));
}
}   // namespace cli
