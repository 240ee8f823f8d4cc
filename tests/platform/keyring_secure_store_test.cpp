// The secure store's key in a real gnome-keyring-daemon on a private bus: kept
// there, moved in from a key file, behind a lock, and the key file where no
// Secret Service runs.

#include "core/errors.h"
#include "platform/file_secure_store.h"
#include "platform/secure_store_keys_keyring.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/scripted_secret_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

using StorePtr = std::shared_ptr<FileSecureStore>;

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray keyFileOf(const QByteArray& key)
{
    return QByteArrayLiteral("QPSK\x01") + QByteArray(3, '\0') + key;
}

const QMap<QString, QString> kValues = {
    {QStringLiteral("vorn_mail.accounts.v1"), QStringLiteral("[{\"email\":\"ann@example.test\"}]")},
    {QStringLiteral("vorn_mail.oauth.v1.ann%40example.test"), QStringLiteral("{\"refreshToken\":\"r-123\"}")},
};

// A store's folder and key file in a temporary folder, opened as the program
// opens it with the key in a Secret Service on a given bus.
class StoreKeyTest : public ::testing::Test {
protected:
    void SetUp() override { SecretServiceKeyKeeper::setKeyFileNotice([this] { ++notices; }); }
    void TearDown() override { SecretServiceKeyKeeper::setKeyFileNotice(nullptr); }

    // No store and no key file, the notice not given yet: a home of its own, since
    // this process refuses to make a store again where it has had one.
    void startAfresh()
    {
        ++home;
        SecretServiceKeyKeeper::setKeyFileNotice([this] { ++notices; });
        notices = 0;
    }

    QTemporaryDir root;
    int home = 0;
    std::atomic<int> notices{0};

    QString folder() const
    {
        return QDir::cleanPath(root.filePath(QStringLiteral("home%1/data/Quillet/vorn_mail").arg(home)));
    }
    QString keyPath() const
    {
        return root.filePath(QStringLiteral("home%1/config/Quillet/vorn_mail/secure_store.key").arg(home));
    }
    QString storePath() const { return folder() + QStringLiteral("/secure_store.db"); }

    // A store as the program opens it: key in the keyring on `bus`.
    StorePtr open(const QString& bus) const
    {
        return std::make_shared<FileSecureStore>(
            folder(), keyPath(), std::make_shared<SecretServiceKeyKeeper>(folder(), keyPath(), bus));
    }
    // A store as earlier versions opened it: key in the key file alone.
    StorePtr openWithKeyFile() const { return std::make_shared<FileSecureStore>(folder(), keyPath()); }

    void seed(const StorePtr& store) const
    {
        for (auto it = kValues.cbegin(); it != kValues.cend(); ++it)
            runTask(store->write(it.key(), it.value()));
    }
};

class KeyringStoreTest : public StoreKeyTest {
protected:
    void SetUp() override
    {
        QP_REQUIRE_AVAILABLE(TestKeyring::unavailableReason());
        keyring = std::make_unique<TestKeyring>();
        StoreKeyTest::SetUp();
    }

    std::unique_ptr<TestKeyring> keyring;

    StorePtr open() const { return open(keyring->busAddress()); }
    using StoreKeyTest::open;

    QList<TestKeyring::Item> items() const { return keyring->items(QLatin1String(SecretServiceKeyKeeper::kSchemaName)); }
    // The one key the keyring keeps for the store.
    QByteArray keptKey() const
    {
        const QList<TestKeyring::Item> found = items();
        if (found.size() != 1)
            return {};
        return QByteArray::fromBase64(found.first().secret);
    }

    // Every call fails with a StoreKeyError of `reason` naming `words`, and nothing on disk changes.
    void expectUnavailable(const StorePtr& store, const QString& words, StoreKeyError::Reason reason)
    {
        const QByteArray database = fileBytes(storePath());
        const bool hadKeyFile = QFileInfo::exists(keyPath());
        const std::vector<std::function<void()>> calls = {
            [&] { runTask(store->read(kValues.firstKey())); },
            [&] { runTask(store->readAll()); },
            [&] { runTask(store->write(QStringLiteral("new"), QStringLiteral("value"))); },
            [&] { runTask(store->remove(kValues.firstKey())); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const StoreKeyError& error) {
                EXPECT_TRUE(error.toString().contains(words)) << error.toString().toStdString();
                EXPECT_EQ(error.reason(), reason) << error.toString().toStdString();
                EXPECT_EQ(error.typeName(), QStringLiteral("StateError"));
            } catch (const AppException& error) {
                ADD_FAILURE() << "unexpected " << error.toString().toStdString();
            }
        }
        EXPECT_EQ(fileBytes(storePath()), database);
        EXPECT_EQ(QFileInfo::exists(keyPath()), hadKeyFile);
    }
};

