// The add-account screen verifying for real: password accounts and a token
// account against the test Dovecot and Postfix, and the failures a person
// meets (a wrong password, an unknown host, a certificate for another name).

#include "tests/add_account/add_account_test_support.h"
#include "tests/support/oauth_token_server.h"

#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_ca.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace addaccounttest;

namespace {

// The failure table checks this with startsWith, so it has to open the error. The other two rows
// open with "Could not connect to IMAP securely." and a refused password must not.
const QString kNotAuthorized = QStringLiteral(
    "The provider did not authorize this mail connection. Check account access, sign-in method and mailbox "
    "credentials.");

// Selects one of Postfix's two ports and the matching STARTTLS switch in fill() and expected().
// implicitTls pairs smtpsPort() with the switch off, startTls pairs submissionPort() with it on.
// The IMAP port does not depend on it.
enum class Submission { implicitTls, startTls };

// A certificate from the trusted test CA that names only another host.
struct OtherNameCertificate {
    // chain and key are paths inside this directory, so they are usable only while it exists.
    std::unique_ptr<QTemporaryDir> dir = mailharness::makeServerRoot(QStringLiteral("cert"));
    QString chain;
    QString key;

    // The steps build on each other: the request writes leaf.key and leaf.csr, signing turns the
    // request into leaf.pem, and the chain is joined from that and the CA certificate. The openssl
    // calls go through run() because ASSERT_TRUE compiles only in a function returning void, which
    // a constructor is not.
    OtherNameCertificate()
    {
        const TestCa& ca = TestCa::shared();
        const QString d = dir->path();
        mailharness::writeTextFile(d + QStringLiteral("/leaf.ext"),
                                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                   "subjectAltName=DNS:mail.other-name.test\n");
        // -nodes leaves the key unencrypted, so QSslKey can load it without a passphrase. The bare
        // file names resolve against the working directory that run() sets.
        run(d, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj",
                "/CN=mail.other-name.test"});
        // Signed by the same CA that trustTestCa() installs, so the chain itself verifies. The
        // extensions come from -extfile because signing a request does not copy them from it by
        // default, and the serial file is kept in this directory instead of beside the CA's key.
        run(d, {"x509", "-req", "-in", "leaf.csr", "-CA", ca.caCertPath, "-CAkey", ca.dir + QStringLiteral("/ca.key"),
                "-CAcreateserial", "-CAserial", d + QStringLiteral("/ca.srl"), "-out", "leaf.pem", "-days", "2",
                "-extfile", "leaf.ext"});
        chain = d + QStringLiteral("/leaf-chain.pem");
        key = d + QStringLiteral("/leaf.key");
        // Leaf first, issuer after it: Qt takes the first certificate of a local chain as the
        // server's own.
        mailharness::writeTextFile(chain, mailharness::readTextFile(d + QStringLiteral("/leaf.pem")).toUtf8()
                                              + mailharness::readTextFile(ca.caCertPath).toUtf8());
        QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    static void run(const QString& dir, const QStringList& args)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(dir);
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), args);
        // waitForFinished() gives up after a minute and also returns false when openssl could not
        // start, so the exit code is read only for a process that ended. With the channels merged,
        // the message printed here includes what openssl wrote to stderr.
        ASSERT_TRUE(openssl.waitForFinished(60000) && openssl.exitCode() == 0) << openssl.readAll().toStdString();
    }
};

// A TLS listener on loopback presenting that certificate; the handshake is
// all a client gets from it.
class MisnamedTlsServer : public QTcpServer {
public:
    // Loads the certificate files once, into the configuration that later connections reuse. Port
    // 0 lets the system pick a free port, which callers read back with serverPort().
    explicit MisnamedTlsServer(const OtherNameCertificate& certificate)
    {
        _configuration = QSslConfiguration::defaultConfiguration();
        _configuration.setLocalCertificateChain(QSslCertificate::fromPath(certificate.chain));
        QFile key(certificate.key);
        key.open(QIODevice::ReadOnly);
        _configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
        listen(QHostAddress::LocalHost, 0);
    }

protected:
    // QTcpServer calls this with the raw descriptor of a new connection. The override wraps it in
    // a TLS socket and does not queue it as a pending connection, so nothing ever speaks IMAP on
    // it. The socket is a child of the server and is freed with it at the latest.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // Must come before startServerEncryption(), which starts the handshake with the
        // configuration the socket has by then.
        socket->setSslConfiguration(_configuration);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration _configuration;
};

