// The mail service's read path against a real Dovecot: logins, pages,
// mapping of real messages, inbox status, folders in both namespace layouts,
// and the user texts of failures the client really produces.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/mail/html/html_to_text.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_utf7.h"
#include "data/mail/records/mail_inbox_status.h"
#include "data/mail/records/mail_presentation.h"
#include "data/mail/service/friendly_mail_error.h"
#include "tests/integration/dovecot_service_fixture.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/local_https_server.h"
#include "tests/support/mail_seed.h"
#include "tests/support/oauth_token_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_ca.h"

#include <QTcpServer>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Shared by the wrong-password and refused-token tests: both kinds of login failure must end in
// this one user text. It is compared in full, so any change of wording in the service has to be
// repeated here.
const QString kAuthSentence = QStringLiteral(
    "The provider did not authorize this mail connection. Check account access, sign-in method and mailbox "
    "credentials.");
// Only the fixed start of the service's connection error. The failure table appends the host, port
// and reason of the attempt, because the ports are known only at run time.
const QString kContactStart = QStringLiteral(
    "Could not connect to IMAP securely. Could not contact the configured mail server. Check the server "
    "hostname, port and your internet connection. Tried: ");
const QString kCertificateStart = QStringLiteral(
    "Could not connect to IMAP securely. The configured mail server certificate could not be verified. Check "
    "the hostname and TLS certificate with your email provider. Tried: ");

// Makes the certificate of the test CA acceptable to TLS clients in this process. The settings are
// replaced as a whole, starting from the defaults, so anything set before is dropped. It has to
// run before the first connection, or the handshake with the test server fails.
void trustTestCa()
{
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
}

// Goes through the custom-server fields so that a test can aim the service at any port, including
// ones where no mail server answers. The login name and password are taken from the user
// unchanged.
MailAccount accountOn(const QString& host, int port, const TestMailUser& user)
{
    return MailAccount({.email = user.address,
                        .password = user.password,
                        .imapHost = host,
                        .smtpHost = host,
                        .useCustomServer = true,
                        .customImapPort = port});
}

MailAccount accountOn(const DovecotServer& server, const TestMailUser& user)
{
    return accountOn(server.host(), server.imapsPort(), user);
}

// Works on a copy of the fields and clears the password, so a login that succeeds with this
// account can only have used the token.
MailAccount oauthAccount(MailAccount account)
{
    MailAccount::Fields fields = account.fields();
    fields.password.clear();
    fields.useOAuth2 = true;
    return MailAccount(fields);
}

// A named coroutine rather than a coroutine lambda: the parameter is copied into the coroutine
// frame, while the captures of a lambda coroutine would die with the closure if that went first.
QCoro::Task<QString> tokenTask(QString token) { co_return token; }

// The returned lambda is an ordinary function that hands its captured token to tokenTask, so the
// task does not depend on the lambda staying alive. The account is ignored and every request gets
// the same token.
MailAccessTokenSource fixedToken(QString token)
{
    return [token](MailAccount) { return tokenTask(token); };
}

using testutil::failureOf;

// The technical description of a failure, type name included where describeError adds it;
// friendlyMailError gives the text for users instead.
QString textOf(std::exception_ptr failure) { return describeError(failure).text; }

// Keeps the order of the items, so comparing the result checks the sorting of a page as well as
// its content.
QStringList subjectsOf(const QList<MailItem>& items)
{
    QStringList subjects;
    for (const MailItem& item : items)
        subjects << item.subject();
    return subjects;
}

// Counts down with both ends included, matching the newest-first order of pages: (120, 71) gives
// 50 subjects and (20, 1) gives 20.
QStringList numberedSubjects(int newest, int oldest)
{
    QStringList subjects;
    for (int i = newest; i >= oldest; --i)
        subjects << QStringLiteral("Message %1").arg(i);
    return subjects;
}

class ServiceOnDovecot : public DovecotServiceTest {};

// ---------------------------------------------------------------- logins

TEST_F(ServiceOnDovecot, PasswordLoginsIncludingQuotingAndNonAsciiPasswords)
{
    // One service object serves three accounts in turn, so nothing of one login may leak into the
    // next.
    const CpanelMailService service;
    for (const TestMailUser& user : {TestMailUsers::alice(), TestMailUsers::dave(), TestMailUsers::erin()}) {
        SCOPED_TRACE(user.address.toStdString());
        const InboxSnapshot snapshot = runTask(service.readInboxSnapshot(account(user)));
        // Both values come from the server's answer about the inbox, so their presence shows that
        // the login was followed by a working status read.
        EXPECT_TRUE(snapshot.uidValidity.has_value());
        EXPECT_TRUE(snapshot.uidNext.has_value());
    }
    // The login name is trimmed; the password is used exactly.
    MailAccount::Fields padded = account(TestMailUsers::alice()).fields();
    // Only the address gets spaces. The password stays as it was, because a trimmed or padded
    // password would be a different one.
    padded.email = QStringLiteral("  ") + padded.email + QStringLiteral(" ");
    EXPECT_NO_THROW(runTask(service.readInboxSnapshot(MailAccount(padded))));
}

