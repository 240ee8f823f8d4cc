#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>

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
};

using SecureStorePtr = std::shared_ptr<SecureStore>;
