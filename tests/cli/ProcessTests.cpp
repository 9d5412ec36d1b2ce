// The built program as a user meets it at the terminal: the demo it levels without arguments, Ctrl-C in the
// middle of a file, bypass, two inputs that would write one file, the closing summary and the progress bars.
#include "CliFixture.h"

#include "tools/cli/command/Run.h"

#include <csignal>
#include <limits>

using namespace cli_testing;

namespace
{
const juce::String tool = TARMENO_BINARY_DIR "/tarmeno";

/** The program started in the background with its error stream going to a file; ended if still running. */
support::ChildProcess background (const juce::StringArray& args, const juce::File& errors)
{
    std::vector<std::string> argv { tool.toStdString() };
    for (const auto& a : args)
        argv.push_back (a.toStdString());
    return support::ChildProcess (
        { argv, support::Stream::discarded(), support::Stream::toFile (errors.getFullPathName().toStdString()), {} });
}

/** Runs the program with its error stream on a terminal (through script(1)); returns what the terminal got. */
juce::String onATerminal (const juce::File& folder, const juce::String& args)
{
    const auto command = "cd '" + folder.getFullPathName() + "' && '" + tool + "' " + args + " >/dev/null";
    const auto finished = support::run ({ { "script", "-qefc", command.toStdString(), "/dev/null" },
                                          support::Stream::captured(),
                                          support::Stream::captured(),
                                          {} });
    return juce::String::fromUTF8 (finished.said.data(), (int) finished.said.size());
}

/** The largest difference between two recordings' samples; infinite if their shapes differ. */
float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return std::numeric_limits<float>::infinity();
    float largest = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return largest;
}

bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}
}   // namespace

//==============================================================================
TEST (CliProcess, WithoutArgumentsItLevelsTheDemoClipIntoTheWorkingFolder)
{
    ScratchFolder dir;
    const auto run = runTool (dir.folder, {});
    EXPECT_EQ (run.exitCode, 0);
    const auto demo = dir["tarmeno-demo.wav"];
    const auto lines = linesOf (run.output);
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_TRUE (lines[0].startsWith ("Leveled the demo voice clip (")) << lines[0];
    EXPECT_TRUE (lines[0].endsWith (") into " + demo.getFullPathName())) << lines[0];

    // The same audio as leveling the clip the program was built with, given as a file.
    const juce::File clip (TARMENO_SOURCE_DIR "/resources/demo-voice.flac");
    ASSERT_TRUE (clip.existsAsFile());
    const auto given = runTool (dir.folder, { "--quiet", clip.getFullPathName(), "given.wav" });
    ASSERT_EQ (given.exitCode, 0);
    // (Within two steps of 16 bits, should the output be dithered.)
    const auto leveled = readAudio (demo);
    EXPECT_GT (leveled.getNumSamples(), 48000);
    EXPECT_LE (largestDifference (leveled, readAudio (dir["given.wav"])), 2.0f / 32768.0f);
    EXPECT_GT (largestDifference (leveled, readAudio (clip)), 0.01f);
}

TEST (CliProcess, ASignalStopsTheRunWith128PlusItsNumberAndLeavesNoOutput)
{
    // Ctrl-C, a closed terminal or SSH connection, and a polite kill.
    for (const auto& [signal, code] :
         { std::pair { SIGINT, 130 }, std::pair { SIGHUP, 129 }, std::pair { SIGTERM, 143 } })
    {
        SCOPED_TRACE (signal);
        ScratchFolder dir;
        writeRecording (dir["long.wav"], { { -20, 240 } }, 48000.0, 2);
        const auto out = dir["out.wav"];
        auto run =
            background ({ "--quiet", dir["long.wav"].getFullPathName(), out.getFullPathName() }, dir["errors.txt"]);
        ASSERT_TRUE (run.started());

        // Wait until it is writing (a temporary file beside the output), then send the signal.
        for (int i = 0; i < 600 && dir.folder.getNumberOfChildFiles (juce::File::findFiles) < 3; ++i)
            juce::Thread::sleep (10);
        ASSERT_EQ (dir.folder.getNumberOfChildFiles (juce::File::findFiles), 3) << "no output was being written";
        ASSERT_TRUE (dir.folder.findChildFiles (juce::File::findFiles, false, ".out.wav.tarmeno-*.tmp").size() == 1)
            << "the temporary file says what it is and whose it is";
        ASSERT_TRUE (run.running()) << "four minutes of audio were leveled before the signal could come";
        run.signal (signal);

        EXPECT_EQ (run.wait(), code);
        EXPECT_FALSE (out.exists());
        const auto errors = linesOf (dir["errors.txt"].loadFileAsString());
        ASSERT_EQ (errors.size(), 1) << errors.joinIntoString ("\n");
        EXPECT_TRUE (errors[0].startsWith ("tarmeno: interrupted")) << errors[0];
        // Nothing but the input and the error log: the partial output went with the run.
        EXPECT_EQ (dir.folder.getNumberOfChildFiles (juce::File::findFiles), 2);
    }
}

