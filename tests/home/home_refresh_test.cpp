// The refresh cycle against Dovecot: paging, new mail, retries on virtual
// time, and what happens when the user or the status read does not wait.

#include "tests/home/home_fixture.h"

#include "data/mail/service/friendly_mail_error.h"

namespace {

const QString inbox = QStringLiteral("INBOX");

TEST_F(HomeDovecotTest, OlderPagesLoadFiftyAtATimeThenAFullRefreshRuns)
{
    seed(alice(), inbox, 120);
    storeCountedAccounts({account()});
    started();
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().messages.size(), 50);
    EXPECT_EQ(state().totalCount, 120);
    EXPECT_TRUE(state().hasMore);
    EXPECT_EQ(home->_loadMoreMessagesButton().label, QStringLiteral("Load more emails (50 of 120)"));

    // Far from the end nothing loads; near it the next page does.
    home->_loadMoreWhenNearBottom(true, 400);
    EXPECT_FALSE(state().loadingOlder);
    // The call starts the load without a wait for it, so loadingOlder and the disabled button can
    // be read before the page lands. The trigger distance lies somewhere from 100 up to below 400.
    home->_loadMoreWhenNearBottom(true, 100);
    EXPECT_TRUE(state().loadingOlder);
    EXPECT_EQ(home->_loadMoreMessagesButton().label, QStringLiteral("Loading older emails…"));
    EXPECT_FALSE(home->_loadMoreMessagesButton().enabled);
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().messages.size(), 100);
    EXPECT_EQ(state().loadedCount, 100);
    EXPECT_TRUE(state().hasMore);

    mail.log.clear();
    runTask(home->_loadMore());
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().messages.size(), 120);
    EXPECT_EQ(state().loadedCount, 120);
    EXPECT_FALSE(state().hasMore);
    EXPECT_EQ(state().messages.first().subject(), QStringLiteral("Message 120"));
    EXPECT_EQ(state().messages.last().subject(), QStringLiteral("Message 1"));
    // An entry holds the account, the folder, the count asked for and the offset. "50 100" asks
    // for up to 50 messages after the first 100 and gets the last 20; "120 0" then reads the grown
    // list again from the top.
    EXPECT_EQ(mail.log.filter(QStringLiteral("fetch ")),
              (QStringList{QStringLiteral("fetch alice@example.test INBOX 50 100"),
                           QStringLiteral("fetch alice@example.test INBOX 120 0")}));
    // Memory and store hold the whole list, so a switch back shows all of it.
    const auto entry = home->folderMemory().read(MailHomeController::_folderMemoryKey(alice(), inbox));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->items.size(), 120);
    EXPECT_EQ(entry->loadedCount, 120);
}

TEST_F(HomeDovecotTest, AnOlderPageThatRepeatsShownMessagesAddsOnlyNewOnes)
{
    seed(alice(), inbox, 120);
    storeCountedAccounts({account()});
    started();
    ASSERT_TRUE(settled());
    // Ten more arrive: the page after the first 50 now starts with ten already shown.
    seed(alice(), inbox, 10, QStringLiteral("Late"));
    // With ten newer messages on top, offset 50 now points at Message 80. The page runs from 80
    // down to 31, of which 80 to 71 are on screen already, so 40 are added: 50 + 40 = 90.
    runTask(home->_loadMore());
    EXPECT_EQ(state().messages.size(), 90);
    // loadedCount measures how far down the server's list the pages have reached, here 50 + 50,
    // and not how many rows are shown. The two part as soon as a page repeats messages.
    EXPECT_EQ(state().loadedCount, 100) << "the whole page counts";
    EXPECT_EQ(state().totalCount, 130);
    EXPECT_TRUE(state().hasMore);
    QSet<QString> identities;
    for (const MailItem& item : state().messages)
        identities.insert(item.identity());
    EXPECT_EQ(identities.size(), 90);
    EXPECT_EQ(state().messages.last().subject(), QStringLiteral("Message 31"));
}

