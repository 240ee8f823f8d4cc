#pragma once

#include "core/clock.h"
#include "core/errors.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The shared async primitives. Everything here runs on one thread (the UI
// thread's event loop); none of it is safe to share between threads.
//
// Lifetime rules kept throughout: a coroutine frame is never destroyed while it
// is suspended; every state an unfinished coroutine touches is held by a
// shared_ptr in its own frame; a callable handed to run()/enqueue()/spawn()
// lives in the frame that awaits the task it returned, so its captures stay
// valid until that task has ended.

class CancellationToken;
struct AfterDelay;

namespace async_detail {

template <class T>
struct TaskValue {};
template <class T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};

template <class T>
concept IsTask = requires { typename TaskValue<std::remove_cvref_t<T>>::type; };

template <class F>
concept TaskFactory = std::invocable<F&> && IsTask<std::invoke_result_t<F&>>;

template <class F>
using FactoryValue = typename TaskValue<std::invoke_result_t<F&>>::type;

// void has no value to hold; std::monostate stands in for it.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// How a task ended: its value or its failure.
template <class T>
struct Outcome {
    std::optional<Stored<T>> value;
    std::exception_ptr error;

    T take()
    {
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*value);
    }
};

template <class T>
QCoro::Task<Outcome<T>> captureOutcome(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await task);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return std::move(outcome);
}

template <class T>
QCoro::Task<Outcome<T>> failedOutcome(std::exception_ptr error)
{
    Outcome<T> outcome;
    outcome.error = std::move(error);
    co_return std::move(outcome);
}

// Calls a task factory, also catching a failure thrown before it returned a task.
template <class F>
QCoro::Task<Outcome<FactoryValue<F>>> callCaptured(F& operation)
{
    try {
        return captureOutcome(operation());
    } catch (...) {
        return failedOutcome<FactoryValue<F>>(std::current_exception());
    }
}

// Resumes the coroutines in `waiters`, in order. The list is taken first, so
// resumed code may add new waiters freely.
void resumeAll(std::vector<std::coroutine_handle<>>& waiters);

// --- spawn

QCoro::Task<void> runSpawned(QCoro::Task<void> task);

template <class T>
QCoro::Task<void> discardValue(QCoro::Task<T> task)
{
    co_await task;
}

template <class F>
QCoro::Task<void> runOwned(F operation)
{
    co_await operation();
}

// --- SharedResult

template <class T>
struct SharedState {
    bool done = false;
    Outcome<T> outcome;
    std::vector<std::coroutine_handle<>> waiters;

    void finish(Outcome<T> result)
    {
        outcome = std::move(result);
        done = true;
        resumeAll(waiters);
    }
};

// Awaiters have constructors and are named before co_await: GCC 12 destroys
// aggregate temporaries of a co_await expression twice.
template <class T>
struct SharedTurn {
    explicit SharedTurn(SharedState<T>* shared) : state(shared) {}
    SharedState<T>* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
    void await_resume() const noexcept {}
};

template <class T>
QCoro::Task<void> driveShared(std::shared_ptr<SharedState<T>> state, QCoro::Task<T> task)
{
    Outcome<T> outcome = co_await captureOutcome(std::move(task));
    state->finish(std::move(outcome));
}

template <class F>
QCoro::Task<void> driveSharedCall(std::shared_ptr<SharedState<FactoryValue<F>>> state, F operation)
{
    Outcome<FactoryValue<F>> outcome = co_await callCaptured(operation);
    state->finish(std::move(outcome));
}

template <class T>
QCoro::Task<T> waitShared(std::shared_ptr<SharedState<T>> state)
{
    if (!state)
        throw StateError(QStringLiteral("Waited on an empty shared result"));
    SharedTurn<T> turn(state.get());
    co_await turn;
    if (state->outcome.error)
        std::rethrow_exception(state->outcome.error);
    if constexpr (!std::is_void_v<T>)
        co_return T(*state->outcome.value);
}

// --- KeyedGate

// One FIFO queue per busy key; a key whose queue empties is dropped.
class GateState {
public:
    // Takes the turn when the key is idle.
    bool tryEnter(const QString& key);
    // Queues `waiter`; it is resumed holding the turn.
    void wait(const QString& key, std::coroutine_handle<> waiter);
    // Hands the turn to the next waiter of the key (resumed before this
    // returns) or, with none, forgets the key.
    void leave(const QString& key);

