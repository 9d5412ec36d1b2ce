// The two threads a host runs at once: processBlock on an audio thread, and on the message thread the editor
// opened, refreshed by its timers, painted and closed again, while the state is saved and restored and
// parameters move. Built with ThreadSanitizer (scripts/sanitize.sh tsan) this shows any data race between them.
#include "plugin/Processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST (Concurrency, AudioThreadRunsWhileTheMessageThreadOpensEditorsAndRestoresState)
{
    TarmenoProcessor p;
    p.prepareToPlay (48000.0, 256);
    std::atomic<bool> stop { false };
    std::atomic<long long> blocks { 0 };
    std::atomic<bool> soundOutput { true };

    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            juce::Random random (7);
            while (! stop.load())
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 256; ++i)
                        buffer.setSample (c, i, 0.3f * (random.nextFloat() - 0.5f));
                p.processBlock (buffer, midi);
                for (int i = 0; i < 256; ++i)
                    if (! std::isfinite (buffer.getSample (0, i)))
                        soundOutput = false;
                ++blocks;
            }
        });

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const auto until = juce::Time::getMillisecondCounter() + 3000;
    int rounds = 0;
    // Three seconds, and at least four rounds however slow a loaded machine opens the editor.
    while (rounds < 4 || juce::Time::getMillisecondCounter() < until)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setSize (std::max (editor->getWidth(), 100), std::max (editor->getHeight(), 100));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (60);   // the editor's timers run
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds());
        // The window painted: the size bar's lower edge is a faint line over the background.
        EXPECT_NE (image.getPixelAt (image.getWidth() / 2, 25), image.getPixelAt (image.getWidth() / 2, 12));

        auto* target = p.apvts.getParameter (parameters::target.id);
        target->setValueNotifyingHost ((float) (rounds % 10) / 10.0f);
        juce::MemoryBlock state;
        p.getStateInformation (state);
        p.setStateInformation (saved.getData(), (int) saved.getSize());
        p.setStateInformation (state.getData(), (int) state.getSize());
        p.editorBeingDeleted (editor.get());   // as a host's wrapper does before deleting it
        editor.reset();
        ++rounds;
    }
    stop = true;
    audio.join();

    EXPECT_GT (rounds, 3);
    EXPECT_GT (blocks.load(), 10);
    EXPECT_TRUE (soundOutput.load());
    std::printf ("concurrency: %d editor rounds, %lld blocks\n", rounds, blocks.load());
}
