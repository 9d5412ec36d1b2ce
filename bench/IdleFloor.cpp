// The floor under bench/idle-window.sh's figure: a window of the framework's own, open and idle on the display,
// either empty or holding the plug-in's window (with nothing playing and no audio device). Runs until it is
// stopped; idle-window.sh reads its CPU time from /proc as it does the Standalone app's.
//   tarmeno_idle_floor [--editor]
#include "plugin/Processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
class IdleFloor final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "tarmeno_idle_floor"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        window = std::make_unique<juce::DocumentWindow> ("idle floor", juce::Colours::black,
                                                         juce::DocumentWindow::allButtons);
        window->setUsingNativeTitleBar (true);
        if (commandLine.contains ("--editor"))
        {
            processor = std::make_unique<TarmenoProcessor>();
            processor->prepareToPlay (48000.0, 512);
            editor.reset (processor->createEditor());
            window->setContentNonOwned (editor.get(), true);
        }
        else
        {
            window->setSize (860, 560);
        }
        window->setVisible (true);
    }

    void shutdown() override
    {
        window.reset();
        editor.reset();
        processor.reset();
    }

private:
    std::unique_ptr<TarmenoProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<juce::DocumentWindow> window;
};
}   // namespace

// The framework's application macro is not available next to a plug-in's code: the same two steps by hand.
int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase*
    {
        return new IdleFloor();
    };
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
