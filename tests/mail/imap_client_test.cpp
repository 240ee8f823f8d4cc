/*
 * Runs ImapClient against a scripted server on a loopback socket. A script lists what the server
 * sends and which client lines it expects, tag included, so a test pins the exact bytes on the
 * wire; verify() then tells whether the talk went as written. The fixture connects the two, turns
 * expected exceptions into values, and ends a session by closing and checking the script. Tests
 * about time limits hand the client a VirtualTime and step it by hand, waiting in between until
 * the bytes sent so far have been read, so that nothing depends on the speed of the machine.
 */
#include "core/installation_settings.h"
#include "core/virtual_time.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_utf7.h"
#include "tests/support/coro.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/test_ca.h"

#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>

#include "tests/support/quick_imap_limits.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Shared ground for the suites below, including the parameterised ones, which derive from it to
// reuse connect, failure and finish.
class ImapClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings are global to the process. Setting them before each test lets the client
        // accept the scripted server's certificate, and also undoes what a certificate test before
        // it has changed.
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
    }

    // The transport follows the server's mode, so a test chooses TLS or plain TCP in one place,
    // when it builds the server. Tests that expect the connection to fail call connectToHost
    // themselves, because an exception here would end the test.
    void connect(ImapClient& client, const ScriptedImapServer& server)
    {
        runTask(client.connectToHost(QStringLiteral("127.0.0.1"), server.port(),
                                     server.tls() ? ImapTransport::implicitTls : ImapTransport::plainForTests));
    }

    // Runs the task and returns the failure it must end with.
    template <class E, class T>
    static std::optional<E> failure(QCoro::Task<T>&& task)
    {
        // Three endings are told apart: the expected type is returned, any other standard
        // exception is reported with its text, and success is reported as a missing failure. The
        // last two give nullopt, so callers that use the value assert it first. The first handler
        // also takes types derived from E, but the copy it returns is a plain E.
        try {
            runTask(std::move(task));
        } catch (const E& error) {
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "other failure: " << other.what();
            return std::nullopt;
        }
        ADD_FAILURE() << "no failure";
        return std::nullopt;
    }

    // The server's lines come a pause at a time, 2 s apart on virtual time; twelve
    // pauses make 24 s. The waiting command must end by the 25 s response limit,
    // 1 s after the last, having counted nothing as progress.
    template <class T>
    static void expectCutAfterTwelvePauses(ScriptedImapServer& server, ImapClient& client, VirtualTime& time,
                                           QCoro::Task<T>& waiting)
    {
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(testutil::waitUntil([&] { return server.paused(); }));
            // What came before the pause is read before its time passes: the
            // first response (progress) must restart the limit at 0 s, not later.
            ASSERT_TRUE(testutil::waitUntil([&] { return client.bytesReceived() == server.bytesSent(); }));
            // Time moves only while the server stands at a pause and the client has read all that
            // was sent. If a line were still on its way, it would be read at a later virtual time,
            // and the sum of the pauses would no longer say anything about the limit.
            time.advance(std::chrono::seconds(2));
            server.resume();
            ASSERT_TRUE(testutil::waitUntil([&] { return client.bytesReceived() == server.bytesSent(); }));
        }
        // After 24 s the command must still be waiting, which shows that the limit did not strike
        // early. One second later it must be finished without another wait, so the cut falls at 25
        // s. A failed ASSERT leaves only this helper, not the calling test, which is why it is
        // called last.
        EXPECT_FALSE(waiting.isReady());
        time.advance(std::chrono::seconds(1));
        ASSERT_TRUE(waiting.isReady());
        EXPECT_TRUE(failure<TimeoutException>(std::move(waiting)));
    }

    // The normal end of a session. Closing sends LOGOUT, so a script used with this has to finish
    // with the LOGOUT line under the next free tag and its reply. The check on the script comes
    // after the disconnect, when the server has seen everything the client had to send.
    static void finish(ImapClient& client, ScriptedImapServer& server)
    {
        // The log is put into the trace before closing, so a failure below prints the session up
        // to that point but not the LOGOUT exchange.
        SCOPED_TRACE(client.protocolLog().join(QLatin1Char('\n')).toStdString());
        runTask(client.close());
        runTask(server.waitForDisconnect());
        EXPECT_EQ(server.verify(), QString());
    }
};

