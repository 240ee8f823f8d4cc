// The 60-second inbox check against Dovecot on virtual time, and its timer
// across focus changes, pauses and the tray.

#include "tests/home/home_fixture.h"

#include "tests/support/scoped_time_zone.h"
#include "widgets/add_account_page_controller.h"

namespace {

// Drives the periodic inbox check of the home controller by advancing a virtual clock, and judges
// it by the ordered log of mail calls, the notifications that reached the backend, the
// controller's state and the vault. A test seeds mailboxes, brings the controller up with
// restored() or started(), and then moves the clock by 60 s for each check. restored() must come
// before any counting, because it waits out the first refresh and empties the log. Log patterns
// such as "status " end in a space so that "status-end" lines are not counted with them.
const QString inbox = QStringLiteral("INBOX");

class InboxCheckTest : public HomeDovecotTest {
protected:
    // One tick of the check, waited for.
    void tick()
    {
        // The advance makes the timer due, and the wait lets the check's mail calls finish. A
        // failed assertion here leaves only this helper, so the calling test still runs on to its
        // own expectations.
        time.advance(60s);
        ASSERT_TRUE(settled());
    }
    // Started, with the restore's refresh over.
    void restored(const QList<MailAccount>& accounts)
    {
        storeCountedAccounts(accounts);
        started();
        // Not syncing could also be true before the refresh has begun, so a finished status read
        // has to be in the log as well.
        ASSERT_TRUE(testutil::waitUntil([&] {
            time.settle();
            return !state().syncing && mail.count(QStringLiteral("status-end")) >= 1;
        }));
        mail.log.clear();
    }
    // Matches a whole log line and gives its first place, or -1 when the line is absent.
    int position(const QString& line) const { return int(mail.log.indexOf(line)); }
};

TEST_F(InboxCheckTest, AccountsAreCheckedTwoAtATimeAndNewMailElsewhereIsNotified)
{
    const QList<TestMailUser> users = TestMailUsers::all();
    QList<MailAccount> accounts;
    for (const TestMailUser& user : users)
        accounts.append(account(user));
    // Seeded before the start, so the first refresh already knows this message and the check finds
    // the inbox unchanged.
    seed(alice(), inbox, 1);
    restored(accounts);

    tick();
    QStringList ids;
    for (const TestMailUser& user : users)
        ids.append(user.address);
    // Five accounts make the batches 0-1, 2-3 and 4. For batch 1, accounts 2 and 3 must each start
    // after both 0 and 1 have ended; for batch 2, the min() stops at account 4, which must start
    // after 2 and 3.
    for (int batch = 1; batch < 3; ++batch) {
        for (int i = batch * 2; i < std::min(batch * 2 + 2, 5); ++i) {
            for (int earlier = (batch - 1) * 2; earlier < batch * 2; ++earlier) {
                EXPECT_GT(position(QStringLiteral("status ") + ids[i]),
                          position(QStringLiteral("status-end ") + ids[earlier]))
                    << str(mail.log.join(QLatin1Char(',')));
            }
        }
    }
    // The first account's read ends only after the second one's has begun, which reads run one by
    // one could not give.
    EXPECT_GT(position(QStringLiteral("status-end ") + ids[0]), position(QStringLiteral("status ") + ids[1]))
        << "the two of a batch run at the same time";
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 0) << "an unchanged inbox is not fetched";

    // Bob, not shown, gets mail before the next tick.
    const quint32 uidNext = server().uidNext(bob(), inbox);
    seed(bob(), inbox, 1, QStringLiteral("For Bob"));
    tick();
    ASSERT_EQ(backend->shown.size(), 1);
    const DesktopNotification& shown = backend->shown.first();
    EXPECT_EQ(shown.id, mailNotificationIdForAccount(bob()));
    EXPECT_EQ(shown.title, newMailNotificationTitle(bob(), 1));
    EXPECT_EQ(shown.body, newMailNotificationBody(bob(), 1, QString(), QString()));
    // The notice is built from the status numbers without a fetch, so its payload has no message
    // to point to.
    EXPECT_FALSE(mailNotificationTargetFromPayload(shown.payload)->hasMessage());
    EXPECT_FALSE(mailNotificationOtpFromPayload(shown.payload).has_value());
    EXPECT_EQ(state().unreadCounts.value(bob()), 1);
    EXPECT_EQ(runTask(vault->readUnreadCounts()).value(bob()), 1);
    // The next UID was read before the seeding, and one new message moves it on by exactly one.
    EXPECT_EQ(runTask(vault->readInboxUidWatermarks()).value(bob()).uidNext, uidNext + 1);
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 0) << "only the shown inbox is ever refetched";
}

