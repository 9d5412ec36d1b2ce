// tarmeno-snapshot [OUTPUT.png [CLIP]]
//
// Renders the plug-in's window, as a host shows it, into a PNG without a display: the clip (the demo voice by
// default) is leveled by a processor first, so the graph shows a real 30-second history and the meter a real
// gain. Default output: docs/window.png in the source tree.
#include "plugin/Processor.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace
{
/** Levels the whole clip through `processor` in blocks of 512, as a host would play it. */
bool feed (TarmenoProcessor& processor, const juce::File& clip)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (clip));
    if (reader == nullptr || reader->numChannels < 1 || reader->sampleRate <= 0.0)
        return false;

    const int channels = reader->numChannels == 1 ? 1 : 2;
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    processor.setBusesLayout (layout);

    constexpr int block = 512;
    processor.prepareToPlay (reader->sampleRate, block);
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    for (juce::int64 position = 0; position < reader->lengthInSamples; position += block)
    {
        const int n = (int) std::min<juce::int64> (block, reader->lengthInSamples - position);
        buffer.setSize (channels, n, false, false, true);
        reader->read (&buffer, 0, n, position, true, channels > 1);
        processor.processBlock (buffer, midi);
    }
    return true;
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
        TarmenoProcessor processor;
        if (! feed (processor, clip))
        {
            std::cerr << "tarmeno-snapshot: cannot read " << clip.getFullPathName() << "\n";
            result = 1;
        }
        else
        {
            std::unique_ptr<juce::AudioProcessorEditor> window (processor.createEditor());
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
