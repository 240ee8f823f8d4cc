// Sending and verification against scripted servers: the order of steps, the
// texts of each failure, and the faults real servers will not produce on cue.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/mail/smtp/smtp_command.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/local_https_server.h"
#include "tests/support/quick_imap_limits.h"
#include "tests/support/quick_smtp_limits.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_ca.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using testutil::failureOf;

// Gives only the wording of a failure, in the form describeError prints it. For a StateError that
// form begins with "Bad state: ", so expected texts in the tables below must carry that prefix.
QString textOf(std::exception_ptr failure) { return describeError(failure).text; }
// The type is compared by name rather than by catch clause, so that a table row can hold the
// expected type as plain data next to the expected text.
QString typeOf(std::exception_ptr failure) { return describeError(failure).typeName; }

// The token is a by-value parameter on purpose: it then lives in the coroutine's own frame. A
// reference to the temporary built by the caller could dangle if the task were resumed later.
QCoro::Task<QString> tokenTask(QString token) { co_return token; }

// Ends with the client's EHLO, so whatever is appended must start with the server's capability
// reply. All SMTP scripts that expect a connection in these tests are assembled from this piece
// onwards.
const QString kGreeting = QStringLiteral("S: 220 mail.example.test ESMTP\nC: EHLO [127.0.0.1]\n");
const QString kPlainLogin = QStringLiteral("C: AUTH PLAIN ")
                            + QString::fromLatin1(saslPlainResponse(QStringLiteral("me@example.com"),
                                                                    QStringLiteral("secret")))
                            + QStringLiteral("\nS: 235 2.7.0 ok\n");
// The envelope of sendTo() with its default arguments: the To address first, then the Bcc address
// as an ordinary RCPT. It stops after the message data and before the server's final answer, so
// that each test can append its own ending: an acceptance, a stall or a dropped connection.
const QString kSubmission = QStringLiteral(R"(
C: MAIL FROM:<me@example.com>
S: 250 ok
C: RCPT TO:<you@example.net>
S: 250 ok
C: RCPT TO:<hidden@example.org>
S: 250 ok
C: DATA
S: 354 go
D
)");
// The hyphen after the first 250 marks a reply that goes on, the blank after the second one ends
// it. STARTTLS is not offered, as this reply is used on connections that are encrypted from the
// start.
const QString kEhloPlain = QStringLiteral("S: 250-mail.example.test\nS: 250 AUTH PLAIN\n");
// An orderly end: the client says goodbye and is answered before the connection closes. A service
// that merely dropped the socket would leave these steps unplayed.
const QString kQuit = QStringLiteral("C: QUIT\nS: 221 bye\nX\n");

// Login, then the listing of verify; the SMTP check runs after it.
const QString kImapVerify = QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
C: a2 LIST "" ""
S: * LIST (\Noselect) "/" ""
S: a2 OK done
C: a3 SELECT "INBOX"
S: * 0 EXISTS
S: * OK [UIDVALIDITY 5] ok
S: a3 OK [READ-WRITE] done
)");
// The tag a4 follows from the three commands of kImapVerify. A command added there shifts this one
// too, because the client numbers its commands in sequence.
const QString kImapVerifyEnd = QStringLiteral("C: a4 LOGOUT\nS: * BYE bye\nS: a4 OK done\nX\n");

// The verify script of an account, with an XOAUTH2 login carrying `token` for OAuth.
QString imapVerify(bool oauth, const QString& token)
{
    // The greeting announces SASL-IR, so the token travels on the AUTHENTICATE line itself. One
    // command replaces one command, the later tags stay as they are, and the same ending fits both
    // kinds of login. The replaced text must match the LOGIN line of kImapVerify exactly, or the
    // script silently keeps the password login.
    QString script = kImapVerify;
    if (oauth)
        script.replace(QStringLiteral("LOGIN \"me@example.com\" \"secret\""),
                       QStringLiteral("AUTHENTICATE XOAUTH2 ")
                           + QString::fromLatin1(saslXOAuth2Response(QStringLiteral("me@example.com"), token)));
    return script + kImapVerifyEnd;
}

