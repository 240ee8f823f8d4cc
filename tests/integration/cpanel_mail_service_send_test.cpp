// Sending and verification against a real Postfix in front of a real Dovecot:
// every message is read back over IMAP from the recipient's INBOX and the
// sender's Sent folder.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/json.h"
#include "core/virtual_time.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/service/friendly_mail_error.h"
#include "tests/integration/postfix_send_support.h"
#include "tests/support/coro.h"
#include "tests/support/debian_tool.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mime_reading.h"
#include "tests/support/oauth_token_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/quick_imap_limits.h"
#include "tests/support/test_ca.h"
#include "tests/support/throttling_proxy.h"

#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <limits>

using namespace std::chrono_literals;
using namespace mimetest;

namespace {

using testutil::failureOf;

// Used for assertions and for the output of failed checks.
QString textOf(std::exception_ptr failure) { return describeError(failure).text; }

// The token is taken by value, so it lives inside the coroutine. The token sources below are plain
// lambdas that call this, so their captures are read before anything can suspend.
QCoro::Task<QString> tokenTask(QString token) { co_return token; }

// Replaces the current settings with the defaults plus the test authority's certificate. The
// fixtures call it before they start servers, and SendOnPostfix repeats it for each test, so
// changed settings can't carry over to the next.
void trustTestCa()
{
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
}

using sendtest::accountOn;
using sendtest::newestMessage;
using sendtest::sentCount;
using sendtest::StoredMessage;
using sendtest::Submission;

// A listener that counts the connections made to it.
class CountingListener {
public:
    CountingListener()
    {
        // Port 0 lets the system pick a free port, which port() then reports.
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            // The loop takes every connection that is waiting, since the pointer is null once none
            // is left. Each is counted and dropped at once. Counting happens in a signal handler,
            // so the number grows only while the event loop runs.
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++_connections;
                socket->abort();
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int connections() const { return _connections; }

private:
    QTcpServer _server;
    int _connections = 0;
};

// One Dovecot and one Postfix serve all tests of this suite, and mail stays in the folders between
// tests. The tests therefore compare counts from before and after a send.
class SendOnPostfix : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        trustTestCa();
        servers.start({}, true);
    }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        // A server that failed to start is reported here with its error. The fatal failure keeps
        // the test body from running, so dovecot() and postfix() may dereference without a check.
        ASSERT_TRUE(servers.dovecot && servers.postfix) << servers.error;
        trustTestCa();
    }
    DovecotServer& dovecot() { return *servers.dovecot; }
    PostfixServer& postfix() { return *servers.postfix; }
    MailAccount account(const TestMailUser& user, Submission submission = Submission::implicitTls)
    {
        return accountOn(dovecot(), postfix(), user, submission);
    }
    // Returns a new object on each call, so a test can change its copy, for instance to add a
    // token source, without touching other tests.
    static CpanelMailServiceOptions options()
    {
        CpanelMailServiceOptions result;
        result.imapLimits = quickImapLimits(20s);
        return result;
    }
    // Delivery goes on after Postfix has accepted the message, hence the waiting. The ASSERT ends
    // only this helper, not the test that called it.
    void waitForInbox(const TestMailUser& user, int count)
    {
        ASSERT_TRUE(dovecot().waitForMessageCount(user.address, QStringLiteral("INBOX"), count))
            << postfix().log().toStdString();
    }
    int inboxCount(const TestMailUser& user) { return dovecot().messageCount(user.address, QStringLiteral("INBOX")); }

    static inline TestMailServers servers;
};

