// Call, meeting and video files (MP4/M4A, MOV, Matroska/WebM) made by ffmpeg at test time, read through
// FFmpeg's libraries; .m4a written with its AAC encoder; --bitrate and --quality judged by what ffprobe finds in
// the file; lossy outputs decoded by ffmpeg and measured against their targets.
#include "CliFixture.h"

#include "tools/cli/io/AudioFile.h"

#include <ebur128.h>
#include <sndfile.h>

using namespace cli_testing;

namespace
{
// Only the exit status counts. In a chain joined by && it is zero only if every step succeeded, so
// a failed ffmpeg or sox step stops a test at its ASSERT_TRUE instead of showing up later as a
// strange measurement.
bool shell (const juce::File& folder, const juce::String& command)
{
    return runShell (folder, command).exitCode == 0;
}

/** Speech-like pink noise with a slow swell, 16-bit, `seconds` long. */
void makeSource (const ScratchFolder& dir, const juce::String& name, int rate, int channels, double seconds)
{
    // An ASSERT in a void helper leaves the helper, not the test that called it. The tremolo
    // swings the level 1.5 times a second by 70 percent, which gives the leveler something to do;
    // vol 0.25 takes about 12 dB off, since 20 * log10 (0.25) is -12.04.
    ASSERT_TRUE (shell (dir.folder, "sox -n -r " + juce::String (rate) + " -c " + juce::String (channels) + " -b 16 " +
                                        name + " synth " + juce::String (seconds) +
                                        " pinknoise tremolo 1.5 70 vol 0.25"));
}

/** A file as the tool's own reader gives it (any format it reads). */
juce::AudioBuffer<float> decode (const juce::File& file, cli::AudioSpec* spec = nullptr, cli::Tags* tags = nullptr)
{
    juce::String error;
    // A null reader comes with the reason in error. The test is then marked failed and gets an
    // empty buffer, while spec and tags keep whatever the caller had put in them.
    auto reader = cli::AudioReader::open (file, error);
    if (reader == nullptr)
    {
        ADD_FAILURE() << file.getFileName() << ": " << error;
        return {};
    }
    // Starts with the right channel count and no samples, then grows by what each read returns, so
    // the length comes from the audio itself and not from what a header promises. Exact-length
    // checks on the result depend on that.
    juce::AudioBuffer<float> all (reader->spec().channels, 0);
    juce::AudioBuffer<float> block (reader->spec().channels, 4096);
    // A count of zero or less ends the loop. A file of 96000 frames takes 23 full blocks (94208
    // frames) and a last one of 1792.
    for (int n; (n = reader->read (block, 4096)) > 0;)
    {
        const int at = all.getNumSamples();
        // The first flag keeps the samples gathered so far; without it each block would wipe out
        // the ones before. The new space is not cleared, because the copy below fills all n
        // samples of it at once.
        all.setSize (all.getNumChannels(), at + n, true, false, false);
        for (int c = 0; c < all.getNumChannels(); ++c)
            all.copyFrom (c, at, block, c, 0, n);
    }
    if (spec != nullptr)
        *spec = reader->spec();
    if (tags != nullptr)
        *tags = reader->tags();
    return all;
}

/** Integrated loudness (LUFS) and true peak (dBTP) by libebur128. */
std::pair<double, double> loudnessOf (const juce::AudioBuffer<float>& audio, double rate)
{
    const int channels = audio.getNumChannels();
    // Both modes must be asked for here: libebur128 gives no integrated loudness or true peak
    // later for a state that was not set up to gather them.
    auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // libebur128 takes interleaved samples while JUCE keeps one array per channel, so sample i of
    // channel c moves to i * channels + c: in stereo, frame 3 of the right channel lands at index
    // 7.
    std::vector<float> frames ((size_t) (audio.getNumSamples() * channels));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int c = 0; c < channels; ++c)
            frames[(size_t) (i * channels + c)] = audio.getSample (c, i);
    // The length is counted in frames, not in single floats; passing frames.size() would read past
    // the end for stereo.
    ebur128_add_frames_float (st, frames.data(), (size_t) audio.getNumSamples());
    double integrated = 0.0, peak = 0.0;
    ebur128_loudness_global (st, &integrated);
    for (int c = 0; c < channels; ++c)
    {
        double v = 0.0;
        ebur128_true_peak (st, (unsigned) c, &v);
        // The peak is a linear value per channel and the loudest channel decides. It becomes
        // decibels only in the return: 0.891 gives about -1.0 dBTP, and pure silence gives minus
        // infinity.
        peak = std::max (peak, v);
    }
    ebur128_destroy (&st);
    return { integrated, 20.0 * std::log10 (peak) };
}