// One pair of mail servers serves the whole suite, while pages and results belong to a single
// test. realServices() and realPage() put the real mail service behind the controller, fill()
// enters a form, and expected() builds the account that a successful verification should yield.
class VerifyOnTestServers : public AddAccountFixture {
protected:
    static void SetUpTestSuite()
    {
        trustTestCa(InstallationSettings::current());
        servers.start({}, true);
    }
    static void TearDownTestSuite() { servers.stop(); }

    // Works on a by-value copy of the settings and installs it as the current one. The trusted
    // certificates are replaced, not added to; fields other than these two keep the values passed
    // in.
    static void trustTestCa(InstallationSettings settings)
    {
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        // The maker's default server is the test server.
        settings.defaultMailHost = QStringLiteral("127.0.0.1");
        InstallationSettings::setCurrent(settings);
    }

    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        // dovecot() and postfix() dereference these pointers unchecked. A fatal failure in SetUp()
        // keeps the test body from running, so no test gets that far without both servers.
        ASSERT_TRUE(servers.dovecot && servers.postfix) << servers.error;
        AddAccountFixture::SetUp();
        // Repeated after the base SetUp(), so that the test CA and the default host are in force
        // whatever the base fixture installed.
        trustTestCa(InstallationSettings::current());
    }

    DovecotServer& dovecot() { return *servers.dovecot; }
    PostfixServer& postfix() { return *servers.postfix; }

    // The page's services, verifying with the real mail service.
    AddAccountServices realServices()
    {
        AddAccountServices s = services();
        // The fixture's own verify callback is emptied, leaving the service set next to do the
        // verification.
        s.verify = {};
        s.service = std::make_shared<const CpanelMailService>();
        return s;
    }
    std::unique_ptr<AddAccountPageController> realPage()
    {
        auto page = std::make_unique<AddAccountPageController>(std::nullopt, &ui, realServices());
        QObject::connect(page.get(), &AddAccountPageController::completed,
                         [this](const MailAccount& account) { results.append(account); });
        return page;
    }
    // Hand-entered servers on the form of `provider`, with the override on.
    void fill(AddAccountPageController& page, const QString& provider, const TestMailUser& user, const QString& host,
              int imapPort, Submission submission, const QString& password)
    {
        // The provider comes first because changing it wipes what was typed. Address, password,
        // hosts and ports are entered on top of the chosen preset.
        page.chooseAdvancedSetup();
        page.chooseProviderFromMenu(provider);
        page.setManualOverride(true);
        page.setEmail(user.address);
        page.setPassword(password);
        if (!host.isEmpty()) {
            page.setImapHost(host);
            page.setSmtpHost(host);
        }
        page.setImapPort(QString::number(imapPort));
        const bool startTls = submission == Submission::startTls;
        page.setSmtpPort(QString::number(startTls ? postfix().submissionPort() : postfix().smtpsPort()));
        page.setSmtpStartTls(startTls);
    }
    // useCustomServer is true even for the default-host case, since fill() turns the manual
    // override on for every account it enters.
    MailAccount expected(const TestMailUser& user, Submission submission)
    {
        const bool startTls = submission == Submission::startTls;
        return MailAccount({.email = user.address,
                            .password = user.password,
                            .imapHost = QStringLiteral("127.0.0.1"),
                            .smtpHost = QStringLiteral("127.0.0.1"),
                            .useCustomServer = true,
                            .customImapPort = dovecot().imapsPort(),
                            .customSmtpPort = startTls ? postfix().submissionPort() : postfix().smtpsPort(),
                            .smtpStartTls = startTls});
    }

    // Static because SetUpTestSuite() and TearDownTestSuite() start and stop it once, outside any
    // single test object.
    static inline TestMailServers servers;
};

}  // namespace

