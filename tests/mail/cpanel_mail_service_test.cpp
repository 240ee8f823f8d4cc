// The mail service's session frame against scripted servers: faults a real
// server cannot be made to produce on cue.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/socket_failure.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_utf7.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/mail/smtp/smtp_errors.h"
#include "platform/file_secure_store.h"
#include "tests/mail/scripted_service_fixture.h"
#include "tests/support/coro.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/test_ca.h"

#include "tests/support/quick_imap_limits.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

using testutil::failureOf;

// Each test scripts a server, points an account at it with accountOn(), runs one operation of a
// service built from options(), and ends with expectScriptDone(), which fails if the dialogue
// differed from the script. The class adds nothing of its own; it gives these tests their suite
// name.
class CpanelMailServiceTest : public ScriptedServiceTest {};

// Login after CAPABILITY (the greeting names none), SELECT, then the first FETCH.
const char* const kPageStart = R"(
S: * OK IMAP4rev1 ready
C: a1 CAPABILITY
S: * CAPABILITY IMAP4rev1 AUTH=PLAIN
S: a1 OK done
C: a2 LOGIN "me@example.com" "secret"
S: a2 OK Logged in
C: a3 SELECT "Archive"
S: * 3 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a3 OK [READ-WRITE] done
C: a4 FETCH 1:3 (UID FLAGS INTERNALDATE BODY.PEEK[])
S: a4 BAD Error in IMAP command FETCH: Invalid Messageset
C: a5 SELECT "Archive"
S: * 2 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a5 OK done
C: a6 FETCH 1:2 (UID FLAGS INTERNALDATE BODY.PEEK[])
)";

