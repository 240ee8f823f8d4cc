#pragma once

#include "platform/secure_store.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QThreadPool;
class StoreKeyKeeper;
template <class T> class QFuture;

// The secure store as one SQLite database in `folder` (created 0700 when missing),
// one row per value, each sealed with AES-256-GCM (store_database.h). On Linux the
// key is kept by `keeper`, by default in the key file `keyFilePath` alone; the key
// file must lie outside `folder`. On Windows the system's data protection guards
// the key and `keyFilePath` is unused.
//
// Database work runs on one worker thread per instance, first come first served;
// results come back through the event loop of the thread that made the store,
// which is the thread that must call it. Every call is one transaction, so other
// instances and other processes on the same folder see whole changes only.
//
// Once this process has found or made the database, a call that finds it gone
// (the folder moved or the file removed while the program runs) fails with a
// StoreFileError (gone); a new, empty database is made only by a process that
// never had one there. A disk too full for what a call must write fails it with
// a StoreFileError (diskFull), and a first database is then not made at all.
class FileSecureStore : public SecureStore {
public:
    FileSecureStore(QString folder, QString keyFilePath);
    FileSecureStore(QString folder, QString keyFilePath, std::shared_ptr<StoreKeyKeeper> keeper);
    ~FileSecureStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    // Every read on the store's thread, in one turn of it.
    QCoro::Task<QMap<QString, Read>> readInTurn(QStringList keys, ReadNext next) override;
    // One SQLite write transaction, which other processes wait for.
    QCoro::Task<void> update(QString key, Change change) override;
    // Only from the thread that made the store, as every call.
    void askAgainOnNextCall() override;

    QString folder() const;
    QString filePath() const;
    QString keyFilePath() const;

    static const char kFileName[];  // the database in `folder`

    struct State;

private:
    template <class T>
    QFuture<T> submit(std::function<T()> job);
    QFuture<std::optional<QString>> startRead(QString key);
    QFuture<QMap<QString, Read>> startReadInTurn(QStringList keys, ReadNext next);
    QFuture<void> startWrite(QString key, QString value);
    QFuture<void> startUpdate(QString key, Change change);
    QFuture<void> startRemove(QString key);
    QFuture<QMap<QString, QString>> startReadAll();

    std::shared_ptr<State> _state;
    QObject _context;  // lives in the calling thread; results are delivered through it
    std::unique_ptr<QThreadPool> _worker;
    bool _askAgain = false;  // handed to the next call submitted
};