TEST_F(ServiceOnDovecot, WrongPasswordIsTheServersAuthenticationFailureUnwrapped)
{
    const CpanelMailService service;
    MailAccount::Fields fields = account(TestMailUsers::alice()).fields();
    fields.password = QStringLiteral("not-the-password");
    const std::exception_ptr failure = failureOf(service.listFolders(MailAccount(fields)));
    // Stops here on a null pointer: failureOf yields one when the task succeeded, and rethrowing a
    // null exception_ptr is undefined.
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const ImapException& error) {
        // The server's own words have to survive in the exception, while the password that was
        // sent must not appear in it.
        EXPECT_TRUE(error.toString().contains(QStringLiteral("Authentication failed"))) << error.what();
        EXPECT_FALSE(error.toString().contains(QStringLiteral("not-the-password")));
    } catch (const std::exception& other) {
        FAIL() << "expected ImapException, got " << other.what();
    }
    // Rethrowing did not use up the exception_ptr, so the same failure can be translated for the
    // user here.
    EXPECT_EQ(friendlyMailError(failure), kAuthSentence);
}

struct OAuthCase {
    const char* name;
    bool asYahoo;          // the account's host is the installation's Yahoo IMAP host
    const char* method;    // what Dovecot logs for the login
};

// Adds the parameter through WithParamInterface because the Dovecot fixture is already a test
// class; TestWithParam would bring in a second Test base.
class ServiceOAuthOnDovecot : public ServiceOnDovecot, public ::testing::WithParamInterface<OAuthCase> {};

TEST_P(ServiceOAuthOnDovecot, LogsInWithTheTokenOfTheSource)
{
    const OAuthCase& c = GetParam();
    const TestMailUser carol = TestMailUsers::carol();
    // Issued by the token server that belongs to this Dovecot, so Dovecot can check the token when
    // the client presents it.
    const QString token = server().oauth().issueToken(carol.address);
    int requests = 0;
    CpanelMailServiceOptions options;
    // Counts the requests and checks which account is asked about. The counter is captured by
    // reference and must outlive every service that holds this source.
    options.accessTokenSource = [&requests, token](MailAccount asked) {
        ++requests;
        EXPECT_EQ(asked.email(), TestMailUsers::carol().address);
        return tokenTask(token);
    };
    // The mechanism is chosen by host: when the account's host equals this option the login uses
    // OAUTHBEARER, otherwise XOAUTH2. The setting stays in the options for the failure and renewal
    // parts below.
    if (c.asYahoo)
        options.yahooImapHost = server().host();
    const CpanelMailService service(options);

    // Remembers how long the log is now, so that cutting off this many characters leaves just what
    // the coming login adds.
    const QString logBefore = server().log();
    const QList<MailFolder> folders = runTask(service.listFolders(oauthAccount(account(carol))));
    EXPECT_FALSE(folders.isEmpty());
    // One login asks the source once, and the token server must have been asked about exactly that
    // token.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(server().oauth().lastToken(), token);
    // Dovecot's log process writes the login line a moment after the login.
    const auto newLog = [&] { return server().log().mid(logBefore.size()); };
    EXPECT_TRUE(testutil::waitUntil([&] { return newLog().contains(QString::fromLatin1(c.method)); }))
        << newLog().toStdString();

    // A token the provider no longer accepts is a login failure, not a connection one.
    const QString revoked = server().oauth().issueToken(carol.address);
    // Issued first and then revoked, so the server refuses a token it once knew rather than a
    // random string.
    server().oauth().revokeToken(revoked);
    options.accessTokenSource = fixedToken(revoked);
    const std::exception_ptr failure = failureOf(CpanelMailService(options).listFolders(oauthAccount(account(carol))));
    ASSERT_TRUE(failure);
    // The type matters: a failure to connect would arrive as MailConnectionException and lead to a
    // different user text.
    EXPECT_TRUE(describeError(failure).typeName == QLatin1String("ImapException")) << textOf(failure).toStdString();
    EXPECT_EQ(friendlyMailError(failure), kAuthSentence);

    // With a renewal: the refused token is renewed once and the login tried
    // once more on the same connection; a renewed token refused too ends it.
    const QString renewed = server().oauth().issueToken(carol.address);
    // Two candidates for the renewal: one the server accepts and one that is already revoked when
    // it is handed out.
    const QString revokedAgain = server().oauth().issueToken(carol.address);
    server().oauth().revokeToken(revokedAgain);
    // The token source still returns the revoked token from above, so both rounds start with a
    // refused login and differ only in what the renewal offers.
    for (const QString& next : {renewed, revokedAgain}) {
        SCOPED_TRACE(next == renewed ? "renewed" : "renewed token refused too");
        QStringList refusals;
        // Records the token it is told was refused. The list belongs to this round of the loop,
        // which is long enough because the task is run to its end within the round.
        options.accessTokenRenewal = [&refusals, next](MailAccount, QString refused) {
            refusals.append(refused);
            return tokenTask(next);
        };
        const QString before = server().log();
        const CpanelMailService renewing(options);
        if (next == renewed) {
            EXPECT_FALSE(runTask(renewing.listFolders(oauthAccount(account(carol)))).isEmpty());
            EXPECT_EQ(server().oauth().lastToken(), renewed);
        } else {
            EXPECT_EQ(friendlyMailError(failureOf(renewing.listFolders(oauthAccount(account(carol))))), kAuthSentence);
        }
        // Exactly one entry, the token of the source. In the second round a further entry would
        // mean that the renewed token had been sent for renewal too, which could go on without
        // end.
        EXPECT_EQ(refusals, QStringList{revoked});
        // Counts successful logins in the log written since this round began. With a good renewal
        // the first attempt is refused and the second accepted, giving 1; with a revoked one both
        // are refused, giving 0.
        const auto logins = [&] { return server().log().mid(before.size()).count(QStringLiteral("imap-login: Info: Login:")); };
        // Waits only where a line is expected. The result of the wait can be ignored, because the
        // count is checked right after it.
        if (next == renewed)
            testutil::waitUntil([&] { return logins() > 0; });
        EXPECT_EQ(logins(), next == renewed ? 1 : 0) << server().log().mid(before.size()).toStdString();
    }
}

