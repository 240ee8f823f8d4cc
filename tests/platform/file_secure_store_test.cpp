/*
 * Exercises the encrypted file store: ordinary use, the format on disk, several instances and
 * processes at once, and damaged files. The fixture places database and key in a temporary tree
 * and hands out a new store instance on request, which stands for a concurrent user or a restart.
 * TestKeys repeats the key derivation and sealing with OpenSSL alone, and RawDatabase opens the
 * SQLite file directly, so tests can compare the store's rows or forge their own. The process
 * tests start this same binary again as a helper, steered by environment variables. Database bytes
 * are compared only after the store is closed.
 */
#include "platform/file_secure_store.h"

#include "core/async.h"
#include "core/errors.h"
#include "tests/support/coro.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

// Readable failure messages.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.left(200).toStdString() << (text.size() > 200 ? "...\"" : "\"");
}

namespace {

using StorePtr = std::shared_ptr<FileSecureStore>;

// Gives an empty array for a missing file as well as for an empty one, so a caller that must tell
// them apart has to check for existence too.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void putFile(const QString& path, const QByteArray& bytes)
{
    // Tests call this before the store has made its folders, so the parents are created here.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QString bigText(int size, char seed)
{
    // JSON-like text with quotes, escapes and non-ASCII, as the stores above this one write.
    QString text;
    text.reserve(size);
    const QString piece = QStringLiteral("{\"subject\":\"Re: caf\u00e9 \\\"%1\\\"\",\"n\":[1,2,3]}\n").arg(QLatin1Char(seed));
    while (text.size() < size)
        text += piece;
    // The loop stops at or past the size, so the last repeat is cut to make the length exact.
    text.truncate(size);
    return text;
}

// Takes the tasks by value so that this coroutine's frame owns them until the end. QCoro tasks
// start running when they are created, so awaiting them one after another does not serialise the
// work; it only fixes the order in which results are collected. An exception from a task is
// rethrown when its turn comes.
QCoro::Task<void> waitAll(std::vector<QCoro::Task<void>> tasks)
{
    for (auto& task : tasks)
        co_await task;
}

// ---- the documented format, computed independently of the store's code ----

QByteArray hkdfForTest(const QByteArray& master, const char* info)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be released at once.
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    // Length 0 lets OpenSSL measure the digest name itself. No salt is passed, so the info text is
    // what makes keys derived from the same master key differ.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(master.constData()),
                                          size_t(master.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
        OSSL_PARAM_construct_end()};
    QByteArray out(32, '\0');
    EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), 32, params);
    EVP_KDF_CTX_free(ctx);
    return out;
}

// Derives three separate 32-byte keys from one master key. With them a test can find a row by
// name, open what the store sealed, or seal contents of its own that the store must then accept or
// refuse.
struct TestKeys {
    QByteArray encryption;
    QByteArray rowId;
    // Stored as it is in the key_check column, which lets a database be matched to its key without
    // opening a row.
    QByteArray check;
    explicit TestKeys(const QByteArray& master)
        : encryption(hkdfForTest(master, "QPSS v1 value encryption")),
          rowId(hkdfForTest(master, "QPSS v1 row id")),
          check(hkdfForTest(master, "QPSS v1 key check"))
    {
    }

    // The row id is the HMAC-SHA-256 of the name. It is the same each time, so a row can be looked
    // up by name although the table does not hold the name in the clear.
    QByteArray idOf(const QByteArray& name) const
    {
        QByteArray id(32, '\0');
        size_t size = 0;
        char digest[] = "SHA256";
        EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, rowId.constData(), size_t(rowId.size()),
                  reinterpret_cast<const unsigned char*>(name.constData()), size_t(name.size()),
                  reinterpret_cast<unsigned char*>(id.data()), 32, &size);
        return id;
    }

    // Builds the sealed layout: version byte, 12-byte nonce, ciphertext as long as the plaintext,
    // 16-byte tag. The entry a=1 has a plaintext of 4 + 1 + 1 = 6 bytes, so its sealed form takes
    // 1 + 12 + 6 + 16 = 35 bytes.
    QByteArray seal(const QByteArray& id, const QByteArray& plain) const
    {
        QByteArray nonce(12, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
        // Version and row id are authenticated but not encrypted. A sealed value moved to another
        // row, or given another version byte, therefore no longer opens.
        const QByteArray aad = '\x01' + id;
        QByteArray cipher(plain.size(), '\0');
        QByteArray tag(16, '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(encryption.constData()),
                           reinterpret_cast<const unsigned char*>(nonce.constData()));
        // A null output buffer marks the input as additional data, which GCM needs before the
        // first byte of plaintext.
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()));
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
        // GCM has no padding, so nothing is written here, but the call completes the tag and must
        // come before the tag is fetched.
        EVP_EncryptFinal_ex(ctx, nullptr, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
        EVP_CIPHER_CTX_free(ctx);
        return '\x01' + nonce + cipher + tag;
    }

    // Reverses seal() and returns nothing when authentication fails. The input must hold at least
    // 1 + 12 + 16 = 29 bytes, the size of a sealed empty plaintext.
    std::optional<QByteArray> open(const QByteArray& id, const QByteArray& sealed) const
    {
        // The version byte is taken from the value itself, so a changed one makes the tag check
        // fail.
        const QByteArray aad = sealed.left(1) + id;
        // Offset 13 skips version and nonce; a 35-byte value leaves 35 - 13 - 16 = 6 bytes of
        // ciphertext.
        const QByteArray cipher = sealed.mid(13, sealed.size() - 13 - 16);
        QByteArray tag = sealed.right(16);
        QByteArray plain(cipher.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(encryption.constData()),
                           reinterpret_cast<const unsigned char*>(sealed.constData() + 1));
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()));
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(cipher.constData()), int(cipher.size()));
        // The expected tag must be in place before the final call, which does the comparison.
        // Until that succeeds the decrypted bytes prove nothing.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
        const bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok)
            return std::nullopt;
        return plain;
    }
};

// name length (4 bytes, big-endian) || name || value
QByteArray entryPlaintext(const QByteArray& name, const QByteArray& value)
{
    // For the name a and the value 1 the result is 00 00 00 01 61 31 in hex. The length counts
    // bytes, not characters, and with it no separator is needed, so name and value may contain
    // anything.
    QByteArray length(4, '\0');
    qToBigEndian(quint32(name.size()), length.data());
    return length + name + value;
}