// The mailbox shrinks between SELECT and FETCH, so the range 1:3 no longer exists and the server
// refuses it. The service must select again, take the new count of 2 and ask for 1:2. Repeating
// the old range would only fail again.
TEST_F(CpanelMailServiceTest, InvalidMessagesetOnceSelectsAndFetchesAgain)
{
    ScriptedImapServer server(QString::fromLatin1(kPageStart) + QStringLiteral(R"(
S: * 1 FETCH (UID 10 FLAGS (\Seen) INTERNALDATE "05-Mar-2024 10:00:00 +0000" BODY[] {24}
S: Subject: One
S:
S| Body one
S: )
S: * 2 FETCH (UID 12 FLAGS (\Flagged) INTERNALDATE "06-Mar-2024 10:00:00 +0000" BODY[] {24}
S: Subject: Two
S:
S| Body two
S: )
S: a6 OK done
C: a7 LOGOUT
S: * BYE bye
S: a7 OK done
X
)"));
    const CpanelMailService service(options());
    const MailFetchPage page = runTask(service.fetchFolderPage(accountOn(server), QStringLiteral("Archive"), 3));
    // The count of the second SELECT, not the 3 first reported.
    EXPECT_EQ(page.totalCount, 2);
    ASSERT_EQ(page.items.size(), 2);
    // Items come newest first, the reverse of the order in which the server sent them: message 2
    // with UID 12 leads, message 1 with UID 10 follows.
    EXPECT_EQ(page.items[0].subject(), QStringLiteral("Two"));
    EXPECT_EQ(page.items[0].uid(), 12);
    // Unread is the absence of \Seen. This message carries only \Flagged, so it is both unread and
    // starred; the other has \Seen and is read.
    EXPECT_TRUE(page.items[0].unread());
    EXPECT_TRUE(page.items[0].starred());
    EXPECT_EQ(page.items[1].subject(), QStringLiteral("One"));
    EXPECT_FALSE(page.items[1].unread());
    EXPECT_EQ(page.items[1].uidValidity(), 9);
    EXPECT_EQ(page.items[1].body(), QStringLiteral("Body one"));
    expectScriptDone(server);
}

// The retry happens once. The second refusal is worded differently and comes as NO instead of BAD,
// and it still ends the operation, so a server that keeps refusing cannot hold the service in a
// loop.
TEST_F(CpanelMailServiceTest, InvalidMessagesetTwiceReachesTheCallerAfterLogout)
{
    // Continues kPageStart at its last command, a6. LOGOUT is expected before the failure reaches
    // the caller, so the session is closed on the error path too.
    ScriptedImapServer server(QString::fromLatin1(kPageStart) + QStringLiteral(R"(
S: a6 NO [SERVERBUG] invalid message set
C: a7 LOGOUT
S: * BYE bye
S: a7 OK done
X
)"));
    const CpanelMailService service(options());
    const std::exception_ptr failure = failureOf(service.fetchFolderPage(accountOn(server), QStringLiteral("Archive"), 3));
    EXPECT_EQ(describeError(failure).typeName, QStringLiteral("ImapException"));
    EXPECT_TRUE(textOf(failure).contains(QStringLiteral("invalid message set"))) << textOf(failure).toStdString();
    expectScriptDone(server);
}

// Another session changed a flag meanwhile: the server reports it during our
// FETCH for a message outside the page, which must not become a page item.
TEST_F(CpanelMailServiceTest, UnsolicitedFetchOutsideThePageIsNoItem)
{
    // Three messages and a page of two give the range 2:3. The extra response is for message 1 and
    // holds flags alone, without UID or body, so it could not fill an item anyway.
    ScriptedImapServer server(QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
C: a2 SELECT "INBOX"
S: * 3 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a2 OK [READ-WRITE] done
C: a3 FETCH 2:3 (UID FLAGS INTERNALDATE BODY.PEEK[])
S: * 1 FETCH (FLAGS (\Seen))
S: * 2 FETCH (UID 11 FLAGS () INTERNALDATE "05-Mar-2024 10:00:00 +0000" BODY[] {24}
S: Subject: One
S:
S| Body one
S: )
S: * 3 FETCH (UID 12 FLAGS () INTERNALDATE "06-Mar-2024 10:00:00 +0000" BODY[] {24}
S: Subject: Two
S:
S| Body two
S: )
S: a3 OK done
C: a4 LOGOUT
S: * BYE bye
S: a4 OK done
X
)"));
    const MailFetchPage page = runTask(CpanelMailService(options()).fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 2));
    // The total covers the whole folder and so includes message 1, even though the page has only
    // two items.
    EXPECT_EQ(page.totalCount, 3);
    ASSERT_EQ(page.items.size(), 2);
    EXPECT_EQ(page.items[0].uid(), 12);
    EXPECT_EQ(page.items[1].uid(), 11);
    expectScriptDone(server);
}

// A LOGOUT that never completes: after a result and after a failure, the
// operation ends once the close limits have passed, with the connection dropped.
TEST_F(CpanelMailServiceTest, HangingLogoutStillEndsTheOperation)
{
    // Shared start of both blocks. Each appends its own commands and ends in W after LOGOUT, so
    // the server stays silent and only the client's own limit can end the session.
    const QString login = QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
)");
    {
        // This SELECT names UIDNEXT, so the service has no reason to ask for it with STATUS and
        // goes straight from SEARCH to LOGOUT.
        ScriptedImapServer server(login + QStringLiteral(R"(
C: a2 SELECT "INBOX"
S: * 4 EXISTS
S: * OK [UIDVALIDITY 7] ok
S: * OK [UIDNEXT 30] ok
S: a2 OK done
C: a3 SEARCH UNSEEN
S: * SEARCH 2 4
S: a3 OK done
C: a4 LOGOUT
W
)"));
        const InboxSnapshot snapshot = runTask(CpanelMailService(options()).readInboxSnapshot(accountOn(server)));
        // The result was complete before the LOGOUT hung and must arrive unchanged: SEARCH named
        // messages 2 and 4, so the unread count is 2. The numbers are positions, not a count.
        EXPECT_EQ(snapshot, (InboxSnapshot{.unreadCount = 2, .uidNext = 30, .uidValidity = 7, .totalCount = 4}));
        expectScriptDone(server);
    }
    {
        ScriptedImapServer server(login + QStringLiteral(R"(
C: a2 SELECT "INBOX"
S: a2 NO [UNAVAILABLE] Mailbox is locked
C: a3 LOGOUT
W
)"));
        const std::exception_ptr failure = failureOf(CpanelMailService(options()).readInboxSnapshot(accountOn(server)));
        // Two things go wrong here, the refused SELECT and the silent LOGOUT. The caller must see
        // the first, as a time-out from closing would hide the real reason.
        EXPECT_TRUE(textOf(failure).contains(QStringLiteral("Mailbox is locked"))) << textOf(failure).toStdString();
        expectScriptDone(server);
    }
}

// Courier's SELECT names no UIDNEXT; STATUS does, so new mail is still counted.
// A server that refuses the STATUS only has no UIDNEXT: the counts stand. The
// unread count is every number of every SEARCH response.
TEST_F(CpanelMailServiceTest, InboxSnapshotFromEverySearchResponseAndUidNextFromStatus)
{
    // `search` holds only untagged lines, because the template adds the tagged a3 itself. `status`
    // has to bring its own a4 line, since that completion is part of what varies.
    struct Case {
        const char* name;
        const char* search;  // the server's untagged answer to SEARCH UNSEEN
        const char* status;  // its answer to STATUS
        int unread;
        std::optional<qint64> uidNext;
    };
    // The Junk rows give 5000 against 31 for the inbox, so a value taken from the wrong mailbox
    // shows at once. Mailbox names may come quoted or bare, and INBOX in any case. An OK without
    // any STATUS response counts as no UIDNEXT, just like a refusal.
    const Case cases[] = {
        {"answered", "S: * SEARCH 2", "S: * STATUS \"INBOX\" (UIDNEXT 31)\nS: a4 OK done", 1, 31},
        {"refused", "S: * SEARCH 2", "S: a4 NO [CANNOT] STATUS not allowed", 1, std::nullopt},
        {"not understood", "S: * SEARCH 2", "S: a4 BAD Unknown command", 1, std::nullopt},
        // Only the inbox's own STATUS counts, however the server names it.
        {"another mailbox's", "S: * SEARCH 2", "S: * STATUS \"Junk\" (UIDNEXT 5000)\nS: a4 OK done", 1, std::nullopt},
        {"another's after its own", "S: * SEARCH 2",
         "S: * STATUS \"INBOX\" (UIDNEXT 31)\nS: * STATUS \"Junk\" (UIDNEXT 5000)\nS: a4 OK done", 1, 31},
        {"another's before its own", "S: * SEARCH 2",
         "S: * STATUS Junk (UIDNEXT 5000)\nS: * STATUS inbox (UIDNEXT 31)\nS: a4 OK done", 1, 31},
        // One result may come in several SEARCH responses: every one of them counts.
        {"one result in three responses", "S: * SEARCH 2\nS: * SEARCH 3\nS: * SEARCH 4", "S: a4 OK done", 3,
         std::nullopt},
        {"an empty one among them", "S: * SEARCH 2\nS: * SEARCH\nS: * SEARCH 3 4", "S: a4 OK done", 3, std::nullopt},
        {"none unread", "S: * SEARCH", "S: a4 OK done", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No UIDNEXT in this SELECT, which is what makes the service send a4. Both texts are
        // filled in by one arg() call, so a percent sign in the first could not be taken for a
        // place of the second.
        ScriptedImapServer server(QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
C: a2 SELECT "INBOX"
S: * 4 EXISTS
S: * OK [UIDVALIDITY 7] ok
S: a2 OK done
C: a3 SEARCH UNSEEN
%1
S: a3 OK done
C: a4 STATUS "INBOX" (UIDNEXT)
%2
C: a5 LOGOUT
S: a5 OK done
X
)").arg(QString::fromLatin1(c.search), QString::fromLatin1(c.status)));
        const InboxSnapshot snapshot = runTask(CpanelMailService(options()).readInboxSnapshot(accountOn(server)));
        // Apart from the unread count and UIDNEXT everything is the same in each case: a refused
        // STATUS must not cost the caller the total of 4 or the UIDVALIDITY of 7.
        EXPECT_EQ(snapshot, (InboxSnapshot{.unreadCount = c.unread, .uidNext = c.uidNext, .uidValidity = 7, .totalCount = 4}));
        expectScriptDone(server);
    }
}

// A folder's path is the server's bytes, whatever they are: listed and sent
// back unchanged. Only the shown name is decoded, and a decoded NUL shows as
// U+FFFD.
TEST_F(CpanelMailServiceTest, FolderPathsAreTheListedBytes)
{
    // The byte 0xE9 announces a longer UTF-8 sequence, and the bracket after it cannot continue
    // one, so the name is invalid as UTF-8. The length is given explicitly and matches the {5} in
    // the script.
    const QByteArray latin1Path("Caf\xe9(", 5);
    // The script is text and cannot hold such bytes, so it is parsed first with PATH as a stand-by
    // and patched afterwards. It covers two connections, one for the listing and one for the page,
    // and each starts again with tag a1.
    auto steps = ScriptedImapServer::parse(QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
C: a2 LIST "" "*"
S: * LIST () "/" INBOX
S: * LIST () "/" {5}
S| PATH
S:
S: * LIST () "/" "A&AAA-B"
S: * LIST () "/" "Entw&APw-rfe"
S: a2 OK done
C: a3 LOGOUT
S: a3 OK done
X
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
C: a2 SELECT {5}
S: + go on
C| PATH
C:
S: * 0 EXISTS
S: * OK [UIDVALIDITY 3] ok
S: a2 OK done
C: a3 LOGOUT
S: a3 OK done
X
)"));
    // Replaces both places: the bytes the server sends in the listing and those it expects back in
    // SELECT. Only when both are the same array does the test prove that the path went round
    // unchanged.
    for (auto& step : steps) {
        if (step.bytes == "PATH")
            step.bytes = latin1Path;  // bytes that are no UTF-8
    }
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    const CpanelMailService service(options());
    const QList<MailFolder> folders = runTask(service.listFolders(accountOn(server)));
    ASSERT_EQ(folders.size(), 4);
    // The path is kept as a QString, and imapPathToWire turns it back into the bytes for the
    // server. The comparison is made on bytes, because the text form alone would not show a loss.
    EXPECT_EQ(imapPathToWire(folders[1].path), latin1Path);
    // The undecodable byte becomes U+FFFD in the shown name only; the path checked above still has
    // it.
    EXPECT_EQ(folders[1].displayName, QString::fromUtf8("Caf\xef\xbf\xbd("));
    EXPECT_EQ(folders[2].path, QStringLiteral("A&AAA-B"));
    // The literal is split before B because B is a hex digit and would otherwise be read as part
    // of the escape \xbd. The path keeps the encoded form A&AAA-B while the name shows the
    // replacement character.
    EXPECT_EQ(folders[2].displayName, QString::fromUtf8("A\xef\xbf\xbd" "B"));
    EXPECT_EQ(folders[3].displayName, QString::fromUtf8("Entw\xc3\xbcrfe"));
    // Passes the listed path straight back. Bytes outside ASCII cannot go into a quoted string, so
    // the client sends a literal and waits for the server's "+" before the five bytes. With 0
    // EXISTS no FETCH may follow.
    const MailFetchPage page = runTask(service.fetchFolderPage(accountOn(server), folders[1].path, 50));
    EXPECT_EQ(page.totalCount, 0);
    EXPECT_TRUE(page.items.isEmpty());
    expectScriptDone(server);
}

// For this host the mechanism is mandatory: without it in the capabilities the login is refused
// locally, and there is no falling back to XOAUTH2 or the password, although the first server
// offers both.
TEST_F(CpanelMailServiceTest, YahooNeedsOAuthBearerAnnounced)
{
    CpanelMailServiceOptions yahoo = options();
    // Makes the loopback server count as the Yahoo host. The blanks show that the comparison trims
    // the configured name.
    yahoo.yahooImapHost = QStringLiteral(" 127.0.0.1 ");
    {
        ScriptedImapServer server(QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=PLAIN] ready
C: a1 LOGOUT
S: * BYE bye
S: a1 OK done
X
)"));
        const std::exception_ptr failure = failureOf(CpanelMailService(yahoo).listFolders(accountOn(server, true)));
        EXPECT_EQ(textOf(failure), QStringLiteral("Bad state: Yahoo IMAP did not advertise OAUTHBEARER."));
        // The mechanism is checked before the token is fetched, so a login that cannot happen
        // costs no token request. The session still ends with LOGOUT.
        EXPECT_EQ(tokenRequests, 0);
        expectScriptDone(server);
    }
    {
        // No capabilities in the greeting: asked for before the mechanism is chosen.
        ScriptedImapServer server(QStringLiteral(R"(
S: * OK ready
C: a1 CAPABILITY
S: * CAPABILITY IMAP4rev1 auth=oauthbearer
S: a1 OK done
C: a2 AUTHENTICATE OAUTHBEARER
S: a2 NO [AUTHENTICATIONFAILED] Authentication failed.
C: a3 LOGOUT
S: * BYE bye
S: a3 OK done
X
)"));
        // The capability is written in lower case and must be recognized. SASL-IR is not
        // announced, so AUTHENTICATE goes out without the response on its line, and the server's
        // NO ends the exchange before one is sent.
        const std::exception_ptr failure = failureOf(CpanelMailService(yahoo).listFolders(accountOn(server, true)));
        EXPECT_EQ(describeError(failure).typeName, QStringLiteral("ImapException"));
        EXPECT_TRUE(textOf(failure).contains(QStringLiteral("Authentication failed"))) << textOf(failure).toStdString();
        // Exactly one token over the whole test, as the first block took none. The rejected login
        // is not tried again with a second token.
        EXPECT_EQ(tokenRequests, 1);
        expectScriptDone(server);
    }
}

TEST_F(CpanelMailServiceTest, OtherHostsUseXOAuth2WhateverTheyAnnounce)
{
    // The literal is split after the first \x01 because the a of "auth" is a hex digit and would
    // be drawn into the escape.
    const QByteArray response = QByteArrayLiteral("user=me@example.com\x01" "auth=Bearer tok-123\x01\x01").toBase64();
    // The server announces only OAUTHBEARER and the client must use XOAUTH2 nevertheless. SASL-IR
    // is announced, so the response follows on the same line.
    ScriptedImapServer server(QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] ready
C: a1 AUTHENTICATE XOAUTH2 %1
S: a1 OK Logged in
C: a2 LIST "" "*"
S: * LIST (\HasNoChildren) "/" INBOX
S: * LIST (\HasNoChildren \Sent) "/" Sent
S: * LIST (\HasNoChildren) "/" "INBOX/Sent"
S: a2 OK done
C: a3 LOGOUT
S: * BYE bye
S: a3 OK done
X
)").arg(QString::fromLatin1(response)));
    const QList<MailFolder> folders = runTask(CpanelMailService(options()).listFolders(accountOn(server, true)));
    EXPECT_EQ(tokenRequests, 1);
    // Three folders are listed and two returned: the two that are named Sent leave a single entry,
    // marked as the sent folder.
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[0].path, QStringLiteral("INBOX"));
    EXPECT_TRUE(folders[1].isSent);
    expectScriptDone(server);
}

// Only the token is missing here. The connection is already open when that is found out, so it
// must be closed with LOGOUT before the failure reaches the caller.
TEST_F(CpanelMailServiceTest, WithoutAStoredSessionOAuthFailsClearlyAndCloses)
{
    // The default source reads the account's stored session.
    QTemporaryDir dir;
    // An empty store in a temporary directory replaces the process-wide default, so the result
    // does not depend on sessions stored on the machine that runs the test.
    OAuthMailAuth::setDefaultStore(std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                                     dir.filePath(QStringLiteral("store.key"))));
    ScriptedImapServer server(QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready
C: a1 LOGOUT
S: * BYE bye
S: a1 OK done
X
)"));
    // Built from scratch rather than with options(), whose token source would answer. Only the
    // limits are shortened.
    CpanelMailServiceOptions defaults;
    defaults.imapLimits = quickImapLimits(2s);
    const std::exception_ptr failure = failureOf(CpanelMailService(defaults).readInboxSnapshot(accountOn(server, true)));
    EXPECT_EQ(textOf(failure), QStringLiteral("Bad state: This mailbox needs a fresh provider sign-in to continue."));
    expectScriptDone(server);
    // The default store is shared by the whole process and its files vanish with `dir`, so it must
    // not stay set for later tests.
    OAuthMailAuth::setDefaultStore(nullptr);
}