// A full session in which the greeting names no capabilities. The client then has to ask before it
// can log in, and the login's own reply brings a new list that takes the place of the first.
TEST_F(ImapClientTest, CapabilityBeforeLoginThenSelectAndLogout)
{
    ScriptedImapServer server(QStringLiteral(R"(
S: * OK IMAP4rev1 ready
C: a1 CAPABILITY
S: * CAPABILITY IMAP4rev1 AUTH=PLAIN
S: a1 OK done
C: a2 LOGIN "me@example.com" "se cret"
S: a2 OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] Logged in
C: a3 SELECT "INBOX"
S: * FLAGS (\Answered \Flagged \Deleted \Seen \Draft)
S: * OK [PERMANENTFLAGS (\Deleted \Seen \*)] Flags permitted.
S: * 120 EXISTS
S: * 2 RECENT
S: * OK [UNSEEN 7] First unseen.
S: * OK [UIDVALIDITY 1700000001] UIDs valid
S: * OK [UIDNEXT 4711] Predicted next UID
S: * OK [HIGHESTMODSEQ 9001] Highest
S: a3 OK [READ-WRITE] Select completed.
C: a4 LOGOUT
S: * BYE Logging out
S: a4 OK Logout completed.
X
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    // The greeting has been read by now, so an empty list shows that connecting alone does not
    // send CAPABILITY. Login does, which is why it goes out as a2 and not a1.
    EXPECT_TRUE(client.capabilities().isEmpty());
    runTask(client.login(QStringLiteral("me@example.com"), QStringLiteral("se cret")));
    // MOVE appears only in the login reply, so this proves that the later list was taken over. The
    // lower-case spelling checks that case is ignored.
    EXPECT_TRUE(client.hasCapability("move"));
    EXPECT_EQ(client.state(), ImapState::authenticated);

    // The client sends INBOX in capitals, as the script expects, while the result keeps the
    // caller's own spelling of the path.
    const ImapMailboxInfo info = runTask(client.select(QStringLiteral("inbox")));
    ImapMailboxInfo expected;
    expected.path = QStringLiteral("inbox");
    expected.exists = 120;
    expected.recent = 2;
    // These values arrive as codes in untagged OK lines, unlike the counts, which come as lines of
    // their own. The comparison covers the whole structure, so a field that the client fills
    // without being told to would show as well.
    expected.uidValidity = 1700000001u;
    expected.uidNext = 4711u;
    expected.unseen = 7u;
    expected.highestModSeq = 9001u;
    expected.flags = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};
    expected.permanentFlags = QList<QByteArray>{"\\Deleted", "\\Seen", "\\*"};
    EXPECT_EQ(info, expected);
    finish(client, server);

    // The log can be read after the session has ended. It must show that a login took place but
    // neither the user name nor the password, and the password is looked for without its quotes so
    // that another way of writing it would be caught too.
    const QString log = client.protocolLog().join(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(QStringLiteral("C: a2 LOGIN *** ***"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("se cret")));
    EXPECT_FALSE(log.contains(QStringLiteral("me@example.com")));
}

// One way of sending the password, with the script that expects it. The test body is the same for
// all rows; what differs is what the server announces and which characters the password has.
struct LoginScript {
    const char* name;
    const char* script;
    QString password;
};

// Lets gtest print a parameter by its name instead of dumping the bytes of the structure.
void PrintTo(const LoginScript& c, std::ostream* out) { *out << c.name; }

class ImapLoginForms : public ImapClientTest, public ::testing::WithParamInterface<LoginScript> {};

TEST_P(ImapLoginForms, SendsThePasswordInTheRightForm)
{
    ScriptedImapServer server(QString::fromUtf8(GetParam().script));
    ImapClient client(quickImapLimits());
    connect(client, server);
    runTask(client.login(QStringLiteral("me"), GetParam().password));
    finish(client, server);
}

// Plain ASCII goes out as a quoted string. A character outside ASCII forces a literal, whose
// length counts UTF-8 bytes: "pässword" has eight characters but nine bytes, hence {9}. Without
// LITERAL+ the client has to wait for the server's "+" line before it sends them; with it, {9+}
// lets the bytes follow at once, and the script has no "+" line to wait for.
INSTANTIATE_TEST_SUITE_P(
    Forms, ImapLoginForms,
    ::testing::Values(
        // Quoted even where an atom would do: Courier takes "~" for no atom character.
        LoginScript{"quoted", "S: * OK [CAPABILITY IMAP4rev1] hi\nC: a1 LOGIN \"me\" \"pw~tilde-7\"\nS: a1 OK\n"
                              "C: a2 LOGOUT\nS: a2 OK\n",
                    QStringLiteral("pw~tilde-7")},
        LoginScript{"synchronising_literal",
                    "S: * OK [CAPABILITY IMAP4rev1] hi\nC: a1 LOGIN \"me\" {9}\nS: + go ahead\nC: p\xc3\xa4ssword\nS: a1 OK\n"
                    "C: a2 LOGOUT\nS: a2 OK\n",
                    QStringLiteral("pässword")},
        LoginScript{"literal_plus",
                    "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] hi\nC: a1 LOGIN \"me\" {9+}\nC: p\xc3\xa4ssword\nS: a1 OK\n"
                    "C: a2 LOGOUT\nS: a2 OK\n",
                    QStringLiteral("pässword")}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ImapClientTest, WrongPasswordCarriesTheServerText)
{
    ScriptedImapServer server(QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1] hi
C: a1 LOGIN "me" "bad"
S: a1 NO [AUTHENTICATIONFAILED] Authentication failed.
C: a2 LOGOUT
S: a2 OK
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    const auto error = failure<ImapException>(client.login(QStringLiteral("me"), QStringLiteral("bad")));
    ASSERT_TRUE(error);
    // The reply is taken apart into status, code and text, and toString joins them again with the
    // command's name in front. A NO answers only this command: the session goes on, and finish can
    // still log out as a2.
    EXPECT_EQ(error->status(), ImapStatus::no);
    EXPECT_EQ(error->code().name, QByteArray("AUTHENTICATIONFAILED"));
    EXPECT_EQ(error->serverText(), QStringLiteral("Authentication failed."));
    EXPECT_EQ(error->toString(), QStringLiteral("ImapException: LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed."));
    finish(client, server);
}

// The initial response for user and token, with control-A as separator, in Base64. The literal is
// split before "auth" because a hex escape takes all hex digits that follow it, and the "a" would
// become part of \x01.
const QByteArray xoauth2 = QByteArray("user=me@gmail.com\x01" "auth=Bearer tok\x01\x01").toBase64();

// With SASL-IR announced, the token travels on the AUTHENTICATE line itself and no continuation is
// needed.
TEST_F(ImapClientTest, XOAuth2WithInitialResponse)
{
    ScriptedImapServer server(QStringLiteral("S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] hi\n"
                                             "C: a1 AUTHENTICATE XOAUTH2 %1\n"
                                             "S: a1 OK Success\n"
                                             "C: a2 LOGOUT\nS: a2 OK\n")
                                  .arg(QString::fromLatin1(xoauth2)));
    ImapClient client(quickImapLimits());
    connect(client, server);
    runTask(client.authenticateXOAuth2(QStringLiteral("me@gmail.com"), QStringLiteral("tok")));
    EXPECT_EQ(client.state(), ImapState::authenticated);
    finish(client, server);
    // The encoded token can be turned back into the real one by anybody, so it must be kept out of
    // the log just like a password.
    EXPECT_FALSE(client.protocolLog().join(QLatin1Char('\n')).contains(QString::fromLatin1(xoauth2)));
}

TEST_F(ImapClientTest, XOAuth2ByContinuationAndTheFailureExchange)
{
    // No SASL-IR: the initial response follows the first "+"; the server's error
    // challenge is answered with an empty line before its tagged NO.
    ScriptedImapServer server(QStringLiteral("S: * OK IMAP4rev1 ready\n"
                                             "C: a1 CAPABILITY\n"
                                             "S: * CAPABILITY IMAP4rev1 AUTH=XOAUTH2\n"
                                             "S: a1 OK\n"
                                             "C: a2 AUTHENTICATE XOAUTH2\n"
                                             "S: + \n"
                                             "C: %1\n"
                                             "S: + eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\n"
                                             "C:\n"
                                             "S: a2 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\n"
                                             "C: a3 LOGOUT\nS: a3 OK\n")
                                  .arg(QString::fromLatin1(xoauth2)));
    ImapClient client(quickImapLimits());
    connect(client, server);
    // The challenge in the middle carries error details, but the exchange is not over until the
    // client has answered it. The failure reported is the tagged NO that follows; without the
    // empty answer the server would stay silent and the test would end in a time-out.
    const auto error =
        failure<ImapException>(client.authenticateXOAuth2(QStringLiteral("me@gmail.com"), QStringLiteral("tok")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code().name, QByteArray("AUTHENTICATIONFAILED"));
    EXPECT_TRUE(error->toString().contains(QStringLiteral("AUTHENTICATE failed")));
    finish(client, server);
}

TEST_F(ImapClientTest, OAuthBearerInitialResponse)
{
    // The user name contains a comma, which separates fields in this format and is therefore
    // written as =2C. The literal is split before "auth" for the same reason as in the other
    // mechanism: the hex escape would swallow the "a".
    const QByteArray ir =
        QByteArray("n,a=me=2Cx@yahoo.com,\x01host=imap.mail.yahoo.com\x01port=993\x01" "auth=Bearer tok\x01\x01").toBase64();
    ScriptedImapServer server(QStringLiteral("S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER AUTH=XOAUTH2] hi\n"
                                             "C: a1 AUTHENTICATE OAUTHBEARER %1\n"
                                             "S: a1 OK\n"
                                             "C: a2 LOGOUT\nS: a2 OK\n")
                                  .arg(QString::fromLatin1(ir)));
    ImapClient client(quickImapLimits());
    connect(client, server);
    EXPECT_TRUE(client.hasCapability("AUTH=OAUTHBEARER"));
    runTask(client.authenticateOAuthBearer(QStringLiteral("me,x@yahoo.com"), QStringLiteral("imap.mail.yahoo.com"), 993,
                                           QStringLiteral("tok")));
    finish(client, server);
}

TEST_F(ImapClientTest, CapabilityCheckWithoutLogin)
{
    // What a caller needs to refuse a server that lacks a mechanism before logging in.
    ScriptedImapServer server(QStringLiteral(R"(
S: * OK ready
C: a1 CAPABILITY
S: * CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2
S: a1 OK
C: a2 LOGOUT
S: * BYE
S: a2 OK
X
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    const QList<QByteArray> caps = runTask(client.ensureCapabilities());
    EXPECT_FALSE(caps.contains("AUTH=OAUTHBEARER"));
    EXPECT_TRUE(caps.contains("AUTH=XOAUTH2"));
    // The script has a single CAPABILITY exchange, so a second request would meet the LOGOUT line
    // instead and make the check in finish fail.
    runTask(client.ensureCapabilities());  // known now: nothing sent
    finish(client, server);
}

// Three ways in which a server can fail before its greeting is complete, each with its own
// exception type. The blocks end the life of one server and client before the next pair starts.
TEST_F(ImapClientTest, GreetingFailures)
{
    {
        ScriptedImapServer server(QStringLiteral("W\n"));
        ImapClient client(quickImapLimits());
        const auto error = failure<TimeoutException>(
            client.connectToHost(QStringLiteral("127.0.0.1"), server.port(), ImapTransport::implicitTls));
        ASSERT_TRUE(error);
        // The text gives the limit that ran out, here the 0.3 s of the quick limits used in this
        // test. The TLS connection was already up, so the failure has to speak of the greeting.
        EXPECT_TRUE(error->toString().startsWith(QStringLiteral("TimeoutException after 0:00:00.300000: No greeting")))
            << error->toString().toStdString();
        EXPECT_EQ(client.state(), ImapState::disconnected);
    }
    {
        ScriptedImapServer server(QStringLiteral("S: * BYE Too many connections\nX\n"));
        ImapClient client(quickImapLimits());
        // A server that says BYE has given a reason, so the failure is an ImapException with
        // status and text, even though the connection closes right after. The silent close in the
        // next block has nothing to quote and is a SocketException.
        const auto error = failure<ImapException>(
            client.connectToHost(QStringLiteral("127.0.0.1"), server.port(), ImapTransport::implicitTls));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), ImapStatus::bye);
        EXPECT_EQ(error->serverText(), QStringLiteral("Too many connections"));
    }
    {
        ScriptedImapServer server(QStringLiteral("X\n"));
        ImapClient client(quickImapLimits());
        EXPECT_TRUE(failure<SocketException>(
            client.connectToHost(QStringLiteral("127.0.0.1"), server.port(), ImapTransport::implicitTls)));
    }
}

TEST_F(ImapClientTest, UntrustedCertificateIsAHandshakeFailure)
{
    // Takes back what SetUp did, so the same certificate that the other tests accept now leads to
    // a refusal. It has to happen before the connection is made.
    InstallationSettings::setCurrent(InstallationSettings::defaults());  // the test CA is not trusted
    ScriptedImapServer server(QStringLiteral("S: * OK hi\n"));
    ImapClient client(quickImapLimits());
    const auto error = failure<HandshakeException>(
        client.connectToHost(QStringLiteral("127.0.0.1"), server.port(), ImapTransport::implicitTls));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().contains(QStringLiteral("certificate"))) << error->toString().toStdString();
}

// Our TLS checks the name itself: a certificate from a trusted CA for some
// other host does not do.
TEST_F(ImapClientTest, CertificateForAnotherHostIsAHandshakeFailure)
{
    // The CA behind the second certificate is accepted here, so the chain holds and only the host
    // name can make the handshake fail. With the default settings the test would pass for the
    // wrong reason.
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::otherHost().caCertificate()};
    InstallationSettings::setCurrent(settings);
    // An address and a name are both tried, because a certificate lists them as different kinds of
    // entry and they are compared in different ways.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        ScriptedImapServer server(QStringLiteral("S: * OK hi\n"), ScriptedImapServer::Mode::tlsForOtherHost);
        ImapClient client(quickImapLimits());
        const auto error = failure<HandshakeException>(client.connectToHost(host, server.port(), ImapTransport::implicitTls));
        ASSERT_TRUE(error) << host.toStdString();
        EXPECT_TRUE(error->toString().contains(QStringLiteral("certificate"))) << error->toString().toStdString();
    }
}

// No certificate was shown to fail: the server could not be reached.
TEST_F(ImapClientTest, ServerHangingUpMidHandshakeIsAClosedConnection)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // The TCP connection succeeds and the peer hangs up as soon as the first handshake bytes
    // arrive. No certificate has been sent by then, so the failure must not be a
    // HandshakeException, which would point the user at a certificate problem that nobody has
    // seen.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        QTcpSocket* peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->close(); });  // after ClientHello
    });
    ImapClient client(quickImapLimits());
    const auto error = failure<ImapConnectionLost>(
        client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort(), ImapTransport::implicitTls));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), QStringLiteral("The IMAP server closed the connection before TLS was set up (127.0.0.1:%1)")
                                    .arg(server.serverPort()));
    EXPECT_EQ(client.state(), ImapState::disconnected);
}

TEST_F(ImapClientTest, RefusedConnectionIsASocketFailure)
{
    // Port 0 asks the system for a free port. The probe closes at the end of its block, which
    // leaves a port number that nobody listens on, so the connection is refused at once instead of
    // timing out.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    ImapClient client(quickImapLimits());
    const auto error = failure<SocketException>(client.connectToHost(QStringLiteral("127.0.0.1"), port));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().startsWith(QStringLiteral("SocketException: "))) << error->toString().toStdString();
    // The address stands beside the failure, not in it.
    EXPECT_EQ(error->failure(), QStringLiteral("Connection refused"));
    // message() is the failure with the address added in brackets, while failure() stays the same
    // for every host and can be compared as it is.
    EXPECT_EQ(error->message(), QStringLiteral("Connection refused (127.0.0.1:%1)").arg(port));
}