// Runs the whole test once per mechanism. The first instance leaves the Yahoo host option alone,
// the second points it at the test server.
INSTANTIATE_TEST_SUITE_P(Mechanisms, ServiceOAuthOnDovecot,
                         ::testing::Values(OAuthCase{"xoauth2", false, "method=XOAUTH2"},
                                           OAuthCase{"oauthbearer_for_yahoo", true, "method=OAUTHBEARER"}),
                         [](const ::testing::TestParamInfo<OAuthCase>& testInfo) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so new cases need names of that form.
                             return std::string(testInfo.param.name);
                         });

// ---------------------------------------------------------------- pages

TEST_F(ServiceOnDovecot, PageWindowsOverAHundredAndTwentyMessages)
{
    const TestMailUser alice = TestMailUsers::alice();
    // A folder of its own keeps the count at exactly 120, whatever the inbox holds. userFolder
    // turns the plain name into the path valid in the server's namespace.
    const QString folder = server().userFolder(QStringLiteral("Pages"));
    // The UIDs come back in the order of appending, so uids[i] belongs to "Message i+1": uids[119]
    // is message 120, uids[70] is message 71.
    const QList<quint32> uids = mailseed::appendMessages(server(), alice.address, folder, mailseed::numberedMessages(120));
    ASSERT_EQ(uids.size(), 120);
    const QString empty = server().userFolder(QStringLiteral("Nothing"));
    server().createFolder(alice.address, empty);

    const CpanelMailService service;
    const MailAccount me = account(alice);

    // Without an offset the page starts at the newest message: 50 of 120 covers messages 120 down
    // to 71.
    const MailFetchPage newest = runTask(service.fetchFolderPage(me, folder, 50));
    EXPECT_EQ(newest.totalCount, 120);
    EXPECT_EQ(subjectsOf(newest.items), numberedSubjects(120, 71));
    ASSERT_EQ(newest.items.size(), 50);
    EXPECT_EQ(newest.items.front().uid(), qint64(uids[119]));
    EXPECT_EQ(newest.items.back().uid(), qint64(uids[70]));
    EXPECT_EQ(newest.items.front().uidValidity(), qint64(server().uidValidity(alice.address, folder)));
    EXPECT_EQ(newest.items.front().mailboxPath(), folder);

    // The offset counts from the newest end. Skipping 100 leaves messages 20 to 1, so the page is
    // shorter than the 50 asked for and must not be filled up or fail.
    const MailFetchPage oldest = runTask(service.fetchFolderPage(me, folder, 50, 100));
    EXPECT_EQ(oldest.totalCount, 120);
    EXPECT_EQ(subjectsOf(oldest.items), numberedSubjects(20, 1));

    // 120 is the first offset with nothing left, 500 lies far outside. Both give an empty page
    // rather than an error, and the total is still reported.
    for (int offset : {120, 500}) {
        const MailFetchPage beyond = runTask(service.fetchFolderPage(me, folder, 50, offset));
        EXPECT_TRUE(beyond.items.isEmpty()) << offset;
        EXPECT_EQ(beyond.totalCount, 120) << offset;
    }
    // An empty folder has no valid message range to ask for, so it is checked apart from an offset
    // past the end.
    const MailFetchPage nothing = runTask(service.fetchFolderPage(me, empty, 50));
    EXPECT_TRUE(nothing.items.isEmpty());
    EXPECT_EQ(nothing.totalCount, 0);

    // BODY.PEEK: fetching left every message unread on the server.
    EXPECT_EQ(server().doveadm({QStringLiteral("search"), QStringLiteral("-u"), alice.address,
                                QStringLiteral("mailbox"), folder, QStringLiteral("SEEN")}).trimmed(),
              QByteArray());
    // Asks for the whole folder, so messages 70 to 21, which neither page above contained, are
    // checked too.
    for (const MailItem& item : runTask(service.fetchFolder(me, folder, 120)))
        EXPECT_TRUE(item.unread());

    // Flags come from the server.
    server().addFlags(alice.address, folder, {uids[119]}, {QStringLiteral("\\Seen"), QStringLiteral("\\Flagged")});
    const QList<MailItem> top = runTask(service.fetchFolder(me, folder, 2));
    ASSERT_EQ(top.size(), 2);
    EXPECT_FALSE(top[0].unread());
    EXPECT_TRUE(top[0].starred());
    EXPECT_TRUE(top[1].unread());
    EXPECT_FALSE(top[1].starred());
}

