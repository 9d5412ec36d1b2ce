// The built program as a user runs it: batches, reports, pictures and its one-line errors.
#include "CliFixture.h"

#include "zem/Palette.h"

#include <juce_graphics/juce_graphics.h>

using namespace cli_testing;

namespace
{
/** What the program said on its error stream, without the framework's version banner of debug builds. */
juce::StringArray errorLines (const ToolRun& run)
{
    // Both callers start their run with runTool's last argument set to true, because they look for
    // the program's "tarmeno: " error lines in this text.
    return linesOf (run.output);
}

/** Three short recordings at different levels, one per rate and layout the tool must take. */
void writeBatch (const ScratchFolder& dir)
{
    dir["in"].createDirectory();
    // The passages of a.wav and of b.wav add up to 7 s (3 + 4 and 4 + 3). The JSON test depends on
    // that sum for its duration and its row count, so a changed length here must be changed there
    // too.
    writeRecording (dir["in/a.wav"], { { -18, 3 }, { -34, 4 } }, 48000.0, 1, 1);
    writeRecording (dir["in/b.wav"], { { -30, 4 }, { -20, 3 } }, 44100.0, 2, 2);
    // The middle second at -300 dB is silence for practical purposes, so this file, 6 s in all,
    // has a gap between two passages of speech level.
    writeRecording (dir["in/c.wav"], { { -26, 2 }, { -300, 1 }, { -16, 3 } }, 32000.0, 1, 3);
}
}   // namespace

TEST (CliTool, BatchWithABrokenFileLevelsTheOthersAndFails)
{
    ScratchFolder dir;
    writeBatch (dir);
    // The name ends like a recording but the content is text, so the folder scan picks the file up
    // and the failure comes when it is read.
    dir["in/broken.wav"].replaceWithText ("this is not audio");

    const auto run = runTool (dir.folder, { "--quiet", "-o", "out", "in" }, true);
    EXPECT_EQ (run.exitCode, 1);
    const auto lines = errorLines (run);
    // Exactly one line also shows that the three files that succeeded said nothing under --quiet.
    ASSERT_EQ (lines.size(), 1) << run.output;
    EXPECT_TRUE (lines[0].startsWith ("tarmeno: in/broken.wav: ")) << lines[0];

    // Leveling may change gain but not length: a.wav must come out with 7 * 48000 = 336000 samples
    // and c.wav with 6 * 32000 = 192000.
    for (const auto* name : { "a.wav", "b.wav", "c.wav" })
        EXPECT_EQ (readAudio (dir["out"].getChildFile (name)).getNumSamples(),
                   readAudio (dir["in"].getChildFile (name)).getNumSamples())
            << name;
    EXPECT_FALSE (dir["out/broken.wav"].exists());
    // The count includes names that begin with a dot, as the program's temporary files do, so a
    // leftover one would make it 4.
    EXPECT_EQ (dir["out"].getNumberOfChildFiles (juce::File::findFiles, "*"), 3) << "no temporary file was left";
}

TEST (CliTool, ParallelAndSerialBatchesWriteIdenticalFiles)
{
    ScratchFolder dir;
    writeBatch (dir);
    // A fourth input gives each of four jobs a file to work on, and adds a high rate in stereo.
    writeRecording (dir["in/d.wav"], { { -22, 5 } }, 96000.0, 2, 4);
    for (const auto* jobs : { "1", "4" })
    {
        // The number of jobs is part of both folder names, so the second run neither meets the
        // first one's outputs nor replaces what it is compared with.
        const auto run =
            runTool (dir.folder, { "--quiet", "--jobs", jobs, "--range", "6", "-o", juce::String ("out") + jobs,
                                   "--gain-csv", juce::String ("csv") + jobs, "in" });
        ASSERT_EQ (run.exitCode, 0) << run.output;
    }
    for (const auto* name : { "a.wav", "b.wav", "c.wav", "d.wav" })
    {
        const auto serial = bytesOf (dir["out1"].getChildFile (name));
        // Two empty results would compare as equal too, so the size is checked before the bytes
        // are.
        EXPECT_GT (serial.getSize(), 1000u) << name;
        EXPECT_EQ (serial, bytesOf (dir["out4"].getChildFile (name))) << name;
        const auto csv = juce::String (name).replace (".wav", ".csv");
        EXPECT_EQ (bytesOf (dir["csv1"].getChildFile (csv)), bytesOf (dir["csv4"].getChildFile (csv))) << csv;
    }
}