    bool isBusy(const QString& key) const { return _queues.contains(key); }
    std::size_t waiting(const QString& key) const;
    std::size_t busyKeys() const { return static_cast<std::size_t>(_queues.size()); }

private:
    QHash<QString, std::deque<std::coroutine_handle<>>> _queues;
};

struct GateTurn {
    GateTurn(GateState* owner, const QString* name) : gate(owner), key(name) {}
    GateState* gate;
    const QString* key;
    bool await_ready() { return gate->tryEnter(*key); }
    void await_suspend(std::coroutine_handle<> waiter) { gate->wait(*key, waiter); }
    void await_resume() const noexcept {}
};

template <class T, class F>
QCoro::Task<T> runInGate(std::shared_ptr<GateState> gate, QString key, F operation)
{
    GateTurn turn(gate.get(), &key);
    co_await turn;
    Outcome<T> outcome = co_await callCaptured(operation);
    gate->leave(key);
    if constexpr (std::is_void_v<T>) {
        outcome.take();
    } else {
        co_return outcome.take();
    }
}

// --- Cancellation

struct CancelState {
    bool cancelled = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

// --- firstOf

template <class P>
struct RaceSlot;
template <class T>
struct RaceSlot<QCoro::Task<T>> {
    using type = Stored<T>;
};
template <>
struct RaceSlot<CancellationToken> {
    using type = std::monostate;
};
template <>
struct RaceSlot<AfterDelay> {
    using type = std::monostate;
};

template <class V>
struct RaceState {
    bool settled = false;
    std::optional<V> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    // Timers and cancel subscriptions of the race; dropped once it is decided.
    std::vector<std::shared_ptr<void>> holds;

    template <std::size_t I, class U>
    void win(U&& result)
    {
        if (settled)
            return;
        value.emplace(std::in_place_index<I>, std::forward<U>(result));
        decide();
    }
    void fail(std::exception_ptr failure)
    {
        if (settled)
            return;
        error = std::move(failure);
        decide();
    }

private:
    void decide()
    {
        settled = true;
        auto dropped = std::move(holds);
        holds.clear();
        dropped.clear();
        if (auto next = std::exchange(waiter, nullptr))
            next.resume();
    }
};

template <class V>
struct RaceTurn {
    explicit RaceTurn(RaceState<V>* race) : state(race) {}
    RaceState<V>* state;
    bool await_ready() const noexcept { return state->settled; }
    void await_suspend(std::coroutine_handle<> awaiting) { state->waiter = awaiting; }
    void await_resume() const noexcept {}
};

template <std::size_t I, class V, class T>
QCoro::Task<void> watchRacer(std::shared_ptr<RaceState<V>> state, QCoro::Task<T> task)
{
    Outcome<T> outcome = co_await captureOutcome(std::move(task));
    if (outcome.error)
        state->fail(outcome.error);
    else
        state->template win<I>(std::move(*outcome.value));
}

template <class V>
QCoro::Task<V> awaitRace(std::shared_ptr<RaceState<V>> state)
{
    RaceTurn<V> turn(state.get());
    co_await turn;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}

template <std::size_t I, class V, class T>
void enterRace(const std::shared_ptr<RaceState<V>>& state, QCoro::Task<T> task)
{
    // Even a task entered after the race is decided runs on to its end.
    watchRacer<I>(state, std::move(task));
}

template <std::size_t I, class V>
void enterRace(const std::shared_ptr<RaceState<V>>& state, CancellationToken token);

template <std::size_t I, class V>
void enterRace(const std::shared_ptr<RaceState<V>>& state, AfterDelay delay);

template <class T>
QCoro::Task<T> timeoutResult(QCoro::Task<std::variant<Stored<T>, std::monostate>> race,
                             std::chrono::milliseconds limit, QString what);

}  // namespace async_detail

// ---------------------------------------------------------------------------
// spawn: fire-and-forget.

