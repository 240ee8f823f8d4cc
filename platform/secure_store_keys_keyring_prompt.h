#pragma once

#include <QCoreApplication>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QVariant>

#include <optional>

// Waits, on the thread that made it, for the answer to one Secret Service prompt.
// Only the keyring code of the store's worker uses it.
class PromptWaiter : public QObject {
    Q_OBJECT
public:
    // The prompt's result; none when it was dismissed or abandoned.
    std::optional<QVariant> result;

    void wait()
    {
        // A nested loop, allowed here only: it runs on the store's worker thread,
        // never the UI thread, and nothing else waits on that worker meanwhile.
        Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread());
        if (!_done)
            _loop.exec();
    }

public Q_SLOTS:
    void complete(bool dismissed, const QDBusVariant& value)
    {
        if (!dismissed)
            result = value.variant();
        finish();
    }
    void abandon() { finish(); }

private:
    void finish()
    {
        _done = true;
        _loop.quit();
    }

    QEventLoop _loop;
    bool _done = false;
};
