// IMAP, SMTP and the HTTPS helper against TLS peers that misbehave on cue: a
// certificate that names the host only where that does not count, a TLS end
// (close_notify) with TCP left open, a handshake the server cuts short. Each
// is met the same way by every client.

#include "core/errors.h"
#include "core/https_client.h"
#include "core/installation_settings.h"
#include "core/tls_client_context.h"
#include "core/tls_peer_name.h"
#include "core/tls_session.h"
#include "core/virtual_time.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/mail/smtp/smtp_client.h"
#include "data/mail/smtp/smtp_command.h"
#include "data/mail/smtp/smtp_errors.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/quick_imap_limits.h"
#include "tests/support/quick_smtp_limits.h"
#include "tests/support/raw_tls_peer.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_ca.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using testutil::failureOf;

// Text and type both come from describeError, so a test can check a failure held as an
// exception_ptr without rethrowing and catching it.
QString textOf(std::exception_ptr failure) { return describeError(failure).text; }
// Types are compared by name, which pins down the one type expected where a catch clause would
// also take a derived one.
QString typeOf(std::exception_ptr failure) { return describeError(failure).typeName; }

// The two sentences a user can be shown here: this one where a certificate was refused, the next
// where the server could not be reached or the connection was lost.
const QString kTlsSentence = QStringLiteral("Secure TLS connection failed. Check the hosting server and its certificate.");
const QString kGeneralSentence = QStringLiteral("The email action could not be completed. Check your connection and try "
                                                "again. If it keeps failing, review your account settings.");

// The name and password must stay equal to those in account(), or the client's LOGIN no longer
// matches the script. The greeting already lists the capabilities, and the script expects LOGIN as
// the very first command, with tag a1.
const QString kImapLogin = QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
)");

QString ehloLine(const QString& host)
{
    return QStringLiteral("C: EHLO %1\n").arg(host == QLatin1String("127.0.0.1") ? QStringLiteral("[127.0.0.1]") : host);
}

// Ends with the client's EHLO, so whoever uses it has to append the server's reply; the tests
// append different ones, with or without STARTTLS and AUTH.
QString smtpGreeting(const QString& host) { return QStringLiteral("S: 220 mail.example.test ESMTP\n") + ehloLine(host); }

// In a reply of several lines the hyphen after the code says that more follows and the space marks
// the last line.
const QString kEhloReply = QStringLiteral("S: 250-mail.example.test\nS: 250 AUTH PLAIN\n");
// The response is sent on the AUTH line itself. It is computed from the same name and password
// that account() uses, so a change to either has to be made in both places.
const QString kPlainLogin =
    QStringLiteral("C: AUTH PLAIN ")
    + QString::fromLatin1(saslPlainResponse(QStringLiteral("me@example.com"), QStringLiteral("secret")))
    + QLatin1Char('\n');
// Follows kPlainLogin, since it opens with the server's answer to the login. It stops once the
// message data has been sent and gives no final reply, so a line appended here decides what the
// client meets while it still waits to hear whether the message was accepted.
const QString kSubmission = QStringLiteral(R"(
S: 235 2.7.0 ok
C: MAIL FROM:<me@example.com>
S: 250 ok
C: RCPT TO:<you@example.net>
S: 250 ok
C: DATA
S: 354 go
D
)");

