// Message actions, search and attachment loading against scripted servers:
// refusals and faults a real server will not produce on cue.

#include "tests/mail/scripted_service_fixture.h"

#include "data/mail/imap/imap_errors.h"

#include <QStringList>

#include <functional>

namespace {

using testutil::failureOf;

// Each test writes the IMAP conversation it expects as text, with C: lines the client must send
// and S: lines the server answers, runs one service call against it, then checks the result and
// that the script was played out. Tags restart at a1 on each connection, so the number given to
// logout has to follow the last command before it; adding or removing a command means renumbering
// the rest of that connection.
class ScriptedActionsTest : public ScriptedServiceTest {};

// The default offers both MOVE and UIDPLUS, so tests about missing commands pass their own list.
// The login takes tag a1, which makes a2 the first command after it.
QString login(const char* capabilities = "IMAP4rev1 AUTH=PLAIN MOVE UIDPLUS")
{
    return QStringLiteral("S: * OK [CAPABILITY %1] ready\nC: a1 LOGIN \"me@example.com\" \"secret\"\nS: a1 OK Logged in\n")
        .arg(QString::fromLatin1(capabilities));
}

// Both %1 markers take the same number: logout(5) expects "a5 LOGOUT" and answers "a5 OK done".
QString logout(int tag)
{
    return QStringLiteral("C: a%1 LOGOUT\nS: * BYE bye\nS: a%1 OK done\nX\n").arg(tag);
}

// The default UIDVALIDITY of 9 matches the one the scripted SELECT replies announce, so the record
// counts as the same message. A record with UID 5 then has the identity "INBOX|9|5", which the
// deletion tests compare with.
MailItem record(qint64 uid, const QString& path = QStringLiteral("INBOX"), std::optional<qint64> uidValidity = 9)
{
    MailItem::Fields f;
    f.uid = uid;
    f.uidValidity = uidValidity;
    f.mailboxPath = path;
    f.messageId = QStringLiteral("<m%1@x>").arg(uid);
    return MailItem(std::move(f));
}

// One FETCH response carrying a whole small message.
QString fetchedMessage(int sequence, int uid)
{
    // Built only to count the literal's bytes, with CRLF line ends as they go over the wire. For
    // UID 5 that is 18 for the header line, 4 for the two line ends and 4 for "Body", so {26}. It
    // must stay in step with the text sent below, or the client would end the literal in the wrong
    // place.
    const QString raw = QStringLiteral("Message-ID: <m%1@x>\r\n\r\nBody").arg(uid);
    return QStringLiteral("S: * %1 FETCH (UID %2 FLAGS () INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" BODY[] {%3}\n"
                          "S: Message-ID: <m%2@x>\nS:\nS| Body\nS: )\n")
        .arg(sequence)
        .arg(uid)
        .arg(raw.size());
}

TEST_F(ScriptedActionsTest, SearchRefusesOverAHundredThousandMatches)
{
    // Answers the search with UIDs 1 to matches on a single line. SELECT reports 0 EXISTS, so a
    // total of 100,000 can only have come from the SEARCH reply.
    auto searchWith = [](int matches) {
        QStringList uids;
        for (int uid = 1; uid <= matches; ++uid)
            uids.append(QString::number(uid));
        return login() + QStringLiteral("C: a2 SELECT \"INBOX\"\nS: * 0 EXISTS\nS: * OK [UIDVALIDITY 9] ok\nS: a2 OK done\n"
                                        "C: a3 UID SEARCH SUBJECT x\nS: * SEARCH %1\nS: a3 OK done\n")
                             .arg(uids.join(u' '));
    };
    MailServerSearchQuery query;
    query.subject = QStringLiteral("x");
    {
        // Exactly the limit is paged: the 20 highest UIDs are fetched.
        ScriptedImapServer server(searchWith(100'000)
                                  + QStringLiteral("C: a4 UID FETCH 99981:100000 (UID FLAGS INTERNALDATE RFC822.SIZE "
                                                   "BODY.PEEK[HEADER])\nS: a4 OK done\n")
                                  + logout(5));
        const MailServerSearchPageResult page =
            runTask(CpanelMailService(options()).searchFolderPage(accountOn(server), QStringLiteral("INBOX"), query, 0));
        EXPECT_EQ(page.totalCount, 100'000);
        // One page takes 20 of the 100,000 matches, so 99,980 remain, even though the fetch itself
        // returned nothing.
        EXPECT_TRUE(page.hasMore);
        EXPECT_TRUE(page.items.isEmpty());  // gone before they could be fetched
        expectScriptDone(server);
    }
    {
        // One match over the limit. The script goes from the search straight to LOGOUT as a4, so a
        // FETCH sent before the refusal would break it.
        ScriptedImapServer server(searchWith(100'001) + logout(4));
        EXPECT_EQ(textOf(failureOf(CpanelMailService(options()).searchFolderPage(accountOn(server),
                                                                                QStringLiteral("INBOX"), query, 0))),
                  QStringLiteral("FormatException: Too many search matches. Add a date, sender or subject filter."));
        expectScriptDone(server);
    }
}

TEST_F(ScriptedActionsTest, ANoToMoveReachesTheCallerAfterWhatWasDone)
{
    // Uses tag a2, so it fits only directly after login.
    const QString selectInbox = QStringLiteral("C: a2 SELECT \"INBOX\"\nS: * 2 EXISTS\nS: * OK [UIDVALIDITY 9] ok\nS: a2 OK done\n");
    {
        ScriptedImapServer server(login() + selectInbox + QStringLiteral(R"(
C: a3 UID SEARCH UID 5
S: * SEARCH 5
S: a3 OK done
C: a4 UID MOVE 5 "Archive"
S: a4 NO [TRYCREATE] Mailbox doesn't exist: Archive
)") + logout(5));
        const std::exception_ptr failure =
            failureOf(CpanelMailService(options()).moveMessage(accountOn(server), record(5), QStringLiteral("Archive")));
        // The server's refusal must keep its type and its own words, so that a caller can tell it
        // from a lost connection and show the reason.
        EXPECT_TRUE(testutil::isA<ImapException>(failure)) << textOf(failure).toStdString();
        EXPECT_TRUE(textOf(failure).contains(QStringLiteral("Mailbox doesn't exist"))) << textOf(failure).toStdString();
        expectScriptDone(server);
    }
    {
        // The listing, then the deletion: the first message stays moved and reported.
        ScriptedImapServer server(login() + QStringLiteral(R"(
C: a2 LIST "" "*"
S: * LIST (\HasNoChildren) "/" INBOX
S: * LIST (\HasNoChildren \Trash) "/" Deleted
S: a2 OK done
)") + logout(3) + login() + selectInbox + QStringLiteral(R"(
C: a3 UID SEARCH UID 5,7
S: * SEARCH 5 7
S: a3 OK done
C: a4 UID MOVE 5 "Deleted"
S: a4 OK done
C: a5 UID MOVE 7 "Deleted"
S: a5 NO [OVERQUOTA] Quota exceeded
)") + logout(6));
        // The call ends in an exception and returns no count, so this callback is the only way a
        // caller learns that UID 5 had already been moved when UID 7 was refused.
        QStringList deleted;
        const std::exception_ptr failure = failureOf(CpanelMailService(options()).deleteMessages(
            accountOn(server), {record(5), record(7)}, [&](const MailItem& item) { deleted.append(item.identity()); }));
        EXPECT_TRUE(textOf(failure).contains(QStringLiteral("Quota exceeded"))) << textOf(failure).toStdString();
        EXPECT_EQ(deleted, QStringList{QStringLiteral("INBOX|9|5")});
        expectScriptDone(server);
    }
}

TEST_F(ScriptedActionsTest, CommandsTheServerLacksAreRefusedBeforeAnythingChanges)
{
    // Expected only where both extensions are missing, since either one is enough to move a
    // message.
    const QString noMove = QStringLiteral(
        "This mail server cannot move messages safely (it offers neither IMAP MOVE nor UIDPLUS). Nothing was changed.");
    // A message already in Trash is removed for good instead of moved. That takes UIDPLUS, so a
    // server offering MOVE alone is still refused.
    const QString noUidPlus = QStringLiteral(
        "This mail server cannot remove single messages safely (it does not offer IMAP UIDPLUS). Nothing was changed.");
    // Asked again after login, in case the list before it was partial.
    const QString askAgain = QStringLiteral("C: a2 CAPABILITY\nS: * CAPABILITY IMAP4rev1 IDLE\nS: a2 OK done\n");
    // The folder listing is a connection of its own, closed with a3. The deletion then logs in
    // again and its tags start over at a1.
    const QString listing = QStringLiteral(R"(
C: a2 LIST "" "*"
S: * LIST (\HasNoChildren) "/" INBOX
S: * LIST (\HasNoChildren \Trash) "/" Trash
S: a2 OK done
)") + logout(3);
    struct Case {
        const char* what;
        QString script;
        MailItem item;
        QString expected;
    };
    // After the second login both scripts hold only the repeated CAPABILITY and LOGOUT. With no
    // SELECT in between, the refusal has to come before the mailbox is opened.
    const Case cases[] = {
        {"to Trash without MOVE or UIDPLUS", login("IMAP4rev1") + listing + login("IMAP4rev1") + askAgain + logout(3),
         record(5), noMove},
        {"inside Trash without UIDPLUS", login("IMAP4rev1 MOVE") + listing + login("IMAP4rev1 MOVE") + askAgain + logout(3),
         record(5, QStringLiteral("Trash")), noUidPlus},
    };
    for (const Case& c : cases) {
        ScriptedImapServer server(c.script);
        int reported = 0;
        const std::exception_ptr failure = failureOf(CpanelMailService(options()).deleteMessages(
            accountOn(server), {c.item}, [&](const MailItem&) { ++reported; }));
        EXPECT_EQ(textOf(failure), c.expected) << c.what;
        EXPECT_EQ(reported, 0) << c.what;
        expectScriptDone(server);
    }
    {
        // A single move checks in another order: it selects the folder and looks for the UID
        // first, and asks for capabilities as a4. Neither SELECT nor SEARCH alters a message, so
        // "Nothing was changed" still holds.
        ScriptedImapServer server(login("IMAP4rev1") + QStringLiteral(R"(
C: a2 SELECT "INBOX"
S: * 2 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a2 OK done
C: a3 UID SEARCH UID 5
S: * SEARCH 5
S: a3 OK done
C: a4 CAPABILITY
S: * CAPABILITY IMAP4rev1
S: a4 OK done
)") + logout(5));
        EXPECT_EQ(textOf(failureOf(CpanelMailService(options()).moveMessage(accountOn(server), record(5),
                                                                           QStringLiteral("Archive")))),
                  noMove);
        expectScriptDone(server);
    }
}

// Where MOVE is missing, UIDPLUS does its work: copy, flag the original and
// expunge that UID alone, never other messages marked \Deleted.
TEST_F(ScriptedActionsTest, WithoutMoveUidPlusCopiesAndExpungesOnlyThatMessage)
{
    const QString selectInbox =
        QStringLiteral("C: a2 SELECT \"INBOX\"\nS: * 2 EXISTS\nS: * OK [UIDVALIDITY 9] ok\nS: a2 OK done\n");
    // Starts at a4, after login, SELECT and UID SEARCH, and ends at a7; %1 is the target folder.
    // The order matters: the copy must be confirmed before the original is flagged and expunged,
    // or a failed copy would lose the message.
    const QString copyAndExpunge = QStringLiteral(R"(
C: a4 CAPABILITY
S: * CAPABILITY IMAP4rev1 UIDPLUS
S: a4 OK done
C: a5 UID COPY 5 "%1"
S: a5 OK [COPYUID 4 5 1] done
C: a6 UID STORE 5 +FLAGS.SILENT (\Deleted)
S: a6 OK done
C: a7 UID EXPUNGE 5
S: * 1 EXPUNGE
S: a7 OK done
)");
    {
        ScriptedImapServer server(login("IMAP4rev1 UIDPLUS") + selectInbox + QStringLiteral(R"(
C: a3 UID SEARCH UID 5
S: * SEARCH 5
S: a3 OK done
)") + copyAndExpunge.arg(QStringLiteral("Archive")) + logout(8));
        runTask(CpanelMailService(options()).moveMessage(accountOn(server), record(5), QStringLiteral("Archive")));
        expectScriptDone(server);
    }
    {
        // No folder carries the \Trash attribute here, so INBOX.Trash has to be recognized by its
        // name. The COPY reply also lacks COPYUID, and the deletion goes on without it.
        ScriptedImapServer server(login("IMAP4rev1 UIDPLUS") + QStringLiteral(R"(
C: a2 LIST "" "*"
S: * LIST (\HasNoChildren) "." INBOX
S: * LIST (\HasNoChildren) "." INBOX.Trash
S: a2 OK done
)") + logout(3) + login("IMAP4rev1 UIDPLUS") + QStringLiteral(R"(
C: a2 CAPABILITY
S: * CAPABILITY IMAP4rev1 UIDPLUS
S: a2 OK done
C: a3 SELECT "INBOX"
S: * 2 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a3 OK done
C: a4 UID SEARCH UID 5
S: * SEARCH 5
S: a4 OK done
C: a5 UID COPY 5 "INBOX.Trash"
S: a5 OK done
C: a6 UID STORE 5 +FLAGS.SILENT (\Deleted)
S: a6 OK done
C: a7 UID EXPUNGE 5
S: * 1 EXPUNGE
S: a7 OK done
)") + logout(8));
        QStringList deleted;
        EXPECT_EQ(runTask(CpanelMailService(options()).deleteMessages(
                      accountOn(server), {record(5)}, [&](const MailItem& item) { deleted.append(item.identity()); })),
                  1);
        EXPECT_EQ(deleted, QStringList{QStringLiteral("INBOX|9|5")});
        expectScriptDone(server);
    }
}

// A folder that is not called Trash is refused before anything is opened.
TEST_F(ScriptedActionsTest, EmptyTrashOfAnotherFolderOpensNothing)
{
    for (const char* path : {"Archive", "Projects/Spam", "INBOX.Sent"}) {
        // Only a greeting is scripted, and it is never played, so the test asks whether a client
        // connected instead of checking that the script was done.
        ScriptedImapServer server(QStringLiteral("S: * OK ready\n"));
        int progress = 0;
        EXPECT_EQ(textOf(failureOf(CpanelMailService(options()).emptyTrash(accountOn(server), QString::fromLatin1(path),
                                                                          {}, [&](int, int) { ++progress; }))),
                  QStringLiteral("Empty Trash can only operate on a verified Trash folder."))
            << path;
        EXPECT_FALSE(server.clientConnected()) << path;
        EXPECT_EQ(progress, 0);
    }
}

// Without UIDVALIDITY nothing proves which message a UID names: actions are
// refused and Empty Trash stops at its first batch instead of looping.
TEST_F(ScriptedActionsTest, AServerWithoutUidValidity)
{
    // The SELECT reply leaves out the UIDVALIDITY line, so the 9 held by the record has nothing to
    // match.
    const QString selectTrash = QStringLiteral("C: a2 SELECT \"Trash\"\nS: * 1 EXISTS\nS: a2 OK done\n");
    {
        ScriptedImapServer server(login() + selectTrash + logout(3));
        EXPECT_EQ(textOf(failureOf(CpanelMailService(options()).setRead(accountOn(server),
                                                                       record(5, QStringLiteral("Trash")), true))),
                  QStringLiteral("This message changed on the server. Refresh the folder before modifying or moving it."));
        expectScriptDone(server);
    }
    // One whole connection that loads the page: message 1, with UID 5, fetched by sequence number.
    const QString page = login() + selectTrash
                         + QStringLiteral("C: a3 FETCH 1 (UID FLAGS INTERNALDATE BODY.PEEK[])\n") + fetchedMessage(1, 5)
                         + QStringLiteral("S: a3 OK done\n") + logout(4);
    ScriptedImapServer server(login() + QStringLiteral(R"(
C: a2 LIST "" "*"
S: * LIST (\HasNoChildren \Trash) "/" Trash
S: a2 OK done
)") + logout(3)
                              // the batch, then the same page again to match its records without UIDVALIDITY
                              + page + page
                              // the deletion finds nothing it can prove, and sends nothing
                              + login() + selectTrash + logout(3));
    int reported = 0;
    const std::exception_ptr failure = failureOf(CpanelMailService(options()).emptyTrash(
        accountOn(server), QStringLiteral("Trash"), [&](const MailItem&) { ++reported; }, {}));
    EXPECT_EQ(textOf(failure), QStringLiteral("Some Trash messages could not be removed from the server. No further "
                                              "deletion was attempted."));
    // Nothing was removed, so nothing may be reported, although the batch did hold a message.
    EXPECT_EQ(reported, 0);
    expectScriptDone(server);
}

TEST_F(ScriptedActionsTest, AttachmentMessageThatChangesOrLiesAboutItsSize)
{
    // Stops right after the client's a4, so that each block below can give its own answer to the
    // body fetch. The announced size of 100 bytes lets the client get that far.
    const QString start = login() + QStringLiteral(R"(
C: a2 SELECT "INBOX"
S: * 1 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a2 OK done
C: a3 UID FETCH 5 (UID RFC822.SIZE BODYSTRUCTURE)
S: * 1 FETCH (UID 5 RFC822.SIZE 100 BODYSTRUCTURE ("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 10 1))
S: a3 OK done
C: a4 UID FETCH 5 (UID BODY.PEEK[])
)");
    {
        // Expunged by another client between the two fetches.
        ScriptedImapServer server(start + QStringLiteral("S: * 1 EXPUNGE\nS: a4 OK done\n") + logout(5));
        EXPECT_EQ(textOf(failureOf(CpanelMailService(options()).fetchSafeAttachmentMessage(accountOn(server), record(5)))),
                  QStringLiteral("FormatException: Message changed while loading attachments."));
        expectScriptDone(server);
    }
    {
        // Announced as small, then sent as more than 24 MiB: refused when the
        // literal is announced, before any of it is read.
        ScriptedImapServer server(start + QStringLiteral("S: * 1 FETCH (UID 5 BODY[] {25165825}\nW\n"));
        // 24 MiB is 25,165,824 bytes, so the announced literal is over the limit by one.
        EXPECT_EQ(textOf(failureOf(CpanelMailService(options()).fetchSafeAttachmentMessage(accountOn(server), record(5)))),
                  QStringLiteral("FormatException: Email is too large to preview safely."));
        // This script has no LOGOUT: the announced bytes would have to be read before any further
        // reply could be.
        expectScriptDone(server);
    }
}

}  // namespace