// A program started without accounts has no check to resume: adding the
// first account starts it, so new mail shows without a focus change.
TEST_F(InboxCheckTest, TheFirstAccountAddedStartsTheCheck)
{
    seed(alice(), inbox, 1, QStringLiteral("Before"));
    started();
    ASSERT_TRUE(state().accounts.isEmpty());
    EXPECT_FALSE(home->foregroundCheckRunning());

    ui.answerPage(addAccountPageName, account());
    runTask(home->_addAccount());
    ASSERT_TRUE(settled());
    ASSERT_EQ(subjects(state().messages), QStringList{QStringLiteral("Before 1")});
    EXPECT_TRUE(home->foregroundCheckRunning());

    seed(alice(), inbox, 1, QStringLiteral("After"));
    tick();
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("After 1"), QStringLiteral("Before 1")}));
    ASSERT_EQ(backend->shown.size(), 1);
    EXPECT_EQ(backend->shown.first().id, mailNotificationIdForAccount(alice()));

    // A second account finds the check running and leaves its rhythm alone.
    mail.log.clear();
    // The second account is added halfway between two ticks. Were the timer restarted by it, the
    // next check would come 90 s after the last tick and the count below would be 0.
    time.advance(30s);
    ui.answerPage(addAccountPageName, account(TestMailUsers::bob()));
    runTask(home->_addAccount());
    ASSERT_TRUE(settled());
    // Drops the status reads made by adding the account, so that only those of the tick are
    // counted.
    mail.log.clear();
    time.advance(30s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 2) << "60 s after the last tick, both accounts";
}

TEST_F(InboxCheckTest, TheShownInboxIsRefetchedAfterTenMinutesOrWhenItsNumbersChange)
{
    const QList<quint32> uids = seed(alice(), inbox, 2);
    restored({account()});
    for (int minute = 1; minute <= 9; ++minute)
        tick();
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 0) << "fetched 9 minutes ago and unchanged";
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 9);
    tick();
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 1) << "10 minutes";

    // Read elsewhere: the unread count changes without a new UID.
    server().addFlags(alice(), inbox, {uids.first()}, {QStringLiteral("\\Seen")});
    // Only one minute has passed since the last fetch, so the changed unread count alone must
    // cause this one.
    tick();
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 2);
    // The list runs from newest to oldest, so the first seeded UID is its last item.
    EXPECT_FALSE(state().messages.last().unread());
    EXPECT_EQ(state().unreadCounts.value(alice()), 1);
    // The refetch writes the stored list, and leaves the memory entry as the refresh made it.
    const auto stored = MailHomeController::mailCacheItems(*runTask(vault->readMailCache(alice(), inbox)));
    EXPECT_FALSE(stored->last().unread());
    const auto entry = home->folderMemory().read(MailHomeController::_folderMemoryKey(alice(), inbox));
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->items.last().unread());
}

TEST_F(InboxCheckTest, MutedAccountsAndQuietHoursGetNoNotificationButTheirCounts)
{
    // Quiet hours are given as minutes of the day. A fixed zone keeps the clock's start at 09:00,
    // minute 540, which lies between 480 and 600 wherever the test runs.
    ScopedTimeZone zone("UTC");
    struct Case {
        const char* what;
        MailSmartPreferences::Changes preferences;
        bool notified;
    };
    const QList<Case> cases{
        {"allowed", {}, true},
        {"muted", {.mutedAccounts = QStringList{bob()}}, false},
        // 09:00 at the virtual clock's start lies in a quiet window from 08:00 to 10:00.
        {"quiet hours", {.quietHoursEnabled = true, .quietStartMinute = 8 * 60, .quietEndMinute = 10 * 60}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the defaults, so the muted account of one case does not carry over
        // into the next.
        runTask(smartStore->save(MailSmartPreferences::defaults().copyWith(c.preferences)));
        backend->shown.clear();
        restored({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
        tick();  // the first check stores every watermark
        // Bob's messages from earlier cases stay in his mailbox, so the count is compared with its
        // value before the seeding and not with a fixed number.
        const int before = state().unreadCounts.value(bob());
        seed(bob(), inbox, 1, QString::fromLatin1(c.what));
        tick();
        EXPECT_EQ(backend->shown.size(), c.notified ? 1 : 0);
        EXPECT_EQ(state().unreadCounts.value(bob()), before + 1);
        // The watermark moves past the new message even when no notification was shown for it.
        EXPECT_EQ(runTask(vault->readInboxUidWatermarks()).value(bob()).uidNext, server().uidNext(bob(), inbox));
        home.reset();
    }
}

TEST_F(InboxCheckTest, ATickWhileAnOlderPageLoadsDoesNothing)
{
    seed(alice(), inbox, 60);
    restored({account()});
    // Holding the fetch keeps the older page loading while the tick comes due.
    auto older = mail.hold(Kind::fetch);
    spawn(home->_loadMore());
    ASSERT_TRUE(state().loadingOlder);
    time.advance(60s);
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 0);
    older->release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().messages.size(), 60);
    mail.log.clear();
    tick();
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 1) << "the next tick tries again";
}

