// The floor under bench/idle-window.sh's figure: a window of the framework's own, open and idle on the display,
// either empty or holding the plug-in's window (with nothing playing and no audio device). Runs until it is
// stopped; idle-window.sh reads its CPU time from /proc as it does the Standalone app's.
//   tarmeno_idle_floor [--editor]
#include "plugin/Processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <memory>

int main (int argc, char** argv)
{
    const bool withEditor = argc > 1 && std::strcmp (argv[1], "--editor") == 0;

    const juce::ScopedJuceInitialiser_GUI framework;
    std::unique_ptr<TarmenoProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    juce::DocumentWindow window ("idle floor", juce::Colours::black, juce::DocumentWindow::allButtons);
    window.setUsingNativeTitleBar (true);
    if (withEditor)
    {
        processor = std::make_unique<TarmenoProcessor>();
        processor->prepareToPlay (48000.0, 512);
        editor.reset (processor->createEditor());
        window.setContentNonOwned (editor.get(), true);
    }
    else
    {
        window.setSize (860, 560);
    }
    window.setVisible (true);

    juce::MessageManager::getInstance()->runDispatchLoop();
    window.clearContentComponent();
    return 0;
}
