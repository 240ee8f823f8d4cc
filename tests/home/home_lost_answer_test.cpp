// A move or deletion whose answer the connection lost, against a scripted
// server that does it (or not) and then cuts the connection: the refresh
// after it tells what happened, and only a move it does not prove is told
// as a failure.

#include "tests/home/home_fixture.h"

#include "data/mail/service/friendly_mail_error.h"
#include "main/mail_home_pages.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/test_ca.h"
#include "widgets/mail_detail_controller.h"

namespace {

// Runs the home screen's moves, deletions and paging over real connections to a scripted server on
// the local host. The string helpers each build one or more whole sessions, from login to logout
// or cut, and a case joins them in the order the client must open them: the folder list at start,
// the action's own sessions, then the refresh. The fixture shows an Inbox page handed over without
// the server, so the script and that page have to agree on UIDs 11 and 12 and on UIDVALIDITY 9.
// Cases of one test share the fixture, so each ends by stopping the home screen and clearing the
// stored values and the mail log.
const QString inbox = QStringLiteral("INBOX");

// The address and password here must equal those in accountOn(), since the client's LOGIN line is
// compared with this text. The greeting announces MOVE and UIDPLUS, which go with the UID MOVE
// commands and COPYUID responses scripted below. LOGIN takes tag a1, so what follows in any
// session starts at a2.
QString login()
{
    return QStringLiteral("S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN MOVE UIDPLUS] ready\n"
                          "C: a1 LOGIN \"me@example.com\" \"secret\"\nS: a1 OK Logged in\n");
}

// `tag` is the next free command number of the session, one above its last command: 3 after a LIST
// or a bare SELECT, 4 after a FETCH. The closing X ends the connection, so the next text joined on
// belongs to a new session.
QString logout(int tag) { return QStringLiteral("C: a%1 LOGOUT\nS: * BYE bye\nS: a%1 OK done\nX\n").arg(tag); }

QString folderList()
{
    return login() + QStringLiteral(R"(C: a2 LIST "" "*"
S: * LIST (\HasNoChildren) "/" INBOX
S: * LIST (\HasNoChildren \Archive) "/" Archive
S: * LIST (\HasNoChildren \Junk) "/" Junk
S: * LIST (\HasNoChildren \Trash) "/" Trash
S: * LIST (\HasNoChildren) "/" Work
S: a2 OK done
)") + logout(3);
}

// The default UIDVALIDITY is the one listed() gives its messages; another value makes the folder
// count as renumbered. Both uses of %1 are filled by the first arg(), so the answer carries the
// command's own tag.
QString selectInbox(int tag, int exists, int uidValidity = 9)
{
    return QStringLiteral("C: a%1 SELECT \"INBOX\"\nS: * %2 EXISTS\nS: * OK [UIDVALIDITY %3] ok\nS: a%1 OK done\n")
        .arg(tag)
        .arg(exists)
        .arg(uidValidity);
}

// The session of a move of `uid` (12 or 11, the Inbox's messages 2 and 1) to
// `folder`; with `done` the server moves it, and either way the connection
// ends before the tagged answer.
QString moveCut(const QString& folder, bool done, int uid = 12)
{
    // EXPUNGE names a message by its sequence number, not its UID, hence uid - 10: UID 12 is
    // message 2 and UID 11 is message 1. With `done` the client may see COPYUID and EXPUNGE but
    // never "a4 OK"; without it, nothing at all comes back after the UID MOVE. The folder's name
    // is filled in before the UID, so it must hold no % placeholder.
    return login() + selectInbox(2, 2)
           + QStringLiteral("C: a3 UID SEARCH UID %2\nS: * SEARCH %2\nS: a3 OK done\nC: a4 UID MOVE %2 \"%1\"\n")
                 .arg(folder)
                 .arg(uid)
           + (done ? QStringLiteral("S: * OK [COPYUID 4 %1 1] moved\nS: * %2 EXPUNGE\n").arg(uid).arg(uid - 10)
                   : QString())
           + QStringLiteral("X\n");
}

// The refresh's session: the folder holds `uids` as its messages before the
// `skip` newest, of `exists` in all; the page is its newest 50 after them.
QString refreshShowing(const QList<int>& uids, int exists, int uidValidity = 9, int skip = 0)
{
    // Sequence number of the oldest message on the page. With 50 UIDs, 52 messages and no skip it
    // is 52 - 0 - 50 + 1 = 3, so the client must ask for 3:52; with 200 messages and a skip of 50
    // it is 101, giving 101:150. One message alone is asked for as a single number, not a range.
    // `uids` must not be empty, as the range would run backwards; an empty folder is scripted as a
    // SELECT with 0 messages and a logout, without a FETCH.
    const int first = exists - skip - int(uids.size()) + 1;
    QString script = login() + selectInbox(2, exists, uidValidity)
                     + QStringLiteral("C: a3 FETCH %1 (UID FLAGS INTERNALDATE BODY.PEEK[])\n")
                           .arg(first == exists - skip ? QString::number(first)
                                                       : QStringLiteral("%1:%2").arg(first).arg(exists - skip));
    // `uids` go in ascending order, as UIDs rise with sequence numbers in IMAP: the i-th one is
    // message first + i.
    for (int i = 0; i < uids.size(); ++i) {
        // Holds the same bytes as the literal scripted below, only to count them for {%3}: for UID
        // 11 that is 19 for the subject line, 4 for the two line ends and 4 for the body, 27 in
        // all. A change to either text must be made in both, or the client reads the literal to
        // the wrong length.
        const QString raw = QStringLiteral("Subject: Message %1\r\n\r\nBody").arg(uids[i]);
        script += QStringLiteral("S: * %1 FETCH (UID %2 FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" "
                                 "BODY[] {%3}\nS: Subject: Message %2\nS:\nS| Body\nS: )\n")
                      .arg(first + i)
                      .arg(uids[i])
                      .arg(raw.size());
    }
    return script + QStringLiteral("S: a3 OK done\n") + logout(4);
}

QList<int> range(int from, int to)
{
    // Both ends are included, so 13 to 62 gives 50 numbers, one full page.
    QList<int> numbers;
    for (int n = from; n <= to; ++n)
        numbers.append(n);
    return numbers;
}

MailItem listed(int uid)
{
    MailItem::Fields fields;
    fields.subject = QStringLiteral("Message %1").arg(uid);
    // Both shown messages have this one sender, so deleting a sender's messages takes in both.
    fields.senderAddress = QStringLiteral("news@example.org");
    fields.uid = uid;
    // Must match the default of selectInbox(), or a plain refresh would look like a renumbered
    // folder and prove no move.
    fields.uidValidity = 9;
    fields.mailboxPath = inbox;
    return MailItem(std::move(fields));
}

class LostAnswerTest : public HomeTest {
protected:
    void SetUp() override { trustTestCaForMail(); }

