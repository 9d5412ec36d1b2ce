// tarmeno: levels voice recordings from the command line with the plug-in's own processor.
#include "tools/cli/Leveling.h"
#include "tools/cli/Options.h"

#include "TarmenoDemo.h"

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

/** A one-line progress readout on a terminal, for files long enough to wait for. */
struct ProgressLine
{
    ProgressLine (bool enabled, juce::String name) : show (enabled), label (std::move (name)) {}

    void operator() (double fraction)
    {
        if (! show)
            return;
        const int percent = (int) (fraction * 100.0);
        if (percent == lastPercent)
            return;
        lastPercent = percent;
        std::fprintf (stderr, "\r%s  %3d%%", label.toRawUTF8(), percent);
        std::fflush (stderr);
    }

    void finish()
    {
        if (show && lastPercent >= 0)
            std::fprintf (stderr, "\r%*s\r", label.length() + 8, "");
    }

    bool show;
    juce::String label;
    int lastPercent = -1;
};

juce::String describe (const cli::Outcome& o)
{
    const double seconds = (double) o.frames / o.sampleRate;
    return juce::String (seconds, 1) + " s, " + juce::String (o.sampleRate / 1000.0, 1) + " kHz, "
           + (o.channels == 1 ? "mono" : "stereo");
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI framework;   // the processor's parameters need the message manager
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    auto probe = newProcessor();
    cli::Options options;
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

    cli::Job job;
    job.parameters = options.parameters;
    job.blockSize = options.blockSize;
    job.replaceExisting = options.force;
    const bool longWait = ! options.quiet && isatty (fileno (stderr)) != 0;

    if (options.inputs.isEmpty())
    {
        // The built-in demo: a spoken clip with sentences at very different levels and a few pauses.
        job.output = juce::File::getCurrentWorkingDirectory().getChildFile ("tarmeno-demo.wav");
        if (job.output.exists() && ! options.force)
        {
            fail (job.output.getFullPathName() + " exists (use --force to replace it)");
            return 1;
        }
        auto stream = std::make_unique<juce::MemoryInputStream> (DemoData::demovoice_flac, DemoData::demovoice_flacSize, false);
        std::unique_ptr<juce::AudioFormatReader> reader (formats.findFormatForFileExtension (".flac")->createReaderFor (stream.release(), true));
        if (reader == nullptr)
        {
            fail ("the built-in demo clip cannot be decoded");
            return 1;
        }
        ProgressLine progress (longWait, "demo clip");
        job.progress = [&] (double f) { progress (f); };
        const auto outcome = cli::level (formats, *reader, job, newProcessor);
        progress.finish();
        if (! outcome.ok)
        {
            fail ("demo clip: " + outcome.error);
            return 1;
        }
        if (! options.quiet)
            std::printf ("Leveled the demo voice clip (%s) into %s\n", describe (outcome).toRawUTF8(),
                         job.output.getFullPathName().toRawUTF8());
        return 0;
    }

    if (options.inputs.size() != 2)
    {
        fail (options.inputs.size() == 1 ? "missing OUTPUT (see tarmeno --help)"
                                         : "too many files: give one INPUT and one OUTPUT (see tarmeno --help)");
        return 2;
    }

    const auto input = juce::File::getCurrentWorkingDirectory().getChildFile (options.inputs[0]);
    job.output = juce::File::getCurrentWorkingDirectory().getChildFile (options.inputs[1]);
    ProgressLine progress (longWait, input.getFileName());
    job.progress = [&] (double f) { progress (f); };
    const auto outcome = cli::levelFile (formats, input, job, newProcessor);
    progress.finish();
    if (! outcome.ok)
    {
        fail (options.inputs[0] + ": " + outcome.error);
        return 1;
    }
    if (! options.quiet)
        std::printf ("Leveled %s (%s) into %s\n", options.inputs[0].toRawUTF8(), describe (outcome).toRawUTF8(),
                     job.output.getFullPathName().toRawUTF8());
    return 0;
}