// Sends the same message once over each kind of submission and compares three copies: Bob's, the
// one of the hidden recipient Carol, and the one in Alice's Sent folder.
TEST_F(SendOnPostfix, DeliversOverImplicitTlsAndStartTlsWithTheSentCopy)
{
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    const TestMailUser carol = TestMailUsers::carol();
    const CpanelMailService service(options());
    for (const Submission submission : {Submission::implicitTls, Submission::startTls}) {
        const bool startTls = submission == Submission::startTls;
        SCOPED_TRACE(startTls ? "STARTTLS" : "implicit TLS");
        // The counts are taken anew in each round, because the first round has already added mail
        // to the same folders.
        const int bobBefore = inboxCount(bob);
        const int carolBefore = inboxCount(carol);
        const int sentBefore = sentCount(dovecot(), alice);
        // The port number in the subject tells the two rounds apart, so a message left over from
        // the first round can't pass for one from the second.
        const QString subject = QStringLiteral("Grüße über %1").arg(startTls ? QStringLiteral("587") : QStringLiteral("465"));
        const QByteArray attachment = QByteArray("%PDF-1.4\n") + QByteArray(5000, '\x9c');

        // The body is chosen for its difficult spots: angle brackets that need escaping in HTML,
        // and a line with a single dot, which would end the message in SMTP if it were sent as it
        // stands.
        const MailSendOutcome outcome = runTask(service.send(
            account(alice, submission), QStringLiteral("Hello Bob,\nsee the report <attached>.\n.\nAlice"), subject,
            bob.address,
            {.bcc = QStringLiteral("carol@example.test"),
             .attachments = {{QStringLiteral("..\\quarter/report\r\n.pdf"), attachment}},
             .requestReadReceipt = true,
             .inReplyTo = QStringLiteral("<earlier@example.test>")}));
        EXPECT_EQ(outcome, MailSendOutcome::savedCopy());

        waitForInbox(bob, bobBefore + 1);
        waitForInbox(carol, carolBefore + 1);
        EXPECT_EQ(sentCount(dovecot(), alice), sentBefore + 1);

        const StoredMessage received = newestMessage(dovecot(), bob, QStringLiteral("INBOX"));
        // Searches the raw bytes, not just the Bcc header, so the hidden address may not turn up
        // anywhere in what Bob received.
        EXPECT_FALSE(received.raw.contains("carol@example.test")) << received.raw.left(1500).toStdString();
        const Message message = parse(received.raw);
        ASSERT_TRUE(message);
        EXPECT_EQ(QString::fromUtf8(g_mime_message_get_subject(message.get())), subject);
        EXPECT_EQ(addresses(message.get(), GMIME_ADDRESS_TYPE_FROM), QStringList{alice.address});
        EXPECT_EQ(addresses(message.get(), GMIME_ADDRESS_TYPE_TO), QStringList{bob.address});
        EXPECT_TRUE(addresses(message.get(), GMIME_ADDRESS_TYPE_BCC).isEmpty());
        EXPECT_EQ(header(GMIME_OBJECT(message.get()), "In-Reply-To"), QStringLiteral("<earlier@example.test>"));
        EXPECT_EQ(header(GMIME_OBJECT(message.get()), "Disposition-Notification-To"), alice.address);
        GMimeObject* top = g_mime_message_get_mime_part(message.get());
        ASSERT_EQ(mediaType(top), QStringLiteral("multipart/mixed"));
        const QList<GMimeObject*> parts = children(top);
        ASSERT_EQ(parts.size(), 2);
        ASSERT_EQ(mediaType(parts[0]), QStringLiteral("multipart/alternative"));
        const QList<GMimeObject*> alternatives = children(parts[0]);
        ASSERT_EQ(alternatives.size(), 2);
        EXPECT_EQ(QString::fromUtf8(decoded(alternatives[0])).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
                  QStringLiteral("Hello Bob,\nsee the report <attached>.\n.\nAlice"));  // the lone "." survived DATA
        // The HTML alternative is made from the plain text: angle brackets are escaped, line feeds
        // become <br>, and the whole stands in one paragraph.
        EXPECT_EQ(QString::fromUtf8(decoded(alternatives[1])),
                  QStringLiteral("<p>Hello Bob,<br>see the report &lt;attached&gt;.<br>.<br>Alice</p>"));
        EXPECT_EQ(mediaType(parts[1]), QStringLiteral("application/pdf"));
        // The backslash, the slash, the carriage return and the line feed have each become an
        // underscore, while the dots stay. That gives one underscore before "quarter", one before
        // "report" and two before ".pdf".
        EXPECT_EQ(QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(parts[1]))), QStringLiteral(".._quarter_report__.pdf"));
        EXPECT_EQ(decoded(parts[1]), attachment);

        // The Bcc recipient got it too; the sender's copy names them and is read.
        const StoredMessage hidden = newestMessage(dovecot(), carol, QStringLiteral("INBOX"));
        const Message hiddenMessage = parse(hidden.raw);
        // Equal Message-IDs show that Carol received the same message as Bob. The Sent copy is
        // checked in the same way below.
        EXPECT_EQ(QString::fromUtf8(g_mime_message_get_message_id(hiddenMessage.get())),
                  QString::fromUtf8(g_mime_message_get_message_id(message.get())));
        const StoredMessage copy = newestMessage(dovecot(), alice, dovecot().folder(TestFolderRole::Sent));
        const Message copyMessage = parse(copy.raw);
        // Only the sender's copy keeps the Bcc line, so what is stored differs in this header from
        // what was delivered.
        EXPECT_EQ(addresses(copyMessage.get(), GMIME_ADDRESS_TYPE_BCC), QStringList{carol.address});
        EXPECT_EQ(QString::fromUtf8(g_mime_message_get_message_id(copyMessage.get())),
                  QString::fromUtf8(g_mime_message_get_message_id(message.get())));
        EXPECT_TRUE(copy.flags.contains("\\Seen")) << copy.flags.join(' ').toStdString();
    }
    // The server's log shows which login mechanism was really used, which the outcome of the send
    // does not reveal.
    const QString log = postfix().log();
    EXPECT_TRUE(log.contains(QStringLiteral("sasl_method=PLAIN"))) << log.toStdString();
}