/** The tool run through a shell so that its standard error lands in said.txt beside the JSON it prints. */
ToolRun runSaying (const juce::File& folder, const juce::StringArray& args)
{
    // Single quotes keep an argument with spaces, or a folder with spaces, in one piece for the
    // shell. An argument that itself holds a single quote would end the quoting early, so callers
    // must not pass one.
    juce::String command = "'" TARMENO_BINARY_DIR "/tarmeno'";
    for (const auto& a : args)
        command << " '" << a << "'";
    // The name is relative to the folder the command runs in, and each run replaces the file, so a
    // test has to read said.txt before it starts the next run.
    return runShell (folder, command + " 2> said.txt");
}

// The first list is taken by value and extended, so the caller's lists, such as a const table row,
// stay as they were. Its entries come before those of rest.
juce::StringArray args (juce::StringArray first, const juce::StringArray& rest)
{
    first.addArray (rest);
    return first;
}

// Text ahead of the first brace is dropped before parsing. The index 0 needs a "files" array with
// at least one entry, so call this only for a run expected to have produced a report; the first
// test skips it for refused inputs.
juce::var reportOf (const ToolRun& run)
{
    return juce::JSON::parse (run.output.fromFirstOccurrenceOf ("{", true, false))["files"][0];
}
}   // namespace