// The trusted certificates are part of settings that every client in the process shares, so each
// test starts with the shared test CA trusted and leaves the settings as it found them.
class TlsPeerFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before trust(), which replaces the current settings; saved afterwards, the
        // test's own CA would be put back in TearDown and stay trusted for later tests.
        saved = InstallationSettings::current();
        trust(TestCa::shared());
    }
    // GoogleTest also runs this after a failed ASSERT, so a test may call trust() as often as it
    // likes without undoing it.
    void TearDown() override { InstallationSettings::setCurrent(saved); }

    static void trust(const TestCa& ca)
    {
        // Built from the defaults and not from the current settings, so a second call replaces the
        // CA of the first. In the loops below only the CA of the current round is added.
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {ca.caCertificate()};
        InstallationSettings::setCurrent(settings);
    }

    // One host serves both protocols. A test that exercises only one of them passes 1 as the port
    // of the other, or the port of a server with an empty script.
    static MailAccount account(const QString& host, quint16 imapPort, quint16 smtpPort, bool startTls = false)
    {
        return MailAccount({.email = QStringLiteral("me@example.com"),
                            .password = QStringLiteral("secret"),
                            .imapHost = host,
                            .smtpHost = host,
                            .useCustomServer = true,
                            .customImapPort = imapPort,
                            .customSmtpPort = smtpPort,
                            .smtpStartTls = startTls});
    }

    // Every limit of the service on `timers`, or the quick ones on the system's.
    static CpanelMailService service(ITimerSource* timers = nullptr)
    {
        CpanelMailServiceOptions options;
        // On virtual time the limits keep their normal length, as waiting for them costs nothing;
        // on the system's clock they are cut short so that a client that hangs does not hold up
        // the run.
        options.imapLimits = timers ? ImapLimits{} : quickImapLimits(2s);
        options.smtpLimits = timers ? SmtpLimits{} : quickSmtpLimits(2s);
        options.imapLimits.timers = timers;
        options.smtpLimits.timers = timers;
        return CpanelMailService(options);
    }

    // The callers pass a temporary service, which lives until the end of the full expression. Keep
    // the call nested inside failureOf or failureWhileTimeStands, which run the task within that
    // expression; a task kept in a variable would outlive its service.
    static QCoro::Task<MailSendOutcome> sendFrom(const CpanelMailService& mail, MailAccount from)
    {
        return mail.send(std::move(from), QStringLiteral("Body"), QStringLiteral("Subject"),
                         QStringLiteral("you@example.net"));
    }

    // Runs `task` on the real event loop while virtual time stands still, so
    // that a client waiting for one of its limits does not end; whether it
    // ended by itself goes to `ended`. Time moves on afterwards for one that
    // did not, to let it end.
    template <class T>
    std::exception_ptr failureWhileTimeStands(QCoro::Task<T> task, bool& ended)
    {
        ended = testutil::waitUntil([&] { return task.isReady(); });
        // Reached only when the client is stuck. The limits that fall within these 120 virtual
        // seconds now expire, so the test reports a false `ended` instead of waiting on.
        if (!ended)
            time.advance(120s);
        return failureOf(std::move(task));
    }

    InstallationSettings saved;
    VirtualTime time;
};

