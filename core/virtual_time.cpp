/*
 * Simulates time with a timeline that stands still and an ordered map of pending callbacks, both
 * held in one shared state. Starting a timer files its callback under a due time and hands back a
 * handle that can remove it. Advancing takes the earliest entry again and again, sets the timeline
 * to its due time, runs it and lets Qt deliver posted events before looking at the map afresh.
 */
#include "core/virtual_time.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QEvent>

#include <map>
#include <utility>

struct VirtualTime::State {
    Instant now;  // the timeline
    std::chrono::microseconds wallStep{};
    std::uint64_t nextSequence = 0;
    bool advancing = false;
    // Ordered by due time, then by start order.
    std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> timers;

    class Handle;
};

// Holds the state weakly, so a handle may outlive the clock. Sequence numbers are not reused, so
// cancelling after the timer fired erases nothing, even if another timer has the same due time.
class VirtualTime::State::Handle final : public TimerHandle {
public:
    Handle(std::weak_ptr<VirtualTime::State> state, std::pair<Instant, std::uint64_t> key)
        : _state(std::move(state)), _key(key)
    {
    }
    ~Handle() override { cancel(); }

    void cancel() override
    {
        if (auto state = _state.lock())
            state->timers.erase(_key);
        _state.reset();
    }

private:
    std::weak_ptr<VirtualTime::State> _state;
    std::pair<Instant, std::uint64_t> _key;
};

VirtualTime::VirtualTime(Instant start) : _state(std::make_shared<State>())
{
    _state->now = start;
}

VirtualTime::~VirtualTime() = default;

Instant VirtualTime::now() const { return _state->now + _state->wallStep; }

SteadyInstant VirtualTime::steadyNow() const { return SteadyInstant(_state->now.time_since_epoch()); }

void VirtualTime::stepWallClock(std::chrono::microseconds step) { _state->wallStep += step; }

std::unique_ptr<TimerHandle> VirtualTime::start(std::chrono::milliseconds delay, std::function<void()> callback)
{
    if (delay < std::chrono::milliseconds::zero())
        delay = std::chrono::milliseconds::zero();
    // Two 5 ms timers started at time 0 get the keys (5 ms, 0) and (5 ms, 1), which keeps both in
    // the map.
    const auto key = std::make_pair(_state->now + delay, _state->nextSequence++);
    _state->timers.emplace(key, std::move(callback));
    return std::make_unique<State::Handle>(_state, key);
}

void VirtualTime::advance(std::chrono::microseconds step)
{
    if (_state->advancing)
        throw StateError(QStringLiteral("VirtualTime::advance called from a timer callback"));
    if (step < std::chrono::microseconds::zero())
        throw ArgumentError(QStringLiteral("VirtualTime cannot go back"));
    auto state = _state;
    state->advancing = true;
    // Clears the flag on every exit; without it, a callback that throws would make each later
    // advance fail.
    struct Reset {
        State* state;
        ~Reset() { state->advancing = false; }
    } reset{state.get()};

    const Instant target = state->now + step;
    settle();
    while (!state->timers.empty() && state->timers.begin()->first.first <= target) {
        auto due = state->timers.begin();
        state->now = due->first.first;
        // Moved out and erased before the call, because the callback may itself start or cancel
        // timers and so change the map.
        auto callback = std::move(due->second);
        state->timers.erase(due);
        if (callback)
            callback();
        settle();
    }
    // With a timer at 4 ms, an advance of 10 ms from 0 shows 4 ms to the callback and ends at 10
    // ms.
    state->now = target;
}

void VirtualTime::settle()
{
    if (!QCoreApplication::instance())
        return;
    // Events posted while delivering are held for the next pass, so make a few;
    // the count is fixed to keep runs identical.
    for (int pass = 0; pass < 8; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

std::size_t VirtualTime::pendingTimers() const { return _state->timers.size(); }

std::optional<std::chrono::microseconds> VirtualTime::nextDue() const
{
    if (_state->timers.empty())
        return std::nullopt;
    return _state->timers.begin()->first.first - _state->now;
}
