// Files as people have them: made at test time by sox and ffmpeg the way recorders, phones and editors make
// them, then leveled by the built program and checked the way a user would check the result.
#include "CliFixture.h"

#include "plugin/Processor.h"
#include "tests/support/Parameters.h"

#include <sndfile.h>

using namespace cli_testing;

namespace
{
/** Runs a shell command in `folder`; true when it succeeded. */
bool shell (const juce::File& folder, const juce::String& command)
{
    // Where a command joins its steps with &&, the first failing step ends the chain with its own
    // non-zero code, so one call can vouch for several steps. What the command prints is dropped
    // here; tests that need the text call runShell directly.
    return runShell (folder, command).exitCode == 0;
}

/** A few seconds of something like speech: pink noise with a slow swell, 48 kHz float. `channels` wide. */
void makeSource (const ScratchFolder& dir, const juce::String& name, int channels, double seconds = 3.0,
                 int rate = 48000)
{
    // ASSERT_TRUE needs a function that returns void, and a failure returns from this helper
    // alone, not from the calling test. The tremolo moves the level 1.5 times a second at a depth
    // of 70 percent, so the noise is not steady. The defaults give 3.0 s at 48000 Hz, which is
    // 144000 frames.
    ASSERT_TRUE (shell (dir.folder, "sox -n -r " + juce::String (rate) + " -c " + juce::String (channels) +
                                        " -e floating-point -b 32 " + name + " synth " + juce::String (seconds) +
                                        " pinknoise tremolo 1.5 70 vol 0.25"));
}

/** The plug-in's own processor over `input`, as the tool levels it: stereo pairs and a last mono channel,
    blocks of `block`, default parameters. */
juce::AudioBuffer<float> processorOutput (juce::AudioBuffer<float> audio, double rate, int block = 512)
{
    // Each pair gets a processor of its own, so no state passes from one pair to the next. With
    // three channels, `first` is 0 and then 2, and the widths are 2 and 1.
    for (int first = 0; first < audio.getNumChannels(); first += 2)
    {
        const int width = std::min (2, audio.getNumChannels() - first);
        TarmenoProcessor p;
        EXPECT_TRUE (support::setChannels (p, width));
        // The channel layout, the rate and the block size are all set before prepareToPlay, and
        // that comes before the first processBlock.
        p.setRateAndBufferSizeDetails (rate, block);
        p.prepareToPlay (rate, block);
        juce::MidiBuffer midi;
        for (int pos = 0; pos < audio.getNumSamples(); pos += block)
        {
            // The last block is cut to what remains: 144000 samples in blocks of 512 make 281 full
            // blocks and a final one of 128. Without the limit the view would run past the end of
            // the buffer.
            const int n = std::min (block, audio.getNumSamples() - pos);
            // This constructor refers to the samples of `audio` and copies nothing, so
            // processBlock writes its result straight into the buffer that is returned. Adding
            // `first` to the pointer array skips the channels already done.
            juce::AudioBuffer<float> view (audio.getArrayOfWritePointers() + first, width, pos, n);
            p.processBlock (view, midi);
        }
    }
    // The buffer was taken by value, so the caller's input still holds the unprocessed samples.
    return audio;
}

// Reads one tag through the tool's own reader; `id` is one of libsndfile's SF_STR_ constants. A
// file that cannot be opened gives an empty string and the reason is dropped, so a comparison with
// an expected tag fails in that case too.
juce::String tagOf (const juce::File& file, int id)
{
    juce::String error;
    auto reader = cli::AudioReader::open (file, error);
    return reader == nullptr ? juce::String() : reader->tags().get (id);
}

// Asks libsndfile directly for the description in a WAV file's broadcast chunk, without going
// through the tool's reader. A file that does not open and a file with no such chunk both give an
// empty string.
juce::String broadcastDescription (const juce::File& file)
{
    // libsndfile wants the format field to be zero when it opens an ordinary file for reading, and
    // the braces see to that.
    SF_INFO info {};
    auto* f = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    SF_BROADCAST_INFO bext {};
    juce::String text;
    // The description is a fixed-size field that need not end in a zero when it is full, so
    // strnlen bounds the search to the field itself.
    if (sf_command (f, SFC_GET_BROADCAST_INFO, &bext, sizeof (bext)) == SF_TRUE)
        text = juce::String (bext.description, strnlen (bext.description, sizeof (bext.description)));
    sf_close (f);
    return text;
}

// The values are quoted for the shell, so this text works only within a shell command. ffmpeg
// applies -metadata to the next output file it is given, so the text must stand before that file's
// name and be repeated for each tagged file.
const char* const tags = "-metadata title='Episode 12' -metadata artist='Ann Example' -metadata album='Talks' "
                         "-metadata comment='take two' -metadata date=2024 -metadata genre=Speech";
}   // namespace

