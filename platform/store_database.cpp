#include "platform/store_database.h"

#include "core/errors.h"
#include "core/saved_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QScopeGuard>

#include <openssl/crypto.h>

#include <sqlite3.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

constexpr int kApplicationId = 0x51505353;
constexpr int kFormatVersion = 1;
// A write holds the lock for milliseconds; a copy holding it this long is stuck.
constexpr int kBusyTimeoutMs = 30'000;
// Space is given back once at least this many pages are free and they are a
// quarter of the file; fewer are kept for the next writes to reuse.
constexpr qint64 kVacuumMinFreePages = 256;

enum class Access { read, write };

// Whether a system error code says no space is left.
bool noSpaceLeft(int error)
{
#ifdef Q_OS_WIN
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
#else
    return error == ENOSPC || error == EDQUOT;
#endif
}

#ifndef Q_OS_WIN

// Whether the device of `path`, or of the nearest folder above it that
// exists, has no room left for ordinary writes.
bool deviceFull(const QString& path)
{
    QString existing = path;
    while (!QFileInfo::exists(existing) && QFileInfo(existing).absolutePath() != existing)
        existing = QFileInfo(existing).absolutePath();
    struct statvfs space {};
    return ::statvfs(QFile::encodeName(existing).constData(), &space) == 0 && space.f_bavail == 0;
}
#endif

[[noreturn]] void diskFull(Access access)
{
    throw StoreFileError(StoreFileError::Reason::diskFull,
                         QStringLiteral("The secure store cannot be %1: the disk is full")
                             .arg(access == Access::read ? QStringLiteral("read") : QStringLiteral("written")));
}

// `db`, when given, tells what the system said: an I/O error for want of space
// (the shared-memory file that every reader needs, say) is a full disk too.
[[noreturn]] void fail(int rc, Access access, sqlite3* db)
{
    const int primary = rc & 0xff;
    if (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && noSpaceLeft(sqlite3_system_errno(db)))
        diskFull(access);
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        throw FormatException(QStringLiteral("The secure store's database is damaged"));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        throw StateError(QStringLiteral("The secure store is locked by another process"));
    case SQLITE_TOOBIG:
        throw ArgumentError(QStringLiteral("The value is too large for the secure store"));
    case SQLITE_FULL:
        diskFull(access);
    default:
        // The generic text of the code only: messages of a statement may quote what it holds.
        throw StateError(QStringLiteral("The secure store cannot be %1: %2 (SQLite error %3)")
                             .arg(access == Access::read ? QStringLiteral("read") : QStringLiteral("written"),
                                  QString::fromUtf8(sqlite3_errstr(rc)))
                             .arg(rc));
    }
}

[[noreturn]] void notAStore(const char* why)
{
    throw FormatException(QStringLiteral("The secure store's database is damaged: %1").arg(QLatin1String(why)));
}