// Each row builds its own input with ffmpeg, runs the tool on it, and compares the exit code and
// the error stream. Rows that should succeed go on to the report's format name and to the rate,
// channels and length of the WAV written.
TEST (CliMedia, CallAndVideoFilesAreReadFromTheRightTrackOrRefusedSayingWhy)
{
    ScratchFolder dir;
    // Six seconds make the frame counts in the table: 6 * 16000 is 96000 for the mono file and 6 *
    // 48000 is 288000 for the stereo one.
    makeSource (dir, "mono.wav", 16000, 1, 6.0);
    makeSource (dir, "stereo.wav", 48000, 2, 6.0);
    // A generated picture with no sound. Placed before "-i stereo.wav" it is ffmpeg's input 0,
    // which is why the rows map 0:v for the picture and 1:a for the sound.
    const juce::String video = "-f lavfi -i testsrc=size=160x120:rate=10:duration=6 ";
    struct Row
    {
        const char* what;
        juce::String make;   // shell command
        juce::StringArray args;
        int exitCode;
        const char* says;   // on the error stream; empty: nothing but the report
        const char* inputFormat;
        int rate, channels;
        // A value of -1 means the exact length is not pinned down, and the output only has to
        // exceed 16000 frames, one second at 16 kHz. A bare ADTS stream has no edit list to trim
        // the encoder's delay and padding, and a file cut short ends wherever the cut fell.
        juce::int64 frames;   // of the output
    };
    // The two cut files differ in where the index lies. ffmpeg writes it after the audio by
    // default, so keeping the first 20000 bytes loses it and nothing can be read; +faststart moves
    // it to the front, so the cut loses only audio and the start still decodes.
    const Row table[] = {
        { "a call recording: mono 16 kHz AAC in M4A, tagged",
          "ffmpeg -v error -i mono.wav -c:a aac -metadata title='Call 7' -metadata artist='Ann Example' in.m4a",
          { "in.m4a", "out.wav" },
          0,
          "",
          "M4A, AAC",
          16000,
          1,
          96000 },
        { "stereo AAC in MP4 behind a video track",
          "ffmpeg -v error " + video + "-i stereo.wav -map 0:v -map 1:a -c:v mpeg4 -c:a aac in.mp4",
          { "in.mp4", "out.wav" },
          0,
          "",
          "MP4/MOV, AAC",
          48000,
          2,
          288000 },
        { "a bare AAC stream (ADTS)",
          "ffmpeg -v error -i mono.wav -c:a aac in.aac",
          { "in.aac", "out.wav" },
          0,
          "",
          "AAC",
          16000,
          1,
          -1 },
        { "Opus in WebM",
          "ffmpeg -v error -i stereo.wav -c:a libopus in.webm",
          { "in.webm", "out.wav" },
          0,
          "",
          "WebM, Opus",
          48000,
          2,
          288000 },
        { "MKV with two audio tracks: --track 2 reads the stereo one",
          "ffmpeg -v error -i mono.wav -i stereo.wav -map 0:a -map 1:a -c:a libvorbis in.mkv",
          { "--track", "2", "in.mkv", "out.wav" },
          0,
          "",
          "Matroska, Vorbis",
          48000,
          2,
          288000 },
        { "MKV with two audio tracks: the first, with a note",
          "ffmpeg -v error -i mono.wav -i stereo.wav -map 0:a -map 1:a -c:a libvorbis in.mkv",
          { "in.mkv", "out.wav" },
          0,
          "has 2 audio tracks; read the first (choose with --track)",
          "Matroska, Vorbis",
          16000,
          1,
          96000 },
        { "a track that is not there",
          "ffmpeg -v error -i mono.wav -i stereo.wav -map 0:a -map 1:a -c:a libvorbis in.mkv",
          { "--track", "3", "in.mkv", "out.wav" },
          1,
          "in.mkv: has 2 audio track(s); --track 3 asks for more",
          "",
          0,
          0,
          0 },
        { "an M4A cut short before its index",
          "ffmpeg -v error -i mono.wav -c:a aac full.m4a && head -c 20000 full.m4a > in.m4a",
          { "in.m4a", "out.wav" },
          1,
          "in.m4a: is an MP4/M4A/MOV file that cannot be read (",
          "",
          0,
          0,
          0 },
        { "an M4A with its index in front, cut short: what is there, with a warning",
          "ffmpeg -v error -i mono.wav -c:a aac -movflags +faststart full.m4a && head -c 30000 full.m4a > in.m4a",
          { "in.m4a", "out.wav" },
          0,
          "its header promises 6.00 s of audio but it ends after",
          "M4A, AAC",
          16000,
          1,
          -1 },
        { "an MP4 without audio",
          "ffmpeg -v error " + video + "-c:v mpeg4 in.mp4",
          { "in.mp4", "out.wav" },
          1,
          "in.mp4: has no audio track (only 1 video or other track(s))",
          "",
          0,
          0,
          0 },
        { "noise named .m4a",
          "head -c 5000 /dev/urandom > in.m4a",
          { "in.m4a", "out.wav" },
          1,
          "in.m4a: is not an audio file",
          "",
          0,
          0,
          0 },
        { "a video file is not written back in place",
          "ffmpeg -v error " + video + "-i stereo.wav -map 0:v -map 1:a -c:v mpeg4 -c:a aac in.mp4",
          { "--in-place", "in.mp4" },
          1,
          "in.mp4: cannot be written back as MP4/MOV, AAC",
          "",
          0,
          0,
          0 },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        // Clearing the last row's files keeps an old out.wav from passing for this row's output,
        // and ffmpeg, run here without -y, from meeting an existing file. The -f matters on the
        // first row, when the patterns match nothing. The sources mono.wav and stereo.wav do not
        // match and survive.
        ASSERT_TRUE (shell (dir.folder, "rm -f in.* out.* full.* && " + row.make));
        const auto run = runSaying (dir.folder, args ({ "--json" }, row.args));
        const auto said = dir["said.txt"].loadFileAsString();
        EXPECT_EQ (run.exitCode, row.exitCode) << said;
        // A row with no expected text must have no message from the tool at all, so an unexpected
        // warning on a good file fails the test too.
        if (juce::String (row.says).isNotEmpty())
            EXPECT_TRUE (said.contains (row.says)) << said;
        else
            EXPECT_FALSE (said.contains ("tarmeno:")) << said;
        // FFmpeg starts its log lines with the demuxer's name in brackets, such as "[mov,mp4,...".
        // Seeing one would mean the library wrote to the error stream beside the tool's own
        // messages.
        EXPECT_FALSE (said.contains ("[mov") || said.contains ("[matroska")) << "FFmpeg's own log: " << said;
        EXPECT_EQ (leftovers (dir.folder), 0);
        if (row.exitCode != 0)
        {
            EXPECT_FALSE (dir["out.wav"].exists());
            continue;
        }
        EXPECT_EQ (reportOf (run)["inputFormat"].toString(), row.inputFormat);
        double rate = 0.0;
        const auto out = readAudio (dir["out.wav"], &rate);
        EXPECT_EQ (rate, row.rate);
        EXPECT_EQ (out.getNumChannels(), row.channels);
        if (row.frames > 0)
            EXPECT_EQ (out.getNumSamples(), row.frames);
        else
            EXPECT_GT (out.getNumSamples(), 16000);
    }
}

