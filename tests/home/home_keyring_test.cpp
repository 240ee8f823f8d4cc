// The start-up restore over the real secure store whose key is in a real
// gnome-keyring-daemon: a keyring that stays locked, or none after the key
// moved in, gives the unavailable sentences and says why in place of the
// welcome, and nothing is lost once the keyring is back.

#include "tests/home/home_fixture.h"

#include "platform/file_secure_store.h"
#include "main/mail_home_view_state.h"
#include "widgets/add_account_page_controller.h"
#include "platform/secure_store_keys_keyring.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/scripted_secret_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The start could not read the accounts for `problem`, and says why under
// `title` in place of the welcome; what it says.
std::optional<MailRestoreProblemModel> expectWhyShown(const MailHomeController& home, SecureStorageProblem problem,
                                                      const QString& title)
{
    EXPECT_TRUE(home.state().accounts.isEmpty());
    EXPECT_EQ(home.state().restoreFailure, problem);
    const std::optional<MailRestoreProblemModel> shown = MailHomeViewState::restoreProblem(home);
    EXPECT_TRUE(shown);
    if (shown)
        EXPECT_EQ(shown->title, title);
    return shown;
}

class HomeKeyringTest : public HomeTest {
protected:
    void SetUp() override
    {
        QP_REQUIRE_AVAILABLE(TestKeyring::unavailableReason());
        keyring = std::make_unique<TestKeyring>();
    }

    // The store as the program opens it at each start.
    std::shared_ptr<SecureAccountVault> reopenedVault()
    {
        const QString folder = storeRoot.filePath(QStringLiteral("data"));
        const QString keyFile = storeRoot.filePath(QStringLiteral("config/secure_store.key"));
        auto secure = std::make_shared<FileSecureStore>(
            folder, keyFile, std::make_shared<SecretServiceKeyKeeper>(folder, keyFile, keyring->busAddress()));
        return std::make_shared<SecureAccountVault>(secure);
    }

    QTemporaryDir storeRoot;
    std::unique_ptr<TestKeyring> keyring;
};

TEST_F(HomeKeyringTest, ALockedKeyringGivesTheUnavailableSentenceAndLosesNothing)
{
    struct Case {
        const char* what;
        bool launchedByTap;
        QString error;
    };
    const QList<Case> cases{
        {"plain start", false,
         QStringLiteral("Secure account storage is unavailable. The email action could not be completed. Check your "
                        "connection and try again. If it keeps failing, review your account settings.")},
        {"launched by a tap", true,
         QStringLiteral("Secure account storage is unavailable. Unlock secure storage, reopen Quillet Pro, then tap "
                        "the notification again.")},
    };
    const QList<MailAccount> accounts{offlineAccount(QStringLiteral("ann@example.test")),
                                      offlineAccount(QStringLiteral("ben@example.test"))};
    runTask(reopenedVault()->replaceAll(accounts));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keyring->lock();
        backend->launch.reset();
        if (c.launchedByTap)
            backend->launch = DesktopNotificationResponse{{}, notificationPayload(QStringLiteral("ann@example.test"))};
        vault = reopenedVault();
        started();
        EXPECT_FALSE(state().restoring);
        EXPECT_TRUE(state().accounts.isEmpty());
        EXPECT_EQ(state().error, c.error);
        EXPECT_FALSE(home->foregroundCheckRunning());

        // Unlocked and reopened, every account is back.
        keyring->unlock();
        home.reset();
        backend->launch.reset();
        vault = reopenedVault();
        auto fetch = mail.hold(Kind::fetch);
        started();
        EXPECT_FALSE(state().error.has_value());
        ASSERT_EQ(state().accounts.size(), accounts.size());
        for (qsizetype i = 0; i < accounts.size(); ++i)
            EXPECT_EQ(state().accounts[i].id(), accounts[i].id());
        stopHome();
    }
}

TEST_F(HomeKeyringTest, WhyTheAccountsCannotBeReadStandsInPlaceOfTheWelcomeUntilRetry)
{
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::function<void()> mend;
        SecureStorageProblem problem;
        QString title;
    };
    const QList<Case> cases{
        {"a locked keyring", [this] { keyring->lock(); }, [this] { keyring->unlock(); },
         SecureStorageProblem::keyringLocked, QStringLiteral("The desktop keyring is locked")},
        {"no keyring after the key moved in", [this] { keyring->stop(); }, [this] { keyring->start(); },
         SecureStorageProblem::noKeyring, QStringLiteral("No desktop keyring answers")},
        {"a keyring loaded locked at login",
         [this] {
             keyring->stop();
             keyring->start(false);
         },
         [this] { keyring->unlock(); }, SecureStorageProblem::keyringLocked,
         QStringLiteral("The desktop keyring is locked")},
    };
    const QList<MailAccount> accounts{offlineAccount(QStringLiteral("ann@example.test"))};
    runTask(reopenedVault()->replaceAll(accounts));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fail();
        vault = reopenedVault();
        started();
        const std::optional<MailRestoreProblemModel> shown = expectWhyShown(*home, c.problem, c.title);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->text.contains(QStringLiteral("then choose Retry"))) << shown->text.toStdString();
        EXPECT_FALSE(shown->text.contains(QStringLiteral("connection"))) << shown->text.toStdString();

        // Retry on the same screen once the keyring is back restores everything.
        c.mend();
        auto fetch = mail.hold(Kind::fetch);
        runTask(home->_retrySecureConnection());
        EXPECT_FALSE(state().error.has_value());
        EXPECT_FALSE(state().restoreFailure.has_value());
        EXPECT_FALSE(MailHomeViewState::restoreProblem(*home));
        ASSERT_EQ(state().accounts.size(), 1);
        EXPECT_EQ(state().accounts.first().id(), accounts.first().id());
        stopHome();
    }
}