// A connection of the test's own to the store's database, to look at it and to damage it.
class RawDatabase {
public:
    explicit RawDatabase(const QString& path)
    {
        // SQLITE_OPEN_CREATE is left out, so a missing database fails the test instead of being
        // created empty.
        EXPECT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    // When this is the last connection to a WAL database, closing it moves the logged changes into
    // the main file and removes the log. Tests that damage rows rely on this before they open the
    // store.
    ~RawDatabase() { sqlite3_close_v2(_db); }

    void exec(const char* sql)
    {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(_db, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
        // The message is allocated by SQLite and must be freed by it; on success the pointer is
        // null, which sqlite3_free accepts.
        sqlite3_free(error);
    }
    // Runs `sql` with blobs bound in order and returns the first column of every row.
    QList<QByteArray> query(const char* sql, const QList<QByteArray>& blobs = {})
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
        // Parameters are numbered from 1, and SQLITE_TRANSIENT makes SQLite copy the bytes during
        // the call.
        for (int i = 0; i < blobs.size(); ++i)
            sqlite3_bind_blob(statement, i + 1, blobs[i].constData(), int(blobs[i].size()), SQLITE_TRANSIENT);
        QList<QByteArray> rows;
        int rc = 0;
        // An INSERT or UPDATE returns no rows: its first step does the work and gives SQLITE_DONE,
        // so this function serves for changes too.
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            rows.append(QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                                   sqlite3_column_bytes(statement, 0)));
        EXPECT_EQ(rc, SQLITE_DONE) << sql;
        sqlite3_finalize(statement);
        return rows;
    }
    // With no such row the list is empty and value(0) gives an empty array.
    QByteArray sealedOf(const QByteArray& id) { return query("SELECT sealed FROM entries WHERE id = ?", {id}).value(0); }
    void setSealed(const QByteArray& id, const QByteArray& sealed)
    {
        // The numbered parameters keep the id first in the list although the statement names it
        // last.
        query("UPDATE entries SET sealed = ?2 WHERE id = ?1", {id, sealed});
    }
    qint64 integer(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr);
        sqlite3_step(statement);
        const qint64 value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* _db = nullptr;
};

// Returns a copy with the lowest bit of one byte inverted. A negative position counts from the
// end: for 35 bytes, -1 becomes 34, the last byte of the tag. The position must lie within the
// array.
QByteArray flipped(QByteArray bytes, qsizetype at)
{
    at = at < 0 ? bytes.size() + at : at;
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Used as a mask before comparing, since QFile::permissions also reports flags for the current
// user, which would make an exact comparison fail.
constexpr auto kAllPermissionBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

class FileSecureStoreTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString folder() const { return root.filePath(QStringLiteral("data/Quillet/vorn_mail")); }
    // Kept outside folder(), because the store's constructor refuses a key file below its own
    // folder.
    QString keyPath() const { return root.filePath(QStringLiteral("config/Quillet/vorn_mail/secure_store.key")); }
    QString storePath() const { return folder() + QStringLiteral("/secure_store.db"); }
    // Builds a separate instance on each call, so two results can race each other or one can
    // follow the other like a restart.
    StorePtr open() const { return std::make_shared<FileSecureStore>(folder(), keyPath()); }
    // Skips the 8-byte header; the remaining 32 of the file's 40 bytes are the key.
    QByteArray masterKey() const { return fileBytes(keyPath()).mid(8); }
    // Reads the key file each time, so a write must have created it first.
    QByteArray id(const char* name) const { return TestKeys(masterKey()).idOf(name); }

    // A closed store holding a=1 and b=2; returns its file's bytes.
    QByteArray seed()
    {
        auto store = open();
        runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
        runTask(store->write(QStringLiteral("b"), QStringLiteral("2")));
        // Closed before the file is read: in WAL mode the latest writes may still be in the log,
        // and closing the last connection brings them into the database.
        store.reset();
        return fileBytes(storePath());
    }

    // Every operation fails with `Expected` and nothing on disk changes.
    template <class Expected>
    void expectRefused(const QString& why, const QString& expectedWords = {})
    {
        SCOPED_TRACE(why.toStdString());
        // Taken before the store is opened, so that a change made by merely opening it is noticed
        // as well.
        const QByteArray store = fileBytes(storePath());
        const bool hadKey = QFileInfo(keyPath()).isFile();
        const QByteArray keyFile = fileBytes(keyPath());
        auto s = open();
        // All four run on one instance, so a first failure must not leave it in a state where a
        // later call succeeds.
        const std::vector<std::function<void()>> calls = {
            [&] { runTask(s->read(QStringLiteral("a"))); },
            [&] { runTask(s->readAll()); },
            [&] { runTask(s->write(QStringLiteral("c"), QStringLiteral("3"))); },
            [&] { runTask(s->remove(QStringLiteral("a"))); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const Expected& error) {
                EXPECT_TRUE(error.toString().contains(expectedWords)) << error.toString().toStdString();
            } catch (const AppException& error) {
                // A wrong kind of error is reported with its text here, and the remaining calls
                // are still tried.
                ADD_FAILURE() << "unexpected " << error.toString().toStdString();
            }
        }
        // Closing can itself write to the database, so the comparison waits until it is done.
        s.reset();
        EXPECT_EQ(fileBytes(storePath()), store);
        EXPECT_EQ(QFileInfo(keyPath()).isFile(), hadKey);
        EXPECT_EQ(fileBytes(keyPath()), keyFile);
    }
};

TEST_F(FileSecureStoreTest, StoresReadsAndRemovesValues)
{
    auto store = open();
    // Nothing stored yet: reading is empty and creates nothing.
    EXPECT_EQ(runTask(store->read(QStringLiteral("a"))), std::nullopt);
    EXPECT_TRUE(runTask(store->readAll()).isEmpty());
    // Removing from a store that does not exist must succeed and, like reading, must not create
    // one.
    runTask(store->remove(QStringLiteral("a")));
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_FALSE(QFileInfo::exists(keyPath()));

    // The names would cause trouble if they were used as paths or pasted into SQL, and both a name
    // and a value may be empty.
    const QMap<QString, QString> values = {
        {QStringLiteral("vorn_mail.accounts.v1"), QStringLiteral("[{\"email\":\"a@b.c\"}]")},
        {QString(), QStringLiteral("empty key")},
        {QStringLiteral("empty value"), QString()},
        {QStringLiteral("../../escape/attempt"), QStringLiteral("paths are not keys")},
        {QStringLiteral("'; DROP TABLE entries; --"), QStringLiteral("nor SQL")},
        {QStringLiteral("unicode \u00e9\u4e2d\U0001F600"), QStringLiteral("line\nbreak\ttab \"quote\" \\ \u0000 nul")},
        {QStringLiteral("large"), bigText(3 * 1024 * 1024, 'x')},
    };
    for (auto it = values.begin(); it != values.end(); ++it)
        runTask(store->write(it.key(), it.value()));
    // The comparison is with a filled optional: a stored empty value must come back as an empty
    // string, not as nullopt, which means that nothing is stored.
    for (auto it = values.begin(); it != values.end(); ++it)
        EXPECT_EQ(runTask(store->read(it.key())), std::optional<QString>(it.value())) << it.key().toStdString();
    EXPECT_EQ(runTask(store->readAll()), values);

    runTask(store->write(QStringLiteral("empty value"), QStringLiteral("now set")));
    runTask(store->remove(QStringLiteral("large")));
    // Removing a name that was never stored is not an error.
    runTask(store->remove(QStringLiteral("never stored")));
    auto expected = values;
    expected.remove(QStringLiteral("large"));
    expected[QStringLiteral("empty value")] = QStringLiteral("now set");
    EXPECT_EQ(runTask(store->readAll()), expected);

    // Another instance (a restart) sees the same values; keys never became paths.
    store.reset();
    EXPECT_EQ(runTask(open()->readAll()), expected);
    // After closing, only the database remains: no log, no shared-memory index, no lock and no
    // temporary file from its creation.
    EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("secure_store.db")});
}