TEST (CliProcess, AKilledRunsTemporaryFileIsRemovedByTheNextRun)
{
    // SIGKILL (or a power cut) gives the program no chance to clean up: the next run for that output does.
    ScratchFolder dir;
    writeRecording (dir["long.wav"], { { -20, 240 } }, 48000.0, 2);
    {
        auto run = background ({ "--quiet", dir["long.wav"].getFullPathName(), dir["out.wav"].getFullPathName() },
                               dir["errors.txt"]);
        for (int i = 0; i < 600 && dir.folder.getNumberOfChildFiles (juce::File::findFiles) < 3; ++i)
            juce::Thread::sleep (10);
        run.signal (SIGKILL);
        EXPECT_EQ (run.wait(), -1);
    }
    const auto stale = dir.folder.findChildFiles (juce::File::findFiles, false, ".out.wav.tarmeno-*.tmp");
    ASSERT_EQ (stale.size(), 1);
    writeRecording (dir["short.wav"], { { -20, 2 } }, 48000.0, 2);
    const auto next = runTool (dir.folder, { "--quiet", "short.wav", "out.wav" }, true);
    EXPECT_EQ (next.exitCode, 0);
    EXPECT_TRUE (next.output.contains ("removed " + stale[0].getFullPathName() + ", left by a run that was stopped"))
        << next.output;
    EXPECT_FALSE (stale[0].exists());
    EXPECT_EQ (readAudio (dir["out.wav"]).getNumSamples(), 2 * 48000);
}

TEST (CliProcess, CtrlCInABatchShowsTheFilesThatWereFinished)
{
    ScratchFolder dir;
    dir["in"].createDirectory();
    writeRecording (dir["in/a-short.wav"], { { -20, 2 } }, 48000.0, 1);
    writeRecording (dir["in/b-long.wav"], { { -20, 300 } }, 48000.0, 2);
    writeRecording (dir["in/c-later.wav"], { { -20, 2 } }, 48000.0, 1);
    auto run = background ({ "--jobs", "1", "-o", dir["out"].getFullPathName(), dir["in"].getFullPathName() },
                           dir["errors.txt"]);
    for (int i = 0; i < 1000 && dir["out"].findChildFiles (juce::File::findFiles, false, ".b-long*").isEmpty(); ++i)
        juce::Thread::sleep (10);
    ASSERT_TRUE (run.running());
    run.signal (SIGINT);
    EXPECT_EQ (run.wait(), 130);
    const auto errors = dir["errors.txt"].loadFileAsString();
    // The table of what was finished goes to the output; the closing line to the error stream.
    EXPECT_TRUE (errors.contains ("interrupted by SIGINT: 1 of 3 files leveled, 2 not")) << errors;
    EXPECT_TRUE (dir["out/a-short.wav"].existsAsFile());
    EXPECT_EQ (dir["out"].getNumberOfChildFiles (juce::File::findFiles), 1);

    // --skip-existing goes on where the batch stopped.
    const auto rest = runTool (dir.folder, { "--skip-existing", "-o", "out", "in/a-short.wav", "in/c-later.wav" });
    EXPECT_EQ (rest.exitCode, 0);
    EXPECT_TRUE (rest.output.startsWith ("Leveled 1 of 2 files into " + dir["out"].getFullPathName() +
                                         " (1 skipped: its output exists)"))
        << rest.output;
    EXPECT_TRUE (rest.output.contains ("skipped: its output exists")) << rest.output;
    EXPECT_TRUE (dir["out/c-later.wav"].existsAsFile());
}

TEST (CliProcess, BypassPassesEverySampleThroughUnchanged)
{
    ScratchFolder dir;
    // Loud and quiet passages that leveling toward the manual target would move, mono and stereo.
    writeRecording (dir["mono.wav"], { { -12, 2 }, { -40, 2 } }, 44100.0, 1, 5);
    writeRecording (dir["stereo.wav"], { { -36, 2 }, { -10, 2 } }, 48000.0, 2, 6);
    for (const auto* name : { "mono.wav", "stereo.wav" })
    {
        SCOPED_TRACE (name);
        const auto run =
            runTool (dir.folder, { "--quiet", "--auto", "off", "--bypass", "on", name, juce::String ("by-") + name });
        ASSERT_EQ (run.exitCode, 0);
        const auto in = readAudio (dir[name]);
        EXPECT_TRUE (sameSamples (readAudio (dir[juce::String ("by-") + name]), in));

        const auto leveled =
            runTool (dir.folder, { "--quiet", "--auto", "off", "--bypass", "off", name, juce::String ("on-") + name });
        ASSERT_EQ (leveled.exitCode, 0);
        EXPECT_FALSE (sameSamples (readAudio (dir[juce::String ("on-") + name]), in));
    }
}