// A refresh asked for while an older page loads waits for it and then runs
// once, with the grown count; a page that comes back empty ends the paging.
TEST_F(HomeDovecotTest, ARefreshWaitsForTheOlderPageAndAnEmptyPageEndsPaging)
{
    seed(alice(), inbox, 60);
    storeCountedAccounts({account()});
    started();
    ASSERT_TRUE(settled());
    mail.log.clear();
    // The hold keeps the next fetch open until release(), which gives the test a stable moment in
    // which the older page is still loading.
    auto older = mail.hold(Kind::fetch);
    // Spawned and not run to its end: the load cannot finish before release() further down, so
    // runTask would wait here for something a later line does.
    spawn(home->_loadMore());
    ASSERT_TRUE(state().loadingOlder);
    bool refreshed = false;
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_refresh();
        refreshed = true;
    });
    // The request is noted as pending and not begun: syncing stays false and the log holds just
    // the older page's fetch.
    EXPECT_TRUE(state().refreshPending);
    EXPECT_FALSE(state().syncing);
    EXPECT_EQ(mail.log.filter(QStringLiteral("fetch ")), QStringList{QStringLiteral("fetch %1 INBOX 50 50").arg(alice())});
    older->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return refreshed; }));
    ASSERT_TRUE(settled());
    // The older page brings the last 10 of 60, which by itself calls for a full fetch, and the
    // waiting refresh wants one too. Both are met by the same fetch of 60 from offset 0; a refresh
    // begun too early would have asked for 50.
    EXPECT_EQ(mail.log.filter(QStringLiteral("fetch ")),
              (QStringList{QStringLiteral("fetch %1 INBOX 50 50").arg(alice()),
                           QStringLiteral("fetch %1 INBOX 60 0").arg(alice())}));
    EXPECT_EQ(state().messages.size(), 60);

    // The server says more remain but gives none: paging ends there.
    seed(alice(), inbox, 5, QStringLiteral("Late"));
    // Fetches 60 of the 65 messages now on the server, so hasMore turns true again and _loadMore
    // has something to ask for.
    runTask(home->_refresh());
    ASSERT_TRUE(state().hasMore);
    // Queues a ready answer for the next fetch: no items, but a total of 65. It plays a server
    // whose count and content disagree.
    mail.nextPages.append(MailFetchPage{.items = {}, .totalCount = 65});
    mail.log.clear();
    runTask(home->_loadMore());
    EXPECT_EQ(state().loadedCount, 60);
    ASSERT_TRUE(settled());
    // The total of 65 alone would keep hasMore true, and offset 60 could be asked for again
    // without end. The empty page closes the paging, and the full fetch that follows the end of a
    // list runs as it does after a real last page.
    EXPECT_EQ(mail.log.filter(QStringLiteral("fetch ")),
              (QStringList{QStringLiteral("fetch %1 INBOX 50 60").arg(alice()),
                           QStringLiteral("fetch %1 INBOX 60 0").arg(alice())}))
        << "no more pages, so the whole list is fetched again";
}

TEST_F(HomeDovecotTest, MailThatArrivesIsCountedWatermarkedAndNotified)
{
    seed(alice(), inbox, 2);
    storeCountedAccounts({account()});
    // Replaces the search for one-time codes: a subject with "code" in it gives 482913 and others
    // give nothing, so the payload check at the end knows which digits to expect.
    findCode = [](QString subject, QString) -> std::optional<QString> {
        return subject.contains(QLatin1String("code")) ? std::optional<QString>(QStringLiteral("482913")) : std::nullopt;
    };
    started();
    ASSERT_TRUE(settled());
    // The first run has no watermark to compare with: no notice.
    EXPECT_TRUE(backend->shown.isEmpty());
    const quint32 uidNext = server().uidNext(alice(), inbox);
    EXPECT_EQ(state().uidWatermarks.value(alice()).uidNext, uidNext);

    // Appended after a default message, so it gets UID uidNext + 1 and is the newer of the two.
    // The notification has to open this one, although two messages arrived.
    SeedMessage first;
    first.subject = QStringLiteral("Your sign-in code");
    first.from = QStringLiteral("Acme <login@acme.test>");
    mailseed::appendMessages(server(), alice(), inbox, {SeedMessage{}, first});
    runTask(home->_refresh());
    EXPECT_EQ(state().unreadCounts.value(alice()), 4);
    const InboxUidWatermarks stored = runTask(vault->readInboxUidWatermarks());
    EXPECT_EQ(stored.value(alice()).uidNext, uidNext + 2);
    EXPECT_EQ(runTask(vault->readUnreadCounts()).value(alice()), 4);
    ASSERT_EQ(backend->shown.size(), 1);
    const DesktopNotification& shown = backend->shown.first();
    EXPECT_EQ(shown.id, mailNotificationIdForAccount(alice()));
    EXPECT_EQ(shown.title, newMailNotificationTitle(alice(), 2));
    EXPECT_TRUE(shown.body.contains(QLatin1String("Your sign-in code")));
    const auto target = mailNotificationTargetFromPayload(shown.payload);
    // Both parts must hold before uid is read: the payload has to parse, and it has to name a
    // message and not just an account.
    ASSERT_TRUE(target && target->hasMessage());
    EXPECT_EQ(target->uid, uidNext + 1);
    EXPECT_EQ(mailNotificationOtpFromPayload(shown.payload), QStringLiteral("482913"));

    // Nothing new: nothing shown.
    runTask(home->_refresh());
    EXPECT_EQ(backend->shown.size(), 1);
}