// A session that only lists folders and logs out, as it runs after a message was accepted.
// `folders` is put in verbatim before the tagged OK, so it must consist of whole "S: " lines, each
// with its own line end.
QString imapListing(const QString& folders)
{
    return QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
C: a2 LIST "" "*"
)") + folders + QStringLiteral("S: a2 OK done\nC: a3 LOGOUT\nS: * BYE bye\nS: a3 OK done\nX\n");
}

// Runs the real service against servers on loopback that play a script. A test writes the scripts,
// passes the servers' ports to account(), sends or verifies through service(), and then calls
// expectDone() on each server that had a script to play through. The token source made by
// service() captures the fixture and counts in tokenRequests, so no service may outlive its test.
class CpanelMailServiceSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting from the defaults each time drops whatever an earlier test left in the
        // process-wide settings, such as the changed default mail host further down.
        InstallationSettings settings = InstallationSettings::defaults();
        // The scripted servers use certificates of the test authority, which no system store
        // knows. Without this entry the TLS handshakes would fail before a script could begin.
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
    }

    // The blanks around the address and the SMTP host are intended: every script expects trimmed
    // values. useCustomServer has to be true, or the ports of the scripted servers would be
    // replaced by the standard ones.
    static MailAccount account(quint16 imapPort, quint16 smtpPort, bool startTls = false, bool oauth = false)
    {
        // An OAuth account gets an empty password, so a login that wrongly fell back to the
        // password could not match the script.
        return MailAccount({.email = QStringLiteral(" me@example.com"),
                            .password = oauth ? QString() : QStringLiteral("secret"),
                            .imapHost = QStringLiteral("127.0.0.1"),
                            .smtpHost = QStringLiteral(" 127.0.0.1 "),
                            .useCustomServer = true,
                            .customImapPort = imapPort,
                            .customSmtpPort = smtpPort,
                            .smtpStartTls = startTls,
                            .useOAuth2 = oauth});
    }

    // `step` limits the SMTP side only; the IMAP limits stay at two seconds. Tests in which the
    // SMTP server stalls pass 300ms, so that they reach the time-out quickly while the mailbox
    // session keeps its normal allowance.
    CpanelMailService service(std::chrono::milliseconds step = 2s)
    {
        CpanelMailServiceOptions options;
        options.imapLimits = quickImapLimits(2s);
        options.smtpLimits = quickSmtpLimits(step);
        // The count shows how often the service asked for a token, and the fixed value tok-1 lets
        // a script tell a fetched token from one handed in by the caller.
        options.accessTokenSource = [this](MailAccount) {
            ++tokenRequests;
            return tokenTask(QStringLiteral("tok-1"));
        };
        // Graph accounts here have no session; Graph sending has tests of its own.
        options.graphAccessTokenSource = [](MailAccount) -> QCoro::Task<QString> {
            throw StateError(QStringLiteral("This mailbox needs a fresh provider sign-in to continue."));
            // Never reached, but its presence makes the lambda a coroutine. The exception above is
            // then stored in the task and surfaces when the task is awaited, as it would from a
            // real token source, instead of escaping from the call itself.
            co_return QString();
        };
        return CpanelMailService(options);
    }

    // The default options carry the Bcc address that kSubmission expects, so a caller with other
    // options needs another script. The service is taken by reference: a temporary from service()
    // lasts until the end of the full expression, so the task must be run to its end within that
    // same expression.
    static QCoro::Task<MailSendOutcome> sendTo(const CpanelMailService& mail, MailAccount from,
                                                MailSendOptions options = {.bcc = QStringLiteral("hidden@example.org")},
                                                QString to = QStringLiteral("you@example.net"))
    {
        // Body comes before subject. Both are strings, so swapping them would still compile.
        return mail.send(std::move(from), QStringLiteral("Body"), QStringLiteral("Subject"), std::move(to),
                         std::move(options));
    }

    // Takes the SMTP server as well, which converts to this type. An empty result of verify()
    // means that the script was played as written; otherwise the start of what the client sent is
    // printed to help find the step that differed.
    static void expectDone(ScriptedImapServer& server)
    {
        // Waiting has to come first. The service may return before the server has noticed the
        // closed connection, and its last steps would then still count as unplayed.
        runTask(server.waitForDisconnect());
        EXPECT_EQ(server.verify(), QString()) << server.received().left(2000).toStdString();
    }

    // Tests that loop over cases set this back to 0 for each case, since one fixture object serves
    // the whole loop.
    int tokenRequests = 0;
};

