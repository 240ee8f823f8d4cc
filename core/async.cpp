#include "core/async.h"

#include <QtGlobal>

#include <atomic>
#include <mutex>

namespace {

std::mutex hookMutex;
UncaughtAsyncErrorHook installedHook;
std::atomic<std::size_t> spawnedCount{0};

void defaultHook(std::exception_ptr error)
{
    qWarning("Uncaught async error: %s", qUtf8Printable(describeError(error).text));
}

struct SpawnCounter {
    SpawnCounter() { ++spawnedCount; }
    ~SpawnCounter() { --spawnedCount; }
    SpawnCounter(const SpawnCounter&) = delete;
    SpawnCounter& operator=(const SpawnCounter&) = delete;
};

// Gate hand-offs made while another hand-off is resuming are queued and run by
// the outermost one, so a long queue of operations that end at once does not
// nest one resumption inside the other until the stack runs out.
thread_local bool handingOff = false;
thread_local std::deque<std::coroutine_handle<>> handOffs;

void handOff(std::coroutine_handle<> next)
{
    handOffs.push_back(next);
    if (handingOff)
        return;
    handingOff = true;
    struct Reset {
        ~Reset() { handingOff = false; }
    } reset;
    while (!handOffs.empty()) {
        auto waiter = handOffs.front();
        handOffs.pop_front();
        waiter.resume();
    }
}

// Awaiters here have constructors and are named before co_await: GCC 12
// destroys aggregate temporaries of a co_await expression twice.
struct SleepTurn {
    SleepTurn(ITimerSource& source, std::chrono::milliseconds wait, std::unique_ptr<TimerHandle>& holder)
        : timers(&source), delay(wait), timer(&holder)
    {
    }

    ITimerSource* timers;
    std::chrono::milliseconds delay;
    std::unique_ptr<TimerHandle>* timer;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> sleeper)
    {
        *timer = timers->start(delay, [sleeper] { sleeper.resume(); });
    }
    void await_resume() const noexcept {}
};

struct CancelTurn {
    explicit CancelTurn(CancellationToken awaited) : token(std::move(awaited)) {}

    CancellationToken token;
    std::shared_ptr<void> subscription;

    bool await_ready() const { return token.isCancelled(); }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        subscription = token.onCancelled([waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}
};

QCoro::Task<void> waitForCancel(CancellationToken token)
{
    CancelTurn turn(std::move(token));
    co_await turn;
}

QCoro::Task<void> nothing()
{
    co_return;
}

}  // namespace

// --- errors escaping spawned work

void setUncaughtAsyncErrorHook(UncaughtAsyncErrorHook hook)
{
    std::lock_guard lock(hookMutex);
    installedHook = std::move(hook);
}

void reportUncaughtAsyncError(std::exception_ptr error) noexcept
{
    try {
        UncaughtAsyncErrorHook hook;
        {
            std::lock_guard lock(hookMutex);
            hook = installedHook;
        }
        if (hook)
            hook(error);
        else
            defaultHook(error);
    } catch (...) {
        // The hook is the last stop; a failing hook must not take the loop down.
        qWarning("Uncaught async error hook failed");
    }
}

QCoro::Task<void> async_detail::runSpawned(QCoro::Task<void> task)
{
    SpawnCounter counted;
    try {
        co_await task;
    } catch (...) {
        reportUncaughtAsyncError(std::current_exception());
    }
}

void spawn(QCoro::Task<void> task)
{
    // Dropping the runner's handle is what keeps it alive: a QCoro task whose
    // handle is gone frees its frame itself when it ends.
    async_detail::runSpawned(std::move(task));
}

std::size_t runningSpawnedTasks()
{
    return spawnedCount.load();
}

// --- shared helpers

void async_detail::resumeAll(std::vector<std::coroutine_handle<>>& waiters)
{
    auto ready = std::move(waiters);
    waiters.clear();
    for (auto waiter : ready)
        waiter.resume();
}

// --- KeyedGate

bool async_detail::GateState::tryEnter(const QString& key)
{
    if (_queues.contains(key))
        return false;
    _queues.insert(key, {});
    return true;
}

void async_detail::GateState::wait(const QString& key, std::coroutine_handle<> waiter)
{
    _queues[key].push_back(waiter);
}

void async_detail::GateState::leave(const QString& key)
{
    auto it = _queues.find(key);
    if (it == _queues.end())
        return;
    if (it->empty()) {
        _queues.erase(it);
        return;
    }
    auto next = it->front();
    it->pop_front();
    // The map is not touched again: the resumed operation may add keys.
    handOff(next);
}

std::size_t async_detail::GateState::waiting(const QString& key) const
{
    auto it = _queues.constFind(key);
    return it == _queues.constEnd() ? 0 : it->size();
}

KeyedGate::KeyedGate() : _state(std::make_shared<async_detail::GateState>()) {}

KeyedGate::~KeyedGate() = default;

bool KeyedGate::isBusy(const QString& key) const { return _state->isBusy(key); }

std::size_t KeyedGate::waiting(const QString& key) const { return _state->waiting(key); }

std::size_t KeyedGate::busyKeys() const { return _state->busyKeys(); }

// --- WriteChain

QCoro::Task<void> WriteChain::idle()
{
    return _gate.run(QString(), [] { return nothing(); });
}

bool WriteChain::isBusy() const { return _gate.isBusy(QString()); }

// --- Cancellation

bool CancellationToken::isCancelled() const { return _state && _state->cancelled; }

QCoro::Task<void> CancellationToken::whenCancelled() const
{
    return waitForCancel(*this);
}

namespace {

struct CancelSubscription {
    CancelSubscription(std::weak_ptr<async_detail::CancelState> owner, std::uint64_t key)
        : state(std::move(owner)), id(key)
    {
    }
    CancelSubscription(const CancelSubscription&) = delete;
    CancelSubscription& operator=(const CancelSubscription&) = delete;
    ~CancelSubscription()
    {
        if (auto alive = state.lock())
            alive->callbacks.erase(id);
    }

    std::weak_ptr<async_detail::CancelState> state;
    std::uint64_t id;
};

}  // namespace

std::shared_ptr<void> CancellationToken::onCancelled(std::function<void()> callback) const
{
    if (!_state)
        return std::make_shared<int>(0);  // never called, nothing to undo
    if (_state->cancelled) {
        callback();
        return nullptr;
    }
    const auto id = _state->nextId++;
    _state->callbacks.emplace(id, std::move(callback));
    return std::make_shared<CancelSubscription>(_state, id);
}

CancellationSource::CancellationSource() : _state(std::make_shared<async_detail::CancelState>()) {}

CancellationToken CancellationSource::token() const
{
    CancellationToken token;
    token._state = _state;
    return token;
}

void CancellationSource::cancel()
{
    auto state = _state;  // a callback may drop this source
    if (state->cancelled)
        return;
    state->cancelled = true;
    // One at a time, so a callback that drops another subscription stops it.
    while (!state->callbacks.empty()) {
        auto first = state->callbacks.begin();
        auto callback = std::move(first->second);
        state->callbacks.erase(first);
        callback();
    }
}

bool CancellationSource::isCancelled() const { return _state->cancelled; }

// --- sleep

QCoro::Task<void> sleep(std::chrono::milliseconds delay, ITimerSource& timers)
{
    // The reference is used only here, before the first suspension.
    std::unique_ptr<TimerHandle> timer;
    SleepTurn turn(timers, delay, timer);
    co_await turn;
}
