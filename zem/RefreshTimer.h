#pragma once

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#if JUCE_LINUX || JUCE_BSD
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace zem
{
/** Calls a function on the message thread every `intervalMs` ms (or `ticksPerSecond` times a second), for a
    window's regular looks at what it shows.

    On Linux the period is a timer descriptor that the message loop polls with its other descriptors, so a tick
    wakes the message thread alone. The framework's Timer wakes its own timer thread, which then posts a message
    to wake the message thread: several context switches a tick, which dominate the cost of a window that looks
    30 times a second and finds nothing new. Elsewhere (or without a timer descriptor) it is the framework's
    Timer. The ticks fall on the monotonic clock's multiples of the period (tick k of a rate r at k/r s, exactly
    in ns), the same for every timer of the process: timers whose periods share multiples (30 and 20 a second
    every 100 ms) come due at the same instant and share one wake-up there instead of waking the thread twice.
    Ticks missed while the message thread was busy are not made up: the next tick is the next multiple. */
class RefreshTimer final
{
public:
    explicit RefreshTimer (std::function<void()> onTick)
        : tick (std::move (onTick))
    {}

    ~RefreshTimer() { stop(); }

    void start (int intervalMs)
    {
        const auto ms = juce::jmax (1, intervalMs);
        begin ((std::int64_t) ms * 1000000, 1, ms);
    }

    /** Ticks `ticksPerSecond` times a second exactly (30: every 33.3 ms), on the same grid as every other timer. */
    void startHz (int ticksPerSecond)
    {
        const auto hz = juce::jlimit (1, 1000, ticksPerSecond);   // a tick a ms at most
        begin (1000000000, hz, juce::roundToInt (1000.0 / hz));
    }

    void stop()
    {
#if JUCE_LINUX || JUCE_BSD
        if (descriptor >= 0)
        {
            *live = false;
            juce::LinuxEventLoop::unregisterFdCallback (descriptor);
            close (descriptor);
            descriptor = -1;
        }
#endif
        fallback.reset();
        interval = 0;
    }

    bool isRunning() const noexcept
    {
        return interval > 0;
    }
    /** The period in ms; 0 while stopped. */
    int getInterval() const noexcept
    {
        return interval;
    }

    /** The first tick of the grid after `nowNs` (ns on the monotonic clock) for a period of `periodNs /
        perPeriod` ns: tick k falls at floor (k * periodNs / perPeriod) ns. Whole periods and remainders are
        taken apart so that no product leaves 64 bits (perPeriod at most 1000). */
    static std::int64_t nextTickAfter (std::int64_t nowNs, std::int64_t periodNs, int perPeriod) noexcept
    {
        const auto at = [periodNs, perPeriod] (std::int64_t k)
        {
            return k / perPeriod * periodNs + k % perPeriod * periodNs / perPeriod;
        };
        const auto now = juce::jmax<std::int64_t> (0, nowNs);
        auto k = now / periodNs * perPeriod + now % periodNs * perPeriod / periodNs;
        while (at (k) <= now)
            ++k;
        return at (k);
    }

private:
    /** Starts ticks every `periodNs / perPeriod` ns (a period in ns and a divisor, so that 1/30 s is exact);
        `ms` is that period rounded, for the framework's Timer and getInterval(). */
    void begin (std::int64_t periodNs, int perPeriod, int ms)
    {
        stop();
        interval = juce::jmax (1, ms);
#if JUCE_LINUX || JUCE_BSD
        numeratorNs = periodNs;
        divisor = perPeriod;
        descriptor = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (descriptor >= 0)
        {
            if (armForNextTick())
            {
                // The loop may still call a callback it collected before stop(): the flag keeps it away from a
                // closed descriptor and from this object.
                live = std::make_shared<bool> (true);
                juce::LinuxEventLoop::registerFdCallback (descriptor,
                                                          [this, stillLive = live] (int fd)
                                                          {
                                                              if (*stillLive)
                                                                  onDescriptor (fd);
                                                          });
                return;
            }
            close (descriptor);
            descriptor = -1;
        }
#endif
        fallback = std::make_unique<juce::TimedCallback> ([this] { tick(); });
        fallback->startTimer (interval);
    }

#if JUCE_LINUX || JUCE_BSD
    /** Arms the descriptor, once, for the grid's next tick after now; false if the clock or the descriptor fail. */
    bool armForNextTick()
    {
        timespec now {};
        if (clock_gettime (CLOCK_MONOTONIC, &now) != 0)
            return false;
        const auto due = nextTickAfter ((std::int64_t) now.tv_sec * 1000000000 + now.tv_nsec, numeratorNs, divisor);
        const itimerspec spec { {}, { (time_t) (due / 1000000000), (long) (due % 1000000000) } };
        return timerfd_settime (descriptor, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
    }

    void onDescriptor (int fd)
    {
        std::uint64_t expirations = 0;   // read to re-arm the descriptor; their count is not needed
        if (read (fd, &expirations, sizeof expirations) != (ssize_t) sizeof expirations)
            return;         // a spurious wake-up: nothing expired, the descriptor stays armed
        armForNextTick();   // a failure here leaves the timer silent rather than spinning
        tick();             // last: a tick may stop or destroy this timer
    }

    int descriptor = -1;
    std::shared_ptr<bool> live;
    std::int64_t numeratorNs = 0;
    int divisor = 1;
#endif
    std::function<void()> tick;
    std::unique_ptr<juce::TimedCallback> fallback;
    int interval = 0;

    JUCE_DECLARE_NON_COPYABLE (RefreshTimer)
};
}   // namespace zem
