#include "platform/file_secure_store.h"

#include "core/errors.h"
#include "tests/support/coro.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSaveFile>
#include <QSysInfo>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <functional>
#include <vector>

// Readable failure messages.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.left(200).toStdString() << (text.size() > 200 ? "...\"" : "\"");
}

namespace {

using StorePtr = std::shared_ptr<FileSecureStore>;

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void putFile(const QString& path, const QByteArray& bytes)
{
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
    text.truncate(size);
    return text;
}

QCoro::Task<void> waitAll(std::vector<QCoro::Task<void>> tasks)
{
    for (auto& task : tasks)
        co_await task;
}

// The documented layout, read independently of the store's code.
QByteArray sealForTest(const QByteArray& plain, const QByteArray& key, const QByteArray& keyIdBytes)
{
    QByteArray out = QByteArrayLiteral("QPSS\x01\x01\x00\x00") + keyIdBytes;
    QByteArray nonce(12, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
    out += nonce;
    QByteArray cipher(plain.size(), '\0');
    QByteArray tag(16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(out.constData()), 28);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return out + cipher + tag;
}

std::optional<QByteArray> unsealForTest(const QByteArray& file, const QByteArray& key)
{
    const QByteArray nonce = file.mid(16, 12);
    const QByteArray cipher = file.mid(28, file.size() - 28 - 16);
    QByteArray tag = file.right(16);
    QByteArray plain(cipher.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(file.constData()), 28);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                      reinterpret_cast<const unsigned char*>(cipher.constData()), int(cipher.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return plain;
}

QByteArray keyIdForTest(const QByteArray& key)
{
    const QByteArray input = QByteArrayLiteral("QPSS key id") + key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.constData(), size_t(input.size()), digest, &size, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), 8);
}

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto kAllPermissionBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

class FileSecureStoreTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString folder() const { return root.filePath(QStringLiteral("data/Quillet/vorn_mail")); }
    QString keyPath() const { return root.filePath(QStringLiteral("config/Quillet/vorn_mail/secure_store.key")); }
    QString storePath() const { return folder() + QStringLiteral("/secure_store.qps"); }
    StorePtr open() const { return std::make_shared<FileSecureStore>(folder(), keyPath()); }
    QByteArray key() const { return fileBytes(keyPath()).mid(8); }

    // A store holding a=1 and b=2; returns its file's bytes.
    QByteArray seed()
    {
        auto store = open();
        runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
        runTask(store->write(QStringLiteral("b"), QStringLiteral("2")));
        return fileBytes(storePath());
    }

    // Every operation fails with `Expected` and nothing on disk changes.
    template <class Expected>
    void expectRefused(const QString& why, const QString& expectedWords = {})
    {
        SCOPED_TRACE(why.toStdString());
        const QByteArray store = fileBytes(storePath());
        const bool hadKey = QFileInfo(keyPath()).isFile();
        const QByteArray keyFile = fileBytes(keyPath());
        auto s = open();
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
                ADD_FAILURE() << "unexpected " << error.toString().toStdString();
            }
        }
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
    runTask(store->remove(QStringLiteral("a")));
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_FALSE(QFileInfo::exists(keyPath()));

    const QMap<QString, QString> values = {
        {QStringLiteral("vorn_mail.accounts.v1"), QStringLiteral("[{\"email\":\"a@b.c\"}]")},
        {QString(), QStringLiteral("empty key")},
        {QStringLiteral("empty value"), QString()},
        {QStringLiteral("../../escape/attempt"), QStringLiteral("paths are not keys")},
        {QStringLiteral("unicode \u00e9\u4e2d\U0001F600"), QStringLiteral("line\nbreak\ttab \"quote\" \\ \u0000 nul")},
        {QStringLiteral("large"), bigText(3 * 1024 * 1024, 'x')},
    };
    for (auto it = values.begin(); it != values.end(); ++it)
        runTask(store->write(it.key(), it.value()));
    for (auto it = values.begin(); it != values.end(); ++it)
        EXPECT_EQ(runTask(store->read(it.key())), std::optional<QString>(it.value())) << it.key().toStdString();
    EXPECT_EQ(runTask(store->readAll()), values);

    runTask(store->write(QStringLiteral("empty value"), QStringLiteral("now set")));
    runTask(store->remove(QStringLiteral("large")));
    runTask(store->remove(QStringLiteral("never stored")));
    auto expected = values;
    expected.remove(QStringLiteral("large"));
    expected[QStringLiteral("empty value")] = QStringLiteral("now set");
    EXPECT_EQ(runTask(store->readAll()), expected);

    // Another instance (a restart) sees the same values; keys never became paths.
    store.reset();
    EXPECT_EQ(runTask(open()->readAll()), expected);
    EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("secure_store.qps")});
}

