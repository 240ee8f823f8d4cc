/*
 * Lets a coroutine wait for an ImapWaiter, and builds on that a socket close with a time limit,
 * where the disconnect handler and the timer settle the same waiter and the first to do so ends
 * the wait.
 */
#include "data/mail/imap/imap_waiter.h"

#include "core/clock.h"

#include <QAbstractSocket>
#include <QCoroSignal>

QCoro::Task<void> awaitSettled(std::shared_ptr<ImapWaiter> waiter)
{
    // A settled waiter does not signal again, so waiting on it would not end.
    if (!waiter->_done)
        co_await qCoro(waiter.get(), &ImapWaiter::settled);
    if (waiter->_error)
        std::rethrow_exception(waiter->_error);
}

QCoro::Task<void> closeSocketWithin(QPointer<QAbstractSocket> socket, std::shared_ptr<ImapWaiter> closed,
                                    std::chrono::milliseconds limit, ITimerSource& timers)
{
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState && closed && !closed->done()) {
            const auto timer = timers.start(limit, [closed] { closed->succeed(); });
            // A failure ends the wait just as success does; the abort follows either way.
            try {
                co_await awaitSettled(closed);
            } catch (...) {
            }
            // The socket may have been destroyed while this coroutine was suspended.
            if (!socket)
                co_return;
        }
        socket->abort();
    }
    if (closed)
        closed->succeed();
}