TEST_F(FileSecureStoreTest, ReadAllGivesLongValuesExactlyAsWritten)
{
    // readAll decrypts and decodes each value in pieces of 64 KB: a UTF-8 sequence
    // or a name can be cut at a piece's end, at each place within it.
    const QString mixed = QStringLiteral("a\u00e9\u4e2d\U0001F600");  // 1, 2, 3 and 4 bytes
    const auto repeated = [](const QString& piece, qsizetype size) {
        QString text;
        while (text.size() < size)
            text += piece;
        return text;
    };
    QMap<QString, QString> values;
    // One repeat of the mixed text is 1 + 2 + 3 + 4 = 10 bytes in UTF-8. Names that are 0 to 9
    // characters longer shift the value by as many bytes, so the cut at 64 KB falls at each offset
    // within the repeat.
    for (int shift = 0; shift < 10; ++shift)
        values.insert(QStringLiteral("n") + QString(shift, u'x'), repeated(mixed, 150 * 1024));
    values.insert(repeated(QStringLiteral("name\u00e9 "), 100 * 1024), QStringLiteral("the name spans two pieces"));
    values.insert(QStringLiteral("byte order mark"), QStringLiteral("\uFEFFkept as text"));
    // The plaintext starts with 4 bytes of name length and the 17 bytes of this name, so 65536 -
    // 21 = 65515 characters fill one piece to the last byte.
    values.insert(QStringLiteral("one piece exactly"), QString(64 * 1024 - 4 - 17, u'p'));
    values.insert(QStringLiteral("empty"), QString());
    auto store = open();
    for (auto it = values.begin(); it != values.end(); ++it)
        runTask(store->write(it.key(), it.value()));
    const QMap<QString, QString> all = runTask(open()->readAll());
    // Compared first, because the loop below looks up only the expected names and would not notice
    // an extra one.
    ASSERT_EQ(all.keys(), values.keys());
    for (auto it = values.begin(); it != values.end(); ++it)
        EXPECT_TRUE(all.value(it.key()) == it.value()) << it.key().left(20).toStdString();
}

// A leading U+FEFF is text: read and readAll both give it back, whatever
// follows it (UTF-8 decoders may take it for a byte order mark).
TEST_F(FileSecureStoreTest, ALeadingByteOrderMarkReadsBackByBothPaths)
{
    QMap<QString, QString> values;
    for (int length = 0; length < 48; ++length)
        values.insert(QStringLiteral("mark %1").arg(length),
                      QChar(0xFEFF) + QString(length - length / 2, u'x') + QString(length / 2, u'\u00e9'));
    values.insert(QStringLiteral("\uFEFFkey"), QStringLiteral("\uFEFF\uFEFFtwo marks"));
    auto store = open();
    for (auto it = values.begin(); it != values.end(); ++it)
        runTask(store->write(it.key(), it.value()));
    for (auto it = values.begin(); it != values.end(); ++it)
        EXPECT_EQ(runTask(store->read(it.key())), std::optional<QString>(it.value())) << it.key().toStdString();
    EXPECT_EQ(runTask(store->readAll()), values);
}

TEST_F(FileSecureStoreTest, SeesEveryChangeAnotherInstanceMakes)
{
    // Both instances stay open for the whole test, so a value that one of them kept in memory
    // would show up as a stale read.
    auto first = open();
    auto second = open();
    runTask(first->write(QStringLiteral("k"), QStringLiteral("1111")));
    EXPECT_EQ(runTask(second->read(QStringLiteral("k"))), QStringLiteral("1111"));
    runTask(second->write(QStringLiteral("k"), QStringLiteral("2222")));
    runTask(second->write(QStringLiteral("j"), QStringLiteral("3")));
    EXPECT_EQ(runTask(first->read(QStringLiteral("k"))), QStringLiteral("2222"));
    runTask(first->remove(QStringLiteral("j")));
    const QMap<QString, QString> expected = {{QStringLiteral("k"), QStringLiteral("2222")}};
    EXPECT_EQ(runTask(second->readAll()), expected);
}

// The data folder moved, or the database removed, between two writes: a new,
// empty store at the old place would be the one the next start opens, with the
// real one somewhere else. Every instance of this run refuses; where the
// database is again, it is used again.
TEST_F(FileSecureStoreTest, ADatabaseGoneWhileTheProgramRunsIsNeverMadeAfresh)
{
    // The two functions get the same path: take moves the store there and bringBack returns it.
    struct Case {
        const char* what;
        std::function<void(const QString& away)> take;
        std::function<void(const QString& away)> bringBack;
    };
    const QList<Case> cases{
        {"the data folder renamed",
         [this](const QString& away) { ASSERT_TRUE(QDir().rename(folder(), away)); },
         [this](const QString& away) { ASSERT_TRUE(QDir().rename(away, folder())); }},
        {"the database moved away",
         [this](const QString& away) {
             ASSERT_TRUE(QDir().mkpath(away));
             ASSERT_TRUE(QFile::rename(storePath(), away + QStringLiteral("/secure_store.db")));
         },
         [this](const QString& away) {
             ASSERT_TRUE(QFile::rename(away + QStringLiteral("/secure_store.db"), storePath()));
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString away = root.filePath(QStringLiteral("away-%1").arg(++round));
        auto store = open();
        auto other = open();
        runTask(store->write(QStringLiteral("first"), QStringLiteral("1")));
        // Makes the second instance use the database too before it disappears, so neither is new
        // to it.
        EXPECT_EQ(runTask(other->read(QStringLiteral("first"))), QStringLiteral("1"));
        // Gives the remove below an existing entry to aim at; it must still be there once the
        // database is back.
        runTask(store->write(QStringLiteral("quiet"), QStringLiteral("0")));
        c.take(away);

        // The new instance has never seen the database, so its refusal shows that the knowledge
        // belongs to the process and not to one store object.
        const std::vector<std::pair<const char*, std::function<void()>>> calls = {
            {"write", [&] { runTask(store->write(QStringLiteral("second"), QStringLiteral("2"))); }},
            {"another instance's write", [&] { runTask(other->write(QStringLiteral("second"), QStringLiteral("2"))); }},
            {"a new instance's write", [&] { runTask(open()->write(QStringLiteral("second"), QStringLiteral("2"))); }},
            {"read", [&] { runTask(store->read(QStringLiteral("first"))); }},
            {"readAll", [&] { runTask(other->readAll()); }},
            {"remove", [&] { runTask(store->remove(QStringLiteral("quiet"))); }},
        };
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const StateError& error) {
                EXPECT_TRUE(error.toString().contains(QStringLiteral("gone from its folder")))
                    << error.toString().toStdString();
            }
            // Checked after each call, so that the trace names the call that created a file.
            EXPECT_FALSE(QFileInfo::exists(storePath()));
        }

        // Where it is again, every instance goes on with it, nothing lost.
        c.bringBack(away);
        runTask(other->write(QStringLiteral("second"), QStringLiteral("2")));
        const QMap<QString, QString> expected = {{QStringLiteral("first"), QStringLiteral("1")},
                                                 {QStringLiteral("quiet"), QStringLiteral("0")},
                                                 {QStringLiteral("second"), QStringLiteral("2")}};
        EXPECT_EQ(runTask(store->readAll()), expected);
        store.reset();
        other.reset();
        EXPECT_EQ(runTask(open()->readAll()), expected);
        // The next case goes on with this same database. It writes first and quiet again itself,
        // but expects second to be absent until its own write.
        runTask(open()->remove(QStringLiteral("second")));
    }
}