// Each row builds a source, codes it with ffmpeg, levels it with the tool and then holds the
// result against processorOutput run on the same decoded input. A new format usually needs just a
// new row, with the exact container and sample format that libsndfile should report.
TEST (CliFiles, EveryFormatKeepsItsShapeSampleFormatTagsAndTheProcessorsAudio)
{
    constexpr double lossy = -1.0;   // a coded format: its audio is not compared sample by sample
    struct Row
    {
        const char* what;
        int channels;
        const char* make;   // ffmpeg's arguments from src.wav to the input, tags added
        const char* input;
        const char* output;
        const char* extra;   // more arguments for tarmeno
        int format;          // libsndfile's format the output must have
        double tolerance;    // largest difference from the processor's output (0: bit for bit)
        bool tagged;         // title and artist carried
    };
    // Samples are scaled to run from -1 to 1, so one 16-bit step is 1/32768 and one 24-bit step is
    // 1/8388608. Rounding alone needs half a step; a limit of one and a half leaves room for
    // dither as well.
    const double lsb16 = 1.5 / 32768.0, lsb24 = 1.5 / 8388608.0;
    // The container is part of what is checked: WAV outputs with float samples or more than two
    // channels are expected as WAVEX, and the mono and stereo integer and A-law ones as plain WAV.
    const Row table[] = {
        { "16-bit WAV with a broadcast chunk stays 16-bit, dithered", 1,
          "-c:a pcm_s16le -write_bext 1 -metadata description='Field recording'", "in.wav", "out.wav", "",
          SF_FORMAT_WAV | SF_FORMAT_PCM_16, lsb16, true },
        { "24-bit WAV into FLAC keeps 24 bits and its tags", 2, "-c:a pcm_s24le", "in.wav", "out.flac", "",
          SF_FORMAT_FLAC | SF_FORMAT_PCM_24, lsb24, true },
        { "float WAV stays float, bit for bit", 2, "-c:a pcm_f32le", "in.wav", "OUT.WAV", "",
          SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 0.0, true },
        { "64-bit float WAV stays 64-bit", 1, "-c:a pcm_f64le", "in.wav", "out.wav", "",
          SF_FORMAT_WAVEX | SF_FORMAT_DOUBLE, 0.0, true },
        { "32-bit integer WAV to float on request", 2, "-c:a pcm_s32le", "in.wav", "out.wav", "--bits float",
          SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 0.0, true },
        { "A-law WAV stays A-law", 1, "-c:a pcm_alaw", "in.wav", "out.wav", "", SF_FORMAT_WAV | SF_FORMAT_ALAW, 0.02,
          true },
        { "mu-law WAV into 16-bit AIFF", 1, "-c:a pcm_mulaw", "in.wav", "out.aiff", "--bits 16",
          SF_FORMAT_AIFF | SF_FORMAT_PCM_16, lsb16, true },
        { "8-bit unsigned WAV stays 8-bit", 1, "-c:a pcm_u8", "in.wav", "out.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_U8,
          1.5 / 128.0, true },
        { "RF64 in, RF64 out", 2, "-c:a pcm_s16le -rf64 always -f wav", "in.rf64", "out.rf64", "",
          SF_FORMAT_RF64 | SF_FORMAT_PCM_16, lsb16, false },
        { "W64 with an upper-case ending", 1, "-c:a pcm_s24le", "IN.W64", "out.W64", "",
          SF_FORMAT_W64 | SF_FORMAT_PCM_24, lsb24, false },
        { "AIFF 24-bit stays 24-bit", 2, "-c:a pcm_s24be", "in.aif", "out.aif", "", SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
          lsb24, false },
        { "FLAC 16-bit into 24-bit WAV", 2, "-c:a flac -sample_fmt s16", "in.flac", "out.wav", "--bits 24",
          SF_FORMAT_WAV | SF_FORMAT_PCM_24, lsb24, true },
        { "six channels as stereo pairs", 6, "-c:a pcm_s24le", "in.wav", "out.wav", "",
          SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, lsb24, false },
        { "three channels: a pair and a mono", 3, "-c:a pcm_f32le", "in.wav", "out.wav", "",
          SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 0.0, false },
        { "Ogg Vorbis", 2, "-c:a libvorbis", "in.ogg", "out.ogg", "", SF_FORMAT_OGG | SF_FORMAT_VORBIS, lossy, true },
        { "Opus", 1, "-c:a libopus", "in.opus", "out.opus", "", SF_FORMAT_OGG | SF_FORMAT_OPUS, lossy, true },
        { "MP3", 2, "-c:a libmp3lame", "in.mp3", "out.mp3", "", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, lossy,
          true },
        { "MP3 into FLAC (no sample format to keep: 24 bits)", 1, "-c:a libmp3lame", "in.mp3", "out.flac", "",
          SF_FORMAT_FLAC | SF_FORMAT_PCM_24, lsb24, true },
    };
    // A failed ASSERT in the body ends the whole test, so later rows do not run; a failed EXPECT
    // lets the row and the table go on.
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        ScratchFolder dir;
        makeSource (dir, "src.wav", row.channels);
        // The tags go into every row's input, also where `tagged` is false; there the output's
        // tags are just not checked.
        ASSERT_TRUE (shell (dir.folder,
                            juce::String ("ffmpeg -v error -y -i src.wav ") + row.make + " " + tags + " " + row.input));

        double inRate = 0.0;
        // The reference starts from the coded input as read back, not from src.wav. What A-law or
        // MP3 coding did to the sound is therefore already in both sides of the comparison and
        // does not count against the tolerance.
        const auto input = readAudio (dir[row.input], &inRate);
        ASSERT_GT (input.getNumSamples(), 0);
        auto args = juce::StringArray::fromTokens (row.extra, false);
        // A row with no extra arguments must add none; an empty string left in the list would
        // reach the tool as an argument of its own. "--bits 16" becomes two arguments.
        args.removeEmptyStrings();
        args.addArray ({ "--quiet", row.input, row.output });
        const auto run = runTool (dir.folder, args, true);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        double rate = 0.0;
        int format = 0;
        const auto output = readAudio (dir[row.output], &rate, &format);
        // libsndfile keeps the container and the sample format in different bits of one number, so
        // this single comparison checks both. Hexadecimal makes the two parts readable in a
        // failure.
        EXPECT_EQ (format, row.format) << std::hex << format;
        EXPECT_EQ (rate, inRate);
        ASSERT_EQ (output.getNumChannels(), row.channels);
        // This must be an ASSERT, because the loops below index both buffers up to this length. It
        // holds for the coded rows as well: the padding an MP3 or Opus encoder adds must not show
        // up in the length.
        ASSERT_EQ (output.getNumSamples(), input.getNumSamples());
        if (row.tagged)
        {
            EXPECT_EQ (tagOf (dir[row.output], SF_STR_TITLE), "Episode 12");
            EXPECT_EQ (tagOf (dir[row.output], SF_STR_ARTIST), "Ann Example");
        }
        if (juce::String (row.make).contains ("write_bext"))
        {
            EXPECT_EQ (broadcastDescription (dir[row.output]), "Field recording");
        }
        // A negative tolerance marks a coded output, so the rest of the body runs for rows with a
        // tolerance of zero or more.
        if (row.tolerance < 0.0)
            continue;
        const auto expected = processorOutput (input, inRate);
        double worst = 0.0;
        for (int c = 0; c < row.channels; ++c)
            for (int i = 0; i < output.getNumSamples(); ++i)
                worst = std::max (worst, (double) std::abs (output.getSample (c, i) - expected.getSample (c, i)));
        EXPECT_LE (worst, row.tolerance);
        // A largest difference of zero would still let -0.0 pass for 0.0, so rows that promise
        // bit-for-bit audio are compared as raw memory too. Both sides are float buffers here,
        // also for the 64-bit file.
        if (row.tolerance <= 0.0)
        {
            for (int c = 0; c < row.channels; ++c)
                EXPECT_EQ (std::memcmp (output.getReadPointer (c), expected.getReadPointer (c),
                                        sizeof (float) * (size_t) output.getNumSamples()),
                           0);
        }
        EXPECT_EQ (leftovers (dir.folder), 0);
    }
}

