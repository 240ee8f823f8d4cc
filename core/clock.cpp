#include "core/clock.h"

#include "core/async.h"

#include <QList>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

#ifdef Q_OS_LINUX
#include <time.h>
#endif

IClock::~IClock() = default;
TimerHandle::~TimerHandle() = default;
ITimerSource::~ITimerSource() = default;

namespace {

class SystemClock final : public IClock {
public:
    Instant now() const override
    {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }

    SteadyInstant steadyNow() const override
    {
#ifdef Q_OS_LINUX
        // The steady clock stands still while the machine sleeps; a token's
        // lifetime does not.
        timespec reading{};
        if (clock_gettime(CLOCK_BOOTTIME, &reading) == 0)
            return SteadyInstant(std::chrono::seconds(reading.tv_sec)
                                 + std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::nanoseconds(reading.tv_nsec)));
#endif
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::steady_clock::now());
    }
};

// The timers of this thread whose timeout is being delivered (a callback may
// run a nested event loop, so more than one).
thread_local QList<const QTimer*> firingTimers;

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds delay, std::function<void()> callback) : _timer(new QTimer)
    {
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::PreciseTimer);
        // The handle may be destroyed by the callback itself, so the slot
        // touches neither the handle nor the timer after calling it.
        QTimer* timer = _timer;
        QObject::connect(_timer, &QTimer::timeout, _timer, [work = std::move(callback), timer]() mutable {
            auto run = std::move(work);
            work = nullptr;
            if (!run)
                return;
            firingTimers.append(timer);
            try {
                run();
            } catch (...) {
                reportUncaughtAsyncError(std::current_exception());
            }
            firingTimers.removeOne(timer);
        });
        // QTimer counts in int milliseconds.
        const auto longest = std::chrono::milliseconds(std::numeric_limits<int>::max());
        _timer->start(std::clamp(delay, std::chrono::milliseconds::zero(), longest));
    }

    ~QtTimerHandle() override { cancel(); }

    void cancel() override
    {
        if (!_timer)
            return;
        _timer->stop();
        _timer->disconnect();
        // At once where that is safe: a deferred delete costs the event loop
        // a wake-up, and connections restart their timers on every response.
        // Later only inside the timer's own timeout or from another thread.
        if (firingTimers.contains(_timer) || _timer->thread() != QThread::currentThread())
            _timer->deleteLater();
        else
            delete _timer;
        _timer = nullptr;
    }

private:
    QTimer* _timer;
};

class SystemTimers final : public ITimerSource {
public:
    std::unique_ptr<TimerHandle> start(std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        return std::make_unique<QtTimerHandle>(delay, std::move(callback));
    }
};

}  // namespace

IClock& systemClock()
{
    static SystemClock clock;
    return clock;
}

ITimerSource& systemTimers()
{
    static SystemTimers timers;
    return timers;
}