TEST_F(ImapClientTest, CompletionsAreRoutedByTag)
{
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH [CAPABILITY IMAP4rev1 LITERAL+] ready
C: a1 NOOP
C: a2 CREATE "Projects"
S: a2 NO [ALREADYEXISTS] Mailbox already exists
S: a1 OK NOOP completed
C: a3 LOGOUT
S: a3 OK
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    // PREAUTH means that the server takes the client as logged in already. Most scripts below
    // start this way to save the login exchange, and their first command is therefore a1.
    EXPECT_EQ(client.state(), ImapState::authenticated);
    // Both commands are started before either is awaited, so two are open at the same time. The
    // server answers a2 first, with a NO; if replies were matched by order, the NOOP would fail
    // and the CREATE would succeed.
    auto noop = client.noop();
    auto create = client.create(QStringLiteral("Projects"));
    const auto error = failure<ImapException>(std::move(create));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code().name, QByteArray("ALREADYEXISTS"));
    runTask(std::move(noop));
    finish(client, server);
}

TEST_F(ImapClientTest, DeadConnectionFailsEveryPendingWait)
{
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH [CAPABILITY IMAP4rev1] ready
C: a1 SELECT "INBOX"
C: a2 NOOP
S: * BYE Server shutting down
X
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    // Two commands wait when the server says goodbye. Both have to end with the same kind of
    // failure, and the words of the BYE are carried in it; a wait that was forgotten would never
    // finish.
    auto select = client.select(QStringLiteral("INBOX"));
    auto noop = client.noop();
    const auto first = failure<ImapConnectionLost>(std::move(select));
    const auto second = failure<ImapConnectionLost>(std::move(noop));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->toString().startsWith(QStringLiteral("SocketException: ")));
    EXPECT_TRUE(first->toString().contains(QStringLiteral("Server shutting down")));
    EXPECT_EQ(client.state(), ImapState::disconnected);
    // a command after the loss fails at once, without a wait
    EXPECT_TRUE(failure<ImapConnectionLost>(client.noop()));
    runTask(client.close());  // never throws
    // The script is checked directly because finish belongs to sessions that end with LOGOUT, and
    // no connection is left to send one on.
    EXPECT_EQ(server.verify(), QString());
}

TEST_F(ImapClientTest, CancelIsNotAConnectionLoss)
{
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nW\n"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    auto noop = client.noop();
    client.abort();  // the NOOP may or may not have left: the connection is dropped at once
    // The caller ended the session itself, so the waiting command reports a cancellation and not a
    // lost connection, which callers may want to treat differently. The script is not verified,
    // since it cannot be known whether the NOOP was sent.
    const auto error = failure<ImapCancelled>(std::move(noop));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::state);
    EXPECT_EQ(client.state(), ImapState::disconnected);
    runTask(server.waitForDisconnect());
    EXPECT_TRUE(server.clientDisconnected());
}

TEST_F(ImapClientTest, StallMidFetchTimesOutAndDropsTheConnection)
{
    // The reply announces 100 bytes of text and delivers 16, so the client is in the middle of a
    // literal when the server goes quiet. The connection has to be dropped with the time-out:
    // bytes that came later would belong to the old literal and be read as part of the next reply.
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH ready
C: a1 FETCH 1:2 (UID FLAGS INTERNALDATE BODY.PEEK[])
S: * 1 FETCH (UID 5 FLAGS () INTERNALDATE "01-Jan-2024 10:00:00 +0000" BODY[] {100}
S| Subject: partial
W
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    const auto error = failure<TimeoutException>(
        client.fetch(ImapSequenceSet::range(1, 2), "(UID FLAGS INTERNALDATE BODY.PEEK[])"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().startsWith(QStringLiteral("TimeoutException after 0:00:00.300000")));
    EXPECT_EQ(client.state(), ImapState::disconnected);
    // Closing a client whose connection is already gone must simply complete. No LOGOUT is
    // expected by the script.
    runTask(client.close());
    runTask(server.waitForDisconnect());
    EXPECT_EQ(server.verify(), QString());
}

TEST_F(ImapClientTest, HangingLogoutStillCloses)
{
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 LOGOUT\nW\n"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    // The server takes the LOGOUT and never answers. Closing waits for the reply only up to a
    // limit and then disconnects anyway, without passing the time-out on to the caller.
    runTask(client.close());
    EXPECT_EQ(client.state(), ImapState::disconnected);
    runTask(server.waitForDisconnect());
    EXPECT_TRUE(server.clientDisconnected());
    EXPECT_EQ(server.verify(), QString());
}

TEST_F(ImapClientTest, InvalidMessagesetFailsOnlyTheCommand)
{
    // The mailbox has shrunk from three messages to two between SELECT and FETCH. BAD fails the
    // one command, and the caller can select again on the same connection to learn the new count.
    // The last FETCH gets three responses for two messages, the third without a UID.
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH ready
C: a1 SELECT "Archive"
S: * 3 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a1 OK [READ-ONLY] done
C: a2 FETCH 1:3 (UID FLAGS)
S: a2 BAD Error in IMAP command FETCH: Invalid messageset
C: a3 SELECT "Archive"
S: * 2 EXISTS
S: a3 OK done
C: a4 FETCH 1:2 (UID FLAGS)
S: * 1 FETCH (UID 10 FLAGS (\Seen))
S: * 2 FETCH (UID 12 FLAGS ())
S: * 2 FETCH (FLAGS (\Flagged))
S: a4 OK done
C: a5 LOGOUT
S: a5 OK
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    const ImapMailboxInfo first = runTask(client.select(QStringLiteral("Archive")));
    EXPECT_EQ(first.exists, 3u);
    EXPECT_TRUE(first.readOnly);
    // The server's wording is compared in lower case, so the check does not depend on its
    // capitals.
    const auto error = failure<ImapException>(client.fetch(ImapSequenceSet::range(1, 3), "(UID FLAGS)"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().toLower().contains(QStringLiteral("invalid messageset")));
    EXPECT_EQ(runTask(client.select(QStringLiteral("Archive"))).exists, 2u);
    const QList<ImapMessageData> messages = runTask(client.fetch(ImapSequenceSet::range(1, 2), "(UID FLAGS)"));
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].uid, 10u);
    EXPECT_TRUE(messages[0].hasFlag("\\Seen"));
    EXPECT_EQ(messages[1].uid, 12u);  // two responses for one message are merged
    // The flags of the second response replace the empty set of the first, while the UID known
    // from the first is kept.
    EXPECT_TRUE(messages[1].hasFlag("\\Flagged"));
    finish(client, server);
}

TEST_F(ImapClientTest, LiteralOver64MiBIsRefusedWithoutBufferingIt)
{
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH ready
C: a1 UID FETCH 7 (UID BODY.PEEK[])
S: * 1 FETCH (UID 7 BODY[] {67108865}
W
)"));
    // The announced size is 64 × 1024 × 1024 + 1 bytes, one more than 64 MiB. The refusal has to
    // come from the number alone, since none of the text is ever sent.
    ImapLimits limits = quickImapLimits();
    limits.response = 20s;  // a refusal that waited for data would show as a time-out
    ImapClient client(limits);
    connect(client, server);
    const auto error =
        failure<ImapProtocolError>(client.uidFetch(ImapSequenceSet::single(7), "(UID BODY.PEEK[])"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().contains(QStringLiteral("67108865")));
    // The server still means to send the text, so the connection cannot be used for another
    // command and is dropped with the refusal.
    EXPECT_EQ(client.state(), ImapState::disconnected);
    runTask(server.waitForDisconnect());
    EXPECT_EQ(server.verify(), QString());
}

TEST_F(ImapClientTest, MailboxCommandsAndTheirResults)
{
    // One session through the commands that change or list mailboxes; the tags run on, so
    // inserting a command means renumbering those after it. In a raw string \xc3\xa9 is plain text
    // and not an escape, hence the replacement below. The search literal {5} counts bytes: "café"
    // has four characters, and é takes two bytes. The append literal {14} is "Subject: x", a line
    // end and "hi", or 10 + 2 + 2.
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH [CAPABILITY IMAP4rev1 MOVE UIDPLUS] ready
C: a1 LIST "" "*"
S: * LIST (\HasNoChildren) "/" INBOX
S: * LIST (\HasNoChildren \Sent) "/" "Sent Items"
S: * LIST (\Noselect \HasChildren) "/" Archive
S: * LIST (\HasNoChildren) "/" Entw&APw-rfe
S: a1 OK List completed.
C: a2 SELECT "INBOX"
S: * 3 EXISTS
S: a2 OK done
C: a3 UID SEARCH CHARSET UTF-8 TEXT {5}
S: + ok
C: caf\xc3\xa9 SINCE 5-Jan-2024
S: * SEARCH 4 9
S: a3 OK done
C: a4 UID STORE 9 +FLAGS (\Seen)
S: * 2 FETCH (UID 9 FLAGS (\Seen))
S: a4 OK done
C: a5 UID MOVE 4 "Sent Items"
S: * OK [COPYUID 77 4 31] Moved
S: * 1 EXPUNGE
S: a5 OK done
C: a6 UID STORE 9 +FLAGS.SILENT (\Deleted)
S: a6 OK done
C: a7 UID EXPUNGE 9
S: * 1 EXPUNGE
S: a7 OK done
C: a8 APPEND "Sent Items" (\Seen) {14}
S: + Ready for literal data
C: Subject: x
C| hi
C:
S: a8 OK [APPENDUID 77 32] Append completed.
C: a9 CREATE "R&-D"
S: a9 OK done
C: a10 LOGOUT
S: a10 OK
)").replace(QStringLiteral("\\xc3\\xa9"), QStringLiteral("é")));
    ImapClient client(quickImapLimits());
    connect(client, server);
    // The delimiter is learnt from LIST replies, so it is unknown until the first listing has run.
    EXPECT_FALSE(client.knowsHierarchyDelimiter());
    const QList<ImapListEntry> folders = runTask(client.list(QString(), QStringLiteral("*")));
    ASSERT_EQ(folders.size(), 4);
    EXPECT_TRUE(folders[1].hasFlag("\\Sent"));
    EXPECT_EQ(folders[1].path, QStringLiteral("Sent Items"));
    EXPECT_TRUE(folders[2].hasFlag("\\Noselect"));
    // The path keeps the name as the server wrote it, Entw&APw-rfe, because commands have to send
    // that form back. Decoding is left to the caller that shows it.
    EXPECT_EQ(folders[3].decodedName(), QStringLiteral("Entwürfe"));
    EXPECT_EQ(client.hierarchyDelimiter(), '/');

    runTask(client.select(QStringLiteral("INBOX")));
    const ImapSearchResult found =
        runTask(client.uidSearch(ImapSearch().text(QStringLiteral("café")).since(QDate(2024, 1, 5))));
    EXPECT_EQ(found.ids, (QList<quint32>{4, 9}));

    const QList<ImapMessageData> stored =
        runTask(client.uidStore(ImapSequenceSet::single(9), ImapStoreAction::add, {"\\Seen"}));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored[0].hasFlag("\\Seen"));

    // The code COPYUID 77 4 31 says that message 4 became 31 in a mailbox whose UIDVALIDITY is 77.
    // It arrives in an untagged line before the completion and must still be credited to this
    // command.
    const auto moved = runTask(client.uidMove(ImapSequenceSet::single(4), QStringLiteral("Sent Items")));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->destinationUids, (QList<quint32>{31}));
    // SELECT reported three messages, and the EXPUNGE sent during the move takes one off without a
    // new EXISTS.
    EXPECT_EQ(client.selectedMailbox()->exists, 2u);

    // The last argument asks for the silent form, for which the script sends no FETCH reply.
    runTask(client.uidStore(ImapSequenceSet::single(9), ImapStoreAction::add, {"\\Deleted"}, true));
    // The command names UID 9, but the server reports what it removed by sequence number, and that
    // is what comes back: 1, not 9.
    EXPECT_EQ(runTask(client.uidExpunge(ImapSequenceSet::single(9))), (QList<quint32>{1}));

    const auto appended = runTask(client.append(QStringLiteral("Sent Items"), "Subject: x\r\nhi", {"\\Seen"}));
    ASSERT_TRUE(appended);
    EXPECT_EQ(*appended, (ImapAppendUid{77, {32}}));

    // create sends the name as given, so the caller encodes it first. "R&D" becomes "R&-D", since
    // the ampersand starts an encoded run and has to be written as "&-". Encoding it twice would
    // give "R&--D" and miss the script.
    runTask(client.create(QString::fromLatin1(encodeImapUtf7(QStringLiteral("R&D")))));
    finish(client, server);
    // A literal's content stays out of the log, so neither mail text nor a password sent that way
    // can end up there.
    EXPECT_FALSE(client.protocolLog().join(QLatin1Char('\n')).contains(QStringLiteral("Subject: x")));
}

