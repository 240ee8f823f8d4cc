// Flags, moves, deletion and Empty Trash against a real Dovecot.

#include "tests/integration/dovecot_service_fixture.h"

#include "data/mail/records/mail_folder_roles.h"

namespace {

using testutil::failureOf;

// Checks that the service acts on the message a record names and on no other. Tests seed folders,
// list them into MailItem records with items(), hand those records to the service, some of them
// altered by changed(), and then ask the server itself through messageCount and uidsWith what
// happened. Records are snapshots, valid for the UID and UIDVALIDITY they were listed with, so a
// listing has to come before the expunge or recreate that is meant to make it stale. DeletionLog
// gathers the confirmed identities and the progress pairs of a deletion.
const QString kChanged =
    QStringLiteral("This message changed on the server. Refresh the folder before modifying or moving it.");
// Expected when the record has no usable UID, absent or 0. kChanged is expected when there is a
// UID but the UIDVALIDITY is missing or different, or the UID has left the folder.
const QString kRefresh = QStringLiteral("Refresh this message before applying an action.");

// Edits a copy of the fields and builds a new record from it, so the listed record stays as it was
// and can be used again beside the altered one.
MailItem changed(const MailItem& item, std::function<void(MailItem::Fields&)> change)
{
    MailItem::Fields fields = item.fields();
    change(fields);
    return MailItem(std::move(fields));
}

class MailActionsOnDovecot : public DovecotServiceTest {};

TEST_F(MailActionsOnDovecot, ReadAndStarFlags)
{
    const QList<quint32> uids = seed(QStringLiteral("INBOX"), 2);
    const MailItem newest = items(QStringLiteral("INBOX")).front();
    // seed() gives the UIDs oldest first while items() lists newest first, so the front item of
    // two goes with uids[1].
    ASSERT_EQ(newest.uid(), qint64(uids[1]));

    runTask(service.setRead(account(), newest, true));
    runTask(service.setStarred(account(), newest, true));
    // The list holds one UID, which also shows that the older message was left alone.
    EXPECT_EQ(uidsWith(QStringLiteral("INBOX"), QStringLiteral("SEEN")), QList<quint32>{uids[1]});
    EXPECT_EQ(uidsWith(QStringLiteral("INBOX"), QStringLiteral("FLAGGED")), QList<quint32>{uids[1]});
    // "inbox" in any case is the inbox.
    runTask(service.setRead(account(), changed(newest, [](auto& f) { f.mailboxPath = QStringLiteral("Inbox"); }), false));
    // The record still describes the message as it was before the flags were set; changed flags do
    // not make it stale.
    runTask(service.setStarred(account(), newest, false));
    EXPECT_TRUE(uidsWith(QStringLiteral("INBOX"), QStringLiteral("SEEN")).isEmpty());
    EXPECT_TRUE(uidsWith(QStringLiteral("INBOX"), QStringLiteral("FLAGGED")).isEmpty());

    // Refused: without a UID nothing is opened (the account points nowhere).
    MailAccount::Fields nowhere = account().fields();
    // Nothing listens on this port, so an attempt to connect would fail with some other text than
    // kRefresh.
    nowhere.customImapPort = mailharness::refusedLoopbackPort();
    // Zero is tried beside an absent UID because IMAP UIDs start at 1.
    for (std::optional<qint64> uid : {std::optional<qint64>(), std::optional<qint64>(0)}) {
        const MailItem noUid = changed(newest, [uid](auto& f) { f.uid = uid; });
        EXPECT_EQ(textOf(failureOf(service.setRead(MailAccount(nowhere), noUid, true))), kRefresh);
        EXPECT_EQ(textOf(failureOf(service.moveMessage(MailAccount(nowhere), noUid, QStringLiteral("Archive")))),
                  kRefresh);
    }
    // No UIDVALIDITY on the record, a different one, or a UID that is gone.
    const MailItem older = items(QStringLiteral("INBOX")).back();
    // The record in older was listed before this, and its UIDVALIDITY still matches, so the
    // missing UID is the one reason left to refuse it.
    expunge(QStringLiteral("INBOX"), uids[0]);
    for (const MailItem& refused :
         {changed(newest, [](auto& f) { f.uidValidity.reset(); }),
          changed(newest, [](auto& f) { f.uidValidity = *f.uidValidity + 1; }), older}) {
        EXPECT_EQ(textOf(failureOf(service.setStarred(account(), refused, true))), kChanged);
        EXPECT_EQ(textOf(failureOf(service.moveMessage(account(), refused, QStringLiteral("Archive")))), kChanged);
    }
    // Both flags were cleared above, so a star here could only come from one of the refused calls.
    EXPECT_TRUE(uidsWith(QStringLiteral("INBOX"), QStringLiteral("FLAGGED")).isEmpty());
}

TEST_F(MailActionsOnDovecot, MoveToAnotherFolder)
{
    seed(QStringLiteral("INBOX"), 2);
    const MailItem moved = items(QStringLiteral("INBOX")).front();
    runTask(service.moveMessage(account(), moved, QStringLiteral("Archive")));
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("INBOX")), 1);
    const QList<MailItem> archived = items(QStringLiteral("Archive"));
    ASSERT_EQ(archived.size(), 1);
    // Compared by Message-ID because the message gets a new UID in the folder it moves to.
    EXPECT_EQ(archived[0].messageId(), moved.messageId());
    // The old record names nothing any more.
    EXPECT_EQ(textOf(failureOf(service.moveMessage(account(), moved, QStringLiteral("Archive")))), kChanged);
}

