#pragma once

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>

class ITimerSource;
class QAbstractSocket;

// A one-shot outcome a coroutine can wait on. Settling resumes the waiter through
// the event loop (queued), never inside the code that settled it.
class ImapWaiter : public QObject {
    Q_OBJECT
public:
    bool done() const { return _done; }
    void succeed() { settle(nullptr); }
    void fail(std::exception_ptr error) { settle(std::move(error)); }

Q_SIGNALS:
    void settled();

private:
    void settle(std::exception_ptr error)
    {
        if (_done)
            return;
        _done = true;
        _error = std::move(error);
        Q_EMIT settled();
    }
    friend QCoro::Task<void> awaitSettled(std::shared_ptr<ImapWaiter> waiter);
    bool _done = false;
    std::exception_ptr _error;
};

// Returns when the waiter settles; rethrows its failure.
QCoro::Task<void> awaitSettled(std::shared_ptr<ImapWaiter> waiter);

// An orderly close of a connection's socket: waits until `closed` settles (the
// socket's disconnected handler settles it) or `limit` passes, then aborts what
// is left and settles `closed`. Returns early, doing nothing more, when the
// socket is destroyed meanwhile. Never throws.
QCoro::Task<void> closeSocketWithin(QPointer<QAbstractSocket> socket, std::shared_ptr<ImapWaiter> closed,
                                    std::chrono::milliseconds limit, ITimerSource& timers);
