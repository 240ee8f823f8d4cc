// Notification taps: opening an account or a message, taps that come before
// the accounts are known, and a tap while a refresh runs.

#include "tests/home/home_fixture.h"

namespace {

const QString inbox = QStringLiteral("INBOX");
// The refusal tests compare these two texts word for word with what the snack bar showed, so a
// change of wording in the program has to be made here too.
const QString accountGone =
    QStringLiteral("This email account is no longer connected. Reconnect it to open this notification.");
const QString messageGone =
    QStringLiteral("This email is no longer available in that folder. It may have been moved or deleted.");

// Taps come in two ways here: as a click on the notification backend with a payload, or as a
// direct call of the controller's opening methods with a target already parsed. What a tap asked
// of the mail server is read from mail.log, which is how a test tells a list taken from memory
// from a fetched one.
class TapTest : public HomeDovecotTest {
protected:
    // The target a notification for this message of the user's inbox carries.
    MailNotificationTarget targetFor(const QString& user, std::optional<qint64> uid)
    {
        // The target is made by writing a payload and parsing it back, so it carries just what
        // survives that round trip. A payload that does not parse fails the test but still returns
        // an empty target, so an empty optional is never dereferenced.
        MailNotificationMessage message;
        message.mailboxPath = inbox;
        message.uid = uid;
        message.uidValidity = server().uidValidity(user, inbox);
        const auto target = mailNotificationTargetFromPayload(mailNotificationPayload(user, message));
        EXPECT_TRUE(target.has_value());
        return target.value_or(MailNotificationTarget{});
    }
    // The log is emptied once the first refresh has settled, so the later counts cover the tap
    // alone. Mail seeded before this call is in the held list; mail seeded after it is not.
    void startWithAliceAndBob()
    {
        storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
        started();
        ASSERT_TRUE(settled());
        mail.log.clear();
    }
};

// A click on a notification brings the window forward whatever it was: hidden
// to the tray, minimised, or both; then the tap opens what it names.
TEST_F(TapTest, AClickBringsTheWindowForwardAndOpensTheMessage)
{
    const QList<quint32> uids = seed(alice(), inbox, 2);
    startWithAliceAndBob();
    // The rows share one running program. The two message rows name different messages because the
    // preview stays from row to row: with uids[0] twice, the wait in the second row could be met
    // before its click had done anything.
    const struct {
        const char* what;
        bool hidden;
        bool minimised;
        std::optional<quint32> uid;  // none: a tap for the account
    } cases[] = {
        {"minimised, a message", false, true, uids[0]},
        {"hidden to the tray and minimised, a message", true, true, uids[1]},
        {"hidden to the tray, the account", true, false, std::nullopt},
        {"minimised, the account", false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hidden)
            window.hide();
        if (c.minimised)
            window.minimize();
        // Emptied after the window is hidden and minimised, so that the calls checked below come
        // from the click.
        window.calls.clear();
        MailNotificationMessage message;
        // Without a uid the message stays empty and the payload names the account alone.
        if (c.uid)
            message = {.mailboxPath = inbox, .uid = *c.uid, .uidValidity = server().uidValidity(alice(), inbox)};
        backend->click(mailNotificationPayload(alice(), message));
        // Each round lets the fake clock's due work run before it looks. For an account tap the
        // folders and an ended sync are enough; a message tap also waits until its own uid is the
        // preview.
        ASSERT_TRUE(testutil::waitUntil([&] {
            time.settle();
            return !state().syncing && !state().folders.isEmpty()
                   && (!c.uid || (state().preview && state().preview->uid() == *c.uid));
        }));
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
        ASSERT_FALSE(window.calls.isEmpty());
        // Focus has to be the last call, after whatever showed or restored the window.
        EXPECT_EQ(window.calls.last(), QStringLiteral("focus")) << str(window.calls.join(u','));
        EXPECT_EQ(home->activeAccount()->id(), alice());
    }
}

TEST_F(TapTest, AnAccountHeldInMemoryIsShownAtOnceWithoutARefresh)
{
    // Alice gets an error first and Bob's inbox is put in memory by hand, so the switch has to
    // drop the one and show the other.
    startWithAliceAndBob();
    // The last failure belonged to Alice's inbox; a switch leaves it behind.
    mail.failFetches = std::make_exception_ptr(MailConnectionException(QStringLiteral("Alice failed.")));
    runTask(home->_refresh());
    ASSERT_TRUE(state().error.has_value());
    // Fetches work again from here, so an error seen after the switch could only be Alice's, left
    // over.
    mail.failFetches = nullptr;
    mail.log.clear();
    // One held message against a total of 9 with more to load: the checks below look for these
    // very figures, so the state must have been filled from this entry.
    home->folderMemory().write(MailHomeController::_folderMemoryKey(bob(), inbox),
                               MailFolderMemoryEntry{{message(QStringLiteral("Held for Bob"), 4)}, 9, 50, true});

    runTask(home->_openNotificationAccount(mailNotificationIdForAccount(bob())));
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_EQ(subjects(state().messages), QStringList{QStringLiteral("Held for Bob")});
    EXPECT_FALSE(state().preview.has_value()) << "nothing picked in Bob's inbox yet";
    EXPECT_EQ(state().totalCount, 9);
    EXPECT_TRUE(state().hasMore);
    EXPECT_FALSE(state().loading);
    EXPECT_FALSE(state().error.has_value());
    // The folder list is the one request of the switch; a refresh would have left a fetch line in
    // the log as well.
    EXPECT_EQ(mail.log, QStringList{QStringLiteral("folders ") + bob()});
    EXPECT_FALSE(state().folders.isEmpty());
    // The switch is also written to the vault, not just to the state on screen.
    EXPECT_EQ(runTask(vault->readSelectedAccountId()), bob());
}

TEST_F(TapTest, AMessageOfTheShownInboxBecomesTheCurrentOne)
{
    const QList<quint32> uids = seed(alice(), inbox, 3);
    startWithAliceAndBob();
    // The middle one of three is named, so a pick of the first or the last message in the list
    // would not pass.
    runTask(home->_openNotificationTarget(targetFor(alice(), uids[1])));
    ASSERT_TRUE(state().preview.has_value());
    EXPECT_EQ(state().preview->uid(), uids[1]);
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 0) << "held in memory since the first refresh";
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

TEST_F(TapTest, AMessageThatIsGoneIsLookedForOnceMoreThenReported)
{
    seed(alice(), inbox, 2);
    startWithAliceAndBob();
    // Two messages were seeded, so uid 999 is in neither the held list nor the refreshed one.
    runTask(home->_openNotificationTarget(targetFor(alice(), 999)));
    // Exactly one fetch: the first look misses, one refresh runs, the second look misses too, and
    // the tap gives up instead of fetching again.
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 1);
    EXPECT_EQ(ui.snackBarTexts(), QStringList{messageGone});
    EXPECT_FALSE(state().preview.has_value()) << "no message is picked in its place";
}