TEST_F(MailActionsOnDovecot, DeleteToTrashThenInsideTrash)
{
    seed(QStringLiteral("INBOX"), 3);
    const QList<MailItem> inbox = items(QStringLiteral("INBOX"));
    DeletionLog log;
    // The same message twice counts once.
    EXPECT_EQ(runTask(service.deleteMessages(account(), inbox + QList<MailItem>{inbox[0]}, log.onDeleted(),
                                             log.onProgress())),
              3);
    // The total is the length of the list passed in, 4 with the repeat, while the count done stops
    // at the 3 distinct messages. The last pair is therefore {3, 4} and not {4, 4}.
    EXPECT_EQ(log.progress, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
    EXPECT_EQ(log.deleted.size(), 3);
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("INBOX")), 0);
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 3);

    // Inside Trash: removed for good, and only that UID is expunged.
    const QList<MailItem> trash = items(QStringLiteral("Trash"));
    ASSERT_EQ(trash.size(), 3);
    // A second message in Trash is marked \Deleted, as another client might leave it. A plain
    // EXPUNGE would take it along and leave 1 message instead of 2.
    const quint32 flaggedElsewhere = quint32(*trash[1].uid());
    server().addFlags(alice(), QStringLiteral("Trash"), {flaggedElsewhere}, {QStringLiteral("\\Deleted")});
    EXPECT_EQ(runTask(service.deleteMessages(account(), {trash[0]})), 1);
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 2);
    EXPECT_EQ(uidsWith(QStringLiteral("Trash"), QStringLiteral("DELETED")), QList<quint32>{flaggedElsewhere});
    // An empty list is no error: it gives 0.
    EXPECT_EQ(runTask(service.deleteMessages(account(), {})), 0);
}

