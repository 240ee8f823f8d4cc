#include "platform/file_secure_store.h"

#include "core/errors.h"
#include "platform/store_database.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QScopeGuard>
#include <QThreadPool>

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

SecureStore::~SecureStore() = default;

QCoro::Task<void> SecureStore::update(QString key, Change change)
{
    const std::optional<QString> current = co_await read(key);
    const std::optional<QString> next = change(current);
    if (next == current)
        co_return;
    if (next)
        co_await write(key, *next);
    else
        co_await remove(key);
}

QCoro::Task<QMap<QString, SecureStore::Read>> SecureStore::readInTurn(QStringList keys, ReadNext next)
{
    QMap<QString, Read> read;
    QMap<QString, std::optional<QString>> values;
    for (int pass = 0; pass < 2; ++pass) {
        for (const QString& key : keys) {
            try {
                read[key].value = co_await this->read(key);
                values[key] = read[key].value;
            } catch (...) {
                read[key].failure = std::current_exception();
            }
        }
        keys = pass == 0 && next ? next(values) : QStringList();
    }
    co_return read;
}

const char FileSecureStore::kFileName[] = "secure_store.db";

namespace {

// The databases this process has found or made, by path, whichever instance did.
std::mutex& seenMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<QString>& seenDatabases()
{
    static auto* paths = new std::set<QString>;
    return *paths;
}

bool seenBefore(const QString& database)
{
    std::lock_guard lock(seenMutex());
    return seenDatabases().count(database) > 0;
}

void rememberSeen(const QString& database)
{
    std::lock_guard lock(seenMutex());
    seenDatabases().insert(database);
}

}  // namespace

// Touched only by the store's worker thread. The connection stays open between
// calls (SQLite notices what other connections changed); any failure closes it,
// so the next call starts from what is on disk then.
struct FileSecureStore::State {
    StoreDatabase::Location location;
    std::unique_ptr<StoreDatabase> database;
    bool askAgain = false;  // the call running may ask the person again for the key

    // The open database; null when there is none and `create` is false.
    StoreDatabase* connect(bool create)
    {
        // A database removed or replaced meanwhile is let go: what is on disk now counts.
        if (database && !database->stillInPlace())
            database.reset();
        if (database)
            return database.get();
        if (QFileInfo::exists(location.database)) {
            rememberSeen(location.database);
        } else {
            // The store this run had was moved or removed under it: an empty one made
            // in its place would be the one the next start finds. Only a run that
            // never had a store here makes one.
            if (seenBefore(location.database))
                throw StoreFileError(StoreFileError::Reason::gone,
                                     QStringLiteral("The secure store's database is gone from its folder: it was "
                                                    "moved or removed while the program runs"));
            // No database, no store: reading must not create anything.
            if (!create)
                return nullptr;
            StoreDatabase::create(location);
            rememberSeen(location.database);
        }
#ifndef Q_OS_WIN
        if (askAgain)
            location.keeper->askAgain();
#endif
        database = StoreDatabase::open(location);
        return database.get();
    }

    template <class T>
    T run(bool create, const std::function<T(StoreDatabase*)>& work)
    {
        try {
            return work(connect(create));
        } catch (...) {
            database.reset();
            throw;
        }
    }
};

