// An open window at rest: what wakes the process when nothing changes. The framework's timer thread sleeps
// until a timer is due.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace
{
/** How many times the process's threads other than the caller went to sleep (voluntary context switches). */
long long sleepsOfOtherThreads()
{
    long long sleeps = 0;
    const auto self = std::to_string (gettid());
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        if (task.path().filename() == self)
            continue;
        std::ifstream status (task.path() / "status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                sleeps += std::stoll (line.substr (line.find (':') + 1));
    }
    return sleeps;
}
}   // namespace

TEST (Rest, TheTimerThreadSleepsUntilItsTimerIsDue)
{
    // One framework timer running, once a second. The timer thread used to wake every 100 ms whatever its
    // timers' periods (ten sleeps a second and more); now it sleeps until the timer is due and while its message
    // is delivered: a few sleeps a second. The test's thread runs the message loop and is not counted.
    struct Once final : juce::Timer
    {
        int ticks = 0;
        void timerCallback() override { ++ticks; }
    } timer;
    timer.startTimer (1000);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);   // the timer thread starts and settles

    const auto before = sleepsOfOtherThreads();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
    const auto sleeps = sleepsOfOtherThreads() - before;
    timer.stopTimer();
    EXPECT_GE (timer.ticks, 1);
    EXPECT_LT (sleeps, 9) << "sleeps of the timer thread in 1.5 s with a timer due once a second";
}

TEST (Rest, TheApproximateMillisecondCounterIsTheClocksCount)
{
    // Nothing else reads the clock meanwhile: the counter's value is not the last one some thread read (up to
    // 100 ms old while the timer thread woke every 100 ms to refresh it, older with no timer thread).
    const auto exact = []
    {
        return juce::Time::getMillisecondCounter();
    };
    const auto before = exact();
    std::this_thread::sleep_for (std::chrono::milliseconds (250));
    const auto approximate = juce::Time::getApproximateMillisecondCounter();
    const auto after = exact();
    EXPECT_GE (approximate, before + 250);
    EXPECT_LE (approximate, after);
}
