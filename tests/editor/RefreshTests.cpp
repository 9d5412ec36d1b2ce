#include "zem/Refresh.h"

#include <gtest/gtest.h>

namespace
{
/** Runs the message loop for `ms` and returns how many looks came in the meantime. */
int looksDuring (int& looks, int ms)
{
    const int before = looks;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    return looks - before;
}
}   // namespace

// On screen the looks come from the window's display refresh instead: bench/idle-window.sh shows it (the plug-in's
// window adds no wake-ups to an empty window's). Windows on a display need an application object that the tests'
// runner does not make, so that case is not here.
TEST (ChangeLook, OffScreenATimerLooksAtTheInterval)
{
    juce::Component component;
    int looks = 0;
    zem::Refresh refresh (component, 50, [&] { ++looks; });
    const int seen = looksDuring (looks, 400);
    EXPECT_GE (seen, 3);   // 8 at the interval; a loaded machine delays some
    EXPECT_LE (seen, 9);
}
