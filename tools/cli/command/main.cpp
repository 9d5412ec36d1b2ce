// tarmeno: levels voice recordings from the command line with the plug-in's own leveler.
#include "tools/cli/Leveling.h"
#include "tools/cli/command/Options.h"
#include "tools/cli/io/Paths.h"
#include "tools/cli/command/Presets.h"
#include "tools/cli/report/Report.h"
#include "tools/cli/command/Run.h"

#include "TarmenoDemo.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace
{
/** Frees the framework's font, glyph and image caches (the pictures fill them) on the way out, as its own
    shutdown does; nothing else of the framework needs starting or stopping (no message loop, no window). */
struct FrameworkCaches
{
    ~FrameworkCaches() { juce::DeletedAtShutdown::deleteAll(); }
};

void fail (const juce::String& message)
{
    // Names are shown in the bytes they have on the disk, as ls shows them.
    std::fprintf (stderr, "tarmeno: %s\n", cli::bytesOf (message).c_str());
}

/** Set by Ctrl-C, a hang-up or a termination request: every file stops and removes its temporary output. */
std::atomic<bool> interrupted { false };
std::atomic<int> caught { 0 };   // the signal that stopped the run
static_assert (std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
               "the signal handler needs lock-free flags");

extern "C" void onInterrupt (int signal)
{
    int none = 0;
    caught.compare_exchange_strong (none, signal);
    interrupted.store (true);
}

/** The first request stops the run (every wait looks at the flag at least ten times a second); a second one
    ends the program at once. Calls under way are not restarted, so a wait on a pipe ends with the signal. */
void catchInterrupts()
{
    struct sigaction action
    {};
    action.sa_handler = onInterrupt;
    sigemptyset (&action.sa_mask);
    action.sa_flags = (int) SA_RESETHAND;
    for (const int signal : { SIGHUP, SIGINT, SIGTERM })
        sigaction (signal, &action, nullptr);
    // A reader that goes away is reported as a failed write, not a death by SIGPIPE.
    std::signal (SIGPIPE, SIG_IGN);
}

/** Which of the standard streams the program was started with, open for what it is used for. A closed one is
    taken by /dev/null at once, so that no file the program opens later is taken for it. */
struct StandardStreams
{
    bool input = true, output = true;

    static StandardStreams check()
    {
        StandardStreams s;
        for (const int fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
        {
            const int flags = ::fcntl (fd, F_GETFL);
            const int access = flags & O_ACCMODE;
            const bool usable = flags != -1 && (fd == STDIN_FILENO ? access != O_WRONLY : access != O_RDONLY);
            if (fd == STDIN_FILENO)
                s.input = usable;
            else if (fd == STDOUT_FILENO)
                s.output = usable;
            if (flags == -1)
            {
                const int null = ::open ("/dev/null", O_RDWR);
                if (null >= 0 && null != fd)
                {
                    ::dup2 (null, fd);
                    ::close (null);
                }
            }
        }
        return s;
    }
};

/** True when --target is given while the automatic target (on unless --auto off) decides instead. */
bool targetIgnored (const cli::ParameterValues& given)
{
    bool target = false, automatic = true;
    for (const auto& [id, value] : given)
    {
        target = target || id == parameters::target.id;
        if (id == parameters::autoTarget.id)
            automatic = value >= 0.5f;
    }
    return target && automatic;
}

juce::String describe (const cli::Outcome& o)
{
    const double seconds = (double) o.frames / o.sampleRate;
    return juce::String (seconds, 1) + " s, " + juce::String (o.sampleRate / 1000.0, 1) + " kHz, " +
           (o.channels == 1   ? juce::String ("mono")
            : o.channels == 2 ? juce::String ("stereo")
                              : juce::String (o.channels) + " channels");
}

/** Every parameter's value after applying the user's, for the report. */
cli::ParameterValues effectiveParameters (const cli::ParameterValues& given)
{
    cli::ParameterSet set {};
    cli::hostValues (given, set);
    cli::ParameterValues values;
    for (size_t k = 0; k < parameters::all.size(); ++k)
        values.emplace_back (parameters::all[k]->id, set[k]);
    return values;
}

/** Answers --help, --version and --list-presets; false when none of them was asked for. */
bool answerQuestion (const cli::Options& options)
{
    if (options.help)
        std::printf ("%s", cli::usage().toRawUTF8());
    else if (options.version)
        std::printf ("tarmeno %s\n", TARMENO_VERSION_STRING);
    else if (options.listPresets)
        std::printf ("%s", cli::describePresets().toRawUTF8());
    else
        return false;
    return true;
}

/** The preset's settings under the command line's: the user's parameters come after the preset's (the last
    one given wins), and --loudness and --true-peak replace its delivery targets. False (and said) when there
    is no preset of that name. */
bool mergePreset (cli::Options& options, cli::DeliveryTargets& delivery)
{
    if (options.preset.isNotEmpty())
    {
        const auto* preset = cli::findPreset (options.preset);
        if (preset == nullptr)
        {
            fail ("no preset '" + options.preset + "' (see tarmeno --list-presets)");
            return false;
        }
        cli::ParameterValues merged;
        for (const auto& [spec, value] : preset->parameters)
            merged.emplace_back (spec->id, value);
        merged.insert (merged.end(), options.parameters.begin(), options.parameters.end());
        // A target or auto setting given by the user replaces the preset's own whole-file target.
        const bool ownTarget = std::any_of (
            options.parameters.begin(), options.parameters.end(),
            [] (const auto& p) { return p.first == parameters::target.id || p.first == parameters::autoTarget.id; });
        options.wholeFileTarget = options.wholeFileTarget || (preset->wholeFileTarget && ! ownTarget);
        options.parameters = merged;
        delivery = preset->delivery;
    }
    if (options.loudness.has_value())
        delivery.loudnessLufs = options.loudness;
    if (options.truePeak.has_value())
        delivery.truePeakDbtp = options.truePeak;
    return true;
}

/** The exit status when the plan cannot be carried out (said), else none. */
std::optional<int> planProblem (const cli::Plan& plan)
{
    if (plan.usageProblem.isNotEmpty())
    {
        fail (plan.usageProblem + " (see tarmeno --help)");
        return 2;
    }
    if (plan.setupProblem.isNotEmpty())
    {
        fail (plan.setupProblem);
        return 1;
    }
    return std::nullopt;
}

cli::RunConfig runConfig (const cli::Options& options, const cli::DeliveryTargets& delivery)
{
    cli::RunConfig config;
    config.job.parameters = options.parameters;
    config.job.blockSize = options.blockSize;
    config.job.replaceExisting = options.force;
    config.job.inPlace = options.inPlace;
    config.job.measure = true;
    config.job.measureOnly = options.measure;
    config.job.inputOnly = cli::measuresInputOnly (options);
    config.job.delivery = delivery;
    config.job.wholeFileTarget = options.wholeFileTarget;
    config.job.cancel = &interrupted;
    config.threads = options.jobs > 0 ? options.jobs : juce::SystemStats::getNumCpus();
    config.plotWidth = options.width;
    config.plotHeight = options.height;
    config.job.bits = options.bits;
    config.job.kbps = options.bitrate;
    config.job.quality = options.quality.value_or (-1.0);
    config.job.sampleRate = options.sampleRate;
    config.job.track = options.track;
    config.openDemo = []
    {
        // The built-in demo: a spoken clip with sentences at very different levels and a few pauses.
        juce::String error;
        return cli::AudioReader::openMemory (DemoData::demovoice_flac, (size_t) DemoData::demovoice_flacSize, error);
    };
    return config;
}

/** False (and said) when the audio would go to a terminal or a closed stream, or come from a closed one. */
bool streamsServe (const cli::Plan& plan, const StandardStreams& streams)
{
    if (const auto& f = plan.files.front(); f.toStdout && isatty (STDOUT_FILENO) != 0)
    {
        fail ("will not write audio to a terminal: send standard output to a file or a program");
        return false;
    }
    if (const auto& f = plan.files.front(); f.toStdout && ! streams.output)
    {
        fail ("standard output is closed or not open for writing: cannot send the audio there");
        return false;
    }
    if (std::any_of (plan.files.begin(), plan.files.end(), [] (const cli::FileResult& f) { return f.fromStdin; }) &&
        ! streams.input)
    {
        fail ("standard input is closed or not open for reading: cannot read the audio from there");
        return false;
    }
    return true;
}

/** How the files of a run ended. */
struct Tally
{
    int leveled = 0, failed = 0, skipped = 0;
    int notDone = 0;   // stopped by an interruption before they were done
};

Tally tally (const std::vector<cli::FileResult>& files)
{
    Tally t;
    for (const auto& f : files)
    {
        if (f.outcome.ok)
            ++t.leveled;
        else if (f.skipped.isNotEmpty())
            ++t.skipped;
        else if (interrupted.load() && (f.outcome.error.isEmpty() || f.outcome.error == "interrupted"))
            ++t.notDone;
        else
            ++t.failed;
    }
    return t;
}

/** The files left out, then each file's warnings and error; after an interruption, only those of the files
    that were finished. */
void sayProblems (const cli::Plan& plan)
{
    if (! plan.notAudio.isEmpty())
        fail ("left out (not audio): " + plan.notAudio.joinIntoString (", "));
    for (const auto& f : plan.files)
    {
        if (interrupted.load() && ! f.outcome.ok)
            continue;
        for (const auto& w : f.outcome.warnings)
            fail (f.name + ": warning: " + w);
        if (! f.outcome.ok && f.skipped.isEmpty())
            fail (f.name + ": " + f.outcome.error);
    }
}

/** What was finished stays finished: says which files those are and how many were not done. Returns the
    exit status for `signal`. */
int reportInterruption (const cli::Plan& plan, const Tally& t, int signal, bool quiet, FILE* report,
                        const cli::TableLayout& layout)
{
    std::vector<cli::FileResult> finished;
    for (const auto& f : plan.files)
        if (f.outcome.ok)
            finished.push_back (f);
    if (! finished.empty() && ! quiet)
        std::fprintf (report, "%s\n", cli::bytesOf (cli::reportTable (finished, layout)).c_str());
    fail ("interrupted by " +
          juce::String (signal == SIGHUP   ? "SIGHUP"
                        : signal == SIGINT ? "SIGINT"
                                           : "SIGTERM") +
          ": " + juce::String (t.leveled) + " of " + juce::String ((int) plan.files.size()) + " files leveled, " +
          juce::String (t.notDone) + " not; no partial output was left under a final name");
    return 128 + signal;
}

/** With --check: judges the files, says why each one that was done failed, and returns how many failed.
    It judges what the report's last figures show: the input with --measure alone, else "after". */
int judgeFiles (cli::Plan& plan, const cli::Options& options)
{
    int checkFailed = 0;
    if (! options.check.has_value())
        return checkFailed;
    cli::checkFiles (plan.files, *options.check, cli::measuresInputOnly (options));
    for (const auto& f : plan.files)
        if (f.check.has_value() && ! f.check->pass)
        {
            ++checkFailed;
            if (f.outcome.ok)
                fail (f.name + ": check failed: " + f.check->reasons.joinIntoString ("; "));
        }
    return checkFailed;
}

void printJson (const cli::Plan& plan, const cli::Options& options, FILE* report)
{
    cli::RunSettings settings;
    settings.blockSize = options.blockSize;
    auto given = options.parameters;
    if (options.wholeFileTarget)
        given.emplace_back (parameters::autoTarget.id, 0.0f);   // the target itself differs from file to file
    settings.parameters = effectiveParameters (given);
    settings.wholeFileTarget = options.wholeFileTarget;
    settings.measureOnly = options.measure;
    settings.inputOnly = cli::measuresInputOnly (options);
    settings.check = options.check;
    std::fputs (cli::reportJson (plan.files, settings).toRawUTF8(), report);
}

/** The line above the table: what was measured or leveled, and where it went. */
juce::String summaryLine (const cli::Plan& plan, const cli::Options& options, const Tally& t)
{
    const auto& f = plan.files.front();
    const bool oneFile = plan.outFolder == juce::File() && ! options.inPlace && plan.files.size() == 1;
    juce::String line;
    if (options.measure)
    {
        line << "Measured " << t.leveled << " of " << (int) plan.files.size() << " files"
             << (cli::measuresInputOnly (options) ? " as they are" : ", leveled and delivered in memory")
             << "; nothing was written";
    }
    else if (oneFile && f.outcome.ok)
    {
        const auto what = f.input == juce::File() ? juce::String ("the demo voice clip") : f.name;
        const auto where = f.toStdout ? juce::String ("standard output") : f.output.getFullPathName();
        line << "Leveled " << what << " (" << describe (f.outcome) << ") into " << where;
        if (f.outcome.overs > 0)
            line << ", " << f.outcome.overs << " samples beyond full scale (peak " << cli::peakText (f.outcome.peak)
                 << ")";
    }
    else if (oneFile)
    {
        line << "Nothing leveled: " << f.name << " failed (see above)";
    }
    else
    {
        line << "Leveled " << t.leveled << " of " << (int) plan.files.size() << " files "
             << (options.inPlace ? juce::String ("in place") : "into " + plan.outFolder.getFullPathName());
        if (t.skipped > 0)
            line << " (" << t.skipped << " skipped: " << (t.skipped == 1 ? "its" : "their") << " output exists)";
    }
    return line;
}

void printSummary (const cli::Plan& plan, const cli::Options& options, const Tally& t, FILE* report,
                   const cli::TableLayout& layout)
{
    std::fprintf (report, "%s\n", cli::bytesOf (summaryLine (plan, options, t)).c_str());
    if (t.failed < (int) plan.files.size())
        std::fprintf (report, "\n%s", cli::bytesOf (cli::reportTable (plan.files, layout)).c_str());
}

/** A file that could not be done is worse news than one that was done and missed the check. */
int exitStatus (const Tally& t, int checkFailed)
{
    return t.failed > 0 ? 1 : checkFailed > 0 ? 3 : 0;
}
}   // namespace

int main (int argc, char* argv[])
{
    const auto streams = StandardStreams::check();   // before anything opens a file
    const FrameworkCaches caches;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (cli::textFromBytes (argv[i]));
    cli::Options options;
    if (const auto problem = cli::parseOptions (args, options); problem.isNotEmpty())
    {
        fail (problem + " (see tarmeno --help)");
        return 2;
    }
    if (answerQuestion (options))
        return 0;
    cli::DeliveryTargets delivery;
    if (! mergePreset (options, delivery))
        return 2;
    auto plan = cli::planRun (options, cli::fs::workingFolder());
    if (const auto status = planProblem (plan); status.has_value())
        return *status;
    const auto config = runConfig (options, delivery);

    catchInterrupts();
    if (! streamsServe (plan, streams))
        return 2;
    if (targetIgnored (options.parameters))
        fail ("note: --target applies with --auto off; the automatic target follows each voice's own level");

    // With the audio on standard output, everything said goes to standard error.
    FILE* const report = plan.files.size() == 1 && plan.files.front().toStdout ? stderr : stdout;
    cli::ProgressBoard board (plan.files, ! options.quiet && isatty (fileno (stderr)) != 0);
    cli::runFiles (plan.files, config, board);

    const auto done = tally (plan.files);
    sayProblems (plan);
    // The table fits the terminal it is printed on.
    const cli::TableLayout layout { cli::terminalColumns (fileno (report)), cli::measuresInputOnly (options) };
    if (const int signal = caught.load(); signal != 0)
        return reportInterruption (plan, done, signal, options.quiet, report, layout);

    const int checkFailed = judgeFiles (plan, options);
    if (options.json)
        printJson (plan, options, report);
    else if (! options.quiet)
        printSummary (plan, options, done, report, layout);
    return exitStatus (done, checkFailed);
}
