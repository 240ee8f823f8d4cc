/*
 * Catches what event handlers throw and routes it to one process-wide handler. Delivery goes from
 * notify through guardedNotify to Qt's own notify; a caught exception is packed with the
 * receiver's class and the event type and passed to report, which calls the installed handler or
 * prints to the console. The handler is shared between threads, so a mutex guards each access to
 * it.
 */
#include "data/diagnostics/guarded_application.h"

#include "core/errors.h"

#include <QMetaObject>
#include <QtGlobal>

#include <mutex>
#include <utility>

namespace {

// Guards installedHandler, which may be replaced on one thread while another reports an error.
std::mutex handlerMutex;
FrameworkErrorHandler installedHandler;

void report(const FrameworkErrorDetails& details) noexcept
{
    try {
        FrameworkErrorHandler handler;
        {
            // Only the copy is made under the lock. The handler runs after its release, so it may
            // itself call setFrameworkErrorHandler without deadlocking on this non-recursive
            // mutex.
            std::lock_guard lock(handlerMutex);
            handler = installedHandler;
        }
        if (handler)
            handler(details);
        else
            GuardedApplication::printFrameworkError(details);
    } catch (...) {
        // Last stop before the event loop: nothing may pass it.
        qWarning("Framework error handler failed");
    }
}

}  // namespace

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

GuardedApplication::~GuardedApplication() = default;

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    return guardedNotify(*this, receiver, event);
}

bool GuardedApplication::guardedNotify(QApplication& application, QObject* receiver, QEvent* event) noexcept
{
    // Taken before delivery: the handler may delete the receiver and then throw.
    FrameworkErrorDetails details;
    try {
        // Class names live in static storage: no copy on this hot path.
        if (receiver)
            details.receiverClass = QByteArray::fromRawData(receiver->metaObject()->className(),
                                                            qstrlen(receiver->metaObject()->className()));
        if (event)
            details.eventType = event->type();
        // The qualified name bypasses virtual dispatch; a plain notify call on a
        // GuardedApplication would come straight back here and recurse without end.
        return application.QApplication::notify(receiver, event);
    } catch (...) {
        details.error = std::current_exception();
    }
    report(details);
    return false;
}

FrameworkErrorHandler GuardedApplication::setFrameworkErrorHandler(FrameworkErrorHandler handler)
{
    std::lock_guard lock(handlerMutex);
    // Hands back the old handler so that the caller can chain to it or restore it later.
    return std::exchange(installedHandler, std::move(handler));
}

void GuardedApplication::reportFrameworkError(const FrameworkErrorDetails& details) noexcept { report(details); }

void GuardedApplication::printFrameworkError(const FrameworkErrorDetails& details) noexcept
{
    // Describing the error may itself throw, for instance when memory runs out, and this function
    // is noexcept; the fixed text below needs no formatting of the error.
    try {
        const ErrorInfo info = describeError(details.error);
        const QString text = info.text.isEmpty() ? QStringLiteral("unknown error") : info.text;
        qWarning("Unhandled error in an event handler (%s, event %d): %s",
                 details.receiverClass.isEmpty() ? "no receiver" : details.receiverClass.constData(),
                 static_cast<int>(details.eventType), qUtf8Printable(text));
    } catch (...) {
        qWarning("Unhandled error in an event handler");
    }
}
