// The SMTP client against scripted servers: exchanges byte for byte, and the
// faults a real server will not produce on cue.

#include "core/installation_settings.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/mail/smtp/smtp_client.h"
#include "data/mail/smtp/smtp_command.h"
#include "data/mail/smtp/smtp_errors.h"
#include "tests/support/coro.h"
#include "tests/support/quick_smtp_limits.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_ca.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kEhlo = QStringLiteral(R"(
S: 220 mail.example.test ESMTP
C: EHLO [127.0.0.1]
)");

// Uses the client's own encoder for the expected line, so these tests check when and how the
// response is sent. Its bytes are checked in the SaslResponses test.
QString plainLine(const char* user, const char* password)
{
    return QStringLiteral("C: AUTH PLAIN ")
           + QString::fromLatin1(saslPlainResponse(QString::fromLatin1(user), QString::fromLatin1(password)));
}

class SmtpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings are global and start again from the defaults for each test. Without the
        // test certificate authority in them, the TLS handshake with the scripted server would
        // fail.
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
    }

    // Takes the transport from the server, so that both ends agree. A server made without a mode
    // speaks TLS from the first byte; one in plain mode starts unencrypted.
    static void connect(SmtpClient& client, const ScriptedSmtpServer& server)
    {
        runTask(client.connectToHost(QStringLiteral("127.0.0.1"), server.port(),
                                     server.tls() ? SmtpTransport::implicitTls : SmtpTransport::plain));
    }

    // For scripts that end with a QUIT exchange, which close() carries out. The order matters:
    // verify() comes after the disconnect, when the script has run to its end. The trace adds the
    // protocol log to each failure reported in here.
    static void finish(SmtpClient& client, ScriptedSmtpServer& server)
    {
        SCOPED_TRACE(client.protocolLog().join(QLatin1Char('\n')).toStdString());
        runTask(client.close());
        runTask(server.waitForDisconnect());
        EXPECT_EQ(server.verify(), QString());
    }
};