TEST (CliMedia, AnM4aLevelsAsItsDecodedAudioAndM4aOutputMeetsTheTarget)
{
    ScratchFolder dir;
    makeSource (dir, "src.wav", 48000, 2, 8.0);
    // The reference is decoded to 32-bit float because the comparison below is bit by bit:
    // rounding to 16 bits would change the samples going into the leveler and so the ones coming
    // out.
    ASSERT_TRUE (shell (dir.folder, "ffmpeg -v error -i src.wav -c:a aac -b:a 160k -metadata title='Episode 3' "
                                    "-metadata artist='Ann Example' -metadata genre=Speech in.m4a && "
                                    "ffmpeg -v error -i in.m4a -c:a pcm_f32le decoded.wav"));

    // The M4A read here and the same file decoded by the ffmpeg program are one signal: leveled alike, to the
    // last bit, so the leveled audio is the processor's whatever the input's container.
    ASSERT_EQ (runTool (dir.folder, { "--quiet", "in.m4a", "from-m4a.wav" }).exitCode, 0);
    ASSERT_EQ (runTool (dir.folder, { "--quiet", "decoded.wav", "from-wav.wav" }).exitCode, 0);
    const auto fromM4a = readAudio (dir["from-m4a.wav"]), fromWav = readAudio (dir["from-wav.wav"]);
    ASSERT_EQ (fromM4a.getNumChannels(), 2);
    // The ffmpeg program keeps the encoder's padding after the end the file's edit list sets; this tool does not.
    EXPECT_EQ (fromM4a.getNumSamples(), 8 * 48000);
    // The comparison covers the shorter length, fromM4a's, so this must hold or memcmp would read
    // past the end of fromWav. The channel count is asserted above for the same reason.
    ASSERT_LE (fromM4a.getNumSamples(), fromWav.getNumSamples());
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (fromM4a.getReadPointer (c), fromWav.getReadPointer (c),
                                sizeof (float) * (size_t) fromM4a.getNumSamples()),
                   0);

    // From a pipe, the same.
    ASSERT_EQ (runShell (dir.folder, "cat in.m4a | '" TARMENO_BINARY_DIR "/tarmeno' --quiet - piped.wav").exitCode, 0);
    // Whole files are compared, header included, so a WAV made from a pipe may not differ even in
    // its length fields from one made from a named file.
    EXPECT_EQ (bytesOf (dir["piped.wav"]), bytesOf (dir["from-m4a.wav"]));

    // Delivered into .m4a: decoded by the ffmpeg program and measured, the target and the ceiling are met;
    // the tags are kept; the run repeats byte for byte.
    for (const auto* name : { "a.m4a", "b.m4a" })
        ASSERT_EQ (
            runTool (dir.folder, { "--quiet", "--loudness", "-16", "--true-peak", "-1", "in.m4a", name }).exitCode, 0);
    // Two runs with the same settings and different output names: nothing in the file may depend
    // on its name or on when it was written.
    EXPECT_EQ (bytesOf (dir["a.m4a"]), bytesOf (dir["b.m4a"]));
    ASSERT_TRUE (shell (dir.folder, "ffmpeg -v error -i a.m4a -c:a pcm_f32le a-decoded.wav"));
    double rate = 0.0;
    const auto decoded = readAudio (dir["a-decoded.wav"], &rate);
    EXPECT_EQ (rate, 48000.0);
    // The slack of 1024 samples is one AAC frame, about 21 ms at 48 kHz: the ffmpeg program may
    // leave padding from the last frame at the end. The tool's own reader gets no slack on the
    // next line.
    EXPECT_NEAR (decoded.getNumSamples(), 8 * 48000, 1024) << "the encoder's delay is cut by the edit list";
    EXPECT_EQ (decode (dir["a.m4a"]).getNumSamples(), 8 * 48000) << "and its padding by this tool's reader";
    const auto [lufs, dbtp] = loudnessOf (decoded, rate);
    EXPECT_NEAR (lufs, -16.0, 0.3);
    EXPECT_LE (dbtp, -1.0 + 0.05);
    const auto probe = runShell (dir.folder, "ffprobe -v error -show_entries format_tags=title,artist,genre "
                                             "-show_entries stream=codec_name,channels -of compact a.m4a");
    for (const auto* text : { "codec_name=aac", "channels=2", "title=Episode 3", "artist=Ann Example", "genre=Speech" })
        EXPECT_TRUE (probe.output.contains (text)) << text << " in " << probe.output;

    // In place, an M4A of AAC alone stays one, with its tags.
    ASSERT_TRUE (dir["in.m4a"].copyFileTo (dir["talk.m4a"]));
    ASSERT_EQ (runTool (dir.folder, { "--quiet", "--in-place", "talk.m4a" }).exitCode, 0);
    cli::AudioSpec spec;
    cli::Tags tags;
    EXPECT_EQ (decode (dir["talk.m4a"], &spec, &tags).getNumSamples(), 8 * 48000);
    // Container and codec are bits of one value, so a single comparison shows that neither changed
    // when the file was written back.
    EXPECT_EQ (spec.format, cli::kFormatM4a | cli::kCodecAac);
    EXPECT_EQ (tags.get (SF_STR_TITLE), "Episode 3");
    EXPECT_EQ (leftovers (dir.folder), 0);
}

