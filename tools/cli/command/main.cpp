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
    if (options.help)
    {
        std::printf ("%s", cli::usage().toRawUTF8());
        return 0;
    }
    if (options.version)
    {
        std::printf ("tarmeno %s\n", TARMENO_VERSION_STRING);
        return 0;
    }

    if (options.listPresets)
    {
        std::printf ("%s", cli::describePresets().toRawUTF8());
        return 0;
    }

    // A preset's settings come first; whatever the command line gives as well overrides them.
    cli::DeliveryTargets delivery;
    if (options.preset.isNotEmpty())
    {
        const auto* preset = cli::findPreset (options.preset);
        if (preset == nullptr)
        {
            fail ("no preset '" + options.preset + "' (see tarmeno --list-presets)");
            return 2;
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

    auto plan = cli::planRun (options, cli::fs::workingFolder());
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

    cli::RunConfig config;
    config.job.parameters = options.parameters;
    config.job.blockSize = options.blockSize;
    config.job.replaceExisting = options.force;
    config.job.inPlace = options.inPlace;
    config.job.measure = true;
    config.job.measureOnly = options.measure;
    const bool inputOnly = cli::measuresInputOnly (options);
    config.job.inputOnly = inputOnly;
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

    catchInterrupts();
    if (const auto& f = plan.files.front(); f.toStdout && isatty (STDOUT_FILENO) != 0)
    {
        fail ("will not write audio to a terminal: send standard output to a file or a program");
        return 2;
    }
    if (const auto& f = plan.files.front(); f.toStdout && ! streams.output)
    {
        fail ("standard output is closed or not open for writing: cannot send the audio there");
        return 2;
    }
    if (std::any_of (plan.files.begin(), plan.files.end(), [] (const cli::FileResult& f) { return f.fromStdin; }) &&
        ! streams.input)
    {
        fail ("standard input is closed or not open for reading: cannot read the audio from there");
        return 2;
    }
    if (targetIgnored (options.parameters))
        fail ("note: --target applies with --auto off; the automatic target follows each voice's own level");

    // With the audio on standard output, everything said goes to standard error.
    FILE* const report = plan.files.size() == 1 && plan.files.front().toStdout ? stderr : stdout;
    cli::ProgressBoard board (plan.files, ! options.quiet && isatty (fileno (stderr)) != 0);
    cli::runFiles (plan.files, config, board);

    if (! plan.notAudio.isEmpty())
        fail ("left out (not audio): " + plan.notAudio.joinIntoString (", "));
    int leveled = 0, failed = 0, skipped = 0, notDone = 0;
    for (const auto& f : plan.files)
    {
        if (f.outcome.ok)
            ++leveled;
        else if (f.skipped.isNotEmpty())
            ++skipped;
        else if (interrupted.load() && (f.outcome.error.isEmpty() || f.outcome.error == "interrupted"))
            ++notDone;
        else
            ++failed;
    }
    for (const auto& f : plan.files)
    {
        if (interrupted.load() && ! f.outcome.ok)
            continue;
        for (const auto& w : f.outcome.warnings)
            fail (f.name + ": warning: " + w);
        if (! f.outcome.ok && f.skipped.isEmpty())
            fail (f.name + ": " + f.outcome.error);
    }

    // The table fits the terminal it is printed on.
    const cli::TableLayout layout { cli::terminalColumns (fileno (report)), inputOnly };
    if (const int signal = caught.load(); signal != 0)
    {
        // What was finished stays finished: say which files those are and how many were not done.
        std::vector<cli::FileResult> finished;
        for (const auto& f : plan.files)
            if (f.outcome.ok)
                finished.push_back (f);
        if (! finished.empty() && ! options.quiet)
            std::fprintf (report, "%s\n", cli::bytesOf (cli::reportTable (finished, layout)).c_str());
        fail ("interrupted by " +
              juce::String (signal == SIGHUP   ? "SIGHUP"
                            : signal == SIGINT ? "SIGINT"
                                               : "SIGTERM") +
              ": " + juce::String (leveled) + " of " + juce::String ((int) plan.files.size()) + " files leveled, " +
              juce::String (notDone) + " not; no partial output was left under a final name");
        return 128 + signal;
    }

    // --check judges what the report's last figures show: the input with --measure alone, else "after".
    int checkFailed = 0;
    if (options.check.has_value())
    {
        cli::checkFiles (plan.files, *options.check, inputOnly);
        for (const auto& f : plan.files)
            if (f.check.has_value() && ! f.check->pass)
            {
                ++checkFailed;
                if (f.outcome.ok)
                    fail (f.name + ": check failed: " + f.check->reasons.joinIntoString ("; "));
            }
    }

    if (options.json)
    {
        cli::RunSettings settings;
        settings.blockSize = options.blockSize;
        auto given = options.parameters;
        if (options.wholeFileTarget)
            given.emplace_back (parameters::autoTarget.id, 0.0f);   // the target itself differs from file to file
        settings.parameters = effectiveParameters (given);
        settings.wholeFileTarget = options.wholeFileTarget;
        settings.measureOnly = options.measure;
        settings.inputOnly = inputOnly;
        settings.check = options.check;
        std::fputs (cli::reportJson (plan.files, settings).toRawUTF8(), report);
    }
    else if (! options.quiet)
    {
        const auto& f = plan.files.front();
        if (options.measure)
        {
            juce::String line;
            line << "Measured " << leveled << " of " << (int) plan.files.size() << " files"
                 << (inputOnly ? " as they are" : ", leveled and delivered in memory") << "; nothing was written";
            std::fprintf (report, "%s\n", cli::bytesOf (line).c_str());
        }
        else if (plan.outFolder == juce::File() && ! options.inPlace && plan.files.size() == 1 && f.outcome.ok)
        {
            const auto what = f.input == juce::File() ? juce::String ("the demo voice clip") : f.name;
            const auto where = f.toStdout ? juce::String ("standard output") : f.output.getFullPathName();
            juce::String line;
            line << "Leveled " << what << " (" << describe (f.outcome) << ") into " << where;
            if (f.outcome.overs > 0)
                line << ", " << f.outcome.overs << " samples beyond full scale (peak " << cli::peakText (f.outcome.peak)
                     << ")";
            std::fprintf (report, "%s\n", cli::bytesOf (line).c_str());
        }
        else if (plan.outFolder == juce::File() && ! options.inPlace && plan.files.size() == 1)
        {
            std::fprintf (report, "Nothing leveled: %s failed (see above)\n", cli::bytesOf (f.name).c_str());
        }
        else
        {
            juce::String line;
            line << "Leveled " << leveled << " of " << (int) plan.files.size() << " files "
                 << (options.inPlace ? juce::String ("in place") : "into " + plan.outFolder.getFullPathName());
            if (skipped > 0)
                line << " (" << skipped << " skipped: " << (skipped == 1 ? "its" : "their") << " output exists)";

            std::fprintf (report, "%s\n", cli::bytesOf (line).c_str());
        }
        if (failed < (int) plan.files.size())
            std::fprintf (report, "\n%s", cli::bytesOf (cli::reportTable (plan.files, layout)).c_str());
    }
    // A file that could not be done is worse news than one that was done and missed the check.
    return failed > 0 ? 1 : checkFailed > 0 ? 3 : 0;
}