TEST_F(SmtpClientTest, PlainLoginAndASubmissionWithDotStuffing)
{
    // The message is passed in with bare LF and no line end after "last", yet it has to arrive as
    // CRLF lines. Its line ".leading dot" is sent as "..leading dot" and its line "." as "..",
    // because a single dot alone would end the message at that point and the rest would be read as
    // commands.
    ScriptedSmtpServer server(kEhlo + QStringLiteral(R"(
S: 250-mail.example.test
S: 250-SIZE 1000
S: 250 AUTH PLAIN LOGIN
)") + plainLine("me@example.com", "se cret") + QStringLiteral(R"(
S: 235 2.7.0 Authentication successful
C: MAIL FROM:<me@example.com>
S: 250 2.1.0 Ok
C: RCPT TO:<you@example.net>
S: 250 2.1.5 Ok
C: RCPT TO:<them@example.org>
S: 250 2.1.5 Ok
C: DATA
S: 354 End data with <CR><LF>.<CR><LF>
C: Subject: dots
C:
C: ..leading dot
C: ..
C: last
C: .
S: 250 2.0.0 Ok: queued as 1234
C: QUIT
S: 221 2.0.0 Bye
X
)"));
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    EXPECT_EQ(client.greeting().code, 220);
    EXPECT_TRUE(client.isEncrypted());
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(client.capabilities().authMechanisms, (QList<QByteArray>{"PLAIN", "LOGIN"}));
    EXPECT_EQ(client.capabilities().maxMessageBytes, 1000);
    EXPECT_EQ(runTask(client.authenticatePlain(QStringLiteral("me@example.com"), QStringLiteral("se cret"))).code, 235);
    const SmtpReply queued = runTask(client.sendMail(QStringLiteral("me@example.com"),
                                                     {QStringLiteral("you@example.net"), QStringLiteral("them@example.org")},
                                                     "Subject: dots\n\n.leading dot\n.\nlast"));
    // The code is split off from the text, so the reply's line starts with "2.0.0" and not with
    // "250".
    EXPECT_EQ(queued, (SmtpReply{250, {"2.0.0 Ok: queued as 1234"}}));
    // The log may end up in a report, so it shows that a login and a message were sent but neither
    // the credentials, not even in base64, nor the message text.
    const QString log = client.protocolLog().join(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(QStringLiteral("C: AUTH PLAIN ***"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("C: <message, ")));
    EXPECT_FALSE(log.contains(QString::fromLatin1(saslPlainResponse(QStringLiteral("me@example.com"),
                                                                    QStringLiteral("se cret")))));
    EXPECT_FALSE(log.contains(QStringLiteral("leading dot")));
    finish(client, server);
}

TEST_F(SmtpClientTest, LoginMechanismAnswersBothChallenges)
{
    // The server offers the older "AUTH=LOGIN" spelling, which has to count as an offer too. The
    // user name and the password go out in separate base64 lines, one for each 334 challenge, with
    // the umlauts encoded as UTF-8.
    ScriptedSmtpServer server(kEhlo + QStringLiteral(R"(
S: 250-mail.example.test
S: 250 AUTH=LOGIN
C: AUTH LOGIN
S: 334 VXNlcm5hbWU6
C: %1
S: 334 UGFzc3dvcmQ6
C: %2
S: 235 2.7.0 Authentication successful
C: QUIT
S: 221 Bye
X
)").arg(QString::fromLatin1(QByteArray("me@example.com").toBase64()),
        QString::fromLatin1(QByteArray("grüße").toBase64())));
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(client.capabilities().offersAuth("LOGIN"));
    runTask(client.authenticateLogin(QStringLiteral("me@example.com"), QStringLiteral("grüße")));
    // Both answers are masked, the user name as well as the password.
    EXPECT_EQ(client.protocolLog().filter(QStringLiteral("C: ***")).size(), 2);
    finish(client, server);
}

TEST_F(SmtpClientTest, FailingXOAuth2GetsItsChallengeAnsweredSoTheFinalReplyArrives)
{
    const QByteArray initial = saslXOAuth2Response(QStringLiteral("me@example.com"), QStringLiteral("tok-1"));
    // A server that refuses the token does not say so at once: it sends a 334 challenge with
    // details and waits. The client has to answer with an empty line to get the 535; without it,
    // both sides would wait until a timeout.
    ScriptedSmtpServer server(kEhlo + QStringLiteral(R"(
S: 250-mail.example.test
S: 250 AUTH XOAUTH2
C: AUTH XOAUTH2 %1
S: 334 eyJzdGF0dXMiOiI0MDEifQ==
C:
S: 535 5.7.8 Username and Password not accepted
C: QUIT
S: 221 Bye
X
)").arg(QString::fromLatin1(initial)));
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    // The exception carries the final 535 and not the 334 before it, and its command name leaves
    // out the encoded token.
    const auto rejected =
        testutil::expectedFailure<SmtpException>(client.authenticateXOAuth2(QStringLiteral("me@example.com"), QStringLiteral("tok-1")));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->reply().code, 535);
    EXPECT_EQ(rejected->command(), "AUTH XOAUTH2");
    EXPECT_TRUE(rejected->toString().contains(QStringLiteral("authentication rejected")));
    EXPECT_EQ(friendlyMailError(*rejected),
              QStringLiteral("The provider did not authorize this mail connection. Check account access, sign-in method "
                             "and mailbox credentials."));
    EXPECT_FALSE(client.protocolLog().join(QLatin1Char('\n')).contains(QStringLiteral("tok-1")));
    EXPECT_TRUE(client.isConnected());  // a refused login leaves the session usable for QUIT
    finish(client, server);
}

TEST_F(SmtpClientTest, StartTlsUpgradesAndForgetsThePlainCapabilities)
{
    // The T step stands where the server begins its side of the TLS handshake, right after the
    // 220. The capabilities differ before and after it, PLAIN against LOGIN, so a leftover from
    // the first EHLO would show.
    ScriptedSmtpServer server(kEhlo + QStringLiteral(R"(
S: 250-mail.example.test
S: 250-STARTTLS
S: 250 AUTH PLAIN
C: STARTTLS
S: 220 2.0.0 Ready to start TLS
T
C: EHLO [127.0.0.1]
S: 250-mail.example.test
S: 250 AUTH LOGIN
C: QUIT
S: 221 Bye
X
)"),
                              ScriptedSmtpServer::Mode::plain);
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    EXPECT_FALSE(client.isEncrypted());
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(client.capabilities().has("STARTTLS"));
    // Nothing secret goes out before the upgrade.
    EXPECT_THROW(runTask(client.authenticatePlain(QStringLiteral("me"), QStringLiteral("pw"))), StateError);
    // After the upgrade the capabilities are empty until EHLO is sent again, because what was
    // announced without encryption could have been altered on the way.
    EXPECT_EQ(runTask(client.startTls()).code, 220);
    EXPECT_TRUE(client.isEncrypted());
    EXPECT_TRUE(client.capabilities().isEmpty());
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(client.capabilities().authMechanisms, QList<QByteArray>{"LOGIN"});
    finish(client, server);
}

TEST_F(SmtpClientTest, PlainTextAfterTheStartTlsReplyIsRefused)
{
    // An attacker on the path appends a reply of its own behind the 220, in the same write.
    using Step = ScriptedSmtpServer::Step;
    // The steps are built by hand because the two replies must leave in one write; as two script
    // lines they could arrive apart.
    std::vector<Step> steps = ScriptedSmtpServer::parse(kEhlo + QStringLiteral("S: 250 mail.example.test\nC: STARTTLS\n"));
    // The second reply reaches the client before the TLS handshake. If it were kept in the buffer,
    // it would later pass for the encrypted answer to the next EHLO.
    steps.push_back({Step::Kind::send, "220 Ready\r\n250 AUTH PLAIN\r\n"});
    steps.push_back({Step::Kind::stall, {}});
    ScriptedSmtpServer server(std::move(steps), ScriptedSmtpServer::Mode::plain);
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    // The client has to give up the connection itself, not just report the error, since it cannot
    // tell which bytes belong to which side of the upgrade.
    const std::exception_ptr failed = testutil::failureOf(client.startTls());
    EXPECT_TRUE(testutil::isA<SmtpProtocolError>(failed)) << describeError(failed).text.toStdString();
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isEncrypted());
    runTask(server.waitForDisconnect());
    EXPECT_EQ(server.verify(), QString());
}

