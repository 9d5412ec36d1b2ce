#pragma once

// A component's look for changes, a few times a second, at no cost of its own while the window is on screen.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>

namespace zem
{
/** Calls `look` every `intervalMs` or a little later. While the component is in a window on screen the calls come
    from the window's own display-refresh callback, which the framework runs anyway, so that looking adds no
    wake-ups of its own to an idle window; off screen (no window, as in headless tests) a timer makes them. */
class Refresh final : private juce::Timer
{
public:
    Refresh (juce::Component& component, int intervalMs, std::function<void()> look)
        : owner (component),
          interval (intervalMs),
          callback (std::move (look)),
          displayRefresh (&component, [this] { onDisplayRefresh(); })
    {
        startTimer (interval);
    }

    ~Refresh() override { stopTimer(); }

private:
    juce::Component& owner;
    const int interval;   // ms
    std::function<void()> callback;
    juce::uint32 lastLook = 0;   // ms counter of the last call from the display refresh
    juce::VBlankAttachment displayRefresh;

    void timerCallback() override
    {
        // On screen the display refresh takes over (and restarts nothing: off screen again, nothing is shown).
        if (owner.getPeer() != nullptr)
        {
            stopTimer();
            return;
        }
        callback();
    }

    void onDisplayRefresh()
    {
        if (isTimerRunning())
            stopTimer();
        const auto now = juce::Time::getMillisecondCounter();
        if (now - lastLook < (juce::uint32) interval)
            return;
        lastLook = now;
        callback();
    }

    JUCE_DECLARE_NON_COPYABLE (Refresh)
};
}   // namespace zem