TEST (CliMedia, BitrateIsWhatTheFileCarriesAndIsRefusedWhereItMeansNothing)
{
    ScratchFolder dir;
    makeSource (dir, "stereo.wav", 48000, 2, 10.0);
    makeSource (dir, "call.wav", 16000, 1, 10.0);
    struct Row
    {
        const char* input;
        const char* output;
        int kbps;
        // The slack grows with the rate: 96 kbit/s at 0.15 accepts 81.6 to 110.4, and 128 at 0.02
        // accepts 125.44 to 130.56.
        double tolerance;   // of the bitrate ffprobe reads, as a fraction of the asked one
    };
    // MP3 is constant; AAC's average holds; Opus's VBR aims at the rate and spends a little less on speech.
    const Row table[] = {
        { "stereo.wav", "a.mp3", 128, 0.02 }, { "call.wav", "b.mp3", 48, 0.02 },  { "stereo.wav", "c.opus", 96, 0.15 },
        { "call.wav", "d.opus", 24, 0.2 },    { "stereo.wav", "e.m4a", 96, 0.1 }, { "call.wav", "f.m4a", 32, 0.1 },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.output);
        const auto run =
            runTool (dir.folder, { "--quiet", "--bitrate", juce::String (row.kbps), row.input, row.output }, true);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto probed = runShell (
            dir.folder, juce::String ("ffprobe -v error -show_entries format=bit_rate -of csv=p=0 ") + row.output);
        // ffprobe gives bits per second. For the whole file that is its size over its duration, so
        // headers and tags count as well; ten seconds of audio keep their share small against the
        // tolerance.
        const double kbps = probed.output.trim().getDoubleValue() / 1000.0;
        EXPECT_NEAR (kbps, row.kbps, row.kbps * row.tolerance);
    }

    struct Refusal
    {
        juce::StringArray args;
        // The rows expect 2 where the command line alone shows the mistake, and 1 where the input
        // has to be known first: 256 lies within the general 6 to 512, but is too much for MP3
        // once call.wav turns out to be 16 kHz mono.
        int exitCode;
        const char* says;
    };
    const Refusal refusals[] = {
        { { "--bitrate", "128", "stereo.wav", "x.flac" }, 2, "--bitrate 128: FLAC is lossless" },
        { { "--bitrate", "128", "stereo.wav", "x.ogg" }, 2, "Ogg Vorbis is written at a quality, not a bitrate" },
        { { "--bitrate", "3", "stereo.wav", "x.mp3" }, 2, "--bitrate must be a whole number from 6 to 512" },
        { { "--bitrate", "256", "call.wav", "x.mp3" }, 1, "MP3 at 16.0 kHz with 1 channel(s) takes 8 to 160 kbit/s" },
        { { "--bitrate", "128", "call.wav", "x.m4a" }, 1, "takes 8 to 96 kbit/s" },
    };
    for (const auto& refusal : refusals)
    {
        SCOPED_TRACE (refusal.args.joinIntoString (" "));
        const auto run = runTool (dir.folder, refusal.args, true);
        EXPECT_EQ (run.exitCode, refusal.exitCode);
        EXPECT_TRUE (run.output.contains (refusal.says)) << run.output;
        // The output name is read from the end of the list, so a new row must keep it last.
        EXPECT_FALSE (dir[refusal.args[refusal.args.size() - 1]].exists());
    }
    EXPECT_EQ (leftovers (dir.folder), 0);
}