TEST_F(SmtpClientTest, RepliesThatEndASubmissionEarly)
{
    struct Case {
        const char* name;
        const char* script;  // after MAIL FROM
        int code;            // the returned reply; 0: SmtpException; -1: protocol error
    };
    // An unexpected 3xx to MAIL is neither success nor failure, so it is returned as it came and
    // nothing more is sent. A 250 in place of the 354 to DATA is worse: the client cannot know
    // whether the server now expects a message or a command, so it counts as a protocol error and
    // the connection is dropped.
    const Case cases[] = {
        {"recipient refused", "S: 250 ok\nC: RCPT TO:<you@example.net>\nS: 550 5.1.1 no such user\n", 0},
        {"sender refused", "S: 553 5.7.1 not yours\n", 0},
        {"odd 3xx to MAIL", "S: 354 what\n", 354},
        {"DATA refused", "S: 250 ok\nC: RCPT TO:<you@example.net>\nS: 250 ok\nC: DATA\nS: 554 no valid recipients\n", 0},
        {"DATA accepted without 354", "S: 250 ok\nC: RCPT TO:<you@example.net>\nS: 250 ok\nC: DATA\nS: 250 huh\n", -1},
        {"message refused", "S: 250 ok\nC: RCPT TO:<you@example.net>\nS: 250 ok\nC: DATA\nS: 354 go\nC: body\nC: .\n"
                            "S: 552 5.3.4 too big\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The W at the end leaves the server waiting without sending more, so anything sent beyond
        // the script, such as another RCPT or the message, would make verify() fail.
        ScriptedSmtpServer server(kEhlo + QStringLiteral("S: 250 mail.example.test\nC: MAIL FROM:<me@example.com>\n")
                                  + QString::fromLatin1(c.script) + QStringLiteral("W\n"));
        SmtpClient client(quickSmtpLimits());
        connect(client, server);
        runTask(client.ehlo(QStringLiteral("127.0.0.1")));
        // The task is created once and moved into the one branch that waits for it, so each case
        // submits a single time.
        auto task = client.sendMail(QStringLiteral("me@example.com"), {QStringLiteral("you@example.net")}, "body");
        if (c.code > 0) {
            EXPECT_EQ(runTask(std::move(task)).code, c.code);
        } else if (c.code == 0) {
            const auto refused = testutil::expectedFailure<SmtpException>(std::move(task));
            ASSERT_TRUE(refused);
            EXPECT_TRUE(refused->reply().isFailure());
        } else {
            EXPECT_TRUE(testutil::expectedFailure<SmtpProtocolError>(std::move(task)));
            EXPECT_FALSE(client.isConnected());
        }
        // Disconnects without QUIT, which these scripts do not contain. In the protocol error case
        // the connection is gone already, and the call has to cope with that.
        runTask(client.disconnectFromHost());
        runTask(server.waitForDisconnect());
        EXPECT_EQ(server.verify(), QString());
    }
}

TEST_F(SmtpClientTest, AddressesAreCheckedBeforeAnythingIsSent)
{
    ScriptedSmtpServer server(kEhlo + QStringLiteral("S: 250 mail.example.test\nW\n"));
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    // The first recipient is fine and only the second holds a line break. Checking each address
    // just before its own RCPT would already have sent MAIL FROM and one recipient by then.
    EXPECT_THROW(runTask(client.sendMail(QStringLiteral("me@example.com"),
                                         {QStringLiteral("ok@example.net"), QStringLiteral("x@y.z>\r\nRSET")}, "m")),
                 ArgumentError);
    // A message without recipients is refused as a wrong argument too, before MAIL FROM.
    EXPECT_THROW(runTask(client.sendMail(QStringLiteral("me@example.com"), {}, "m")), ArgumentError);
    runTask(client.disconnectFromHost());
    runTask(server.waitForDisconnect());
    EXPECT_EQ(server.verify(), QString());  // nothing after EHLO
}

TEST_F(SmtpClientTest, GreetingFaults)
{
    {
        // A refusal in the greeting is a proper SMTP reply, so it keeps its code in the exception,
        // and the client is left disconnected.
        ScriptedSmtpServer refusing(QStringLiteral("S: 554 5.3.2 not now\nW\n"));
        SmtpClient client(quickSmtpLimits());
        const auto refused = testutil::expectedFailure<SmtpException>(
            client.connectToHost(QStringLiteral("127.0.0.1"), refusing.port(), SmtpTransport::implicitTls));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->reply().code, 554);
        EXPECT_FALSE(client.isConnected());
    }
    {
        // The server accepts the connection but never speaks. The quick limits keep the wait
        // short, and the message names the greeting as the step that timed out.
        ScriptedSmtpServer silent(QStringLiteral("W\n"));
        SmtpClient client(quickSmtpLimits());
        const auto timedOut = testutil::expectedFailure<TimeoutException>(
            client.connectToHost(QStringLiteral("127.0.0.1"), silent.port(), SmtpTransport::implicitTls));
        ASSERT_TRUE(timedOut);
        EXPECT_TRUE(timedOut->message().contains(QStringLiteral("No greeting"))) << timedOut->toString().toStdString();
    }
    {
        // An IMAP greeting, as from a wrong port, has no three-digit code and is therefore a
        // protocol error, not a refusal.
        ScriptedSmtpServer garbage(QStringLiteral("S: * OK IMAP4rev1 ready\nW\n"));
        SmtpClient client(quickSmtpLimits());
        EXPECT_TRUE(testutil::expectedFailure<SmtpProtocolError>(
            client.connectToHost(QStringLiteral("127.0.0.1"), garbage.port(), SmtpTransport::implicitTls)));
    }
}