// Each command runs twice on the same input, once without and once with a preset, and the two
// files must match byte for byte. The runs write to different names, so nothing taken from the
// output's name may get into the file either.
TEST (CliFiles, EveryFormatGivesTheSameBytesOnEveryRun)
{
    // Ogg streams carry a serial number that the encoder's library takes from the clock; ours comes from the
    // input and the settings, and every page's checksum is made again for it (ffmpeg checks them here).
    ScratchFolder dir;
    makeSource (dir, "src.wav", 2);
    const char* const outputs[] = { "out.wav", "out.flac", "out.ogg", "out.opus", "out.mp3", "out.m4a" };
    for (const char* const output : outputs)
    {
        for (const auto* delivery : { "", "--preset podcast" })
        {
            SCOPED_TRACE (juce::String (output) + " " + delivery);
            auto args = juce::StringArray::fromTokens (delivery, false);
            args.removeEmptyStrings();
            // The output names do not depend on the delivery, so in the second pass both files
            // already exist, which is what --force is for.
            args.addArray ({ "--quiet", "--force", "--sample-rate", "48000", "src.wav" });
            // Declared inside the delivery loop so that bytes are compared only between runs with
            // the same format and the same settings.
            juce::MemoryBlock first;
            for (const auto* name : { "first", "second" })
            {
                const auto file = juce::String (name) + "-" + output;
                // A fresh copy for each run keeps the first run's output name out of the second
                // run's arguments.
                auto run = args;
                run.add (file);
                ASSERT_EQ (runTool (dir.folder, run, true).exitCode, 0);
                juce::MemoryBlock bytes;
                ASSERT_TRUE (dir[file].loadFileAsData (bytes));
                if (first.isEmpty())
                    first = bytes;
                else
                    EXPECT_TRUE (bytes == first) << "the second run wrote other bytes";
            }
            // With these flags ffmpeg checks the stored checksums and fails on an error instead of
            // decoding past it; the null output throws the decoded audio away. Checking the first
            // file is enough, since the second has just been compared with it.
            EXPECT_TRUE (shell (dir.folder, juce::String ("ffmpeg -v error -err_detect crccheck+explode -i first-") +
                                                output + " -f null -"))
                << "a page or frame that does not check";
        }
    }
}