// So is a database this run found rather than made: one made elsewhere (by
// another run, here under another name) and then moved into the folder.
TEST_F(FileSecureStoreTest, ADatabaseFoundByThisRunIsNeverMadeAfreshEither)
{
    const QString made = root.filePath(QStringLiteral("made-elsewhere"));
    // The temporary store is destroyed at the end of this statement, so the folder is no longer in
    // use when it is renamed.
    runTask(std::make_shared<FileSecureStore>(made, keyPath())->write(QStringLiteral("a"), QStringLiteral("1")));
    // A rename needs the parent of the new path to exist, but not the new path itself.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder()).absolutePath()));
    ASSERT_TRUE(QDir().rename(made, folder()));
    auto store = open();
    // This read is what makes the process know the database at its new place; without it the write
    // further down would have no reason to be refused.
    EXPECT_EQ(runTask(store->read(QStringLiteral("a"))), QStringLiteral("1"));

    const QString away = root.filePath(QStringLiteral("away"));
    ASSERT_TRUE(QDir().rename(folder(), away));
    try {
        runTask(open()->write(QStringLiteral("b"), QStringLiteral("2")));
        ADD_FAILURE() << "no error";
    } catch (const StoreFileError& error) {
        EXPECT_EQ(error.reason(), StoreFileError::Reason::gone);
    }
    EXPECT_FALSE(QFileInfo::exists(storePath()));
}

