// Start-up restore: accounts, selection, counts and the cached inbox from the
// store; the error state; a start launched by a notification.

#include "tests/home/home_fixture.h"

#include "data/mail/service/friendly_mail_error.h"

namespace {

TEST_F(HomeTest, AFirstStartWithoutAccountsStartsNothing)
{
    started();
    EXPECT_FALSE(state().restoring);
    EXPECT_TRUE(state().accounts.isEmpty());
    EXPECT_FALSE(state().loading);
    // Asking for leave to notify, like the minute check, waits until there is an account. Setting
    // up the notification backend does not, hence the one initialize call.
    EXPECT_FALSE(state().permissionRequested);
    EXPECT_FALSE(home->foregroundCheckRunning());
    EXPECT_EQ(backend->initializeCalls, 1);
    // Goes past an hour, so the hourly tick has come due as well.
    time.advance(61min);
    EXPECT_TRUE(mail.log.isEmpty());
    EXPECT_FALSE(state().error.has_value());
    // No backup is attempted without accounts, not even by the hourly tick.
    for (const FaultySecureStore::Call& call : store->calls(Op::read))
        EXPECT_NE(call.key, LocalAutoBackup::intervalKey);
}

TEST_F(HomeTest, AnUnreadableAccountListGivesTheErrorState)
{
    struct Case {
        const char* what;
        bool launchedByTap;
        QString error;
    };
    // Built from the same exception type that a parse failure gives, with a different detail. The
    // match below therefore also shows that the detail does not reach the user.
    const QString friendly = friendlyMailError(std::make_exception_ptr(FormatException(QStringLiteral("x"))));
    const QList<Case> cases{
        {"plain start", false, QStringLiteral("Secure account storage is unavailable. ") + friendly},
        {"launched by a tap", true,
         QStringLiteral("Secure account storage is unavailable. Unlock secure storage, reopen Quillet Pro, then tap "
                        "the notification again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The array is not closed, so it does not parse as JSON and the whole account list is
        // unreadable.
        memory->values.insert(SecureAccountVault::accountsKey, QStringLiteral("[{\"email\": 5}"));
        // The cases share one backend, so a tap left from an earlier turn must be cleared.
        backend->launch.reset();
        if (c.launchedByTap)
            backend->launch = DesktopNotificationResponse{{}, notificationPayload(QStringLiteral("ann@example.test"))};
        started();
        EXPECT_FALSE(state().restoring);
        EXPECT_TRUE(state().accounts.isEmpty());
        EXPECT_EQ(state().error, c.error);
        EXPECT_EQ(state().notificationError.has_value(), c.launchedByTap);
        // The tap cannot be served without accounts, so its account stays noted as pending.
        EXPECT_TRUE(state().pendingNotificationAccount.has_value() == c.launchedByTap);
        EXPECT_FALSE(home->foregroundCheckRunning());
        // Two minutes would cover two runs of the minute check; an empty log shows that none took
        // place.
        time.advance(2min);
        EXPECT_TRUE(mail.log.isEmpty());
    }
}

// A view that reports its first screen gets a restored list drawn before the
// start's network work runs: the work waits for the report, or a second
// without one. Without a stored list nothing waits.
TEST_F(HomeTest, TheStartsNetworkWorkWaitsForTheFirstScreenOnlyBehindAStoredList)
{
    struct Case {
        const char* what;
        bool stored;
        bool reported;  // else the second passes
    };
    for (const Case& c : QList<Case>{{"reported", true, true}, {"never reported", true, false}, {"no stored list", false, false}}) {
        SCOPED_TRACE(c.what);
        storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
        // The store outlives a turn of the loop, so the last case would otherwise find the list
        // kept by the earlier ones.
        memory->values.remove(SecureAccountVault::_cacheKey(QStringLiteral("ann@example.test"), QStringLiteral("INBOX")));
        if (c.stored)
            storeCache(QStringLiteral("ann@example.test"), QStringLiteral("INBOX"), {message(QStringLiteral("Cached"), 1)});
        // Keeps the refresh open, so syncing is still true when it is checked after the wait.
        auto fetch = mail.hold(Kind::fetch);
        // The hold has to be asked for between building the controller and start(), which is why
        // start() is called by hand here and not through the fixture's started().
        make().holdNetworkUntilFirstScreen();
        home->start();
        runTask(home->started());
        EXPECT_EQ(state().messages.size(), c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_TRUE(mail.log.isEmpty());
            EXPECT_FALSE(state().syncing);
            EXPECT_FALSE(home->foregroundCheckRunning());
            // One millisecond short of the limit. After it, either the report or that last
            // millisecond must be enough by itself to let the work begin.
            time.advance(999ms);
            EXPECT_TRUE(mail.log.isEmpty());
            if (c.reported)
                home->firstScreenShown();
            else
                time.advance(1ms);
        }
        EXPECT_TRUE(state().syncing);
        EXPECT_TRUE(mail.log.contains(QStringLiteral("fetch ann@example.test INBOX 50 0")));
        EXPECT_TRUE(mail.log.contains(QStringLiteral("folders ann@example.test")));
        EXPECT_TRUE(home->foregroundCheckRunning());
        fetch->release();
        ASSERT_TRUE(settled());
        stopHome();
        mail.log.clear();
    }
}

TEST_F(HomeTest, AStartWhilePausedDoesNotStartTheCheck)
{
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    auto fetch = mail.hold(Kind::fetch);
    // Reported before the start, so the controller finds itself paused when it would start the
    // check; resuming starts it.
    lifecycle.report(MailLifecycleState::paused);
    started();
    EXPECT_EQ(state().accounts.size(), 1);
    EXPECT_FALSE(home->foregroundCheckRunning());
    lifecycle.report(MailLifecycleState::resumed);
    EXPECT_TRUE(home->foregroundCheckRunning());
}

TEST_F(HomeDovecotTest, TheSelectionIsRestoredOrFallsBackToTheFirstAccount)
{
    // An id that no longer belongs to an account and no stored id at all both lead to index 0.
    struct Case {
        std::optional<QString> selected;
        int index;
    };
    for (const Case& c : QList<Case>{{bob(), 1}, {QStringLiteral("gone@example.test"), 0}, {std::nullopt, 0}}) {
        SCOPED_TRACE(str(c.selected.value_or(QStringLiteral("none"))));
        storeAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
        runTask(vault->writeSelectedAccountId(c.selected));
        // With the fetch held, the checks below see what the restore alone produced.
        auto fetch = mail.hold(Kind::fetch);
        started();
        EXPECT_EQ(state().activeIndex, c.index);
        EXPECT_EQ(home->activeAccount()->id(), c.index == 1 ? bob() : alice());
        EXPECT_TRUE(state().permissionRequested);
        fetch->release();
        ASSERT_TRUE(settled());
        // The next turn needs a controller that reads the store anew.
        home.reset();
        mail.log.clear();
    }
}

TEST_F(HomeDovecotTest, TheCachedInboxIsShownAtOnceAndReplacedByTheRefresh)
{
    // Three messages on the server against two cached ones, with different subjects, so it is
    // clear which source the list came from.
    seed(alice(), QStringLiteral("INBOX"), 3, QStringLiteral("Server"));
    storeAccounts({account(TestMailUsers::alice())});
    storeCache(alice(), QStringLiteral("INBOX"), {message(QStringLiteral("Cached 2"), 2), message(QStringLiteral("Cached 1"), 1)});
    auto fetch = mail.hold(Kind::fetch);
    started();
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("Cached 2"), QStringLiteral("Cached 1")}));
    EXPECT_FALSE(state().preview.has_value()) << "nothing picked: the pane shows the list's first conversation";
    // loading means there is nothing to show yet; syncing means a fetch is running. With a cached
    // list the second is true without the first.
    EXPECT_FALSE(state().loading);
    EXPECT_TRUE(state().syncing);