// The retry timers run on virtual time, so the test steps to one second before a retry is due,
// checks that nothing was fetched, and then takes the last second.
TEST_F(HomeDovecotTest, ATransientFailureRetriesAfter15Then30Then60Seconds)
{
    storeCountedAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    storeCache(QStringLiteral("ann@example.test"), inbox, {message(QStringLiteral("Saved"), 1)});
    started();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(state().error.has_value());
    EXPECT_EQ(subjects(state().messages), QStringList{QStringLiteral("Saved")}) << "saved mail stays below the card";
    EXPECT_TRUE(home->retryScheduled());
    EXPECT_EQ(state().retryAttempts, 1);

    // Pairs the delay of the retry now pending with the attempt count expected once that retry has
    // failed too and the following one is scheduled: after 15 s the count is 2, after a further 30
    // s it is 3.
    for (const auto& [delay, attempts] : QList<std::pair<std::chrono::seconds, int>>{{15s, 2}, {30s, 3}}) {
        const int before = mail.count(QStringLiteral("fetch "));
        time.advance(delay - 1s);
        EXPECT_EQ(mail.count(QStringLiteral("fetch ")), before) << "not before " << delay.count() << " s";
        time.advance(1s);
        // The failed fetch has to finish before time moves on, since it is what arms the next
        // retry.
        ASSERT_TRUE(settled());
        EXPECT_EQ(mail.count(QStringLiteral("fetch ")), before + 1);
        EXPECT_EQ(state().retryAttempts, attempts);
        EXPECT_TRUE(home->retryScheduled());
    }
    // The last retry stands outside the loop because it ends differently: its failure schedules
    // nothing more.
    const int before = mail.count(QStringLiteral("fetch "));
    time.advance(59s);
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), before) << "not before 60 s";
    time.advance(1s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), before + 1);
    EXPECT_FALSE(home->retryScheduled()) << "three retries, then it stops";
    EXPECT_EQ(events().count(QStringLiteral("mail_refresh")), 4);

    // A refresh the user asks for starts the count again.
    runTask(home->_refresh());
    EXPECT_EQ(state().retryAttempts, 1);
    EXPECT_TRUE(home->retryScheduled());
}

// Each word of a network failure alone makes it one to retry, in any case.
TEST(HomeRetryRule, EveryNetworkWordAloneCountsAndNothingElseDoes)
{
    // The texts vary the letter case, as in "Timed Out". The last two must not match: a wrong
    // password will not mend itself by waiting, and "timed" without "out" is not enough.
    const struct {
        const char* text;
        bool transient;
    } cases[] = {
        {"The connection Timed Out.", true},
        {"Read timeout", true},
        {"Could not contact the server", true},
        {"Connection refused", true},
        {"Host unreachable", true},
        {"The hostname could not be resolved", true},
        {"Failed host lookup", true},
        {"SocketException: reset by peer", true},
        {"Network is unreachable", true},
        {"Check the password.", false},
        {"The server timed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MailHomeController::_isTransientMailNetworkFailure(
                      std::make_exception_ptr(MailConnectionException(QString::fromLatin1(c.text)))),
                  c.transient);
    }
    EXPECT_FALSE(MailHomeController::_isTransientMailNetworkFailure(nullptr));
    // The word "timeout" occurs here just in the server's name, which is passed as the second
    // argument as well. A host that happens to be called that must not turn a refused login into a
    // failure to retry.
    EXPECT_FALSE(MailHomeController::_isTransientMailNetworkFailure(std::make_exception_ptr(MailConnectionException(
        QStringLiteral("Login refused by timeout.example.net:993"), QStringLiteral("timeout.example.net:993")))));
}

