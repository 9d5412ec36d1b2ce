// tarmeno: levels voice recordings from the command line with the plug-in's own processor.
#include "tools/cli/Leveling.h"
#include "tools/cli/Options.h"
#include "tools/cli/Presets.h"
#include "tools/cli/Report.h"
#include "tools/cli/Run.h"

#include "TarmenoDemo.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{
std::unique_ptr<juce::AudioProcessor> newProcessor()
{
    return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
}

void fail (const juce::String& message)
{
    std::fprintf (stderr, "tarmeno: %s\n", message.toRawUTF8());
}

/** Set by Ctrl-C or a termination request: every file stops and removes its temporary output. */
std::atomic<bool> interrupted { false };
static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onInterrupt (int signal)
{
    interrupted.store (true);
    std::signal (signal, SIG_DFL);   // a second request ends the program at once
}

// For example 441000 frames at 44100 Hz in one channel read "10.0 s, 44.1 kHz, mono". The rate
// must not be zero, so this is used for a file that was leveled.
juce::String describe (const cli::Outcome& o)
{
    const double seconds = (double) o.frames / o.sampleRate;
    return juce::String (seconds, 1) + " s, " + juce::String (o.sampleRate / 1000.0, 1) + " kHz, " +
           (o.channels == 1 ? "mono" : "stereo");
}

/** Every parameter's value after applying the user's, for the report. */
cli::ParameterValues effectiveParameters (const cli::ParameterValues& given)
{
    // A fresh processor supplies the defaults for whatever was not given. Parameter values are
    // held as 0 to 1, so convertFrom0to1() brings them back to their own units.
    auto processor = newProcessor();
    cli::applyParameters (*processor, given);
    cli::ParameterValues values;
    for (auto* p : processor->getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            values.emplace_back (ranged->getParameterID(), ranged->convertFrom0to1 (ranged->getValue()));
    return values;
}
}   // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI framework;   // the processor's parameters need the message manager

    juce::StringArray args;
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // This processor serves to tell the option parser the parameters' ranges, and is released once
    // parsing has succeeded.
    auto probe = newProcessor();
    cli::Options options;
    // Exit status 2 means a wrong command line, 1 a setup problem or a failed file, and 130 an
    // interruption.
    if (const auto problem = cli::parseOptions (args, cli::parameterRanges (*probe), options); problem.isNotEmpty())
    {
        fail (problem + " (see tarmeno --help)");
        return 2;
    }
    probe.reset();
    if (options.help)
    {
        std::printf ("%s", cli::usage().toRawUTF8());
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
        // The preset's entries go in ahead of the user's, so an id given in both appears twice
        // with the user's value last. The delivery targets work differently: the preset's are
        // copied whole, then replaced one by one below.
        cli::ParameterValues merged;
        for (const auto& [id, value] : preset->parameters)
            merged.emplace_back (id, value);
        merged.insert (merged.end(), options.parameters.begin(), options.parameters.end());
        options.parameters = merged;
        delivery = preset->delivery;
    }
    if (options.loudness.has_value())
        delivery.loudnessLufs = options.loudness;
    if (options.truePeak.has_value())
        delivery.truePeakDbtp = options.truePeak;

    // Planning comes after the preset has been merged, so it sees the final options.
    auto plan = cli::planRun (options, juce::File::getCurrentWorkingDirectory());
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
    config.job.delivery = delivery;
    // The jobs keep a pointer to this flag. It has static storage, so it outlives the threads that
    // poll it.
    config.job.cancel = &interrupted;
    // A job count of zero or less means one thread per logical CPU.
    config.threads = options.jobs > 0 ? options.jobs : juce::SystemStats::getNumCpus();
    config.plotWidth = options.width;
    config.plotHeight = options.height;
    config.createProcessor = newProcessor;
    // `formats` must have FLAC registered, since the format found is used at once. The stream
    // reads the built-in data in place (false: no copy), and release() passes its ownership on,
    // with true deleting it should opening fail.
    config.openDemo = [] (juce::AudioFormatManager& formats)
    {
        // The built-in demo: a spoken clip with sentences at very different levels and a few pauses.
        auto stream =
            std::make_unique<juce::MemoryInputStream> (DemoData::demovoice_flac, DemoData::demovoice_flacSize, false);
        return std::unique_ptr<juce::AudioFormatReader> (
            formats.findFormatForFileExtension (".flac")->createReaderFor (stream.release(), true));
    };

    // The handlers go in just before the files are run. Until then a signal has its default effect
    // and ends the program.
    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);
    // Progress is shown when stderr is a terminal, so a redirected log stays free of it.
    cli::ProgressBoard board (plan.files, ! options.quiet && isatty (fileno (stderr)) != 0);
    cli::runFiles (plan.files, config, board);

    // Tested before the loop over the files, so an interruption gives one message and not one per
    // unfinished file. 130 is the shell's convention for SIGINT (128 + 2); a SIGTERM ends here
    // with the same status.
    if (interrupted.load())
    {
        fail ("interrupted; no partial output was left under a final name");
        return 130;
    }

    int failed = 0;
    // A delivery warning is printed like an error but not counted in `failed`, so it leaves the
    // exit status at 0.
    for (const auto& f : plan.files)
        if (! f.outcome.ok)
        {
            ++failed;
            fail (f.name + ": " + f.outcome.error);
        }
        else if (const auto warning = cli::deliveryWarning (f); warning.isNotEmpty())
            fail (f.name + ": " + warning);

    // JSON goes to stdout and the messages above to stderr, so the output can be piped to a
    // parser. It is printed even with the quiet option.
    if (options.json)
    {
        cli::RunSettings settings;
        settings.blockSize = options.blockSize;
        settings.parameters = effectiveParameters (options.parameters);
        std::fputs (cli::reportJson (plan.files, settings).toRawUTF8(), stdout);
    }
    else if (! options.quiet)
    {
        // One successful file without an output folder gets a sentence naming its output. Other
        // runs get a count: five files with two failures read "Leveled 3 of 5 files".
        if (plan.outFolder == juce::File() && ! options.inPlace && plan.files.size() == 1 && plan.files[0].outcome.ok)
        {
            const auto& f = plan.files[0];
            // An empty input file stands for the built-in demo.
            const auto what = f.input == juce::File() ? juce::String ("the demo voice clip") : f.name;
            std::printf ("Leveled %s (%s) into %s\n", what.toRawUTF8(), describe (f.outcome).toRawUTF8(),
                         f.output.getFullPathName().toRawUTF8());
        }
        else
        {
            const auto where = options.inPlace ? juce::String ("in place") : "into " + plan.outFolder.getFullPathName();
            std::printf ("Leveled %d of %d files %s\n", (int) plan.files.size() - failed, (int) plan.files.size(),
                         where.toRawUTF8());
        }
        if (failed < (int) plan.files.size())
            std::printf ("\n%s", cli::reportTable (plan.files).toRawUTF8());
    }
    return failed == 0 ? 0 : 1;
}