// The connection itself succeeds, but without a greeting there is no IMAP session. The time-out is
// therefore reported as a failed attempt, with the address tried and the reason in brackets, and
// not as a bare time-out.
TEST_F(CpanelMailServiceTest, NoGreetingIsAFailedConnectionAttempt)
{
    ScriptedImapServer server(QStringLiteral("W\n"));
    const std::exception_ptr failure = failureOf(CpanelMailService(options()).listFolders(accountOn(server)));
    EXPECT_EQ(describeError(failure).typeName, QStringLiteral("MailConnectionException"));
    EXPECT_EQ(textOf(failure),
              QStringLiteral("Could not connect to IMAP securely. Could not contact the configured mail server. Check "
                             "the server hostname, port and your internet connection. Tried: 127.0.0.1:%1 "
                             "(connection timed out).")
                  .arg(server.port()));
}

// The attempt's host name may hold any keyword; only the failure itself counts.
TEST(DescribeConnectionFailure, ReadsTheFailureNotTheHostName)
{
    // `address` is the host and port that may occur inside the failure's text. It is passed along
    // so that the words of the host name can be kept out of the search for a reason.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        QString address;
        const char* reason;
    };
    // Takes the error by value with its exact type, which make_exception_ptr needs: through a
    // reference to a base class the copy would be cut down to that base.
    const auto of = [](auto error) { return std::make_exception_ptr(error); };
    // Each host name contains a word that would point to a wrong reason, such as "lookup" in a
    // refused connection. In the certificate row the word stands in the failure's own text, next
    // to a host with "timeout", and there it must count.
    const Case cases[] = {
        {"refused, host with lookup in its name",
         of(SocketException(QStringLiteral("Connection refused"), QStringLiteral("lookup.example.net:993"))),
         QStringLiteral("lookup.example.net:993"), "connection refused or unreachable"},
        {"unreachable, host with resolve in its name",
         of(SocketException(QStringLiteral("Network unreachable"), QStringLiteral("resolver.example:993"))),
         QStringLiteral("resolver.example:993"), "connection refused or unreachable"},
        {"name that does not resolve",
         of(SocketException(QStringLiteral("Failed host lookup: Name or service not known"),
                            QStringLiteral("imap.example.net:993"))),
         QStringLiteral("imap.example.net:993"), "hostname could not be resolved"},
        {"closed before the greeting, host with tls in its name",
         of(ImapConnectionLost(QStringLiteral("The IMAP server tls.lookup.example:993 closed the connection"))),
         QStringLiteral("tls.lookup.example:993"), "connection refused or unreachable"},
        {"other failure, host with timeout in its name",
         of(ImapProtocolError(QStringLiteral("Greeting from timeout.example:993 is not IMAP"))),
         QStringLiteral("timeout.example:993"), "server unavailable"},
        {"other failure naming a certificate",
         of(ImapProtocolError(QStringLiteral("certificate rejected by timeout.example:993"))),
         QStringLiteral("timeout.example:993"), "TLS certificate or handshake failed"},
        {"handshake", of(HandshakeException(QStringLiteral("TLS handshake failed"))), QString(),
         "TLS certificate or handshake failed"},
        {"time-out", of(TimeoutException(QStringLiteral("Connecting timed out"), 20s)), QString(),
         "connection timed out"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CpanelMailService::_describeConnectionFailure(c.failure, c.address).toStdString(), c.reason)
            << c.name;

    // The failures the clients make name their host beside the text: read
    // without it, whoever asks (the SMTP connect path too).
    const auto closedEarly = [](QString text, QString address) {
        // socketConnectFailure calls this to build the failure for a peer that closed early, so
        // that each protocol can use its own type. The address goes in as a separate argument
        // beside the text.
        return std::make_exception_ptr(SmtpConnectionLost(text, address));
    };
    const SocketFailurePlace lookupHost{QStringLiteral("SMTP"), QStringLiteral("lookup.example.net"), 465, {}, 20s, false};
    const SocketFailurePlace timeoutHost{QStringLiteral("SMTP"), QStringLiteral("tls.timeout.example"), 465, {}, 20s, false};
    // Both hosts are tried with the same socket error, and the result must not change with the
    // name. The third entry keeps the first host but has a real time-out, which shows that the
    // error does decide.
    const std::pair<std::exception_ptr, const char*> made[] = {
        {socketConnectFailure(QAbstractSocket::RemoteHostClosedError, {}, lookupHost, closedEarly),
         "connection refused or unreachable"},
        {socketConnectFailure(QAbstractSocket::RemoteHostClosedError, {}, timeoutHost, closedEarly),
         "connection refused or unreachable"},
        {socketConnectFailure(QAbstractSocket::SocketTimeoutError, {}, lookupHost, closedEarly), "connection timed out"},
    };
    // No address is passed here, unlike above: these failures bring their own, and the description
    // must find it without help from the caller.
    for (const auto& [failure, reason] : made)
        EXPECT_EQ(CpanelMailService::_describeConnectionFailure(failure).toStdString(), reason) << describeError(failure).text.toStdString();
}