TEST (CliTool, JsonReportIsValidAndComplete)
{
    ScratchFolder dir;
    writeBatch (dir);
    // The inputs are named one by one, not as a folder, because a missing file can be reported
    // only if it is asked for.
    const auto run =
        runTool (dir.folder, { "--json", "--target", "-20", "--auto", "off", "-o", "out", "--plot", "pictures",
                               "--gain-csv", "curves", "in/a.wav", "in/b.wav", "in/missing.wav" });
    EXPECT_EQ (run.exitCode, 1);
    juce::var report;
    // The whole output has to parse, so a summary or progress line mixed into it would fail here.
    ASSERT_TRUE (juce::JSON::parse (run.output, report).wasOk()) << run.output;

    EXPECT_EQ ((int) report["succeeded"], 2);
    EXPECT_EQ ((int) report["failed"], 1);
    EXPECT_EQ ((int) report["settings"]["blockSize"], 512);
    const auto parameters = report["settings"]["parameters"];
    // Going through the program's own parameter list means a newly added parameter is checked
    // without a change here. An absent key gives a void value, and a number written without a
    // decimal point parses as an integer; both fail isDouble.
    for (const auto* spec : parameters::all)
        EXPECT_TRUE (parameters[spec->id].isDouble()) << spec->id;
    EXPECT_DOUBLE_EQ ((double) parameters[parameters::target.id], -20.0);
    EXPECT_DOUBLE_EQ ((double) parameters[parameters::autoTarget.id], 0.0);

    const auto* files = report["files"].getArray();
    ASSERT_NE (files, nullptr);
    // The entries follow the order of the arguments: 0 is the mono a.wav, 1 the stereo b.wav and 2
    // the missing file. The checks below index by that order.
    ASSERT_EQ (files->size(), 3);
    for (int i = 0; i < 2; ++i)
    {
        const auto& f = (*files)[i];
        SCOPED_TRACE (f["input"].toString().toStdString());
        EXPECT_TRUE ((bool) f["ok"]);
        EXPECT_TRUE (f["error"].isVoid());
        EXPECT_TRUE (juce::File (f["output"].toString()).existsAsFile());
        EXPECT_TRUE (juce::File (f["plot"].toString()).existsAsFile());
        EXPECT_TRUE (juce::File (f["gainCsv"].toString()).existsAsFile());
        EXPECT_NEAR ((double) f["seconds"], 7.0, 1.0e-9);
        EXPECT_EQ ((int) f["channels"], i == 0 ? 1 : 2);
        for (const auto* when : { "before", "after" })
            for (const auto* key : { "integratedLufs", "loudnessRangeLu", "truePeakDbtp", "samplePeakDbfs",
                                     "shortTermSpreadLu", "speechSeconds" })
                EXPECT_TRUE (f[when][key].isDouble()) << when << " " << key;
        // The input passages lie 16 dB apart in a.wav and 10 dB apart in b.wav, so leveling has a
        // clear spread to reduce.
        EXPECT_LT ((double) f["after"]["shortTermSpreadLu"], (double) f["before"]["shortTermSpreadLu"]);

        // The gain table has a row per 50 ms.
        const auto rows =
            juce::StringArray::fromLines (juce::File (f["gainCsv"].toString()).loadFileAsString().trimEnd());
        // One heading line plus 7 s at 20 rows a second makes 141. Without trimEnd above, a final
        // line break would count as one more, empty row.
        EXPECT_EQ (rows.size(), 1 + 7 * 20);
    }
    const auto& missing = (*files)[2];
    EXPECT_FALSE ((bool) missing["ok"]);
    EXPECT_TRUE (missing["error"].toString().contains ("does not exist"));
    EXPECT_TRUE (missing["before"].isVoid());
}