TEST_F(ImapClientTest, ResponsesArrivingInPiecesOverPlainTcp)
{
    // "S|" sends its text without a line end, which lets the script cut responses in awkward
    // places: inside a word, inside the length of a literal, inside its text and inside the tagged
    // reply. The literal has 15 bytes: "Subject: a" with its line end is 12, "b" is 1, and the
    // last line end is 2. Bytes of the literal that look like line ends must not end the response.
    ScriptedImapServer server(QStringLiteral(R"(
S| * PRE
S| AUTH ready
S:
C: a1 UID FETCH 3 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])
S| * 1 FETCH (UID 3 BODY[HEADER.FIELDS (SUBJECT)] {1
S| 5}
S:
S: Subject: a
S| b
S:
S: )
S| a1 O
S: K done
C: a2 LOGOUT
S: a2 OK
)"),
                              ScriptedImapServer::Mode::plain);
    ImapClient client(quickImapLimits());
    connect(client, server);
    const QList<ImapMessageData> messages =
        runTask(client.uidFetch(ImapSequenceSet::single(3), "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].section("HEADER.FIELDS (SUBJECT)"), QByteArray("Subject: a\r\nb\r\n"));
    finish(client, server);
}

TEST_F(ImapClientTest, ScriptMismatchIsReported)
{
    // Tests the scripted server rather than the client. The client sends a SELECT where a NOOP is
    // expected; verify() must say so, otherwise a wrong script could pass unnoticed in the other
    // tests. The client sees the connection break instead of hanging.
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 NOOP\nS: a1 OK\n"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    EXPECT_TRUE(failure<ImapConnectionLost>(client.select(QStringLiteral("INBOX"))));
    EXPECT_TRUE(server.verify().contains(QStringLiteral("expected \"a1 NOOP\\r\\n\""))) << server.verify().toStdString();
}

}  // namespace

namespace {

TEST_F(ImapClientTest, DefaultLimitsOnVirtualTime)
{
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH ready
C: a1 UID FETCH 1 (UID FLAGS)
W
)"));
    // Declared before the client, so it is destroyed after it; the limits hold only a pointer to
    // it. The network still runs in real time, and the limits move only through advance().
    VirtualTime time;
    ImapLimits limits;  // the product's limits, on virtual time
    limits.timers = &time;
    ImapClient client(limits);
    connect(client, server);

    auto fetch = client.uidFetch(ImapSequenceSet::single(1), "(UID FLAGS)");
    // One millisecond short of the limit the command must still wait, and the next one must end
    // it. Together the two steps pin the default of 25 s from both sides.
    time.advance(24'999ms);
    EXPECT_FALSE(fetch.isReady());
    time.advance(1ms);
    const auto error = failure<TimeoutException>(std::move(fetch));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().startsWith(QStringLiteral("TimeoutException after 0:00:25.000000")))
        << error->toString().toStdString();
}

TEST_F(ImapClientTest, HangingLogoutWaitsThreeSecondsOnVirtualTime)
{
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 LOGOUT\nW\n"));
    VirtualTime time;
    ImapLimits limits;
    limits.timers = &time;
    ImapClient client(limits);
    connect(client, server);

    auto closing = client.close();
    // Closing has a limit of its own for the LOGOUT reply, 3 s instead of the 25 s that other
    // commands get, checked from both sides in the same way.
    time.advance(2'999ms);
    EXPECT_FALSE(closing.isReady());
    time.advance(1ms);  // LOGOUT given up; the disconnect itself finishes at once
    runTask(std::move(closing));
    runTask(server.waitForDisconnect());
    EXPECT_EQ(server.verify(), QString());
}

}  // namespace

namespace {

// Lines the server sends while a command waits that are none of its own: they
// must not hold it past the response limit.
struct ChatterCase {
    const char* name;
    const char* command;  // what the client sends
    const char* chatter;  // what the server repeats every 2 s
    const char* first = nullptr;  // what it answers at once, if anything
};

// Gives gtest a name to print in place of the bytes of the structure.
void PrintTo(const ChatterCase& c, std::ostream* out) { *out << c.name; }

class ImapChatter : public ImapClientTest, public ::testing::WithParamInterface<ChatterCase> {};

// Wraps two commands with different results in one task type, so the test body can handle both
// alike. The client is passed by pointer and has to outlive the task; the results are dropped,
// because here the command is expected to time out.
QCoro::Task<void> runCommand(ImapClient* client, bool noop)
{
    if (noop)
        co_await client->noop();
    else
        co_await client->fetch(ImapSequenceSet::range(1, 2), "(UID FLAGS)");
}

TEST_P(ImapChatter, DoesNotRestartTheResponseLimit)
{
    const ChatterCase& c = GetParam();
    // The script is built from the row: the command, the immediate answer if there is one, then
    // twelve rounds of a pause and a line of chatter, and a stall at the end. The twelve rounds
    // have to match the loop in expectCutAfterTwelvePauses, or the two would wait for each other.
    QString script = QStringLiteral("S: * PREAUTH ready\nC: ") + QString::fromLatin1(c.command) + QLatin1Char('\n');
    if (c.first)
        script += QStringLiteral("S: ") + QString::fromLatin1(c.first) + QLatin1Char('\n');
    for (int i = 0; i < 12; ++i)
        script += QStringLiteral("P\nS: ") + QString::fromLatin1(c.chatter) + QLatin1Char('\n');
    script += QStringLiteral("W\n");
    ScriptedImapServer server(script);
    VirtualTime time;
    ImapLimits limits;  // 25 s, on virtual time
    limits.timers = &time;
    ImapClient client(limits);
    connect(client, server);

    // The kind of command is read off the end of the expected line, so a new row has to be either
    // a NOOP or the FETCH of messages 1 to 2 that runCommand sends.
    auto waiting = runCommand(&client, QString::fromLatin1(c.command).endsWith(QLatin1String("NOOP")));
    expectCutAfterTwelvePauses(server, client, time, waiting);
}

// In the third row message 1 is one that was asked for. Its first response, at 0 s, counts as
// progress and restarts the limit; the repeats bring nothing new and must not.
INSTANTIATE_TEST_SUITE_P(
    Lines, ImapChatter,
    ::testing::Values(ChatterCase{"status_during_fetch", "a1 FETCH 1:2 (UID FLAGS)", "* OK still working"},
                      ChatterCase{"other_message_during_fetch", "a1 FETCH 1:2 (UID FLAGS)", "* 7 FETCH (FLAGS (\\Seen))"},
                      ChatterCase{"own_message_repeated_during_fetch", "a1 FETCH 1:2 (UID FLAGS)",
                                  "* 1 FETCH (UID 5 FLAGS (\\Seen))", "* 1 FETCH (UID 5 FLAGS ())"},
                      ChatterCase{"mailbox_news_during_noop", "a1 NOOP", "* 3 EXISTS"},
                      ChatterCase{"flag_news_during_noop", "a1 NOOP", "* 1 FETCH (FLAGS (\\Seen))"}),
    [](const auto& param) { return std::string(param.param.name); });

// The same while the server talks without pause: each read ends somewhere in
// a line. A half-received line is no progress, whoever it names, wherever it
// is cut; nor is a line that trickles in a byte at a time.
struct CutChatterCase {
    std::string name;
    QByteArray first;               // sent at once
    std::vector<QByteArray> bursts;  // one every 2 s
};

void PrintTo(const CutChatterCase& c, std::ostream* out) { *out << c.name; }

class ImapCutChatter : public ImapClientTest, public ::testing::WithParamInterface<CutChatterCase> {};

TEST_P(ImapCutChatter, DoesNotRestartTheResponseLimit)
{
    const CutChatterCase& c = GetParam();
    // The steps are put together directly instead of from a text script, because the bursts end in
    // the middle of a line and a script is written line by line. A pause stands before each burst,
    // which gives the clock its 2 s.
    std::vector<ScriptedImapServer::Step> steps{{ScriptedImapServer::Step::Kind::send, "* PREAUTH ready\r\n"},
                                                {ScriptedImapServer::Step::Kind::expect, "a1 FETCH 1:3 (UID FLAGS)\r\n"}};
    if (!c.first.isEmpty())
        steps.push_back({ScriptedImapServer::Step::Kind::send, c.first});
    for (const QByteArray& burst : c.bursts) {
        steps.push_back({ScriptedImapServer::Step::Kind::pause, {}});
        steps.push_back({ScriptedImapServer::Step::Kind::send, burst});
    }
    steps.push_back({ScriptedImapServer::Step::Kind::stall, {}});
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::plain);
    VirtualTime time;
    ImapLimits limits;  // 25 s, on virtual time
    limits.timers = &time;
    ImapClient client(limits);
    connect(client, server);