TEST (CliMedia, LossyOutputsDecodeUnderTheCeilingAtTheAskedLoudness)
{
    // The demo voice as a phone call (16 kHz mono): limited to -1 dBTP, each of these encoders decodes it
    // 0.4 to 1.8 dB over what it was given, so a first encoding alone lands over the ceiling at -16 LUFS.
    ScratchFolder dir;
    // With -R, sox draws the same dither noise each time, so the figures checked below do not
    // drift from run to run.
    ASSERT_TRUE (
        shell (dir.folder, "sox -R '" TARMENO_SOURCE_DIR "/resources/demo-voice.flac' -r 16000 -b 16 call.wav"));
    struct Target
    {
        double lufs, dbtp;
    };
    // At -16 LUFS speech is pushed up against the ceiling; at -23 the same voice sits 7 dB lower
    // and has more room beneath it.
    const Target targets[] = { { -16.0, -1.0 }, { -23.0, -1.0 } };
    for (const auto* format : { "mp3", "opus", "ogg", "m4a" })
        for (const auto& target : targets)
        {
            // The target becomes part of the name, as in out-16.mp3 and out-23.mp3, so the two
            // runs of a format do not write over each other.
            const auto out = juce::String ("out") + juce::String ((int) target.lufs) + "." + format;
            SCOPED_TRACE (out);
            const auto run = runTool (dir.folder, { "--json", "--loudness", juce::String (target.lufs), "--true-peak",
                                                    juce::String (target.dbtp), "call.wav", out });
            ASSERT_EQ (run.exitCode, 0) << run.output;

            // Decoded by the ffmpeg program, not this tool: its Opus decoder works at 48 kHz and reads the true
            // peak up to 0.05 dB apart from the tool's own decoders on these files.
            ASSERT_TRUE (shell (dir.folder, "ffmpeg -v error -y -i " + out + " -c:a pcm_f32le decoded.wav"));
            double rate = 0.0;
            const auto decoded = readAudio (dir["decoded.wav"], &rate);
            const auto [lufs, dbtp] = loudnessOf (decoded, rate);
            EXPECT_LE (dbtp, target.dbtp + 0.05);
            // Within 1 LU, the podcast hosts' tolerance: at 16 kHz the lowered ceiling may leave Vorbis 0.5 LU
            // short, which the report then says.
            EXPECT_NEAR (lufs, target.lufs, 1.0);

            // The report gives the decoded file's figures, from the tool's own decoder.
            const auto report = reportOf (run);
            EXPECT_TRUE ((bool) report["afterDecoded"]);
            const auto delivered = report["delivered"];
            // The tool's own figure gets no slack, as it is what the tool itself measured against
            // the ceiling. The 0.05 dB allowed above is for a second decoder's reading of the same
            // file.
            EXPECT_LE ((double) delivered["truePeakDbtp"], target.dbtp);
            EXPECT_NEAR ((double) delivered["truePeakDbtp"], dbtp, 0.05);
            EXPECT_NEAR ((double) delivered["integratedLufs"], lufs, 0.1);
            // Compared exactly, because both places in the report should carry one and the same
            // measurement.
            EXPECT_EQ ((double) report["after"]["truePeakDbtp"], (double) delivered["truePeakDbtp"]);
            // The flag has to agree with the reported loudness at a limit of 0.2 LU. For a target
            // of -16, a result of -16.15 must say true and one of -16.5 must say false, though the
            // latter still passes the 1 LU check above.
            EXPECT_EQ ((bool) delivered["targetReached"],
                       std::abs ((double) delivered["integratedLufs"] - target.lufs) <= 0.2);
            EXPECT_GE ((int) delivered["encodings"], 1);
            EXPECT_LE ((int) delivered["encodings"], 4) << "three, and the best made again if the last was worse";
        }
    EXPECT_EQ (leftovers (dir.folder), 0);
}