// Receives every failure that escapes a spawned task (and a timer callback).
using UncaughtAsyncErrorHook = std::function<void(std::exception_ptr)>;
// Replaces the hook; an empty hook restores the default, which prints the
// error's text with qWarning.
void setUncaughtAsyncErrorHook(UncaughtAsyncErrorHook hook);
// Hands `error` to the hook. Never throws, whatever the hook does.
void reportUncaughtAsyncError(std::exception_ptr error) noexcept;

// Keeps `task` running to its end; a failure escaping it goes to the hook.
void spawn(QCoro::Task<void> task);

template <class T>
void spawn(QCoro::Task<T> task)
{
    spawn(async_detail::discardValue(std::move(task)));
}

// Calls `operation` and keeps it (and so its captures) alive until the task
// it returned has ended. Prefer this for coroutine lambdas with captures.
template <async_detail::TaskFactory F>
void spawn(F operation)
{
    spawn(async_detail::runOwned(std::move(operation)));
}

// Spawned tasks that have not ended yet.
std::size_t runningSpawnedTasks();

// ---------------------------------------------------------------------------
// SharedResult: one running task, any number of awaiters.

template <class T>
class SharedResult {
public:
    static_assert(std::is_void_v<T> || std::is_copy_constructible_v<T>,
                  "every awaiter gets its own copy of the value");

    // Empty: wait() fails with a StateError.
    SharedResult() = default;

    explicit SharedResult(QCoro::Task<T> task)
        : _state(std::make_shared<async_detail::SharedState<T>>())
    {
        async_detail::driveShared<T>(_state, std::move(task));
    }

    // Calls `operation` now and keeps it alive while its task runs.
    template <async_detail::TaskFactory F>
        requires std::same_as<async_detail::FactoryValue<F>, T>
    explicit SharedResult(F operation)
        : _state(std::make_shared<async_detail::SharedState<T>>())
    {
        async_detail::driveSharedCall(_state, std::move(operation));
    }

    // The value (a copy for each awaiter) or the same failure rethrown.
    QCoro::Task<T> wait() const { return async_detail::waitShared<T>(_state); }
    bool isDone() const { return _state && _state->done; }
    bool isEmpty() const { return !_state; }

    // Same running task.
    bool operator==(const SharedResult& other) const { return _state == other._state; }

private:
    std::shared_ptr<async_detail::SharedState<T>> _state;
};

template <class T>
SharedResult(QCoro::Task<T>) -> SharedResult<T>;
template <async_detail::TaskFactory F>
SharedResult(F) -> SharedResult<async_detail::FactoryValue<F>>;

// ---------------------------------------------------------------------------
// KeyedGate: operations under one key run one at a time, in call order.

class KeyedGate {
public:
    KeyedGate();
    ~KeyedGate();
    KeyedGate(const KeyedGate&) = delete;
    KeyedGate& operator=(const KeyedGate&) = delete;

    // Calls `operation` once every operation queued earlier under `key` has
    // ended, successfully or not, and returns its result or failure. Different
    // keys never wait for each other. Queued work still runs if the gate itself
    // is destroyed meanwhile.
    template <async_detail::TaskFactory F>
    auto run(QString key, F operation) -> decltype(operation())
    {
        return async_detail::runInGate<async_detail::FactoryValue<F>>(_state, std::move(key),
                                                                      std::move(operation));
    }

    // An operation under `key` is running (or queued).
    bool isBusy(const QString& key) const;
    // Operations under `key` waiting behind the running one.
    std::size_t waiting(const QString& key) const;
    // Keys with work; idle keys are not kept.
    std::size_t busyKeys() const;

private:
    std::shared_ptr<async_detail::GateState> _state;
};

// ---------------------------------------------------------------------------
// WriteChain: writes one after another in call order; a failed write fails
// only its own caller and never stops the writes queued after it.

class WriteChain {
public:
    template <async_detail::TaskFactory F>
    auto enqueue(F operation) -> decltype(operation())
    {
        return _gate.run(QString(), std::move(operation));
    }

    // Completes once every write enqueued before this call has ended,
    // ignoring their failures.
    QCoro::Task<void> idle();
    bool isBusy() const;

private:
    KeyedGate _gate;
};

// ---------------------------------------------------------------------------
// Cancellation.

class CancellationToken {
public:
    // A token that is never cancelled.
    CancellationToken() = default;

