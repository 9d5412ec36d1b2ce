// Measuring without writing, checking files against a loudness and a ceiling, and a report that says the same
// in its table and its JSON, within the terminal's width: the built program as a script or a producer runs it.
#include "CliFixture.h"

#include "tools/cli/report/Report.h"

#include <map>

using namespace cli_testing;

namespace
{
// The path is spelled out for the runs that need a shell, to feed standard input, redirect
// standard error or sit on a terminal. The other runs go through runTool.
const juce::String tool = TARMENO_BINARY_DIR "/tarmeno";

/** Every file under a folder with its size and modification time: what a run must leave as it was. */
std::map<juce::String, std::pair<juce::int64, juce::int64>> snapshot (const juce::File& folder)
{
    // Keyed by path relative to the folder and kept sorted, so two snapshots compare with one ==
    // whatever order the file system lists its entries in.
    std::map<juce::String, std::pair<juce::int64, juce::int64>> files;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles,
                                                true, "*", juce::File::FollowSymlinks::no))
        files[f.getRelativePathFrom (folder)] = { f.getSize(), f.getLastModificationTime().toMilliseconds() };
    // Hidden files get their own pass because the first one skips them. Their time is stored as 0,
    // so they count by name and size alone.
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, ".*"))
        files[f.getRelativePathFrom (folder)] = { f.getSize(), 0 };   // hidden: a temporary file left behind
    return files;
}

// A parse failure is recorded but does not stop the test. The void value returned makes later
// lookups void too, so the checks on them fail instead of crashing. Text ahead of the opening
// brace makes the parse fail.
juce::var parseJson (const ToolRun& run)
{
    juce::var report;
    EXPECT_TRUE (juce::JSON::parse (run.output, report).wasOk()) << run.output;
    return report;
}

/** The file of a JSON report whose input ends with `name`. */
juce::var fileIn (const juce::var& report, const juce::String& name)
{
    // getArray gives null when there is no such array, so a broken report falls through to the
    // failure below. The first match wins, so the names used in one test must not be endings of
    // one another.
    if (const auto* files = report["files"].getArray())
        for (const auto& f : *files)
            if (f["input"].toString().endsWith (name))
                return f;
    ADD_FAILURE() << name << " is not in the report";
    return {};
}

/** A -16 LUFS and a -23 LUFS recording, both under -1 dBTP (delivered by the tool itself), and 5 s of silence. */
void writeDeliveredPair (const ScratchFolder& dir)
{
    // Two six-second parts 6 dB apart give the leveler something to even out before the delivery
    // sets the loudness.
    writeRecording (dir["raw.wav"], { { -24, 6 }, { -30, 6 } }, 48000.0, 2, 11);
    // Dropping the minus sign names the files: -16 becomes at16.wav and -23 becomes at23.wav. A
    // failed ASSERT here leaves this helper, not the test that called it, so the files after it
    // would be missing from the checks.
    for (const auto* target : { "-16", "-23" })
        ASSERT_EQ (runTool (dir.folder, { "--quiet", "--loudness", target, "raw.wav",
                                          "at" + juce::String (target).substring (1) + ".wav" })
                       .exitCode,
                   0);
    // At -300 the signal lies far below the -70 LUFS absolute gate of the loudness standard, so
    // the file has a length but no integrated loudness.
    writeRecording (dir["silence.wav"], { { -300, 5 } });
}
}   // namespace