TEST (CliMedia, QualitySetsTheVbrEncodersAndIsRefusedWhereThereIsNone)
{
    ScratchFolder dir;
    makeSource (dir, "stereo.wav", 48000, 2, 10.0);
    // Takes the output name from the last argument and returns the file's bitrate in kbit/s. It
    // uses EXPECT because an ASSERT cannot stand in a function that returns a value; if the run
    // failed, ffprobe prints no number and the result is 0.
    const auto kbpsOf = [&] (const juce::StringArray& args)
    {
        const auto output = args[args.size() - 1];
        const auto run = runTool (dir.folder, args, true);
        EXPECT_EQ (run.exitCode, 0) << run.output;
        const auto probed =
            runShell (dir.folder, "ffprobe -v error -show_entries format=bit_rate -of csv=p=0 " + output);
        return probed.output.trim().getDoubleValue() / 1000.0;
    };
    // LAME's scale runs from 0 (best) down; libvorbis's up to 10 (best): the better end takes more bits.
    EXPECT_GT (kbpsOf ({ "--quality", "0", "stereo.wav", "best.mp3" }),
               1.5 * kbpsOf ({ "--quality", "7", "stereo.wav", "small.mp3" }));
    EXPECT_GT (kbpsOf ({ "--quality", "8", "stereo.wav", "best.ogg" }),
               1.5 * kbpsOf ({ "--quality", "1", "stereo.wav", "small.ogg" }));

    struct Refusal
    {
        juce::StringArray args;
        const char* says;
    };
    // Two limits meet here: 9.5 is inside the general range of 0 to 10 but beyond MP3's end at 9,
    // so the format's own message is expected, while 11 is outside the general range. All rows
    // expect exit code 2.
    const Refusal refusals[] = {
        { { "--quality", "5", "stereo.wav", "x.opus" }, "Opus is written at a bitrate, not a quality" },
        { { "--quality", "5", "stereo.wav", "x.m4a" }, "is written at a bitrate, not a quality" },
        { { "--quality", "5", "stereo.wav", "x.flac" }, "FLAC is lossless" },
        { { "--quality", "9.5", "stereo.wav", "x.mp3" }, "from 0 (best) to 9 (smallest)" },
        { { "--quality", "11", "stereo.wav", "x.ogg" }, "--quality must be a number from 0 to 10" },
        { { "--quality", "2", "--bitrate", "128", "stereo.wav", "x.mp3" }, "exclude each other" },
        { { "--measure", "--quality", "2", "stereo.wav" }, "leave out --quality" },
    };
    for (const auto& refusal : refusals)
    {
        SCOPED_TRACE (refusal.args.joinIntoString (" "));
        const auto run = runTool (dir.folder, refusal.args, true);
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_TRUE (run.output.contains (refusal.says)) << run.output;
        // Every name a row could have written is checked, not the last argument, because the
        // --measure row ends in its input. The files made above are called best and small, so they
        // cannot be mistaken for these.
        EXPECT_FALSE (dir["x.opus"].exists() || dir["x.m4a"].exists() || dir["x.flac"].exists() ||
                      dir["x.mp3"].exists() || dir["x.ogg"].exists());
    }
}

TEST (CliMedia, SampleRateGivesTheFileItsRateAndKeepsLoudnessAndCeiling)
{
    ScratchFolder dir;
    ASSERT_TRUE (
        shell (dir.folder, "sox -R '" TARMENO_SOURCE_DIR "/resources/demo-voice.flac' -r 16000 -b 16 call.wav"));
    struct Row
    {
        const char* output;
        int rate;
        // The order is fixed, because the checks below read by position: entry 1 is the loudness
        // and entry 3, if there is one, the true peak. An empty list asks for the leveled signal
        // without a target.
        juce::StringArray delivery;
    };
    // Up from a call's 16 kHz; down from it; as leveled and at loudness targets, lossy and not.
    const Row rows[] = {
        { "up.m4a", 48000, { "--loudness", "-20" } },
        { "up.wav", 44100, {} },
        { "down.flac", 8000, { "--loudness", "-18", "--true-peak", "-2" } },
    };
    // The reference for the rows: the call leveled at its own 16 kHz with no target, for its
    // duration and loudness.
    ASSERT_EQ (runTool (dir.folder, { "--quiet", "call.wav", "same.wav" }).exitCode, 0);
    double rate = 0.0;
    const auto same = readAudio (dir["same.wav"], &rate);
    const auto [sameLufs, samePeak] = loudnessOf (same, rate);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.output);
        // A copy, since the row's own list is read again below to find the target and the ceiling.
        auto args = row.delivery;
        args.addArray ({ "--json", "--sample-rate", juce::String (row.rate), "call.wav", row.output });
        const auto run = runTool (dir.folder, args);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_EQ ((int) reportOf (run)["outputSampleRate"], row.rate);
        ASSERT_TRUE (
            shell (dir.folder, juce::String ("ffmpeg -v error -y -i ") + row.output + " -c:a pcm_f32le d.wav"));
        const auto decoded = readAudio (dir["d.wav"], &rate);
        EXPECT_EQ (rate, row.rate);
        // Durations are compared in seconds because the sample counts differ with the rate. The
        // reference is divided by a literal 16000 since rate now holds the rate of the file just
        // decoded.
        EXPECT_NEAR ((double) decoded.getNumSamples() / rate, (double) same.getNumSamples() / 16000.0, 0.05);
        const auto [lufs, dbtp] = loudnessOf (decoded, rate);
        if (row.delivery.isEmpty())
        {
            EXPECT_NEAR (lufs, sameLufs, 0.1) << "the leveled signal, only at another rate";
        }
        else
        {
            const double target = row.delivery[1].getDoubleValue();
            // A row with only a loudness has two entries and is held to -1 dBTP; down.flac has
            // four and is held to its own -2.
            const double ceiling = row.delivery.size() > 2 ? row.delivery[3].getDoubleValue() : -1.0;
            EXPECT_NEAR (lufs, target, 0.5);
            // The peaks between samples depend on the rate, so audio limited at 16 kHz and
            // resampled afterwards could come out above the ceiling.
            EXPECT_LE (dbtp, ceiling + 0.05) << "limited at the file's own rate";
        }
    }

    // A rate the format does not take is refused, and nothing is left behind.
    const auto refused = runTool (dir.folder, { "--sample-rate", "44100", "call.wav", "x.opus" }, true);
    // A rate asked for by name is refused and not replaced, unlike an input's own 44.1 kHz, which
    // the next test expects to be written to Opus at 48 kHz with a warning.
    EXPECT_EQ (refused.exitCode, 1);
    EXPECT_TRUE (refused.output.contains ("Opus only supports sample rates of 8000")) << refused.output;
    EXPECT_FALSE (dir["x.opus"].exists());
    EXPECT_EQ (leftovers (dir.folder), 0);
}