    bool isCancelled() const;
    // Completes on cancellation; stays pending for as long as there is none.
    QCoro::Task<void> whenCancelled() const;
    // Calls `callback` once on cancellation (at once when already cancelled),
    // unless the returned subscription is dropped first.
    [[nodiscard]] std::shared_ptr<void> onCancelled(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    std::shared_ptr<async_detail::CancelState> _state;
};

class CancellationSource {
public:
    CancellationSource();
    CancellationToken token() const;
    // Runs the subscribed callbacks now, in subscription order. Idempotent.
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<async_detail::CancelState> _state;
};

// ---------------------------------------------------------------------------
// Timers and races.

// A race entrant that "finishes" when the delay has passed.
struct AfterDelay {
    std::chrono::milliseconds delay;
    ITimerSource* timers;
};
inline AfterDelay afterDelay(std::chrono::milliseconds delay, ITimerSource& timers = systemTimers())
{
    return AfterDelay{delay, &timers};
}

// The variant firstOf gives: one alternative per entrant, in argument order.
// Task<T> gives T (void gives std::monostate); a CancellationToken and an AfterDelay
// give std::monostate. result.index() tells which entrant finished first.
template <class... Ps>
using FirstOfResult = std::variant<typename async_detail::RaceSlot<std::decay_t<Ps>>::type...>;

// Waits for the first entrant to finish: a task (its value, or its failure
// rethrown), a cancellation, or a delay. Timers are started and tokens looked
// at now; an entrant already finished wins in argument order. Once decided the
// race cancels its timers and drops its token subscriptions; losing tasks run
// on and their results and failures are dropped.
//   auto first = co_await firstOf(fetch(account), token, afterDelay(25s, timers));
//   if (first.index() == 0) show(std::get<0>(first));
template <class... Ps>
    requires(sizeof...(Ps) >= 1)
QCoro::Task<FirstOfResult<Ps...>> firstOf(Ps... entrants)
{
    using V = FirstOfResult<Ps...>;
    auto state = std::make_shared<async_detail::RaceState<V>>();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (async_detail::enterRace<I>(state, std::move(entrants)), ...);
    }(std::index_sequence_for<Ps...>{});
    return async_detail::awaitRace(std::move(state));
}

// The task's result, or TimeoutException(what, limit) when `limit` passes
// first. The task is not stopped: it runs on, and whatever it ends with later
// is dropped.
template <class T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString what,
                           ITimerSource& timers = systemTimers())
{
    return async_detail::timeoutResult<T>(firstOf(std::move(task), afterDelay(limit, timers)), limit,
                                          std::move(what));
}

// Completes after `delay` (a zero delay still waits for the timer to fire).
QCoro::Task<void> sleep(std::chrono::milliseconds delay, ITimerSource& timers = systemTimers());

// ---------------------------------------------------------------------------

namespace async_detail {

template <std::size_t I, class V>
void enterRace(const std::shared_ptr<RaceState<V>>& state, CancellationToken token)
{
    if (state->settled)
        return;
    std::weak_ptr<RaceState<V>> weak = state;
    auto subscription = token.onCancelled([weak] {
        if (auto race = weak.lock())
            race->template win<I>(std::monostate{});
    });
    if (subscription && !state->settled)
        state->holds.push_back(std::move(subscription));
}

template <std::size_t I, class V>
void enterRace(const std::shared_ptr<RaceState<V>>& state, AfterDelay delay)
{
    if (state->settled)
        return;
    std::weak_ptr<RaceState<V>> weak = state;
    std::shared_ptr<TimerHandle> timer = delay.timers->start(delay.delay, [weak] {
        if (auto race = weak.lock())
            race->template win<I>(std::monostate{});
    });
    state->holds.push_back(std::move(timer));
}

template <class T>
QCoro::Task<T> timeoutResult(QCoro::Task<std::variant<Stored<T>, std::monostate>> race,
                             std::chrono::milliseconds limit, QString what)
{
    auto result = co_await race;
    if (result.index() == 1)
        throw TimeoutException(std::move(what), limit);
    if constexpr (!std::is_void_v<T>)
        co_return std::get<0>(std::move(result));
}

}  // namespace async_detail
