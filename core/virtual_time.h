#pragma once

#include "core/clock.h"

#include <chrono>
#include <memory>
#include <optional>

// Clock and timers for tests: time stands still until advance() moves it.
// Only advance() fires timers, so a test decides exactly when each time-out
// happens. Single-threaded.
class VirtualTime : public IClock, public ITimerSource {
public:
    explicit VirtualTime(Instant start = Instant{});
    ~VirtualTime() override;
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    // The wall clock: the timeline plus any step set on it.
    Instant now() const override;
    // The timeline timers run on, untouched by stepWallClock().
    SteadyInstant steadyNow() const override;
    std::unique_ptr<TimerHandle> start(std::chrono::milliseconds delay,
                                       std::function<void()> callback) override;

    // Moves time forward by `step`, firing every timer that falls due on the
    // way in due order (equal times in start order), timers started by those
    // callbacks included. The clock reads each timer's due time while it fires.
    // After each timer, and once at the start, posted Qt events are delivered so
    // the code it woke runs on.
    void advance(std::chrono::microseconds step);
    // Sets the wall clock forward or back by `step`, as a person or a time
    // service does: no timer fires and the steady clock does not move.
    void stepWallClock(std::chrono::microseconds step);
    // Delivers posted Qt events (and deferred deletes) without moving time.
    void settle();

    // Timers started and not yet fired or cancelled.
    std::size_t pendingTimers() const;
    // Time until the earliest pending timer, if any.
    std::optional<std::chrono::microseconds> nextDue() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};