// The inbox held 6 when it was last fetched; 2 more came since. The tapped
// one is not in the held list, so the tap refreshes and looks again, and the
// refresh asks for a whole page: all 8 are shown, none of the 6 leaves.
TEST_F(TapTest, AMessageThatArrivedSinceIsFoundAfterOneRefreshWithEveryLoadedMessageKept)
{
    seed(alice(), inbox, 6);
    startWithAliceAndBob();
    const auto held = home->folderMemory().read(MailHomeController::_folderMemoryKey(alice(), inbox));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->items.size(), 6);
    // The loaded count is a whole page although 6 messages came: it tells how far the list was
    // asked for, not how many were there.
    EXPECT_EQ(held->loadedCount, MailHomeController::pageSize);
    // Seeded after the start, so the list in memory cannot hold them.
    const QList<quint32> late = seed(alice(), inbox, 2, QStringLiteral("Late"));

    runTask(home->_openNotificationTarget(targetFor(alice(), late.last())));
    ASSERT_TRUE(state().preview.has_value());
    EXPECT_EQ(state().preview->uid(), late.last());
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
    // A single fetch, and it asks for 50 messages. Had it asked for just the 2 new ones, the
    // refreshed list could have lost the 6 already shown.
    EXPECT_EQ(mail.log.filter(QStringLiteral("fetch ")), QStringList{QStringLiteral("fetch %1 INBOX 50 0").arg(alice())});
    EXPECT_EQ(state().messages.size(), 8);
    EXPECT_EQ(state().totalCount, 8);
    // All 8 messages of the inbox are loaded, so there is no further page to offer.
    EXPECT_FALSE(state().hasMore);
    EXPECT_EQ(state().loadedCount, MailHomeController::pageSize);

    // Away and back through memory: still every message, and a whole page.
    runTask(home->_selectFolder(MailFolder{.displayName = QStringLiteral("Sent"), .path = QStringLiteral("Sent")}));
    ASSERT_TRUE(settled());
    runTask(home->_selectFolder(MailFolder{.displayName = QStringLiteral("Inbox"), .path = inbox}));
    EXPECT_EQ(state().messages.size(), 8);
    EXPECT_EQ(state().loadedCount, MailHomeController::pageSize);
}

TEST_F(TapTest, ATapForARemovedAccountChangesNothing)
{
    seed(alice(), inbox, 1);
    startWithAliceAndBob();
    // A copy taken before the taps, to compare with the list after them.
    const QList<MailItem> shown = state().messages;
    runTask(home->_openNotificationAccount(mailNotificationIdForAccount(QStringLiteral("gone@example.test"))));
    // The target is right for Alice in everything but the account number, so the unknown account
    // alone is what turns it away.
    MailNotificationTarget target = targetFor(alice(), 1);
    target.accountNumber = mailNotificationIdForAccount(QStringLiteral("gone@example.test"));
    runTask(home->_openNotificationTarget(target));
    // Both ways in, by account and by message, give the same text, hence the two entries.
    EXPECT_EQ(ui.snackBarTexts(), (QStringList{accountGone, accountGone}));
    EXPECT_EQ(home->activeAccount()->id(), alice());
    EXPECT_EQ(subjects(state().messages), subjects(shown));
    // Nothing was asked of the server: the account is looked up before any request.
    EXPECT_TRUE(mail.log.isEmpty());
}