TEST_F(VerifyOnTestServers, PasswordAccountsOverBothKindsOfSubmission)
{
    struct Case {
        const char* name;
        const char* provider;
        const char* host;  // empty: the preset's, which is the default host here
        TestMailUser user;
        Submission submission;
    };
    const Case cases[] = {
        {"hand-entered, implicit TLS", "other", "127.0.0.1", TestMailUsers::alice(), Submission::implicitTls},
        {"the default host, STARTTLS", "rudodizo", "", TestMailUsers::erin(), Submission::startTls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second round would find two accounts and fail the size check below.
        results.clear();
        auto page = realPage();
        fill(*page, QString::fromLatin1(c.provider), c.user, QString::fromLatin1(c.host), dovecot().imapsPort(),
             c.submission, c.user.password);
        // Checked before submitting: in the second case nobody typed this host, so it can only
        // have come from the default host set in trustTestCa().
        EXPECT_EQ(page->state().imapHost, QStringLiteral("127.0.0.1"));
        runTask(page->_submit());
        EXPECT_EQ(page->state().error, std::nullopt);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results[0], expected(c.user, c.submission));
    }
    // Two successful verifications leave no diagnostic event, whereas a failing one records
    // "account_connect", as the next test shows.
    EXPECT_TRUE(events().isEmpty());
}