TEST_F(MailActionsOnDovecot, GoneAndStaleRecords)
{
    // UIDs run oldest first, so uids[3], expunged below, belongs to inbox[0].
    const QList<quint32> uids = seed(QStringLiteral("INBOX"), 4);
    const QList<MailItem> inbox = items(QStringLiteral("INBOX"));  // newest first: 4, 3, 2, 1
    // Deleted meanwhile by another connection: counted and confirmed, nothing sent for it.
    expunge(QStringLiteral("INBOX"), uids[3]);
    DeletionLog log;
    EXPECT_EQ(runTask(service.deleteMessages(account(), {inbox[0]}, log.onDeleted(), log.onProgress())), 1);
    EXPECT_EQ(log.deleted, QStringList{inbox[0].identity()});
    EXPECT_EQ(log.progress, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
    // The message counted above was already gone, so nothing may have arrived in Trash for it.
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 0);

    // A record restored from an old store, without UID: matched by Message-ID and
    // sender among the newest messages; one whose Message-ID is on no message is
    // left out of the deletion and of the count.
    const MailItem restored = changed(inbox[1], [](auto& f) {
        // With both fields gone, the record can no longer be found by number.
        f.uid.reset();
        f.uidValidity.reset();
    });
    const MailItem unknown = changed(restored, [](auto& f) { f.messageId = QStringLiteral("<nobody@seed.test>"); });
    DeletionLog staleLog;
    EXPECT_EQ(runTask(service.deleteMessages(account(), {restored, unknown}, staleLog.onDeleted(),
                                             staleLog.onProgress())),
              1);
    // The identity expected is that of inbox[1], the full record with its UID, although the record
    // passed in had none.
    EXPECT_EQ(staleLog.deleted, QStringList{inbox[1].identity()});
    // The total covers both records passed in, but only one was found and deleted, so progress
    // ends at 1 of 2.
    EXPECT_EQ(staleLog.progress.back(), std::make_pair(1, 2));
    // Of the 4 seeded, one was expunged and one has just gone to Trash.
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("INBOX")), 2);
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 1);

    // Two messages with one Message-ID: a stale record of it is ambiguous and left out.
    SeedMessage twin;
    twin.messageId = QStringLiteral("<twin@seed.test>");
    mailseed::appendMessages(server(), alice(), QStringLiteral("INBOX"), {twin, twin});
    const MailItem twinRecord = changed(items(QStringLiteral("INBOX")).front(), [](auto& f) { f.uid.reset(); });
    EXPECT_EQ(runTask(service.deleteMessages(account(), {twinRecord})), 0);
    // The 2 messages left from before plus the 2 twins: neither twin was picked by guesswork.
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("INBOX")), 4);
}

TEST_F(MailActionsOnDovecot, FolderRenumberedSinceTheRecordsWereFetched)
{
    const QString work = QStringLiteral("Work");
    seed(work, 3);
    const QList<MailItem> before = items(work);
    // Read before the folder is recreated, to compare with the new value below.
    const quint32 oldValidity = server().uidValidity(alice(), work);
    recreate(work);
    seed(work, 2);  // messages 1 and 2 again, with their Message-IDs
    // If the folder kept its UIDVALIDITY, the old records would still look current and the checks
    // below would prove nothing.
    ASSERT_NE(server().uidValidity(alice(), work), oldValidity);

    // before[1] is message 2, whose Message-ID is in the new folder again. A flag change is
    // refused all the same, whereas the deletion below finds messages 1 and 2 again.
    EXPECT_EQ(textOf(failureOf(service.setRead(account(), before[1], true))), kChanged);
    DeletionLog log;
    // Message 3 is no longer there: it is neither counted nor confirmed.
    EXPECT_EQ(runTask(service.deleteMessages(account(), before, log.onDeleted(), log.onProgress())), 2);
    EXPECT_EQ(log.deleted.size(), 2);
    // Confirmed identities start with the folder, a bar and the new UIDVALIDITY, so they name the
    // messages found now and not the outdated records.
    for (const QString& identity : log.deleted)
        EXPECT_TRUE(identity.startsWith(work + u'|' + QString::number(server().uidValidity(alice(), work))))
            << identity.toStdString();
    EXPECT_EQ(server().messageCount(alice(), work), 0);
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 2);
}

