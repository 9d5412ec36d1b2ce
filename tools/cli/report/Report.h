#pragma once

#include "tools/cli/Job.h"

#include <vector>

namespace cli
{
/** One input of a run and what became of it. */
struct FileResult
{
    juce::String name;          // as shown to the user
    juce::File input, output;   // input is empty for the built-in demo clip
    juce::File plot, gainCsv;   // where the picture and the table go; empty when not asked for
    Outcome outcome;            // outcome.error says why a file failed (leveling, picture or table)
    bool fromStdin = false;     // the input is the stream on standard input
    bool toStdout = false;      // the output goes to standard output
    juce::String skipped;       // why the file was left alone (--skip-existing); empty when it was not
    bool redo = false;          // --skip-existing found its audio but not its picture or table: made again

    bool finished() const { return outcome.ok || outcome.error.isNotEmpty() || skipped.isNotEmpty(); }
};

/** The run's settings as the report shows them. */
struct RunSettings
{
    int blockSize = 512;
    ParameterValues parameters;   // every parameter's value as the files were leveled
};

/** The report as a table for a terminal: one row per file, before and after. */
juce::String reportTable (const std::vector<FileResult>& files);

/** The report as JSON: settings, then every figure of every file (null where there is none). */
juce::String reportJson (const std::vector<FileResult>& files, const RunSettings& settings);

/** The gain curve as CSV text: a header, then one row per history point. With a delivery, two more
    columns: the limiter's reduction and the total gain (leveler + delivery gain + limiter), dB. */
juce::String gainCsv (const std::vector<HistoryPoint>& history, const DeliveryOutcome& delivery = {});

/** One line for the user when a leveled file needs attention: its loudness target was missed, or (without
    a ceiling) its true peak went over 0 dBTP. Empty when there is nothing to say. */
juce::String deliveryWarning (const FileResult& file);

/** A sample peak as "+3.4 dBFS". */
juce::String peakText (float peak);

/** A length as "m:ss" (or "h:mm:ss"). */
juce::String formatLength (double seconds);
}   // namespace cli
