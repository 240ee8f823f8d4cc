/*
 * Repeats a callback by chaining timers: each firing arms its successor, then runs the tick, with
 * all state in a shared block that pending callbacks hold only weakly.
 */
#include "core/periodic_timer.h"

struct PeriodicTimer::State {
    ITimerSource* timers = nullptr;
    std::chrono::milliseconds interval{};
    std::function<void()> tick;
    std::unique_ptr<TimerHandle> next;
};

PeriodicTimer::PeriodicTimer(ITimerSource& timers, std::chrono::milliseconds interval, std::function<void()> tick)
    : _state(std::make_shared<State>())
{
    _state->timers = &timers;
    _state->interval = interval;
    _state->tick = std::move(tick);
    arm(_state);
}

PeriodicTimer::~PeriodicTimer() { cancel(); }

void PeriodicTimer::arm(const std::shared_ptr<State>& state)
{
    // Weak, because the state owns the handle: a strong pointer in the callback could keep the
    // state alive after the timer is gone.
    std::weak_ptr<State> weak = state;
    state->next = state->timers->start(state->interval, [weak] {
        const std::shared_ptr<State> alive = weak.lock();
        if (!alive || !alive->tick)
            return;
        arm(alive);
        // A copy: the tick may cancel or destroy this timer.
        const std::function<void()> tick = alive->tick;
        tick();
    });
}

void PeriodicTimer::cancel()
{
    // An empty tick marks the cancellation, so a callback that still arrives returns before it
    // arms again.
    _state->tick = nullptr;
    _state->next.reset();
}

bool PeriodicTimer::isActive() const { return _state->next != nullptr; }

std::chrono::milliseconds PeriodicTimer::interval() const { return _state->interval; }