    fetch->release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(subjects(state().messages),
              (QStringList{QStringLiteral("Server 3"), QStringLiteral("Server 2"), QStringLiteral("Server 1")}));
    EXPECT_FALSE(state().preview.has_value());
    EXPECT_EQ(state().unreadCounts.value(alice()), 3);
    EXPECT_TRUE(home->foregroundCheckRunning());
    // The fetched list is what the next start shows.
    const auto cached = MailHomeController::mailCacheItems(*runTask(vault->readMailCache(alice(), QStringLiteral("INBOX"))));
    EXPECT_EQ(subjects(*cached), subjects(state().messages));
}

TEST_F(HomeDovecotTest, WithoutACachedInboxTheListLoadsUntilTheFirstRefreshEnds)
{
    seed(alice(), QStringLiteral("INBOX"), 2);
    storeAccounts({account(TestMailUsers::alice())});
    // A cache that does not decode is ignored.
    memory->values.insert(SecureAccountVault::_cacheKey(alice(), QStringLiteral("INBOX")), QStringLiteral("{oops"));
    auto fetch = mail.hold(Kind::fetch);
    started();
    EXPECT_TRUE(state().messages.isEmpty());
    // The broken cache counts as no cache: the list waits for the server, and the decoding failure
    // is not reported as an error.
    EXPECT_TRUE(state().loading);
    EXPECT_FALSE(state().error.has_value());
    fetch->release();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(state().loading);
    EXPECT_EQ(state().messages.size(), 2);
}