// The Subject as Python's email (policy.default) reads it.
QString pythonSubject(const QByteArray& raw)
{
    QProcess python;
    python.start(debianTool(QStringLiteral("python3")),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json, sys\nfrom email import policy\nfrom email.parser import BytesParser\n"
                                 "m = BytesParser(policy=policy.default).parsebytes(sys.stdin.buffer.read())\n"
                                 "print(json.dumps(str(m['subject'])))")});
    python.write(raw);
    // The script reads its input to the end, so the channel has to be closed. Otherwise it would
    // go on waiting, and with it waitForFinished(-1), which has no time limit.
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(-1));
    const QByteArray out = python.readAllStandardOutput();
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // The subject travels as JSON, so its blanks lie inside quotes and survive trimming, which
    // only removes the line feed after the value. Without any output the result is an empty
    // string, which matches none of the tested subjects.
    return out.trimmed().isEmpty() ? QString() : qstr(parseJson(out).get<std::string>());
}

// Sent through the service and read back from the Sent copy: the subject
// reads exactly as typed, with its blanks and with text that looks like
// encoded words, however long and in whatever script.
TEST_F(SendOnPostfix, SubjectsReadBackFromTheSentCopyAsTyped)
{
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    const CpanelMailService service(options());
    // The list covers text that resembles encoded words, blanks at either end, and a mix of
    // scripts with an emoji that is too long for one header line.
    const QStringList subjects = {
        QStringLiteral("[S13] =?utf-8?q?looks_encoded?= and =?x?"),
        QStringLiteral("  two leading blanks and two trailing  "),
        QStringLiteral(" one each side "),
        QStringLiteral("Grüße aus Köln – 日本語のメール – Ελληνικά – עברית – Русский – 😀 und noch ein paar Wörter, "
                       "damit der Betreff über mehrere Zeilen geht"),
        QStringLiteral("=?utf-8?B?R3I=?= =?utf-8?B?w7zDn2Ug?= typed as it reads raw"),
    };
    for (const QString& subject : subjects) {
        SCOPED_TRACE(subject.toStdString());
        const int sentBefore = sentCount(dovecot(), alice);
        const MailSendOutcome outcome =
            runTask(service.send(account(alice), QStringLiteral("Subject check"), subject, bob.address));
        ASSERT_EQ(outcome, MailSendOutcome::savedCopy());
        // Asserted because the next line takes the newest message: without a new copy it would
        // examine the one from the previous subject.
        ASSERT_EQ(sentCount(dovecot(), alice), sentBefore + 1);
        const StoredMessage copy = newestMessage(dovecot(), alice, dovecot().folder(TestFolderRole::Sent));
        // Two independent readers have to agree with what was typed, so an encoding that only one
        // of them accepts would be noticed.
        EXPECT_EQ(subjectAsTyped(parse(copy.raw).get()), subject) << copy.raw.left(600).toStdString();
        EXPECT_EQ(pythonSubject(copy.raw), subject) << copy.raw.left(600).toStdString();
        // The application's own mapping is the third reader. It trims the subject, so the blanks
        // are there in the stored message but not in the item.
        const MailItem item = mapMimeMessage(FetchedMimeMessage{.uid = 1, .flags = {}, .internalDate = {}, .raw = copy.raw},
                                             alice.address, QStringLiteral("Sent"), 1);
        EXPECT_EQ(item.subject(), subject.trimmed());
    }
}