// A trusted CA vouching for a name written only in the subject's common name
// does not do where the name is an address (which counts only as an IP
// entry), nor beside subjectAltName entries naming other hosts.
TEST_F(TlsPeerFaultsTest, EveryClientJudgesThePeerNameAlike)
{
    struct Case {
        const char* name;
        const TestCa* ca;
        QString host;
        QString mismatch;
    };
    const Case cases[] = {
        {"an address only in the common name", &TestCa::addressInCommonNameOnly(), QStringLiteral("127.0.0.1"),
         QStringLiteral("IP address mismatch")},
        {"a host name only in the common name, beside other names", &TestCa::otherHost(),
         QStringLiteral("localhost"), QStringLiteral("hostname mismatch")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the issuer trusted, the name is the only thing left to object to, so a failure
        // below cannot come from an unknown CA.
        trust(*c.ca);
        const auto certificateFailure = [&](std::exception_ptr failure) {
            EXPECT_EQ(typeOf(failure), QStringLiteral("HandshakeException")) << textOf(failure).toStdString();
            EXPECT_TRUE(textOf(failure).contains(QStringLiteral("certificate"))) << textOf(failure).toStdString();
            EXPECT_TRUE(textOf(failure).contains(c.mismatch)) << textOf(failure).toStdString();
            EXPECT_EQ(friendlyMailError(failure), kTlsSentence);
        };
        {
            SCOPED_TRACE("IMAP");
            // The script has a login to play, so a client that accepted the certificate would send
            // its password and show up in received().
            ScriptedImapServer imap(kImapLogin + QStringLiteral("W\n"));
            imap.presentCertificateOf(*c.ca);
            ImapClient client(quickImapLimits());
            certificateFailure(failureOf(client.connectToHost(c.host, imap.port(), ImapTransport::implicitTls)));
            EXPECT_TRUE(imap.received().isEmpty());
        }
        {
            SCOPED_TRACE("SMTP, implicit TLS");
            ScriptedSmtpServer smtp(smtpGreeting(c.host) + kEhloReply + kPlainLogin + QStringLiteral("W\n"));
            smtp.presentCertificateOf(*c.ca);
            ScriptedImapServer noImap(QString{});
            const std::exception_ptr failure = failureOf(sendFrom(service(), account(c.host, noImap.port(), smtp.port())));
            // With implicit TLS the service replaces the client's failure with its own sentence,
            // naming the address it tried and the kind of fault. The type and the exact mismatch
            // are lost there, hence the second server and the bare client below.
            EXPECT_EQ(textOf(failure), QStringLiteral("Could not reach a secure SMTP server. %1:%2 (TLS certificate or "
                                                      "handshake failed)")
                                           .arg(c.host)
                                           .arg(smtp.port()));
            EXPECT_TRUE(smtp.received().isEmpty()) << smtp.received().toStdString();
            ScriptedSmtpServer again(smtpGreeting(c.host) + QStringLiteral("W\n"));
            again.presentCertificateOf(*c.ca);
            SmtpClient client(quickSmtpLimits());
            certificateFailure(failureOf(client.connectToHost(c.host, again.port(), SmtpTransport::implicitTls)));
        }
        {
            SCOPED_TRACE("SMTP, STARTTLS");
            // The session starts in the clear and turns to TLS at the T line, after which the
            // client has to say EHLO again, because what the server offered before TLS no longer
            // counts. AUTH is already offered in the clear, so a client that logs in too early
            // would be caught.
            ScriptedSmtpServer smtp(smtpGreeting(c.host) + QStringLiteral(R"(
S: 250-mail.example.test
S: 250-STARTTLS
S: 250 AUTH PLAIN
C: STARTTLS
S: 220 2.0.0 go ahead
T
)") + ehloLine(c.host) + kEhloReply + kPlainLogin + QStringLiteral("W\n"),
                                    ScriptedSmtpServer::Mode::plain);
            smtp.presentCertificateOf(*c.ca);
            ScriptedImapServer noImap(QString{});
            // Here the service lets the client's own failure through, so the full set of checks
            // applies to it directly.
            certificateFailure(failureOf(sendFrom(service(), account(c.host, noImap.port(), smtp.port(), true))));
            // received() cannot be empty in this case, as EHLO and STARTTLS went over in the
            // clear; what matters is that no login followed.
            EXPECT_FALSE(smtp.received().contains("AUTH")) << smtp.received().toStdString();
        }
        {
            SCOPED_TRACE("HTTPS");
            LocalHttpsServer https(*c.ca);
            https.respondWith(LocalHttpsReply::text("hello"));
            // This client is handed its CA directly and does not depend on trust().
            HttpsClient client({c.ca->caCertificate()});
            certificateFailure(failureOf(client.get(QUrl(QStringLiteral("https://%1:%2/").arg(c.host).arg(https.port())))));
            EXPECT_TRUE(https.requests().isEmpty());
        }
    }
}

// A host typed as an address in a short or plain-number spelling ("127.1"
// reaches 127.0.0.1) is an address to every client: a certificate naming
// that text in its common name or in a DNS entry does not vouch for it.
TEST_F(TlsPeerFaultsTest, AnAddressInAnySpellingIsNamedOnlyByAnIpEntry)
{
    // In the short spellings the last number fills all the bytes that remain, so 127.1 and 127.0.1
    // both mean 127.0.0.1. As one number that address is 127 * 16777216 + 1 = 2130706433.
    const QString hosts[] = {QStringLiteral("127.1"), QStringLiteral("127.0.1"), QStringLiteral("2130706433")};
    // One certificate lists all three spellings, so it serves every round; a common name holds a
    // single name, so that certificate is made anew for each host.
    const std::unique_ptr<TestCa> inDnsEntries =
        TestCa::make(QStringLiteral("Numbers as names"), "DNS:127.1,DNS:127.0.1,DNS:2130706433");
    for (const QString& host : hosts) {
        SCOPED_TRACE(host.toStdString());
        const std::unique_ptr<TestCa> inCommonName = TestCa::make(QStringLiteral("Number as common name"), {}, host);
        for (const TestCa* ca : {inDnsEntries.get(), inCommonName.get()}) {
            SCOPED_TRACE(ca == inDnsEntries.get() ? "in DNS entries" : "in the common name alone");
            trust(*ca);
            // Asks the naming rule itself before any client does, which tells a wrong rule from a
            // client that does not apply it.
            EXPECT_EQ(tlsPeerNameMismatch(ca->serverCertificate(), host), QStringLiteral("IP address mismatch"));
            const auto certificateFailure = [](std::exception_ptr failure) {
                EXPECT_EQ(typeOf(failure), QStringLiteral("HandshakeException")) << textOf(failure).toStdString();
                EXPECT_TRUE(textOf(failure).contains(QStringLiteral("certificate"))) << textOf(failure).toStdString();
                EXPECT_EQ(friendlyMailError(failure), kTlsSentence);
            };
            {
                SCOPED_TRACE("IMAP");
                ScriptedImapServer imap(kImapLogin + QStringLiteral("W\n"));
                imap.presentCertificateOf(*ca);
                ImapClient client(quickImapLimits());
                const std::exception_ptr failure = failureOf(client.connectToHost(host, imap.port()));
                certificateFailure(failure);
                EXPECT_TRUE(textOf(failure).contains(QStringLiteral("IP address mismatch"))) << textOf(failure).toStdString();
                EXPECT_TRUE(imap.received().isEmpty());
            }
            {
                SCOPED_TRACE("SMTP");
                ScriptedSmtpServer smtp(smtpGreeting(host) + QStringLiteral("W\n"));
                smtp.presentCertificateOf(*ca);
                SmtpClient client(quickSmtpLimits());
                certificateFailure(failureOf(client.connectToHost(host, smtp.port(), SmtpTransport::implicitTls)));
                EXPECT_TRUE(smtp.received().isEmpty());
            }
            {
                SCOPED_TRACE("HTTPS");
                LocalHttpsServer https(*ca);
                https.respondWith(LocalHttpsReply::text("hello"));
                HttpsClient client({ca->caCertificate()});
                certificateFailure(failureOf(client.get(QUrl(QStringLiteral("https://%1:%2/").arg(host).arg(https.port())))));
                EXPECT_TRUE(https.requests().isEmpty());
            }
        }
    }
}

// No host is no name: the handshake fails rather than check nothing.
TEST_F(TlsPeerFaultsTest, AnEmptyHostIsNamedByNoCertificate)
{
    EXPECT_EQ(tlsPeerNameMismatch(TestCa::shared().serverCertificate(), QString()), QStringLiteral("hostname mismatch"));
    ScriptedImapServer imap(kImapLogin + QStringLiteral("W\n"));
    QAbstractSocket socket(QAbstractSocket::TcpSocket, nullptr);
    socket.connectToHost(QStringLiteral("127.0.0.1"), imap.port());
    ASSERT_TRUE(testutil::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // The socket connects to a real address while the session is given an empty name, so only the
    // name check can fail. The session uses the socket through a pointer and is declared after it,
    // so it is destroyed first.
    TlsSession tls(TlsClientContext::forTrust({TestCa::shared().caCertificate()}), &socket, QString(), imap.port());
    TlsSession::Step step = tls.handshake();
    // The handshake asks to be called again when it needs more from the server. The wait also ends
    // when the connection drops, so that the next call can report the failure instead of the test
    // waiting for bytes that will not come.
    while (step == TlsSession::Step::again) {
        ASSERT_TRUE(testutil::waitUntil(
            [&] { return socket.bytesAvailable() > 0 || socket.state() != QAbstractSocket::ConnectedState; }));
        step = tls.handshake();
    }
    EXPECT_EQ(step, TlsSession::Step::failed);
    // Comparing the whole list shows that the name was the only complaint and the chain itself was
    // accepted.
    EXPECT_EQ(tls.certificateErrors(), QStringList{QStringLiteral("hostname mismatch")});
    EXPECT_TRUE(imap.received().isEmpty());
}

// A server that ends TLS and keeps TCP open has ended the stream: nothing
// waits for a time limit (virtual time stands still here).
TEST_F(TlsPeerFaultsTest, AClosedStreamEndsAtOnceHoweverTheServerEndsIt)
{
    struct Ending {
        const char* name;
        QString line;
    };
    const Ending endings[] = {
        {"close_notify, TCP left open", QStringLiteral("N\n")},
        {"close_notify and FIN", QStringLiteral("X\n")},
        {"reset", QStringLiteral("R\n")},
    };
    for (const Ending& end : endings) {
        SCOPED_TRACE(end.name);
        const QString host = QStringLiteral("127.0.0.1");
        bool ended = false;
        {
            SCOPED_TRACE("SMTP, after the data");
            // The message has gone out but its final reply never comes, so it may or may not have
            // been delivered. The failure has to say so, as simply trying again could send it
            // twice.
            RawTlsPeer smtp(smtpGreeting(host) + kEhloReply + kPlainLogin + kSubmission + end.line);
            const std::exception_ptr failure =
                failureWhileTimeStands(sendFrom(service(&time), account(host, 1, smtp.port())), ended);
            // Virtual time has not moved, so a client that ended did so because it noticed the
            // close, not because a limit ran out.
            EXPECT_TRUE(ended);
            EXPECT_EQ(typeOf(failure), QStringLiteral("MailDeliveryUncertainException")) << textOf(failure).toStdString();
            EXPECT_EQ(friendlyMailError(failure), deliveryUncertainSentence());
            EXPECT_EQ(smtp.verify(), QString());
        }
        {
            SCOPED_TRACE("SMTP, at the login");
            // The same endings before any message was handed over: nothing can have been
            // delivered, so this is an ordinary lost connection and the user may try again.
            RawTlsPeer smtp(smtpGreeting(host) + kEhloReply + kPlainLogin + end.line);
            const std::exception_ptr failure =
                failureWhileTimeStands(sendFrom(service(&time), account(host, 1, smtp.port())), ended);
            EXPECT_TRUE(ended);
            EXPECT_EQ(typeOf(failure), QStringLiteral("SocketException")) << textOf(failure).toStdString();
            EXPECT_EQ(friendlyMailError(failure), kGeneralSentence);
            EXPECT_EQ(smtp.verify(), QString());
        }
        {
            SCOPED_TRACE("IMAP, at the login");
            RawTlsPeer imap(kImapLogin + end.line);
            const std::exception_ptr failure =
                failureWhileTimeStands(service(&time).listFolders(account(host, imap.port(), 1)), ended);
            EXPECT_TRUE(ended);
            EXPECT_EQ(typeOf(failure), QStringLiteral("SocketException")) << textOf(failure).toStdString();
            EXPECT_EQ(imap.verify(), QString());
        }
    }

    // What came before the close still counts, and the client sees the
    // close by itself, with no step waiting.
    RawTlsPeer smtp(smtpGreeting(QStringLiteral("127.0.0.1")) + QStringLiteral("S: 250 mail.example.test\nN\n"));
    // Limits of normal length on a clock that nobody advances from here on, so none of them can be
    // what ends the connection.
    SmtpLimits limits;
    limits.timers = &time;
    SmtpClient client(limits);
    runTask(client.connectToHost(QStringLiteral("127.0.0.1"), smtp.port()));
    EXPECT_EQ(runTask(client.ehlo(QStringLiteral("127.0.0.1"))).code, 250);
    // No command is pending, so the client has to learn of the close from the event loop alone;
    // the next command then fails as a lost connection.
    EXPECT_TRUE(testutil::waitUntil([&] { return !client.isConnected(); }));
    EXPECT_THROW(runTask(client.ehlo(QStringLiteral("127.0.0.1"))), SmtpConnectionLost);
    EXPECT_EQ(smtp.verify(), QString());
}

// Only a certificate that fails verification is a certificate fault: a server
// that hangs up partway through its handshake is one that could not be reached.
TEST_F(TlsPeerFaultsTest, AHandshakeCutShortByTheServerIsNoCertificateFault)
{
    struct Cut {
        const char* name;
        RawTlsPeer::Handshake handshake;
    };
    const Cut cuts[] = {
        {"FIN", RawTlsPeer::Handshake::cutWithFin},
        {"reset", RawTlsPeer::Handshake::cutWithReset},
    };
    const QString host = QStringLiteral("127.0.0.1");
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        {
            SCOPED_TRACE("IMAP");
            // The script is empty because the server cuts the connection before the handshake is
            // done and no IMAP line is ever exchanged.
            RawTlsPeer imap(QString{}, cut.handshake);
            const std::exception_ptr failure = failureOf(service().listFolders(account(host, imap.port(), 1)));
            // Shows that the server really cut a handshake; a connection that never got that far
            // would give the same sentence below.
            EXPECT_TRUE(imap.handshakeCut());
            // The reason in brackets is the one for an unreachable server, not the one about the
            // certificate or handshake that a refused certificate gets.
            EXPECT_EQ(textOf(failure),
                      QStringLiteral("Could not connect to IMAP securely. Could not contact the configured mail server. "
                                     "Check the server hostname, port and your internet connection. Tried: "
                                     "127.0.0.1:%1 (connection refused or unreachable).")
                          .arg(imap.port()));
            RawTlsPeer again(QString{}, cut.handshake);
            ImapClient client(quickImapLimits());
            // The bare client's failure must lead to the general sentence too, so that nobody is
            // sent to check a certificate that was never refused.
            EXPECT_EQ(friendlyMailError(failureOf(client.connectToHost(host, again.port(), ImapTransport::implicitTls))),
                      kGeneralSentence);
        }
        {
            SCOPED_TRACE("SMTP");
            RawTlsPeer smtp(QString{}, cut.handshake);
            ScriptedImapServer noImap(QString{});
            const std::exception_ptr failure = failureOf(sendFrom(service(), account(host, noImap.port(), smtp.port())));
            EXPECT_TRUE(smtp.handshakeCut());
            EXPECT_EQ(textOf(failure),
                      QStringLiteral("Could not reach a secure SMTP server. 127.0.0.1:%1 (connection refused or "
                                     "unreachable)")
                          .arg(smtp.port()));
            // Verification passes the client's own failure on.
            RawTlsPeer again(QString{}, cut.handshake);
            SmtpClient client(quickSmtpLimits());
            EXPECT_EQ(friendlyMailError(failureOf(client.connectToHost(host, again.port(), SmtpTransport::implicitTls))),
                      kGeneralSentence);
        }
    }
}

}  // namespace