TEST_F(FileSecureStoreTest, SeesEveryChangeMadeBehindItsBack)
{
    // Same sizes throughout: only the file's contents tell the versions apart.
    auto first = open();
    auto second = open();
    runTask(first->write(QStringLiteral("k"), QStringLiteral("1111")));
    const QByteArray older = fileBytes(storePath());
    EXPECT_EQ(runTask(second->read(QStringLiteral("k"))), QStringLiteral("1111"));
    runTask(second->write(QStringLiteral("k"), QStringLiteral("2222")));
    EXPECT_EQ(runTask(first->read(QStringLiteral("k"))), QStringLiteral("2222"));

    putFile(storePath(), older);  // an older copy put back
    EXPECT_EQ(runTask(first->read(QStringLiteral("k"))), QStringLiteral("1111"));
    runTask(first->write(QStringLiteral("j"), QStringLiteral("3")));
    EXPECT_EQ(runTask(second->readAll()).value(QStringLiteral("k")), QStringLiteral("1111"));

    QByteArray damaged = fileBytes(storePath());
    damaged[20] = char(damaged[20] ^ 0x40);
    putFile(storePath(), damaged);
    EXPECT_THROW(runTask(first->read(QStringLiteral("k"))), FormatException);
    EXPECT_THROW(runTask(first->write(QStringLiteral("k"), QStringLiteral("4"))), FormatException);
    EXPECT_EQ(fileBytes(storePath()), damaged);
}

