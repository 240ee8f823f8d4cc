#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// Per-user storage of named text values. Every call is asynchronous and calls
// complete in the order they were made. Failures (an unreadable, damaged or
// undecryptable store, a failed write) are thrown as FormatException or
// StateError from core/errors.h; a damaged store is never reported as empty.
class SecureStore {
public:
    virtual ~SecureStore();

    // The value under `key`, or nullopt when there is none.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing an absent key is not an error.
    virtual QCoro::Task<void> remove(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;

    // What `update` stores in place of the value it read (nullopt: none).
    using Change = std::function<std::optional<QString>(std::optional<QString> current)>;
    // Reads the value under `key`, hands it to `change` and stores what that gives
    // back, as one step: no other change of the key, by this store, another
    // instance or another process, comes between the read and the write. `change`
    // may run more than once and on another thread, so it uses only what it holds;
    // what it throws fails the call with nothing changed. This default, for stores
    // that one process alone opens, is a read and then a write.
    virtual QCoro::Task<void> update(QString key, Change change);

    // What one key read: its value (nullopt: none), or why it could not be read.
    struct Read {
        std::optional<QString> value;
        std::exception_ptr failure;
    };
    // The keys to read next, named from the values read so far.
    using ReadNext = std::function<QStringList(const QMap<QString, std::optional<QString>>& read)>;
    // Reads the values under `keys`, then under the keys `next` names from them,
    // with no turn of the caller's event loop between the reads where the store
    // has a thread of its own. `next` may run on another thread, so it uses only
    // what it holds. A key that cannot be read gives its failure; the call
    // itself fails only as every read would. This default reads one key at a time.
    virtual QCoro::Task<QMap<QString, Read>> readInTurn(QStringList keys, ReadNext next);

    // A person chose to try again: the next call made may ask them once more to
    // unlock the desktop keyring that keeps the store's key, though they refused
    // in this run; the calls after it do not. Stores that ask nobody ignore it.
    virtual void askAgainOnNextCall() {}
};

using SecureStorePtr = std::shared_ptr<SecureStore>;
