#pragma once

#include <functional>
#include <map>
#include <memory>

// Observers of a port, each kept until the subscription it was given is
// dropped. Notifying walks a snapshot, so an observer may subscribe or
// unsubscribe while it runs; one dropped meanwhile is not called.
template <class... Args>
class ObserverList {
public:
    [[nodiscard]] std::shared_ptr<void> add(std::function<void(Args...)> observer)
    {
        const int id = _nextId++;
        (*_observers)[id] = std::move(observer);
        std::weak_ptr<Observers> weak = _observers;
        return std::shared_ptr<void>(nullptr, [weak, id](void*) {
            if (auto observers = weak.lock())
                observers->erase(id);
        });
    }

    void notify(Args... args) const
    {
        const auto observers = _observers;
        const Observers snapshot = *observers;
        for (const auto& [id, observer] : snapshot) {
            if (observers->count(id))
                observer(args...);
        }
    }

    int size() const { return int(_observers->size()); }

private:
    using Observers = std::map<int, std::function<void(Args...)>>;
    std::shared_ptr<Observers> _observers = std::make_shared<Observers>();
    int _nextId = 0;
};