TEST_F(SendOnPostfix, LoginMechanismWhereOnlyLoginIsOffered)
{
    // A second Postfix in front of the same Dovecot, restricted to the LOGIN mechanism. The mail
    // still arrives in the shared mailboxes.
    PostfixServer loginOnly(dovecot(), "smtpd_sasl_mechanism_filter = login\n");
    const TestMailUser dave = TestMailUsers::dave();  // a password with a blank, a quote and a backslash
    const TestMailUser bob = TestMailUsers::bob();
    const int before = inboxCount(bob);
    const MailSendOutcome outcome = runTask(CpanelMailService(options()).send(
        accountOn(dovecot(), loginOnly, dave), QStringLiteral("Over LOGIN"), QStringLiteral("LOGIN"), bob.address));
    EXPECT_TRUE(outcome.savedToSent);
    // Waits directly instead of through waitForInbox(), which would print the log of the shared
    // Postfix and not of this one.
    ASSERT_TRUE(dovecot().waitForMessageCount(bob.address, QStringLiteral("INBOX"), before + 1)) << loginOnly.log().toStdString();
    EXPECT_TRUE(loginOnly.log().contains(QStringLiteral("sasl_method=LOGIN"))) << loginOnly.log().toStdString();

    // Verification logs in the same way.
    const MailAccount verified = runTask(CpanelMailService(options()).verify(accountOn(dovecot(), loginOnly, dave)));
    EXPECT_EQ(verified.customSmtpPort(), loginOnly.smtpsPort());
}