// Each row runs once and is checked in four places: the report's rate, the decoded file, the error
// stream and the report's warnings. A rate change has to be announced in both of the last two.
TEST (CliMedia, AnEncoderThatCannotTakeTheInputsRateGetsTheNearestItTakesAndSaysSo)
{
    ScratchFolder dir;
    struct Row
    {
        int inputRate;
        const char* output;
        int writtenRate;   // 0: written at the input's own rate, with no word of it
    };
    // A CD-rate or a 22.05 kHz recording into a podcast's .opus; a 96 or 88.2 kHz master into .mp3 (down to its
    // family's highest); the rates each encoder takes go through as they are.
    const Row rows[] = {
        { 44100, "cd.opus", 48000 },  { 22050, "half.opus", 24000 }, { 96000, "master.mp3", 48000 },
        { 88200, "cd2x.mp3", 44100 }, { 44100, "cd.mp3", 0 },        { 16000, "call.opus", 0 },
        { 96000, "master.m4a", 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.output);
        const auto input = "in" + juce::String (row.inputRate) + ".wav";
        // Inputs are named after their rate and made once, so cd.opus and cd.mp3 share
        // in44100.wav.
        if (! dir[input].exists())
            makeSource (dir, input, row.inputRate, 2, 4.0);
        const auto run = runSaying (dir.folder, { "--json", input, row.output });
        ASSERT_EQ (run.exitCode, 0) << run.output << dir["said.txt"].loadFileAsString();
        const auto report = reportOf (run);
        const int expected = row.writtenRate > 0 ? row.writtenRate : row.inputRate;
        EXPECT_EQ ((int) report["outputSampleRate"], expected);
        cli::AudioSpec spec;
        const auto decoded = decode (dir[row.output], &spec);
        // The decoded rate says nothing about the one written, so for Opus the duration is checked
        // instead: four seconds, within 0.05.
        if (juce::String (row.output).endsWith (".opus"))   // Opus decodes at 48 kHz whatever it was fed
            EXPECT_NEAR ((double) decoded.getNumSamples() / spec.sampleRate, 4.0, 0.05);
        else
            EXPECT_EQ ((int) spec.sampleRate, expected);
        const auto said = dir["said.txt"].loadFileAsString();
        const auto warnings = juce::JSON::toString (report["warnings"]);
        if (row.writtenRate > 0)
        {
            // One decimal appears only when the rate is not a whole number of kHz: 48000 becomes
            // "48 kHz" and 44100 becomes "44.1 kHz", matching the wording expected in the message.
            const auto kHz = juce::String (row.writtenRate / 1000.0, row.writtenRate % 1000 == 0 ? 0 : 1) + " kHz";
            EXPECT_TRUE (said.contains ("warning: written at " + kHz)) << said;
            EXPECT_TRUE (warnings.contains ("written at " + kHz)) << warnings;
        }
        else
        {
            EXPECT_FALSE (said.contains ("written at")) << said;
        }
    }
}
