#pragma once

#include "core/clock.h"

#include <chrono>
#include <functional>
#include <memory>

// A timer that fires every `interval` until it is cancelled or destroyed, on
// any ITimerSource (virtual time in tests). The next tick is armed before the
// callback runs, so the callback may cancel or destroy the timer.
class PeriodicTimer {
public:
    PeriodicTimer(ITimerSource& timers, std::chrono::milliseconds interval, std::function<void()> tick);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    void cancel();
    bool isActive() const;
    std::chrono::milliseconds interval() const;

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    std::shared_ptr<State> _state;
};