TEST_F(FileSecureStoreTest, DatabaseFollowsTheDocumentedFormatAndPermissions)
{
    auto store = open();
    runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
    const QByteArray keyFile = fileBytes(keyPath());
    ASSERT_EQ(keyFile.size(), 40);
    EXPECT_EQ(keyFile.left(8), QByteArrayLiteral("QPSK\x01\x00\x00\x00"));
    const TestKeys keys(masterKey());

    // Opened beside the running store, which WAL mode allows. The store stays open because the log
    // and the shared-memory file, whose permissions are checked below, exist only while a
    // connection does.
    RawDatabase raw(storePath());
    EXPECT_EQ(raw.integer("PRAGMA application_id"), 0x51505353);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
    EXPECT_EQ(raw.query("PRAGMA journal_mode"), QList<QByteArray>{"wal"});
    EXPECT_EQ(raw.integer("PRAGMA auto_vacuum"), 2);  // incremental
    EXPECT_EQ(raw.query("SELECT key_check FROM store"), QList<QByteArray>{keys.check});
    EXPECT_EQ(raw.query("SELECT id FROM entries"), QList<QByteArray>{keys.idOf("a")});
    const QByteArray sealed = raw.sealedOf(keys.idOf("a"));
    EXPECT_EQ(keys.open(keys.idOf("a"), sealed), std::optional<QByteArray>(entryPlaintext("a", "1")));

    // The same value again writes nothing; a new one is sealed with a fresh nonce.
    runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
    // Identical bytes show that nothing was written: sealing again would draw a new random nonce.
    EXPECT_EQ(raw.sealedOf(keys.idOf("a")), sealed);
    // Going through another value forces the original one to be sealed a second time.
    runTask(store->write(QStringLiteral("a"), QStringLiteral("2")));
    runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
    const QByteArray resealed = raw.sealedOf(keys.idOf("a"));
    // Bytes 1 to 12 hold the nonce. GCM must not use one twice under the same key, because the two
    // ciphertexts would then reveal how their plaintexts differ.
    EXPECT_NE(resealed.mid(1, 12), sealed.mid(1, 12));
    EXPECT_EQ(keys.open(keys.idOf("a"), resealed), std::optional<QByteArray>(entryPlaintext("a", "1")));

    for (const QString& path : {keyPath(), storePath(), storePath() + QStringLiteral("-wal"),
                                storePath() + QStringLiteral("-shm")})
        EXPECT_EQ(QFile::permissions(path) & kAllPermissionBits, kOwnerOnly) << path.toStdString();
    // Unlike the files, a folder needs the execute bit, without which its owner could not enter
    // it.
    EXPECT_EQ(QFile::permissions(folder()) & kAllPermissionBits, kOwnerOnly | QFileDevice::ExeOwner);

    // A key file left readable by others is tightened when used.
    QFile::setPermissions(keyPath(), kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // A read is enough to tighten the file; no write is needed.
    runTask(open()->read(QStringLiteral("a")));
    EXPECT_EQ(QFile::permissions(keyPath()) & kAllPermissionBits, kOwnerOnly);
}

TEST_F(FileSecureStoreTest, NoKeyNameOrValueAppearsInTheClear)
{
    // The first and third texts are used as names, the second and fourth as values.
    const QStringList texts = {QStringLiteral("vorn_mail.cache.alice@example.org.INBOX"),
                               QStringLiteral("hunter2-password-of-alice"),
                               QStringLiteral("vorn_mail.oauth.v1.bob@example.net"),
                               QStringLiteral("Quarterly plan for Ren\u00e9e")};
    auto store = open();
    runTask(store->write(texts[0], texts[1]));
    runTask(store->write(texts[2], texts[3]));
    // Joins all files in the folder, so the log is searched as well while the store is open. The
    // key file lies elsewhere and is not part of it.
    const auto onDisk = [&] {
        QByteArray all;
        for (const QString& name : QDir(folder()).entryList(QDir::Files | QDir::Hidden))
            all += fileBytes(folder() + QLatin1Char('/') + name);
        return all;
    };
    const auto expectAbsent = [&](const char* when) {
        const QByteArray bytes = onDisk();
        // Without this, an empty or wrong folder would let each search below pass.
        ASSERT_FALSE(bytes.isEmpty()) << when;
        for (const QString& text : texts) {
            EXPECT_FALSE(bytes.contains(text.toUtf8())) << when << ": " << text.toStdString();
            EXPECT_FALSE(bytes.contains(text.toLatin1())) << when << ": " << text.toStdString();
        }
        EXPECT_FALSE(bytes.contains("example.org")) << when;
    };
    expectAbsent("while open");
    store.reset();
    expectAbsent("after closing");
}

TEST_F(FileSecureStoreTest, RemovedValuesLeaveNoTraceAndGiveBackTheirSpace)
{
    auto store = open();
    runTask(store->write(QStringLiteral("small"), QStringLiteral("kept")));
    // Eight different values of 600 KB bring the file to more than 4.9 million bytes, so the few
    // pages of overhead hardly count in the size checks below.
    for (int i = 0; i < 8; ++i)
        runTask(store->write(QStringLiteral("big.%1").arg(i), bigText(600 * 1024, char('a' + i))));
    QByteArray sealed;
    {
        RawDatabase raw(storePath());
        // Keeps the ciphertext itself. It looks random, so finding a part of it later means that
        // the pages of this row have survived.
        sealed = raw.sealedOf(id("big.3"));
        ASSERT_GT(sealed.size(), 600 * 1024);
    }
    store.reset();
    const qint64 full = QFileInfo(storePath()).size();
    // Shows that the search does find the value while it is stored; otherwise its absence later
    // would prove nothing.
    ASSERT_TRUE(fileBytes(storePath()).contains(sealed.mid(300 * 1024, 64)));

    // One removal: its pages stay in the file, free for the next writes, but zeroed.
    store = open();
    runTask(store->remove(QStringLiteral("big.3")));
    store.reset();
    const QByteArray after = fileBytes(storePath());
    EXPECT_GT(after.size(), full / 2);
    // Looks for samples of 64 bytes, one every 64 KB. The whole value is spread over many database
    // pages and would not be found in one run even while stored.
    for (qsizetype at = 0; at + 64 <= sealed.size(); at += 64 * 1024)
        EXPECT_FALSE(after.contains(sealed.mid(at, 64))) << at;

    // Removing most of the store gives the space back; a few pages stay free.
    store = open();
    // big.3 is already gone at this point, so the loop also removes a missing entry.
    for (int i = 0; i < 8; ++i)
        runTask(store->remove(QStringLiteral("big.%1").arg(i)));
    store.reset();
    EXPECT_LT(QFileInfo(storePath()).size(), full / 4) << "from " << full;
    EXPECT_EQ(runTask(open()->readAll()).value(QStringLiteral("small")), QStringLiteral("kept"));
}

TEST_F(FileSecureStoreTest, RefusesAKeyFileInsideTheStoreFolder)
{
    // The second path resolves to sub/x.key below the store's folder, so a detour through .. does
    // not get it accepted.
    for (const QString& inside : {folder() + QStringLiteral("/secure_store.key"),
                                  folder() + QStringLiteral("/keys/../sub/x.key")}) {
        EXPECT_THROW(FileSecureStore(folder(), inside), ArgumentError) << inside.toStdString();
    }
    EXPECT_THROW(FileSecureStore(folder(), QString()), ArgumentError);
    EXPECT_THROW(FileSecureStore(QString(), keyPath()), ArgumentError);
}

TEST_F(FileSecureStoreTest, CallsCompleteInTheOrderTheyWereMade)
{
    auto store = open();
    std::vector<int> completed;
    QStringList seen;
    std::vector<QCoro::Task<void>> tasks;
    // Each coroutine frame holds its own StorePtr and number, so the store stays alive until its
    // last queued call is done.
    const auto recordWrite = [](StorePtr s, int i, std::vector<int>* done) -> QCoro::Task<void> {
        co_await s->write(QStringLiteral("k"), QStringLiteral("v%1").arg(i));
        done->push_back(i);
    };
    const auto recordRemove = [](StorePtr s, int i, std::vector<int>* done) -> QCoro::Task<void> {
        co_await s->remove(QStringLiteral("k"));
        done->push_back(i);
    };
    const auto recordRead = [](StorePtr s, int i, std::vector<int>* done, QStringList* out) -> QCoro::Task<void> {
        const auto value = co_await s->read(QStringLiteral("k"));
        out->append(value.value_or(QStringLiteral("-")));
        done->push_back(i);
    };
    QStringList expected;
    // Tracks what a read queued at this point has to return, with - standing for no value.
    QString current = QStringLiteral("-");
    for (int i = 0; i < 90; ++i) {
        // In each nine calls numbers 0, 3 and 6 write, 4 removes and the other five read. So read
        // 5 must find nothing after the removal at 4, while 7 and 8 must both find v6.
        if (i % 3 == 0) {
            tasks.push_back(recordWrite(store, i, &completed));
            current = QStringLiteral("v%1").arg(i);
        } else if (i % 9 == 4) {
            tasks.push_back(recordRemove(store, i, &completed));
            current = QStringLiteral("-");
        } else {
            tasks.push_back(recordRead(store, i, &completed, &seen));
            expected.append(current);
        }
    }
    // All 90 calls have been made before the first is awaited, so the order is up to the store and
    // not to this test.
    runTask(waitAll(std::move(tasks)));
    std::vector<int> inOrder(90);
    for (int i = 0; i < 90; ++i)
        inOrder[size_t(i)] = i;
    EXPECT_EQ(completed, inOrder);
    EXPECT_EQ(seen, expected);
}

TEST_F(FileSecureStoreTest, TwoInstancesWritingAtOnceLoseNothing)
{
    // Each instance has its own worker thread, so these writes really race for the database.
    auto first = open();
    auto second = open();
    std::vector<QCoro::Task<void>> tasks;
    QMap<QString, QString> expected;
    for (int i = 0; i < 40; ++i) {
        // The instance's name is part of the key, so the two never write the same entry and
        // compete only for the database.
        for (const auto& [store, name] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
            const QString key = QStringLiteral("%1.%2").arg(QLatin1String(name)).arg(i);
            expected.insert(key, bigText(2000 + i, 'a' + char(i % 26)));
            tasks.push_back(store->write(key, expected[key]));
        }
    }
    runTask(waitAll(std::move(tasks)));
    // Read through one instance, which must also see what the other has written.
    EXPECT_EQ(runTask(first->readAll()), expected);
}

// A change of a value as one step: the read and the write in one transaction.
TEST_F(FileSecureStoreTest, AnUpdateReadsAndWritesInOneStep)
{
    const QString key = QStringLiteral("list");
    // Makes a change that adds a part to the current text and treats a missing value as empty. The
    // part is copied into the inner lambda, because that runs after this call has returned.
    const auto append = [](QString part) {
        return [part](std::optional<QString> current) -> std::optional<QString> {
            return current.value_or(QString()) + part;
        };
    };
    // Returning nullopt means that no value is to remain: an existing entry is removed and a
    // missing one is not created.
    const auto none = [](std::optional<QString>) -> std::optional<QString> { return std::nullopt; };
    auto store = open();
    // Nothing to keep, and no store yet: none is made.
    runTask(store->update(key, none));
    EXPECT_FALSE(QFileInfo::exists(storePath()));
    runTask(store->update(key, append(QStringLiteral("a"))));
    runTask(store->update(key, append(QStringLiteral("b"))));
    EXPECT_EQ(runTask(store->read(key)), QStringLiteral("ab"));
    // What the change throws fails the call with nothing changed; the store goes on.
    EXPECT_THROW(runTask(store->update(key,
                                       [](std::optional<QString>) -> std::optional<QString> {
                                           throw FormatException(QStringLiteral("refused by the change"));
                                       })),
                 FormatException);
    // A new instance reads the old value from the database, which shows that the failed change was
    // not written.
    EXPECT_EQ(runTask(open()->read(key)), QStringLiteral("ab"));
    runTask(store->update(key, append(QStringLiteral("c"))));
    EXPECT_EQ(runTask(store->read(key)), QStringLiteral("abc"));
    runTask(store->update(key, none));
    EXPECT_EQ(runTask(store->read(key)), std::nullopt);
}

TEST_F(FileSecureStoreTest, UpdatesOfTwoInstancesAtOnceLoseNothing)
{
    // Each instance has its own worker thread: a read and a later write would let
    // one instance write over what the other added meanwhile.
    const QString key = QStringLiteral("list");
    auto first = open();
    auto second = open();
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < 60; ++i) {
        for (const auto& [store, name] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
            const QString part = QStringLiteral("%1.%2,").arg(QLatin1String(name)).arg(i);
            tasks.push_back(store->update(key, [part](std::optional<QString> current) -> std::optional<QString> {
                return current.value_or(QString()) + part;
            }));
        }
    }
    runTask(waitAll(std::move(tasks)));
    const QStringList parts = runTask(second->read(key)).value_or(QString()).split(u',', Qt::SkipEmptyParts);
    // 60 rounds with two instances make 120 parts; an update that overwrote another would leave
    // fewer. How the two interleave is open, so only the number is checked.
    EXPECT_EQ(parts.size(), 120);
}