    auto waiting = client.fetch(ImapSequenceSet::range(1, 3), "(UID FLAGS)");
    expectCutAfterTwelvePauses(server, client, time, waiting);
}

// Twelve bursts of `line` said again and again, each burst ending `cut`
// bytes into a line.
std::vector<QByteArray> burstsCutAt(const QByteArray& line, qsizetype cut)
{
    // The bursts cut one continuous stream. For "* OK still working" with its line end, 20 bytes
    // long, and a cut at 5, the first burst has 5 bytes and the others 20, each ending 5 bytes
    // into a line; the last one ends at 11 × 20 + 5 = 225. Thirteen copies are 260 bytes, enough
    // for any cut below the line's length.
    const QByteArray stream = line.repeated(13);
    std::vector<QByteArray> bursts;
    qsizetype from = 0;
    for (int i = 0; i < 12; ++i) {
        const qsizetype to = i * line.size() + cut;
        bursts.push_back(stream.mid(from, to - from));
        from = to;
    }
    return bursts;
}

// Builds the rows in code because there are so many: one for every position at which a line can be
// cut, then the trickling ones. The names double as test names, so they must be unique and consist
// of letters, digits and underscores.
std::vector<CutChatterCase> cutChatterCases()
{
    struct Line {
        const char* name;
        QByteArray first;
        QByteArray line;
    };
    const Line lines[] = {
        {"own_message_repeated", "* 1 FETCH (UID 5 FLAGS ())\r\n", "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"},
        {"other_message", {}, "* 7 FETCH (FLAGS (\\Seen))\r\n"},
        {"status", {}, "* OK still working\r\n"},
    };
    std::vector<CutChatterCase> cases;
    for (const Line& line : lines) {
        // Runs from 1 to one less than the length, so a burst never ends exactly at a line's end.
        // The status line of 20 bytes gives 19 rows.
        for (qsizetype cut = 1; cut < line.line.size(); ++cut)
            cases.push_back({std::string(line.name) + "_cut_at_" + std::to_string(cut), line.first,
                             burstsCutAt(line.line, cut)});
    }
    // A response of the page's own messages that never ends: its flags, or the
    // line that would announce its text.
    const Line trickles[] = {
        {"own_flags_trickled", "* 3 FETCH (FLAGS (", "\\Seen \\Flagged"},
        {"own_literal_announcement_trickled", "* 2 FETCH (UID 6 BODY[] {4", "00000000000}"},
    };
    for (const Line& trickle : trickles) {
        std::vector<QByteArray> bursts;
        // Twelve bursts of one byte each. The text has to hold at least twelve bytes, and neither
        // response is complete after them, so the client never gets a finished line to judge.
        for (const char byte : trickle.line.first(12))
            bursts.push_back(QByteArray(1, byte));
        cases.push_back({trickle.name, trickle.first, bursts});
    }
    // The page's own text, too little of it in 24 s to count: a literal a byte
    // at a time, or in pieces; a literal that came whole and then the rest of
    // its line a byte at a time (the literal counts once, not at every read);
    // whole responses each bringing a byte.
    const qint64 enough = ImapLimits{}.progressBytes;
    const QByteArray literal = "* 2 FETCH (UID 6 BODY[] {20000}\r\n";
    CutChatterCase bytes{"own_literal_a_byte_at_a_time", literal, {}};
    CutChatterCase pieces{"own_literal_in_small_pieces", literal, {}};
    // The literal arrives whole at 0 s and is exactly large enough to count as progress. What
    // follows is only the rest of its line, which must not make the same literal count again at
    // each read.
    CutChatterCase line{"own_literal_then_its_line_trickled",
                        "* 2 FETCH (UID 6 BODY[] {" + QByteArray::number(enough) + "}\r\n" + QByteArray(enough, 'x'), {}};
    CutChatterCase responses{"own_text_in_tiny_responses", "* 2 FETCH (UID 6 FLAGS ())\r\n", {}};
    for (int i = 0; i < 12; ++i) {
        bytes.bursts.push_back("x");
        // Twelve sixteenths of the needed amount come in all, so even the sum over 24 s stays at
        // three quarters of what would restart the limit.
        pieces.bursts.push_back(QByteArray(enough / 16, 'x'));
        // Takes one character per round from a text of 13, so the flag list is still open when the
        // twelfth has been sent.
        line.bursts.push_back(QByteArray(1, " FLAGS (\\Seen"[i]));
        responses.bursts.push_back("* 2 FETCH (BODY[" + QByteArray::number(i + 1) + "] {1}\r\nx)\r\n");
    }
    for (CutChatterCase* own : {&bytes, &pieces, &line, &responses})
        cases.push_back(std::move(*own));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ImapCutChatter, ::testing::ValuesIn(cutChatterCases()),
                         [](const auto& param) { return param.param.name; });

// The command's own data keeps it alive, literal bytes included: a large
// page that keeps flowing is not cut.
TEST_F(ImapClientTest, OwnDataRestartsTheResponseLimit)
{
    // Exactly as many bytes as the client demands before it counts literal data as progress, so
    // one piece is just enough to restart the limit.
    const QByteArray piece(ImapLimits{}.progressBytes, 'a');
    using Kind = ScriptedImapServer::Step::Kind;
    ScriptedImapServer server(std::vector<ScriptedImapServer::Step>{
                                  {Kind::send, "* PREAUTH ready\r\n"},
                                  {Kind::expect, "a1 FETCH 1:2 (UID FLAGS BODY.PEEK[])\r\n"},
                                  {Kind::pause, {}},
                                  {Kind::send, "* 1 FETCH (UID 5 FLAGS () BODY[] {" + QByteArray::number(2 * piece.size())
                                                   + "}\r\n" + piece},
                                  {Kind::pause, {}},
                                  {Kind::send, piece + ")\r\n"},
                                  {Kind::pause, {}},
                                  {Kind::send, "* 2 FETCH (UID 6 FLAGS () BODY[] {2}\r\nhi)\r\n"},
                                  {Kind::pause, {}},
                                  {Kind::send, "a1 OK done\r\n"},
                                  {Kind::expect, "a2 LOGOUT\r\n"},
                                  {Kind::send, "a2 OK\r\n"}},
                              ScriptedImapServer::Mode::plain);
    VirtualTime time;
    ImapLimits limits;
    limits.timers = &time;
    ImapClient client(limits);
    connect(client, server);
    auto fetch = client.fetch(ImapSequenceSet::range(1, 2), "(UID FLAGS BODY.PEEK[])");
    for (int step = 0; step < 4; ++step) {
        ASSERT_TRUE(testutil::waitUntil([&] { return server.paused(); }));
        // The four waits add up to 80 s, more than three times the limit, and no single one
        // reaches 25 s. The fetch survives only if each piece restarts the limit: twice through
        // literal bytes, once through the first response for message 2, which has just two bytes
        // of text.
        time.advance(20s);  // each piece 20 s after the one before
        ASSERT_FALSE(fetch.isReady()) << "cut before piece " << step;
        server.resume();
        ASSERT_TRUE(testutil::waitUntil([&] { return client.bytesReceived() == server.bytesSent(); }));
    }
    const QList<ImapMessageData> messages = runTask(std::move(fetch));
    ASSERT_EQ(messages.size(), 2);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print two large byte arrays.
    EXPECT_TRUE(messages[0].section() == piece + piece);
    finish(client, server);
}

// A large literal on a slow link (2 KB a second): the kernel is asked to wake
// the client only once a good share of it has come, which takes longer than
// the limit; what waits unread when the limit runs out is read then, and counts.
TEST_F(ImapClientTest, ALargeLiteralLoadsOverASlowLink)
{
    // Thirty pieces of 2,000 bytes, one a second, take 30 s and so outlast the limit of 25 s. They
    // bring 60,000 of the 200,000 bytes; the last step sends the other 140,000 at once.
    constexpr int kPieces = 30;
    constexpr qsizetype kPiece = 2000;
    constexpr qsizetype kLiteral = 200'000;
    using Kind = ScriptedImapServer::Step::Kind;
    std::vector<ScriptedImapServer::Step> steps{
        {Kind::send, "* PREAUTH ready\r\n"},
        {Kind::expect, "a1 FETCH 1 (UID BODY.PEEK[])\r\n"},
        {Kind::send, "* 1 FETCH (UID 5 BODY[] {" + QByteArray::number(kLiteral) + "}\r\n"}};
    for (int i = 0; i < kPieces; ++i) {
        steps.push_back({Kind::pause, {}});
        steps.push_back({Kind::send, QByteArray(kPiece, 'p')});
    }
    steps.push_back({Kind::send, QByteArray(kLiteral - kPieces * kPiece, 'p') + ")\r\na1 OK done\r\n"});
    steps.push_back({Kind::expect, "a2 LOGOUT\r\n"});
    steps.push_back({Kind::send, "a2 OK\r\n"});
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::plain);
    VirtualTime time;
    ImapLimits limits;
    limits.timers = &time;
    ImapClient client(limits);
    connect(client, server);
    auto fetch = client.fetch(ImapSequenceSet::single(1), "(UID BODY.PEEK[])");
    for (int i = 0; i < kPieces; ++i) {
        // The piece is at the client's end, read or not.
        ASSERT_TRUE(testutil::waitUntil([&] { return server.paused() && server.sentAll(); }));
        // The wait above looks at the server's side only. Waiting for the client to have read
        // everything, as other tests do, could hang here, since it may leave bytes in the socket
        // until the limit runs out.
        time.advance(1s);
        ASSERT_FALSE(fetch.isReady()) << "cut before piece " << i;
        server.resume();
    }
    const QList<ImapMessageData> messages = runTask(std::move(fetch));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].section()->size(), kLiteral);
    finish(client, server);
}