// Covers four token situations in turn: a valid token from the source, one passed in for
// verification, a revoked one without renewal, and a revoked one that is renewed during the send.
TEST_F(SendOnPostfix, XOAuth2ForSubmissionAndTheSentCopy)
{
    const TestMailUser carol = TestMailUsers::carol();
    const TestMailUser bob = TestMailUsers::bob();
    const QString token = dovecot().oauth().issueToken(carol.address);
    int requests = 0;
    CpanelMailServiceOptions withToken = options();
    // The source counts its calls, which shows how often the service asks for a token.
    withToken.accessTokenSource = [&requests, token](MailAccount) {
        ++requests;
        return tokenTask(token);
    };
    MailAccount::Fields fields = account(carol).fields();
    // With the password removed, a successful login can only come from the token.
    fields.password.clear();
    fields.useOAuth2 = true;
    const MailAccount oauth(fields);

    const int before = inboxCount(bob);
    const int sentBefore = sentCount(dovecot(), carol);
    const MailSendOutcome outcome =
        runTask(CpanelMailService(withToken).send(oauth, QStringLiteral("Token mail"), QStringLiteral("XOAUTH2"), bob.address));
    EXPECT_EQ(outcome, MailSendOutcome::savedCopy());
    EXPECT_EQ(requests, 3);  // SMTP, the folder listing and the APPEND each ask
    waitForInbox(bob, before + 1);
    EXPECT_EQ(sentCount(dovecot(), carol), sentBefore + 1);
    EXPECT_TRUE(postfix().log().contains(QStringLiteral("sasl_method=XOAUTH2"))) << postfix().log().toStdString();

    // Verification with a token in hand asks the source for none.
    requests = 0;
    const MailAccount verified = runTask(CpanelMailService(withToken).verify(oauth, {.oauthAccessToken = token}));
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(verified.useOAuth2());

    // A token the provider no longer accepts fails the login with the server's refusal.
    const QString revoked = dovecot().oauth().issueToken(carol.address);
    dovecot().oauth().revokeToken(revoked);
    withToken.accessTokenSource = [revoked](MailAccount) { return tokenTask(revoked); };
    const std::exception_ptr rejected =
        failureOf(CpanelMailService(withToken).send(oauth, QStringLiteral("x"), QStringLiteral("x"), bob.address));
    // The failure is an SMTP one, so the refusal came from the submission server and not from the
    // later IMAP logins for the Sent copy.
    EXPECT_EQ(describeError(rejected).typeName, QStringLiteral("SmtpException")) << textOf(rejected).toStdString();

    // With a renewal: refused once (535), renewed once, sent, and the Sent
    // copy saved; the IMAP logins of the copy get the renewed token too.
    const QString renewed = dovecot().oauth().issueToken(carol.address);
    QStringList refusals;
    // Hands out the revoked token until a refusal has been recorded, then the renewed one, like a
    // token store that the renewal has updated. Later logins of the same send therefore start with
    // the good token.
    withToken.accessTokenSource = [&refusals, revoked, renewed](MailAccount) {
        return tokenTask(refusals.isEmpty() ? revoked : renewed);
    };
    withToken.accessTokenRenewal = [&refusals, renewed](MailAccount, QString refused) {
        refusals.append(refused);
        return tokenTask(renewed);
    };
    const int sentBeforeRenewal = sentCount(dovecot(), carol);
    const int inboxBeforeRenewal = inboxCount(bob);
    EXPECT_EQ(runTask(CpanelMailService(withToken).send(oauth, QStringLiteral("Renewed"), QStringLiteral("x"), bob.address)),
              MailSendOutcome::savedCopy());
    // One entry shows that renewal was asked for once, and that it was told which token had been
    // refused.
    EXPECT_EQ(refusals, QStringList{revoked});
    waitForInbox(bob, inboxBeforeRenewal + 1);
    EXPECT_EQ(sentCount(dovecot(), carol), sentBeforeRenewal + 1);
}

// A wrong password has to end in a clear refusal: the server's code 535 is in the error text, the
// password is not, and the user gets a readable sentence.
TEST_F(SendOnPostfix, WrongSmtpPasswordIsAnAuthenticationFailureAndSendsNothing)
{
    MailAccount::Fields fields = account(TestMailUsers::alice()).fields();
    fields.password = QStringLiteral("not-the-password");
    const int before = inboxCount(TestMailUsers::bob());
    const std::exception_ptr failure = failureOf(CpanelMailService(options()).send(
        MailAccount(fields), QStringLiteral("x"), QStringLiteral("x"), TestMailUsers::bob().address));
    ASSERT_TRUE(failure);
    EXPECT_EQ(describeError(failure).typeName, QStringLiteral("SmtpException"));
    EXPECT_TRUE(textOf(failure).contains(QStringLiteral("535"))) << textOf(failure).toStdString();
    EXPECT_FALSE(textOf(failure).contains(QStringLiteral("not-the-password")));
    EXPECT_EQ(friendlyMailError(failure),
              QStringLiteral("The provider did not authorize this mail connection. Check account access, sign-in method "
                             "and mailbox credentials."));
    // An unchanged inbox proves something only when nothing is left in the queue.
    ASSERT_TRUE(postfix().waitForEmptyQueue());
    EXPECT_EQ(inboxCount(TestMailUsers::bob()), before);
}