// ---- a second process on the same store ----

constexpr int kHelperWrites = 1000;
constexpr int kKillRounds = 100;
// Writes go round these names, so most of them replace a large value instead of adding a new row,
// and a round leaves at most eight to compare.
constexpr int kKillKeys = 8;

// Depends only on its arguments, so the parent can rebuild what the child wrote without being sent
// it. Round 2 and write 9 give 2.9: followed by 24576 + 9 = 24585 characters of filler seeded with
// j. The changing length makes the writes differ in size as well.
QString killedValue(int round, int write)
{
    return QStringLiteral("%1.%2:").arg(round).arg(write) + bigText(24 * 1024 + write % 5000, char('a' + write % 26));
}

// Runs only inside the helper process that the tests below start.
TEST(FileSecureStoreHelperProcess, Run)
{
    // In an ordinary run the variable is not set and the test skips itself.
    const QString mode = qEnvironmentVariable("QP_STORE_HELPER");
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as a helper process";
    auto store = std::make_shared<FileSecureStore>(qEnvironmentVariable("QP_STORE_FOLDER"),
                                                   qEnvironmentVariable("QP_STORE_KEY"));
    if (mode == QLatin1String("write")) {
        // Awaited before the marker is printed, so the parent learns of a child that has already
        // written to the store.
        runTask(store->write(QStringLiteral("child.0"), QStringLiteral("c0")));
        std::fputs("\nstarted\n", stdout);
        // Output to a pipe is buffered; without the flush the marker would reach the parent only
        // when the buffer filled up or the child ended.
        std::fflush(stdout);
        std::vector<QCoro::Task<void>> tasks;
        // Starts at 1 because child.0 is already written, which makes kHelperWrites entries in
        // all.
        for (int i = 1; i < kHelperWrites; ++i)
            tasks.push_back(store->write(QStringLiteral("child.%1").arg(i), QStringLiteral("c%1").arg(i)));
        runTask(waitAll(std::move(tasks)));
        return;
    }
    if (mode == QLatin1String("write until killed")) {
        const int round = qEnvironmentVariableIntValue("QP_STORE_ROUND");
        // Has no end of its own: the parent kills the process.
        for (int i = 0;; ++i) {
            runTask(store->write(QStringLiteral("kill.%1").arg(i % kKillKeys), killedValue(round, i)));
            // Printed only after the write has been awaited, so a number the parent sees stands
            // for a committed value.
            std::printf("committed %d\n", i);
            std::fflush(stdout);
        }
    }
    if (mode == QLatin1String("exit with results queued")) {
        // As the program's own store: never destroyed, so its results still
        // waiting in the event queue go down with the application, and its
        // worker is still busy with the rest while the process ends.
        auto* kept = new std::shared_ptr<FileSecureStore>(store);
        runTask((*kept)->write(QStringLiteral("a"), bigText(64 * 1024, 'a')));
        // None of these reads is awaited, so the function returns while results are still
        // outstanding.
        for (int i = 0; i < 3000; ++i)
            spawn((*kept)->read(QStringLiteral("a")));
        return;
    }
    FAIL() << "unknown helper mode";
}

// Adds a second process to the store fixture. The child runs the same test binary, filtered down
// to the helper test, on the same database and key file.
class FileSecureStoreProcessTest : public FileSecureStoreTest {
protected:
    void startHelper(QProcess& process, const QString& mode, int round = 0)
    {
        // The helper's variables are added to the inherited environment, so the child still finds
        // what any program expects there.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QP_STORE_HELPER"), mode);
        environment.insert(QStringLiteral("QP_STORE_FOLDER"), folder());
        environment.insert(QStringLiteral("QP_STORE_KEY"), keyPath());
        environment.insert(QStringLiteral("QP_STORE_ROUND"), QString::number(round));
        process.setProcessEnvironment(environment);
        // Only standard output is captured, since the tests read the child's progress from it; its
        // errors appear among those of this process.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=FileSecureStoreHelperProcess.Run")});
        ASSERT_TRUE(process.waitForStarted());
    }
};