namespace {

// Stores kept for the whole run (the program's own, the diagnostics log's) are
// never destroyed, so their workers would go on through the process's exit
// handlers, when OpenSSL and SQLite are already being torn down. When the
// application object goes, work not yet started is dropped and work under way
// is waited for.
std::atomic<bool> processEnding{false};
// Never destroyed: stores held in statics unregister after other statics are gone.
std::mutex& workersMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<QThreadPool*>& liveWorkers()
{
    static auto* workers = new std::set<QThreadPool*>;
    return *workers;
}

void stopWorkersAtTheEnd()
{
    processEnding = true;
    std::lock_guard lock(workersMutex());
    for (QThreadPool* worker : liveWorkers())
        worker->waitForDone();
}

void registerWorker(QThreadPool* worker)
{
    static std::once_flag once;
    std::call_once(once, [] { qAddPostRoutine(stopWorkersAtTheEnd); });
    std::lock_guard lock(workersMutex());
    liveWorkers().insert(worker);
}

void unregisterWorker(QThreadPool* worker)
{
    std::lock_guard lock(workersMutex());
    liveWorkers().erase(worker);
}

QString absolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace

FileSecureStore::FileSecureStore(QString folder, QString keyFilePath)
#ifdef Q_OS_WIN
    : FileSecureStore(std::move(folder), std::move(keyFilePath), nullptr)
#else
    : FileSecureStore(folder, keyFilePath, std::make_shared<KeyFileKeeper>(absolute(keyFilePath)))
#endif
{
}

FileSecureStore::FileSecureStore(QString folder, QString keyFilePath, std::shared_ptr<StoreKeyKeeper> keeper)
    : _worker(std::make_unique<QThreadPool>())
{
    if (folder.isEmpty())
        throw ArgumentError(QStringLiteral("The secure store needs a folder"));
    auto state = std::make_shared<State>();
    StoreDatabase::Location& location = state->location;
    location.folder = absolute(folder);
    location.database = location.folder + QLatin1Char('/') + QLatin1String(kFileName);
#ifndef Q_OS_WIN
    if (keyFilePath.isEmpty())
        throw ArgumentError(QStringLiteral("The secure store needs a key file"));
    location.keyFile = absolute(keyFilePath);
    // A copy of the store's folder must not carry the key with it.
    if (location.keyFile.startsWith(location.folder + QLatin1Char('/')))
        throw ArgumentError(QStringLiteral("The secure store key file must lie outside the store's folder"));
    if (!keeper)
        throw ArgumentError(QStringLiteral("The secure store needs a keeper of its key"));
    location.keeper = std::move(keeper);
#else
    Q_UNUSED(keyFilePath);
    Q_UNUSED(keeper);
#endif
    _state = std::move(state);
    // One thread, first come first served: calls run, and so complete, in order.
    _worker->setMaxThreadCount(1);
    registerWorker(_worker.get());
}

FileSecureStore::~FileSecureStore()
{
    // Finish what was asked and hand its results over, so no awaiting call hangs.
    _worker->waitForDone();
    unregisterWorker(_worker.get());
    QCoreApplication::sendPostedEvents(&_context, QEvent::MetaCall);
}

void FileSecureStore::askAgainOnNextCall() { _askAgain = true; }

QString FileSecureStore::folder() const { return _state->location.folder; }
QString FileSecureStore::filePath() const { return _state->location.database; }
QString FileSecureStore::keyFilePath() const { return _state->location.keyFile; }

namespace {

// The promise of one call until its result is handed over. A hand-over that is
// dropped without running (only when the application is torn down while it is
// still queued) leaves the promise alone: cancelling a future then posts to the
// event queue being destroyed, under its own lock, and never returns.
template <class T>
struct PendingPromise {
    std::shared_ptr<QPromise<T>> promise;
    bool handedOver = false;
    ~PendingPromise()
    {
        if (!handedOver)
            new std::shared_ptr<QPromise<T>>(std::move(promise));  // the process is ending
    }
};

}  // namespace

template <class T>
QFuture<T> FileSecureStore::submit(std::function<T()> job)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    QObject* context = &_context;
    const bool askAgain = std::exchange(_askAgain, false);
    _worker->start([job = std::move(job), promise, context, state = _state, askAgain] {
        auto pending = std::make_shared<PendingPromise<T>>();
        pending->promise = promise;
        if (processEnding)
            return;
        state->askAgain = askAgain;
        const auto askedOnce = qScopeGuard([&state] { state->askAgain = false; });
        std::function<void(QPromise<T>&)> complete;
        try {
            if constexpr (std::is_void_v<T>) {
                job();
                complete = [](QPromise<T>& done) { done.finish(); };
            } else {
                complete = [result = std::make_shared<T>(job())](QPromise<T>& done) {
                    done.addResult(std::move(*result));
                    done.finish();
                };
            }
        } catch (...) {
            complete = [error = std::current_exception()](QPromise<T>& done) {
                done.setException(error);
                done.finish();
            };
        }
        // Finished only on the caller's thread: a result can never be ready before the
        // caller awaits it, so no call overtakes an earlier one still in the event queue.
        std::function<void()> deliver = [pending, complete = std::move(complete)] {
            pending->handedOver = true;
            complete(*pending->promise);
        };
        QMetaObject::invokeMethod(context, std::move(deliver), Qt::QueuedConnection);
    });
    return future;
}