//==============================================================================
TEST (CliMeasure, FilesFoldersAndStandardInputAreMeasuredAsLibebur128DoesAndNothingIsWritten)
{
    // A folder of two episodes (one stereo at 44.1 kHz) and a third one on standard input.
    ScratchFolder dir;
    dir["episodes"].createDirectory();
    writeRecording (dir["episodes"].getChildFile ("one.wav"), { { -22, 5 }, { -34, 4 } }, 48000.0, 1, 1);
    writeRecording (dir["episodes"].getChildFile ("two.wav"), { { -14, 4 }, { -26, 5 } }, 44100.0, 2, 2);
    writeRecording (dir["three.wav"], { { -30, 7 } }, 48000.0, 1, 3);
    // Taken after the last input is written and before the first run. The comparison at the end of
    // the test then covers all three runs, so nothing in between may write into the folder.
    const auto before = snapshot (dir.folder);

    // The lone - reads standard input, and the folder stands for the two files in it. Standard
    // error goes to /dev/null, because a file beside the recordings would itself change the
    // snapshot.
    const auto run = runShell (dir.folder, "'" + tool + "' --measure --json - episodes < three.wav 2>/dev/null");
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto report = parseJson (run);
    EXPECT_TRUE ((bool) report["settings"]["measureOnly"]);
    EXPECT_FALSE ((bool) report["settings"]["leveled"]);
    // Each pair ties the name in the report to the file to measure independently. Standard input
    // is reported as stdin, but its bytes are those of three.wav.
    for (const auto& [name, file] :
         { std::pair { "stdin", dir["three.wav"] }, std::pair { "one.wav", dir["episodes"].getChildFile ("one.wav") },
           std::pair { "two.wav", dir["episodes"].getChildFile ("two.wav") } })
    {
        SCOPED_TRACE (name);
        const auto f = fileIn (report, name);
        const Oracle oracle (file);
        EXPECT_NEAR ((double) f["before"]["integratedLufs"], oracle.integrated, 0.05);
        EXPECT_NEAR ((double) f["before"]["truePeakDbtp"], oracle.truePeak, 0.05);
        // A key that is missing reads as void, so the loop below checks that these parts of the
        // report are left out, not that they hold zeros.
        EXPECT_NEAR ((double) f["before"]["loudnessRangeLu"], oracle.range, 0.05);
        // Nothing leveled, nothing written.
        for (const auto* absent : { "output", "outputFormat", "leveled", "after", "delivered", "check" })
            EXPECT_TRUE (f[absent].isVoid()) << absent;
    }

    // The table, and a measurement that levels and delivers in memory: neither writes anything either.
    const auto table = runTool (dir.folder, { "--measure", "episodes/one.wav" });
    EXPECT_EQ (table.exitCode, 0);
    EXPECT_TRUE (table.output.contains ("Measured 1 of 1 files as they are; nothing was written")) << table.output;
    const auto delivered =
        runTool (dir.folder, { "--measure", "--preset", "podcast", "--json", "episodes", "three.wav" });
    EXPECT_EQ (delivered.exitCode, 0);
    // The after figures prove that this run did level and deliver. Without them, the unchanged
    // folder would say nothing about that path.
    EXPECT_TRUE (fileIn (parseJson (delivered), "three.wav")["after"].isObject());
    EXPECT_EQ (snapshot (dir.folder), before);
    EXPECT_EQ (leftovers (dir.folder), 0);
}