TEST_F(FileSecureStoreProcessTest, AnotherProcessWritingAtOnceLosesNothing)
{
    seed();
    auto store = open();
    QProcess child;
    startHelper(child, QStringLiteral("write"));
    // Start once the child is writing, so that both write at the same time.
    QByteArray output;
    // The marker may arrive in pieces, so the output is collected until it is complete.
    // waitForReadyRead returns false on a timeout or when the child has ended, which also stops
    // the loop.
    while (!output.contains("\nstarted\n") && child.waitForReadyRead(60'000))
        output += child.readAllStandardOutput();
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < kHelperWrites; ++i)
        tasks.push_back(store->write(QStringLiteral("parent.%1").arg(i), QStringLiteral("p%1").arg(i)));
    runTask(waitAll(std::move(tasks)));
    // waitForFinished returns false for a process that has already ended, so it is asked only
    // while the child runs.
    if (child.state() != QProcess::NotRunning) {
        ASSERT_TRUE(child.waitForFinished(60'000));
    }
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(child.exitCode(), 0);

    const auto all = runTask(store->readAll());
    // Two entries from seed() and 1000 from each process make 2002.
    EXPECT_EQ(all.size(), 2 + 2 * kHelperWrites);
    for (int i = 0; i < kHelperWrites; ++i) {
        EXPECT_EQ(all.value(QStringLiteral("parent.%1").arg(i)), QStringLiteral("p%1").arg(i));
        EXPECT_EQ(all.value(QStringLiteral("child.%1").arg(i)), QStringLiteral("c%1").arg(i));
    }
}

TEST_F(FileSecureStoreProcessTest, AProgramEndingWithResultsStillQueuedExits)
{
    QProcess child;
    startHelper(child, QStringLiteral("exit with results queued"));
    // The wait returns false when the time is up, which is the very failure this test looks for.
    ASSERT_TRUE(child.waitForFinished(30'000)) << "the end of the program hangs";
    // A crash while the queued results are torn down would end the process too, so the way it
    // ended is checked as well.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(FileSecureStoreProcessTest, AProcessKilledMidWriteLosesNoCommittedValue)
{
    seed();
    // What the database must hold, carried on from round to round and beginning with the two
    // entries of seed().
    QMap<QString, QString> committed = {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}};
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        startHelper(child, QStringLiteral("write until killed"), round);
        // Killed after a few commits, wherever its next write has got to.
        const QByteArray mark = "committed " + QByteArray::number(round % 4) + '\n';
        QByteArray output;
        // The marker is for write 0, 1, 2 or 3 in turn. The child goes on writing while its output
        // is read, so more writes may be committed by the time it is killed.
        while (!output.contains(mark) && child.waitForReadyRead(60'000))
            output += child.readAllStandardOutput();
        // The child gets no chance to clean up, so its database is never closed and the next store
        // to open it has to recover from the log.
        child.kill();
        ASSERT_TRUE(child.waitForFinished(60'000));
        // Lines printed just before the kill may still be in the pipe; without them last would be
        // too small.
        output += child.readAllStandardOutput();
        ASSERT_TRUE(output.contains(mark));

        int last = -1;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("committed "))
                last = std::max(last, line.mid(10).toInt());
        }
        // Earlier writes were replaced under the same names, so at most the last eight can be
        // found. For last = 10 these are writes 3 to 10, under kill.3 to kill.7 and then kill.0 to
        // kill.2.
        for (int i = std::max(0, last - kKillKeys + 1); i <= last; ++i)
            committed[QStringLiteral("kill.%1").arg(i % kKillKeys)] = killedValue(round, i);
        // The write under way when it died is either whole or not there at all.
        const QString inFlightKey = QStringLiteral("kill.%1").arg((last + 1) % kKillKeys);
        // The kill can also fall between a commit and its printed line, so this value may be
        // complete although it was never announced.
        const QString inFlightValue = killedValue(round, last + 1);

        auto store = open();
        QMap<QString, QString> found = runTask(store->readAll());
        // Otherwise committed keeps the older value of that name, or none, and the comparison
        // below demands exactly that; a partly written value fails it.
        if (found.value(inFlightKey) == inFlightValue)
            committed[inFlightKey] = inFlightValue;
        ASSERT_EQ(found.keys(), committed.keys());
        for (auto it = committed.begin(); it != committed.end(); ++it)
            ASSERT_TRUE(found.value(it.key()) == it.value()) << it.key().toStdString();
    }
    auto store = open();
    // After all the kills the store must still take new writes, not only give back old ones.
    runTask(store->write(QStringLiteral("c"), QStringLiteral("3")));
    EXPECT_EQ(runTask(store->read(QStringLiteral("c"))), QStringLiteral("3"));
}

// ---- failures the caller must see ----

TEST_F(FileSecureStoreTest, DamagedDatabaseIsAnErrorNeverAnEmptyStore)
{
    const QByteArray good = seed();
    qint64 entriesPage = 0;
    {
        RawDatabase raw(storePath());
        // Asks SQLite where the table begins, because the page number is not fixed by the format.
        entriesPage = raw.integer("SELECT rootpage FROM sqlite_schema WHERE name = 'entries'");
    }
    // Page 1 holds the schema, which has a damage case of its own, so the table must start on a
    // later page.
    ASSERT_GT(entriesPage, 1);
    // Copies the good file and puts a 32-bit number at a byte offset, big-endian as in SQLite's
    // header. Offset 60 holds user_version and offset 68 application_id.
    const auto withInt = [&](int at, quint32 value) {
        QByteArray bytes = good;
        qToBigEndian(value, bytes.data() + at);
        return bytes;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* words;
    };
    // SQLite's file header takes 100 bytes, so byte 100 is the first of the schema page's own
    // header. Page n begins at (n - 1) * 4096: a table rooted at page 3 would be damaged at byte
    // 8192.
    const std::vector<Case> files = {
        {"empty file", QByteArray(), "not a secure store"},
        {"shorter than a header", good.left(50), "damaged"},
        {"cut in half", good.left(good.size() / 2), "damaged"},
        {"other magic", "XQLite" + good.mid(6), "damaged"},
        {"another program's database", withInt(68, 0x12345678), "not a secure store"},
        {"newer format version", withInt(60, 2), "unsupported format version 2"},
        {"schema page damaged", flipped(good, 100), "damaged"},
        {"table of entries damaged", flipped(good, (entriesPage - 1) * 4096), "damaged"},
    };
    for (const Case& c : files) {
        // Replaces the whole file each time, so damage does not add up from case to case; the key
        // file stays good throughout.
        putFile(storePath(), c.bytes);
        expectRefused<FormatException>(QString::fromLatin1(c.name), QString::fromLatin1(c.words));
    }

    // These files are sound to SQLite itself; only their contents break the store's own rules.
    struct SqlCase {
        const char* name;
        const char* sql;
        const char* words;
    };
    const std::vector<SqlCase> tables = {
        {"no table of entries", "DROP TABLE entries", "tables are missing"},
        {"no key check", "DELETE FROM store", "key check is missing"},
        {"two key checks", "INSERT INTO store SELECT * FROM store", "more than one key check"},
    };
    for (const SqlCase& c : tables) {
        putFile(storePath(), good);
        // The temporary connection closes at the end of the statement, which brings the change
        // into the main file before the store is opened.
        RawDatabase(storePath()).exec(c.sql);
        expectRefused<FormatException>(QString::fromLatin1(c.name), QString::fromLatin1(c.words));
    }
}

TEST_F(FileSecureStoreTest, ARowThatFailsAuthenticationIsAnErrorForThatRowOnly)
{
    const QByteArray good = seed();
    const TestKeys keys(masterKey());
    const QByteArray a = keys.idOf("a");
    const QByteArray b = keys.idOf("b");
    QByteArray sealedA;
    QByteArray sealedB;
    {
        RawDatabase raw(storePath());
        sealedA = raw.sealedOf(a);
        sealedB = raw.sealedOf(b);
    }
    struct Case {
        const char* name;
        std::function<void(RawDatabase&)> damage;
        QStringList failing;  // keys whose read fails; readAll always does
    };
    const QStringList onlyA = {QStringLiteral("a")};
    // Positions follow the sealed layout: byte 0 is the version, 1 to 12 the nonce, then the
    // ciphertext, and the last 16 bytes the tag. In these 35-byte values byte 16 is the fourth of
    // the ciphertext, and 20 bytes are fewer than the 29 that any sealed value needs. The row
    // under an unknown id spoils neither a nor b. In the last case the length field claims a name
    // of 255 bytes with only two following.
    const std::vector<Case> cases = {
        {"row copied under another key", [&](RawDatabase& raw) { raw.setSealed(b, sealedA); }, {QStringLiteral("b")}},
        {"values swapped",
         [&](RawDatabase& raw) {
             raw.setSealed(a, sealedB);
             raw.setSealed(b, sealedA);
         },
         {QStringLiteral("a"), QStringLiteral("b")}},
        {"byte flipped in the ciphertext", [&](RawDatabase& raw) { raw.setSealed(a, flipped(sealedA, 16)); }, onlyA},
        {"byte flipped in the nonce", [&](RawDatabase& raw) { raw.setSealed(a, flipped(sealedA, 5)); }, onlyA},
        {"byte flipped in the tag", [&](RawDatabase& raw) { raw.setSealed(a, flipped(sealedA, -1)); }, onlyA},
        {"format version changed", [&](RawDatabase& raw) { raw.setSealed(a, flipped(sealedA, 0)); }, onlyA},
        {"value cut short", [&](RawDatabase& raw) { raw.setSealed(a, sealedA.left(20)); }, onlyA},
        {"value stored as text", [&](RawDatabase& raw) { raw.exec("UPDATE entries SET sealed = 'x' || sealed"); },
         {QStringLiteral("a"), QStringLiteral("b")}},
        {"row added under an unknown id",
         [&](RawDatabase& raw) { raw.query("INSERT INTO entries VALUES(?, ?)", {QByteArray(32, 'z'), sealedA}); }, {}},
        // Sealed well, by the test, around contents that are not the store's.
        {"sealed under another name's id",
         [&](RawDatabase& raw) { raw.setSealed(a, keys.seal(a, entryPlaintext("b", "2"))); }, onlyA},
        {"name longer than the plaintext",
         [&](RawDatabase& raw) { raw.setSealed(a, keys.seal(a, QByteArray::fromHex("000000ff") + "a1")); }, onlyA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putFile(storePath(), good);
        {
            // In a block of its own, so that this connection is closed before the store opens the
            // file.
            RawDatabase raw(storePath());
            c.damage(raw);
        }
        auto store = open();
        for (const char* key : {"a", "b"}) {
            const QString name = QString::fromLatin1(key);
            if (c.failing.contains(name)) {
                EXPECT_THROW(runTask(store->read(name)), FormatException) << key;
            } else {
                // Turns a into 1 and b into 2, the values that seed() wrote.
                EXPECT_EQ(runTask(store->read(name)), QString::number(key[0] - 'a' + 1)) << key;
            }
        }
        // One bad row fails the whole call; leaving it out would let a caller take a partial
        // result for everything.
        EXPECT_THROW(runTask(store->readAll()), FormatException);
        // The rest of the store goes on working, and a new value replaces an unreadable one.
        runTask(store->write(QStringLiteral("c"), QStringLiteral("3")));
        EXPECT_EQ(runTask(store->read(QStringLiteral("c"))), QStringLiteral("3"));
        // The case with an unknown id has no unreadable name to write over.
        if (!c.failing.isEmpty()) {
            runTask(store->write(c.failing[0], QStringLiteral("new")));
            EXPECT_EQ(runTask(store->read(c.failing[0])), QStringLiteral("new"));
        }
    }

    // The test's sealing is the store's own: proof the cases above fail for their content.
    putFile(storePath(), good);
    {
        RawDatabase raw(storePath());
        raw.setSealed(a, keys.seal(a, entryPlaintext("a", "sealed by the test")));
    }
    EXPECT_EQ(runTask(open()->read(QStringLiteral("a"))), QStringLiteral("sealed by the test"));
}

TEST_F(FileSecureStoreTest, KeyFileProblemsNeverCostTheStore)
{
    const QByteArray good = seed();
    const QByteArray goodKey = fileBytes(keyPath());
    QByteArray otherKey = goodKey;
    // Byte 20 lies behind the 8-byte header, so the file is still well formed and only the key in
    // it is another one.
    otherKey[20] = char(otherKey[20] ^ 0x55);

    putFile(keyPath(), otherKey);
    expectRefused<StateError>(QStringLiteral("another key"), QStringLiteral("different key"));

    QFile::remove(keyPath());
    expectRefused<StateError>(QStringLiteral("key file missing"), QStringLiteral("key file is missing"));

    // The damaged forms are an empty file, one byte too few, one too many for the 40 expected, and
    // a changed first byte.
    for (const QByteArray& damagedKey : {QByteArray(), goodKey.left(39), goodKey + 'x',
                                         QByteArrayLiteral("XPSK") + goodKey.mid(4)}) {
        putFile(keyPath(), damagedKey);
        expectRefused<FormatException>(QStringLiteral("key file damaged"), QStringLiteral("key file is damaged"));
    }

    QFile::remove(keyPath());
    // A folder in place of the file exists but cannot be read as one, and this holds even for
    // root, whom permission bits would not stop.
    QDir().mkpath(keyPath());
    expectRefused<StateError>(QStringLiteral("key file unreadable"), QStringLiteral("cannot be read"));
    // Has to go before a file can be created under the same name.
    QDir().rmdir(keyPath());

    // Back with its key, the store is whole.
    putFile(keyPath(), goodKey);
    EXPECT_EQ(runTask(open()->read(QStringLiteral("b"))), QStringLiteral("2"));
    // Byte for byte the same as at the start, so neither the refused calls nor the final read
    // wrote to the database.
    EXPECT_EQ(fileBytes(storePath()), good);
}

TEST_F(FileSecureStoreTest, DamagedKeyIsReplacedOnlyWhenNoStoreExists)
{
    putFile(keyPath(), QByteArrayLiteral("garbage"));
    auto store = open();
    // With no database there is nothing to decrypt, so the bad key file does not get in the way of
    // reading.
    EXPECT_TRUE(runTask(store->readAll()).isEmpty());
    runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
    // The first write has put a complete key file in place of the garbage, which is allowed
    // because no stored value depends on it.
    EXPECT_EQ(fileBytes(keyPath()).size(), 40);
    EXPECT_EQ(QFile::permissions(keyPath()) & kAllPermissionBits, kOwnerOnly);
    EXPECT_EQ(runTask(open()->read(QStringLiteral("a"))), QStringLiteral("1"));
}

TEST_F(FileSecureStoreTest, LeftoversOfAnInterruptedCreationAreHarmless)
{
    // What a crash while making the store can leave: a half-made database and key
    // under their temporary names, and the lock of a process that no longer runs.
    putFile(storePath() + QStringLiteral(".new-0011223344556677"), QByteArrayLiteral("SQLite format 3\0half"));
    putFile(keyPath() + QStringLiteral(".new-0011223344556677"), QByteArrayLiteral("QPSK\x01"));
    QProcess gone;
    // Run only to obtain the id of a process that has since ended.
    gone.start(QStringLiteral("true"), {});
    ASSERT_TRUE(gone.waitForStarted());
    // Read before waiting for the end, because QProcess reports 0 once the process has finished.
    const qint64 deadPid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());
    // Process id, application name and host name, one to a line, as QLockFile writes them. The
    // host must be this one: the id of a process on another machine could not be checked, and the
    // lock would not count as abandoned.
    putFile(storePath() + QStringLiteral("-create.lock"),
            QByteArray::number(deadPid) + '\n' + QCoreApplication::applicationName().toUtf8() + '\n'
                + QSysInfo::machineHostName().toUtf8() + '\n');
    auto store = open();
    EXPECT_TRUE(runTask(store->readAll()).isEmpty());
    runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
    store.reset();
    EXPECT_EQ(runTask(open()->read(QStringLiteral("a"))), QStringLiteral("1"));
}

TEST_F(FileSecureStoreTest, ErrorTextsCarryNoStoredText)
{
    auto store = open();
    runTask(store->write(QStringLiteral("secret-key"), QStringLiteral("hunter2-password")));
    store.reset();
    const TestKeys keys(masterKey());
    const QByteArray id = keys.idOf("secret-key");
    {
        RawDatabase raw(storePath());
        // Sealed correctly but with another name inside, so decryption succeeds and the error
        // arises when the plaintext is already at hand and could slip into its text.
        raw.setSealed(id, keys.seal(id, entryPlaintext("secret-key-2", "hunter2-password")));
    }
    for (const auto& call : std::vector<std::function<void(FileSecureStore&)>>{
             [](FileSecureStore& s) { runTask(s.read(QStringLiteral("secret-key"))); },
             [](FileSecureStore& s) { runTask(s.readAll()); }}) {
        try {
            // The temporary store lives until the end of this full expression, so the reference
            // stays valid for the whole call.
            call(*open());
            ADD_FAILURE() << "no error";
        } catch (const AppException& error) {
            EXPECT_FALSE(error.toString().contains(QStringLiteral("hunter2")));
            EXPECT_FALSE(error.toString().contains(QStringLiteral("secret-key")));
        }
    }
}

}  // namespace
