// tarmeno-snapshot [OUTPUT.png [CLIP]]
//
// Renders the plug-in's window, as a host shows it, into a PNG without a display: the clip (the demo voice by
// default) is leveled by a processor first, so the graph shows a real 30-second history and the meter a real
// gain. Default output: docs/window.png in the source tree.
#include "plugin/Processor.h"
#include "tools/cli/Leveling.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace
{
/** The clip leveled whole by the plug-in's processor (the command-line tool's block loop, blocks of 512, as
    a host plays a track; the first two channels are the first processor's); nullptr when it cannot be read. */
std::unique_ptr<cli::Leveler> level (const juce::File& clip)
{
    juce::String error;
    auto reader = cli::AudioReader::open (clip, error);
    if (reader == nullptr)
        return nullptr;
    constexpr int block = 512;
    auto leveler = cli::Leveler::create ([] { return std::unique_ptr<juce::AudioProcessor> (new TarmenoProcessor()); },
                                         reader->spec().channels, reader->spec().sampleRate, block, {}, error);
    if (leveler == nullptr)
        return nullptr;
    cli::play (*reader, *leveler, block, {});
    return leveler;
}
}   // namespace

int main (int argc, char** argv)
{
    const juce::File sourceTree (TARMENO_SOURCE_DIR);
    const auto output = argc > 1 ? juce::File::getCurrentWorkingDirectory().getChildFile (argv[1])
                                 : sourceTree.getChildFile ("docs/window.png");
    const auto clip = argc > 2 ? juce::File::getCurrentWorkingDirectory().getChildFile (argv[2])
                               : sourceTree.getChildFile ("resources/demo-voice.flac");

    // The window opens at the size stored for the user; a picture for the documentation is always at 100 %,
    // so the stored size is looked for in an empty folder instead.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("tarmeno-snapshot-home", "", false);
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_CONFIG_HOME");

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        const auto leveler = level (clip);
        if (leveler == nullptr)
        {
            std::cerr << "tarmeno-snapshot: cannot read " << clip.getFullPathName() << "\n";
            result = 1;
        }
        else
        {
            std::unique_ptr<juce::AudioProcessorEditor> window (leveler->first().createEditor());
            // One refresh of the editor, so its meter and captions show the processor's values.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (150);
            const auto image = window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f);

            output.getParentDirectory().createDirectory();
            output.deleteFile();
            juce::FileOutputStream stream (output);
            juce::PNGImageFormat png;
            if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            {
                std::cerr << "tarmeno-snapshot: cannot write " << output.getFullPathName() << "\n";
                result = 1;
            }
            else
            {
                std::cout << output.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight()
                          << ")\n";
            }
        }
    }
    home.deleteRecursively();
    return result;
}
