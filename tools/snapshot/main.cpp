// tarmeno-snapshot [OUTPUT.png [CLIP]]
//
// Renders the plug-in's window, as a host shows it, into a PNG without a display: the clip (the demo voice by
// default) is leveled by the plug-in's processor first, so the graph shows a real 30-second history and the meter
// a real gain. Default output: docs/window.png in the source tree.
#include "plugin/Processor.h"
#include "tools/cli/Leveling.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace
{
/** The clip leveled whole by the plug-in's processor over its first two channels, in blocks of 512 as a host
    plays a track; nullptr when it cannot be read. */
std::unique_ptr<TarmenoProcessor> level (const juce::File& clip)
{
    juce::String error;
    auto reader = cli::AudioReader::open (clip, error);
    if (reader == nullptr)
        return nullptr;
    constexpr int block = 512;
    const int channels = reader->spec().channels, width = std::min (2, channels);
    const double rate = reader->spec().sampleRate;
    auto processor = std::make_unique<TarmenoProcessor>();
    const auto set = width == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    if (! processor->setBusesLayout (layout))
        return nullptr;
    processor->setRateAndBufferSizeDetails (rate, block);
    processor->prepareToPlay (rate, block);

    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    while (const int n = reader->read (buffer, block))
    {
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), width, 0, n);
        processor->processBlock (piece, midi);
    }
    return processor;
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
        const auto processor = level (clip);
        if (processor == nullptr)
        {
            std::cerr << "tarmeno-snapshot: cannot read " << clip.getFullPathName() << "\n";
            result = 1;
        }
        else
        {
            std::unique_ptr<juce::AudioProcessorEditor> window (processor->createEditor());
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