// Tests both sides of the limit in the service itself. Two halves of 10485760 bytes make exactly
// 20971520 and are sent; with one byte more the send fails before it opens a connection.
TEST_F(SendOnPostfix, TwentyMebibytesOfAttachmentsGoOutAndOneByteMoreOpensNothing)
{
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    const qint64 limit = 20LL * 1024 * 1024;
    // Varying bytes in the first half make damage to its content easier to notice. The second half
    // is uniform.
    QByteArray first(limit / 2, '\0');
    for (qsizetype i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>((i * 131) >> 3);
    const QByteArray second(limit / 2, 'z');

    const int before = inboxCount(bob);
    const MailSendOutcome outcome = runTask(CpanelMailService(options()).send(
        account(alice), QStringLiteral("Two halves"), QStringLiteral("Big"), bob.address,
        {.attachments = {{QStringLiteral("first.bin"), first}, {QStringLiteral("second.txt"), second}}}));
    EXPECT_EQ(outcome, MailSendOutcome::savedCopy());
    waitForInbox(bob, before + 1);
    const Message message = parse(newestMessage(dovecot(), bob, QStringLiteral("INBOX")).raw);
    ASSERT_TRUE(message);
    const QList<GMimeObject*> parts = children(g_mime_message_get_mime_part(message.get()));
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(decoded(parts[1]), first);
    EXPECT_EQ(decoded(parts[2]), second);

    CountingListener nowhere;
    MailAccount::Fields fields = account(alice).fields();
    // Both ports lead to the counting listener, so an attempt over SMTP and one over IMAP would
    // both be noticed.
    fields.customSmtpPort = nowhere.port();
    fields.customImapPort = nowhere.port();
    const std::exception_ptr refused = failureOf(CpanelMailService(options()).send(
        MailAccount(fields), QStringLiteral("Too big"), QStringLiteral("Big"), bob.address,
        {.attachments = {{QStringLiteral("first.bin"), first}, {QStringLiteral("second.txt"), second + 'x'}}}));
    EXPECT_EQ(textOf(refused), QStringLiteral("Attachments exceed the 20 MB total size limit."));
    // The listener counts in a signal handler, so a waiting connection would show only after the
    // event loop has run. Without this step the zero below could be a false success.
    QCoreApplication::processEvents();
    EXPECT_EQ(nowhere.connections(), 0);
}

// Runs the event loop until `condition` holds; false after `limitMs`.
bool untilWithin(const std::function<bool()>& condition, qint64 limitMs)
{
    // Measures real time, so the limit works even while a test's virtual time stands still.
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is tested before the clock, so one that already holds succeeds at once,
    // without running any events.
    while (!condition()) {
        if (elapsed.hasExpired(limitMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A slow uplink: the message's bytes pass at 320 KiB per second of virtual
// time, so writing them takes longer than one step's 25 s; what counts is
// how long the server takes nothing. Virtual time moves only while the link
// holds the client's bytes back, never while the servers work.
TEST_F(SendOnPostfix, ALargeMessageGoesOutOverASlowLinkAndALinkThatTakesNothingIsUncertain)
{
    using namespace std::chrono;
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    // In base64 the 7 MiB grow to about 9.3 MiB. At 64 KiB per 200 ms that takes roughly 150 steps
    // or 30 s of virtual time, just over the 25 s of one step. A much smaller attachment would no
    // longer test this.
    QByteArray attachment(7 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < attachment.size(); ++i)
        attachment[i] = static_cast<char>((i * 2654435761u) >> 13);
    constexpr qint64 kStep = 64 * 1024;
    struct Case {
        const char* name;
        qint64 takesUpTo;  // the link takes nothing after this many bytes
    };
    // The largest number means that the link never stops. The second link stops after 5 MiB, about
    // half of the encoded message, so the server has part of the data but not its end.
    const Case cases[] = {{"a slow link", std::numeric_limits<qint64>::max()},
                          {"a link that stops taking halfway", 5 * 1024 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTime time;
        // Held by a pointer so that the test can destroy the link before its scope ends.
        auto link = std::make_unique<ThrottlingProxy>(postfix().host(), postfix().smtpsPort());
        CpanelMailServiceOptions slow = options();
        // Only the SMTP timers follow virtual time. The IMAP work for the Sent copy keeps the
        // limits from options().
        slow.smtpLimits.timers = &time;
        MailAccount::Fields fields = account(alice).fields();
        fields.customSmtpPort = link->port();
        const int inboxBefore = inboxCount(bob);
        const int sentBefore = sentCount(dovecot(), alice);

        // The temporary service is gone at the end of this statement while the task runs on in the
        // loop below, so the task has to hold what it needs itself.
        QCoro::Task<MailSendOutcome> send = CpanelMailService(slow).send(
            MailAccount(fields), QStringLiteral("Over a slow link"), QStringLiteral("Slow"), bob.address,
            {.attachments = {{QStringLiteral("big.bin"), attachment}}});
        const Instant started = time.now();
        Instant lastTaken = started;
        while (!send.isReady()) {
            if (link->forwarded() < c.takesUpTo) {
                // Waits until the send is done or the link has bytes to hold back, for at most 120
                // s of real time. Virtual time stands still meanwhile, so a busy server can't use
                // up the client's limit.
                ASSERT_TRUE(untilWithin([&] { return send.isReady() || link->holding(); }, 120'000));
                if (send.isReady())
                    break;
                link->allow(kStep);
                // Remembers when the link last let something through, because the limit for the
                // stopped link is measured from here and not from the start.
                lastTaken = time.now();
            } else {
                // The stopped link gets no further allowance. Only time moves on, until the
                // client's own timer ends the send.
                QCoreApplication::processEvents();
            }
            time.advance(milliseconds(200));
            // A send that would never finish fails after five virtual minutes instead of keeping
            // the loop going.
            ASSERT_LT(time.now() - started, minutes(5));
        }
        const Instant ended = time.now();
        link.reset();  // a link that took nothing more still holds the server's end open
        if (c.takesUpTo == std::numeric_limits<qint64>::max()) {
            EXPECT_EQ(runTask(std::move(send)), MailSendOutcome::savedCopy());
            // The send took longer than one step's limit and still succeeded, so the limit does
            // not apply to the transfer as a whole.
            EXPECT_GT(ended - started, seconds(25));
            waitForInbox(bob, inboxBefore + 1);
            EXPECT_EQ(sentCount(dovecot(), alice), sentBefore + 1);
            const Message message = parse(newestMessage(dovecot(), bob, QStringLiteral("INBOX")).raw);
            ASSERT_TRUE(message);
            const QList<GMimeObject*> parts = children(g_mime_message_get_mime_part(message.get()));
            ASSERT_EQ(parts.size(), 2);
            EXPECT_EQ(decoded(parts[1]), attachment);
        } else {
            const std::exception_ptr failure = failureOf(std::move(send));
            // Part of the message had already been handed over, so the client can't know what the
            // server did with it. It reports uncertainty instead of a plain failure, and the user
            // gets the matching sentence.
            EXPECT_EQ(describeError(failure).typeName, QStringLiteral("MailDeliveryUncertainException"))
                << textOf(failure).toStdString();
            EXPECT_EQ(friendlyMailError(failure), deliveryUncertainSentence());
            // The send ended between 25 s and 60 s after the last bytes got through, so the time
            // of the earlier progress wasn't counted against it.
            EXPECT_GE(ended - lastTaken, seconds(25));
            EXPECT_LT(ended - lastTaken, seconds(60));
            // In this case the server did not have the complete message. Once the queue is empty,
            // neither Bob's inbox nor the Sent folder has gained anything.
            ASSERT_TRUE(postfix().waitForEmptyQueue());
            EXPECT_EQ(inboxCount(bob), inboxBefore);
            EXPECT_EQ(sentCount(dovecot(), alice), sentBefore);
        }
    }
}

TEST_F(SendOnPostfix, VerificationOverBothKindsOfSubmission)
{
    const TestMailUser erin = TestMailUsers::erin();  // a non-ASCII password
    for (const Submission submission : {Submission::implicitTls, Submission::startTls}) {
        QList<MicrosoftImapPhase> phases;
        MailAccount::Fields typed = account(erin, submission).fields();
        // Blanks around the address and before the host imitate careless typing. The verified
        // account has to come back without them.
        typed.email = QStringLiteral("  ") + typed.email + QStringLiteral(" ");
        typed.smtpHost = QStringLiteral(" ") + typed.smtpHost;
        const MailAccount verified = runTask(CpanelMailService(options()).verify(
            MailAccount(typed), {.onMicrosoftImapPhase = [&phases](MicrosoftImapPhase phase) { phases.append(phase); }}));
        // The result must equal what verifiedMailAccount() makes of the same input. The lines
        // after it spell out the parts that matter, so a mistake shared by both sides would still
        // show.
        EXPECT_EQ(verified, verifiedMailAccount(MailAccount(typed)));
        EXPECT_EQ(verified.email(), erin.address);
        EXPECT_EQ(verified.smtpHost(), postfix().host());
        EXPECT_EQ(verified.smtpStartTls(), submission == Submission::startTls);
        // The phase callback has to run four times with either kind of submission.
        EXPECT_EQ(phases.size(), 4);
    }
    // The submission port refuses AUTH before STARTTLS: an account that names
    // it without STARTTLS never gets a plain-text login.
    MailAccount::Fields plain = account(erin, Submission::startTls).fields();
    plain.smtpStartTls = false;
    const std::exception_ptr failure = failureOf(CpanelMailService(options()).verify(MailAccount(plain)));
    // The expected kind is a TLS failure and not a refused login, which shows that the attempt
    // ended before the credentials mattered.
    EXPECT_EQ(describeError(failure).kind, ErrorKind::tls) << textOf(failure).toStdString();
}

// The servers are a normal member here and start for each test, because their configuration
// differs from that of the shared pair.
class SendWithoutSentFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        trustTestCa();
        DovecotOptions options;
        // Sent is neither made nor marked for anyone.
        options.extraConfig = "namespace inbox {\n  mailbox Sent {\n    auto = no\n    special_use =\n  }\n}\n";
        servers.start(options, true);
        ASSERT_TRUE(servers.dovecot && servers.postfix) << servers.error;
    }
    // The test framework calls this even when SetUp failed, so a server that did start is stopped
    // as well.
    void TearDown() override { servers.stop(); }
    TestMailServers servers;
};

TEST_F(SendWithoutSentFolder, SaysSoAndStillDelivers)
{
    const DovecotServer& dovecot = *servers.dovecot;
    const TestMailUser bob = TestMailUsers::bob();
    CpanelMailServiceOptions options;
    options.imapLimits = quickImapLimits(20s);
    const CpanelMailService service(options);
    // Checks the precondition first: if the listing contained a Sent folder in any form, the
    // outcome below would not show what it is meant to show.
    const QList<MailFolder> folders = runTask(service.listFolders(accountOn(dovecot, *servers.postfix, TestMailUsers::alice())));
    for (const MailFolder& folder : folders)
        ASSERT_FALSE(folder.isSent || folder.path.contains(QStringLiteral("Sent"))) << folder.path.toStdString();

    const MailSendOutcome outcome = runTask(service.send(accountOn(dovecot, *servers.postfix, TestMailUsers::alice()),
                                                         QStringLiteral("No copy"), QStringLiteral("No Sent"), bob.address));
    // The missing folder comes back as an outcome with a notice and not as an exception, because
    // the message itself has been accepted. An error would invite the user to send it twice.
    EXPECT_EQ(outcome, MailSendOutcome::noSentFolder());
    EXPECT_EQ(outcome.notice, QStringLiteral("Message sent, but no Sent folder was found. Do not resend unless you "
                                             "confirm delivery."));
    EXPECT_TRUE(dovecot.waitForMessageCount(bob.address, QStringLiteral("INBOX"), 1)) << servers.postfix->log().toStdString();
}

}  // namespace
