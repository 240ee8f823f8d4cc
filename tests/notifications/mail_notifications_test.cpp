/*
 * Tests the service between new mail and the desktop, with an in-memory backend and clipboard in
 * place of the platform. Mail becomes a notification with a payload; a click hands that payload
 * back, and it leads to the account callback, the target callback or the clipboard. The callbacks
 * are coroutines, and the tests tell apart one that was merely started from one that was waited
 * for: a click that launched the application is awaited inside initialize(), while later clicks
 * are not. Showing anything requires a successful initialize() first.
 */
#include "data/notifications/mail_notifications.h"

#include "core/async.h"
#include "core/installation_settings.h"
#include "tests/notifications/fake_notification_backend.h"
#include "tests/support/coro.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;
using testutil::failureOf;
using testutil::waitUntil;

const QString kAddress = QStringLiteral("alice@example.test");
const qint64 kAlice = mailNotificationIdForAccount(kAddress);

// What the two open callbacks saw; each callback ends only after a turn of
// the event loop, so a caller that did not wait sees it unfinished.
struct Opened {
    QList<qint64> accounts;
    QList<MailNotificationTarget> targets;
    // The lists grow when a callback starts and this number when it ends, so the difference shows
    // whether a caller has waited.
    int finished = 0;
    bool fail = false;

    MailNotifications::OpenAccount account()
    {
        return [this](qint64 number) -> QCoro::Task<void> {
            accounts.append(number);
            co_await sleep(0ms);
            // The error comes after the entry was recorded and after a suspension, so it reaches
            // whoever awaits the task and not the code that started it.
            if (fail)
                throw StateError(QStringLiteral("open failed"));
            ++finished;
        };
    }
    MailNotifications::OpenTarget target()
    {
        return [this](MailNotificationTarget t) -> QCoro::Task<void> {
            targets.append(t);
            co_await sleep(0ms);
            if (fail)
                throw StateError(QStringLiteral("open failed"));
            ++finished;
        };
    }
};

class MailNotificationsTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeNotificationBackend> backend = std::make_shared<FakeNotificationBackend>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    // Members are initialised in the order of declaration, so backend and clipboard have to stand
    // above this one, which takes a share in both.
    MailNotifications notifications{backend, clipboard};
    Opened opened;

    // Same mailbox, UIDs and code as the message shown in ShowsOneNotificationPerAccount, so it is
    // both the expected payload there and the input for clicks.
    QString payloadByUid() const
    {
        return mailNotificationPayload(kAddress, {.mailboxPath = "INBOX", .uid = 42, .uidValidity = 7, .code = "4711"});
    }
};

TEST_F(MailNotificationsTest, NothingIsShownBeforeInitialisingOrAfterItFailed)
{
    // Showing too early is ignored without an error, so callers need not know whether
    // notifications are available.
    runTask(notifications.showNewMailForAccount(kAddress, 2));
    EXPECT_FALSE(runTask(notifications.requestPermission()));

    backend->failInitialize = true;
    EXPECT_TRUE(failureOf(notifications.initialize(opened.account(), opened.target())));
    EXPECT_FALSE(notifications.isInitialized());
    EXPECT_FALSE(runTask(notifications.requestPermission()));
    runTask(notifications.showNewMailForAccount(kAddress, 2));
    EXPECT_TRUE(backend->shown.isEmpty());

    // A later attempt may still succeed; the platform is set up once per object.
    backend->failInitialize = false;
    EXPECT_EQ(runTask(notifications.initialize(opened.account(), opened.target())), std::nullopt);
    EXPECT_EQ(runTask(notifications.initialize()), std::nullopt);
    // One failed and one successful attempt. The initialize() without callbacks in between found
    // the service ready and did not reach the backend again.
    EXPECT_EQ(backend->initializeCalls, 2);
    EXPECT_TRUE(runTask(notifications.requestPermission()));
    ASSERT_TRUE(backend->settings);
    EXPECT_EQ(backend->settings->appName, QStringLiteral("Quillet Pro"));
    EXPECT_EQ(backend->settings->appUserModelId, InstallationSettings::current().notificationAppUserModelId);
    EXPECT_EQ(backend->settings->activatorId, InstallationSettings::current().notificationActivatorId);
}