TEST_F(FileSecureStoreTest, FileFollowsTheDocumentedFormatAndPermissions)
{
    const QByteArray file = seed();
    const QByteArray keyFile = fileBytes(keyPath());
    ASSERT_EQ(keyFile.size(), 40);
    EXPECT_EQ(keyFile.left(8), QByteArrayLiteral("QPSK\x01\x00\x00\x00"));
    EXPECT_EQ(file.left(8), QByteArrayLiteral("QPSS\x01\x01\x00\x00"));
    EXPECT_EQ(file.mid(8, 8), keyIdForTest(key()));
    EXPECT_EQ(unsealForTest(file, key()), std::optional<QByteArray>(QByteArrayLiteral(R"({"a":"1","b":"2"})")));

    EXPECT_EQ(QFile::permissions(keyPath()) & kAllPermissionBits, kOwnerOnly);
    EXPECT_EQ(QFile::permissions(storePath()) & kAllPermissionBits, kOwnerOnly);
    EXPECT_EQ(QFile::permissions(folder()) & kAllPermissionBits,
              kOwnerOnly | QFileDevice::ExeOwner);
    EXPECT_FALSE(QDir::cleanPath(keyPath()).startsWith(QDir::cleanPath(folder()) + QLatin1Char('/')));

    // Each write seals afresh: a new nonce every time.
    runTask(open()->write(QStringLiteral("a"), QStringLiteral("1!")));
    EXPECT_NE(fileBytes(storePath()).mid(16, 12), file.mid(16, 12));

    // A key file left readable by others is tightened when used.
    QFile::setPermissions(keyPath(), kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    runTask(open()->read(QStringLiteral("a")));
    EXPECT_EQ(QFile::permissions(keyPath()) & kAllPermissionBits, kOwnerOnly);
}

TEST_F(FileSecureStoreTest, RefusesAKeyFileInsideTheStoreFolder)
{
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
    QString current = QStringLiteral("-");
    for (int i = 0; i < 90; ++i) {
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
    runTask(waitAll(std::move(tasks)));
    std::vector<int> inOrder(90);
    for (int i = 0; i < 90; ++i)
        inOrder[size_t(i)] = i;
    EXPECT_EQ(completed, inOrder);
    EXPECT_EQ(seen, expected);
}

TEST_F(FileSecureStoreTest, TwoInstancesWritingAtOnceLoseNothing)
{
    // Each instance has its own worker thread, so these writes really race for the file.
    auto first = open();
    auto second = open();
    std::vector<QCoro::Task<void>> tasks;
    QMap<QString, QString> expected;
    for (int i = 0; i < 40; ++i) {
        for (const auto& [store, name] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
            const QString key = QStringLiteral("%1.%2").arg(QLatin1String(name)).arg(i);
            expected.insert(key, bigText(2000 + i, 'a' + char(i % 26)));
            tasks.push_back(store->write(key, expected[key]));
        }
    }
    runTask(waitAll(std::move(tasks)));
    EXPECT_EQ(runTask(first->readAll()), expected);
}

// ---- a second process on the same store ----

constexpr int kHelperWrites = 100;

// Runs only inside the helper process that the tests below start.
TEST(FileSecureStoreHelperProcess, Run)
{
    const QString mode = qEnvironmentVariable("QP_STORE_HELPER");
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as a helper process";
    const QString folder = qEnvironmentVariable("QP_STORE_FOLDER");
    const QString keyPath = qEnvironmentVariable("QP_STORE_KEY");
    if (mode == QLatin1String("write")) {
        auto store = std::make_shared<FileSecureStore>(folder, keyPath);
        runTask(store->write(QStringLiteral("child.0"), QStringLiteral("c0")));
        std::fputs("\nstarted\n", stdout);
        std::fflush(stdout);
        std::vector<QCoro::Task<void>> tasks;
        for (int i = 1; i < kHelperWrites; ++i)
            tasks.push_back(store->write(QStringLiteral("child.%1").arg(i), QStringLiteral("c%1").arg(i)));
        runTask(waitAll(std::move(tasks)));
        return;
    }
    if (mode == QLatin1String("crash")) {
        // Die holding the lock, half-way through replacing the file, with no clean-up at all.
        QLockFile lock(folder + QStringLiteral("/secure_store.lock"));
        ASSERT_TRUE(lock.tryLock(10'000));
        QSaveFile save(folder + QStringLiteral("/secure_store.qps"));
        ASSERT_TRUE(save.open(QIODevice::WriteOnly));
        save.write(QByteArray(4096, 'Q'));
        save.flush();
        QFile named(folder + QStringLiteral("/secure_store.qps.Ab12Cd"));
        ASSERT_TRUE(named.open(QIODevice::WriteOnly));
        named.write(QByteArrayLiteral("QPSS\x01\x01 half a store"));
        named.flush();
        std::_Exit(3);
    }
    FAIL() << "unknown helper mode";
}

class FileSecureStoreProcessTest : public FileSecureStoreTest {
protected:
    void startHelper(QProcess& process, const QString& mode)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QP_STORE_HELPER"), mode);
        environment.insert(QStringLiteral("QP_STORE_FOLDER"), folder());
        environment.insert(QStringLiteral("QP_STORE_KEY"), keyPath());
        process.setProcessEnvironment(environment);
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
    while (!output.contains("\nstarted\n") && child.waitForReadyRead(60'000))
        output += child.readAllStandardOutput();
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < kHelperWrites; ++i)
        tasks.push_back(store->write(QStringLiteral("parent.%1").arg(i), QStringLiteral("p%1").arg(i)));
    runTask(waitAll(std::move(tasks)));
    if (child.state() != QProcess::NotRunning) {
        ASSERT_TRUE(child.waitForFinished(60'000));
    }
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(child.exitCode(), 0);

    const auto all = runTask(store->readAll());
    EXPECT_EQ(all.size(), 2 + 2 * kHelperWrites);
    for (int i = 0; i < kHelperWrites; ++i) {
        EXPECT_EQ(all.value(QStringLiteral("parent.%1").arg(i)), QStringLiteral("p%1").arg(i));
        EXPECT_EQ(all.value(QStringLiteral("child.%1").arg(i)), QStringLiteral("c%1").arg(i));
    }
}

TEST_F(FileSecureStoreProcessTest, AProcessDyingMidWriteLeavesTheStoreWhole)
{
    seed();
    QProcess child;
    startHelper(child, QStringLiteral("crash"));
    if (child.state() != QProcess::NotRunning) {
        ASSERT_TRUE(child.waitForFinished(60'000));
    }
    ASSERT_EQ(child.exitCode(), 3);
    ASSERT_TRUE(QFileInfo::exists(folder() + QStringLiteral("/secure_store.lock")));

    // The dead process's lock is taken over, its leftovers are ignored, nothing was lost.
    auto store = open();
    runTask(store->write(QStringLiteral("c"), QStringLiteral("3")));
    const QMap<QString, QString> expected = {
        {QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")},
        {QStringLiteral("c"), QStringLiteral("3")}};
    EXPECT_EQ(runTask(store->readAll()), expected);
}

// ---- failures the caller must see ----

TEST_F(FileSecureStoreTest, DamagedFileIsAnErrorNeverAnEmptyStore)
{
    const QByteArray good = seed();
    const auto flip = [&](int at) {
        QByteArray bytes = good;
        bytes[at < 0 ? bytes.size() + at : at] = char(bytes[at < 0 ? bytes.size() + at : at] ^ 0x01);
        return bytes;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Case> damaged = {
        {"empty file", QByteArray()},
        {"shorter than a header", good.left(5)},
        {"cut inside the nonce", good.left(20)},
        {"last byte lost", good.chopped(1)},
        {"other magic", QByteArrayLiteral("XPSS") + good.mid(4)},
        {"newer format version", good.left(4) + '\x02' + good.mid(5)},
        {"unknown sealing", good.left(5) + '\x09' + good.mid(6)},
        {"reserved byte set", flip(7)},
        {"nonce changed", flip(20)},
        {"ciphertext changed", flip(30)},
        {"tag changed", flip(-1)},
        {"plaintext appended", good + "{}"},
    };
    for (const Case& c : damaged) {
        putFile(storePath(), c.bytes);
        expectRefused<FormatException>(QString::fromLatin1(c.name), QStringLiteral("secure store"));
    }

    // Well sealed, but not an object of texts.
    const QByteArray id = keyIdForTest(key());
    for (const QByteArray& plain : {QByteArrayLiteral("not json"), QByteArrayLiteral("[\"a\"]"),
                                    QByteArrayLiteral("{\"a\":1}"), QByteArrayLiteral("{\"a\":\"\xff\"}"),
                                    QByteArrayLiteral("{\"a\":\"1\"} trailing"), QByteArray()}) {
        putFile(storePath(), sealForTest(plain, key(), id));
        expectRefused<FormatException>(QString::fromLatin1(plain), QStringLiteral("contents are damaged"));
    }
    // The sealing the test made is the store's own: proof the cases above fail for their content.
    putFile(storePath(), sealForTest(QByteArrayLiteral(R"({"a":"sealed by the test"})"), key(), id));
    EXPECT_EQ(runTask(open()->read(QStringLiteral("a"))), QStringLiteral("sealed by the test"));
}

TEST_F(FileSecureStoreTest, KeyFileProblemsNeverCostTheStore)
{
    const QByteArray good = seed();
    const QByteArray goodKey = fileBytes(keyPath());
    QByteArray otherKey = goodKey;
    otherKey[20] = char(otherKey[20] ^ 0x55);

    putFile(keyPath(), otherKey);
    expectRefused<StateError>(QStringLiteral("another key"), QStringLiteral("different key"));

    QFile::remove(keyPath());
    expectRefused<StateError>(QStringLiteral("key file missing"), QStringLiteral("key file is missing"));

    for (const QByteArray& damagedKey : {QByteArray(), goodKey.left(39), goodKey + 'x',
                                         QByteArrayLiteral("XPSK") + goodKey.mid(4)}) {
        putFile(keyPath(), damagedKey);
        expectRefused<FormatException>(QStringLiteral("key file damaged"), QStringLiteral("key file is damaged"));
    }

    QFile::remove(keyPath());
    QDir().mkpath(keyPath());
    expectRefused<StateError>(QStringLiteral("key file unreadable"), QStringLiteral("cannot be read"));
    QDir().rmdir(keyPath());

    // Back with its key, the store is whole.
    putFile(keyPath(), goodKey);
    EXPECT_EQ(runTask(open()->read(QStringLiteral("b"))), QStringLiteral("2"));
    EXPECT_EQ(fileBytes(storePath()), good);
}

TEST_F(FileSecureStoreTest, DamagedKeyIsReplacedOnlyWhenNoStoreExists)
{
    putFile(keyPath(), QByteArrayLiteral("garbage"));
    auto store = open();
    EXPECT_TRUE(runTask(store->readAll()).isEmpty());
    runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
    EXPECT_EQ(fileBytes(keyPath()).size(), 40);
    EXPECT_EQ(QFile::permissions(keyPath()) & kAllPermissionBits, kOwnerOnly);
    EXPECT_EQ(runTask(open()->read(QStringLiteral("a"))), QStringLiteral("1"));
}

TEST_F(FileSecureStoreTest, LeftoversOfAnInterruptedWriteAreHarmless)
{
    const QByteArray good = seed();
    // What a crash can leave: temporary files of the store and of the key, and the
    // lock of a process that no longer runs.
    putFile(storePath() + QStringLiteral(".XyZ123"), good.left(good.size() / 2));
    putFile(keyPath() + QStringLiteral(".new-0011223344556677"), QByteArrayLiteral("QPSK\x01"));
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    ASSERT_TRUE(gone.waitForStarted());
    const qint64 deadPid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());
    putFile(folder() + QStringLiteral("/secure_store.lock"),
            QByteArray::number(deadPid) + '\n' + QCoreApplication::applicationName().toUtf8() + '\n'
                + QSysInfo::machineHostName().toUtf8() + '\n');

    auto store = open();
    EXPECT_EQ(runTask(store->read(QStringLiteral("a"))), QStringLiteral("1"));
    runTask(store->write(QStringLiteral("c"), QStringLiteral("3")));
    EXPECT_EQ(runTask(open()->readAll()).size(), 3);
}

TEST_F(FileSecureStoreTest, ErrorTextsCarryNoStoredText)
{
    auto store = open();
    runTask(store->write(QStringLiteral("secret-key"), QStringLiteral("hunter2-password")));
    putFile(storePath(), sealForTest(QByteArrayLiteral("{\"secret-key\": hunter2-password}"), key(),
                                     keyIdForTest(key())));
    try {
        runTask(store->read(QStringLiteral("secret-key")));
        FAIL() << "no error";
    } catch (const AppException& error) {
        EXPECT_FALSE(error.toString().contains(QStringLiteral("hunter2")));
        EXPECT_FALSE(error.toString().contains(QStringLiteral("secret-key")));
    }
}

}  // namespace