// Every row gets a fresh folder, makes its input from src.wav, and states the exit code, part of
// the message and the length of the output. In the table 0 goes with input that could be leveled,
// if with a warning, 1 with a file that could not be, and 2 with arguments that are refused.
TEST (CliFiles, BrokenAndOddInputsGetTheirOwnMessageAndNothingIsLeftBehind)
{
    // Each case starts from src.wav: 4 s of 16-bit mono at 48 kHz (192000 bytes of audio behind a 44-byte header).
    struct Row
    {
        const char* what;
        const char* make;   // shell command that makes the case
        juce::StringArray args;
        int exitCode;
        const char* says;     // on the error stream
        juce::int64 frames;   // of the output; 0: there must be none
    };
    // The short copy shows the sums: 20044 bytes less the 44-byte header leave 20000, which at two
    // bytes a frame are 10000 frames, or 0.21 s at 48 kHz. The dd commands overwrite the four
    // bytes at offset 40, the length of the data chunk, and conv=notrunc keeps everything after
    // them.
    const Row table[] = {
        { "a copy cut short",
          "head -c 20044 src.wav > in.wav",
          { "in.wav", "out.wav" },
          0,
          "its header promises 4.00 s of audio but the file holds 0.21 s",
          10000 },
        { "a recorder that crashed: data size 0, audio behind it",
          "cp src.wav in.wav && printf '\\000\\000\\000\\000' | dd of=in.wav bs=1 seek=40 conv=notrunc",
          { "in.wav", "out.wav" },
          0,
          "its header says it holds no audio",
          192000 },
        { "a header and nothing else",
          "head -c 44 src.wav > in.wav && printf '\\000\\000\\000\\000' | dd of=in.wav bs=1 seek=40 conv=notrunc",
          { "in.wav", "out.wav" },
          1,
          "in.wav: holds no audio",
          0 },
        { "a stream saved from a pipe (lengths never filled in)",
          "ffmpeg -v error -i src.wav -f wav - | cat > in.wav",
          { "in.wav", "out.wav" },
          0,
          "its header promises",
          192000 },
        { "FLAC cut short",
          "ffmpeg -v error -i src.wav -c:a flac full.flac && head -c 60000 full.flac > in.flac",
          { "in.flac", "out.flac" },
          0,
          "its header promises 4.00 s of audio but it ends after",
          -1 },
        { "WMA",
          "ffmpeg -v error -i src.wav -c:a wmav2 in.wma",
          { "in.wma", "out.wav" },
          1,
          "in.wma: is WMA (ASF) audio, which this tool cannot read; convert it first, e.g. ffmpeg -i "
          "\"in.wma\" \"in.flac\"",
          0 },
        { "text named .wav",
          "echo 'shopping list' > in.wav",
          { "in.wav", "out.wav" },
          1,
          "in.wav: is not an audio file",
          0 },
        { "an empty file", ": > in.wav", { "in.wav", "out.wav" }, 1, "in.wav: is empty", 0 },
        { "an ending nobody writes",
          "cp src.wav in.wav",
          { "in.wav", "out.xyz" },
          2,
          "cannot write out.xyz: OUTPUT must end in .wav, .rf64, .w64, .aif, .aiff, .flac, .ogg, .opus, .mp3",
          0 },
        { "float into FLAC",
          "cp src.wav in.wav",
          { "--bits", "float", "in.wav", "out.flac" },
          2,
          "--bits float: FLAC cannot hold float samples",
          0 },
        { "a wrong --bits",
          "cp src.wav in.wav",
          { "--bits", "20", "in.wav", "out.wav" },
          2,
          "--bits must be 16, 24, 32 or float",
          0 },
        { "too loud for 16 bits",
          "sox -v 2.5 src.wav in.wav",
          { "--auto", "off", "--target", "-8", "--range", "12", "--bits", "16", "in.wav", "out.wav" },
          0,
          "samples beyond full scale (peak +",
          192000 },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        ScratchFolder dir;
        // Four seconds at 48000 Hz are 192000 frames, the number the rows expect when no audio is
        // lost. The rows that cut or patch bytes rely on the 16-bit mono layout, so a change here
        // changes their numbers too.
        ASSERT_TRUE (shell (dir.folder, "sox -n -r 48000 -c 1 -b 16 src.wav synth 4 pinknoise tremolo 2 60 vol 0.3"));
        ASSERT_TRUE (shell (dir.folder, row.make));
        const auto run = runTool (dir.folder, row.args, true);
        EXPECT_EQ (run.exitCode, row.exitCode) << run.output;
        EXPECT_TRUE (run.output.contains (row.says)) << run.output;
        // The output is found as the last argument, so every row must put its options before the
        // two file names.
        const auto out = dir[row.args[row.args.size() - 1]];
        // For these rows the output must not exist at all; an empty or half-written file would
        // fail too.
        if (row.frames == 0)
            EXPECT_FALSE (out.exists());
        else
        {
            const auto audio = readAudio (out);
            // A row with -1 asks only for some audio, because how many frames survive in a cut
            // FLAC file depends on how the encoder divided it.
            if (row.frames > 0)
                EXPECT_EQ (audio.getNumSamples(), row.frames);
            else
                EXPECT_GT (audio.getNumSamples(), 0);
        }
        EXPECT_EQ (leftovers (dir.folder), 0);
    }
}

