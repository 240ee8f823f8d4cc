#pragma once

#include "ui/app_lifecycle.h"

#include <map>
#include <memory>

// A lifecycle the test moves: moveTo() reports every step in between, as the
// real adapter does; report() sends exactly one state.
class FakeAppLifecycle : public AppLifecycle {
public:
    explicit FakeAppLifecycle(MailLifecycleState initial = MailLifecycleState::resumed) : _state(initial) {}

    MailLifecycleState state() const override { return _state; }
    std::shared_ptr<void> observe(std::function<void(MailLifecycleState)> observer) override
    {
        const int id = _nextId++;
        (*_observers)[id] = std::move(observer);
        std::weak_ptr<Observers> weak = _observers;
        return std::shared_ptr<void>(nullptr, [weak, id](void*) {
            if (auto observers = weak.lock())
                observers->erase(id);
        });
    }

    void moveTo(MailLifecycleState state)
    {
        for (MailLifecycleState step : mailLifecycleSteps(_state, state))
            report(step);
    }
    void report(MailLifecycleState state)
    {
        _state = state;
        const Observers snapshot = *_observers;
        for (const auto& [id, observer] : snapshot) {
            if (_observers->count(id))
                observer(state);
        }
    }
    int observers() const { return int(_observers->size()); }

private:
    using Observers = std::map<int, std::function<void(MailLifecycleState)>>;
    MailLifecycleState _state;
    std::shared_ptr<Observers> _observers = std::make_shared<Observers>();
    int _nextId = 0;
};