// The gate is taken by value, so the coroutine's own frame keeps it alive while it is suspended,
// whatever becomes of the lambda that started it.
QCoro::Task<int> waitingDeletion(std::shared_ptr<KitCompletion> gate)
{
    co_await gate->wait();
    co_return 0;
}

TEST_F(InboxCheckTest, ATickWhileADeletionRunsDoesNothing)
{
    restored({account()});
    const auto gate = std::make_shared<KitCompletion>();
    bool ended = false;
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_runDeleting([gate](UiProgressReport) { return waitingDeletion(gate); });
        ended = true;
    });
    ASSERT_TRUE(state().deleting);
    time.advance(60s);
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 0);
    gate->complete();
    // The spawned coroutine writes to a local by reference, so it has to end before the test
    // returns.
    ASSERT_TRUE(testutil::waitUntil([&] { return ended; }));
    tick();
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 1) << "the next tick tries again";
}

// One unreachable status read ends after 8 s, so the check (and the refresh
// waiting behind it) does not hang on it.
TEST_F(InboxCheckTest, AStatusReadSlowerThanEightSecondsEndsThatAccountsCheck)
{
    restored({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    const int bobBefore = state().unreadCounts.value(bob());
    seed(alice(), inbox, 1);
    seed(bob(), inbox, 1);
    // This test never releases the hold, so only the 8 s limit can end Bob's read.
    auto slow = mail.hold(Kind::status, bob());
    time.advance(60s);
    ASSERT_TRUE(testutil::waitUntil([&] { return mail.count(QStringLiteral("status-end ") + alice()) == 1; }));
    EXPECT_TRUE(state().syncing);
    // A refresh asked for meanwhile waits for the check.
    bool refreshed = false;
    // Spawned and not waited for here, because the clock has to move on before the check, and the
    // refresh behind it, can finish.
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_refresh();
        refreshed = true;
    });
    EXPECT_TRUE(state().refreshPending);
    time.advance(8s);
    ASSERT_TRUE(testutil::waitUntil([&] { return refreshed; }));
    EXPECT_EQ(events(), QStringList{QStringLiteral("foreground_sync")});
    EXPECT_EQ(state().unreadCounts.value(alice()), 1);
    // Bob has a new message by now, but his status read did not succeed, so the old count stays.
    EXPECT_EQ(state().unreadCounts.value(bob()), bobBefore);
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 2) << "the check's refetch of the inbox, then the refresh";
}

TEST_F(InboxCheckTest, FocusReturnsDoNotPostponeTheCheckAndAPauseStopsIt)
{
    runTask(autoBackup->configure(1, QStringLiteral("a long enough passphrase")));
    restored({account()});
    // Takes reads of the interval key in the secure store as the number of backup attempts.
    const auto backupAttempts = [this] {
        int reads = 0;
        for (const FaultySecureStore::Call& call : store->calls(Op::read))
            reads += call.key == LocalAutoBackup::intervalKey ? 1 : 0;
        return reads;
    };
    const auto backupTried = [&](int attempts) {
        return testutil::waitUntil([&] { return backupAttempts() == attempts && !state().scheduledBackupRunning; });
    };
    ASSERT_TRUE(backupTried(1)) << "the start makes the due backup";

    // Hidden to the tray: the check goes on. Focus comes and goes every 20 s.
    window.requestClose();
    ASSERT_FALSE(window.isVisible());
    for (int i = 0; i < 2; ++i) {
        time.advance(20s);
        lifecycle.moveTo(MailLifecycleState::inactive);
        lifecycle.moveTo(MailLifecycleState::resumed);
        ASSERT_TRUE(backupTried(2 + i)) << "each resume tries the backup";
    }
    // 20 + 20 + 19 makes 59 s since the start, and the next second completes the 60. A timer
    // restarted by the second focus return would not be due until 100 s.
    time.advance(19s);
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 0);
    time.advance(1s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 1) << "60 s after the start, not after the last focus return";

    lifecycle.moveTo(MailLifecycleState::paused);
    EXPECT_FALSE(home->foregroundCheckRunning());
    // Five ticks would fit into this pause, yet the count stays at 1.
    time.advance(5min);
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 1);

    lifecycle.moveTo(MailLifecycleState::resumed);
    EXPECT_TRUE(home->foregroundCheckRunning());
    // The fourth attempt follows one at the start and two at the focus returns.
    ASSERT_TRUE(backupTried(4)) << "a due backup is tried at once";
    tick();
    // One more and not six: the checks missed during the pause are not made up for.
    EXPECT_EQ(mail.count(QStringLiteral("status ")), 2);
}

}  // namespace