// The launch tap's account is selected, its cached inbox stays on screen (it
// is held in memory before the tap is replayed), and the tap's own refresh is
// the only one.
TEST_F(HomeDovecotTest, AStartLaunchedByANotificationOpensItsAccountWithTheCachedInbox)
{
    seed(bob(), QStringLiteral("INBOX"), 2, QStringLiteral("Bob"));
    storeAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    // Alice is the stored selection, so Bob can become active only through the tap.
    runTask(vault->writeSelectedAccountId(alice()));
    storeCache(bob(), QStringLiteral("INBOX"), {message(QStringLiteral("Cached for Bob"), 1)});
    backend->launch = DesktopNotificationResponse{{}, notificationPayload(bob())};
    auto fetch = mail.hold(Kind::fetch);
    started();
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_EQ(subjects(state().messages), QStringList{QStringLiteral("Cached for Bob")});
    EXPECT_FALSE(state().loading);
    EXPECT_FALSE(state().pendingNotificationAccount.has_value());

    // The tap's refresh may not have reached the server yet, so the test waits for it before
    // releasing the hold.
    ASSERT_TRUE(testutil::waitUntil([&] { return fetch->reached; }));
    fetch->release();
    ASSERT_TRUE(settled());
    // One fetch in total and one for Bob: the usual start-up refresh of the selected account was
    // left out, and the tap did not fetch twice.
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 1) << str(mail.log.join(QLatin1Char('\n')));
    EXPECT_EQ(mail.count(QStringLiteral("fetch ") + bob()), 1);
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("Bob 2"), QStringLiteral("Bob 1")}));
    // The account the tap opened becomes the stored selection, replacing Alice.
    EXPECT_EQ(runTask(vault->readSelectedAccountId()), bob());
}

TEST_F(HomeDovecotTest, ALaunchTapForAnUnknownAccountStartsNormally)
{
    storeAccounts({account(TestMailUsers::alice())});
    // The tap names an account that is not stored. It costs the user a message, while the start
    // goes on with the first account and its single refresh.
    backend->launch = DesktopNotificationResponse{{}, notificationPayload(QStringLiteral("gone@example.test"))};
    started();
    ASSERT_TRUE(settled());
    EXPECT_EQ(home->activeAccount()->id(), alice());
    EXPECT_EQ(mail.count(QStringLiteral("fetch ") + alice()), 1);
    EXPECT_EQ(ui.snackBarTexts(),
              QStringList{QStringLiteral("This email account is no longer connected. Reconnect it to open this "
                                         "notification.")});
}

}  // namespace