TEST_F(HomeDovecotTest, OnlyNetworkFailuresAreRetriedAndOnlyForTheShownFolder)
{
    storeCountedAccounts({account()});
    started();
    ASSERT_TRUE(settled());

    // A set failFetches makes the fetches fail with this exception until it is cleared. The text
    // has no network word, so the message is shown and no retry is scheduled.
    mail.failFetches = std::make_exception_ptr(MailConnectionException(QStringLiteral("Check the password.")));
    runTask(home->_refresh());
    EXPECT_EQ(state().error, QStringLiteral("Check the password."));
    EXPECT_FALSE(home->retryScheduled());

    // A retry that falls due after the user opened another folder lapses (a
    // folder held in memory opens without a refresh, which would cancel it).
    mail.failFetches = nullptr;
    const MailFolder sent{.displayName = QStringLiteral("Sent"), .path = QStringLiteral("Sent")};
    // Opening Sent once puts it in memory. The later switch to it then needs no fetch, which would
    // cancel the retry and leave nothing to prove.
    runTask(home->_selectFolder(sent));
    runTask(home->_selectFolder(MailFolder{.displayName = QStringLiteral("Inbox"), .path = inbox}));
    mail.failFetches = std::make_exception_ptr(TimeoutException(QStringLiteral("IMAP response"), 25s));
    runTask(home->_refresh());
    ASSERT_TRUE(home->retryScheduled());
    mail.failFetches = nullptr;
    runTask(home->_selectFolder(sent));
    mail.log.clear();
    time.advance(15s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 0);
    EXPECT_FALSE(home->retryScheduled());
}

TEST_F(HomeDovecotTest, TwoRequestsDuringARefreshRunOneMoreAndBothWaitForIt)
{
    seed(alice(), inbox, 1);
    storeCountedAccounts({account()});
    started();
    ASSERT_TRUE(settled());
    auto first = mail.hold(Kind::fetch);
    bool firstDone = false;
    bool secondDone = false;
    bool thirdDone = false;
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_refresh();
        firstDone = true;
    });
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_refresh();
        secondDone = true;
    });
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_refresh();
        thirdDone = true;
    });
    EXPECT_TRUE(state().refreshPending);
    // Has to be in place before the first fetch is released, because the follow-up run begins when
    // the first one ends and its fetch would slip through.
    auto second = mail.hold(Kind::fetch);
    first->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return firstDone && second->reached; }));
    EXPECT_FALSE(secondDone) << "a deferred request ends with the run that serves it";
    second->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return secondDone && thirdDone; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 3) << "the start's, the first request's and one more";
    EXPECT_FALSE(state().refreshPending);
}

// The fetch ends after the user moved to another account: that account's
// folder is stored and kept in memory, but the screen keeps what it shows.
TEST_F(HomeDovecotTest, ARefreshWhoseAccountWasSwitchedAwayStoresItsListButShowsNothing)
{
    seed(alice(), inbox, 3, QStringLiteral("Alice"));
    seed(bob(), inbox, 1, QStringLiteral("Bob"));
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    auto aliceFetch = mail.hold(Kind::fetch, alice());
    started();
    ASSERT_TRUE(testutil::waitUntil([&] { return aliceFetch->reached; }));
    // A notification tap for Bob switches the shown account meanwhile.
    spawn(home->_openNotificationAccount(mailNotificationIdForAccount(bob())));
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_TRUE(state().loading);

    // Alice's page lands while Bob is shown; her cycle then waits for her inbox status.
    auto aliceStatus = mail.hold(Kind::status, alice());
    // The status hold is set first, so Alice's cycle stops right after its page was handled and
    // the state between the two can be checked.
    aliceFetch->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return aliceStatus->reached; }));
    EXPECT_TRUE(home->folderMemory().read(MailHomeController::_folderMemoryKey(alice(), inbox)).has_value());
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_TRUE(state().messages.isEmpty()) << "Alice's page is not shown as Bob's";
    EXPECT_TRUE(state().loading);
    aliceStatus->release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_EQ(subjects(state().messages), QStringList{QStringLiteral("Bob 1")});
    const auto stored = runTask(vault->readMailCache(alice(), inbox));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(MailHomeController::mailCacheItems(*stored)->size(), 3);
}