TEST_F(CpanelMailServiceTest, AccountsNotOnImapNeverConnect)
{
    ScriptedImapServer server(QStringLiteral("S: * OK ready\n"));
    const CpanelMailService service(options());
    // The transport is compared exactly: "IMAP" in capitals is refused like an empty or a foreign
    // one.
    for (const QString& transport : {QString(), QStringLiteral("smtp"), QStringLiteral("IMAP")}) {
        MailAccount::Fields fields = accountOn(server).fields();
        fields.oauthTransport = transport;
        // Goes through listing, snapshot, page and folder creation, since each must check the
        // transport for itself before it connects. The tasks run one after another, each to its
        // end.
        for (const std::exception_ptr& failure :
             {failureOf(service.listFolders(MailAccount(fields))), failureOf(service.readInboxSnapshot(MailAccount(fields))),
              failureOf(service.fetchFolderPage(MailAccount(fields), QStringLiteral("INBOX"), 5)),
              failureOf(service.createFolder(MailAccount(fields), QStringLiteral("Work")))})
            EXPECT_EQ(textOf(failure), QStringLiteral("Bad state: This mailbox uses a non-IMAP transport and cannot be "
                                                      "connected to IMAP."))
                << transport.toStdString();
    }
    // A Graph account goes to Graph (here its token is refused first), never to IMAP.
    MailAccount::Fields graph = accountOn(server).fields();
    graph.oauthTransport = MailAccount::graphTransport();
    CpanelMailServiceOptions graphOptions = options();
    // The throw makes the Graph path visible: this text can only come from the Graph token source,
    // so seeing it proves where the account was sent.
    graphOptions.graphAccessTokenSource = [](MailAccount) -> QCoro::Task<QString> {
        throw StateError(QStringLiteral("This mailbox needs a fresh provider sign-in to continue."));
        co_return QString();
    };
    const CpanelMailService graphService(graphOptions);
    EXPECT_EQ(textOf(failureOf(graphService.listFolders(MailAccount(graph)))),
              QStringLiteral("Bad state: This mailbox needs a fresh provider sign-in to continue."));
    // Folder names are checked before anything else.
    EXPECT_EQ(textOf(failureOf(graphService.createFolder(MailAccount(graph), QStringLiteral("a/b")))),
              QStringLiteral("Enter a valid folder name."));
    // Checked last, so that it covers all transports and the Graph calls together. The count after
    // it shows that the IMAP token source was not asked either.
    EXPECT_FALSE(server.clientConnected());
    EXPECT_EQ(tokenRequests, 0);
}