TEST_F(MailActionsOnDovecot, EmptyTrashOfAHundredAndTwenty)
{
    seed(QStringLiteral("Trash"), 120);
    DeletionLog log;
    EXPECT_EQ(runTask(service.emptyTrash(account(), QStringLiteral("Trash"), log.onDeleted(), log.onProgress())), 120);
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 0);
    EXPECT_EQ(log.deleted.size(), 120);
    // Stops the test here if no progress was reported, since front() and back() on an empty vector
    // are undefined.
    ASSERT_FALSE(log.progress.empty());
    EXPECT_EQ(log.progress.front(), std::make_pair(0, 120));
    EXPECT_EQ(log.progress.back(), std::make_pair(120, 120));
    // Progress has to pass through 50 and 100, the ends of the two full batches; the remaining 20
    // bring it to 120.
    for (const auto& batchEnd : {std::make_pair(50, 120), std::make_pair(100, 120)})
        EXPECT_NE(std::find(log.progress.begin(), log.progress.end(), batchEnd), log.progress.end());

    // Emptying a Trash that is already empty succeeds with 0, and empty callbacks are accepted.
    EXPECT_EQ(runTask(service.emptyTrash(account(), QStringLiteral("Trash"), {}, {})), 0);
}

// A user's own folders named like a Trash never receive deletions, and Empty
// Trash removes inside the Trash it was given.
TEST_F(MailActionsOnDovecot, FoldersNamedLikeATrash)
{
    const QString clientsBin = QStringLiteral("Clients/Bin");
    const QString bin = QStringLiteral("Bin");
    seed(clientsBin, 2, QStringLiteral("Client"));
    seed(bin, 1, QStringLiteral("Binned"));
    seed(QStringLiteral("INBOX"), 2);
    const QList<MailFolder> folders = runTask(service.listFolders(account()));
    const auto trash = findTrashMailFolder(folders);
    // Bin and Clients/Bin exist as well at this point, so the lookup has real rivals to pass over.
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->path, QStringLiteral("Trash"));
    EXPECT_TRUE(trash->isTrash);

    EXPECT_EQ(runTask(service.deleteMessages(account(), items(QStringLiteral("INBOX")))), 2);
    // From a second Trash-named folder into the Trash.
    EXPECT_EQ(runTask(service.deleteMessages(account(), items(bin))), 1);
    // Two from INBOX and one from Bin make 3. Bin is treated as an ordinary source here: its
    // message is moved to Trash and not removed for good.
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 3);
    EXPECT_EQ(server().messageCount(alice(), clientsBin), 2);
    EXPECT_EQ(server().messageCount(alice(), bin), 0);

    // Expected for a nested folder named like a Trash, an ordinary folder and a blank path.
    // INBOX/Trash further down gets a different text, because the trouble there is that the server
    // has no such folder.
    const QString notVerified = QStringLiteral("Empty Trash can only operate on a verified Trash folder.");
    for (const QString& refused : {clientsBin, QStringLiteral("Archive"), QStringLiteral(" ")})
        EXPECT_EQ(textOf(failureOf(service.emptyTrash(account(), refused, {}, {}))), notVerified)
            << refused.toStdString();
    EXPECT_EQ(textOf(failureOf(service.emptyTrash(account(), QStringLiteral("INBOX/Trash"), {}, {}))),
              QStringLiteral("Trash folder not found on the server."));
    EXPECT_EQ(server().messageCount(alice(), clientsBin), 2);

    // The 3 messages are the ones counted in Trash above; the refused calls in between removed
    // none of them.
    EXPECT_EQ(runTask(service.emptyTrash(account(), QStringLiteral("Trash"), {}, {})), 3);
    EXPECT_EQ(server().messageCount(alice(), QStringLiteral("Trash")), 0);
    EXPECT_EQ(server().messageCount(alice(), clientsBin), 2);
    EXPECT_EQ(server().messageCount(alice(), bin), 0);
}

}  // namespace
