#pragma once

#include "ui/app_lifecycle.h"
#include "ui/observer_list.h"

// A lifecycle the test moves: moveTo() reports every step in between, as the
// real adapter does; report() sends exactly one state.
class FakeAppLifecycle : public AppLifecycle {
public:
    explicit FakeAppLifecycle(MailLifecycleState initial = MailLifecycleState::resumed) : _state(initial) {}

    MailLifecycleState state() const override { return _state; }
    std::shared_ptr<void> observe(std::function<void(MailLifecycleState)> observer) override
    {
        return _observers.add(std::move(observer));
    }

    void moveTo(MailLifecycleState state)
    {
        for (MailLifecycleState step : mailLifecycleSteps(_state, state))
            report(step);
    }
    void report(MailLifecycleState state)
    {
        _state = state;
        _observers.notify(state);
    }
    int observers() const { return _observers.size(); }

private:
    MailLifecycleState _state;
    ObserverList<MailLifecycleState> _observers;
};
