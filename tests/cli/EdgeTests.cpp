// The built program at the edges, as a careless user or a hostile file meets it: samples that are not numbers,
// rates and channel counts the meter cannot take, inputs that are not files, outputs that are inputs under
// another name, in-place files that are linked, protected or locked, names of any bytes and length, and
// signals while it waits on a pipe. Every run goes through the shell with a time limit, so a hang fails the
// test (exit status 124) instead of stalling the suite.
#include "CliFixture.h"

#include "tools/cli/io/Paths.h"

#include <juce_graphics/juce_graphics.h>

#include <limits>
#include <sys/stat.h>

using namespace cli_testing;

namespace
{
const juce::String tool = TARMENO_BINARY_DIR "/tarmeno";

/** A 32-bit float WAV holding `samples` (frames of `channels`, interleaved), as an editor that kept NaNs in
    a float file would have written it. */
void writeFloatWav (const juce::File& file, const std::vector<float>& samples, int channels = 1)
{
    const int frames = (int) samples.size() / channels;
    juce::AudioBuffer<float> buffer (channels, frames);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buffer.setSample (c, i, samples[(size_t) (i * channels + c)]);
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (file.createOutputStream().release(), 48000.0, (unsigned int) channels, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (buffer, 0, frames);
}

/** One second of a tone with `bad` every 97 samples. */
std::vector<float> toneWith (float bad)
{
    std::vector<float> s (48000);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = i % 97 == 0 ? bad : 0.1f * std::sin (0.05f * (float) i);
    return s;
}

/** Runs a shell command in `folder` under a time limit of `seconds`; 124 means it hung. */
ToolRun limited (const juce::File& folder, const juce::String& command, int seconds = 60)
{
    return runShell (folder,
                     "timeout -s KILL " + juce::String (seconds) + " sh -c '" + command.replace ("'", "'\\''") + "'");
}

juce::String quoted (const juce::String& s)
{
    return "\"" + s + "\"";
}
}   // namespace

//==============================================================================
TEST (CliEdges, HostileInputsAreRefusedOrMendedAndNeverCrashOrHang)
{
    ScratchFolder dir;
    writeRecording (dir["src.wav"], { { -20, 3 } });
    writeFloatWav (dir["nan.wav"], toneWith (std::numeric_limits<float>::quiet_NaN()));
    writeFloatWav (dir["inf.wav"], toneWith (-std::numeric_limits<float>::infinity()));
    writeFloatWav (dir["huge.wav"], toneWith (std::numeric_limits<float>::max()));
    const auto t = quoted (tool);
    struct Row
    {
        const char* what;
        juce::String command;   // in the folder, through the shell
        int exitCode;
        const char* says;      // on either stream
        const char* decodes;   // a file ffmpeg must decode afterwards, or empty
    };
    const Row table[] = {
        { "NaN into MP3", t + " nan.wav nan.mp3", 0, "samples were not numbers or infinite", "nan.mp3" },
        { "infinity into Opus", t + " inf.wav inf.opus", 0, "samples were not numbers or infinite", "inf.opus" },
        { "the largest float into MP3", t + " huge.wav huge.mp3", 0, "Leveled", "huge.mp3" },
        { "NaN into Ogg Vorbis", t + " nan.wav nan.ogg", 0, "samples were not numbers or infinite", "nan.ogg" },
        { "NaN into 16-bit FLAC", t + " --bits 16 nan.wav nan.flac", 0, "samples were not numbers", "nan.flac" },
        { "NaN kept out of a float WAV", t + " nan.wav nanout.wav", 0, "written as silence", "nanout.wav" },
        { "NaN into MP3 with a loudness target", t + " --loudness -16 nan.wav deliv.mp3", 0, "Leveled", "deliv.mp3" },
        { "a batch goes on past a file with NaN",
          "mkdir -p b && cp nan.wav src.wav huge.wav b/ && " + t + " --format mp3 -o out b", 0, "Leveled 3 of 3",
          "out/nan.mp3" },
        { "16 Hz", "sox -n -r 16 -b 16 r16.wav synth 100 sine 3 && " + t + " r16.wav o16.wav", 1,
          "has a sample rate of 16 Hz; this tool levels rates from 8 to 768 kHz", "" },
        { "4 kHz", "sox -n -r 4000 -b 16 r4k.wav synth 1 sine 300 && " + t + " r4k.wav o4k.wav", 1,
          "has a sample rate of 4000 Hz", "" },
        { "8 kHz telephone speech is leveled",
          "sox -n -r 8000 -b 16 r8k.wav synth 2 pinknoise && " + t + " r8k.wav o8k.wav", 0, "Leveled r8k.wav",
          "o8k.wav" },
        { "65 channels", "sox -n -r 48000 -c 65 -b 16 c65.wav synth 0.5 sine 300 && " + t + " c65.wav o65.wav", 1,
          "has 65 channels; this tool levels up to 64", "" },
        { "a named pipe as input", "mkfifo fifo.wav && " + t + " fifo.wav ofifo.wav", 1,
          "fifo.wav: is a named pipe, not a regular file", "" },
        { "a named pipe in place", t + " --in-place fifo.wav", 1, "is a named pipe", "" },
        { "a device as input", t + " /dev/zero odev.wav", 1, "is a device, not a regular file", "" },
        { "text on standard input is refused before it is spooled",
          "yes not-audio | head -c 50000000 | " + t + " - ostdin.wav", 1,
          "standard input: is not an audio file this tool reads", "" },
        { "--loudness on a file too short to measure",
          "sox -n -r 48000 -b 16 short.wav synth 0.3 pinknoise && " + t + " --loudness -16 short.wav oshort.wav", 0,
          "its loudness cannot be measured", "oshort.wav" },
        { "an ID3 tag of 18 MB in front of an MP3",
          "printf 'ID3\\003\\000\\000\\011\\000\\000\\000' > big.mp3 && head -c 18874368 /dev/zero >> big.mp3 && "
          "ffmpeg -v error -i src.wav -c:a libmp3lame -id3v2_version 0 plain.mp3 && cat plain.mp3 >> big.mp3 && " +
              t + " big.mp3 obig.wav",
          0, "its ID3 tag of 18.0 MB was not read (tags over 16 MB are left out)", "obig.wav" },
        { "a FLAC this tool cannot read is not suggested as its own conversion",
          "printf 'fLaC0000000000000000' > bad.flac && " + t + " bad.flac obad.wav", 1,
          "ffmpeg -i \"bad.flac\" \"bad.wav\"", "" },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        const auto ran = limited (dir.folder, row.command + " 2>&1");
        EXPECT_EQ (ran.exitCode, row.exitCode) << ran.output << ran.ended;
        EXPECT_TRUE (ran.output.contains (row.says)) << ran.output;
        EXPECT_FALSE (ran.output.contains ("Assertion")) << ran.output;
        if (*row.decodes != 0)
        {
            const auto decoded = runShell (dir.folder, "ffmpeg -v error -i " + juce::String (row.decodes) +
                                                           " -f f32le - | od -An -f | grep -ci 'nan\\|inf'");
            EXPECT_EQ (decoded.output.trim(), "0") << row.decodes << " decodes to non-finite samples";
            EXPECT_GT (dir[row.decodes].getSize(), 1000);
        }
        EXPECT_EQ (leftovers (dir.folder), 0);
    }
}

//==============================================================================
TEST (CliEdges, NothingIsOverwrittenThatWasNotNamedAsAnOutput)
{
    ScratchFolder dir;
    writeRecording (dir["in.wav"], { { -20, 3 } });
    const auto original = bytesOf (dir["in.wav"]);
    const auto t = quoted (tool);
    struct Row
    {
        const char* what;
        juce::String command;
        int exitCode;
        const char* says;
    };
    const Row table[] = {
        { "a picture named as the input", t + " --force --plot in.wav in.wav out.wav", 1,
          "which is the input in.wav (give the picture or table another name)" },
        { "a table named as the input", t + " --force --gain-csv in.wav in.wav out.wav", 1,
          "which is the input in.wav" },
        { "a picture that is a hard link to the input",
          "ln -f in.wav hard.png && " + t + " --force --plot hard.png in.wav out.wav", 1, "which is the input in.wav" },
        { "a table that is a symbolic link to the input",
          "ln -sf in.wav soft.csv && " + t + " --force --gain-csv soft.csv in.wav out.wav", 1, "which is the input" },
        { "--force never replaces a named pipe", "mkfifo pipe.wav && " + t + " --force in.wav pipe.wav", 1,
          "will not replace" },
        { "--force never replaces a device behind a link",
          "ln -sf /dev/null null.wav && " + t + " --force in.wav null.wav", 1, "will not replace" },
        { "--force never replaces a named pipe as a picture",
          "mkfifo pipe.png && " + t + " --force --plot pipe.png in.wav out2.wav", 1, "will not replace" },
        { "standard output closed", t + " in.wav - 2>said.txt >&-; s=$?; cat said.txt; exit $s", 2,
          "standard output is closed" },
        { "standard output open only for reading", t + " in.wav - 2>said.txt 1<in.wav; s=$?; cat said.txt; exit $s", 2,
          "standard output is closed or not open for writing" },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        const auto ran = limited (dir.folder, row.command + " 2>&1");
        EXPECT_EQ (ran.exitCode, row.exitCode) << ran.output << ran.ended;
        EXPECT_TRUE (ran.output.contains (row.says)) << ran.output;
        EXPECT_EQ (bytesOf (dir["in.wav"]), original);
        EXPECT_EQ (leftovers (dir.folder), 0);
    }
    struct stat st
    {};
    ASSERT_EQ (::lstat (dir["pipe.wav"].getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_TRUE (S_ISFIFO (st.st_mode));
    ASSERT_EQ (::lstat (dir["null.wav"].getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_TRUE (S_ISLNK (st.st_mode));
}

TEST (CliEdges, SkipExistingDrawsThePicturesAStoppedBatchLeftUndrawn)
{
    // A batch killed after a file's audio was renamed into place but before its picture was: the next run with
    // --skip-existing draws it (and removes the dead run's temporary) instead of counting the file as done.
    ScratchFolder dir;
    dir["in"].createDirectory();
    writeRecording (dir["in/a.wav"], { { -20, 2 } });
    writeRecording (dir["in/b.wav"], { { -26, 2 } });
    ASSERT_EQ (runTool (dir.folder, { "--quiet", "-o", "out", "--plot", "pics", "in" }, true).exitCode, 0);
    ASSERT_TRUE (dir["pics/a.png"].deleteFile());
    const auto stale = dir["pics/.a.png.tarmeno-3999999-0.tmp"];
    ASSERT_TRUE (stale.replaceWithText ("half a picture"));

    const auto ran = runTool (dir.folder, { "--skip-existing", "-o", "out", "--plot", "pics", "in" });
    EXPECT_EQ (ran.exitCode, 0) << ran.output;
    EXPECT_TRUE (ran.output.contains ("Leveled 1 of 2 files")) << ran.output;
    EXPECT_TRUE (ran.output.contains ("1 skipped")) << ran.output;
    EXPECT_TRUE (juce::PNGImageFormat().loadFrom (dir["pics/a.png"]).isValid());
    EXPECT_FALSE (stale.exists());
}

//==============================================================================
TEST (CliEdges, InPlaceKeepsAttributesAndRefusesLinkedOrProtectedFilesUnlessForced)
{
    ScratchFolder dir;
    const auto t = quoted (tool);
    struct Row
    {
        const char* what;
        juce::String command;   // makes f.wav's case, then levels it in place
        int exitCode;
        const char* says;
        bool replaced;       // whether f.wav holds new audio afterwards
        const char* after;   // a shell check that must print "yes" afterwards, or empty
    };
    const Row table[] = {
        { "extended attributes and an ACL are kept",
          "setfattr -n user.note -v keep f.wav && setfacl -m u:nobody:r f.wav && " + t + " --in-place f.wav", 0, "",
          true,
          "getfattr -n user.note --only-values f.wav | grep -qx keep && getfacl -c f.wav | grep -q '^user:nobody:r--' "
          "&& echo yes" },
        { "a hard-linked file is refused", "ln f.wav other.wav && " + t + " --in-place f.wav", 1,
          "has 2 names (hard links)", false, "cmp -s f.wav other.wav && echo yes" },
        { "a hard-linked file with --force", "ln f.wav other.wav && " + t + " --force --in-place f.wav", 0,
          "had 2 names (hard links)", true, "" },
        { "a write-protected file is refused", "chmod 444 f.wav && " + t + " --in-place f.wav", 1, "is write-protected",
          false, "" },
        { "a write-protected file with --force keeps its permissions",
          "chmod 444 f.wav && " + t + " --force --in-place f.wav", 0, "was write-protected", true,
          "test \"$(stat -c %a f.wav)\" = 444 && echo yes" },
        { "a file another run is leveling", "flock f.wav sleep 5 & sleep 0.5; " + t + " --in-place f.wav", 1,
          "is being leveled by another run", false, "" },
        { "an output another run is writing",
          "cp f.wav g.wav; flock g.wav sleep 5 & sleep 0.5; " + t + " --force f.wav g.wav", 1,
          "is being written by another run", false, "" },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        runShell (dir.folder, "rm -f *.wav");
        writeRecording (dir["f.wav"], { { -30, 2 }, { -14, 2 } });
        const auto before = bytesOf (dir["f.wav"]);
        const auto ran = limited (dir.folder, row.command + " 2>&1");
        EXPECT_EQ (ran.exitCode, row.exitCode) << ran.output << ran.ended;
        EXPECT_TRUE (ran.output.contains (row.says)) << ran.output;
        EXPECT_EQ (bytesOf (dir["f.wav"]) != before, row.replaced);
        if (*row.after != 0)
        {
            EXPECT_EQ (runShell (dir.folder, row.after).output.trim(), "yes") << row.after;
        }
        EXPECT_EQ (leftovers (dir.folder), 0);
    }
}

TEST (CliEdges, TwoRunsOnOneOutputNeverBothReportSuccess)
{
    // Long enough that the two runs overlap: whichever renames its output into place first wins, the other is
    // refused (or, if it started after the first had finished, finds the output there).
    ScratchFolder dir;
    writeRecording (dir["a.wav"], { { -20, 60 } });
    writeRecording (dir["b.wav"], { { -30, 60 } });
    const auto t = quoted (tool);
    const auto ran = limited (dir.folder, t + " a.wav out.wav > a.txt 2>&1 & " + t +
                                              " b.wav out.wav > b.txt 2>&1 & wait %1; echo $?; wait %2; echo $?");
    const auto statuses = juce::StringArray::fromLines (ran.output.trim());
    ASSERT_EQ (statuses.size(), 2) << ran.output;
    EXPECT_EQ ((statuses[0] == "0" ? 1 : 0) + (statuses[1] == "0" ? 1 : 0), 1) << ran.output;
    const auto said = dir["a.txt"].loadFileAsString() + dir["b.txt"].loadFileAsString();
    EXPECT_TRUE (said.contains ("was made by another run meanwhile") || said.contains ("exists")) << said;
    EXPECT_GT (readAudio (dir["out.wav"]).getNumSamples(), 48000 * 59);
    EXPECT_EQ (leftovers (dir.folder), 0);
}

//==============================================================================
TEST (CliEdges, EveryWaitOnAPipeEndsOnTheFirstSignal)
{
    ScratchFolder dir;
    writeRecording (dir["long.wav"], { { -20, 20 } });
    const auto t = quoted (tool);
    struct Row
    {
        const char* what;
        juce::String feeder;   // what standard input comes from, or empty
        juce::String args;     // the program's arguments and redirections
        juce::String then;     // a command run once the program is started, or empty
        const char* signal;
        int status;   // 128 + the signal
    };
    const Row table[] = {
        { "standard input that never sends a byte", "sleep 30 2>/dev/null", "- out1.wav", "", "INT", 130 },
        { "standard input that stops midway", "(head -c 100000 long.wav; sleep 30) 2>/dev/null", "- out2.wav", "",
          "TERM", 143 },
        { "standard output nobody reads", "", "long.wav - > p", "exec 4<p", "HUP", 129 },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        // The program runs in the background of a group that notes its process ID and, once it ends, its exit
        // status; its standard input is taken from the group's (fd 3), as a background command's would be
        // /dev/null.
        const auto group = "{ " + t + " " + row.args + " 0<&3 2>err.txt & echo $! > pid; wait $!; echo $? > status; }";
        const auto start =
            row.feeder.isEmpty() ? "mkfifo p; " + group + " 3</dev/null &" : row.feeder + " | " + group + " 3<&0 &";
        const auto ran = limited (dir.folder,
                                  start + (row.then.isEmpty() ? juce::String() : " " + row.then + ";") +
                                      " sleep 2; kill -" + row.signal +
                                      " $(cat pid); for i in $(seq 100); do test -s status && break; sleep 0.1; done;"
                                      " cat status err.txt",
                                  40);
        const auto lines = juce::StringArray::fromLines (ran.output.trim());
        ASSERT_FALSE (lines.isEmpty()) << ran.ended;
        EXPECT_EQ (lines[0], juce::String (row.status)) << ran.output;
        EXPECT_TRUE (ran.output.contains ("interrupted by SIG" + juce::String (row.signal))) << ran.output;
        EXPECT_EQ (leftovers (dir.folder), 0);
        runShell (dir.folder, "rm -f p pid status out*.wav");
    }
}

//==============================================================================
TEST (CliEdges, NamesAreBytesWhateverTheirEncodingOrLength)
{
    ScratchFolder dir;
    writeRecording (dir["in.wav"], { { -20, 2 } });
    // 250 bytes in all: the longest names a folder takes leave no room for a temporary's usual name.
    const auto longName = juce::String::repeatedString ("n", 246) + ".wav";
    const auto umlauts = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa4"), 120) + "ab.wav";
    for (const auto& name : { longName, umlauts })
    {
        SCOPED_TRACE (name.getNumBytesAsUTF8());
        const auto picture = "pics/" + name.upToLastOccurrenceOf (".", false, false) + ".png";
        const auto ran = runTool (dir.folder, { "--plot", picture, "in.wav", name }, true);
        EXPECT_EQ (ran.exitCode, 0) << ran.output;
        EXPECT_GT (readAudio (dir[name]).getNumSamples(), 0);
        EXPECT_TRUE (dir[picture].existsAsFile());
        // Again over the file that is there now, and in place.
        EXPECT_EQ (runTool (dir.folder, { "--force", "in.wav", name }, true).exitCode, 0);
        EXPECT_EQ (runTool (dir.folder, { "--in-place", name }, true).exitCode, 0);
        EXPECT_EQ (leftovers (dir.folder), 0);
    }
    // One byte more than a folder takes: refused before any work, saying why (not "disk full").
    const auto tooLong = juce::String::repeatedString ("n", 252) + ".wav";
    const auto refused = runTool (dir.folder, { "in.wav", tooLong }, true);
    EXPECT_EQ (refused.exitCode, 1);
    EXPECT_TRUE (refused.output.contains ("its name is 256 bytes long, and its folder takes names of up to 255"))
        << refused.output;
    EXPECT_EQ (leftovers (dir.folder), 0);

    // Latin-1 names, as old recorders and other systems write them: not UTF-8, and still the user's files.
    const auto t = quoted (tool);
    const auto latin = [] (const char* octal)
    {
        return juce::String ("\"$(printf '") + octal + "')\"";
    };
    struct Row
    {
        const char* what;
        juce::String command;
        juce::String made;   // a file that must be there afterwards
    };
    const Row table[] = {
        { "a folder's file",
          "mkdir -p latin && cp in.wav latin/" + latin ("caf\\351.wav") + " && " + t + " -o out latin",
          "out/" + latin ("caf\\351.wav") },
        { "an OUTPUT", t + " in.wav " + latin ("sortie\\351.wav"), latin ("sortie\\351.wav") },
        { "in place, with a picture",
          t + " --in-place --plot " + latin ("image\\351.png") + " " + latin ("sortie\\351.wav"),
          latin ("image\\351.png") },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.what);
        const auto ran = limited (dir.folder, row.command + " 2>&1");
        EXPECT_EQ (ran.exitCode, 0) << ran.output;
        EXPECT_FALSE (ran.output.contains ("not audio")) << ran.output;
        EXPECT_EQ (runShell (dir.folder, "test -s " + row.made + " && echo yes").output.trim(), "yes") << ran.output;
        EXPECT_EQ (leftovers (dir.folder), 0);
    }
}

TEST (CliEdges, EveryNameComesBackAsItsOwnBytes)
{
    // Valid UTF-8 is carried as itself; anything else (stray bytes, cut sequences, overlong forms, surrogates,
    // the carrier characters themselves) still comes back byte for byte.
    const std::vector<std::string> named = {
        "plain.wav",
        "caf\xe9.wav",
        "\xc3\xa4\xc3\xb6.wav",
        "cut\xc3",
        "\xc0\x80overlong",
        "\xed\xa0\x80surrogate",
        "\xf4\x8f\xbb\xa9"
        "carrier",
        "\xf4\x90\x80\x80"
        "beyond",
        "\xff\xfe",
    };
    for (const auto& bytes : named)
        EXPECT_EQ (cli::bytesOf (cli::textFromBytes (bytes.c_str())), bytes);
    EXPECT_EQ (cli::textFromBytes ("\xc3\xa4.wav"), juce::String::fromUTF8 ("\xc3\xa4.wav"));

    const auto seed = juce::Time::currentTimeMillis();
    SCOPED_TRACE ("seed " + juce::String (seed));
    juce::Random random (seed);
    for (int round = 0; round < 2000; ++round)
    {
        std::string bytes ((size_t) random.nextInt (40), ' ');
        for (auto& b : bytes)
            b = (char) (1 + random.nextInt (255));   // any byte but the terminating zero
        ASSERT_EQ (cli::bytesOf (cli::textFromBytes (bytes.c_str())), bytes);
    }
}