// The tap's refresh is deferred behind the running one; it waits for the run
// that serves it instead of looking at the old list and calling the message gone.
TEST_F(TapTest, ATapDuringARefreshWaitsForFetchedMailBeforeLooking)
{
    storeCountedAccounts({account(TestMailUsers::alice())});
    // The cached list lacks the tapped message, so a tap that looked too early would report it as
    // gone.
    storeCache(alice(), inbox, {message(QStringLiteral("Cached"), 1)});
    const QList<quint32> uids = seed(alice(), inbox, 2, QStringLiteral("Fresh"));
    auto running = mail.hold(Kind::fetch);
    started();
    ASSERT_TRUE(state().syncing);
    bool opened = false;
    // Spawned, not run to its end, because the tap cannot finish while the fetch is held. The
    // lambda works on opened and uids by reference, so the test has to wait for it before they go
    // out of scope.
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_openNotificationTarget(targetFor(alice(), uids.last()));
        opened = true;
    });
    // A pending refresh shows that the tap has missed in the cached list and queued its own run
    // behind the held one. Releasing the fetch earlier would not test the wait.
    ASSERT_TRUE(testutil::waitUntil([&] { return state().refreshPending; }));
    EXPECT_FALSE(opened);
    running->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return opened; }));
    EXPECT_TRUE(ui.snackBarTexts().isEmpty()) << str(ui.snackBarTexts().join(QLatin1Char(',')));
    ASSERT_TRUE(state().preview.has_value());
    EXPECT_EQ(state().preview->subject(), QStringLiteral("Fresh 2"));
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 2) << "the running refresh and the one the tap asked for";
}

TEST_F(TapTest, TapsBeforeTheAccountsAreKnownAreReplayedOnceTheLaterOfEachKind)
{
    const QList<quint32> uids = seed(TestMailUsers::carol().address, inbox, 2);
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob()), account(TestMailUsers::carol())});
    // Holding the read of the account list keeps the program at the point where a tap cannot yet
    // be matched to an account.
    auto accountsRead = store->holdWhen([](const FaultySecureStore::Call& call) {
        return call.operation == FaultySecureStore::Operation::read && call.key == SecureAccountVault::accountsKey;
    });
    // The start is not awaited here, since it cannot end while that read is held; it is awaited
    // after the release.
    make().start();
    ASSERT_TRUE(testutil::waitUntil([&] { return accountsRead->reached() > 0; }));
    // Two account taps, then two message taps. There is one slot for each kind and a later tap
    // replaces the earlier: Carol replaces Bob and the second message the first, while the message
    // taps leave the account slot alone.
    backend->click(mailNotificationPayload(bob(), {}));
    backend->click(mailNotificationPayload(TestMailUsers::carol().address, {}));
    MailNotificationMessage first{.mailboxPath = inbox, .uid = uids[0],
                                  .uidValidity = server().uidValidity(TestMailUsers::carol().address, inbox)};
    MailNotificationMessage second = first;
    second.uid = uids[1];
    backend->click(mailNotificationPayload(TestMailUsers::carol().address, first));
    backend->click(mailNotificationPayload(TestMailUsers::carol().address, second));
    time.settle();
    ASSERT_TRUE(state().pendingNotificationAccount.has_value());
    EXPECT_EQ(*state().pendingNotificationAccount, mailNotificationIdForAccount(TestMailUsers::carol().address));
    ASSERT_TRUE(state().pendingNotificationTarget.has_value());
    EXPECT_EQ(state().pendingNotificationTarget->uid, uids[1]);

    accountsRead->release();
    runTask(home->started());
    ASSERT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return !state().syncing && state().preview && state().preview->uid() == uids[1];
    }));
    EXPECT_EQ(home->activeAccount()->id(), TestMailUsers::carol().address);
    // No fetch for Bob: his tap was replaced, not queued to run before Carol's.
    EXPECT_EQ(mail.count(QStringLiteral("fetch ") + bob()), 0);
    // Both slots are emptied once they are served, so the taps are not replayed a second time.
    EXPECT_FALSE(state().pendingNotificationAccount.has_value());
    EXPECT_FALSE(state().pendingNotificationTarget.has_value());
}

TEST_F(TapTest, AStartLaunchedByAMessageNotificationShowsThatMessage)
{
    const QList<quint32> uids = seed(bob(), inbox, 3);
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    MailNotificationMessage launched{.mailboxPath = inbox, .uid = uids[0],
                                     .uidValidity = server().uidValidity(bob(), inbox)};
    // Set before the start: a program launched by a click gets the payload as its launch response
    // and not as a click event.
    backend->launch = DesktopNotificationResponse{{}, mailNotificationPayload(bob(), launched)};
    started();
    ASSERT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return !state().syncing && state().preview && state().preview->uid() == uids[0];
    }));
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_EQ(mail.count(QStringLiteral("fetch ") + alice()), 0) << "no ordinary first refresh";
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

}  // namespace
