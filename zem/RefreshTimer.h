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
/** Calls a function on the message thread every `intervalMs` ms, for a window's regular looks at what it shows.

    On Linux the period is a timer descriptor that the message loop polls with its other descriptors, so a tick
    wakes the message thread alone. The framework's Timer wakes its own timer thread, which then posts a message
    to wake the message thread: several context switches a tick, which dominate the cost of a window that looks
    30 times a second and finds nothing new. Elsewhere (or without a timer descriptor) it is the framework's
    Timer. Ticks missed while the message thread was busy are not made up: the next tick comes one period on. */
class RefreshTimer final
{
public:
    explicit RefreshTimer (std::function<void()> onTick)
        : tick (std::move (onTick))
    {}

    ~RefreshTimer() { stop(); }

    void start (int intervalMs)
    {
        stop();
        interval = juce::jmax (1, intervalMs);
#if JUCE_LINUX || JUCE_BSD
        descriptor = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (descriptor >= 0)
        {
            const timespec period { interval / 1000, (long) (interval % 1000) * 1000000L };
            const itimerspec spec { period, period };
            if (timerfd_settime (descriptor, 0, &spec, nullptr) == 0)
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

private:
#if JUCE_LINUX || JUCE_BSD
    void onDescriptor (int fd)
    {
        std::uint64_t expirations = 0;   // read to re-arm the descriptor; their count is not needed
        if (read (fd, &expirations, sizeof expirations) != (ssize_t) sizeof expirations)
            return;   // a spurious wake-up: nothing expired
        tick();       // last: a tick may stop or destroy this timer
    }

    int descriptor = -1;
    std::shared_ptr<bool> live;
#endif
    std::function<void()> tick;
    std::unique_ptr<juce::TimedCallback> fallback;
    int interval = 0;

    JUCE_DECLARE_NON_COPYABLE (RefreshTimer)
};
}   // namespace zem