// What the add-account screen is told when the keyring that keeps the key of
// an existing store is locked: the storage's own words, and nothing stored;
// once it is unlocked, the account added and every account of the store shown.
TEST_F(HomeKeyringTest, AnAccountAddedBehindALockedKeyringIsRefusedInWordsAboutTheKeyring)
{
    runTask(reopenedVault()->replaceAll({offlineAccount(QStringLiteral("ann@example.test"))}));
    keyring->lock();
    vault = reopenedVault();
    started();
    ASSERT_EQ(state().restoreFailure, SecureStorageProblem::keyringLocked);

    ui.holdNext(ScriptedUiPort::Kind::page);
    QCoro::Task<void> adding = home->_addAccount();
    const qsizetype page = ui.calls().size() - 1;
    const std::any opened = ui.calls()[page].view.arguments;
    const auto* arguments = std::any_cast<AddAccountPageArguments>(&opened);
    ASSERT_TRUE(arguments && arguments->keep);
    try {
        runTask(arguments->keep(offlineAccount(QStringLiteral("ben@example.test"))));
        ADD_FAILURE() << "kept";
    } catch (const MailConnectionException& error) {
        EXPECT_EQ(error.message(), secureStorageSaveFailureText(SecureStorageProblem::keyringLocked));
    }

    // Unlocked while the screen is open: the account is kept, and the accounts
    // the start could not read are shown with it.
    keyring->unlock();
    runTask(arguments->keep(offlineAccount(QStringLiteral("ben@example.test"))));
    ui.release(page, std::any(offlineAccount(QStringLiteral("ben@example.test"))));
    runTask(std::move(adding));
    QStringList shown;
    for (const MailAccount& account : state().accounts)
        shown.append(account.id());
    EXPECT_EQ(shown, (QStringList{QStringLiteral("ann@example.test"), QStringLiteral("ben@example.test")}));
    EXPECT_EQ(home->activeAccount()->id(), QStringLiteral("ben@example.test"));
    EXPECT_FALSE(state().restoreFailure.has_value());
    EXPECT_FALSE(state().addingAccount);
    stopHome();
}

// The keyring's unlock dialog cancelled at start: the start says the keyring
// is locked, and Retry asks to unlock it once more, where the person unlocks it.
class HomeScriptedKeyringTest : public HomeTest {
protected:
    void SetUp() override
    {
        QP_REQUIRE_AVAILABLE(PrivateSessionBus::unavailableReason());
        bus = std::make_unique<PrivateSessionBus>();
        service = std::make_unique<ScriptedSecretService>(bus->address(), ScriptedSecretService::Keeps::keeps);
    }

    QString folder() const { return storeRoot->filePath(QStringLiteral("data")); }
    QString keyFile() const { return storeRoot->filePath(QStringLiteral("config/secure_store.key")); }

