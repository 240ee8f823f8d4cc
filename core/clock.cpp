#include "core/clock.h"

#include "core/async.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <limits>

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
};

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds delay, std::function<void()> callback) : _timer(new QTimer)
    {
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::PreciseTimer);
        // The handle may be destroyed by the callback itself, so the slot
        // touches neither the handle nor the timer after calling it.
        QObject::connect(_timer, &QTimer::timeout, _timer, [work = std::move(callback)]() mutable {
            auto run = std::move(work);
            work = nullptr;
            if (!run)
                return;
            try {
                run();
            } catch (...) {
                reportUncaughtAsyncError(std::current_exception());
            }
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
        // Later, because this may run inside the timer's own timeout signal.
        _timer->deleteLater();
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