TEST (CliTool, PlotDecodesWithTheAskedSizeInThePalette)
{
    ScratchFolder dir;
    writeBatch (dir);
    const auto run = runTool (
        dir.folder, { "--quiet", "--plot", "talk.png", "--width", "800", "--height", "300", "in/a.wav", "out.wav" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto image = juce::ImageFileFormat::loadFrom (dir["talk.png"]);
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 800);
    EXPECT_EQ (image.getHeight(), 300);
    EXPECT_EQ (image.getPixelAt (2, 2), zem::kBg);

    // The output line is cyan and the target is orange somewhere in the plot.
    int cyan = 0, orange = 0;
    // The bounds fit the 800 by 300 picture asked for above and leave out its top and side
    // margins, so colours there are not counted. Another size needs other bounds.
    for (int y = 40; y < 300; ++y)
        for (int x = 60; x < 780; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            cyan += c == zem::kCyan ? 1 : 0;
            // Cyan must match exactly, while orange may be off by less than 40 summed over the
            // three channels: 13 + 13 + 13 = 39 still counts, 14 + 13 + 13 = 40 does not.
            orange += std::abs (c.getRed() - zem::kOrange.getRed()) +
                                  std::abs (c.getGreen() - zem::kOrange.getGreen()) +
                                  std::abs (c.getBlue() - zem::kOrange.getBlue()) <
                              40
                          ? 1
                          : 0;
        }
    EXPECT_GT (cyan, 200);
    EXPECT_GT (orange, 50);
}

TEST (CliTool, InPlaceReplacesEveryInputAndNothingElse)
{
    ScratchFolder dir;
    writeBatch (dir);
    const auto a = bytesOf (dir["in/a.wav"]);
    const auto b = bytesOf (dir["in/b.wav"]);
    const auto run = runTool (dir.folder, { "--quiet", "--in-place", "in/a.wav", "in/b.wav" });
    ASSERT_EQ (run.exitCode, 0);
    EXPECT_NE (bytesOf (dir["in/a.wav"]), a);
    EXPECT_NE (bytesOf (dir["in/b.wav"]), b);
    // The third file is c.wav, which was not named on the command line; a backup or temporary file
    // would raise the count.
    EXPECT_EQ (dir["in"].getNumberOfChildFiles (juce::File::findFiles, "*"), 3);
}

TEST (CliTool, EveryMistakeGetsOneLineAndANonZeroExit)
{
    ScratchFolder dir;
    writeRecording (dir["in.wav"], { { -20, 1 } });
    dir["taken.wav"].replaceWithText ("keep me");
    dir["notes.txt"].replaceWithText ("not audio");
    dir["plain-file"].replaceWithText ("a file, so no folder can be made under it");
    const auto input = bytesOf (dir["in.wav"]);

    struct Row
    {
        juce::StringArray args;
        int exitCode;
        const char* says;
    };
    // Exit code 2 marks a mistake in the command line itself, 1 a file or folder that could not be
    // used. The rows share one folder, so none may create out.wav: a later row would then be
    // refused because it exists, not for its own mistake.
    const Row table[] = {
        { { "missing.wav", "out.wav" }, 1, "missing.wav: does not exist" },
        { { "--volume", "3", "in.wav", "out.wav" }, 2, "unknown option --volume" },
        { { "--loudness", "3", "in.wav", "out.wav" }, 2, "--loudness must be a number from -40 to -5" },
        { { "-x", "in.wav", "out.wav" }, 2, "unknown option -x" },
        { { "--tol", "9", "in.wav", "out.wav" }, 2, "--tol must be from 0 to 8" },
        { { "--speed", "fast", "in.wav", "out.wav" }, 2, "--speed must be a number" },
        { { "--auto", "maybe", "in.wav", "out.wav" }, 2, "--auto must be on or off" },
        { { "--block", "0", "in.wav", "out.wav" }, 2, "--block must be a whole number from 1 to 65536" },
        { { "--width", "20", "--plot", "p.png", "in.wav", "out.wav" }, 2, "--width must be a whole number" },
        { { "--target" }, 2, "--target needs a value" },
        { { "in.wav" }, 2, "missing OUTPUT" },
        { { "in.wav", "a.wav", "b.wav" }, 2, "too many files" },
        { { "--in-place", "-o", "x", "in.wav" }, 2, "exclude each other" },
        { { "in.wav", "taken.wav" }, 1, "exists (use --force to replace it)" },
        { { "--force", "in.wav", "in.wav" }, 1, "use --in-place" },
        { { "notes.txt", "out.wav" }, 1, "notes.txt: is not an audio file" },
        { { "-o", "plain-file/out", "in.wav" }, 1, "cannot create the output folder" },
        { { "--plot", "taken.wav", "in.wav", "out2.wav" }, 1, "taken.wav exists" },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.args.joinIntoString (" ").toStdString());
        const auto run = runTool (dir.folder, row.args, true);
        EXPECT_EQ (run.exitCode, row.exitCode) << run.ended;
        const auto lines = errorLines (run);
        // A single line means that a wrong option does not bring up the usage text as well.
        ASSERT_EQ (lines.size(), 1) << run.output;
        EXPECT_TRUE (lines[0].startsWith ("tarmeno: ")) << lines[0];
        EXPECT_TRUE (lines[0].contains (row.says)) << lines[0];
    }
    // Checked once after all rows: the refused runs, including the one with --force and the input
    // as its own output, must have left the existing files as they were.
    EXPECT_EQ (dir["taken.wav"].loadFileAsString(), "keep me");
    EXPECT_EQ (bytesOf (dir["in.wav"]), input);
    EXPECT_FALSE (dir["out.wav"].exists());
}

TEST (CliTool, OneFileWorksAsBeforeAndReportsItsLoudness)
{
    ScratchFolder dir;
    writeRecording (dir["in.wav"], { { -20, 4 }, { -32, 4 } });
    const auto run = runTool (dir.folder, { "in.wav", "out.wav" });
    ASSERT_EQ (run.exitCode, 0);
    // Only the beginning is compared, since the loudness table follows in the same output. The 8.0
    // s are the two passages of 4 s.
    EXPECT_TRUE (
        run.output.startsWith ("Leveled in.wav (8.0 s, 48.0 kHz, mono) into " + dir["out.wav"].getFullPathName()))
        << run.output;
    EXPECT_TRUE (run.output.contains ("LOUDNESS LUFS"));
    EXPECT_EQ (readAudio (dir["out.wav"]).getNumSamples(), 8 * 48000);

    const auto help = runTool (dir.folder, { "--help" });
    EXPECT_EQ (help.exitCode, 0);
    for (const auto* option :
         { "--out DIR", "--in-place", "--json", "--plot PATH", "--gain-csv PATH", "--jobs N", "--width N" })
        EXPECT_TRUE (help.output.contains (option)) << option;
}