    // The accounts in a store whose key an earlier run moved into the keyring
    // (locked now when `locked`; lost from it when not `kept`).
    void storeWithItsKeyInTheKeyring(const QList<MailAccount>& accounts, bool locked, bool kept = true)
    {
        {
            SecureAccountVault earlier(std::make_shared<FileSecureStore>(folder(), keyFile()));
            runTask(earlier.replaceAll(accounts));
        }
        QFile file(keyFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray key = file.readAll().mid(8);
        file.close();
        // As the move leaves it: neither the file nor its folder.
        ASSERT_TRUE(QFile::remove(keyFile()));
        ASSERT_TRUE(QDir().rmdir(QFileInfo(keyFile()).absolutePath()));
        if (kept) {
            service->addItem({{QStringLiteral("xdg:schema"), QLatin1String(SecretServiceKeyKeeper::kSchemaName)},
                              {QStringLiteral("store"), QDir::cleanPath(folder())}},
                             key, locked);
        }
        vault = std::make_shared<SecureAccountVault>(std::make_shared<FileSecureStore>(
            folder(), keyFile(), std::make_shared<SecretServiceKeyKeeper>(folder(), keyFile(), bus->address())));
    }

    std::optional<QTemporaryDir> storeRoot{std::in_place};
    std::unique_ptr<PrivateSessionBus> bus;
    std::unique_ptr<ScriptedSecretService> service;
};

TEST_F(HomeScriptedKeyringTest, RetryAsksToUnlockTheKeyringOnceMoreAfterACancel)
{
    const QList<MailAccount> accounts{offlineAccount(QStringLiteral("ann@example.test")),
                                      offlineAccount(QStringLiteral("ben@example.test"))};
    storeWithItsKeyInTheKeyring(accounts, /*locked=*/true);
    service->setScript({.unlockAnswers = {false, true}});
    started();
    ASSERT_EQ(state().restoreFailure, SecureStorageProblem::keyringLocked);
    EXPECT_EQ(service->calls(QStringLiteral("Prompt")), 1);
    // What the program reads meanwhile asks nothing.
    EXPECT_TRUE(testutil::failureOf(vault->readUnreadCounts()));
    EXPECT_EQ(service->calls(QStringLiteral("Prompt")), 1);

    auto fetch = mail.hold(Kind::fetch);
    runTask(home->_retrySecureConnection());
    EXPECT_EQ(service->calls(QStringLiteral("Prompt")), 2);
    EXPECT_FALSE(state().restoreFailure.has_value());
    EXPECT_FALSE(state().error.has_value());
    ASSERT_EQ(state().accounts.size(), accounts.size());
    for (qsizetype i = 0; i < accounts.size(); ++i)
        EXPECT_EQ(state().accounts[i].id(), accounts[i].id());
    home.reset();
    mail.releaseAll();
}

// A keyring that answers but will not give the key, and one that holds none:
// the start says which, each in its own words in place of the welcome.
TEST_F(HomeScriptedKeyringTest, ARefusingKeyringIsToldApartFromOneWithoutTheKey)
{
    struct Case {
        const char* what;
        bool kept;
        SecureStorageProblem problem;
        QString title;
    };
    const QList<Case> cases{
        {"the secret refused", true, SecureStorageProblem::keyringRefused,
         QStringLiteral("The desktop keyring did not give the key")},
        {"no item for the store", false, SecureStorageProblem::keyMissing,
         QStringLiteral("The desktop keyring holds no key")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeRoot.emplace();
        // One service owns the name at a time.
        service.reset();
        service = std::make_unique<ScriptedSecretService>(bus->address(), ScriptedSecretService::Keeps::keeps);
        storeWithItsKeyInTheKeyring({offlineAccount(QStringLiteral("ann@example.test"))}, /*locked=*/false, c.kept);
        service->setScript({.refusesSecrets = true});
        started();
        expectWhyShown(*home, c.problem, c.title);
        home.reset();
    }
}

// Where no keyring took the key, a lost key file is what the start says, and
// Retry makes neither a new store over the old one nor a new key; with the file
// put back, Retry shows every account.
TEST_F(HomeScriptedKeyringTest, ALostKeyFileIsToldAndRetryMakesNothingInItsPlace)
{
    service.reset();
    const auto bytesOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto openVault = [this] {
        return std::make_shared<SecureAccountVault>(std::make_shared<FileSecureStore>(
            folder(), keyFile(), std::make_shared<SecretServiceKeyKeeper>(folder(), keyFile(), bus->address())));
    };
    const MailAccount ann = offlineAccount(QStringLiteral("ann@example.test"));
    runTask(openVault()->replaceAll({ann}));
    const QString database = folder() + QStringLiteral("/secure_store.db");
    const QByteArray stored = bytesOf(database);
    const QByteArray key = bytesOf(keyFile());
    ASSERT_EQ(key.size(), 40);
    ASSERT_TRUE(QFile::remove(keyFile()));

    vault = openVault();
    started();
    const std::optional<MailRestoreProblemModel> shown =
        expectWhyShown(*home, SecureStorageProblem::keyFileMissing, QStringLiteral("The key file is missing"));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->text.contains(QStringLiteral("Put the key file back"))) << shown->text.toStdString();
    EXPECT_TRUE(shown->text.contains(QStringLiteral("then choose Retry"))) << shown->text.toStdString();

    runTask(home->_retrySecureConnection());
    expectWhyShown(*home, SecureStorageProblem::keyFileMissing, QStringLiteral("The key file is missing"));
    EXPECT_FALSE(QFileInfo::exists(keyFile()));
    EXPECT_EQ(bytesOf(database), stored);

    QFile back(keyFile());
    ASSERT_TRUE(back.open(QIODevice::WriteOnly));
    back.write(key);
    back.close();
    auto fetch = mail.hold(Kind::fetch);
    runTask(home->_retrySecureConnection());
    EXPECT_FALSE(state().restoreFailure.has_value());
    ASSERT_EQ(state().accounts.size(), 1);
    EXPECT_EQ(state().accounts.first().id(), ann.id());
    home.reset();
    mail.releaseAll();
}

}  // namespace