QByteArray nativePath(const QString& path)
{
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(path).toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

// Opens the file at `path`; the handle is closed again when opening fails.
sqlite3* openHandle(const QString& path, int flags)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(nativePath(path).constData(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const auto closeDb = qScopeGuard([db] { sqlite3_close_v2(db); });
        fail(rc, Access::read, db);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

void exec(sqlite3* db, const char* sql, Access access)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, access, db);
}

// Resets a statement when its use ends, so that no read snapshot or lock outlives a call.
class Use {
public:
    Use(sqlite3_stmt* statement, Access access) : _statement(statement), _access(access) {}
    ~Use()
    {
        sqlite3_reset(_statement);
        sqlite3_clear_bindings(_statement);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(int index, QByteArrayView blob)
    {
        const int rc = sqlite3_bind_blob64(_statement, index, blob.data(), sqlite3_uint64(blob.size()), SQLITE_STATIC);
        if (rc != SQLITE_OK)
            fail(rc, _access, sqlite3_db_handle(_statement));
        return *this;
    }
    // True while there are rows.
    bool step()
    {
        const int rc = sqlite3_step(_statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(rc, _access, sqlite3_db_handle(_statement));
    }
    QByteArrayView blob(int column) const
    {
        return QByteArrayView(static_cast<const char*>(sqlite3_column_blob(_statement, column)),
                              sqlite3_column_bytes(_statement, column));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(_statement, column); }
    int type(int column) const { return sqlite3_column_type(_statement, column); }

private:
    sqlite3_stmt* _statement;
    Access _access;
};

sqlite3_stmt* prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc == SQLITE_ERROR)
        notAStore("its tables are missing");
    if (rc != SQLITE_OK)
        fail(rc, Access::read, db);
    return statement;
}

qint64 pragma(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = prepare(db, sql);
    qint64 value = 0;
    {
        Use use(statement, Access::read);
        if (use.step())
            value = use.integer(0);
    }
    sqlite3_finalize(statement);
    return value;
}

QByteArray hex8()
{
    return randomBytes(8).toHex();
}

void ensureFolder(const QString& folder)
{
    if (QFileInfo(folder).isDir())
        return;
    if (!makeFolders(folder)) {
#ifndef Q_OS_WIN
        if (deviceFull(folder))
            diskFull(Access::write);
#endif
        throw StateError(QStringLiteral("The secure store folder cannot be created"));
    }
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

#ifndef Q_OS_WIN
[[noreturn]] void fileFailure(int error)
{
    if (noSpaceLeft(error))
        diskFull(Access::write);
    throw StateError(QStringLiteral("The secure store cannot be created: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(error))));
}

// Flushes the file's bytes to the device; their failure is the file's.
void syncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fileFailure(errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        fileFailure(error);
}

#endif

// Which file a path names now; empty when none.
QByteArray fileIdentity([[maybe_unused]] const QString& path)
{
#ifdef Q_OS_WIN
    // An open database cannot be removed there.
    return QByteArrayLiteral("open");
#else
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return QByteArray::number(quint64(info.st_dev)) + ':' + QByteArray::number(quint64(info.st_ino));
#endif
}

void removeDatabaseFiles(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

// Gives the complete database at `temporary` the store's name unless a store got
// there first, in which case that one stands and `temporary` goes.
void linkIntoPlace(const QString& temporary, const QString& database)
{
#ifdef Q_OS_WIN
    const bool moved = MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(temporary).utf16()),
                                   reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(database).utf16()),
                                   MOVEFILE_WRITE_THROUGH);
    const DWORD error = moved ? 0 : GetLastError();
    if (!moved) {
        QFile::remove(temporary);
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            throw StateError(QStringLiteral("The secure store cannot be created (error %1)").arg(error));
    }
#else
    const int result = ::link(QFile::encodeName(temporary).constData(), QFile::encodeName(database).constData());
    const int error = errno;
    ::unlink(QFile::encodeName(temporary).constData());
    if (result != 0 && error != EEXIST)
        fileFailure(error);
    syncFolder(QFileInfo(database).absolutePath());
#endif
}

}  // namespace

struct StoreDatabase::Statements {
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* selectAll = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* erase = nullptr;
    sqlite3_stmt* freePages = nullptr;
    sqlite3_stmt* pages = nullptr;

    ~Statements()
    {
        for (sqlite3_stmt* statement : {begin, commit, rollback, select, selectAll, insert, erase, freePages, pages})
            sqlite3_finalize(statement);
    }
};

namespace {

// One write transaction; rolled back unless committed. IMMEDIATE takes the write
// lock at once, so a busy database is waited for, never a deadlock between two
// readers that both want to write.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3_stmt* begin, sqlite3_stmt* commit, sqlite3_stmt* rollback)
        : _commit(commit), _rollback(rollback)
    {
        Use(begin, Access::write).step();
    }
    ~WriteTransaction()
    {
        if (!_done) {
            sqlite3_step(_rollback);
            sqlite3_reset(_rollback);
        }
    }
    void commit()
    {
        Use(_commit, Access::write).step();
        _done = true;
    }

private:
    sqlite3_stmt* _commit;
    sqlite3_stmt* _rollback;
    bool _done = false;
};

}  // namespace