TEST_F(HomeDovecotTest, AStatusReadSlowerThanEightSecondsStillShowsThePage)
{
    seed(alice(), inbox, 2);
    storeCountedAccounts({account()});
    started();
    ASSERT_TRUE(settled());
    const UnreadCounts countsBefore = runTask(vault->readUnreadCounts());
    const InboxUidWatermarks marksBefore = runTask(vault->readInboxUidWatermarks());
    seed(alice(), inbox, 1, QStringLiteral("New"));

    // This hold is not released, so the cycle can end only through the time limit on the status
    // read.
    auto status = mail.hold(Kind::status);
    spawn(home->_refresh());
    ASSERT_TRUE(testutil::waitUntil([&] { return status->reached; }));
    EXPECT_EQ(state().messages.first().subject(), QStringLiteral("New 1")) << "the page is shown before the status";
    EXPECT_TRUE(state().syncing);
    time.advance(8s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(events(), QStringList{QStringLiteral("inbox_metadata")});
    EXPECT_EQ(state().unreadCounts.value(alice()), countsBefore.value(alice()));
    // The marks stay where they were, so a later status read can still tell that the new message
    // came after them.
    EXPECT_EQ(runTask(vault->readInboxUidWatermarks()), marksBefore);
    EXPECT_TRUE(backend->shown.isEmpty());
}

TEST_F(HomeDovecotTest, FoldersFromMemoryNeedNoServerAndAVanishedFolderGivesWayToTheInbox)
{
    server().createFolder(alice(), QStringLiteral("Work"));
    seed(alice(), QStringLiteral("Work"), 2, QStringLiteral("Work"));
    seed(alice(), inbox, 1);
    storeCountedAccounts({account()});
    storeCache(alice(), QStringLiteral("Archive"), {message(QStringLiteral("Archived"), 7, QStringLiteral("Archive"))});
    started();
    ASSERT_TRUE(settled());

    // Only stored: shown at once, then refreshed from the server.
    auto fetch = mail.hold(Kind::fetch);
    spawn(home->_selectFolder(MailFolder{.displayName = QStringLiteral("Archive"), .path = QStringLiteral("Archive")}));
    ASSERT_TRUE(testutil::waitUntil([&] { return fetch->reached; }));
    EXPECT_EQ(subjects(state().messages), QStringList{QStringLiteral("Archived")});
    EXPECT_FALSE(state().loading);
    fetch->release();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(state().messages.isEmpty()) << "the server's Archive is empty";

    runTask(home->_selectFolder(MailFolder{.displayName = QStringLiteral("Work"), .path = QStringLiteral("Work")}));
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().messages.size(), 2);
    // Held in memory: no request at all.
    mail.log.clear();
    runTask(home->_selectFolder(MailFolder{.displayName = QStringLiteral("Inbox"), .path = inbox}));
    runTask(home->_selectFolder(MailFolder{.displayName = QStringLiteral("Work"), .path = QStringLiteral("Work")}));
    EXPECT_TRUE(mail.log.isEmpty()) << str(mail.log.join(QLatin1Char(',')));
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("Work 2"), QStringLiteral("Work 1")}));

    // Work goes away on the server: the folder list puts the inbox back, the list stays until the next fetch.
    server().doveadm({QStringLiteral("mailbox"), QStringLiteral("delete"), QStringLiteral("-u"), alice(),
                      QStringLiteral("Work")});
    // Work is no longer in the fetched list, so the path falls back to the inbox and the counts to
    // their starting values, 0 in total and 50 to load. The two rows of Work remain, since loading
    // folders fetches no mail.
    runTask(home->_loadFolders());
    EXPECT_EQ(state().folderPath, inbox);
    EXPECT_EQ(state().totalCount, 0);
    EXPECT_EQ(state().loadedCount, 50);
    EXPECT_EQ(state().messages.size(), 2);
}

}  // namespace
