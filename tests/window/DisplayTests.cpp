// A window of the framework's on a real (virtual) X display: at rest it stops waking the process for display
// refreshes, and it paints again at once when asked. Run under xvfb-run (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace
{
struct CountingWindow final : juce::Component
{
    CountingWindow()
    {
        setOpaque (true);
        setSize (200, 120);
        addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        setVisible (true);
    }
    ~CountingWindow() override { removeFromDesktop(); }

    void paint (juce::Graphics& g) override
    {
        ++paints;
        g.fillAll (juce::Colours::black);
    }

    int paints = 0;
};

/** Runs the message loop until `done` holds or `ms` pass; true if it held. */
bool dispatchUntil (const std::function<bool()>& done, int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (! done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return done();
}
}   // namespace

TEST (OnDisplay, AWindowAtRestPaintsAgainWhenAskedAndServesANewRefreshListener)
{
    ASSERT_NE (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr) << "no display";
    CountingWindow window;
    ASSERT_TRUE (dispatchUntil ([&] { return window.paints > 0; }, 5000)) << "never painted";

    // The window rests: nothing to paint and its image released (3 s after the last paint).
    juce::MessageManager::getInstance()->runDispatchLoopUntil (3500);
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE ("repaint after rest " + std::to_string (round));
        const int before = window.paints;
        window.repaint();
        EXPECT_TRUE (dispatchUntil ([&] { return window.paints > before; }, 1000));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (3500);
    }

    // A display-refresh listener that joins a resting window is called.
    int refreshes = 0;
    juce::VBlankAttachment attachment (&window, [&] { ++refreshes; });
    EXPECT_TRUE (dispatchUntil ([&] { return refreshes >= 3; }, 1000));
}