TEST_F(VerifyOnTestServers, WhatAPersonSeesWhenVerificationFails)
{
    const OtherNameCertificate otherName;
    // Lives through the whole loop, though only the last case points its IMAP port here.
    MisnamedTlsServer wrongName(otherName);

    struct Case {
        const char* name;
        QString host;
        int imapPort;
        QString password;
        QString error;  // the whole text, or its start
    };
    const TestMailUser alice = TestMailUsers::alice();
    // Each row spoils one thing and keeps the rest valid, so the text can be traced to that cause.
    // The .invalid domain is reserved and never resolves. The last row uses a reachable address
    // and the right password, and fails on the certificate name alone.
    const Case cases[] = {
        {"a wrong password", QStringLiteral("127.0.0.1"), dovecot().imapsPort(), QStringLiteral("not-her-password"),
         kNotAuthorized},
        {"an unknown host", QStringLiteral("mail.nonexistent.invalid"), dovecot().imapsPort(), alice.password,
         QStringLiteral("Could not connect to IMAP securely. Could not contact the configured mail server. Check the "
                        "server hostname, port and your internet connection. Tried: mail.nonexistent.invalid:")},
        {"a certificate for another name", QStringLiteral("127.0.0.1"), wrongName.serverPort(), alice.password,
         QStringLiteral("Could not connect to IMAP securely. The configured mail server certificate could not be "
                        "verified. Check the hostname and TLS certificate with your email provider.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Diagnostics outlast a page, so they are emptied first; the single "account_connect"
        // expected below then belongs to this round.
        runTask(MailDiagnostics::clear());
        auto page = realPage();
        fill(*page, QStringLiteral("other"), alice, c.host, c.imapPort, Submission::implicitTls, c.password);
        runTask(page->_submit());
        ASSERT_TRUE(page->state().error);
        // Only the start is compared. The unknown-host text, for example, stops at the colon after
        // the host name, and whatever follows is left open.
        EXPECT_TRUE(page->state().error->startsWith(c.error)) << page->state().error->toStdString();
        // The error is shown on screen, so the typed password must not be quoted in it.
        EXPECT_FALSE(page->state().error->contains(c.password));
        EXPECT_FALSE(page->state().busy);
        EXPECT_TRUE(results.isEmpty());
        EXPECT_EQ(page->state().password, c.password);  // kept for another try
        EXPECT_EQ(events(), QStringList{"account_connect"});
    }
}

TEST_F(VerifyOnTestServers, AGoogleTokenIsCheckedOverImapAndSmtpBeforeItsSessionIsKept)
{
    // The Gmail preset's servers are this test's servers.
    const CpanelMailService service;
    AddAccountServices s = services();
    // Records the account as the page built it, with the Gmail preset's servers, then verifies a
    // copy whose hosts and ports lead to the local servers. The options are appended before they
    // are moved into the call; the other way round the list would hold a moved-from value. service
    // is captured by reference and must outlive the tasks run here.
    s.verify = [this, &service](MailAccount account, MailVerifyOptions options) {
        MailAccount::Fields local = account.fields();
        local.imapHost = dovecot().host();
        local.smtpHost = postfix().host();
        local.customImapPort = dovecot().imapsPort();
        local.customSmtpPort = postfix().smtpsPort();
        verified.append(account);
        verifyOptions.append(options);
        return service.verify(MailAccount(local), std::move(options));
    };
    const TestMailUser carol = TestMailUsers::carol();
    for (const bool revoked : {false, true}) {
        SCOPED_TRACE(revoked ? "a revoked token" : "a valid token");
        results.clear();
        // Clears the session kept by the valid round. Otherwise the revoked round would find it
        // and storedSession() would be true for the wrong reason.
        memory->values.clear();
        // Both rounds start from an issued token, and the second one revokes it before the page
        // signs in.
        const QString token = dovecot().oauth().issueToken(carol.address);
        if (revoked)
            dovecot().oauth().revokeToken(token);
        auto page = std::make_unique<AddAccountPageController>(std::nullopt, &ui, s);
        QObject::connect(page.get(), &AddAccountPageController::completed,
                         [this](const MailAccount& account) { results.append(account); });
        page->chooseAdvancedSetup();
        page->chooseProviderFromMenu(QStringLiteral("gmail"));
        // Queued before the sign-in starts. The provider's answer is a success in both rounds, so
        // in the revoked round the refusal comes from the mail server, which is the situation the
        // expected text describes.
        signIn.answers.answerNext(sessionFor(QStringLiteral("gmail"), carol.address, token));
        runTask(page->_connectWithProviderMfa());
        if (!revoked) {
            EXPECT_EQ(page->state().error, std::nullopt);
            ASSERT_EQ(results.size(), 1);
            EXPECT_TRUE(results[0].useOAuth2());
            EXPECT_TRUE(storedSession(carol.address));
            // The mailbox and the outgoing server both took the token.
            EXPECT_TRUE(verifyOptions.back().verifySmtp);
            // verifyOptions is not cleared between rounds, so back() is used to read the latest
            // call.
            EXPECT_EQ(verifyOptions.back().oauthAccessToken, token);
        } else {
            EXPECT_TRUE(results.isEmpty());
            EXPECT_FALSE(storedSession(carol.address));
            ASSERT_TRUE(page->state().error);
            EXPECT_TRUE(page->state().error->startsWith(
                QStringLiteral("Google sign-in succeeded, but Gmail rejected mailbox access")));
        }
    }
}

TEST_F(VerifyOnTestServers, APersonAddsAnAccountOnThePage)
{
    const TestMailUser bob = TestMailUsers::bob();
    // Goes through the page's widgets by object name instead of calling the controller, with ports
    // entered as text. No STARTTLS choice is among the values, which is why the expected account
    // uses implicit TLS.
    const std::optional<MailAccount> added =
        addThroughThePage(ui, realServices(),
                          {{"connect-password", bob.password},
                           {"connect-imap-host", QStringLiteral("127.0.0.1")},
                           {"connect-imap-port", QString::number(dovecot().imapsPort())},
                           {"connect-smtp-host", QStringLiteral("127.0.0.1")},
                           {"connect-smtp-port", QString::number(postfix().smtpsPort())}},
                          bob.address);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, expected(bob, Submission::implicitTls));
}
