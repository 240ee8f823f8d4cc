#include "data/mail/imap/imap_waiter.h"

#include <QCoroSignal>

QCoro::Task<void> awaitSettled(std::shared_ptr<ImapWaiter> waiter)
{
    if (!waiter->_done)
        co_await qCoro(waiter.get(), &ImapWaiter::settled);
    if (waiter->_error)
        std::rethrow_exception(waiter->_error);
}