// The jobs are built outside the coroutines: GCC 12 mishandles lambda temporaries
// inside a co_await expression.
QFuture<std::optional<QString>> FileSecureStore::startRead(QString key)
{
    return submit<std::optional<QString>>([state = _state, key] {
        return state->run<std::optional<QString>>(false, [&](StoreDatabase* database) -> std::optional<QString> {
            if (!database)
                return std::nullopt;
            return database->read(key);
        });
    });
}

QFuture<QMap<QString, SecureStore::Read>> FileSecureStore::startReadInTurn(QStringList keys, ReadNext next)
{
    return submit<QMap<QString, Read>>([state = _state, keys, next] {
        return state->run<QMap<QString, Read>>(false, [&](StoreDatabase* database) {
            QMap<QString, Read> read;
            QMap<QString, std::optional<QString>> values;
            QStringList pending = keys;
            for (int pass = 0; pass < 2; ++pass) {
                for (const QString& key : pending) {
                    // A value that cannot be opened fails alone; a store that
                    // cannot be read fails the call, as it would every read.
                    try {
                        read[key].value = database ? database->read(key) : std::nullopt;
                        values[key] = read[key].value;
                    } catch (const FormatException&) {
                        read[key].failure = std::current_exception();
                    }
                }
                pending = pass == 0 && next ? next(values) : QStringList();
            }
            return read;
        });
    });
}

QFuture<void> FileSecureStore::startWrite(QString key, QString value)
{
    return submit<void>([state = _state, key, value] {
        state->run<void>(true, [&](StoreDatabase* database) { database->write(key, value); });
    });
}

QFuture<void> FileSecureStore::startUpdate(QString key, Change change)
{
    return submit<void>([state = _state, key, change] {
        std::exception_ptr refused;
        state->run<void>(false, [&](StoreDatabase* database) {
            // Where no store exists, one is made only for a value to keep.
            if (!database && change(std::nullopt))
                database = state->connect(true);
            if (database)
                refused = database->update(key, change);
        });
        // The change's own failure, its transaction rolled back: the connection stays open.
        if (refused)
            std::rethrow_exception(refused);
    });
}

QFuture<void> FileSecureStore::startRemove(QString key)
{
    return submit<void>([state = _state, key] {
        state->run<void>(false, [&](StoreDatabase* database) {
            if (database)
                database->remove(key);
        });
    });
}

QFuture<QMap<QString, QString>> FileSecureStore::startReadAll()
{
    return submit<QMap<QString, QString>>([state = _state] {
        return state->run<QMap<QString, QString>>(false, [](StoreDatabase* database) {
            return database ? database->readAll() : QMap<QString, QString>();
        });
    });
}

QCoro::Task<std::optional<QString>> FileSecureStore::read(QString key)
{
    QFuture<std::optional<QString>> done = startRead(std::move(key));
    co_return co_await done;
}

QCoro::Task<QMap<QString, SecureStore::Read>> FileSecureStore::readInTurn(QStringList keys, ReadNext next)
{
    QFuture<QMap<QString, Read>> done = startReadInTurn(std::move(keys), std::move(next));
    co_return co_await done;
}

QCoro::Task<void> FileSecureStore::write(QString key, QString value)
{
    QFuture<void> done = startWrite(std::move(key), std::move(value));
    co_await done;
}

QCoro::Task<void> FileSecureStore::update(QString key, Change change)
{
    QFuture<void> done = startUpdate(std::move(key), std::move(change));
    co_await done;
}

QCoro::Task<void> FileSecureStore::remove(QString key)
{
    QFuture<void> done = startRemove(std::move(key));
    co_await done;
}

QCoro::Task<QMap<QString, QString>> FileSecureStore::readAll()
{
    QFuture<QMap<QString, QString>> done = startReadAll();
    co_return co_await done;
}
