#pragma once

#include "platform/entry_seal.h"
#include "platform/secure_store_keys.h"

#include <QMap>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// The secure store's SQLite database, "secure_store.db" in the store's folder,
// in WAL mode:
//
//   PRAGMA application_id  0x51505353 ("QPSS")
//   PRAGMA user_version    1, the format version
//   store(key_check BLOB NOT NULL, protected_key BLOB)   exactly one row
//   entries(id BLOB PRIMARY KEY, sealed BLOB NOT NULL)   one row per value (entry_seal.h)
//
// key_check, derived from the master key, tells a wrong key from damage.
// protected_key holds the master key under Windows' data protection there; elsewhere
// it is NULL and the key is kept outside the folder, by the location's keeper.
//
// A database gets its name only once it is complete (it is made under another name
// and linked into place), so a named file without its tables is damage, never a
// store to start afresh.
//
// One object is one connection, used by one thread at a time. Every call is one
// transaction. Failures are FormatException (a damaged database or row), StateError
// (locked, unreadable; StoreFileError when the disk is full) or ArgumentError (a
// value too large); after one, the owner closes the connection and opens afresh
// for the next call.
class StoreDatabase {
public:
    struct Location {
        QString folder;
        QString database;
        QString keyFile;  // unused on Windows
#ifndef Q_OS_WIN
        std::shared_ptr<StoreKeyKeeper> keeper;  // where the master key is kept
#endif
    };

    // Creates the database with a fresh key (or the key file's) unless one exists by
    // now; an existing one is left as it is. Whole or not at all: on any failure
    // nothing is at the database's path and no file of the attempt is left.
    static void create(const Location& location);
    static std::unique_ptr<StoreDatabase> open(const Location& location);

    ~StoreDatabase();
    StoreDatabase(const StoreDatabase&) = delete;
    StoreDatabase& operator=(const StoreDatabase&) = delete;

    std::optional<QString> read(const QString& key);
    void write(const QString& key, const QString& value);
    void remove(const QString& key);
    QMap<QString, QString> readAll();
    // The value under `key` handed to `change` and what it gives back stored (none:
    // removed), in one write transaction. What `change` throws is rolled back and
    // returned; the store's own failures are thrown.
    using Change = std::function<std::optional<QString>(std::optional<QString> current)>;
    std::exception_ptr update(const QString& key, const Change& change);

    // False once the file at the database's path is no longer the one this connection
    // opened (removed or replaced): changes written on would be lost.
    bool stillInPlace() const;

private:
    StoreDatabase() = default;
    void giveBackSpace();
    // Seals `text` under `name` into row `id` (which holds a value when `exists`).
    void put(const QByteArray& id, const QByteArray& name, const QByteArray& text, bool exists);
    // The row's plaintext, checked to be filed under `name`.
    EntrySeal::Opened openFiled(const QByteArray& id, QByteArrayView sealed, const QByteArray& name) const;

    sqlite3* _db = nullptr;
    QString _path;
    QByteArray _identity;  // the opened file's device and inode
    SecureStoreKeys _keys;
    std::unique_ptr<EntrySeal> _seal;
    struct Statements;
    std::unique_ptr<Statements> _statements;
};