// The id is the account's number, so a later notification for the same account carries the same id
// and can take the place of the earlier one.
TEST_F(MailNotificationsTest, ShowsOneNotificationPerAccount)
{
    runTask(notifications.initialize());
    runTask(notifications.showNewMailForAccount(kAddress, 3,
                                                {.mailboxPath = "INBOX", .sender = "Sam", .subject = "Lunch\non Friday",
                                                 .uid = 42, .uidValidity = 7, .code = "4711"}));
    ASSERT_EQ(backend->shown.size(), 1);
    const DesktopNotification& shown = backend->shown[0];
    EXPECT_EQ(shown.id, int(kAlice));
    EXPECT_EQ(shown.title, newMailNotificationTitle(kAddress, 3));
    EXPECT_EQ(shown.body, QStringLiteral("Latest: Lunch on Friday · From Sam"));
    EXPECT_EQ(shown.payload, payloadByUid());

    // No notification for no mail or a blank address.
    runTask(notifications.showNewMailForAccount(kAddress, 0));
    runTask(notifications.showNewMailForAccount(kAddress, -2));
    runTask(notifications.showNewMailForAccount(QStringLiteral(" \t"), 4));
    EXPECT_EQ(backend->shown.size(), 1);

    backend->failShow = true;
    // Once initialised, a failure of the backend is passed on to the caller, unlike the silent
    // return before initialisation.
    EXPECT_TRUE(failureOf(notifications.showNewMailForAccount(kAddress, 1)));
}

// initialize() returns the number of the account that a launching click opened, or nothing.
// Problems with the launch, such as an unreadable payload or a failing callback, must not make
// initialising itself fail.
TEST_F(MailNotificationsTest, ALaunchingClickIsOpenedAndWaitedFor)
{
    const QString accountOnly = QStringLiteral("mail:%1").arg(kAlice);
    struct Case {
        const char* what;
        std::optional<QString> launch;
        bool failLaunch = false;
        bool failOpen = false;
        std::optional<qint64> expected;
        int accounts = 0;
        int targets = 0;
    };
    // "mail:12" is refused because account numbers start at 20000. In the last row the callback
    // was started, so one account is recorded, but the result is empty because opening did not
    // succeed.
    const Case cases[] = {
        {"no launch", std::nullopt, false, false, std::nullopt},
        {"a message", payloadByUid(), false, false, kAlice, 0, 1},
        {"an account", accountOnly, false, false, kAlice, 1, 0},
        {"an unreadable payload", QStringLiteral("mail:12"), false, false, std::nullopt},
        {"a target that does not decode", accountOnly + "|v2:g:!!:x", false, false, std::nullopt},
        {"reading the launch fails", accountOnly, true, false, std::nullopt},
        {"the open callback fails", accountOnly, false, true, std::nullopt, 1, 0},
    };
    for (const Case& c : cases) {
        // Each row needs its own backend and service, because a service sets up its backend once
        // and would not read a second launch.
        auto fake = std::make_shared<FakeNotificationBackend>();
        fake->failLaunch = c.failLaunch;
        if (c.launch)
            fake->launch = DesktopNotificationResponse{QString(), *c.launch};
        Opened seen;
        seen.fail = c.failOpen;
        MailNotifications service(fake, clipboard);
        EXPECT_EQ(runTask(service.initialize(seen.account(), seen.target())), c.expected) << c.what;
        EXPECT_EQ(seen.accounts.size(), c.accounts) << c.what;
        EXPECT_EQ(seen.targets.size(), c.targets) << c.what;
        // Waited for: the callback has ended by the time initialize returns.
        EXPECT_EQ(seen.finished, c.failOpen ? 0 : c.accounts + c.targets) << c.what;
    }
    // The background task passes no callbacks: the launch is not even read.
    backend->launch = DesktopNotificationResponse{QString(), accountOnly};
    EXPECT_EQ(runTask(notifications.initialize()), std::nullopt);
    EXPECT_EQ(backend->launchReads, 0);
}

