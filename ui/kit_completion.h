#pragma once

#include <QCoroTask>

#include <any>
#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

// A value that arrives once, for any number of awaiters; the kit's pages,
// dialogs and sheets close through one. Completing twice keeps the first value.
// UI thread only.
class KitCompletion {
public:
    KitCompletion() : _state(std::make_shared<State>()) {}

    void complete(std::any value = {})
    {
        if (_state->done)
            return;
        _state->done = true;
        _state->value = std::move(value);
        auto waiters = std::move(_state->waiters);
        for (auto waiter : waiters)
            waiter.resume();
    }
    bool isDone() const { return _state->done; }
    const std::any& value() const { return _state->value; }

    // The value once completed. Holds its own reference to the state, so the
    // owner may be destroyed while a caller waits (it completes first).
    QCoro::Task<std::any> wait() const { return waitOn(_state); }

private:
    struct State {
        bool done = false;
        std::any value;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Turn {
        explicit Turn(State* s) : state(s) {}
        State* state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    static QCoro::Task<std::any> waitOn(std::shared_ptr<State> state)
    {
        Turn turn(state.get());
        co_await turn;
        // A copy: returning the member would move it away from later waiters.
        std::any value = state->value;
        co_return value;
    }

    std::shared_ptr<State> _state;
};