    MailAccount accountOn(const ScriptedImapServer& server) const
    {
        return MailAccount({.email = QStringLiteral("me@example.com"),
                            .password = QStringLiteral("secret"),
                            .imapHost = QStringLiteral("127.0.0.1"),
                            .smtpHost = QStringLiteral("127.0.0.1"),
                            .useCustomServer = true,
                            .customImapPort = server.port()});
    }

    // The Inbox shown with UIDs 11 and 12 of `total` (the first page comes
    // without the server), the folders listed by it.
    void showInbox(const MailAccount& account, int total = 2)
    {
        storeCountedAccounts({account});
        // Newest first, as the list shows it. A `total` above the two items leaves more to load,
        // which the paging test needs.
        mail.nextPages.append(MailFetchPage{.items = {listed(12), listed(11)}, .totalCount = total});
        mail.statusFor.insert(account.id(), InboxSnapshot{});
        started();
        ASSERT_TRUE(settled());
        // The folder list is the script's first session. It has to have arrived before a test
        // acts, because the next session in the script is the action's.
        ASSERT_TRUE(testutil::waitUntil([&] { return !state().folders.isEmpty(); }));
        ASSERT_EQ(subjects(state().messages), (QStringList{QStringLiteral("Message 12"), QStringLiteral("Message 11")}));
    }
};

// Every moving action of the home screen, the server doing the move and the
// connection cut before its OK; then the cases where the refresh does not
// prove the move: not done, renumbered, or pushed off the page by new mail.
TEST_F(LostAnswerTest, AMoveTheRefreshShowsDoneIsNoFailure)
{
    // Compared as a prefix, so the message told may go on with further detail.
    const QString failed = QStringLiteral("The email action could not be completed.");
    enum class Via { action, sheet, detail };
    // An empty `notice` in a case that went through means that no snack bar may appear. In a
    // failed case `notice` is not compared; the prefix above decides.
    struct Case {
        const char* what;
        Via via;
        QString action;  // for Via::action
        QString script;  // after the folder list
        bool wentThrough;
        QString notice;
        QString destination;
    };
    // Deleting asks for the folders again in a session of its own before it moves the message,
    // while archive and spam go straight to the move.
    const QString trashList = login() + QStringLiteral(R"(C: a2 LIST "" "*"
S: * LIST (\HasNoChildren) "/" INBOX
S: * LIST (\HasNoChildren \Trash) "/" Trash
S: a2 OK done
)") + logout(3);
    // The refresh proves a move only if the page has the old numbering and reaches far enough down
    // to have shown the message. In the last case 52 messages exist: UIDs 11 and 12 are numbers 1
    // and 2, and the page covers 3 to 52, so the absence of 12 says nothing.
    const QList<Case> cases{
        {"archive", Via::action, QStringLiteral("archive"), moveCut(QStringLiteral("Archive"), true) + refreshShowing({11}, 1),
         true, QStringLiteral("Message moved."), QStringLiteral("Archive")},
        {"spam", Via::action, QStringLiteral("spam"), moveCut(QStringLiteral("Junk"), true) + refreshShowing({11}, 1), true,
         QStringLiteral("Message moved."), QStringLiteral("Junk")},
        {"delete", Via::action, QStringLiteral("delete"),
         trashList + moveCut(QStringLiteral("Trash"), true) + refreshShowing({11}, 1), true,
         QStringLiteral("Message deleted or moved to Trash."), QStringLiteral("Trash")},
        {"move to folder from the sheet", Via::sheet, {}, moveCut(QStringLiteral("Work"), true) + refreshShowing({11}, 1),
         true, {}, QStringLiteral("Work")},
        {"move from the detail screen", Via::detail, {},
         moveCut(QStringLiteral("Work"), true) + refreshShowing({11}, 1), true, {}, QStringLiteral("Work")},
        {"the last message archived", Via::action, QStringLiteral("archive"),
         moveCut(QStringLiteral("Archive"), true) + login() + selectInbox(2, 0) + logout(3), true,
         QStringLiteral("Message moved."), QStringLiteral("Archive")},
        {"archive not done", Via::action, QStringLiteral("archive"),
         moveCut(QStringLiteral("Archive"), false) + refreshShowing({11, 12}, 2), false, failed, {}},
        {"delete not done", Via::action, QStringLiteral("delete"),
         trashList + moveCut(QStringLiteral("Trash"), false) + refreshShowing({11, 12}, 2), false, failed, {}},
        {"sheet move not done", Via::sheet, {}, moveCut(QStringLiteral("Work"), false) + refreshShowing({11, 12}, 2),
         false, failed, {}},
        {"detail move not done", Via::detail, {}, moveCut(QStringLiteral("Work"), false) + refreshShowing({11, 12}, 2),
         false, failed, {}},
        // The whole folder, renumbered: the message may be there under another UID.
        {"archive, the folder renumbered", Via::action, QStringLiteral("archive"),
         moveCut(QStringLiteral("Archive"), true) + refreshShowing({1}, 1, 10), false, failed, {}},
        // Not moved; 50 newer messages fill the page.
        {"archive, new mail past it", Via::action, QStringLiteral("archive"),
         moveCut(QStringLiteral("Archive"), false) + refreshShowing(range(13, 62), 52), false, failed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedImapServer server(folderList() + c.script);
        const MailAccount account = accountOn(server);
        showInbox(account);
        // Seeds a cache for the destination, so that its absence after a successful archive shows
        // it was dropped.
        storeCache(account.id(), QStringLiteral("Archive"), {});
        // The snack bar texts pile up over the cases; only those after this index belong to the
        // current one.
        const qsizetype noticesBefore = ui.snackBarTexts().size();
        const MailItem target = listed(12);

        bool result = false;
        // Stays without a value unless the detail screen's way is taken; there an empty string
        // means that the move returned normally, and a text is the error it threw.
        std::optional<QString> detailFailure;
        if (c.via == Via::action) {
            result = finish(home->_actOnMail(target, c.action));
        } else if (c.via == Via::sheet) {
            // Both answers are laid ready before the sheet opens: first the choice of action, then
            // the folder to move to.
            ui.answerChoice(QStringLiteral("move"));
            ui.answerFolder(QStringLiteral("Work"));
            // The controller and the message are passed as parameters, not captured, because a
            // coroutine keeps its parameters in its own frame but reaches captures through the
            // lambda object. The true it returns is not read: this way reports failure by snack
            // bar only.
            finish([](MailHomeController* controller, MailItem item) -> QCoro::Task<bool> {
                co_await controller->_showMailActions(item);
                co_return true;
            }(home.get(), target));
        } else {
            // The detail screen's move callback is called directly. It reports failure by
            // throwing, so the exception is turned into the text a user would read.
            const MailDetailPageArguments arguments = home->_detailArguments(target, {}, account);
            detailFailure = finish([](MailDetailPageArguments detail) -> QCoro::Task<std::optional<QString>> {
                try {
                    co_await detail.onMove(MailFolder{.displayName = QStringLiteral("Work"), .path = QStringLiteral("Work")});
                } catch (...) {
                    co_return friendlyMailError(std::current_exception());
                }
                co_return QString();
            }(arguments));
        }
        // Background work and the last connection must both be over before the script is verified;
        // the refresh's session is part of what is checked.
        ASSERT_TRUE(settled());
        runTask(server.waitForDisconnect());
        EXPECT_EQ(server.verify(), QString()) << str(QString::fromUtf8(server.received()));

        const QStringList notices = ui.snackBarTexts().mid(noticesBefore);
        // A failure counts as told whether it came by snack bar or, on the detail screen's way, by
        // the exception.
        const bool toldFailed = std::any_of(notices.cbegin(), notices.cend(),
                                            [&](const QString& notice) { return notice.startsWith(failed); })
                                || (detailFailure && detailFailure->startsWith(failed));
        // Checks both directions: a proven move must not be told as failed, and an unproven one
        // must be.
        EXPECT_EQ(toldFailed, !c.wentThrough) << str(notices.join(u'|'));
        if (c.via == Via::action)
            EXPECT_EQ(result, c.wentThrough);
        if (c.via == Via::detail)
            EXPECT_EQ(detailFailure->isEmpty(), c.wentThrough);
        if (c.wentThrough) {
            if (!c.notice.isEmpty())
                EXPECT_EQ(notices, QStringList{c.notice});
            else
                EXPECT_EQ(notices, QStringList{});
            // The server's word is not enough; the message must also have left the list on screen.
            EXPECT_FALSE(std::any_of(state().messages.cbegin(), state().messages.cend(),
                                     [&](const MailItem& item) { return item.identity() == target.identity(); }));
            if (c.destination == u"Archive")
                EXPECT_FALSE(stored(SecureAccountVault::_cacheKey(account.id(), c.destination)).has_value())
                    << "the destination's cache goes";
        }
        // The next case shows the Inbox afresh with a new server and port, so no stored account,
        // cached folder or logged call may carry over.
        stopHome();
        memory->values.clear();
        mail.log.clear();
    }
}

// Bulk moves, bulk deletes and a sender's deletion over both shown messages,
// the server doing some or all of it and cutting the connection before an
// answer: each message the refresh shows gone counts as done.
TEST_F(LostAnswerTest, ABulkOperationCountsWhatTheRefreshShowsDone)
{
    const QString trashList = login() + QStringLiteral(R"(C: a2 LIST "" "*"
S: * LIST (\HasNoChildren) "/" INBOX
S: * LIST (\HasNoChildren \Trash) "/" Trash
S: a2 OK done
)") + logout(3);
    // One session deleting 12 then 11: `answered` of them get their OK, the
    // next is done with its answer lost, or (with `undone`) not done.
    const auto deletion = [&](int answered, bool undone) {
        QString script = trashList + login() + selectInbox(2, 2)
                         + QStringLiteral("C: a3 UID SEARCH UID 11:12\nS: * SEARCH 11 12\nS: a3 OK done\n");
        int tag = 4;
        // Traced for deletion(1, false): UID 12 is moved as a4 and gets its OK, bringing
        // `answered` to 0; UID 11 is moved as a5, its EXPUNGE is sent, and the connection ends
        // before "a5 OK". deletion(0, false) ends in the same way at UID 12, and deletion(0, true)
        // ends there before any response, so UID 11 is not tried in either.
        for (const int uid : {12, 11}) {
            script += QStringLiteral("C: a%1 UID MOVE %2 \"Trash\"\n").arg(tag).arg(uid);
            if (answered == 0 && undone)
                return script + QStringLiteral("X\n");
            script += QStringLiteral("S: * OK [COPYUID 4 %1 1] moved\nS: * %2 EXPUNGE\n").arg(uid).arg(uid - 10);
            if (answered-- == 0)
                return script + QStringLiteral("X\n");
            script += QStringLiteral("S: a%1 OK done\n").arg(tag++);
        }
        return script;
    };
    // The refresh of an empty folder: no FETCH is sent, so the logout is a3.
    const QString emptied = login() + selectInbox(2, 0) + logout(3);
    enum class Via { archive, bulkDelete, sender };
    // `left` lists UIDs newest first, as the screen does, while refreshShowing() takes them oldest
    // first. An empty `notice` means only that the text told must not claim a deletion.
    struct Case {
        const char* what;
        Via via;
        QString script;  // after the folder list
        QString notice;
        QList<int> left;
    };
    // Archiving opens a session for each message, so a cut on UID 12 does not keep UID 11 from
    // being tried, and one refresh afterwards settles both. Deleting uses one session for both, so
    // a cut ends the run: with UID 12 done and its answer lost, the refresh still shows 11 and the
    // count is 1 of 2.
    const QList<Case> cases{
        {"both archived, both answers lost", Via::archive,
         moveCut(QStringLiteral("Archive"), true, 12) + moveCut(QStringLiteral("Archive"), true, 11) + emptied,
         QStringLiteral("2 emails updated successfully."), {}},
        {"one archived, one not", Via::archive,
         moveCut(QStringLiteral("Archive"), true, 12) + moveCut(QStringLiteral("Archive"), false, 11)
             + refreshShowing({11}, 1),
         QStringLiteral("1 of 2 emails updated. Some server operations failed."), {11}},
        {"neither archived", Via::archive,
         moveCut(QStringLiteral("Archive"), false, 12) + moveCut(QStringLiteral("Archive"), false, 11)
             + refreshShowing({11, 12}, 2),
         QStringLiteral("0 of 2 emails updated. Some server operations failed."), {12, 11}},
        {"both deleted, the second answer lost", Via::bulkDelete, deletion(1, false) + emptied,
         QStringLiteral("2 of 2 messages deleted or moved to Trash."), {}},
        {"the first deleted, its answer lost", Via::bulkDelete, deletion(0, false) + refreshShowing({11}, 1),
         QStringLiteral("1 of 2 messages deleted or moved to Trash."), {11}},
        {"the sender's both deleted, the second answer lost", Via::sender, deletion(1, false) + emptied,
         QStringLiteral("2 sender message(s) deleted."), {}},
        {"nothing deleted", Via::bulkDelete, deletion(0, true) + refreshShowing({11, 12}, 2), {}, {12, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedImapServer server(folderList() + c.script);
        const MailAccount account = accountOn(server);
        showInbox(account);
        const qsizetype noticesBefore = ui.snackBarTexts().size();
        if (c.via == Via::sender) {
            // The confirmation is answered in advance, since the deletion asks before it contacts
            // the server.
            ui.answerDialog(QStringLiteral("yes"));
            runTask(home->_deleteSenderMessages(listed(12)));
        } else {
            // Selects both shown messages: the first call starts the selection with 12, the second
            // adds 11.
            home->_startSelection(listed(12));
            home->_toggleSelected(listed(11));
            if (c.via == Via::archive) {
                runTask(home->_bulkAction(QStringLiteral("archive")));
            } else {
                ui.answerDialog(QStringLiteral("yes"));
                runTask(home->_bulkDelete());
            }
        }
        ASSERT_TRUE(settled());
        runTask(server.waitForDisconnect());
        EXPECT_EQ(server.verify(), QString()) << str(QString::fromUtf8(server.received()));

        const QStringList notices = ui.snackBarTexts().mid(noticesBefore);
        // One summary for the whole operation, however many messages failed. It is an ASSERT
        // because first() below needs an entry.
        ASSERT_EQ(notices.size(), 1) << str(notices.join(u'|'));
        if (c.notice.isEmpty())
            EXPECT_FALSE(notices.first().contains(QStringLiteral("deleted"))) << str(notices.first());
        else
            EXPECT_EQ(notices.first(), c.notice);
        QList<int> left;
        // The order is compared too, so the list must still run from newest to oldest. A message
        // without a UID would appear as 0 and match no case.
        for (const MailItem& item : state().messages)
            left.append(int(item.uid().value_or(0)));
        EXPECT_EQ(left, c.left);
        stopHome();
        memory->values.clear();
        mail.log.clear();
    }
}

// The folder renumbered between the shown page and the next: that page is
// not added to the list of the old numbering; the list is fetched again.
TEST_F(LostAnswerTest, ALoadMoreAfterTheFolderWasRenumberedRefreshesTheList)
{
    struct Case {
        const char* what;
        int pageValidity;
        QString afterPage;  // the sessions after the page's
        int newest;         // of the list then shown
        qsizetype count;
    };
    // Renumbered: the page comes with UIDVALIDITY 10, so a further session fetches the newest 50,
    // UIDs 151 to 200, and 200 heads the list. Same numbering: the page brings UIDs 1 to 50, two
    // of them already shown, so 2 + 50 - 2 = 50 remain, and 12 stays at the head because the page
    // is added after the shown messages.
    const QList<Case> cases{
        {"renumbered", 10, refreshShowing(range(151, 200), 200, 10), 200, 50},
        // Its UIDs 11 and 12 are the two shown, listed once.
        {"the same numbering", 9, QString(), 12, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The page after the first 50 of 200.
        ScriptedImapServer server(folderList() + refreshShowing(range(1, 50), 200, c.pageValidity, 50) + c.afterPage);
        const MailAccount account = accountOn(server);
        showInbox(account, 200);
        // Follows from the total of 200 against two shown messages; without it there would be no
        // next page to ask for.
        ASSERT_TRUE(state().hasMore);
        // The page asked for is 101:150, the second page of 50, although only two messages are
        // listed: the skip goes by whole pages, not by the number shown.
        runTask(home->_loadMore());
        ASSERT_TRUE(settled());
        runTask(server.waitForDisconnect());
        EXPECT_EQ(server.verify(), QString()) << str(QString::fromUtf8(server.received()));
        // A list mixing old and new messages would hold both 9 and 10 and give a size of 2. The
        // count and the first UID below then tell which numbering was kept.
        QSet<qint64> numberings;
        for (const MailItem& item : state().messages)
            numberings.insert(item.uidValidity().value_or(0));
        EXPECT_EQ(numberings.size(), 1);
        EXPECT_EQ(state().messages.size(), c.count);
        if (!state().messages.isEmpty())
            EXPECT_EQ(state().messages.first().uid(), c.newest);
        stopHome();
        memory->values.clear();
        mail.log.clear();
    }
}

}  // namespace
