// The start-up restore over the real secure store whose key is in a real
// gnome-keyring-daemon: a keyring that stays locked gives the unavailable
// sentences, and nothing is lost once it is unlocked.

#include "tests/home/home_fixture.h"

#include "platform/file_secure_store.h"
#include "platform/secure_store_keys_keyring.h"
#include "tests/support/private_session_bus.h"

namespace {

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

    // As the fixture's end does: nothing the controller started outlives it.
    void stopHome()
    {
        home.reset();
        mail.releaseAll();
        testutil::waitUntil([this] {
            time.settle();
            return mail.inFlight() == 0;
        });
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

}  // namespace
