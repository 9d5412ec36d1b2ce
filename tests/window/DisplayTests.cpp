// A window of the framework's on a real (virtual) X display: at rest it stops waking the process for display
// refreshes, and it paints again at once when asked. Run under xvfb-run (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <functional>

namespace
{
/** Counts its paints. */
struct Counting final : juce::Component
{
    Counting()
    {
        setOpaque (true);
        setSize (200, 120);
    }

    void paint (juce::Graphics& g) override
    {
        ++paints;
        g.fillAll (juce::Colours::black);
    }

    int paints = 0;
};

/** A window as the apps open theirs, holding the counting component. */
struct CountingWindow final : juce::DocumentWindow
{
    CountingWindow()
        : juce::DocumentWindow ("display test", juce::Colours::black, juce::DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        setContentNonOwned (&content, true);
        setVisible (true);
    }

    Counting content;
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
    // A bare X server has no window manager, so some of the atoms the framework asks about do not exist; the
    // framework's apps ignore the errors that follows, as this test does (the default handler ends the process).
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    ASSERT_NE (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr) << "no display";
    CountingWindow window;
    ASSERT_TRUE (dispatchUntil ([&] { return window.content.paints > 0; }, 5000)) << "never painted";

    // The window rests: nothing to paint and its image released (3 s after the last paint).
    juce::MessageManager::getInstance()->runDispatchLoopUntil (3500);
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE ("repaint after rest " + std::to_string (round));
        const int before = window.content.paints;
        window.content.repaint();
        EXPECT_TRUE (dispatchUntil ([&] { return window.content.paints > before; }, 1000));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (3500);
    }

    // A display-refresh listener that joins a resting window is called.
    int refreshes = 0;
    juce::VBlankAttachment attachment (&window.content, [&] { ++refreshes; });
    EXPECT_TRUE (dispatchUntil ([&] { return refreshes >= 3; }, 1000));
}