void StoreDatabase::create(const Location& location)
{
    ensureFolder(location.folder);
    // Held only while a database is made, so that no two processes make one at once.
    QLockFile lock(location.database + QStringLiteral("-create.lock"));
    lock.setStaleLockTime(kBusyTimeoutMs);
    if (!lock.tryLock(kBusyTimeoutMs)) {
        if (lock.error() == QLockFile::LockFailedError)
            throw StateError(QStringLiteral("The secure store is locked by another process"));
#ifndef Q_OS_WIN
        // QLockFile cannot say why its file could not be written; a full disk is the common cause.
        if (deviceFull(location.folder))
            diskFull(Access::write);
#endif
        throw StateError(QStringLiteral("The secure store cannot be created: its folder cannot be written"));
    }
    if (QFileInfo::exists(location.database))
        return;
    // Journal files of a removed database belong to no store now, and would be
    // replayed into the new one.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        QFile::remove(location.database + QLatin1String(suffix));
#ifdef Q_OS_WIN
    QByteArray master = randomBytes(SecureStoreKeys::kMasterSize);
    const QByteArray protectedKey = protectMasterKey(master);
#else
    QByteArray master = location.keeper->keyForNewStore();
    const QByteArray protectedKey;
#endif
    const SecureStoreKeys keys = SecureStoreKeys::derive(master);
    wipe(master);

    const QString temporary = location.database + QStringLiteral(".new-") + QString::fromLatin1(hex8());
#ifndef Q_OS_WIN
    // Owner only from the start; SQLite gives its journal files the same mode.
    const int fd = ::open(QFile::encodeName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fileFailure(errno);
    ::close(fd);
#endif
    try {
        sqlite3* db = openHandle(temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        auto closeDb = qScopeGuard([db] { sqlite3_close_v2(db); });
        // auto_vacuum must be chosen before the first table exists.
        const QByteArray schema = QStringLiteral(
                                      "PRAGMA auto_vacuum = INCREMENTAL;"
                                      "PRAGMA journal_mode = WAL;"
                                      "BEGIN;"
                                      "PRAGMA application_id = %1;"
                                      "PRAGMA user_version = %2;"
                                      "CREATE TABLE store(key_check BLOB NOT NULL, protected_key BLOB);"
                                      "CREATE TABLE entries(id BLOB PRIMARY KEY NOT NULL, sealed BLOB NOT NULL);")
                                      .arg(kApplicationId)
                                      .arg(kFormatVersion)
                                      .toUtf8();
        exec(db, schema.constData(), Access::write);
        sqlite3_stmt* insert = prepare(db, "INSERT INTO store(key_check, protected_key) VALUES(?, ?)");
        auto finalize = qScopeGuard([insert] { sqlite3_finalize(insert); });
        {
            Use use(insert, Access::write);
            use.bind(1, keys.check);
            if (!protectedKey.isEmpty())
                use.bind(2, protectedKey);
            use.step();
        }
        exec(db, "COMMIT", Access::write);
        finalize.dismiss();
        sqlite3_finalize(insert);
        // The commit is in the write-ahead log; only the database file gets the
        // store's name, so all of it must be in there first. Copying it can
        // fail for want of space, and closing would not say so.
        const int copied = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (copied != SQLITE_OK)
            fail(copied, Access::write, db);
        closeDb.dismiss();
        if (const int closed = sqlite3_close(db); closed != SQLITE_OK) {
            sqlite3_close_v2(db);
            fail(closed, Access::write, nullptr);
        }
        if (QFileInfo(temporary + QStringLiteral("-wal")).size() > 0)
            throw StateError(
                QStringLiteral("The secure store cannot be created: its log could not be written into it"));
#ifndef Q_OS_WIN
        syncFile(temporary);
#endif
    } catch (...) {
        removeDatabaseFiles(temporary);
        throw;
    }
    // An empty log and its index are left by a close that could not remove them.
    for (const char* suffix : {"-wal", "-shm"})
        QFile::remove(temporary + QLatin1String(suffix));
    linkIntoPlace(temporary, location.database);
}

std::unique_ptr<StoreDatabase> StoreDatabase::open(const Location& location)
{
    std::unique_ptr<StoreDatabase> store(new StoreDatabase);
    store->_path = location.database;
    store->_db = openHandle(location.database, SQLITE_OPEN_READWRITE);
    store->_identity = fileIdentity(location.database);
    sqlite3* db = store->_db;
    // synchronous=FULL: each commit's log is on the device before the call returns,
    // so what a person was told was kept survives a power cut. (NORMAL syncs only at
    // a checkpoint, a thousand pages later.) A commit that changes nothing writes
    // and syncs nothing.
    exec(db,
         "PRAGMA synchronous = FULL;"
         "PRAGMA secure_delete = ON;"
         "PRAGMA journal_size_limit = 8388608;",
         Access::read);
    if (pragma(db, "PRAGMA application_id") != kApplicationId)
        notAStore("it is not a secure store");
    const qint64 version = pragma(db, "PRAGMA user_version");
    if (version != kFormatVersion)
        throw FormatException(QStringLiteral("The secure store has an unsupported format version %1").arg(version));

    QByteArray check;
    QByteArray protectedKey;
    {
        sqlite3_stmt* statement = prepare(db, "SELECT key_check, protected_key FROM store");
        const auto finalize = qScopeGuard([statement] { sqlite3_finalize(statement); });
        Use use(statement, Access::read);
        if (!use.step() || use.type(0) != SQLITE_BLOB)
            notAStore("its key check is missing");
        check = use.blob(0).toByteArray();
        protectedKey = use.blob(1).toByteArray();
        if (use.step())
            notAStore("it has more than one key check");
    }
    const auto opens = [&check](const QByteArray& key) {
        const SecureStoreKeys keys = SecureStoreKeys::derive(key);
        return check.size() == keys.check.size()
               && CRYPTO_memcmp(check.constData(), keys.check.constData(), size_t(check.size())) == 0;
    };
#ifdef Q_OS_WIN
    QByteArray master = unprotectMasterKey(protectedKey);
#else
    QByteArray master = location.keeper->keyForExistingStore(opens);
#endif
    const bool right = opens(master);
    if (right)
        store->_keys = SecureStoreKeys::derive(master);
    wipe(master);
    if (!right)
        throw StateError(QStringLiteral("The secure store was encrypted under a different key than the one kept for it"));
    store->_seal = std::make_unique<EntrySeal>(store->_keys);

    auto statements = std::make_unique<Statements>();
    statements->begin = prepare(db, "BEGIN IMMEDIATE");
    statements->commit = prepare(db, "COMMIT");
    statements->rollback = prepare(db, "ROLLBACK");
    statements->select = prepare(db, "SELECT sealed FROM entries WHERE id = ?");
    statements->selectAll = prepare(db, "SELECT rowid, id FROM entries");
    statements->insert = prepare(db, "INSERT INTO entries(id, sealed) VALUES(?, ?)");
    statements->erase = prepare(db, "DELETE FROM entries WHERE id = ?");
    statements->freePages = prepare(db, "PRAGMA freelist_count");
    statements->pages = prepare(db, "PRAGMA page_count");
    store->_statements = std::move(statements);
    return store;
}

StoreDatabase::~StoreDatabase()
{
    _statements.reset();
    _seal.reset();
    if (_db && !stillInPlace()) {
        // The journal files by this name may be a newer database's now: closing must
        // neither checkpoint into them nor delete them.
        int persist = 1;
        sqlite3_file_control(_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close_v2(_db);
}

bool StoreDatabase::stillInPlace() const
{
    return fileIdentity(_path) == _identity;
}

EntrySeal::Opened StoreDatabase::openFiled(const QByteArray& id, QByteArrayView sealed, const QByteArray& name) const
{
    EntrySeal::Opened opened = _seal->open(id, sealed);
    if (opened.name() != name)
        throw FormatException(QStringLiteral("The secure store is damaged: a value is filed under another name"));
    return opened;
}

std::optional<QString> StoreDatabase::read(const QString& key)
{
    const QByteArray name = key.toUtf8();
    const QByteArray id = _seal->rowId(name);
    Use use(_statements->select, Access::read);
    use.bind(1, id);
    if (!use.step())
        return std::nullopt;
    return EntrySeal::decode(openFiled(id, use.blob(0), name).value());
}

void StoreDatabase::put(const QByteArray& id, const QByteArray& name, const QByteArray& text, bool exists)
{
    const QByteArray sealed = _seal->seal(id, name, text);
    // The old row goes first: its pages, zeroed, are the ones the new value takes,
    // so each is written once. (An update in place takes new pages, then frees the old.)
    if (exists)
        Use(_statements->erase, Access::write).bind(1, id).step();
    Use(_statements->insert, Access::write).bind(1, id).bind(2, sealed).step();
    giveBackSpace();
}

void StoreDatabase::write(const QString& key, const QString& value)
{
    const QByteArray name = key.toUtf8();
    QByteArray text = value.toUtf8();
    const auto wipeText = qScopeGuard([&text] { wipe(text); });
    const QByteArray id = _seal->rowId(name);
    WriteTransaction transaction(_statements->begin, _statements->commit, _statements->rollback);
    bool exists = false;
    bool unchanged = false;
    {
        Use use(_statements->select, Access::write);
        use.bind(1, id);
        exists = use.step();
        if (exists) {
            try {
                const EntrySeal::Opened stored = _seal->open(id, use.blob(0));
                unchanged = stored.name() == name && stored.value() == text;
            } catch (const FormatException&) {
                // A row that no longer opens is replaced by the new value.
            }
        }
    }
    // Writing what is stored already costs no disk write at all.
    if (!unchanged)
        put(id, name, text, exists);
    transaction.commit();
}

std::exception_ptr StoreDatabase::update(const QString& key, const Change& change)
{
    const QByteArray name = key.toUtf8();
    const QByteArray id = _seal->rowId(name);
    // Taken before the read, so no other writer comes between it and the write.
    WriteTransaction transaction(_statements->begin, _statements->commit, _statements->rollback);
    std::optional<QString> current;
    {
        Use use(_statements->select, Access::write);
        use.bind(1, id);
        if (use.step())
            current = EntrySeal::decode(openFiled(id, use.blob(0), name).value());
    }
    std::optional<QString> next;
    try {
        next = change(current);
    } catch (...) {
        return std::current_exception();
    }
    if (next != current) {
        if (next) {
            QByteArray text = next->toUtf8();
            const auto wipeText = qScopeGuard([&text] { wipe(text); });
            put(id, name, text, current.has_value());
        } else {
            Use(_statements->erase, Access::write).bind(1, id).step();
            giveBackSpace();
        }
    }
    transaction.commit();
    return {};
}

void StoreDatabase::remove(const QString& key)
{
    const QByteArray id = _seal->rowId(key.toUtf8());
    WriteTransaction transaction(_statements->begin, _statements->commit, _statements->rollback);
    Use(_statements->erase, Access::write).bind(1, id).step();
    if (sqlite3_changes(_db) > 0)
        giveBackSpace();
    transaction.commit();
}

QMap<QString, QString> StoreDatabase::readAll()
{
    QMap<QString, QString> values;
    // The statement keeps one read snapshot for all rows; each value is read from
    // its pages piece by piece, never copied whole before it is decoded.
    Use use(_statements->selectAll, Access::read);
    sqlite3_blob* blob = nullptr;
    const auto closeBlob = qScopeGuard([&blob] { sqlite3_blob_close(blob); });
    while (use.step()) {
        const QByteArrayView id = use.blob(1);
        const sqlite3_int64 row = use.integer(0);
        const int rc = blob ? sqlite3_blob_reopen(blob, row)
                            : sqlite3_blob_open(_db, "main", "entries", "sealed", row, 0, &blob);
        if (rc == SQLITE_ERROR)
            throw FormatException(QStringLiteral("The secure store is damaged: a value is not a sealed value"));
        if (rc != SQLITE_OK)
            fail(rc, Access::read, _db);
        const auto read = [blob, db = _db](qsizetype offset, char* into, qsizetype size) {
            const int rc = sqlite3_blob_read(blob, into, int(size), int(offset));
            if (rc != SQLITE_OK)
                fail(rc, Access::read, db);
        };
        EntrySeal::OpenedText opened = _seal->openText(id, sqlite3_blob_bytes(blob), read);
        if (_seal->rowId(opened.name) != id)
            throw FormatException(QStringLiteral("The secure store is damaged: a value is filed under another name"));
        values.insert(EntrySeal::decode(opened.name), std::move(opened.value));
    }
    return values;
}

void StoreDatabase::giveBackSpace()
{
    qint64 freePages = 0;
    qint64 pages = 0;
    {
        Use use(_statements->freePages, Access::write);
        if (use.step())
            freePages = use.integer(0);
    }
    {
        Use use(_statements->pages, Access::write);
        if (use.step())
            pages = use.integer(0);
    }
    if (freePages >= kVacuumMinFreePages && freePages * 4 >= pages)
        exec(_db, "PRAGMA incremental_vacuum", Access::write);
}