// An untagged BYE ends the waiting command at once, with the server's words;
// a reply to a tag never sent is a broken session.
TEST_F(ImapClientTest, ByeAndStrayTagsEndTheWaitAtOnce)
{
    struct Case {
        const char* name;
        const char* line;
        bool protocolError;
        QString text;
    };
    // A BYE is the server's ordinary way to end a session and counts as a lost connection. The tag
    // a7 has never been used, as the only command sent is a1, so that reply can belong to nothing
    // and is a protocol error.
    const Case cases[] = {
        {"bye", "* BYE Server shutting down", false, QStringLiteral("Server shutting down")},
        {"stray tag", "a7 OK done", true, QStringLiteral("a7")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 NOOP\nS: ") + QString::fromLatin1(c.line)
                                  + QStringLiteral("\nW\n"));
        VirtualTime time;  // never advanced: a wait for the limit would never end
        ImapLimits limits;
        limits.timers = &time;
        ImapClient client(limits);
        connect(client, server);
        auto noop = client.noop();
        ASSERT_TRUE(testutil::waitUntil([&] { return noop.isReady(); }));
        // Keeps the exception as a pointer, because the expected type differs from row to row and
        // the checks below test for one type and against the other.
        const std::exception_ptr error = testutil::failureOf(std::move(noop));
        EXPECT_EQ(testutil::isA<ImapProtocolError>(error), c.protocolError);
        EXPECT_EQ(testutil::isA<ImapConnectionLost>(error), !c.protocolError);
        EXPECT_TRUE(describeError(error).text.contains(c.text)) << describeError(error).text.toStdString();
        EXPECT_EQ(client.state(), ImapState::disconnected);
        runTask(server.waitForDisconnect());
    }
}

// FETCH data for messages the command did not ask for is dropped as it comes,
// and data sent twice for one message is merged.
TEST_F(ImapClientTest, FetchKeepsOnlyItsOwnMessages)
{
    // Messages 7 and 3 EXISTS are news that this command did not ask for. Message 1 is sent twice,
    // with different flags and text. In the second command the server also reports message 2
    // before it has said that its UID is 11.
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH ready
C: a1 FETCH 1:2 (UID FLAGS BODY.PEEK[])
S: * 7 FETCH (FLAGS (\Seen))
S: * 1 FETCH (UID 10 FLAGS () BODY[] {3}
S: one)
S: * 1 FETCH (FLAGS (\Seen) BODY[] {3}
S: ONE)
S: * 2 FETCH (UID 11 FLAGS ())
S: * 3 EXISTS
S: * 4 EXISTS
S: a1 OK done
C: a2 UID FETCH 11 (UID FLAGS)
S: * 1 FETCH (UID 10 FLAGS ())
S: * 2 FETCH (FLAGS (\Flagged))
S: * 2 FETCH (UID 11 FLAGS (\Seen))
S: a2 OK done
C: a3 LOGOUT
S: a3 OK
)"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    const QList<ImapMessageData> page = runTask(client.fetch(ImapSequenceSet::range(1, 2), "(UID FLAGS BODY.PEEK[])"));
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page[0].sequence, 1u);
    EXPECT_TRUE(page[0].hasFlag("\\Seen"));
    // Both responses carry the same section, so the later text replaces the earlier one. Two
    // entries, or "oneONE", would mean that they were appended.
    ASSERT_EQ(page[0].sections.size(), 1);
    EXPECT_EQ(page[0].section(), QByteArray("ONE"));
    EXPECT_EQ(page[1].uid, 11u);
    // No mailbox was selected in this session, and the EXISTS lines must not make the client
    // invent one.
    EXPECT_EQ(client.selectedMailbox(), std::nullopt);
    const QList<ImapMessageData> byUid = runTask(client.uidFetch(ImapSequenceSet::single(11), "(UID FLAGS)"));
    // UID 10 was not asked for and is left out, although its sequence number was part of the first
    // command.
    ASSERT_EQ(byUid.size(), 1);
    EXPECT_EQ(byUid[0].uid, 11u);
    EXPECT_TRUE(byUid[0].hasFlag("\\Seen"));
    finish(client, server);
}

}  // namespace

namespace {

// Untagged responses of every kind, none of them asked for by name, while a
// command waits: each command keeps only what it can use.
const char* const kEveryKind = R"(S: * XNOISE 1 2 3
S: * 5 XNOISE
S: * OK [ALERT] look
S: * NO [UIDNEXT 40] not yours
S: * OK still working
S: * 3 EXPUNGE
S: * LIST () "/" Other
S: * LSUB () "/" Other
S: * SEARCH 7
S: * STATUS "INBOX" (UIDNEXT 9)
S: * NAMESPACE (("" "/")) NIL NIL
S: * 4 EXISTS
S: * 7 FETCH (FLAGS (\Seen))
S: * CAPABILITY IMAP4rev1 XKEPT
S: * 5 EXISTS
)";

// One command and the untagged responses that must remain in its result after the server has sent
// everything in kEveryKind. The command is stored as a function, so that it is built anew when the
// test runs.
struct KeptCase {
    const char* name;
    const char* line;  // what the client sends
    std::function<ImapCommandBuilder()> command;
    QList<ImapResponse> kept;
};

void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class ImapKeptResponses : public ImapClientTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(ImapKeptResponses, ACommandKeepsOnlyWhatItCanUse)
{
    const KeptCase& c = GetParam();
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 ") + QString::fromLatin1(c.line)
                              + QLatin1Char('\n') + QString::fromLatin1(kEveryKind)
                              + QStringLiteral("S: a1 OK done\nC: a2 LOGOUT\nS: a2 OK\n"));
    ImapClient client(quickImapLimits());
    connect(client, server);
    // execute hands back the raw list of responses, which the higher-level calls would already
    // have turned into results of their own.
    const ImapCommandResult result = runTask(client.execute(c.command()));
    EXPECT_EQ(result.untagged, c.kept);
    EXPECT_TRUE(client.hasCapability("XKEPT"));  // applied all the same
    finish(client, server);
}

// Two EXISTS lines are sent, 4 and then 5. Only the newest count matters, so a single one is kept,
// and it comes last in every row.
const ImapResponse kLastExists = ImapExistsResponse{5};

// The rows share one flood and differ only in what is kept. LIST keeps the LIST line but not the
// LSUB one beside it; SELECT keeps the line with a UIDNEXT code but not the alert or the text
// without a code; NOOP keeps nothing besides the count. The std::move moves the finished command
// out of the chained builder, which is a temporary.
INSTANTIATE_TEST_SUITE_P(
    Commands, ImapKeptResponses,
    ::testing::Values(
        KeptCase{"noop", "NOOP", [] { return ImapCommandBuilder("NOOP"); }, {kLastExists}},
        KeptCase{"namespace", "NAMESPACE", [] { return ImapCommandBuilder("NAMESPACE"); },
                 {ImapUnknownResponse{"NAMESPACE", "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n"}, kLastExists}},
        KeptCase{"search", "SEARCH ALL", [] { return std::move(ImapCommandBuilder("SEARCH").atom("ALL")); },
                 {ImapSearchResponse{{{7}, {}, {}}}, kLastExists}},
        KeptCase{"list", "LIST \"\" \"*\"",
                 [] { return std::move(ImapCommandBuilder("LIST").mailbox(QString()).mailbox(QStringLiteral("*"))); },
                 {ImapListResponse{{{}, '/', QStringLiteral("Other")}, false}, kLastExists}},
        KeptCase{"status", "STATUS \"INBOX\" (UIDNEXT)",
                 [] { return std::move(ImapCommandBuilder("STATUS").mailbox(QStringLiteral("INBOX")).flagList({"UIDNEXT"})); },
                 {ImapStatusDataResponse{{QStringLiteral("INBOX"), {}, {}, 9u, {}, {}, {}}}, kLastExists}},
        KeptCase{"select", "SELECT \"INBOX\"",
                 [] { return std::move(ImapCommandBuilder("SELECT").mailbox(QStringLiteral("INBOX"))); },
                 {ImapStatusResponse{ImapStatus::no, {"UIDNEXT", "40", 40u, {}, {}, {}}, "not yours"}, kLastExists}},
        KeptCase{"expunge", "UID EXPUNGE 3",
                 [] { return std::move(ImapCommandBuilder("UID EXPUNGE").sequenceSet(ImapSequenceSet::single(3))); },
                 {ImapExpungeResponse{3}, kLastExists}}),
    [](const auto& param) { return std::string(param.param.name); });

// The literal cap holds for all a message is sent in one command, however
// many literals or responses it comes in; a literal that would pass it is
// refused when announced. Other messages' data is not counted.
struct SectionCapCase {
    const char* name;
    QString responses;  // after "C: a1 UID FETCH 7 (UID BODY.PEEK[])"
    bool refused;       // then the server stalls: a refusal that waited would time out
};

void PrintTo(const SectionCapCase& c, std::ostream* out) { *out << c.name; }

// Script lines of "* number FETCH (UID uid BODY[first] {n} BODY[first + 1] {m} ...)",
// ending right after the last literal's announcement when `cut`.
QString fetchLines(int number, int uid, const QList<int>& literals, bool cut = false, int first = 1)
{
    // For number 1, UID 7 and literals 40 and 24 this gives "S: * 1 FETCH (UID 7 BODY[1] {40}", an
    // "S|" line with 40 letters, "S:  BODY[2] {24}", another with 24, and "S: )". When cut, it
    // returns straight after the last announcement, so the client has to decide before any of
    // those bytes arrive. The parameter first gives a second response section numbers that do not
    // repeat those of the one before.
    QString out = QStringLiteral("S: * %1 FETCH (UID %2").arg(number).arg(uid);
    for (int i = 0; i < literals.size(); ++i) {
        out += QStringLiteral(" BODY[%1] {%2}\n").arg(first + i).arg(literals[i]);
        if (cut && i + 1 == literals.size())
            return out;
        out += QStringLiteral("S| ") + QString(literals[i], QLatin1Char('x')) + QStringLiteral("\nS: ");
    }
    return out + QStringLiteral(")\n");
}

class ImapSectionCap : public ImapClientTest, public ::testing::WithParamInterface<SectionCapCase> {};

