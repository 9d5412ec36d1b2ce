// An open window at rest: what wakes the process when nothing changes. The window's two looks keep their rates
// but fall on shared instants of the clock, and the framework's timer thread sleeps until a timer is due.
#include "tests/support/ThreadSleeps.h"
#include "zem/RefreshTimer.h"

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
std::int64_t monotonicNs()
{
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    return (std::int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
}
}   // namespace

TEST (Rest, TheNextTickIsTheClocksNextMultipleOfThePeriod)
{
    constexpr std::int64_t s = 1000000000;   // ns
    const struct
    {
        std::int64_t now, periodNs;
        int perPeriod;
        std::int64_t next;
    } rows[] = {
        { 0, s, 30, 33333333 },                               // 1/30 s, rounded down to the ns
        { 33333333, s, 30, 66666666 },                        // exactly on a tick: the one after
        { 99999999, s, 30, 100000000 },                       // the third tick is exactly 100 ms: shared with 50 ms
        { 100000000, 50000000, 1, 150000000 },                // a period in whole ns
        { 100000000, 33000000, 1, 132000000 },                // 33 ms: no shared instant with 50 ms before 1.65 s
        { 1000000 * s + 1, s, 30, 1000000 * s + 33333333 },   // after 11 days of uptime, still exact
        { 4000000000 * s + 5, s, 1000, 4000000000 * s + 1000000 },   // 127 years: no overflow
        { -5, 50000000, 1, 50000000 },                               // a clock before its origin reads as its origin
    };
    for (const auto& r : rows)
        EXPECT_EQ (zem::RefreshTimer::nextTickAfter (r.now, r.periodNs, r.perPeriod), r.next)
            << r.now << " ns, period " << r.periodNs << "/" << r.perPeriod;
}

TEST (Rest, TheWindowsTwoLooksTickOnTheClocksMultiplesOfTheirPeriods)
{
    // The editor's 30 a second and the graph's 50 ms both fall on multiples of their periods on the monotonic
    // clock, so every 100 ms they are due at the same instant and one wake-up serves both. A timer counting its
    // periods from its own start would tick at an arbitrary phase: about one tick in ten within 4 ms of a
    // multiple. A loaded machine delays some ticks; most stay within 4 ms.
    std::vector<std::int64_t> editorTicks, graphTicks;
    zem::RefreshTimer editor ([&] { editorTicks.push_back (monotonicNs()); });
    zem::RefreshTimer graph ([&] { graphTicks.push_back (monotonicNs()); });
    juce::Thread::sleep (7);   // a start at an odd moment
    editor.startHz (30);
    juce::Thread::sleep (13);
    graph.start (50);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);

    const auto onGrid = [] (const std::vector<std::int64_t>& ticks, std::int64_t periodNs, int perPeriod)
    {
        return std::count_if (ticks.begin(), ticks.end(),
                              [&] (std::int64_t t)
                              {
                                  // how far past the last multiple of the period, in ns
                                  const auto last = zem::RefreshTimer::nextTickAfter (t - periodNs / perPeriod - 1,
                                                                                      periodNs, perPeriod);
                                  return t - last < 4000000;
                              });
    };
    EXPECT_GE ((int) editorTicks.size(), 20);
    EXPECT_LE ((int) editorTicks.size(), 31);
    EXPECT_GE ((int) graphTicks.size(), 13);
    EXPECT_LE ((int) graphTicks.size(), 21);
    EXPECT_GE (onGrid (editorTicks, 1000000000, 30) * 10, (long) editorTicks.size() * 7);
    EXPECT_GE (onGrid (graphTicks, 50000000, 1) * 10, (long) graphTicks.size() * 7);
}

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

    const auto before = support::sleepsOfOtherThreads();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
    const auto sleeps = support::sleepsOfOtherThreads() - before;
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
