#pragma once

#include "tools/cli/Job.h"
#include "tools/cli/report/Check.h"

#include <optional>
#include <vector>

namespace cli
{
/** One input of a run and what became of it. */
struct FileResult
{
    juce::String name;                  // as shown to the user
    juce::File input, output;           // input is empty for the built-in demo clip
    juce::File plot, gainCsv;           // where the picture and the table go; empty when not asked for
    Outcome outcome;                    // outcome.error says why a file failed (leveling, picture or table)
    bool fromStdin = false;             // the input is the stream on standard input
    bool toStdout = false;              // the output goes to standard output
    juce::String skipped;               // why the file was left alone (--skip-existing); empty when it was not
    bool redo = false;                  // --skip-existing found its audio but not its picture or table: made again
    std::optional<CheckResult> check;   // with --check: how the file was judged (none when skipped)

    bool finished() const { return outcome.ok || outcome.error.isNotEmpty() || skipped.isNotEmpty(); }
};

/** The run's settings as the report shows them. */
struct RunSettings
{
    int blockSize = 512;
    ParameterValues parameters;       // every parameter's value as the files were leveled
    bool measureOnly = false;         // --measure: no audio was written
    bool inputOnly = false;           // --measure alone: the inputs as they are, nothing leveled
    std::optional<CheckSpec> check;   // --check: what every file was judged by
    bool wholeFileTarget = false;     // each file's target was its own integrated loudness (auto off)
};

/** Judges every file that was done (skipped ones are not): with `inputOnly` its input figures, else the
    after figures (what was, or would be, written); a file that failed fails the check too. */
void checkFiles (std::vector<FileResult>& files, const CheckSpec& spec, bool inputOnly);

/** How the table is laid out. */
struct TableLayout
{
    int width = 80;           // columns; no line is longer
    bool inputOnly = false;   // one column per measure (the input's) instead of before and after
};

/** The report as a table for a terminal: one row per file, before and after (or the input alone), with the
    limiter's deepest reduction when a delivery ran and the check's verdict when asked. Where the width is
    short, the name is shortened to 16 characters first, then columns are left out in this order: length,
    spread, range, limiter; then the name is shortened further. */
juce::String reportTable (const std::vector<FileResult>& files, const TableLayout& layout = {});

/** The width of the terminal on `fd` in columns; 80 when `fd` is not a terminal or its width is unknown. */
int terminalColumns (int fd);

/** The report as JSON: settings, then every figure of every file (null where there is none). */
juce::String reportJson (const std::vector<FileResult>& files, const RunSettings& settings);

/** The gain curve as CSV text: a header, then one row per history point. With a delivery, two more
    columns: the limiter's reduction and the total gain (leveler + delivery gain + limiter), dB. */
juce::String gainCsv (const std::vector<HistoryPoint>& history, const DeliveryOutcome& delivery = {});

/** One line for the user when a leveled file needs attention: its loudness target was missed (saying how deep
    the limiter already went), or (without a ceiling) its true peak went over 0 dBTP. Empty when there is
    nothing to say. */
juce::String deliveryWarning (const FileResult& file);

/** A sample peak as "+3.4 dBFS". */
juce::String peakText (float peak);

/** A length as "m:ss" (or "h:mm:ss"). */
juce::String formatLength (double seconds);
}   // namespace cli