TEST_P(ImapSectionCap, HoldsForAllOfOneMessage)
{
    const SectionCapCase& c = GetParam();
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 UID FETCH 7 (UID BODY.PEEK[])\n") + c.responses
                              + (c.refused ? QStringLiteral("W\n") : QStringLiteral("S: a1 OK done\nC: a2 LOGOUT\nS: a2 OK\n")));
    ImapLimits limits = quickImapLimits(20s);
    // A small cap keeps the numbers easy to follow: 40 + 24 = 64 is still allowed, and 40 + 25 =
    // 65 is one too many.
    limits.maxLiteralBytes = 64;
    ImapClient client(limits);
    connect(client, server);
    auto fetch = client.uidFetch(ImapSequenceSet::single(7), "(UID BODY.PEEK[])");
    if (!c.refused) {
        const QList<ImapMessageData> messages = runTask(std::move(fetch));
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0].uid, 7u);
        finish(client, server);
        return;
    }
    // A type of its own, so that callers can tell an oversized message from other protocol
    // failures. The connection is dropped because the refused bytes may still be on their way.
    const auto error = failure<ImapLiteralTooLarge>(std::move(fetch));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().contains(QStringLiteral("over the limit of 64 bytes"))) << error->toString().toStdString();
    EXPECT_EQ(client.state(), ImapState::disconnected);
    runTask(server.waitForDisconnect());
    EXPECT_EQ(server.verify(), QString());
}

// Quoted strings count towards the cap like literals, and sections add up across responses. In
// "one_uid_under_two_numbers" the sequence number changes, but the UID is the same and so is the
// account. In the last row message 9 brings 80 bytes, which would pass the cap if they were
// charged to UID 7 or to itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImapSectionCap,
    ::testing::Values(
        SectionCapCase{"two_literals_at_the_cap", fetchLines(1, 7, {40, 24}), false},
        SectionCapCase{"two_literals_in_one_response", fetchLines(1, 7, {40, 25}, true), true},
        SectionCapCase{"literals_in_two_responses", fetchLines(1, 7, {40}) + fetchLines(1, 7, {25}, true, 2), true},
        SectionCapCase{"quoted_sections_in_two_responses",
                       QStringLiteral("S: * 1 FETCH (UID 7 BODY[1] \"%1\")\nS: * 1 FETCH (UID 7 BODY[2] \"%2\")\n")
                           .arg(QString(40, QLatin1Char('x')), QString(25, QLatin1Char('x'))),
                       true},
        SectionCapCase{"one_uid_under_two_numbers", fetchLines(1, 7, {40}) + fetchLines(2, 7, {25}, true, 2), true},
        SectionCapCase{"other_messages_are_not_counted",
                       fetchLines(1, 7, {40}) + fetchLines(9, 70, {40}) + fetchLines(9, 70, {40}), false}),
    [](const auto& param) { return std::string(param.param.name); });

// A FETCH that may read past: a message whose sections pass the cap is left
// out (its bytes read past, nothing of it held) and the others come whole, up
// to what the command may read past in all.
struct ReadPastCase {
    const char* name;
    QString responses;      // after "C: a1 FETCH 1:3 (UID BODY.PEEK[])"
    qint64 readPastBytes;   // the command's allowance
    QList<qint64> readPast;  // per message 1..3, as the result gives them; empty: refused
};

void PrintTo(const ReadPastCase& c, std::ostream* out) { *out << c.name; }

class ImapReadPast : public ImapClientTest, public ::testing::WithParamInterface<ReadPastCase> {};

TEST_P(ImapReadPast, LeavesOutWhatPassesTheCap)
{
    const ReadPastCase& c = GetParam();
    // An empty list marks a row in which the whole command is refused. The script then stalls
    // instead of completing, so a client that went on waiting would show up as a time-out.
    const bool refused = c.readPast.isEmpty();
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 FETCH 1:3 (UID BODY.PEEK[])\n") + c.responses
                                  + (refused ? QStringLiteral("W\n")
                                             : QStringLiteral("S: a1 OK done\nC: a2 LOGOUT\nS: a2 OK\n")),
                              ScriptedImapServer::Mode::plain);
    ImapLimits limits = quickImapLimits(20s);
    limits.maxLiteralBytes = 64;
    ImapClient client(limits);
    connect(client, server);
    ImapFetchStream stream;
    // Permits the client to skip oversized text instead of giving up. Zero, as in the last row,
    // leaves the strict behaviour.
    stream.readPastBytes = c.readPastBytes;
    auto fetch = client.fetch(ImapSequenceSet::range(1, 3), "(UID BODY.PEEK[])", stream);
    if (refused) {
        EXPECT_TRUE(failure<ImapLiteralTooLarge>(std::move(fetch)));
        EXPECT_EQ(client.state(), ImapState::disconnected);
        return;
    }
    const QList<ImapMessageData> messages = runTask(std::move(fetch));
    ASSERT_EQ(messages.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(messages[i].sequence, quint32(i + 1));
        EXPECT_EQ(messages[i].uid, quint32(i + 11));
        // Every message appears in the result, read past or not, so the caller can see which ones
        // it did not get and how many bytes were skipped. Whatever was held of such a message
        // before it passed the cap is thrown away, and hence its sections are empty.
        EXPECT_EQ(messages[i].bytesReadPast, c.readPast[i]);
        EXPECT_EQ(messages[i].sections.isEmpty(), c.readPast[i] > 0);
    }
    finish(client, server);
}

// Adds the convention that the UID is the number plus ten, on which the test's check relies. The
// quoted form puts all sections on one line, so they reach the client together and not one
// announcement at a time.
QString readPastLines(int number, const QList<int>& literals, bool quoted = false)
{
    if (!quoted)
        return fetchLines(number, number + 10, literals);
    QString out = QStringLiteral("S: * %1 FETCH (UID %2").arg(number).arg(number + 10);
    for (int i = 0; i < literals.size(); ++i)
        out += QStringLiteral(" BODY[%1] \"%2\"").arg(i + 1).arg(QString(literals[i], QLatin1Char('q')));
    return out + QStringLiteral(")\n");
}

// With two literals of 40 the first fits and is held; the second would make 80, so it is read past
// and only its 40 bytes are reported. Quoted sections come in one line, and all 80 are reported.
// More text for a message already left out adds up, 100 + 100 = 200. With an allowance of 150 the
// second 100 is too much, and the command is refused. Message 7 was not asked for, and text over
// the cap is not skipped for it whatever the allowance.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImapReadPast,
    ::testing::Values(
        ReadPastCase{"one_literal_over_the_cap",
                     readPastLines(1, {10}) + readPastLines(2, {100}) + readPastLines(3, {64}), 1000, {0, 100, 0}},
        ReadPastCase{"two_literals_passing_it_together",
                     readPastLines(1, {40, 40}) + readPastLines(2, {10}) + readPastLines(3, {10}), 1000, {40, 0, 0}},
        ReadPastCase{"in_two_responses", readPastLines(1, {40}) + readPastLines(1, {40}) + readPastLines(2, {10})
                                             + readPastLines(3, {10}),
                     1000, {40, 0, 0}},
        ReadPastCase{"quoted_sections", readPastLines(1, {5}) + readPastLines(2, {40, 40}, true) + readPastLines(3, {5}),
                     1000, {0, 80, 0}},
        ReadPastCase{"more_for_one_read_past",
                     readPastLines(1, {100}) + readPastLines(1, {100}) + readPastLines(2, {5}) + readPastLines(3, {5}),
                     1000, {200, 0, 0}},
        ReadPastCase{"past_the_allowance", readPastLines(1, {100}) + readPastLines(2, {100}), 150, {}},
        ReadPastCase{"a_message_outside_the_command", readPastLines(1, {10}) + fetchLines(7, 17, {100}), 1000, {}},
        ReadPastCase{"no_allowance", readPastLines(1, {100}), 0, {}}),
    [](const auto& param) { return std::string(param.param.name); });

// A large literal comes apart from its response in the framer and whole into
// the message's data, beside the small one sent with it.
TEST_F(ImapClientTest, ALargeLiteralReachesTheMessageWhole)
{
    // A little over three times the size from which the framer hands a literal over separately,
    // and not a multiple of it, so a remainder has to be dealt with as well.
    QByteArray body(3 * ImapFramer::kDetachedLiteralBytes + 5, Qt::Uninitialized);
    // The letters repeat every 23 bytes, so a piece that is lost, doubled or out of place changes
    // the comparison; a body of equal bytes would hide a swap.
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 23);
    using Kind = ScriptedImapServer::Step::Kind;
    ScriptedImapServer server(std::vector<ScriptedImapServer::Step>{
                                  {Kind::send, "* PREAUTH ready\r\n"},
                                  {Kind::expect, "a1 UID FETCH 7 (UID BODY.PEEK[HEADER] BODY.PEEK[])\r\n"},
                                  {Kind::send, "* 1 FETCH (UID 7 BODY[] {" + QByteArray::number(body.size()) + "}\r\n"},
                                  {Kind::send, body},
                                  {Kind::send, " BODY[HEADER] {4}\r\nh: v)\r\na1 OK done\r\n"},
                                  {Kind::expect, "a2 LOGOUT\r\n"},
                                  {Kind::send, "a2 OK\r\n"}},
                              ScriptedImapServer::Mode::plain);
    ImapClient client(quickImapLimits());
    connect(client, server);
    const QList<ImapMessageData> messages =
        runTask(client.uidFetch(ImapSequenceSet::single(7), "(UID BODY.PEEK[HEADER] BODY.PEEK[])"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].section() == body);
    EXPECT_EQ(messages[0].section("HEADER"), QByteArray("h: v"));
    finish(client, server);
    // The log gives the response's size instead of its content. The 60 is made of the 54 bytes of
    // text and line ends around the body and the six digits of its announced size, so it has to be
    // adjusted if the body's length gets another number of digits.
    EXPECT_TRUE(client.protocolLog().contains(
        QStringLiteral("S: * 1 FETCH <%1 bytes>").arg(body.size() + 60)))
        << client.protocolLog().join(QLatin1Char('\n')).toStdString();
}