TEST_F(KeyringStoreTest, AFreshStoreKeepsItsKeyInTheKeyringAndNoKeyFile)
{
    auto store = open();
    // Reading a store that does not exist asks the keyring nothing and makes nothing.
    EXPECT_TRUE(runTask(store->readAll()).isEmpty());
    EXPECT_TRUE(items().isEmpty());
    seed(store);
    EXPECT_FALSE(QFileInfo::exists(keyPath()));

    const QList<TestKeyring::Item> found = items();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().label, QStringLiteral("Quillet Pro secure store"));
    EXPECT_EQ(found.first().attributes.value(QStringLiteral("store")), folder());
    EXPECT_EQ(found.first().attributes.value(QStringLiteral("xdg:schema")),
              QStringLiteral("com.quilletpro.SecureStoreKey"));
    const QByteArray key = keptKey();
    ASSERT_EQ(key.size(), 32);

    // A restart opens the store with the keyring's key, and that key is the store's.
    store.reset();
    EXPECT_EQ(runTask(open()->readAll()), kValues);
    QDir().mkpath(QFileInfo(keyPath()).absolutePath());
    QFile file(keyPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(keyFileOf(key));
    file.close();
    EXPECT_EQ(runTask(openWithKeyFile()->readAll()), kValues);
    EXPECT_EQ(notices, 0);
}

TEST_F(KeyringStoreTest, AnEarlierKeyFileMovesIntoTheKeyring)
{
    seed(openWithKeyFile());
    const QByteArray key = fileBytes(keyPath()).mid(8);
    ASSERT_EQ(key.size(), 32);

    EXPECT_EQ(runTask(open()->readAll()), kValues);
    EXPECT_EQ(keptKey(), key);
    EXPECT_FALSE(QFileInfo::exists(keyPath()));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(keyPath()).absolutePath())) << "the key folder goes with it";
    // Afterwards the keyring alone opens it, and nothing was lost.
    auto store = open();
    EXPECT_EQ(runTask(store->readAll()), kValues);
    runTask(store->write(QStringLiteral("after"), QStringLiteral("1")));
    EXPECT_EQ(runTask(open()->read(QStringLiteral("after"))), QStringLiteral("1"));
    EXPECT_EQ(items().size(), 1);
    // Without the keyring the store waits for it: no key file is said to be lost.
    keyring->stop();
    expectUnavailable(open(), QStringLiteral("No desktop keyring answers"), StoreKeyError::Reason::noKeyring);
}