TEST_F(SmtpClientTest, ServerClosingWhileIdleFailsTheNextStepAsALostConnection)
{
    ScriptedSmtpServer server(kEhlo + QStringLiteral("S: 250 mail.example.test\nS: 421 4.4.2 idle too long\nX\n"));
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    // Waiting here makes sure that the server has closed before the next command, so the failure
    // does not depend on timing.
    runTask(server.waitForDisconnect());
    // The 421 arrived while no command was open. It must not be taken for the answer to this EHLO,
    // so the error is a lost connection and not an SmtpException.
    const auto lost = testutil::expectedFailure<SmtpConnectionLost>(client.ehlo(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->toString().startsWith(QStringLiteral("SocketException: "))) << lost->toString().toStdString();
    runTask(client.close());  // nothing left to close; must not hang or throw
    EXPECT_EQ(server.verify(), QString());
}

TEST_F(SmtpClientTest, CloseGivesUpOnASilentQuitWithinItsLimits)
{
    // The script reads QUIT and never answers it. close() has to return without an error all the
    // same once its limit is over, and end the connection from the client's side.
    ScriptedSmtpServer server(kEhlo + QStringLiteral("S: 250 mail.example.test\nC: QUIT\nW\n"));
    SmtpClient client(quickSmtpLimits());
    connect(client, server);
    runTask(client.ehlo(QStringLiteral("127.0.0.1")));
    runTask(client.close());
    EXPECT_FALSE(client.isConnected());
    runTask(server.waitForDisconnect());
    EXPECT_TRUE(server.clientDisconnected());
    EXPECT_EQ(server.verify(), QString());
}

}  // namespace
