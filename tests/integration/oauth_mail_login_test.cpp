// The mail service's own token source against a real Dovecot and Postfix: it
// takes the account's stored OAuth session, refreshes it at a local token
// endpoint when it is about to expire or a server refuses it, and logs in
// with the fresh token.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/installation_settings.h"
#include "data/accounts/oauth_mail_auth.h"
#include "platform/file_secure_store.h"
#include "tests/integration/postfix_send_support.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/local_https_server.h"
#include "tests/support/oauth_token_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_ca.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class StoredSessionLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers.start({}, true); }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        ASSERT_TRUE(servers.dovecot) << servers.error;
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        settings.googleClientId = QStringLiteral("123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com");
        settings.googleClientSecret = QStringLiteral("GOCSPX-abcdefghijklmnopqrstuvwxyz12");
        settings.googleTokenUrl = tokenEndpoint.url(QStringLiteral("/token")).toString();
        InstallationSettings::setCurrent(settings);
        OAuthMailAuth::setDefaultStore(store);
    }
    void TearDown() override
    {
        OAuthMailAuth::setDefaultStore(nullptr);
        InstallationSettings::setCurrent(InstallationSettings::defaults());
    }

    static inline TestMailServers servers;
    QTemporaryDir dir;
    SecureStorePtr store = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                             dir.filePath(QStringLiteral("store.key")));
    LocalHttpsServer tokenEndpoint;
};

}  // namespace

TEST_F(StoredSessionLogin, ExpiringSessionIsRefreshedThenUsedForTheLogin)
{
    DovecotServer& dovecot = *servers.dovecot;
    const TestMailUser carol = TestMailUsers::carol();
    const QString fresh = dovecot.oauth().issueToken(carol.address);
    tokenEndpoint.respondWith(LocalHttpsReply::json(
        QStringLiteral(R"({"access_token":"%1","expires_in":3600})").arg(fresh).toUtf8()));

    OAuthSession session;
    session.providerId = QStringLiteral("gmail");
    session.accessToken = QStringLiteral("expired-token");
    session.refreshToken = QStringLiteral("1//refresh");
    session.expiresAt = DateTime::nowUtc().add(30s);
    session.accountEmail = carol.address;
    runTask(OAuthMailAuth::save(store, carol.address, session));

    const MailAccount account({.email = carol.address,
                               .imapHost = dovecot.host(),
                               .smtpHost = dovecot.host(),
                               .useCustomServer = true,
                               .customImapPort = dovecot.imapsPort(),
                               .useOAuth2 = true});
    const CpanelMailService service;
    EXPECT_FALSE(runTask(service.listFolders(account)).isEmpty());
    EXPECT_EQ(dovecot.oauth().lastToken(), fresh);
    ASSERT_EQ(tokenEndpoint.requests().size(), 1);
    EXPECT_EQ(tokenEndpoint.requests().front().formBody().queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded),
              QStringLiteral("1//refresh"));

    const OAuthSession stored = *runTask(OAuthMailAuth::load(store, carol.address));
    EXPECT_EQ(stored.accessToken, fresh);
    EXPECT_EQ(stored.refreshToken, QStringLiteral("1//refresh"));

    // The refreshed token is good for an hour: no further token request.
    runTask(service.readInboxSnapshot(account));
    EXPECT_EQ(tokenEndpoint.requests().size(), 1);
}

// A session refreshed while the clock ran a day ahead: its stored expiry
// says a day is left, but the token is dead. The server's refusal brings one
// refresh, the login goes on with the new token, and the next logins use it.
TEST_F(StoredSessionLogin, ATokenTheServerRefusesIsRefreshedOnceAndTriedAgain)
{
    ASSERT_TRUE(servers.postfix) << servers.error;
    DovecotServer& dovecot = *servers.dovecot;
    const TestMailUser carol = TestMailUsers::carol();
    const TestMailUser bob = TestMailUsers::bob();
    QStringList issued;
    tokenEndpoint.setHandler([&](const LocalHttpsRequest&) {
        issued.append(dovecot.oauth().issueToken(carol.address));
        return LocalHttpsReply::json(QStringLiteral(R"({"access_token":"%1","expires_in":3600})").arg(issued.back()).toUtf8());
    });
    const auto storeDead = [&] {
        const QString dead = dovecot.oauth().issueToken(carol.address);
        dovecot.oauth().revokeToken(dead);
        OAuthSession session;
        session.providerId = QStringLiteral("gmail");
        session.accessToken = dead;
        session.refreshToken = QStringLiteral("1//refresh");
        session.expiresAt = DateTime::nowUtc().add(25h);
        session.accountEmail = carol.address;
        runTask(OAuthMailAuth::save(store, carol.address, session));
    };
    MailAccount::Fields fields = sendtest::accountOn(dovecot, *servers.postfix, carol).fields();
    fields.password.clear();
    fields.useOAuth2 = true;
    const MailAccount account(fields);
    const CpanelMailService service;

    // IMAP (XOAUTH2).
    storeDead();
    EXPECT_FALSE(runTask(service.listFolders(account)).isEmpty());
    ASSERT_EQ(issued.size(), 1);
    EXPECT_EQ(dovecot.oauth().lastToken(), issued.back());
    EXPECT_EQ(runTask(OAuthMailAuth::load(store, carol.address))->accessToken, issued.back());
    runTask(service.readInboxSnapshot(account));
    EXPECT_EQ(issued.size(), 1);

    // SMTP submission, then the Sent copy over IMAP with the refreshed token.
    storeDead();
    const int sentBefore = sendtest::sentCount(dovecot, carol);
    EXPECT_EQ(runTask(service.send(account, QStringLiteral("After the refusal"), QStringLiteral("x"), bob.address)),
              MailSendOutcome::savedCopy());
    EXPECT_EQ(issued.size(), 2);
    EXPECT_EQ(sendtest::sentCount(dovecot, carol), sentBefore + 1);
    EXPECT_TRUE(servers.postfix->log().contains(QStringLiteral("sasl_method=XOAUTH2")));

    // A refresh the provider refuses ends the login with its sentence.
    storeDead();
    tokenEndpoint.respondWith(LocalHttpsReply::json(R"({"error":"invalid_grant"})", 400));
    const std::exception_ptr failure = testutil::failureOf(service.listFolders(account));
    EXPECT_EQ(describeError(failure).text,
              QStringLiteral("Bad state: Google desktop sign-in failed (token_exchange: invalid_grant)."));
}