// Follows one service through a series of clicks, so the counts below build on one another.
TEST_F(MailNotificationsTest, ClicksOpenTheirTargetWithoutWaiting)
{
    runTask(notifications.initialize(opened.account(), opened.target()));
    // The callback runs up to its first suspension inside click(), so the target is recorded
    // before the event loop turns.
    backend->click(payloadByUid());
    ASSERT_EQ(opened.targets.size(), 1);
    EXPECT_EQ(opened.targets[0], (MailNotificationTarget{.accountNumber = kAlice, .mailboxPath = "INBOX",
                                                         .uidValidity = 7, .uid = 42}));
    EXPECT_EQ(opened.finished, 0);  // started, not awaited
    ASSERT_TRUE(waitUntil([&] { return opened.finished == 1; }));

    // The code in the payload does not matter for a plain click: without a target it opens the
    // account.
    backend->click(QStringLiteral("mail:%1|otp:4711").arg(kAlice));
    EXPECT_EQ(opened.accounts, QList<qint64>{kAlice});
    backend->click(QStringLiteral("garbage"));
    // A UID validity of 0 is not a valid target, and the payload is refused as a whole instead of
    // falling back to the account.
    backend->click(QStringLiteral("mail:%1|v2:i:SU5CT1g:0:1").arg(kAlice));
    EXPECT_EQ(opened.accounts.size(), 1);
    EXPECT_EQ(opened.targets.size(), 1);

    // The copy action copies the code and opens nothing.
    backend->click(payloadByUid(), MailNotifications::copyCodeActionId);
    // This payload has no code, so the action copies nothing; the clipboard ends up with a single
    // text.
    backend->click(QStringLiteral("mail:%1").arg(kAlice), MailNotifications::copyCodeActionId);
    ASSERT_TRUE(waitUntil([&] { return !clipboard->texts.isEmpty(); }));
    EXPECT_EQ(clipboard->texts, QStringList{"4711"});
    // One target and one account from the earlier clicks; the copy action has added neither.
    EXPECT_EQ(opened.accounts.size() + opened.targets.size(), 2);

    // Replaced callbacks: a message target without a target opener opens the account.
    Opened later;
    // The backend is not set up again, yet the new callbacks take the place of the old ones.
    runTask(notifications.initialize(later.account(), {}));
    backend->click(payloadByUid());
    EXPECT_EQ(later.accounts, QList<qint64>{kAlice});
    EXPECT_EQ(opened.targets.size(), 1);
    // Both tasks must have ended before the test returns: their coroutines still use the Opened
    // objects, and "later" is local to this test. The second one counted in "opened" is the
    // account opened further up, which was not waited for there.
    ASSERT_TRUE(waitUntil([&] { return later.finished == 1 && opened.finished == 2; }));
}

TEST(MailNotificationsLifetimeTest, AClickAfterTheServiceIsGoneOpensNothing)
{
    auto backend = std::make_shared<FakeNotificationBackend>();
    Opened opened;
    {
        // The inner scope ends the service while the test still holds the backend, which keeps the
        // handler it was given.
        MailNotifications notifications(backend, std::make_shared<FakeClipboard>());
        runTask(notifications.initialize(opened.account(), opened.target()));
    }
    // The handler has to notice that its service no longer exists; otherwise this click would use
    // a destroyed object.
    backend->click(QStringLiteral("mail:%1").arg(kAlice));
    EXPECT_TRUE(opened.accounts.isEmpty());
}

}  // namespace