TEST(ImapOAuthMechanismTest, ChoiceByHostAndCapabilities)
{
    const QString yahoo = QStringLiteral("imap.mail.yahoo.com");
    // No third argument here, so the built-in Yahoo host applies. Capitals and outer blanks in the
    // account's host do not matter.
    EXPECT_EQ(imapOAuthMechanismFor(QStringLiteral(" IMAP.mail.Yahoo.com "), {"IMAP4REV1", "AUTH=OAUTHBEARER"}),
              ImapOAuthMechanism::oauthBearer);
    EXPECT_EQ(imapOAuthMechanismFor(yahoo, {"auth=oauthbearer"}, yahoo), ImapOAuthMechanism::oauthBearer);
    // For other hosts the capabilities have no influence: XOAUTH2 is the answer both when only
    // OAUTHBEARER is announced and when nothing is.
    EXPECT_EQ(imapOAuthMechanismFor(QStringLiteral("imap.gmail.com"), {"AUTH=OAUTHBEARER"}), ImapOAuthMechanism::xoauth2);
    EXPECT_EQ(imapOAuthMechanismFor(QStringLiteral("imap.gmail.com"), {}), ImapOAuthMechanism::xoauth2);
    // An empty list and a list without the mechanism must fail alike; neither may be taken as a
    // reason to try XOAUTH2.
    for (const QList<QByteArray>& names : {QList<QByteArray>{}, QList<QByteArray>{"AUTH=XOAUTH2", "AUTH=PLAIN"}}) {
        try {
            imapOAuthMechanismFor(yahoo, names);
            ADD_FAILURE() << "no failure";
        } catch (const StateError& error) {
            // message() is the bare text. The prefix "Bad state: " seen in other tests is added
            // only when the failure is described.
            EXPECT_EQ(error.message(), QStringLiteral("Yahoo IMAP did not advertise OAUTHBEARER."));
        }
    }
    EXPECT_EQ(toString(ImapOAuthMechanism::xoauth2), QStringLiteral("ImapOAuthMechanism.xoauth2"));
    EXPECT_EQ(toString(ImapOAuthMechanism::oauthBearer), QStringLiteral("ImapOAuthMechanism.oauthBearer"));
}

}  // namespace