// These failures must be found before any network traffic: a bad recipient or an oversized
// attachment may not cost a login, let alone start a submission. Both servers therefore have empty
// scripts and are checked for connections after all cases have run.
TEST_F(CpanelMailServiceSendTest, FailuresOfTheCommonFrontOpenNothing)
{
    ScriptedImapServer imap(QString{});
    ScriptedSmtpServer smtp(QString{});
    const MailAccount me = account(imap.port(), smtp.port());
    // Differs from `me` in the transport alone, so the different failure of the last case can only
    // come from the way the account is routed.
    MailAccount::Fields graph = me.fields();
    graph.oauthTransport = MailAccount::graphTransport();

    // 20 * 1024 * 1024 is 20971520 bytes. The first case attaches 10485760 and 10485761 bytes,
    // 20971521 in total: neither file is over the limit alone, so only a check of the sum refuses
    // them.
    const qint64 limit = 20LL * 1024 * 1024;
    struct Case {
        const char* name;
        MailAccount account;
        QString to;
        MailSendOptions options;
        QString type;
        QString text;
    };
    // The trailing comma leaves an empty last address, which is why the expected text has nothing
    // after its colon. The blank To fails even though Cc holds a valid address. The Bcc case tries
    // to carry a second SMTP command behind a line break and must be refused as a whole.
    const Case cases[] = {
        {"one byte over 20 MiB", me, QStringLiteral("you@example.net"),
         {.attachments = {{QStringLiteral("a.bin"), QByteArray(limit / 2, 'a')},
                          {QStringLiteral("b.bin"), QByteArray(limit / 2 + 1, 'b')}}},
         QStringLiteral("MailConnectionException"), QStringLiteral("Attachments exceed the 20 MB total size limit.")},
        {"trailing comma", me, QStringLiteral("you@example.net, "), {}, QStringLiteral("MailConnectionException"),
         QStringLiteral("Invalid recipient email address: ")},
        {"no To", me, QStringLiteral(" "), {.cc = QStringLiteral("you@example.net")}, QStringLiteral("MailConnectionException"),
         QStringLiteral("Enter at least one To recipient.")},
        {"line break in Bcc", me, QStringLiteral("you@example.net"), {.bcc = QStringLiteral("x@y.z\r\nRCPT TO:<e@v.il>")},
         QStringLiteral("MailConnectionException"), QStringLiteral("Recipient addresses cannot include control characters.")},
        {"Graph account without a session", MailAccount(graph), QStringLiteral("you@example.net"), {},
         QStringLiteral("StateError"), QStringLiteral("Bad state: This mailbox needs a fresh provider sign-in to continue.")},
    };
    const CpanelMailService mail = service();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr failure = failureOf(sendTo(mail, c.account, c.options, c.to));
        EXPECT_EQ(typeOf(failure), c.type);
        EXPECT_EQ(textOf(failure), c.text);
        // A MailConnectionException already has a text meant for the user, and friendlyMailError
        // has to hand it on unchanged. The StateError case is left out because this promise is not
        // made for it.
        if (c.type == QLatin1String("MailConnectionException"))
            EXPECT_EQ(friendlyMailError(failure), c.text);
    }
    EXPECT_TRUE(testutil::isA<StateError>(failureOf(mail.verify(MailAccount(graph)))));
    EXPECT_FALSE(imap.clientConnected());
    EXPECT_FALSE(smtp.clientConnected());
}

