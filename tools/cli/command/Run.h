#pragma once

#include "tools/cli/Leveling.h"
#include "tools/cli/command/Options.h"
#include "tools/cli/report/Report.h"

#include <atomic>
#include <memory>
#include <vector>

namespace cli
{
/** The files of a run, decided from the options before anything is leveled. */
struct Plan
{
    std::vector<FileResult> files;   // a file whose outcome already holds an error is not leveled
    juce::String usageProblem;       // the command line asks for something impossible (exit status 2)
    juce::String setupProblem;       // an output folder cannot be made or written (exit status 1)
    juce::File outFolder;            // where a batch goes; empty for one file
    juce::StringArray notAudio;      // files in the given folders that were left out as not audio
};

/** Works out inputs, outputs, pictures and tables; no input at all means the built-in demo clip. */
Plan planRun (const Options& options, const juce::File& workingFolder);

//==============================================================================
/** Progress bars on a terminal: one per file being leveled and one for the whole run over audio time, with
    the time elapsed and an estimate of the time left; every line fits the terminal's width, so redraws never
    wrap. Workers report through set/started/finished (lock-free); draw() runs on the main thread. */
class ProgressBoard final
{
public:
    ProgressBoard (const std::vector<FileResult>& files, bool enabled);

    void started (size_t index) { state[index].store (1); }
    /** Audio time done and the file's whole length, in seconds (total 0: not known). */
    void set (size_t index, double doneSeconds, double totalSeconds)
    {
        done[index].store (doneSeconds, std::memory_order_relaxed);
        if (totalSeconds > 0.0)
            total[index].store (totalSeconds, std::memory_order_relaxed);
    }
    void finished (size_t index) { state[index].store (2); }

    /** Redraws the bars in place (stderr), `width` columns wide (0: the terminal's). */
    void draw (int width = 0);

    /** The lines draw() shows, each at most `width` - 1 characters; `elapsed` in seconds. */
    juce::StringArray lines (int width, double elapsed) const;
    /** Removes the bars, so that the report starts on a clean line. */
    void clear();

    bool isEnabled() const { return enabled; }

private:
    const bool enabled;
    std::vector<juce::String> names;
    std::unique_ptr<std::atomic<int>[]> state;      // 0 waiting, 1 leveling, 2 done
    std::unique_ptr<std::atomic<double>[]> done;    // audio seconds leveled of each file
    std::unique_ptr<std::atomic<double>[]> total;   // each file's length in seconds; 0 while not known
    const double startedAt;                         // milliseconds, for the elapsed time
    int linesDrawn = 0;
};

//==============================================================================
/** How the files of a run are leveled. */
struct RunConfig
{
    Job job;           // the settings every file shares (output, progress and cancel are set per file)
    int threads = 1;   // files leveled at once
    int plotWidth = 1200, plotHeight = 480;
    /** Opens the built-in demo clip for a file without input; may be empty. */
    std::function<std::unique_ptr<AudioReader>()> openDemo;
};

/** Levels every planned file that has no error yet, `config.threads` at a time, each with its own leveler,
    then draws its picture and writes its gain table where asked. One file's failure stops no other. */
void runFiles (std::vector<FileResult>& files, const RunConfig& config, ProgressBoard& board);
}   // namespace cli