// However many tiny responses the server floods, the event loop gets its
// turns between them, timers included: they cannot stall the program.
TEST_F(ImapClientTest, AFloodOfTinyResponsesLeavesTheEventLoopItsTurns)
{
    using Kind = ScriptedImapServer::Step::Kind;
    QByteArray flood;
    // At 27 bytes a line the flood is 1,350,000 bytes. Message 7 is not part of the command, so
    // all of it is read only to be dropped.
    for (int i = 0; i < 50'000; ++i)
        flood += "* 7 FETCH (FLAGS (\\Seen))\r\n";
    ScriptedImapServer server(std::vector<ScriptedImapServer::Step>{{Kind::send, "* PREAUTH ready\r\n"},
                                                                    {Kind::expect, "a1 FETCH 1:2 (UID FLAGS)\r\n"},
                                                                    {Kind::pause, {}},
                                                                    {Kind::send, flood + "a1 OK done\r\n"},
                                                                    {Kind::expect, "a2 LOGOUT\r\n"},
                                                                    {Kind::send, "a2 OK\r\n"}},
                              ScriptedImapServer::Mode::plain);
    ImapClient client(quickImapLimits(20s));
    connect(client, server);
    auto fetch = client.fetch(ImapSequenceSet::range(1, 2), "(UID FLAGS)");
    ASSERT_TRUE(testutil::waitUntil([&] { return server.paused(); }));
    // All of it waits in the socket before the client reads any.
    client.pauseReading();
    // The count is taken before the server goes on, so the wait below can tell when the whole
    // flood has left; the 12 is the length of the completion line with its line end.
    const qint64 before = server.bytesSent();
    server.resume();
    ASSERT_TRUE(testutil::waitUntil([&] { return server.bytesSent() == before + flood.size() + 12; }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    int turns = 0;
    // A timer with interval zero fires once each time the event loop comes round, so its count is
    // the number of turns that the client left to others. At 1,024 responses a turn, 50,000 need
    // about 49; the test asks for 20 to leave some room.
    QTimer everyTurn;
    everyTurn.setInterval(0);
    QObject::connect(&everyTurn, &QTimer::timeout, [&turns] { ++turns; });
    everyTurn.start();
    client.resumeReading();
    EXPECT_TRUE(runTask(std::move(fetch)).isEmpty());
    everyTurn.stop();
    // 50,000 responses at most 1,024 a turn, and a timer's turn between theirs.
    EXPECT_GE(turns, 20);
    finish(client, server);
}

// Messages are handed on as their responses complete, while the page goes
// on; a caller that pauses the reading gets nothing more until it resumes,
// and the response limit waits with it.
TEST_F(ImapClientTest, AFetchHandsItsMessagesOnAndPausesWhenAsked)
{
    ScriptedImapServer server(QStringLiteral(R"(
S: * PREAUTH ready
C: a1 FETCH 1:3 (UID BODY.PEEK[])
S: * 1 FETCH (UID 11 BODY[] {3}
S| one
S: )
P
S: * 2 FETCH (UID 12 BODY[] {3}
S| two
S: )
P
S: * 3 FETCH (UID 13 BODY[] {5}
S| three
S: )
S: * 1 FETCH (BODY[] {3}
S| uno
S: )
S: a1 OK done
C: a2 LOGOUT
S: a2 OK
)"),
                              ScriptedImapServer::Mode::plain);
    VirtualTime time;
    ImapLimits limits;
    limits.timers = &time;
    ImapClient client(limits);
    connect(client, server);
    QList<std::pair<quint32, QByteArray>> handed;
    ImapFetchStream stream;
    // The callback copies the text because it only borrows the message. It pauses the reading from
    // inside the delivery of message 2, which is the hardest moment: the client is in the middle
    // of handling what it has read.
    stream.onData = [&](ImapMessageData& message) {
        handed.append({message.sequence, message.section().value_or(QByteArray())});
        if (message.sequence == 2)
            client.pauseReading();
    };
    auto fetch = client.fetch(ImapSequenceSet::range(1, 3), "(UID BODY.PEEK[])", stream);
    ASSERT_TRUE(testutil::waitUntil([&] { return server.paused(); }));
    ASSERT_TRUE(testutil::waitUntil([&] { return handed.size() == 1; }));
    EXPECT_EQ(handed[0], (std::pair<quint32, QByteArray>{1, "one"}));

    server.resume();
    ASSERT_TRUE(testutil::waitUntil([&] { return handed.size() == 2 && server.paused(); }));
    // Message 3 and the completion are sent; paused, the client does not read them.
    server.resume();
    ASSERT_TRUE(testutil::waitUntil([&] { return !server.paused(); }));
    // Gives the client several chances to read what is waiting, so that the check on two messages
    // means it held back and not that it had no time yet.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // More than twice the response limit passes while the reading is paused. The silence is the
    // caller's own doing, so the command must not time out.
    time.advance(60s);
    EXPECT_EQ(handed.size(), 2);
    EXPECT_FALSE(fetch.isReady());

    client.resumeReading();
    const QList<ImapMessageData> messages = runTask(std::move(fetch));
    // More for a message already handed on is handed on alone.
    EXPECT_EQ(handed, (QList<std::pair<quint32, QByteArray>>{{1, "one"}, {2, "two"}, {3, "three"}, {1, "uno"}}));
    // The list still has one entry for each message, so the caller learns which ones came, but the
    // texts went to the callback and are not kept a second time.
    ASSERT_EQ(messages.size(), 3);
    for (const ImapMessageData& message : messages)
        EXPECT_TRUE(message.sections.isEmpty());  // the client kept nothing it handed on
    finish(client, server);
}

// Reading past a message's text is progress, at the pace of a slow link; more
// for a message already read past is not.
std::vector<ScriptedImapServer::Step> readPastSteps(const QByteArray& head, int pieces, qsizetype piece,
                                                    const QByteArray& after)
{
    using Kind = ScriptedImapServer::Step::Kind;
    // Sends the head at once, then the pieces with a pause before each, then the closing text, and
    // stalls. The caller has to choose pieces that fit the literal announced in the head.
    std::vector<ScriptedImapServer::Step> steps{{Kind::send, "* PREAUTH ready\r\n"},
                                                {Kind::expect, "a1 FETCH 1:3 (UID BODY.PEEK[])\r\n"},
                                                {Kind::send, head}};
    for (int i = 0; i < pieces; ++i) {
        steps.push_back({Kind::pause, {}});
        steps.push_back({Kind::send, QByteArray(piece, 'z')});
    }
    steps.push_back({Kind::send, after});
    steps.push_back({Kind::stall, {}});
    return steps;
}

TEST_F(ImapClientTest, ReadingPastIsProgressOnlyOnce)
{
    const qint64 enough = ImapLimits{}.progressBytes;
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "more for a message read past, every 2 s" : "a message read past, enough every 20 s");
        // In the second round the first literal of 70 bytes passes the cap of 64 and is read past
        // at 0 s. The next one, of 120 bytes, belongs to the same message and is filled by twelve
        // pieces of 10. In the first round a single literal comes in three pieces, each just large
        // enough to count.
        const QByteArray head = again ? "* 1 FETCH (UID 11 BODY[] {70}\r\n" + QByteArray(70, 'z')
                                            + ")\r\n* 1 FETCH (UID 11 BODY[] {120}\r\n"
                                      : "* 1 FETCH (UID 11 BODY[] {" + QByteArray::number(3 * enough) + "}\r\n";
        const int pieces = again ? 12 : 3;
        ScriptedImapServer server(
            readPastSteps(head, pieces, again ? 10 : enough, again ? QByteArray() : ")\r\na1 OK done\r\n"),
            ScriptedImapServer::Mode::plain);
        VirtualTime time;
        ImapLimits limits;
        limits.timers = &time;
        limits.maxLiteralBytes = 64;
        ImapClient client(limits);
        connect(client, server);
        ImapFetchStream stream;
        // Far more than either round needs, so that the allowance is never the reason for a
        // failure here.
        stream.readPastBytes = 100 * enough;
        auto fetch = client.fetch(ImapSequenceSet::range(1, 3), "(UID BODY.PEEK[])", stream);
        for (int i = 0; i < pieces; ++i) {
            ASSERT_TRUE(testutil::waitUntil([&] { return server.paused(); }));
            // In the first round 3 × 20 s make 60 s, which only works if each piece restarts the
            // limit. In the second 12 × 2 s make 24 s, and the single second after the loop
            // completes the 25.
            time.advance(again ? 2s : 20s);
            ASSERT_FALSE(fetch.isReady()) << "cut before piece " << i;
            server.resume();
            ASSERT_TRUE(testutil::waitUntil([&] { return client.bytesReceived() == server.bytesSent(); }));
        }
        if (again) {
            EXPECT_FALSE(fetch.isReady());
            time.advance(1s);  // 25 s since the first read past
            ASSERT_TRUE(fetch.isReady());
            EXPECT_TRUE(failure<TimeoutException>(std::move(fetch)));
            continue;
        }
        const QList<ImapMessageData> messages = runTask(std::move(fetch));
        // Three messages were asked for, but the server sent only the first, and one that never
        // came gets no entry.
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0].bytesReadPast, 3 * enough);
    }
}

// A listing is the command's own progress, but what it holds is bounded too.
TEST_F(ImapClientTest, WhatAListingHoldsIsBounded)
{
    QString entries;
    // The 2,000 lines add up to 50,890 bytes on the wire, less than the 65,536 allowed. The
    // refusal expected below therefore depends on the client charging more for a response it holds
    // than the length of its line.
    for (int i = 0; i < 2000; ++i)
        entries += QStringLiteral("S: * LIST () \"/\" Folder%1\n").arg(i);
    ScriptedImapServer server(QStringLiteral("S: * PREAUTH ready\nC: a1 LIST \"\" \"*\"\n") + entries + QStringLiteral("W\n"));
    // With 20 s to wait, a client that missed the bound would run into the stall at the end of the
    // script and fail with a time-out instead of the protocol error.
    ImapLimits limits = quickImapLimits(20s);
    limits.maxLiteralBytes = 64 * 1024;
    ImapClient client(limits);
    connect(client, server);
    const auto error = failure<ImapProtocolError>(client.list(QString(), QStringLiteral("*")));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->toString().contains(QStringLiteral("more than 65536 bytes of responses to LIST")))
        << error->toString().toStdString();
    EXPECT_EQ(client.state(), ImapState::disconnected);
}

}  // namespace