TEST (CliProcess, TwoInputsThatWouldWriteOneFileLevelOnlyTheFirst)
{
    ScratchFolder dir;
    dir["a"].createDirectory();
    dir["b"].createDirectory();
    writeRecording (dir["a/take.wav"], { { -20, 2 } }, 48000.0, 1, 1);
    writeRecording (dir["b/take.wav"], { { -30, 2 } }, 48000.0, 1, 2);

    const auto run = runTool (dir.folder, { "--quiet", "-o", "out", "a/take.wav", "b/take.wav" }, true);
    EXPECT_EQ (run.exitCode, 1);
    const auto errors = linesOf (run.output);
    ASSERT_EQ (errors.size(), 1) << run.output;
    EXPECT_TRUE (errors[0].startsWith ("tarmeno: b/take.wav: ")) << errors[0];
    EXPECT_TRUE (errors[0].contains ("a/take.wav")) << errors[0];

    // The first keeps the name, leveled from its own input.
    const auto first = runTool (dir.folder, { "--quiet", "a/take.wav", "first.wav" });
    ASSERT_EQ (first.exitCode, 0);
    EXPECT_TRUE (sameSamples (readAudio (dir["out/take.wav"]), readAudio (dir["first.wav"])));
    EXPECT_EQ (dir["out"].getNumberOfChildFiles (juce::File::findFiles), 1);
}

TEST (CliProcess, TheSummarySaysWhatWasLeveledAndWhere)
{
    ScratchFolder dir;
    writeRecording (dir["talk.wav"], { { -20, 3 }, { -32, 4 } }, 44100.0, 2, 3);
    writeRecording (dir["mono.wav"], { { -24, 5 } }, 48000.0, 1, 4);
    dir["broken.wav"].replaceWithText ("not audio");

    const auto one = linesOf (runTool (dir.folder, { "talk.wav", "out.wav" }).output);
    ASSERT_FALSE (one.isEmpty());
    EXPECT_EQ (one[0], "Leveled talk.wav (7.0 s, 44.1 kHz, stereo) into " + dir["out.wav"].getFullPathName());

    const auto batch = runTool (dir.folder, { "-o", "all", "talk.wav", "mono.wav", "broken.wav" });
    EXPECT_EQ (batch.exitCode, 1);
    const auto lines = linesOf (batch.output);
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_EQ (lines[0], "Leveled 2 of 3 files into " + dir["all"].getFullPathName());
    // Then a table with a row for each file that was leveled.
    EXPECT_TRUE (batch.output.contains ("talk.wav"));
    EXPECT_TRUE (batch.output.contains ("mono.wav"));

    EXPECT_TRUE (linesOf (runTool (dir.folder, { "--quiet", "talk.wav", "quiet.wav" }).output).isEmpty());
}

TEST (CliProcess, ProgressBarsShowOnATerminalOnly)
{
    ScratchFolder dir;
    dir["in"].createDirectory();
    writeRecording (dir["in/one.wav"], { { -20, 4 } }, 48000.0, 1, 1);
    writeRecording (dir["in/two.wav"], { { -26, 4 } }, 48000.0, 1, 2);

    const auto shown = onATerminal (dir.folder, "-o out in");
    EXPECT_TRUE (shown.contains ("\x1b[")) << shown;   // drawn in place
    EXPECT_TRUE (shown.contains ("2 of 2 files")) << shown;
    EXPECT_TRUE (shown.contains ("100%")) << shown;

    EXPECT_FALSE (onATerminal (dir.folder, "--quiet --force -o out in").contains ("files"));

    // A narrow terminal: no line of the bars is wider than it, so no redraw wraps; elapsed time and ETA show.
    std::vector<cli::FileResult> files (3);
    for (size_t i = 0; i < files.size(); ++i)
        files[i].name = "a rather long recording name number " + juce::String ((int) i) + ".wav";
    cli::ProgressBoard board (files, false);
    board.set (0, 30.0, 60.0);
    board.set (1, 30.0, 60.0);
    board.set (2, 0.0, 60.0);
    board.started (0);
    board.started (1);
    for (const int width : { 20, 40, 60, 80, 200 })
    {
        const auto lines = board.lines (width, 75.0);
        ASSERT_EQ (lines.size(), 3);
        for (const auto& line : lines)
            EXPECT_LT (line.length(), width) << line;
        if (width >= 60)
        {
            EXPECT_TRUE (lines[2].contains ("0 of 3 files") && lines[2].contains ("1:15, 2:30 left")) << lines[2];
        }
    }

    // Not on a terminal: the error stream gets no bars and no control characters.
    const auto plain = runTool (dir.folder, { "--force", "-o", "out", "in" }, true);
    EXPECT_EQ (plain.exitCode, 0);
    EXPECT_FALSE (plain.output.contains ("\x1b")) << plain.output;
    EXPECT_FALSE (plain.output.contains ("%")) << plain.output;
}