TEST_F(ServiceOnDovecot, BadPageArgumentsFailBeforeConnecting)
{
    // A port nothing listens on: a connection attempt would fail differently.
    const MailAccount nowhere = accountOn(QStringLiteral("127.0.0.1"), mailharness::refusedLoopbackPort(),
                                          TestMailUsers::alice());
    const CpanelMailService service;
    // Covers the zero boundary, a negative count, and a negative offset next to a valid count, so
    // both halves of the check are exercised.
    for (auto [count, offset] : {std::pair{0, 0}, std::pair{-3, 0}, std::pair{10, -1}}) {
        const std::exception_ptr failure = failureOf(service.fetchFolderPage(nowhere, QStringLiteral("INBOX"), count, offset));
        EXPECT_EQ(textOf(failure), QStringLiteral("Invalid argument(s): Page count must be positive and offset nonnegative."));
    }
}

TEST_F(ServiceOnDovecot, RealMessagesAreMappedEndToEnd)
{
    const TestMailUser carol = TestMailUsers::carol();
    const QTimeZone utc = QTimeZone::utc();

    // Covers encoded headers, several recipients and a quoted-printable Latin-1 body. The "=" at
    // the end of the first body line is a soft break, so the two lines must join into one; "&amp;"
    // is expected as a plain "&" even though the part is text/plain.
    SeedMessage latin1;
    latin1.raw = QByteArrayLiteral(
        "From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@sender.test>\r\n"
        "To: carol@example.test, Second <second@example.test>\r\n"
        "Cc: cc@example.test\r\n"
        "Reply-To: replies@sender.test\r\n"
        "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n"
        "Date: Tue, 05 Mar 2024 10:15:00 +0100\r\n"
        "Message-ID: <latin1@sender.test>\r\n"
        "In-Reply-To: <earlier@sender.test>\r\n"
        "List-Unsubscribe: <mailto:leave@list.test>\r\n"
        "Disposition-Notification-To: joerg@sender.test\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=ISO-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Sch=F6ne Gr=FC=DFe =\r\n"
        "aus K=F6ln &amp; Bonn\r\n");
    // The arrival time is 09:30 UTC, while the Date header, 10:15 at +0100, means 09:15 UTC. The
    // 15 minutes between them show which of the two a mapped item uses.
    latin1.date = QDateTime(QDate(2024, 3, 5), QTime(9, 30), utc);

    const QString html = QStringLiteral("<p>Hello <b>there</b> &amp; welcome</p><p>Line two</p>");
    SeedMessage htmlOnly;
    // The plain part holds nothing but spaces, so the readable body has to come from the HTML part
    // although a text alternative formally exists.
    htmlOnly.raw = QByteArrayLiteral(
                       "From: news@shop.test\r\n"
                       "To: carol@example.test\r\n"
                       "Subject: =?utf-8?q?Sale_=E2=80=94_today?=\r\n"
                       "Date: Wed, 06 Mar 2024 08:00:00 +0000\r\n"
                       "MIME-Version: 1.0\r\n"
                       "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
                       "\r\n"
                       "--b1\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n"
                       "\r\n"
                       "   \r\n"
                       "--b1\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "\r\n")
                   + html.toUtf8().toBase64() + QByteArrayLiteral("\r\n--b1--\r\n");
    htmlOnly.date = QDateTime(QDate(2024, 3, 6), QTime(8, 0), utc);

    SeedMessage undated;
    // Has no Date header and a blank subject, to reach the fallbacks for both. In windows-1252 the
    // bytes 0x80 and 0x96 are the euro sign and the en dash. The space after \x96 is needed in the
    // source too: without it the "c" of "cheap" would be read as part of the hex escape.
    undated.raw = QByteArrayLiteral(
        "From: Someone <someone@sender.test>\r\n"
        "To: carol@example.test\r\n"
        "Subject:   \r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=windows-1252\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Price: 5\x80 \x96 cheap\r\n");
    // The oldest of the three arrival times, although this message is appended last; that
    // separates sorting by arrival order from sorting by date.
    undated.date = QDateTime(QDate(2023, 11, 14), QTime(22, 13, 20), utc);

    // The order of the list fixes the order of the UIDs, and with it the positions the items have
    // on the page below.
    mailseed::appendMessages(server(), carol.address, QStringLiteral("INBOX"), {latin1, htmlOnly, undated});

    const CpanelMailService service;
    // "Inbox" selects the inbox; the items keep the path as it was asked for.
    const MailFetchPage page = runTask(service.fetchFolderPage(account(carol), QStringLiteral("Inbox"), 10));
    ASSERT_EQ(page.items.size(), 3);
    EXPECT_EQ(page.totalCount, 3);
    for (const MailItem& item : page.items)
        EXPECT_EQ(item.mailboxPath(), QStringLiteral("Inbox"));

    // Appended last and therefore first on the page, despite its date in 2023: pages follow the
    // mailbox order, not the dates.
    const MailItem& noDate = page.items[0];
    EXPECT_EQ(noDate.subject(), QStringLiteral("(no subject)"));
    EXPECT_EQ(noDate.sender(), QStringLiteral("Someone"));
    EXPECT_EQ(noDate.body(), QStringLiteral("Price: 5€ – cheap"));
    ASSERT_TRUE(noDate.sentAt());
    // With no Date header the arrival time given at the append is used. Comparing milliseconds
    // since the epoch keeps time zones out of the check.
    EXPECT_EQ(noDate.sentAt()->millisecondsSinceEpoch(), undated.date.toMSecsSinceEpoch());
    EXPECT_EQ(noDate.time(), formatMailTimestamp(noDate.sentAt()));
    // Without a Reply-To header, replies go to the From address.
    EXPECT_EQ(noDate.replyToAddress(), QStringLiteral("someone@sender.test"));
    EXPECT_FALSE(noDate.readReceiptRequested());

    const MailItem& sale = page.items[1];
    EXPECT_EQ(sale.subject(), QStringLiteral("Sale — today"));
    EXPECT_EQ(sale.senderAddress(), QStringLiteral("news@shop.test"));
    // The HTML has to come through base64 and the multipart boundaries unchanged, since the text
    // body is compared with a conversion of the same string.
    EXPECT_EQ(sale.htmlBody(), html);
    EXPECT_EQ(sale.body(), htmlMailToText(html).trimmed());
    EXPECT_TRUE(sale.body().contains(QStringLiteral("Hello there & welcome")));

    const MailItem& greeting = page.items[2];
    EXPECT_EQ(greeting.subject(), QStringLiteral("Grüße aus Köln"));
    EXPECT_EQ(greeting.sender(), QStringLiteral("Jörg Müller"));
    EXPECT_EQ(greeting.senderAddress(), QStringLiteral("joerg@sender.test"));
    EXPECT_EQ(greeting.body(), QStringLiteral("Schöne Grüße aus Köln & Bonn"));
    // A message with only a text part leaves the HTML body empty instead of getting one made from
    // the text.
    EXPECT_TRUE(greeting.htmlBody().isEmpty());
    ASSERT_TRUE(greeting.sentAt());
    EXPECT_EQ(greeting.sentAt()->millisecondsSinceEpoch(),
              QDateTime(QDate(2024, 3, 5), QTime(9, 15), utc).toMSecsSinceEpoch());  // the Date header, not the arrival
    EXPECT_EQ(greeting.messageId(), QStringLiteral("<latin1@sender.test>"));
    EXPECT_EQ(greeting.inReplyTo(), QStringLiteral("<earlier@sender.test>"));
    EXPECT_EQ(greeting.listUnsubscribe(), QStringLiteral("<mailto:leave@list.test>"));
    // Here the Reply-To header wins over the From address, the counterpart of the fallback checked
    // on the undated message.
    EXPECT_EQ(greeting.replyToAddress(), QStringLiteral("replies@sender.test"));
    EXPECT_EQ(greeting.toAddresses(), (QStringList{QStringLiteral("carol@example.test"), QStringLiteral("second@example.test")}));
    EXPECT_EQ(greeting.ccAddresses(), QStringList{QStringLiteral("cc@example.test")});
    // Set by the Disposition-Notification-To header, which the undated message does not have.
    EXPECT_TRUE(greeting.readReceiptRequested());
    EXPECT_TRUE(greeting.unread());

    // Called without a count, fetchInbox returns just the newest message, and the item carries the
    // path "INBOX" rather than the spelling used for the page above.
    const QList<MailItem> newest = runTask(service.fetchInbox(account(carol)));
    ASSERT_EQ(newest.size(), 1);
    EXPECT_EQ(newest[0].uid(), noDate.uid());
    EXPECT_EQ(newest[0].mailboxPath(), QStringLiteral("INBOX"));
}

// ---------------------------------------------------------------- inbox status

TEST_F(ServiceOnDovecot, InboxStatusCountsNewDeliveries)
{
    const TestMailUser bob = TestMailUsers::bob();
    const CpanelMailService service;
    const MailAccount me = account(bob);

    // Everything below is compared with this reading, so the test does not depend on how many
    // messages the inbox already holds.
    const InboxSnapshot before = runTask(service.readInboxSnapshot(me));
    // With no earlier watermark there is nothing to compare with, so the answer is 0 even if the
    // inbox is full of unread mail.
    EXPECT_EQ(countNewMailByUid(before, std::nullopt), 0);

    for (int i = 1; i <= 3; ++i) {
        SeedMessage message;
        message.to = bob.address;
        message.subject = QStringLiteral("Delivery %1").arg(i);
        // Delivers over LMTP, one message after the other, so the UIDs rise with the number in the
        // subject and "Delivery 3" is the newest.
        mailseed::deliverLmtp(server(), bob.address, mailseed::buildMessage(message));
    }
    const InboxSnapshot after = runTask(service.readInboxSnapshot(me));
    EXPECT_EQ(after.totalCount, before.totalCount + 3);
    EXPECT_EQ(after.unreadCount, before.unreadCount + 3);
    // Both optionals are dereferenced on the next line and again further down, so the test has to
    // stop here if either is empty.
    ASSERT_TRUE(after.uidNext && before.uidNext);
    // If UIDNEXT was 7 before, the deliveries take UIDs 7, 8 and 9, and it is 10 afterwards.
    EXPECT_EQ(*after.uidNext, *before.uidNext + 3);
    // UIDs from two readings can be compared only while UIDVALIDITY stays the same; the count of
    // new mail below rests on that.
    EXPECT_EQ(after.uidValidity, before.uidValidity);
    EXPECT_EQ(after.uidValidity, qint64(server().uidValidity(bob.address, QStringLiteral("INBOX"))));
    EXPECT_EQ(countNewMailByUid(after, before.watermark()), 3);

    const QList<MailItem> newest = runTask(service.fetchInbox(me));
    ASSERT_EQ(newest.size(), 1);
    EXPECT_EQ(newest[0].subject(), QStringLiteral("Delivery 3"));

    // Reading elsewhere lowers the unread count; nothing new arrived.
    server().addFlags(bob.address, QStringLiteral("INBOX"), {quint32(*after.uidNext - 1)}, {QStringLiteral("\\Seen")});
    const InboxSnapshot read = runTask(service.readInboxSnapshot(me));
    EXPECT_EQ(read.unreadCount, after.unreadCount - 1);
    EXPECT_EQ(read.totalCount, after.totalCount);
    // The count follows the UIDs and not the unread number, so a message read elsewhere makes it
    // neither positive nor negative.
    EXPECT_EQ(countNewMailByUid(read, after.watermark()), 0);
}

// ---------------------------------------------------------------- folders

class ServiceFoldersOnDovecot : public ::testing::TestWithParam<MailServerLayout> {
protected:
    // Starts a Dovecot with the namespace layout of the parameter. The CA is trusted first, so the
    // settings are in place before a client connects. A failed assertion here keeps the test body
    // from running, which is why the body may dereference servers.dovecot unchecked.
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        trustTestCa();
        DovecotOptions options;
        options.layout = GetParam();
        servers.start(options, false);
        ASSERT_TRUE(servers.dovecot) << servers.error;
    }
    // GoogleTest calls this even when SetUp failed, so it also follows a start that did not
    // succeed.
    void TearDown() override { servers.stop(); }

    TestMailServers servers;
};