TEST (CliMeasure, AfterIsTheDeliveredSignalWrittenOrNot)
{
    // The after columns are the written file's figures (the limiter's output), and --measure gives the same
    // figures for the file it would write.
    ScratchFolder dir;
    writeRecording (dir["talk.wav"], { { -18, 4 }, { -30, 4 }, { -20, 4 } }, 48000.0, 2, 9);
    // A target of -10 LUFS lies well above the material's loudest part, so the gain pushes its
    // peaks into the ceiling. No ceiling is given here, and the checks below expect -1 dBTP.
    const auto written = parseJson (runTool (dir.folder, { "--json", "--loudness", "-10", "talk.wav", "out.wav" }));
    const auto measured = parseJson (runTool (dir.folder, { "--json", "--measure", "--loudness", "-10", "talk.wav" }));
    const auto after = fileIn (written, "talk.wav")["after"];
    // The oracle measures the written file itself, so the report's after figures are held against
    // the file and not against another figure from the report.
    const Oracle oracle (dir["out.wav"]);
    EXPECT_NEAR ((double) after["integratedLufs"], oracle.integrated, 0.05);
    EXPECT_NEAR ((double) after["truePeakDbtp"], oracle.truePeak, 0.05);
    // No tolerance here: the reported peak itself must keep the ceiling, whereas the comparison
    // with the oracle allows 0.05 dB.
    EXPECT_LE ((double) after["truePeakDbtp"], -1.0);
    EXPECT_LT ((double) fileIn (written, "talk.wav")["delivered"]["largestReductionDb"], -1.0)
        << "the material must need the limiter for this to show anything";
    // The tolerance is a millionth, not the 0.05 used against the oracle: both runs must measure
    // the same signal at the same point, so even a small difference in processing shows.
    for (const auto* key : { "integratedLufs", "truePeakDbtp", "loudnessRangeLu" })
        EXPECT_NEAR ((double) fileIn (measured, "talk.wav")["after"][key], (double) after[key], 1.0e-6) << key;
}