// The key in its file (no keyring took it, or an earlier version put it there)
// and the file gone: said as such, whether a keyring answers or not; nothing is
// made in the store's place, and the file put back opens it again.
TEST_F(KeyringStoreTest, ALostKeyFileIsToldAsSuchNotAsAKeyringProblem)
{
    struct Case {
        const char* what;
        bool keyringAnswers;
    };
    PrivateSessionBus bare;
    const QList<Case> cases = {
        {"no keyring on the bus", false},
        {"a keyring that holds nothing for it", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        const QString bus = c.keyringAnswers ? keyring->busAddress() : bare.address();
        seed(c.keyringAnswers ? openWithKeyFile() : open(bus));
        const QByteArray keyFile = fileBytes(keyPath());
        ASSERT_EQ(keyFile.size(), 40);
        ASSERT_TRUE(QFile::remove(keyPath()));

        expectUnavailable(open(bus), QStringLiteral("key file is missing"), StoreKeyError::Reason::keyFileMissing);
        EXPECT_TRUE(items().isEmpty());

        QFile back(keyPath());
        ASSERT_TRUE(back.open(QIODevice::WriteOnly));
        back.write(keyFile);
        back.close();
        EXPECT_EQ(runTask(open(bus)->readAll()), kValues);
    }
}

TEST_F(KeyringStoreTest, AKeyFileStaysUntilTheKeyringHasTakenTheKey)
{
    seed(openWithKeyFile());
    const QByteArray keyFile = fileBytes(keyPath());

    // A locked keyring cannot take it: the file goes on opening the store.
    keyring->lock();
    EXPECT_EQ(runTask(open()->readAll()), kValues);
    EXPECT_EQ(fileBytes(keyPath()), keyFile);
    keyring->unlock();
    EXPECT_TRUE(items().isEmpty());

    // The keyring keeps another key under the store's name (a store made there
    // since): it is not written over, and the file still opens this store.
    keyring->addItem(QStringLiteral("Quillet Pro secure store"),
                     {{QStringLiteral("xdg:schema"), QLatin1String(SecretServiceKeyKeeper::kSchemaName)},
                      {QStringLiteral("store"), folder()}},
                     QByteArray(32, 'k').toBase64());
    EXPECT_EQ(runTask(open()->readAll()), kValues);
    EXPECT_EQ(fileBytes(keyPath()), keyFile);
    EXPECT_EQ(keptKey(), QByteArray(32, 'k'));
}

TEST_F(KeyringStoreTest, AMoveCutShortIsFinishedAtTheNextStart)
{
    seed(openWithKeyFile());
    const QByteArray key = fileBytes(keyPath()).mid(8);
    // Kept in the keyring, but the file was not removed yet.
    keyring->addItem(QStringLiteral("Quillet Pro secure store"),
                     {{QStringLiteral("xdg:schema"), QLatin1String(SecretServiceKeyKeeper::kSchemaName)},
                      {QStringLiteral("store"), folder()}},
                     key.toBase64());
    EXPECT_EQ(runTask(open()->readAll()), kValues);
    EXPECT_FALSE(QFileInfo::exists(keyPath()));
    EXPECT_EQ(keptKey(), key);
}

// Locked while the session runs (its items still show, locked), or loaded
// locked from disk at a login that did not unlock it (no item shows until it
// is unlocked): both are a locked keyring, not one without the key.
TEST_F(KeyringStoreTest, ALockedKeyringIsAnErrorUntilUnlocked)
{
    seed(open());
    const QByteArray key = keptKey();
    const QList<std::pair<const char*, std::function<void()>>> cases{
        {"locked while running", [this] { keyring->lock(); }},
        {"loaded locked at a restart",
         [this] {
             keyring->stop();
             keyring->start(false);
         }},
    };
    for (const auto& [what, lock] : cases) {
        SCOPED_TRACE(what);
        lock();
        // No prompter answers here: the unlock is refused, as a person refusing it.
        auto store = open();
        expectUnavailable(store, QStringLiteral("locked"), StoreKeyError::Reason::keyringLocked);
        keyring->unlock();
        // The same store, without asking again, and a restart both find everything.
        EXPECT_EQ(runTask(store->readAll()), kValues);
        EXPECT_EQ(runTask(open()->readAll()), kValues);
        EXPECT_EQ(keptKey(), key);
        EXPECT_FALSE(QFileInfo::exists(keyPath()));
    }
}

// A first start whose keyring answers but cannot take a key (the login keyring
// locked and no prompter to unlock it, or no keyring made yet): the key goes
// into the key file, as where no keyring runs, and moves into the keyring at
// the first start that can keep it there.
TEST_F(KeyringStoreTest, ANewStoreKeepsItsKeyInTheFileUntilTheKeyringCanTakeIt)
{
    struct Case {
        const char* what;
        TestKeyring::Start start;
        bool lock;
    };
    const QList<Case> cases{
        {"a locked login keyring", TestKeyring::Start::unlockedLogin, true},
        {"no keyring made yet", TestKeyring::Start::noCollection, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        keyring = std::make_unique<TestKeyring>(QStringLiteral("keyring test password"), c.start);
        if (c.lock)
            keyring->lock();

        auto store = open();
        seed(store);
        const QByteArray keyFile = fileBytes(keyPath());
        ASSERT_EQ(keyFile.size(), 40);
        EXPECT_EQ(QFile::permissions(keyPath()) & (QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ReadGroup | QFileDevice::ReadOther),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        EXPECT_EQ(notices, 1);
        // The same run asks the keyring nothing more: the file goes on opening the store.
        runTask(store->write(QStringLiteral("later"), QStringLiteral("2")));
        store.reset();
        EXPECT_EQ(runTask(open()->read(QStringLiteral("later"))), QStringLiteral("2"));
        EXPECT_EQ(fileBytes(keyPath()), keyFile);

        // Unlocked, or made since: the next start moves the key in, and nothing is lost.
        if (c.lock)
            keyring->unlock();
        else
            keyring->makeLoginKeyring();
        EXPECT_TRUE(items().isEmpty());
        QMap<QString, QString> values = kValues;
        values.insert(QStringLiteral("later"), QStringLiteral("2"));
        EXPECT_EQ(runTask(open()->readAll()), values);
        EXPECT_EQ(keptKey(), keyFile.mid(8));
        EXPECT_FALSE(QFileInfo::exists(keyPath()));
        EXPECT_EQ(runTask(open()->readAll()), values);
    }
}

// A data folder moved (a renamed home folder, another XDG_DATA_HOME): the key
// is found among the program's items by the store's key check and filed under
// the new folder; a key that opens nothing is passed over.
TEST_F(KeyringStoreTest, AMovedStoreOpensWithTheKeyFiledUnderItsOldFolder)
{
    seed(open());
    const QByteArray key = keptKey();
    ASSERT_EQ(key.size(), 32);
    keyring->addItem(QStringLiteral("Quillet Pro secure store"),
                     {{QStringLiteral("xdg:schema"), QLatin1String(SecretServiceKeyKeeper::kSchemaName)},
                      {QStringLiteral("store"), root.filePath(QStringLiteral("another/install"))}},
                     QByteArray(32, 'k').toBase64());
    const QString moved = QDir::cleanPath(root.filePath(QStringLiteral("renamed home/Quillet/vorn_mail")));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(moved).absolutePath()));
    ASSERT_TRUE(QDir().rename(folder(), moved));
    const auto openMoved = [&] {
        return std::make_shared<FileSecureStore>(
            moved, keyPath(), std::make_shared<SecretServiceKeyKeeper>(moved, keyPath(), keyring->busAddress()));
    };

    // Behind a lock it stays a locked keyring, with nothing written.
    keyring->lock();
    try {
        runTask(openMoved()->readAll());
        ADD_FAILURE() << "no error";
    } catch (const StoreKeyError& error) {
        EXPECT_EQ(error.reason(), StoreKeyError::Reason::keyringLocked) << error.toString().toStdString();
    }
    keyring->unlock();

    EXPECT_EQ(runTask(openMoved()->readAll()), kValues);
    QMap<QString, QByteArray> byFolder;
    for (const TestKeyring::Item& item : items())
        byFolder.insert(item.attributes.value(QStringLiteral("store")), QByteArray::fromBase64(item.secret));
    EXPECT_EQ(byFolder.value(moved), key);
    EXPECT_EQ(byFolder.value(folder()), key) << "a copy left at the old place still opens";
    EXPECT_EQ(byFolder.size(), 3);
    EXPECT_FALSE(QFileInfo::exists(keyPath()));
    // Found under its new folder from now on.
    auto store = openMoved();
    runTask(store->write(QStringLiteral("after"), QStringLiteral("1")));
    EXPECT_EQ(runTask(openMoved()->read(QStringLiteral("after"))), QStringLiteral("1"));
    EXPECT_EQ(items().size(), 3);
}

TEST_F(KeyringStoreTest, AKeyringWithoutTheKeyNeverStartsTheStoreAfresh)
{
    seed(open());
    const QByteArray database = fileBytes(storePath());
    // Another keyring (a new login, a reset one): it answers, and holds nothing for the store.
    keyring = std::make_unique<TestKeyring>();
    expectUnavailable(open(), QStringLiteral("holds no key"), StoreKeyError::Reason::keyMissing);
    EXPECT_TRUE(items().isEmpty());
    EXPECT_EQ(fileBytes(storePath()), database);
}

TEST_F(KeyringStoreTest, AKeyringGoneAtTheNextStartLeavesTheStoreUnavailable)
{
    seed(open());
    keyring->stop();
    expectUnavailable(open(), QStringLiteral("No desktop keyring answers"), StoreKeyError::Reason::noKeyring);
    EXPECT_FALSE(QFileInfo::exists(keyPath()));
}

TEST_F(KeyringStoreTest, WithoutASecretServiceTheKeyStaysInItsFile)
{
    struct Case {
        const char* what;
        QString bus;
    };
    PrivateSessionBus bare;
    const QList<Case> cases = {
        {"a bus without the service", bare.address()},
        {"no bus at all", QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-bus"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();

        auto store = open(c.bus);
        seed(store);
        EXPECT_EQ(fileBytes(keyPath()).size(), 40);
        EXPECT_EQ(QFile::permissions(keyPath()) & (QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ReadGroup | QFileDevice::ReadOther),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        store.reset();
        EXPECT_EQ(runTask(open(c.bus)->readAll()), kValues);
        // Told once however often the key is looked for.
        EXPECT_EQ(notices, 1);
    }
    EXPECT_TRUE(items().isEmpty());
}

// A Secret Service that takes the key and then does not give it back (keeps
// nothing, gives another key), refuses the item or dismisses its prompt: the
// read-back tells, so an earlier key file stays where it is, and a new store's
// key goes into the key file, never only to the service.
class ScriptedKeyringTest : public StoreKeyTest {
protected:
    void SetUp() override
    {
        QP_REQUIRE_AVAILABLE(PrivateSessionBus::unavailableReason());
        bus = std::make_unique<PrivateSessionBus>();
        StoreKeyTest::SetUp();
    }

    std::unique_ptr<PrivateSessionBus> bus;

    static QMap<QString, QString> filedUnder(const QString& folder)
    {
        return {{QStringLiteral("xdg:schema"), QLatin1String(SecretServiceKeyKeeper::kSchemaName)},
                {QStringLiteral("store"), folder}};
    }
    // A store with kValues whose key an earlier run moved into `service` (filed
    // under the store's folder unless `filed` is false); its key.
    QByteArray seedIntoService(ScriptedSecretService& service, bool locked = false, bool filed = true)
    {
        seed(openWithKeyFile());
        const QByteArray key = fileBytes(keyPath()).mid(8);
        // As the move leaves it: neither the file nor its folder.
        EXPECT_TRUE(QFile::remove(keyPath()));
        EXPECT_TRUE(QDir().rmdir(QFileInfo(keyPath()).absolutePath()));
        if (filed)
            service.addItem(filedUnder(folder()), key, locked);
        return key;
    }
    // The store's folder renamed while the program was closed; the store there.
    QString moveFolder()
    {
        const QString moved = folder() + QStringLiteral("-renamed");
        EXPECT_TRUE(QDir().rename(folder(), moved));
        return moved;
    }
    StorePtr openAt(const QString& storeFolder) const
    {
        return std::make_shared<FileSecureStore>(
            storeFolder, keyPath(), std::make_shared<SecretServiceKeyKeeper>(storeFolder, keyPath(), bus->address()));
    }
    // The reason every call gives; none when one succeeds.
    static std::optional<StoreKeyError::Reason> reasonOf(QCoro::Task<QMap<QString, QString>>&& call)
    {
        try {
            runTask(std::move(call));
        } catch (const StoreKeyError& error) {
            return error.reason();
        } catch (const AppException& error) {
            ADD_FAILURE() << "not a key error: " << error.toString().toStdString();
        }
        return std::nullopt;
    }
};

// Cancel on the keyring's unlock dialog: the program's later calls do not ask
// again, a person's Retry asks once more, and once they unlock, the store opens.
TEST_F(ScriptedKeyringTest, ACancelledUnlockIsAskedAgainOnlyForAPersonsRetry)
{
    using Reason = StoreKeyError::Reason;
    ScriptedSecretService service(bus->address(), ScriptedSecretService::Keeps::keeps);
    seedIntoService(service, /*locked=*/true);
    service.setScript({.unlockAnswers = {false, false, true}});
    auto store = open(bus->address());

    EXPECT_EQ(reasonOf(store->readAll()), Reason::keyringLocked);
    EXPECT_EQ(service.calls(QStringLiteral("Prompt")), 1);
    EXPECT_EQ(reasonOf(store->readAll()), Reason::keyringLocked);
    EXPECT_EQ(service.calls(QStringLiteral("Prompt")), 1) << "a call of the program asked again";

    // Retry, cancelled again: that call asks, the one made after it does not.
    store->askAgainOnNextCall();
    QCoro::Task<QMap<QString, QString>> retried = store->readAll();
    QCoro::Task<QMap<QString, QString>> after = store->readAll();
    EXPECT_EQ(reasonOf(std::move(retried)), Reason::keyringLocked);
    EXPECT_EQ(reasonOf(std::move(after)), Reason::keyringLocked);
    EXPECT_EQ(service.calls(QStringLiteral("Prompt")), 2);

    // Retry, unlocked this time.
    store->askAgainOnNextCall();
    EXPECT_EQ(runTask(store->readAll()), kValues);
    EXPECT_EQ(service.calls(QStringLiteral("Prompt")), 3);
    EXPECT_EQ(runTask(store->read(kValues.firstKey())), kValues.first());
    EXPECT_TRUE(service.taken().isEmpty());
}

// A moved store opens only with a key that opens it: another store's item,
// listed first, is passed over and never filed under the new folder.
TEST_F(ScriptedKeyringTest, AMovedStoreIsNeverHandedAnotherStoresKey)
{
    struct Case {
        const char* what;
        bool ownItem;  // the store's own item, under its old folder, after the other one
    };
    for (const Case& c : {Case{"another store's item comes first", true}, Case{"only another store's item", false}}) {
        SCOPED_TRACE(c.what);
        startAfresh();
        ScriptedSecretService service(bus->address(), ScriptedSecretService::Keeps::keeps);
        service.addItem(filedUnder(root.filePath(QStringLiteral("another/install"))), QByteArray(32, 'k'));
        const QByteArray key = seedIntoService(service, false, c.ownItem);
        const QString moved = moveFolder();
        const QByteArray database = fileBytes(moved + QStringLiteral("/secure_store.db"));

        if (c.ownItem) {
            QMap<QString, QString> opened;
            EXPECT_NO_THROW(opened = runTask(openAt(moved)->readAll()));
            EXPECT_EQ(opened, kValues);
            ASSERT_EQ(service.taken().size(), 1);
            EXPECT_EQ(service.taken().first().attributes.value(QStringLiteral("store")), moved);
            EXPECT_EQ(service.taken().first().secret, key);
        } else {
            EXPECT_EQ(reasonOf(openAt(moved)->readAll()), StoreKeyError::Reason::keyMissing);
            EXPECT_TRUE(service.taken().isEmpty());
            EXPECT_EQ(fileBytes(moved + QStringLiteral("/secure_store.db")), database);
        }
    }
}

// A keyring that answers but refuses the search or the secret is not one that
// holds no key: the person is told to allow access, and nothing is filed.
TEST_F(ScriptedKeyringTest, ARefusingKeyringIsToldApartFromOneWithoutTheKey)
{
    using Script = ScriptedSecretService::Script;
    struct Case {
        const char* what;
        Script script;
        bool moved;
    };
    const QList<Case> cases{
        {"the search refused", Script{.refusesStoreSearch = true}, false},
        {"the secret refused", Script{.refusesSecrets = true}, false},
        {"the search of every store's items refused, the folder moved", Script{.refusesAnySearch = true}, true},
        {"the secret of the old folder's item refused", Script{.refusesSecrets = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        ScriptedSecretService service(bus->address(), ScriptedSecretService::Keeps::keeps);
        seedIntoService(service);
        service.setScript(c.script);
        const QString storeFolder = c.moved ? moveFolder() : folder();
        EXPECT_EQ(reasonOf(openAt(storeFolder)->readAll()), StoreKeyError::Reason::keyringRefused);
        EXPECT_TRUE(service.taken().isEmpty());
        service.setScript({});
        EXPECT_EQ(runTask(openAt(storeFolder)->readAll()), kValues);
    }
}

// Locked between the search for the store's folder and the search of every
// store's items (the folder moved): a locked keyring, never one without the
// key; once unlocked, the store opens and its key is filed under the new folder.
TEST_F(ScriptedKeyringTest, AKeyringLockedDuringTheSearchOfEveryStoreStaysLocked)
{
    ScriptedSecretService service(bus->address(), ScriptedSecretService::Keeps::keeps);
    const QByteArray key = seedIntoService(service);
    const QString moved = moveFolder();
    service.setScript({.locksAtAnySearch = true});
    EXPECT_EQ(reasonOf(openAt(moved)->readAll()), StoreKeyError::Reason::keyringLocked);
    EXPECT_EQ(service.calls(QStringLiteral("Prompt")), 1);
    EXPECT_TRUE(service.taken().isEmpty());

    service.setScript({.unlockAnswers = {true}});
    EXPECT_EQ(runTask(openAt(moved)->readAll()), kValues);
    ASSERT_EQ(service.taken().size(), 1);
    EXPECT_EQ(service.taken().first().attributes.value(QStringLiteral("store")), moved);
    EXPECT_EQ(service.taken().first().secret, key);
}

TEST_F(ScriptedKeyringTest, AKeyTheServiceDoesNotGiveBackNeverLeavesTheKeyFile)
{
    using Keeps = ScriptedSecretService::Keeps;
    const QList<std::pair<const char*, Keeps>> cases{
        {"keeps nothing", Keeps::nothing},
        {"gives another key back", Keeps::otherSecret},
        {"refuses the item", Keeps::refusesItem},
        {"dismisses the item's prompt", Keeps::dismissesItem},
    };
    for (const auto& [what, keeps] : cases) {
        SCOPED_TRACE(what);
        // An earlier key file is offered to the service and stays.
        startAfresh();
        seed(openWithKeyFile());
        const QByteArray keyFile = fileBytes(keyPath());
        {
            ScriptedSecretService service(bus->address(), keeps);
            EXPECT_EQ(runTask(open(bus->address())->readAll()), kValues);
            ASSERT_EQ(service.taken().size(), 1);
            EXPECT_EQ(service.taken().first().secret, keyFile.mid(8));
            EXPECT_EQ(service.taken().first().attributes.value(QStringLiteral("store")), folder());
        }
        EXPECT_EQ(fileBytes(keyPath()), keyFile);
        EXPECT_EQ(runTask(openWithKeyFile()->readAll()), kValues);

        // A new store: the key the service was given is not the one kept.
        startAfresh();
        {
            ScriptedSecretService service(bus->address(), keeps);
            seed(open(bus->address()));
            EXPECT_EQ(service.taken().size(), 1);
        }
        EXPECT_EQ(fileBytes(keyPath()).size(), 40);
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(runTask(openWithKeyFile()->readAll()), kValues);
    }
}

TEST(SessionBusAddressTest, ComesFromTheEnvironmentOrTheRuntimeFolderOnly)
{
    QP_REQUIRE_AVAILABLE(PrivateSessionBus::unavailableReason());
    QTemporaryDir runtime;
    const auto saved = [](const char* name) {
        return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    };
    const auto address = saved("DBUS_SESSION_BUS_ADDRESS");
    const auto folder = saved("XDG_RUNTIME_DIR");

    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere/bus");
    EXPECT_EQ(SecretServiceKeyKeeper::sessionBusAddress(), QStringLiteral("unix:path=/somewhere/bus"));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // No socket there: no bus, and none is launched.
    EXPECT_EQ(SecretServiceKeyKeeper::sessionBusAddress(), QString());
    QFile plain(runtime.filePath(QStringLiteral("bus")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_EQ(SecretServiceKeyKeeper::sessionBusAddress(), QString());
    // A bus's socket named "bus" there is the session bus.
    PrivateSessionBus bus;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(bus.rootDir()));
    EXPECT_EQ(SecretServiceKeyKeeper::sessionBusAddress(), bus.address());
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SecretServiceKeyKeeper::sessionBusAddress(), QString());

    for (const auto& [name, value] : {std::pair{"DBUS_SESSION_BUS_ADDRESS", address}, std::pair{"XDG_RUNTIME_DIR", folder}}) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
}

}  // namespace