TEST_P(ServiceFoldersOnDovecot, ListsAndCreatesFoldersWithNonAsciiNames)
{
    const DovecotServer& server = *servers.dovecot;
    const TestMailUser alice = TestMailUsers::alice();
    const MailAccount me = accountOn(server, alice);
    const CpanelMailService service;

    const QList<MailFolder> folders = runTask(service.listFolders(me));
    QStringList paths;
    for (const MailFolder& folder : folders)
        paths << folder.path;
    // The path of a role depends on the layout, so the expected values are taken from the server
    // object instead of being written out here.
    for (TestFolderRole role : {TestFolderRole::Inbox, TestFolderRole::Drafts, TestFolderRole::Sent,
                                TestFolderRole::Trash, TestFolderRole::Junk, TestFolderRole::Archive})
        EXPECT_TRUE(paths.contains(server.folder(role))) << server.folder(role).toStdString() << " in "
                                                         << paths.join(QLatin1Char(',')).toStdString();
    // Checks both directions: the Sent folder carries the mark and no other listed folder does.
    for (const MailFolder& folder : folders)
        EXPECT_EQ(folder.isSent, folder.path == server.folder(TestFolderRole::Sent)) << folder.path.toStdString();

    // Mixes umlauts and Japanese characters with "&", which is the escape character of IMAP's
    // modified UTF-7 and has to be escaped itself, as "&-".
    const QString name = QStringLiteral("Entwürfe & Pläne 日本");
    // The added spaces must be trimmed before encoding, or the folder would not be found under the
    // path expected below.
    runTask(service.createFolder(me, QStringLiteral("  ") + name + QStringLiteral(" ")));
    // Listed paths stay in their encoded wire form, so the name is encoded before the namespace
    // prefix goes in front of it.
    const QString expectedPath = server.userFolder(QString::fromLatin1(encodeImapUtf7(name)));
    const QList<MailFolder> after = runTask(service.listFolders(me));
    const auto created = std::find_if(after.begin(), after.end(),
                                      [&](const MailFolder& folder) { return folder.path == expectedPath; });
    // Required before created is dereferenced in the checks that follow.
    ASSERT_NE(created, after.end()) << expectedPath.toStdString();
    EXPECT_EQ(decodeImapUtf7(created->path.toLatin1()), server.userFolder(name));

    // Dovecot itself holds the UTF-8 name, and the listed path works as it was listed.
    EXPECT_TRUE(QString::fromUtf8(server.doveadm({QStringLiteral("mailbox"), QStringLiteral("list"),
                                                  QStringLiteral("-u"), alice.address}))
                    .contains(server.userFolder(name)));
    const MailFetchPage page = runTask(service.fetchFolderPage(me, created->path, 50));
    EXPECT_TRUE(page.items.isEmpty());
    EXPECT_EQ(page.totalCount, 0);

    // The name is valid, so the request reaches the server and is refused there because the folder
    // exists. That gives an ImapException, unlike the names rejected below.
    const QString creatingAgain = textOf(failureOf(service.createFolder(me, name)));
    EXPECT_TRUE(creatingAgain.startsWith(QStringLiteral("ImapException"))) << creatingAgain.toStdString();

    // Slash and backslash are refused in both layouts. A dot is tried only where it is the
    // server's separator and would create a nested folder; otherwise the last entry simply repeats
    // "a/b".
    for (const QString& bad : {QStringLiteral(""), QStringLiteral("   "), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                               server.separator() == QLatin1String(".") ? QStringLiteral("a.b") : QStringLiteral("a/b")}) {
        const std::exception_ptr failure = failureOf(service.createFolder(me, bad));
        EXPECT_EQ(describeError(failure).typeName, QStringLiteral("MailConnectionException")) << bad.toStdString();
        EXPECT_EQ(textOf(failure), QStringLiteral("Enter a valid folder name.")) << bad.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ServiceFoldersOnDovecot,
                         ::testing::Values(MailServerLayout::Standard, MailServerLayout::InboxPrefixed),
                         [](const ::testing::TestParamInfo<MailServerLayout>& testInfo) {
                             return testInfo.param == MailServerLayout::Standard ? std::string("standard")
                                                                           : std::string("inbox_prefixed");
                         });

// ---------------------------------------------------------------- user texts of real failures

// A listener that accepts connections and never says anything.
class SilentListener {
public:
    // Port 0 lets the system pick a free port, which port() then reports. TCP connections succeed,
    // so a client gets stuck waiting for an answer instead of being refused.
    SilentListener() { _server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
};

// Pairs two user texts for one cause: the one after the service has wrapped the failure, and the
// one for the bare error of the IMAP client.
struct RealFailure {
    const char* name;
    QString host;
    int port = 0;
    TestMailUser user;
    QString serviceSentence;  // exact; empty: the failure must start with serviceStart
    QString serviceStart;
    QString clientSentence;   // friendlyMailError of the IMAP client's own failure
};

TEST_F(ServiceOnDovecot, FriendlyTextsOfFailuresTheClientReallyProduces)
{
    const TestMailUser alice = TestMailUsers::alice();
    const quint16 refused = mailharness::refusedLoopbackPort();
    // Presents a certificate from a CA that trustTestCa does not add, so the TCP connection works
    // and the certificate check fails. It must live until the loop is done.
    LocalHttpsServer untrusted(TestCa::untrusted());
    SilentListener silent;
    const QString loopback = QStringLiteral("127.0.0.1");
    const auto tried = [](const QString& host, int port, const char* reason) {
        return host + QLatin1Char(':') + QString::number(port) + QStringLiteral(" (") + QString::fromLatin1(reason)
               + QStringLiteral(").");
    };

    // In the first case both texts are the same, because the service passes a login failure on
    // unwrapped. In the others the service names the host, port and reason, while the client's
    // error gets a general sentence. Names under .invalid are reserved and never resolve.
    const RealFailure cases[] = {
        {"wrong password", server().host(), server().imapsPort(), {alice.address, QStringLiteral("wrong-one")},
         kAuthSentence, {}, kAuthSentence},
        {"refused port", loopback, refused, alice,
         kContactStart + tried(loopback, refused, "connection refused or unreachable"), {},
         QStringLiteral("The email action could not be completed. Check your connection and try again. If it keeps "
                        "failing, review your account settings.")},
        {"untrusted certificate", loopback, untrusted.port(), alice,
         kCertificateStart + tried(loopback, untrusted.port(), "TLS certificate or handshake failed"), {},
         QStringLiteral("Secure TLS connection failed. Check the hosting server and its certificate.")},
        {"server that never greets", loopback, silent.port(), alice,
         kContactStart + tried(loopback, silent.port(), "connection timed out"), {},
         QStringLiteral("The mail server did not respond in time. Check your connection and try again.")},
        {"host that does not exist", QStringLiteral("imap.quillet-test.invalid"), 993, alice,
         kContactStart + tried(QStringLiteral("imap.quillet-test.invalid"), 993, "hostname could not be resolved"), {},
         QStringLiteral("The mail server name could not be resolved. Check your internet connection and hosting "
                        "server settings.")},
    };

    for (const RealFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // Short limits only where the wait is the point: a loaded machine can take
        // longer than that to get a greeting out of the real server.
        CpanelMailServiceOptions options;
        // The port identifies the silent listener's case. Both limits are shortened because the
        // connection can stall either while it is being secured or while the greeting is awaited.
        if (c.port == silent.port()) {
            options.imapLimits.connect = 1500ms;
            options.imapLimits.greeting = 1500ms;
        }
        const CpanelMailService service(options);
        const std::exception_ptr failure = failureOf(service.readInboxSnapshot(accountOn(c.host, c.port, c.user)));
        ASSERT_TRUE(failure);
        EXPECT_EQ(friendlyMailError(failure), c.serviceSentence) << textOf(failure).toStdString();

        // The client's own failure, as a screen would get it from a later step.
        ImapClient client(options.imapLimits);
        // Repeats the case without the service. Connecting succeeds only for the wrong password,
        // so that is the case that goes on to the login to get its failure.
        std::exception_ptr raw = failureOf(client.connectToHost(c.host, static_cast<quint16>(c.port)));
        if (!raw)
            raw = failureOf(client.login(c.user.address, c.user.password));
        // Closes the client before the assertion, which would otherwise leave the test with the
        // connection still open. It also runs after a failed connect, so close() has to cope with
        // that.
        runTask(client.close());
        ASSERT_TRUE(raw);
        EXPECT_EQ(friendlyMailError(raw), c.clientSentence) << textOf(raw).toStdString();
    }
}

}  // namespace