// Levels a folder holding endings in several cases, one format the tool cannot read and one text
// file, then converts two of the files to a single format.
TEST (CliFiles, AFolderScanMatchesEndingsInAnyCaseAndSaysWhatItLeftOut)
{
    ScratchFolder dir;
    // ffmpeg does not create folders, so this one must be there before the commands below write
    // into it.
    dir["card"].createDirectory();
    makeSource (dir, "src.wav", 1, 2.0);
    ASSERT_TRUE (shell (dir.folder, "ffmpeg -v error -i src.wav -c:a pcm_s16le card/ZOOM0001.WAV && "
                                    "ffmpeg -v error -i src.wav -c:a flac card/Take.Flac && "
                                    "ffmpeg -v error -i src.wav -c:a libvorbis card/memo.OGG && "
                                    "ffmpeg -v error -i src.wav -c:a libmp3lame card/call.mp3 && "
                                    "ffmpeg -v error -i src.wav -c:a aac card/phone.m4a && "
                                    "ffmpeg -v error -i src.wav -c:a wmav2 card/old.wma && echo hi > card/notes.txt"));
    // The failure of one file shows in the exit code but must not stop the others, whose outputs
    // are checked next.
    const auto run = runTool (dir.folder, { "--quiet", "-o", "out", "card" }, true);
    EXPECT_EQ (run.exitCode, 1) << run.output;   // the WMA could not be leveled
    // The outputs keep the names of their inputs, with the case of the ending unchanged.
    for (const auto* name : { "ZOOM0001.WAV", "Take.Flac", "memo.OGG", "call.mp3" })
        EXPECT_GT (readAudio (dir["out"].getChildFile (name)).getNumSamples(), 0) << name;
    juce::String error;
    EXPECT_NE (cli::AudioReader::open (dir["out/phone.m4a"], error), nullptr) << "an M4A stays one: " << error;
    EXPECT_TRUE (run.output.contains ("card/old.wma: is .wma audio, which this tool cannot read")) << run.output;
    EXPECT_TRUE (run.output.contains ("left out (not audio): card/notes.txt")) << run.output;

    // --format gives every output one format; their names stay.
    const auto flac =
        runTool (dir.folder, { "--quiet", "--format", "FLAC", "-o", "flac", "card/ZOOM0001.WAV", "card/call.mp3" });
    EXPECT_EQ (flac.exitCode, 0);
    int format = 0;
    // Only the ending changes with the format: ZOOM0001.WAV becomes ZOOM0001.flac, in lower case
    // although the argument was FLAC.
    EXPECT_GT (readAudio (dir["flac/ZOOM0001.flac"], nullptr, &format).getNumSamples(), 0);
    // The input was a 16-bit WAV, so the FLAC file keeps 16 bits when no --bits is given.
    EXPECT_EQ (format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_GT (readAudio (dir["flac/call.flac"]).getNumSamples(), 0);
}

// Levels one file through a symbolic link and one directly, each over itself, then checks that
// everything but the sound is as it was.
TEST (CliFiles, InPlaceKeepsFormatSampleFormatTagsModeAndLinks)
{
    ScratchFolder dir;
    makeSource (dir, "src.wav", 2);
    ASSERT_TRUE (shell (dir.folder, juce::String ("ffmpeg -v error -i src.wav -c:a pcm_s16le -write_bext 1 ") + tags +
                                        " -metadata description='Field recording' talk.wav && "
                                        "ffmpeg -v error -i src.wav -c:a flac -sample_fmt s16 " +
                                        tags +
                                        " memo.flac && chmod 600 talk.wav && chmod 640 memo.flac && "
                                        "ln -s talk.wav link.wav"));
    // This has to be read before the tool runs, since the run replaces the audio in talk.wav.
    const auto before = readAudio (dir["talk.wav"]);
    const auto run = runTool (
        dir.folder, { "--quiet", "--auto", "off", "--target", "-30", "--in-place", "link.wav", "memo.flac" }, true);
    ASSERT_EQ (run.exitCode, 0) << run.output;

    // The link is still a link, and the file it points to was leveled.
    EXPECT_TRUE (dir["link.wav"].isSymbolicLink());
    EXPECT_EQ (dir["link.wav"].getLinkedTarget(), dir["talk.wav"]);
    int format = 0;
    const auto after = readAudio (dir["talk.wav"], nullptr, &format);
    EXPECT_EQ (format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ (after.getNumSamples(), before.getNumSamples());
    // Finds the largest change in the first channel. The limit of 0.01 is about 328 steps of 16
    // bits, so dither or plain rewriting could not reach it; the level itself must have moved.
    float change = 0.0f;
    for (int i = 0; i < after.getNumSamples(); ++i)
        change = std::max (change, std::abs (after.getSample (0, i) - before.getSample (0, i)));
    EXPECT_GT (change, 0.01f) << "the file was leveled";
    EXPECT_EQ (broadcastDescription (dir["talk.wav"]), "Field recording");
    // Called for the format alone; the returned audio is not used.
    readAudio (dir["memo.flac"], nullptr, &format);
    EXPECT_EQ (format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    for (const auto* name : { "talk.wav", "memo.flac" })
    {
        EXPECT_EQ (tagOf (dir[name], SF_STR_TITLE), "Episode 12") << name;
        EXPECT_EQ (tagOf (dir[name], SF_STR_ARTIST), "Ann Example") << name;
        EXPECT_EQ (tagOf (dir[name], SF_STR_ALBUM), "Talks") << name;
    }
    // The word struct is needed because stat is also the name of the function called below.
    struct stat st
    {};
    ASSERT_EQ (::stat (dir["talk.wav"].getFullPathName().toRawUTF8(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds. Under the common umask of 022 a
    // newly made file would get 0644, so 0600 here and 0640 below show that the old modes were
    // carried over.
    EXPECT_EQ (st.st_mode & 0777, 0600u);
    ASSERT_EQ (::stat (dir["memo.flac"].getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_EQ (st.st_mode & 0777, 0640u);
    EXPECT_EQ (leftovers (dir.folder), 0);
}

TEST (CliFiles, PipesVersionNotesAndFoldersWorkAsAShellUserExpects)
{
    // All rows share this one folder, so their output names must differ, or a file left by an
    // earlier row could satisfy a later one.
    ScratchFolder dir;
    makeSource (dir, "src.wav", 2, 3.0);
    // The commands put this path in single quotes so that a build folder with spaces in its name
    // still works.
    const auto tool = juce::String (TARMENO_BINARY_DIR "/tarmeno");
    struct Row
    {
        const char* what;
        juce::String command;   // run by the shell in the folder; its standard output and error are kept
        int exitCode;
        const char* says;   // in what the command printed
        const char* file;   // a file it must have made with audio of src.wav's length, or empty
    };
    // A pipeline's exit code is that of its last command, here the tool's. In the first row
    // standard output goes into piped.wav, so the message must come on the error stream. The
    // script command gives the tool a terminal as its standard output, and its -e option passes
    // the tool's exit code on.
    const Row table[] = {
        { "a WAV stream through a pipe", "ffmpeg -v error -i src.wav -f wav - | '" + tool + "' - - > piped.wav", 0,
          "Leveled standard input (3.0 s, 48.0 kHz, stereo) into standard output", "piped.wav" },
        { "a FLAC stream in", "ffmpeg -v error -i src.wav -f flac - | '" + tool + "' --quiet - fromflac.flac", 0, "",
          "fromflac.flac" },
        { "audio is not written to a terminal", "script -qefc \"'" + tool + "' src.wav -\" /dev/null", 2,
          "will not write audio to a terminal", "" },
        { "the version", "'" + tool + "' --version", 0, "tarmeno " TARMENO_VERSION_STRING, "" },
        { "--target while the automatic target decides", "'" + tool + "' --target -20 src.wav target.wav", 0,
          "note: --target applies with --auto off", "target.wav" },
        { "a picture and a table into folders that are not there yet",
          "'" + tool + "' --quiet --plot pics/new/talk.png --gain-csv tables/ src.wav pictured.wav", 0, "",
          "pictured.wav" },
        { "one file that fails says so on one line", "'" + tool + "' missing.wav out.wav", 1,
          "Nothing leveled: missing.wav failed (see above)", "" },
    };
    // Three seconds at 48 kHz, 144000 frames; neither the pipes nor the conversion to FLAC may add
    // or lose any.
    const auto length = readAudio (dir["src.wav"]).getNumSamples();
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        const auto ran = runShell (dir.folder, row.command);
        const auto& said = ran.output;
        EXPECT_EQ (ran.exitCode, row.exitCode) << said;
        EXPECT_TRUE (said.contains (row.says)) << said;
        // An empty name means the row makes no audio file to measure.
        if (*row.file != 0)
        {
            EXPECT_EQ (readAudio (dir[row.file]).getNumSamples(), length);
        }
    }
    // The table has room for one audio file a row, so the picture and the table are checked here.
    // The folder given with a closing slash gets a file named after the input: src.wav gives
    // src.csv.
    EXPECT_TRUE (dir["pics/new/talk.png"].existsAsFile());
    EXPECT_TRUE (dir["tables/src.csv"].existsAsFile());
}
