#pragma once

#include "platform/secure_store.h"

#include <QMap>

// A secure store held in memory, for tests that need a store and not its file.
class MemorySecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        values.remove(key);
        co_return;
    }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        // A copy: QCoro's return_value moves from a non-const lvalue, which would empty the store.
        const QMap<QString, QString> copy = values;
        co_return copy;
    }

    QMap<QString, QString> values;
};
