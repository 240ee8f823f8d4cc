#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Time is injected: product code asks an IClock for "now" and an ITimerSource
// for timers, so tests can drive retries and long time-outs on virtual time.

using Instant = std::chrono::sys_time<std::chrono::microseconds>;
// A reading of a clock that only runs forward, at the pace of real time,
// whatever is done to the wall clock: for how long something lasts.
using SteadyInstant = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;

class IClock {
public:
    virtual ~IClock();
    // The wall clock: what the person set, which may jump either way.
    virtual Instant now() const = 0;
    // Never jumps; on Linux it also counts time spent suspended.
    virtual SteadyInstant steadyNow() const = 0;
};

// A started timer. cancel() and destroying the handle both stop it; either is
// safe at any time, also from inside the timer's own callback.
class TimerHandle {
public:
    virtual ~TimerHandle();
    virtual void cancel() = 0;
};

class ITimerSource {
public:
    virtual ~ITimerSource();
    // Calls `callback` once, `delay` from now, unless the handle is cancelled or
    // destroyed first. A negative delay counts as zero.
    virtual std::unique_ptr<TimerHandle> start(std::chrono::milliseconds delay,
                                               std::function<void()> callback) = 0;
};

// The wall clock.
IClock& systemClock();
// Precise QTimers on the calling thread's event loop.
ITimerSource& systemTimers();