// Each script is played twice, once for a send and once for a verification, because the two take
// the same login steps but word the same refusal differently. Whatever the failure, the client
// must still say QUIT.
TEST_F(CpanelMailServiceSendTest, LoginFailuresCloseTheConnectionWithEachOperationsOwnText)
{
    struct Case {
        const char* name;
        bool startTls;
        bool oauth;
        QString script;  // after the greeting line and EHLO; the client's QUIT follows
        QString sendText;    // empty: the failure is passed through, of `passedType`
        QString verifyText;
        QString passedType;
    };
    const QString ehloCram = QStringLiteral("S: 250-mail.example.test\nS: 250 AUTH CRAM-MD5\n");
    // Serves several cases: over TLS the STARTTLS offer is simply ignored, on a plain connection
    // it is taken up, and the absence of XOAUTH2 makes the OAuth case fail.
    const QString ehloPlain = QStringLiteral("S: 250-mail.example.test\nS: 250-STARTTLS\nS: 250 AUTH PLAIN\n");
    // The login command without an answer, unlike kPlainLogin, so that each case can supply its
    // own reply.
    const QString plainAuth = QStringLiteral("C: AUTH PLAIN ")
                              + QString::fromLatin1(saslPlainResponse(QStringLiteral("me@example.com"), QStringLiteral("secret")))
                              + QLatin1Char('\n');
    // A 4xx or 5xx reply is thrown by the SMTP client as an SmtpException and passed through. A
    // 354 is neither a success nor such a failure, so the service has to notice it itself and
    // gives its own text. Cases with both texts empty are of the first kind.
    const Case cases[] = {
        {"neither PLAIN nor LOGIN", false, false, ehloCram,
         QStringLiteral("The outgoing server does not offer password authentication."),
         QStringLiteral("Outgoing server requires a different authentication method. Use an app password if supported by "
                        "your email provider."),
         {}},
        {"no XOAUTH2", false, true, ehloPlain, QStringLiteral("Outgoing server does not support XOAUTH2."),
         QStringLiteral("Outgoing server does not advertise XOAUTH2 authentication."), {}},
        {"login answered with neither success nor failure", false, false, ehloPlain + plainAuth + QStringLiteral("S: 354 odd\n"),
         QStringLiteral("The outgoing server rejected the login. Check the SMTP username, password or app-specific "
                        "password."),
         QStringLiteral("Outgoing server rejected this email/password combination."), {}},
        {"wrong password", false, false, ehloPlain + plainAuth + QStringLiteral("S: 535 5.7.8 Error: authentication failed\n"),
         {}, {}, QStringLiteral("SmtpException")},
        {"STARTTLS answered with neither success nor failure", true, false,
         ehloPlain + QStringLiteral("C: STARTTLS\nS: 354 odd\n"), QStringLiteral("SMTP server refused STARTTLS."),
         QStringLiteral("Outgoing server refused STARTTLS."), {}},
        {"STARTTLS refused", true, false, ehloPlain + QStringLiteral("C: STARTTLS\nS: 454 4.7.0 TLS not available\n"), {}, {},
         QStringLiteral("SmtpException")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString script = kGreeting + c.script + kQuit;
        // With STARTTLS the first bytes are plain text, so the server must not begin with a
        // handshake. In the other cases it encrypts from the first byte.
        const auto mode = c.startTls ? ScriptedSmtpServer::Mode::plain : ScriptedSmtpServer::Mode::tls;
        tokenRequests = 0;

        ScriptedSmtpServer sendServer(script, mode);
        // Sending touches the mailbox only after the submission, so a send that fails at login
        // must leave this server without a connection.
        ScriptedImapServer noImap(QString{});
        const std::exception_ptr sent =
            failureOf(sendTo(service(), account(noImap.port(), sendServer.port(), c.startTls, c.oauth)));
        ScriptedSmtpServer verifyServer(script, mode);
        // Verification checks the mailbox before SMTP, so this session has to run to its end even
        // though the account fails afterwards. Its token is "given", not the tok-1 of the source:
        // had verify fetched one of its own, the login line would not match.
        ScriptedImapServer imap(imapVerify(c.oauth, QStringLiteral("given")));
        const std::exception_ptr verified = failureOf(service().verify(
            account(imap.port(), verifyServer.port(), c.startTls, c.oauth),
            {.oauthAccessToken = c.oauth ? std::optional<QString>(QStringLiteral("given")) : std::nullopt}));

        if (c.passedType.isEmpty()) {
            EXPECT_EQ(typeOf(sent), QStringLiteral("MailConnectionException"));
            EXPECT_EQ(textOf(sent), c.sendText);
            EXPECT_EQ(typeOf(verified), QStringLiteral("MailConnectionException"));
            EXPECT_EQ(textOf(verified), c.verifyText);
        } else {
            EXPECT_EQ(typeOf(sent), c.passedType) << textOf(sent).toStdString();
            EXPECT_EQ(typeOf(verified), c.passedType) << textOf(verified).toStdString();
            // The script ends in a line break, so its last section is empty and -2 starts at the
            // last real line. From "S: 535 5.7.8 Error..." mid(3, 3) skips the prefix "S: " and
            // leaves 535; the STARTTLS case yields 454.
            EXPECT_TRUE(textOf(sent).contains(c.script.section(QLatin1Char('\n'), -2).mid(3, 3)));  // the reply code
        }
        if (c.script.contains(QLatin1String("S: 535")))
            EXPECT_EQ(friendlyMailError(sent), QStringLiteral("The provider did not authorize this mail connection. "
                                                              "Check account access, sign-in method and mailbox "
                                                              "credentials."));
        // The token is fetched before the mechanism is looked at; verify used the one it was given.
        EXPECT_EQ(tokenRequests, c.oauth ? 1 : 0);
        expectDone(sendServer);
        expectDone(verifyServer);
        expectDone(imap);
        EXPECT_FALSE(noImap.clientConnected());
    }
}

// Once the data has been sent, a missing answer does not tell whether the server took the message.
// A plain error would invite a second send and success would be a guess, so the service reports a
// type of its own for this state.
TEST_F(CpanelMailServiceSendTest, TroubleDuringTheSubmissionMeansDeliveryIsUncertain)
{
    struct Case {
        const char* name;
        QString ending;  // after the data
    };
    // W keeps the connection open without answering, so the step limit has to end the wait. X
    // closes it at once. Both must lead to the same result.
    const Case cases[] = {
        {"the server stalls after the data", QStringLiteral("W\n")},
        {"the connection drops after the data", QStringLiteral("X\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No QUIT follows the ending: after a stall or a drop the client is expected to give up
        // the connection without another command.
        ScriptedSmtpServer smtp(kGreeting + kEhloPlain + kPlainLogin + kSubmission + c.ending);
        ScriptedImapServer noImap(QString{});
        const std::exception_ptr failure = failureOf(sendTo(service(300ms), account(noImap.port(), smtp.port())));
        EXPECT_EQ(typeOf(failure), QStringLiteral("MailDeliveryUncertainException")) << textOf(failure).toStdString();
        EXPECT_EQ(friendlyMailError(failure), deliveryUncertainSentence());
        expectDone(smtp);
        EXPECT_FALSE(noImap.clientConnected());  // no Sent copy of a message that may not have gone
    }
}

// The counterpart to the test above: here the server falls silent right after EHLO, before any
// recipient or data was sent. Nothing can have been delivered, so the time-out keeps its own type
// and is not reported as uncertain.
TEST_F(CpanelMailServiceSendTest, AStallBeforeTheSubmissionIsAPlainTimeOut)
{
    ScriptedSmtpServer smtp(kGreeting + QStringLiteral("W\n"));
    ScriptedImapServer noImap(QString{});
    const std::exception_ptr sent = failureOf(sendTo(service(300ms), account(noImap.port(), smtp.port())));
    EXPECT_EQ(typeOf(sent), QStringLiteral("TimeoutException")) << textOf(sent).toStdString();
    expectDone(smtp);

    ScriptedSmtpServer verifySmtp(kGreeting + QStringLiteral("W\n"));
    // The mailbox part succeeds and logs out, which places the time-out in the SMTP check that
    // follows it.
    ScriptedImapServer imap(imapVerify(false, {}));
    const std::exception_ptr verified = failureOf(service(300ms).verify(account(imap.port(), verifySmtp.port())));
    EXPECT_EQ(typeOf(verified), QStringLiteral("TimeoutException")) << textOf(verified).toStdString();
    expectDone(verifySmtp);
    expectDone(imap);
}

TEST_F(CpanelMailServiceSendTest, AConnectionThatFailsToOpen)
{
    // A port on which nothing listens, so the attempt fails at once instead of running into a time
    // limit.
    const quint16 refused = mailharness::refusedLoopbackPort();
    // Its certificate comes from an authority that SetUp() did not add to the trusted ones. The
    // TCP connection opens and the handshake then fails on the client's side.
    LocalHttpsServer untrusted(TestCa::untrusted());
    struct Case {
        quint16 port;
        const char* reason;
        QString verifyType;
    };
    // One cause, two forms: `reason` is the phrase that a send puts into its own message,
    // `verifyType` is the type of the underlying failure that verification lets through.
    const Case cases[] = {
        {refused, "connection refused or unreachable", QStringLiteral("SocketException")},
        {untrusted.port(), "TLS certificate or handshake failed", QStringLiteral("HandshakeException")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ScriptedImapServer noImap(QString{});
        const std::exception_ptr sent = failureOf(sendTo(service(), account(noImap.port(), c.port)));
        EXPECT_EQ(typeOf(sent), QStringLiteral("MailConnectionException"));
        EXPECT_EQ(textOf(sent), QStringLiteral("Could not reach a secure SMTP server. 127.0.0.1:%1 (%2)")
                                    .arg(c.port)
                                    .arg(QLatin1String(c.reason)));

        // Verification passes the connection's own failure on, after the mailbox session closed.
        ScriptedImapServer imap(imapVerify(false, {}));
        const std::exception_ptr verified = failureOf(service().verify(account(imap.port(), c.port)));
        EXPECT_EQ(typeOf(verified), c.verifyType) << textOf(verified).toStdString();
        expectDone(imap);
    }
}

TEST_F(CpanelMailServiceSendTest, VerificationPicksTheMechanismAndFollowsStartTls)
{
    struct Case {
        const char* name;
        bool startTls;
        bool oauth;
        QString script;  // after the greeting and the first EHLO
    };
    // tok-1 is what the token source of service() returns. No token is passed to verify here, so
    // this line matches only if the source was asked.
    const QString xoauth = QStringLiteral("C: AUTH XOAUTH2 ")
                           + QString::fromLatin1(saslXOAuth2Response(QStringLiteral("me@example.com"), QStringLiteral("tok-1")))
                           + QStringLiteral("\nS: 235 ok\n");
    // In the first case the server lists LOGIN before PLAIN and PLAIN must still be chosen, so the
    // order of the offer does not decide. In the last one the server offers LOGIN before STARTTLS
    // and PLAIN after it. Only a client that forgets the first list and uses the one from the
    // second EHLO matches the script.
    const Case cases[] = {
        {"PLAIN before LOGIN", false, false, QStringLiteral("S: 250-mail.example.test\nS: 250 AUTH LOGIN PLAIN\n") + kPlainLogin},
        {"LOGIN alone", false, false,
         QStringLiteral("S: 250-mail.example.test\nS: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: %1\n"
                        "S: 334 UGFzc3dvcmQ6\nC: %2\nS: 235 ok\n")
             .arg(QString::fromLatin1(QByteArray("me@example.com").toBase64()),
                  QString::fromLatin1(QByteArray("secret").toBase64()))},
        {"XOAUTH2 with a token from the source", false, true,
         QStringLiteral("S: 250-mail.example.test\nS: 250 AUTH PLAIN XOAUTH2\n") + xoauth},
        {"EHLO, STARTTLS, EHLO, login", true, false,
         QStringLiteral("S: 250-mail.example.test\nS: 250-STARTTLS\nS: 250 AUTH LOGIN\nC: STARTTLS\nS: 220 go ahead\nT\n"
                        "C: EHLO [127.0.0.1]\nS: 250-mail.example.test\nS: 250 AUTH PLAIN\n")
             + kPlainLogin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tokenRequests = 0;
        ScriptedSmtpServer smtp(kGreeting + c.script + kQuit,
                                c.startTls ? ScriptedSmtpServer::Mode::plain : ScriptedSmtpServer::Mode::tls);
        ScriptedImapServer imap(imapVerify(c.oauth, QStringLiteral("tok-1")));
        const MailAccount verified = runTask(service().verify(account(imap.port(), smtp.port(), c.startTls, c.oauth)));
        // The mechanism leaves no trace in the result: the returned account is the one given, in
        // the normalized form checked by VerifiedAccountsSpellOutWhereTheyConnect.
        EXPECT_EQ(verified, verifiedMailAccount(account(imap.port(), smtp.port(), c.startTls, c.oauth)));
        EXPECT_EQ(tokenRequests, c.oauth ? 2 : 0);  // IMAP and SMTP each ask the source
        expectDone(smtp);
        expectDone(imap);
    }
}

// The phases are reported for a password account too, although the callback is named after one
// provider. With verifySmtp off the account counts as verified after the mailbox session alone.
TEST_F(CpanelMailServiceSendTest, VerificationPhasesAndNoSmtpWhenNotAsked)
{
    ScriptedSmtpServer smtp(QString{});
    ScriptedImapServer imap(imapVerify(false, {}));
    QList<MicrosoftImapPhase> phases;
    const MailAccount verified = runTask(service().verify(
        account(imap.port(), smtp.port()),
        {.onMicrosoftImapPhase = [&phases](MicrosoftImapPhase phase) { phases.append(phase); }, .verifySmtp = false}));
    // The order follows the script: connect, LOGIN, LIST, SELECT. A list is compared, so a phase
    // reported twice or out of turn fails as well.
    EXPECT_EQ(phases, (QList<MicrosoftImapPhase>{MicrosoftImapPhase::connecting, MicrosoftImapPhase::authenticating,
                                                  MicrosoftImapPhase::listingFolders, MicrosoftImapPhase::selectingInbox}));
    EXPECT_EQ(verified.email(), QStringLiteral("me@example.com"));
    EXPECT_EQ(verified.smtpHost(), QStringLiteral("127.0.0.1"));
    expectDone(imap);
    EXPECT_FALSE(smtp.clientConnected());
}

TEST_F(CpanelMailServiceSendTest, VerifiedAccountsSpellOutWhereTheyConnect)
{
    // Changes the process-wide settings. SetUp() of the next test in this suite starts from the
    // defaults again, so nothing is restored here.
    InstallationSettings settings = InstallationSettings::current();
    settings.defaultMailHost = QStringLiteral("mail.default.test");
    InstallationSettings::setCurrent(settings);
    // Holds custom hosts, ports and STARTTLS while useCustomServer is false, so each of these
    // values must be seen to be ignored.
    const MailAccount stored({.email = QStringLiteral("  Me@Example.com "),
                              .password = QStringLiteral(" keep spaces "),
                              .imapHost = QStringLiteral("imap.other.test"),
                              .smtpHost = QStringLiteral("smtp.other.test"),
                              .displayName = QStringLiteral("Me"),
                              .useCustomServer = false,
                              .customImapPort = 143,
                              .customSmtpPort = 587,
                              .smtpStartTls = true,
                              .useOAuth2 = false,
                              .oauthTransport = QStringLiteral("")});
    // With the switch off, both hosts become the default mail host and the ports 993 and 465
    // without STARTTLS. The address is trimmed but keeps its capitals, and the password keeps its
    // blanks, since they may belong to it. An empty transport is written out as "imap".
    const MailAccount::Fields plain = verifiedMailAccount(stored).fields();
    EXPECT_EQ(plain.email, QStringLiteral("Me@Example.com"));
    EXPECT_EQ(plain.password, QStringLiteral(" keep spaces "));
    EXPECT_EQ(plain.imapHost, QStringLiteral("mail.default.test"));
    EXPECT_EQ(plain.smtpHost, QStringLiteral("mail.default.test"));
    EXPECT_EQ(plain.customImapPort, 993);
    EXPECT_EQ(plain.customSmtpPort, 465);
    EXPECT_FALSE(plain.smtpStartTls);
    EXPECT_EQ(plain.displayName, QStringLiteral("Me"));
    EXPECT_EQ(plain.oauthTransport, QStringLiteral("imap"));

    MailAccount::Fields customFields = stored.fields();
    // Same stored values with only the switch turned on: now hosts, ports and STARTTLS survive,
    // and the host merely loses its outer blanks.
    customFields.useCustomServer = true;
    customFields.imapHost = QStringLiteral(" imap.other.test ");
    const MailAccount::Fields custom = verifiedMailAccount(MailAccount(customFields)).fields();
    EXPECT_EQ(custom.imapHost, QStringLiteral("imap.other.test"));
    EXPECT_EQ(custom.smtpHost, QStringLiteral("smtp.other.test"));
    EXPECT_EQ(custom.customImapPort, 143);
    EXPECT_EQ(custom.customSmtpPort, 587);
    EXPECT_TRUE(custom.smtpStartTls);
}

TEST_F(CpanelMailServiceSendTest, NoSentFolderClosesSmtpOnlyAfterTheListing)
{
    ScriptedSmtpServer smtp(kGreeting + kEhloPlain + kPlainLogin + kSubmission
                            + QStringLiteral("S: 250 queued\n") + kQuit);
    // Neither folder carries the \Sent attribute or a name taken for a sent folder, so there is no
    // place for a copy and no second IMAP connection is expected.
    ScriptedImapServer imap(imapListing(QStringLiteral("S: * LIST (\\HasNoChildren) \"/\" INBOX\n"
                                                       "S: * LIST (\\HasNoChildren) \"/\" Archive\n")));
    bool smtpOpenWhenImapClosed = false;
    // The order can only be seen at the moment the IMAP connection ends; once the send has
    // returned, both connections are closed. The handler must be connected before the send starts,
    // or the signal would be missed.
    QObject::connect(&imap, &ScriptedImapServer::disconnected, &imap,
                     [&] { smtpOpenWhenImapClosed = smtp.clientConnected() && !smtp.clientDisconnected(); });
    const MailSendOutcome outcome = runTask(sendTo(service(), account(imap.port(), smtp.port())));
    EXPECT_EQ(outcome, MailSendOutcome::noSentFolder());
    EXPECT_TRUE(smtpOpenWhenImapClosed);
    expectDone(smtp);
    expectDone(imap);
    // The envelope names the Bcc recipient; the transmitted data does not.
    const QByteArray data = smtp.received().mid(smtp.received().indexOf("DATA\r\n"));
    // `data` starts at the DATA command and so leaves out the RCPT lines, where the Bcc address
    // does belong. The To check after it also shows that the slice really holds the message, as an
    // empty one would pass this line.
    EXPECT_FALSE(data.contains("hidden@example.org"));
    EXPECT_TRUE(data.contains("To: you@example.net"));
}

// By the time the copy is attempted, the server has accepted the message. An exception would look
// like a failed send and might lead to a second delivery, so the trouble is returned as a value.
TEST_F(CpanelMailServiceSendTest, AFailingSentCopyIsAnOutcomeNotAnError)
{
    ScriptedSmtpServer smtp(kGreeting + kEhloPlain + kPlainLogin + kSubmission
                            + QStringLiteral("S: 250 queued\n") + kQuit);
    // The listing finds Sent; the scripted server refuses the copy's own connection.
    ScriptedImapServer imap(imapListing(QStringLiteral("S: * LIST (\\HasNoChildren \\Sent) \"/\" Sent\n")));
    const MailSendOutcome outcome = runTask(sendTo(service(), account(imap.port(), smtp.port())));
    EXPECT_EQ(outcome, MailSendOutcome::sentCopyFailed());
    expectDone(smtp);
    // expectDone() does not fit here, since a clean report is not expected. The leftover complaint
    // about a second connection is the evidence that the service did try to store the copy after
    // the listing had found a folder.
    runTask(imap.waitForDisconnect());
    EXPECT_EQ(imap.verify(), QStringLiteral("unexpected connection #2"));
}

}  // namespace