TEST (CliMeasure, CheckMarksEachFileAndExitsWithThreeWhenAnyFails)
{
    ScratchFolder dir;
    writeDeliveredPair (dir);
    struct Case
    {
        const char* what;
        juce::StringArray args;
        int exitCode;
        std::vector<std::pair<const char*, const char*>> verdicts;   // file, "pass" or a reason's words
    };
    // The at23 file is about 7 LU under a -16 target, so it fails by default and passes with a
    // tolerance of 7.5. The ceiling after the comma is optional. A failed check exits with 3, and
    // an unreadable file turns that into 1.
    const Case cases[] = {
        { "a -16 file meets -16,-1", { "--measure", "--check", "-16,-1", "at16.wav" }, 0, { { "at16.wav", "pass" } } },
        { "a -23 file misses -16",
          { "--measure", "--check", "-16", "at16.wav", "at23.wav" },
          3,
          { { "at16.wav", "pass" }, { "at23.wav", "LU under -16.0 LUFS" } } },
        { "a wider tolerance lets it pass",
          { "--measure", "--check", "-16", "--check-tolerance", "7.5", "at23.wav" },
          0,
          { { "at23.wav", "pass" } } },
        { "a true peak over the ceiling (the -16 file peaks near -5 dBTP)",
          { "--measure", "--check", "-16,-6", "at16.wav" },
          3,
          { { "at16.wav", "over the ceiling -6.0 dBTP" } } },
        { "silence cannot be measured",
          { "--measure", "--check", "-16", "silence.wav" },
          3,
          { { "silence.wav", "cannot be measured" } } },
        { "a file that cannot be read wins over a check",
          { "--measure", "--check", "-16", "at23.wav", "missing.wav" },
          1,
          { { "at23.wav", "LU under" }, { "missing.wav", "not measured" } } },
        { "with leveling options, what would be delivered is judged",
          { "--measure", "--preset", "broadcast", "--check", "-23,-1", "at16.wav" },
          0,
          { { "at16.wav", "pass" } } },
        { "a normal run judges the file it wrote",
          { "--loudness", "-16", "--check", "-16,-1", "at23.wav", "out.wav" },
          0,
          { { "at23.wav", "pass" } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto args = c.args;
        // Put in front of a copy, so the table above lists just the arguments that matter to each
        // case and stays unchanged.
        args.insert (0, "--json");
        const auto run = runTool (dir.folder, args);
        EXPECT_EQ (run.exitCode, c.exitCode);
        const auto report = parseJson (run);
        for (const auto& [name, verdict] : c.verdicts)
        {
            const auto check = fileIn (report, name)["check"];
            // The word pass is a marker in the table, not text to look for. Other verdicts are
            // fragments that the reasons must contain.
            const bool pass = juce::String (verdict) == "pass";
            EXPECT_EQ ((bool) check["pass"], pass) << name;
            // The reasons are compared as JSON text: a passing file must have an empty list, which
            // prints as [], and a failing one must contain the expected words somewhere in its
            // list.
            const auto reasons = juce::JSON::toString (check["reasons"]);
            EXPECT_TRUE (pass ? reasons == "[]" : reasons.contains (verdict)) << name << ": " << reasons;
        }
    }

    // The table marks them too.
    const auto table = runTool (dir.folder, { "--measure", "--check", "-16,-1", "at16.wav", "at23.wav" });
    EXPECT_EQ (table.exitCode, 3);
    const auto lines = linesOf (table.output);
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("CHECK")) << table.output;
    // A row is recognised by how it starts and judged by how it ends, so this relies on the name
    // being the first column and CHECK the last.
    for (const auto& line : lines)
        if (line.startsWith ("at16") || line.startsWith ("at23"))
        {
            EXPECT_TRUE (line.endsWith (line.startsWith ("at16") ? "pass" : "FAIL")) << line;
        }
}

TEST (CliMeasure, WarningsInTheJsonAreTheOnesPrintedAndTheShortfallSaysHowDeepTheLimiterWent)
{
    // Steady noise has a crest that -1 dBTP leaves no room for at -5 LUFS (a shortfall); a hot file without a
    // ceiling goes over full scale.
    ScratchFolder dir;
    dir["in"].createDirectory();
    writeRecording (dir["in"].getChildFile ("loud.wav"), { { -10, 6 } }, 48000.0, 1, 5);
    writeRecording (dir["in"].getChildFile ("hot.wav"), { { -6, 5 } }, 48000.0, 1, 4);
    for (const auto* delivery : { "--loudness=-5", "--tol=3" })
    {
        SCOPED_TRACE (delivery);
        // Both passes write into the same out folder, hence --force. Standard error goes to
        // said.txt, which each pass starts afresh, so the JSON on standard output stays clean.
        const auto run = runShell (dir.folder, "'" + tool + "' --json --force " + delivery + " -o out in 2>said.txt");
        const auto report = parseJson (run);
        juce::StringArray json, printed;
        // Each JSON warning is rebuilt into the form of a printed line without its program prefix,
        // such as in/loud.wav: warning: and then the text. The in/ is added because just the file
        // name is taken from the report.
        for (const auto& f : *report["files"].getArray())
            for (const auto& w : *f["warnings"].getArray())
                json.add ("in/" + juce::File (f["input"].toString()).getFileName() + ": warning: " + w.toString());
        for (const auto& line : juce::StringArray::fromLines (dir["said.txt"].loadFileAsString()))
            if (line.startsWith ("tarmeno: "))
                printed.add (line.fromFirstOccurrenceOf ("tarmeno: ", false, false));
        // Sorting removes the order in which the files were reported. Duplicates still count, so a
        // warning printed twice but listed once fails the comparison.
        json.sort (false);
        printed.sort (false);
        EXPECT_EQ (json, printed);
        // Two empty lists would be equal as well, so this makes sure that there were warnings to
        // compare.
        EXPECT_FALSE (json.isEmpty());
        if (juce::String (delivery).startsWith ("--loudness"))
        {
            EXPECT_TRUE (json.joinIntoString ("\n").containsWholeWord ("deep")) << json.joinIntoString ("\n");
        }
    }
}

TEST (CliMeasure, TheTableFitsTheTerminalLeavingOutColumnsInItsOrder)
{
    // The table alone, at widths from a narrow terminal to a wide one, with a delivery and a check.
    cli::FileResult f;
    // At 64 characters the name alone is wider than the two narrowest tables below, so it has to
    // be shortened there.
    f.name = "episodes/2024-05-01 interview with a guest who speaks softly.wav";
    f.outcome.ok = true;
    f.outcome.sampleRate = 48000.0;
    // 754 seconds, or 12 minutes and 34 seconds.
    f.outcome.frames = 48000 * 754;
    f.outcome.before.integratedLufs = -23.4;
    f.outcome.after.integratedLufs = -16.0;
    // With a delivery and a check filled in, the widest table has content for the LIMIT and CHECK
    // titles expected below.
    f.outcome.delivery.done = true;
    f.outcome.delivery.largestReductionDb = -4.2;
    f.check = cli::CheckResult { true, -16.0, -1.1, {} };
    struct Width
    {
        int columns;
        juce::StringArray shown, left;
    };
    // Read downwards, this is the order of sacrifice: LENGTH goes first, then SPREAD and RANGE,
    // then LIMIT. At 40 columns no title is required, but the lines must still fit.
    const Width widths[] = {
        { 200, { "LENGTH", "SPREAD", "RANGE", "LIMIT", "LOUDNESS", "TRUE PEAK", "CHECK" }, {} },
        { 100, { "SPREAD", "RANGE", "LIMIT", "LOUDNESS", "TRUE PEAK", "CHECK" }, { "LENGTH" } },
        { 80, { "LIMIT", "LOUDNESS", "TRUE PEAK", "CHECK" }, { "LENGTH", "SPREAD", "RANGE" } },
        { 60, { "LOUDNESS", "TRUE PEAK", "CHECK" }, { "LENGTH", "SPREAD", "RANGE", "LIMIT" } },
        { 40, {}, { "LENGTH", "SPREAD", "RANGE", "LIMIT" } },
    };
    for (const auto& w : widths)
    {
        SCOPED_TRACE (w.columns);
        const auto text = cli::reportTable ({ f }, { w.columns, false });
        for (const auto& line : juce::StringArray::fromLines (text.trimEnd()))
            EXPECT_LE (line.length(), w.columns) << line;
        const auto header = text.upToFirstOccurrenceOf ("\n", false, false);
        for (const auto& title : w.shown)
            EXPECT_TRUE (header.contains (title)) << title << " in " << header;
        for (const auto& title : w.left)
            EXPECT_FALSE (header.contains (title)) << title << " in " << header;
        if (w.columns >= 60)
        {
            EXPECT_TRUE (text.contains ("softly.wav")) << "a shortened name keeps its end";
        }
    }

    // The program: 80 columns into a pipe, the terminal's own width on one.
    ScratchFolder dir;
    writeRecording (dir["a recording with a long name, as they come.wav"], { { -20, 4 } });
    const juce::String args =
        "--measure --preset podcast --check -16,-1 'a recording with a long name, as they come.wav'";
    const auto piped = runShell (dir.folder, "'" + tool + "' " + args + " 2>/dev/null");
    // script runs the command on a pseudo-terminal, which stty first sets to 120 columns. The
    // double quotes hold the whole command for script, while the single quotes inside survive for
    // the shell that script starts.
    const auto onTerminal =
        runShell (dir.folder, "script -qefc \"stty cols 120; '" + tool + "' " + args + " 2>/dev/null\" /dev/null");
    int widest = 0;
    for (const auto& line : linesOf (piped.output))
        EXPECT_LE (line.length(), 80) << line;
    // A terminal turns each line feed into a carriage return and a line feed, so the return is
    // trimmed before the length is taken.
    for (const auto& line : linesOf (onTerminal.output))
        widest = std::max (widest, line.trimCharactersAtEnd ("\r").length());
    // Wider than 80 proves that the terminal's width was used and not the default for a pipe. The
    // next check keeps it within the 120 columns set.
    EXPECT_GT (widest, 80) << onTerminal.output;
    EXPECT_LE (widest, 120) << onTerminal.output;
    // The same column tells the two apart: it has room at 120 columns and is dropped at 80, as in
    // the width table above.
    EXPECT_TRUE (onTerminal.output.contains ("RANGE LU")) << onTerminal.output;
    EXPECT_FALSE (piped.output.contains ("RANGE LU")) << piped.output;
}
